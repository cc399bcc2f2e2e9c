#pragma once
// Keeps the computer awake for a while after each device-setting request.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <asio/any_io_executor.hpp>

#include <sorvik/common/sleep.hpp>

namespace sorvik::common {
class recurrent_timer;
}  // namespace sorvik::common

namespace sorvik::gateway::sleep {

class manager : public std::enable_shared_from_this<manager> {
public:
    manager(asio::any_io_executor executor, std::chrono::milliseconds awake_duration, std::uint64_t max_number_drifts,
            std::chrono::milliseconds timer_interval, std::chrono::milliseconds timer_min_gap);
    // Same, asking the system through the given control (tests pass a recording one).
    manager(asio::any_io_executor executor, std::chrono::milliseconds awake_duration, std::uint64_t max_number_drifts,
            std::chrono::milliseconds timer_interval, std::chrono::milliseconds timer_min_gap,
            common::sleep_control control);
    ~manager();

    manager(const manager&) = delete;
    manager& operator=(const manager&) = delete;

    // Starts the stay-awake update; false when already started.
    bool start();
    // Ends the update on the executor, which allows sleep again.
    void stop();
    // Keeps the system awake for awake_duration from now; any thread, returns at once.
    void keep_awake();

    bool started() const { return started_.load(); }

private:
    void extend_awake();
    void on_awake_update();
    void stop_awake_update();

    asio::any_io_executor executor_;
    std::chrono::milliseconds awake_duration_;
    // Written on the caller's thread, read by the timer callback on the executor.
    std::atomic<bool> started_{false};
    std::shared_ptr<common::recurrent_timer> timer_;
    std::shared_ptr<common::sleep_inhibitor> inhibitor_;
    std::int64_t awake_until_{0};  // steady-clock nanoseconds
};

}  // namespace sorvik::gateway::sleep
