#pragma once
// Brings the maker's USB sensors into the vault: scans the bus on a detection
// executor, keeps one device client and one poll timer per serial number on a
// polling executor, pumps libusb events there and routes per-serial commands.
//
// libusb events: where libusb has pollable descriptors (Linux, macOS) the
// polling executor watches them and runs a non-blocking event pass whenever one
// is ready, so nothing spins while transfers are in flight; queued commands
// run in a pass at the next point of the events timer's grid (libusb_interval)
// at which they are due, and nothing runs while nothing is queued or in
// flight. Without such descriptors the events timer ticks and pumps with
// bounded passes (libusb_max_duration, libusb_events_processing_timeout).
// Either way every completion runs inside an event pass on the polling
// executor, and stop lets transfers in flight complete for up to
// libusb_max_duration, then cancels the rest and waits for the cancellations.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <nlohmann/json_fwd.hpp>

#include <sorvik/gateway/vault/handle.hpp>

namespace sorvik::common {
class recurrent_timer;
}
namespace sorvik::gateway::vault {
class manager;
}
namespace sorvik::protocol::usb {
class context;
class device_handle;
}  // namespace sorvik::protocol::usb

namespace sorvik::device::usb {

class client;

// Configuration key of the ZAM220 kz write guard (an integer 0..65535).
inline constexpr const char* kz_write_guard_key = "/direct/service/usb/zam_kz_write_guard";

// The kz write guard of the configuration document: absent when the key is
// missing; a value that is not an integer within 0..65535 is ignored with a
// warning.
std::optional<std::uint16_t> kz_write_guard_from_config(const nlohmann::json& configuration);

class manager : public std::enable_shared_from_this<manager> {
public:
    static constexpr std::uint16_t zam320_product_id = 0x0510;

    manager(asio::any_io_executor polling_executor, asio::any_io_executor detection_executor,
            std::uint64_t max_number_drifts, std::chrono::milliseconds min_interval, std::uint32_t client_max_retry,
            std::chrono::milliseconds client_polling_interval, std::chrono::milliseconds client_pellnet_timeout,
            std::chrono::milliseconds client_timeout, std::chrono::milliseconds detection_interval,
            std::chrono::milliseconds detection_details_interval, std::chrono::milliseconds libusb_interval,
            std::chrono::milliseconds libusb_max_duration, std::chrono::microseconds libusb_events_processing_timeout,
            bool zam320_enable, double sea_level_pressure, std::optional<std::uint16_t> kz_write_guard = std::nullopt);
    ~manager();

    manager(const manager&) = delete;
    manager& operator=(const manager&) = delete;

    bool init(std::shared_ptr<sorvik::gateway::vault::manager> vault);
    // The same with a ready-made handle (tests record what the clients publish).
    bool init(sorvik::device::vault::handle::manager handle);
    bool start();
    void stop();

    // Per-serial commands, queued on the polling executor.
    void set_asc(const std::string& serial, bool enabled);
    void set_frc(const std::string& serial, std::int32_t value);
    void set_kz(const std::string& serial, std::int32_t ppm);
    void set_user_calibration(const std::string& serial, const std::string& channel_name, const nlohmann::json& points,
                              std::uint8_t unit_code);
    void clear_user_calibration(const std::string& serial);

    // Read on the polling executor only (tests).
    std::shared_ptr<client> find_client(const std::string& serial) const;
    std::size_t client_count() const { return clients.size(); }
    bool running() const { return running_; }
    const std::shared_ptr<sorvik::protocol::usb::context>& usb_context() const { return context; }
    // Whether libusb's descriptors are watched (read on the polling executor).
    bool watching_events() const { return static_cast<bool>(event_watch); }

private:
    struct event_watch_state;

    void update_device_list();
    void events_tick();
    void start_event_watch();
    void stop_event_watch();
    void sync_event_watch();
    void on_event_ready();
    void arm_due_pass();
    void after_polling_work();
    void enqueue_device_handles(std::vector<std::shared_ptr<sorvik::protocol::usb::device_handle>> handles);
    void device_list_details();
    void add_client(std::set<std::string>& newly_seen, std::uint8_t bus, std::uint8_t address, std::uint8_t port,
                    const std::vector<std::uint8_t>& port_path, std::uint16_t vendor_id, std::uint16_t product_id,
                    const std::string& manufacturer, const std::string& product, std::uint8_t firmware_major,
                    std::uint8_t firmware_minor, const std::string& serial,
                    std::shared_ptr<sorvik::protocol::usb::device_handle> handle);
    std::shared_ptr<client> make_client(std::chrono::milliseconds timeout, const std::string& serial, bool legacy);
    void poll_client(const std::string& serial);
    void set_polling_enabled(bool flag);
    void post_stop_polling();
    void post_stop_detection();
    void stop_polling_executor();
    void stop_detection_executor();
    // Finds a ready client for a command; logs and gives null otherwise.
    std::shared_ptr<client> command_target(const std::string& serial) const;

    std::shared_ptr<sorvik::protocol::usb::context> context;
    std::uint64_t max_number_drifts;
    std::chrono::milliseconds min_interval;
    std::uint32_t client_max_retry;
    std::chrono::milliseconds client_polling_interval;
    std::chrono::milliseconds client_pellnet_timeout;
    std::chrono::milliseconds client_timeout;
    std::chrono::milliseconds libusb_interval;
    bool zam320_enable;
    double sea_level_pressure;
    std::optional<std::uint16_t> kz_write_guard;
    asio::any_io_executor polling_executor;
    asio::any_io_executor detection_executor;
    sorvik::device::vault::handle::manager vault_handle;
    bool initialized = false;
    // Set by the owner's start() and stop(), read by the executors' handlers.
    std::atomic<bool> running_{false};
    // Cleared by the polling executor's stop, read by both executors.
    std::atomic<bool> polling_enabled{false};
    std::shared_ptr<sorvik::common::recurrent_timer> detection_timer;
    std::shared_ptr<sorvik::common::recurrent_timer> details_timer;
    std::shared_ptr<sorvik::common::recurrent_timer> events_timer;
    std::map<std::string, std::shared_ptr<client>> clients;
    std::map<std::string, std::shared_ptr<sorvik::common::recurrent_timer>> client_timers;
    std::mt19937 random_engine;
    std::uniform_int_distribution<std::int64_t> start_offset;
    std::deque<std::shared_ptr<sorvik::protocol::usb::device_handle>> pending_handles;
    std::chrono::milliseconds libusb_max_duration;
    std::chrono::steady_clock::time_point events_grid_start{};
    // The details timer ticks only while handles wait to be examined; it
    // restarts on this grid when a scan posts some.
    std::chrono::steady_clock::time_point details_grid_start{};
    std::shared_ptr<event_watch_state> event_watch;
};

}  // namespace sorvik::device::usb
