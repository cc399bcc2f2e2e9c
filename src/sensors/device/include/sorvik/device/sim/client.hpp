#pragma once
// One simulated sensor: generates its channels' values and publishes them into the
// vault like a USB sensor ("usbvarek"): add once, then updates, remove when stopped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include <sorvik/gateway/vault/handle.hpp>
#include <sorvik/protocol/definitions.hpp>

namespace sorvik::common {
class recurrent_timer;
}  // namespace sorvik::common

namespace sorvik::device::sim {

class client : public std::enable_shared_from_this<client> {
public:
    using milliseconds = std::chrono::milliseconds;

    client(asio::any_io_executor executor, vault::handle::manager vault, const std::string& serial,
           const nlohmann::json& definition, std::uint64_t max_number_drifts, milliseconds timer_min_interval,
           milliseconds tick_interval, milliseconds publish_interval, double sea_level_pressure,
           std::uint64_t noise_harmonics, double noise_fast_ratio, milliseconds noise_slow_period);
    ~client();

    // The virtual-channel updaters refer into this object's vectors: it never moves.
    client(const client&) = delete;
    client& operator=(const client&) = delete;
    client(client&&) = delete;
    client& operator=(client&&) = delete;

    // Starts the tick timer with its first tick at first; false when already running.
    bool start(std::chrono::steady_clock::time_point first);
    // Stops ticking and withdraws the device from the vault when it was published.
    void stop();

    // One timer tick: publishes when the next publication is due on the steady
    // clock (`at`), the values stamped with the wall clock's time (`now`), so a
    // step of the wall clock neither holds publications back nor hurries them.
    // The timer calls it with the system's two clocks.
    void tick(std::chrono::steady_clock::time_point at, std::chrono::system_clock::time_point now);

    const std::string& serial() const { return serial_; }
    const nlohmann::json& definition() const { return definition_; }
    const std::string& model() const { return model_; }
    bool running() const { return running_; }
    bool published() const { return published_; }
    std::uint64_t publish_count() const { return publish_count_; }
    // While running: the instant of the first tick given to start.
    std::chrono::steady_clock::time_point first_tick() const;
    const std::vector<std::string>& channel_keys() const { return channel_keys_; }
    const std::vector<std::string>& virtual_keys() const { return virtual_keys_; }

private:
    void on_timer();
    void publish(std::chrono::system_clock::time_point now);
    void build_patches();
    protocol::quantity reading(std::size_t source) const;

    asio::any_io_executor executor_;
    vault::handle::manager vault_;
    std::string serial_;
    nlohmann::json definition_;
    std::string model_;
    milliseconds tick_interval_;
    milliseconds publish_interval_;
    double sea_level_pressure_;
    std::uint64_t noise_harmonics_;
    double noise_fast_ratio_;
    milliseconds noise_slow_period_;
    std::shared_ptr<common::recurrent_timer> timer_;
    bool running_{false};
    bool published_{false};
    // Steady time of the next publication; none before the first tick since start.
    std::optional<std::chrono::steady_clock::time_point> next_publish_;
    std::mt19937 rng_;
    std::vector<std::string> channel_keys_;
    std::vector<std::uint16_t> chip_ids_;
    std::vector<std::function<double(milliseconds)>> signals_;
    std::uint64_t publish_count_{0};
    std::vector<protocol::quantity> values_;
    std::vector<bool> calibration_flags_;
    std::vector<std::string> virtual_keys_;
    std::vector<std::uint16_t> virtual_chip_ids_;
    std::vector<bool> virtual_flags_;
    std::vector<protocol::quantity> virtual_values_;
    std::vector<std::function<void()>> virtual_updaters_;
    // The update patches, built once: a publication only replaces their readings.
    nlohmann::json patch_;
    nlohmann::json exhaustive_patch_;
    std::vector<std::size_t> patch_sources_;    // per operation of patch_: index into values_, then virtual_values_
    std::vector<nlohmann::json*> patch_slots_;  // the "value" member of each operation of patch_
    std::vector<nlohmann::json*> exhaustive_slots_;  // the same in exhaustive_patch_
};

}  // namespace sorvik::device::sim
