/*
 * Holds off system sleep for a set time after the latest keep_awake call. keep_awake posts a job
 * that moves the deadline and takes the inhibitor; the recurrent timer, started by start, releases
 * it once the deadline has passed. start and stop flip an atomic flag on the calling thread, and
 * stop posts the rest of its work to the executor.
 */
#include <sorvik/gateway/sleep/manager.hpp>

#include <asio/post.hpp>

#include <sorvik/common/log.hpp>
#include <sorvik/common/recurrent_timer.hpp>
#include <sorvik/common/sleep.hpp>

namespace sorvik::gateway::sleep {

namespace {

// The steady clock is not moved by changes of the wall clock, so the deadline keeps its length.
std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

manager::manager(asio::any_io_executor executor, std::chrono::milliseconds awake_duration,
                 std::uint64_t max_number_drifts, std::chrono::milliseconds timer_interval,
                 std::chrono::milliseconds timer_min_gap)
    : manager(std::move(executor), awake_duration, max_number_drifts, timer_interval, timer_min_gap,
              common::system_sleep_control()) {}

// timer_ is built from the member executor_, since the parameter has been moved from, so executor_
// has to be declared before timer_ in the class.
manager::manager(asio::any_io_executor executor, std::chrono::milliseconds awake_duration,
                 std::uint64_t max_number_drifts, std::chrono::milliseconds timer_interval,
                 std::chrono::milliseconds timer_min_gap, common::sleep_control control)
    : executor_{std::move(executor)},
      awake_duration_{awake_duration},
      // The manager owns the timer, so the callback may refer to it by plain pointer.
      timer_{std::make_shared<common::recurrent_timer>(executor_, "awake update", max_number_drifts, timer_interval,
                                                       timer_min_gap, false, [this] { on_awake_update(); })},
      inhibitor_{std::make_shared<common::sleep_inhibitor>("sleep manager", std::move(control))} {}

manager::~manager() {
    // No posting from here: nothing may take a shared reference any more.
    started_.store(false);
    // The timer's callback uses a plain this, so the timer is stopped before the members go.
    if (timer_) {
        timer_->stop();
    }
    if (inhibitor_) {
        inhibitor_->allow();
    }
}

bool manager::start() {
    bool expected = false;
    if (!started_.compare_exchange_strong(expected, true)) {
        SORVIK_LOG_WARNING("sleep manager is already started");
        return false;
    }
    timer_->start();
    SORVIK_LOG_INFO("sleep manager started");
    return true;
}

void manager::stop() {
    bool expected = true;
    if (!started_.compare_exchange_strong(expected, false)) {
        return;
    }
    // Logged before posting: on a running pool the posted job may log first otherwise.
    SORVIK_LOG_INFO("sleep manager stopped");
    asio::post(executor_, [self = shared_from_this()] { self->stop_awake_update(); });
}

void manager::keep_awake() {
    asio::post(executor_, [self = shared_from_this()] { self->extend_awake(); });
}

void manager::extend_awake() {
    // Counted from now, not added to the old deadline: with a 10 minute duration, calls at minutes
    // 0 and 4 end at minute 14, not 20.
    awake_until_ = steady_now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(awake_duration_).count();
    if (!inhibitor_->prevented) {
        inhibitor_->prevent();
    }
}

void manager::on_awake_update() {
    // Checked on timer ticks only, so the release waits for the first tick after the deadline.
    if (started_.load() && steady_now_ns() > awake_until_) {
        inhibitor_->allow();
    }
}

void manager::stop_awake_update() {
    timer_->stop();
    inhibitor_->allow();
    SORVIK_LOG_INFO("sleep manager stay awake update stopped");
}

}  // namespace sorvik::gateway::sleep
