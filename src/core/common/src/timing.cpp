/*
 * Runs a callback repeatedly on an asio executor, at points of a grid fixed by the start time and
 * the interval. Starting arms one wait; when it expires, on_timer() records how late it was, runs
 * the callback and arms the next, so at most one wait is current. The counter wait_ numbers the
 * waits, and a handler whose number is outdated does nothing. The object must be owned by a
 * shared_ptr before it is started, since each wait keeps it alive through shared_from_this().
 */
#include "sorvik/common/recurrent_timer.hpp"

#include <algorithm>
#include <exception>

#include "sorvik/common/log_format.hpp"

namespace sorvik::common {

namespace {
// Intervals longer than this (about 100 years) would overflow the nanosecond
// grid arithmetic.
constexpr std::chrono::milliseconds longest_interval{std::chrono::hours(24 * 365 * 100)};
}  // namespace

// Only min_interval is clamped here; interval is stored as given and checked by start_at().
recurrent_timer::recurrent_timer(const asio::any_io_executor& executor, const std::string& name,
                                 std::uint64_t max_drifts, std::chrono::milliseconds interval,
                                 std::chrono::milliseconds min_interval, bool fire_on_start, callback_type callback)
    : name_(name),
      max_drifts_(max_drifts),
      interval_(interval),
      min_interval_(std::clamp(min_interval, std::chrono::milliseconds(0), longest_interval)),
      fire_on_start_(fire_on_start),
      callback_(std::move(callback)),
      timer_(executor) {}

recurrent_timer::~recurrent_timer() {
    try {
        stop();
    } catch (...) {}
}

bool recurrent_timer::start() { return start_at(clock::now()); }

bool recurrent_timer::start_at(clock::time_point first) {
    if (running_) {
        SORVIK_LOG_WARNING("timer({}) is already started", name_);
        return false;
    }
    // A zero interval (possible from a configuration file) would divide by
    // zero or spin; refuse it.
    if (interval_.count() <= 0 || interval_ > longest_interval) {
        SORVIK_LOG_WARNING("timer({}) refused: interval {} is out of range", name_, interval_);
        return false;
    }
    start_time_ = first;
    // Set before the callback runs, so that a callback calling stop() takes effect:
    // schedule_next() then finds running_ false and arms nothing.
    running_ = true;
    // This first call happens inside start_at() itself, even when `first` lies in the future, and
    // records no drift.
    if (fire_on_start_) {
        invoke_callback();
    }
    schedule_next();
    return true;
}

void recurrent_timer::stop() {
    if (!running_) {
        return;
    }
    running_ = false;
    // cancel() cannot recall a handler that is already queued with success; the new number makes
    // on_timer() drop it, even if the timer has been started again by then.
    ++wait_;
    timer_.cancel();
    start_time_ = {};
    next_deadline_ = {};
    drifts_.clear();
    mean_drift_ = 0;
}

void recurrent_timer::invoke_callback() {
    if (!callback_) {
        SORVIK_LOG_WARNING("timer({}) callback is nullptr", name_);
        return;
    }
    // A throwing callback must not take the executor down; the schedule goes on.
    try {
        callback_();
    } catch (const std::exception& e) {
        SORVIK_LOG_WARNING("timer({}) callback threw: {}", name_, e.what());
    } catch (...) {
        SORVIK_LOG_WARNING("timer({}) callback threw an unknown exception", name_);
    }
}

void recurrent_timer::schedule_next() {
    if (!running_) {
        return;
    }
    const auto now = clock::now();
    clock::time_point deadline;
    if (now < start_time_) {
        deadline = start_time_;
    } else {
        const auto interval = std::chrono::duration_cast<clock::duration>(interval_);
        const auto gap = std::chrono::duration_cast<clock::duration>(min_interval_);
        // Counting from start_time_ keeps delays from adding up, and grid points missed during a
        // long callback are skipped. With an interval of 1000 ms and now 2300 ms after the start,
        // k is 2 and the candidate is 3000 ms. A minimum gap of 800 ms moves the deadline to 3100
        // ms; the wait after that aims at the grid again.
        const auto k = (now - start_time_) / interval;
        const clock::time_point candidate = start_time_ + (k + 1) * interval;
        deadline = std::max(candidate, now + gap);
    }
    next_deadline_ = deadline;
    // Re-arming cancels a pending wait; its handler then sees the abort.
    timer_.expires_at(deadline);
    timer_.async_wait(
        [self = shared_from_this(), wait = ++wait_](const std::error_code& error) { self->on_timer(error, wait); });
}

void recurrent_timer::on_timer(const std::error_code& error, std::uint64_t wait) {
    // A wait that had already completed when it was cancelled or replaced
    // reports success; it is as stale as an aborted one.
    if (error == asio::error::operation_aborted || wait != wait_) {
        return;
    }
    if (error) {
        SORVIK_LOG_WARNING("timer({}) error: {}", name_, error.message());
        return;
    }
    if (!running_) {
        return;
    }
    // Taken before the callback runs, so its own duration does not count as lateness, and before
    // schedule_next() overwrites next_deadline_.
    const auto lateness = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - next_deadline_);
    record_drift(lateness.count());
    invoke_callback();
    schedule_next();
}

void recurrent_timer::record_drift(std::int64_t lateness) {
    // Room for at least one entry keeps the window non-empty, so the division below never has a
    // zero divisor.
    const std::uint64_t capacity = std::max<std::uint64_t>(max_drifts_, 1);
    while (drifts_.size() >= capacity) {
        drifts_.pop_front();
    }
    drifts_.push_back(std::max<std::int64_t>(lateness, 0));
    std::uint64_t sum = 0;
    for (auto d : drifts_) {
        sum += static_cast<std::uint64_t>(d);
    }
    mean_drift_ = static_cast<std::int64_t>(sum / drifts_.size());
}

}  // namespace sorvik::common
