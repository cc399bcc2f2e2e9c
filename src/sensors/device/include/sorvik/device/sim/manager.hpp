#pragma once
// Keeps one simulated client per configured serial running, reconciling on a sweep.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>

#include <asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include <sorvik/gateway/vault/handle.hpp>

namespace sorvik::common {
class recurrent_timer;
}  // namespace sorvik::common

namespace sorvik::gateway::vault {
class manager;
}  // namespace sorvik::gateway::vault

namespace sorvik::device::sim {

class client;

class manager : public std::enable_shared_from_this<manager> {
public:
    using milliseconds = std::chrono::milliseconds;

    manager(asio::any_io_executor executor, std::uint64_t max_number_drifts, milliseconds timer_min_interval,
            milliseconds manager_interval, milliseconds tick_interval, milliseconds publish_interval,
            const nlohmann::json& devices, double sea_level_pressure, std::uint64_t noise_harmonics,
            double noise_fast_ratio, milliseconds noise_slow_period);
    ~manager();

    manager(const manager&) = delete;
    manager& operator=(const manager&) = delete;

    // Installs the vault handle; only the first call does.
    bool init(std::shared_ptr<gateway::vault::manager> vault);
    // Same with a ready handle (any target with the vault's four operations).
    bool init(vault::handle::manager vault);
    bool start();
    // Posts the stop work; returns at once.
    void stop();

    bool initialized() const { return initialized_.load(); }
    bool started() const { return started_.load(); }

    // Executor side, for inspection from the executor thread (tests).
    const std::map<std::string, std::shared_ptr<client>>& clients() const { return clients_; }

private:
    void post_sweep();
    void sweep();
    // Starts target with its first tick at now plus a random offset.
    bool start_client(client& target, std::chrono::steady_clock::time_point now);
    std::shared_ptr<client> make_client(const std::string& serial, const nlohmann::json& definition);
    void stop_impl();

    asio::any_io_executor executor_;
    std::uint64_t max_number_drifts_;
    milliseconds timer_min_interval_;
    milliseconds tick_interval_;
    milliseconds publish_interval_;
    double sea_level_pressure_;
    std::uint64_t noise_harmonics_;
    double noise_fast_ratio_;
    milliseconds noise_slow_period_;
    nlohmann::json devices_;
    vault::handle::manager vault_;
    // Written on the caller's thread, read by the sweep on the executor.
    std::atomic<bool> initialized_{false};
    std::atomic<bool> started_{false};
    std::map<std::string, std::shared_ptr<client>> clients_;
    std::mt19937 rng_;
    std::uniform_int_distribution<std::int64_t> start_offset_;
    std::shared_ptr<common::recurrent_timer> timer_;
};

}  // namespace sorvik::device::sim
