// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/common/log.hpp"
#include "stop_signals.hpp"

#include <csignal>
#include <mutex>
#include <string>

#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "sorvik/view/core/shutdown_wait.hpp"
#include "sorvik/view/stop_request.hpp"

namespace sorvik::view::program {

namespace {

void stop_signal_set(sigset_t& set) {
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
}

// Whether both stop signals were held already as the program's first
// initialiser ran: the launcher (sorvik-view on Linux) holds them before this
// program and its libraries are loaded.
bool held_before_loading = false;

// Stop signals are held from the program's first initialiser on: the
// executable's pre-initialisers run once the dynamic loader has loaded and
// relocated the libraries, before any library's initialiser, any static
// constructor and main. A signal from then on waits for its handler (set up
// in main) instead of ending the process unlogged. Threads started before
// main inherit the held set.
void hold_stop_signals_from_the_start(int, char**, char**) {
    sigset_t set;
    sigset_t before;
    stop_signal_set(set);
    sigprocmask(SIG_BLOCK, &set, &before);
    held_before_loading = sigismember(&before, SIGINT) == 1 && sigismember(&before, SIGTERM) == 1;
}

using initialiser = void (*)(int, char**, char**);
[[gnu::used, gnu::section(".preinit_array")]] const initialiser hold_from_the_start = &hold_stop_signals_from_the_start;

// The program-wide runtime that waits for OS signals; built before main runs.
asio::io_context signal_context;
asio::executor_work_guard<asio::io_context::executor_type> signal_work = asio::make_work_guard(signal_context);
std::mutex signal_work_mutex;

void release_signal_work() {
    std::lock_guard<std::mutex> lock(signal_work_mutex);
    if (signal_work.owns_work()) {
        signal_work.reset();
    }
    signal_context.stop();
}

// What the stop waits for now, for the line of a second signal.
std::string awaited_thread() {
    if (!stop_request::taken_up()) {
        return "the main thread";
    }
    const std::string name = core::shutdown::current_wait();
    return name.empty() ? std::string("no thread") : "the " + name + " thread";
}

void log_caught(const std::error_code& error, int signal_number) {
    if (error) {
        SORVIK_LOG_WARNING("signals error: ({})", error.message());
    }
    switch (signal_number) {
    case SIGTERM: SORVIK_LOG_WARNING("SIGTERM signal caught"); break;
    case SIGINT: SORVIK_LOG_WARNING("SIGINT signal caught"); break;
    default: SORVIK_LOG_WARNING("signal {} caught", signal_number); break;
    }
}

// A stop signal sets the stop's watch before it writes anything: a log line
// may block for as long as the console or the log file does not take it (a
// full pipe nobody reads, a hung mount). The watch runs on a thread of its
// own, so the stop keeps its bound even while this thread or the main thread
// is held in a write. A second signal ends the program before it writes.
void on_signal(asio::signal_set& os_signals, const std::error_code& error, int signal_number) {
    if (error == asio::error::operation_aborted) {
        return;
    }
    if (error) {
        signal_number = 0;
    }
    if (!stop_request::requested()) {
        stop_request::watch();
        // Logged before the request: the stop's own lines follow this one.
        log_caught(error, signal_number);
        stop_request::request();
    } else {
        // The user insists: the stop under way may be waiting on a thread.
        stop_request::end_at_once(
            1, fmt::format("second stop signal while the stop is under way, waiting for {}", awaited_thread()));
        log_caught(error, signal_number);
        SORVIK_LOG_WARNING("the stop is complete: signal noted");
    }
    SORVIK_LOG_WARNING("signal handling done");
    if (!error) {
        // Keep listening: a signal during start-up or shut-down must not go unheard.
        os_signals.async_wait([&os_signals](const std::error_code& e, int n) { on_signal(os_signals, e, n); });
    }
}

}  // namespace

void hold_stop_signals(bool hold) {
    sigset_t set;
    stop_signal_set(set);
    pthread_sigmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

void log_when_stop_signals_were_held() {
    SORVIK_LOG_INFO("stop signals held {}", held_before_loading ? "since before the program was loaded"
                                                                : "from the program's first initialiser");
}

stop_signal_listener::stop_signal_listener() : signals_(signal_context, SIGINT, SIGTERM) {
    signals_.async_wait([this](const std::error_code& e, int n) { on_signal(signals_, e, n); });
    asio::post(pool_, [] { signal_context.run(); });
    hold_stop_signals(false);
}

stop_signal_listener::~stop_signal_listener() {
    release_signal_work();
    pool_.join();
    // The stop is complete: a late signal changes nothing.
    std::error_code ignored;
    signals_.clear(ignored);
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
}

}  // namespace sorvik::view::program
