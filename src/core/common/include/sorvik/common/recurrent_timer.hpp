#pragma once
// A periodic callback on an asio executor. Deadlines lie on a grid anchored at
// the start time (start + k * interval), so periodic work does not creep; a
// minimum gap keeps a slow callback from being called again at once. Missed
// grid points are skipped, never made up.
//
// Always owned by a std::shared_ptr (std::make_shared); each pending wait holds
// a reference, so a running timer lives until it is stopped. start, start_at
// and stop must run on the timer's executor (or never alongside its handler).

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

namespace sorvik::common {

class recurrent_timer : public std::enable_shared_from_this<recurrent_timer> {
public:
    using clock = std::chrono::steady_clock;
    using callback_type = std::function<void()>;

    recurrent_timer(const asio::any_io_executor& executor, const std::string& name, std::uint64_t max_drifts,
                    std::chrono::milliseconds interval, std::chrono::milliseconds min_interval, bool fire_on_start,
                    callback_type callback);
    ~recurrent_timer();

    recurrent_timer(const recurrent_timer&) = delete;
    recurrent_timer& operator=(const recurrent_timer&) = delete;

    // start_at(now).
    bool start();
    // Starts the grid at first (which may lie in the past or the future).
    // False when already running or when the interval is not usable.
    bool start_at(clock::time_point first);
    void stop();

    bool running() const { return running_; }
    const std::string& name() const { return name_; }
    std::chrono::milliseconds interval() const { return interval_; }
    clock::time_point start_time() const { return start_time_; }
    clock::time_point next_deadline() const { return next_deadline_; }
    // Lateness of the latest expiries in milliseconds, oldest first, and its mean.
    const std::deque<std::int64_t>& drifts() const { return drifts_; }
    std::int64_t mean_drift() const { return mean_drift_; }

private:
    void invoke_callback();
    void schedule_next();
    void on_timer(const std::error_code& error, std::uint64_t wait);
    void record_drift(std::int64_t lateness);

    std::string name_;
    std::uint64_t max_drifts_;
    std::chrono::milliseconds interval_;
    std::chrono::milliseconds min_interval_;
    bool fire_on_start_;
    callback_type callback_;
    asio::steady_timer timer_;
    bool running_ = false;
    clock::time_point start_time_{};
    clock::time_point next_deadline_{};
    std::deque<std::int64_t> drifts_;
    std::int64_t mean_drift_ = 0;
    // Number of the latest wait; stop and every re-arm change it, so a wait
    // that completed before it could be cancelled is still recognised as stale.
    std::uint64_t wait_ = 0;
};

}  // namespace sorvik::common
