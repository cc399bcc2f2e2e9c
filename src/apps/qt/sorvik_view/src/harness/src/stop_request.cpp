// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/common/log.hpp"
#include "sorvik/view/stop_request.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/logger.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>

#include "sorvik/view/core/shutdown_wait.hpp"

namespace sorvik::view {

namespace {

std::atomic<bool> stop_wanted{false};
std::atomic<bool> stop_taken_up{false};

// Guards the receiver against its destruction while another thread posts to it.
std::mutex receiver_mutex;
stop_request* receiver = nullptr;

// Held by whoever ends the process, never released on that path: main
// cannot declare the stop complete while another thread is ending it.
std::mutex end_mutex;
bool stop_finished = false;

// How long the end waits for its last line to be written: a log target whose
// writes block (a full pipe, a hung mount) must not hold the end.
constexpr std::chrono::milliseconds last_words_grace(1000);
// How long the watch lets a main thread that took up the stop end it past its
// deadline (its last waits get a moment each, then it names the threads that
// did not stop) before ending it itself.
constexpr std::chrono::milliseconds finish_grace(3000);

// The line is written and the log flushed on a thread of their own, waited
// for at most last_words_grace.
void say_last_words(std::string line) {
    struct said {
        std::mutex mutex;
        std::condition_variable done_now;
        bool done = false;
    };
    auto state = std::make_shared<said>();
    try {
        std::thread([state, line = std::move(line)] {
            SORVIK_LOG_ERROR("{}", line);
            try {
                if (const auto& logger = common::log::get_logger()) {
                    logger->flush();
                }
            } catch (...) {
                // The exit code still tells what happened.
            }
            common::log::drain_console(last_words_grace.count());
            std::fflush(nullptr);
            std::lock_guard<std::mutex> lock(state->mutex);
            state->done = true;
            state->done_now.notify_all();
        }).detach();
    } catch (...) {
        return;  // no thread to spare: the exit code still tells
    }
    std::unique_lock<std::mutex> lock(state->mutex);
    state->done_now.wait_for(lock, last_words_grace, [&] { return state->done; });
}

// The stop's watch. Never freed: a watch thread may still wait on it while
// the process ends.
struct watch_state {
    std::mutex mutex;
    std::condition_variable over_now;
    bool armed = false;
    // A watch ends once this differs from the one it started with.
    std::uint64_t generation = 0;
};

watch_state& the_watch() {
    static watch_state* const state = new watch_state;
    return *state;
}

void end_watch() {
    watch_state& w = the_watch();
    std::lock_guard<std::mutex> lock(w.mutex);
    ++w.generation;
    w.over_now.notify_all();
}

}  // namespace

void stop_request::post_delivery() {
    // Caller holds receiver_mutex.
    if (receiver != nullptr) {
        QMetaObject::invokeMethod(receiver, &stop_request::deliver, Qt::QueuedConnection);
    }
}

stop_request::stop_request(QObject* parent) : QObject(parent) {}

stop_request::~stop_request() {
    std::lock_guard<std::mutex> lock(receiver_mutex);
    if (receiver == this) {
        receiver = nullptr;
    }
}

bool stop_request::request() {
    if (stop_wanted.exchange(true)) {
        return false;
    }
    core::shutdown::begin_stop();
    std::lock_guard<std::mutex> lock(receiver_mutex);
    post_delivery();
    return true;
}

bool stop_request::requested() { return stop_wanted.load(); }

void stop_request::take_up() { stop_taken_up = true; }

bool stop_request::taken_up() { return stop_taken_up.load(); }

void stop_request::attach() {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(receiver_mutex);
    if (receiver != nullptr) {
        return;
    }
    receiver = new stop_request(app);
    if (stop_wanted.load()) {
        post_delivery();
    }
}

bool stop_request::quit_on_request(QEventLoop& loop) {
    {
        std::lock_guard<std::mutex> lock(receiver_mutex);
        if (receiver != nullptr) {
            connect(receiver, &stop_request::stop_requested, &loop, &QEventLoop::quit);
        }
    }
    // Checked after connecting: a request in between is delivered to the loop.
    return !stop_wanted.load();
}

void stop_request::deliver() {
    take_up();
    emit stop_requested();
    // exit rather than quit: ending the main loop must not depend on every
    // window agreeing to close. Does nothing outside the main loop, where the
    // start-up looks at requested() instead.
    QCoreApplication::exit(0);
}

void stop_request::end_at_once(int exit_code, std::string_view reason) {
    end_mutex.lock();
    if (stop_finished) {
        end_mutex.unlock();
        return;
    }
    say_last_words(fmt::format("{}: ending at once with exit code {}", reason, exit_code));
    std::_Exit(exit_code);
}

void stop_request::watch() {
    watch_state& w = the_watch();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (w.armed) {
        return;
    }
    core::shutdown::begin_stop();
    const auto deadline = std::chrono::steady_clock::now() + core::shutdown::time_left();
    const auto bound = core::shutdown::wait_bound();
    try {
        std::thread([deadline, bound, generation = w.generation] {
            watch_state& state = the_watch();
            const auto over = [&] { return state.generation != generation; };
            std::unique_lock<std::mutex> lock(state.mutex);
            if (state.over_now.wait_until(lock, deadline, over)) {
                return;
            }
            if (!taken_up()) {
                lock.unlock();
                end_at_once(
                    1, fmt::format("the main thread did not take up the stop within {} ms: it is busy", bound.count()));
                return;
            }
            if (state.over_now.wait_until(lock, deadline + finish_grace, over)) {
                return;
            }
            lock.unlock();
            // Held in a write that does not return, most likely (a full pipe, a hung mount).
            const std::string awaited = core::shutdown::current_wait();
            end_at_once(1, fmt::format("the stop did not end within {} ms: the main thread is held {}", bound.count(),
                                       awaited.empty() ? std::string("outside the stop's waits")
                                                       : "while waiting for the " + awaited + " thread"));
        }).detach();
        w.armed = true;
    } catch (...) {
        SORVIK_LOG_ERROR("stop request: no thread for the stop's watch: the stop has no bound");
    }
}

void stop_request::finish() {
    {
        std::lock_guard<std::mutex> lock(end_mutex);
        stop_finished = true;
    }
    end_watch();
}

void stop_request::reset() {
    stop_wanted = false;
    stop_taken_up = false;
    {
        std::lock_guard<std::mutex> lock(end_mutex);
        stop_finished = false;
    }
    end_watch();
    {
        watch_state& w = the_watch();
        std::lock_guard<std::mutex> lock(w.mutex);
        w.armed = false;
    }
    core::shutdown::end_stop();
}

}  // namespace sorvik::view
