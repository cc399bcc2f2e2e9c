/*
 * Gives the waits of a stop one shared time budget and records what they wait for. begin_stop
 * fixes a deadline, time_left and deadline hand out what remains of it, and end_stop clears it;
 * outside a stop they give the full bound. The bound and the deadline are atomics, while the name
 * being waited for and the stalled names are guarded by state_mutex.
 */
#include "sorvik/common/log.hpp"
#include "sorvik/view/core/shutdown_wait.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>

#include <QByteArray>
#include <QtGlobal>

namespace sorvik::view::core::shutdown {

namespace {

constexpr std::int64_t default_bound_ms = 10000;
std::atomic<std::int64_t> bound_override_ms{0};

// The stop's deadline on the steady clock, in ms since its epoch; 0: no stop.
std::atomic<std::int64_t> deadline_ms{0};

std::int64_t steady_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::mutex state_mutex;
std::string waiting_now;
std::vector<std::string> stalled;

std::int64_t environment_bound_ms() {
    // Read once, on first use: a later change of the variable has no effect, and a bad value is
    // warned about once.
    static const std::int64_t bound = [] {
        const QByteArray text = qgetenv("SORVIK_VIEW_THREAD_WAIT_MS");
        if (text.isEmpty()) {
            return default_bound_ms;
        }
        bool ok = false;
        const qlonglong value = text.trimmed().toLongLong(&ok);
        if (!ok || value < 1 || value > INT_MAX) {
            SORVIK_LOG_WARNING("SORVIK_VIEW_THREAD_WAIT_MS({}) is not a count of milliseconds from 1 to {}: {} ms used",
                               text.left(64).toStdString(), INT_MAX, default_bound_ms);
            return default_bound_ms;
        }
        return static_cast<std::int64_t>(value);
    }();
    return bound;
}

}  // namespace

std::chrono::milliseconds wait_bound() {
    const std::int64_t bound = bound_override_ms.load();
    return std::chrono::milliseconds(bound > 0 ? bound : environment_bound_ms());
}

// Zero or a negative bound removes the override, and the environment's bound applies again.
void set_wait_bound(std::chrono::milliseconds bound) { bound_override_ms = bound.count() > 0 ? bound.count() : 0; }

void begin_stop() {
    // Never 0, which means "no stop".
    const std::int64_t at = std::max<std::int64_t>(steady_now_ms() + wait_bound().count(), 1);
    // The deadline is set only while it is still 0, so a repeated call does not extend a stop
    // under way.
    std::int64_t none = 0;
    deadline_ms.compare_exchange_strong(none, at);
}

bool stopping() { return deadline_ms.load() != 0; }

std::chrono::milliseconds time_left() {
    const std::int64_t at = deadline_ms.load();
    if (at == 0) {
        return wait_bound();
    }
    const std::int64_t now = steady_now_ms();
    // With at = 5000, now = 4200 leaves 800 ms; from 5000 on overrun_moment is returned instead.
    return now < at ? std::chrono::milliseconds(at - now) : overrun_moment;
}

QDeadlineTimer deadline() { return QDeadlineTimer(time_left().count()); }

void end_stop() { deadline_ms = 0; }

waiting_for::waiting_for(std::string thread) {
    std::lock_guard<std::mutex> lock(state_mutex);
    // The displaced name is kept for the destructor to put back, so nested waits must end in
    // reverse order.
    outer_ = std::move(waiting_now);
    waiting_now = std::move(thread);
}

waiting_for::~waiting_for() {
    std::lock_guard<std::mutex> lock(state_mutex);
    waiting_now = std::move(outer_);
}

std::string current_wait() {
    std::lock_guard<std::mutex> lock(state_mutex);
    return waiting_now;
}

void note_stalled(const std::string& thread) {
    std::lock_guard<std::mutex> lock(state_mutex);
    stalled.push_back(thread);
}

std::vector<std::string> take_stalled() {
    std::lock_guard<std::mutex> lock(state_mutex);
    std::vector<std::string> out;
    out.swap(stalled);
    return out;
}

}  // namespace sorvik::view::core::shutdown
