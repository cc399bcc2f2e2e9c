// Linked into the program's test build only, as a library of its own: its
// initialiser runs before the program's static constructors and main, and
// sends the process a termination signal when SORVIK_VIEW_EARLY_SIGNAL is set.
#include <csignal>
#include <cstdlib>

#include <unistd.h>

namespace {

[[gnu::constructor]] void send_early_signal() {
    if (std::getenv("SORVIK_VIEW_EARLY_SIGNAL") != nullptr) {
        ::kill(::getpid(), SIGTERM);
    }
}

}  // namespace

extern "C" int sorvik_view_early_signal_linked() { return 1; }
