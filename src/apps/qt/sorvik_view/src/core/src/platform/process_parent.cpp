#include <sorvik/view/core/process_parent.hpp>

#if defined(__linux__)
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>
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

namespace {

std::string link_target(const std::string& path) {
    char buffer[4096];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

std::int64_t this_thread_id() { return static_cast<std::int64_t>(::syscall(SYS_gettid)); }

int end_children_on_their_way(std::int64_t thread_id) {
    if (thread_id <= 0) {
        return 0;
    }
    std::ifstream children("/proc/self/task/" + std::to_string(thread_id) + "/children");
    const std::string own = link_target("/proc/self/exe");
    int ended = 0;
    long long pid = 0;
    while (!own.empty() && children >> pid) {
        // Until it runs its own program a child shares this program's image.
        if (pid > 0 && link_target("/proc/" + std::to_string(pid) + "/exe") == own &&
            ::kill(static_cast<pid_t>(pid), SIGKILL) == 0) {
            ++ended;
        }
    }
    return ended;
}
#else
bool end_with_parent(std::int64_t /*parent_pid*/) { return true; }
std::int64_t this_thread_id() { return 0; }
int end_children_on_their_way(std::int64_t /*thread_id*/) { return 0; }
#endif

}  // namespace sorvik::view::core::process_parent
