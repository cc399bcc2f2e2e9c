#pragma once
// Direct mode: the application runs the sensor stack itself (sleep manager,
// vault, Vareknet, USB and simulated-device managers, each on its own
// single-thread pool) and turns the vault's event documents into the poller
// signals. Commands go straight to the managers it owns.

#include <cstdint>
#include <memory>
#include <string>

#include <QObject>
#include <QString>

#include <nlohmann/json_fwd.hpp>

#include "sorvik/view/core/device_poller.hpp"
#include "sorvik/view/core/file_fault.hpp"
#include "sorvik/view/core/registry_lag.hpp"

namespace sorvik::gateway::vault {
class manager;
}

namespace sorvik::view::core {

class direct_device_poller : public device_poller {
    Q_OBJECT

public:
    direct_device_poller(
        std::uint64_t max_number_drifts, std::int64_t min_interval, std::int64_t awake_duration,
        std::int64_t update_interval, std::uint32_t udp_port, std::int64_t server_detection_interval,
        std::int64_t client_list_interval, std::uint32_t reconnect_backoff_factor, std::int64_t reconnect_backoff_max,
        std::int64_t ping_interval, std::int64_t max_pong_response_timeout, std::int64_t data_interval,
        bool enable_udp_scan, std::string clients_file, std::uint32_t client_max_retry,
        std::int64_t client_polling_interval, std::int64_t client_pellnet_timeout, std::int64_t client_timeout,
        std::int64_t detection_interval, std::int64_t detection_details_interval,
        std::int64_t libusb_events_processing_timeout, std::int64_t libusb_interval, std::int64_t libusb_max_duration,
        bool zam320_enable, bool sim_enable, std::int64_t sim_manager_interval, std::int64_t sim_tick_interval,
        std::int64_t sim_publish_interval, std::uint32_t sim_noise_harmonics, double sim_noise_fast_ratio,
        std::int64_t sim_noise_slow_period, const nlohmann::json& sim_devices, std::string temperature_unit,
        std::string pressure_unit, std::string frequency_unit, std::string voltage_unit, std::string current_unit,
        std::string power_unit, std::string length_unit, std::string concentration_unit,
        std::string relative_humidity_unit, std::string light_intensity_unit, double sea_level_pressure,
        std::int64_t repeat_interval, std::int64_t stale_threshold, QObject* parent = nullptr);
    ~direct_device_poller() override;

    direct_device_poller(const direct_device_poller&) = delete;
    direct_device_poller& operator=(const direct_device_poller&) = delete;

    // Called on a vault pool thread with each event document.
    void on_vault_message(const nlohmann::json& document);

Q_SIGNALS:
    void start_failed(QString reason);
    // The clients file could not be read at start, or saves of it stop or
    // start again to reach it; for an Ostrel added by hand, emitted just
    // before the addition's command_succeeded when its address is not kept.
    void clients_file_noted(sorvik::view::core::clients_file_notice notice);
    // The device registry fell behind its sources (its newer readings of a
    // device take the place of those waiting), or has caught up for a while.
    void registry_lag_noted(sorvik::view::core::registry_lag_notice notice);

public Q_SLOTS:
    bool start();
    void send_command(QString json);

private:
    struct settings;
    struct stack;
    struct inbox;
    friend struct direct_device_poller_test_access;

    // The vault once start has made it (tests put devices into it).
    std::shared_ptr<gateway::vault::manager> vault() const;

    // Runs on the poller's thread with the text of one vault event document.
    void handle_vault_message(const std::string& text);
    // Runs on the poller's thread: handles, in order, every vault message queued since
    // the last call.
    void drain_vault_messages();
    void report_start_failure(const std::string& reason);
    // Has the Vareknet manager's notices of its clients file emitted on this thread.
    void relay_clients_file_notices();
    void watch_registry_lag();
    void report_command_failure(const std::string& command, const std::string& message);
    void dispatch_command(const std::string& command, const nlohmann::json& payload);
    void dispatch_add_vareknet_client(const std::string& command, const nlohmann::json& payload);
    void dispatch_device_command(const std::string& command, const nlohmann::json& payload);

    std::unique_ptr<const settings> config;
    bool started = false;
    std::unique_ptr<stack> sensors;
    // Vault messages on their way from the vault's thread to the poller's.
    std::unique_ptr<inbox> mail;
};

// The three documents that announce a direct start.
nlohmann::json server_info_document(const std::string& service_name);
nlohmann::json server_features_document();

}  // namespace sorvik::view::core
