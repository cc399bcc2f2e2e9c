#include <sorvik/view/core/process_parent.hpp>

#if defined(__linux__)
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#endif

namespace sorvik::view::core::process_parent {

#if defined(__linux__)
bool end_with_parent(std::int64_t parent_pid) {
    if (parent_pid <= 0) {
        return true;
    }
    // SIGKILL, not SIGTERM: a stopped process acts on no other signal.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        return true;
    }
    // A parent that ended before the request gave this process to another.
    return static_cast<std::int64_t>(::getppid()) == parent_pid;
}
#else
bool end_with_parent(std::int64_t /*parent_pid*/) { return true; }
#endif

}  // namespace sorvik::view::core::process_parent
