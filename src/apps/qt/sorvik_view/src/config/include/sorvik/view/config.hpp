#pragma once
// The application's operating parameters: where the local service listens and
// how it is probed, the math processor's timing, the in-process sensor stack
// of direct mode, a few panel timings and the two log switches. Every value
// has a built-in default; the record knows nothing of files (the common
// configuration loader drives from_json, to_json and skip).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace sorvik::view {

class config {
public:
    using milliseconds = std::chrono::milliseconds;
    using microseconds = std::chrono::microseconds;

    config();

    // Takes every known value of document that has the expected kind and a
    // usable value; any other value leaves the key on its default (never a
    // wrapped or clamped number) and its reason is noted. False (nothing
    // read) when the record is already loaded.
    //   durations in ms: whole numbers 1..2,147,483,647 (a fraction is dropped)
    //   the libusb events timeout: 0..1,000,000 us
    //   ports: 1..65,535; other counts: 0..the largest value of their type
    //   floating-point values: finite
    bool from_json(const nlohmann::json& document);
    // Why the value at pointer in the document last read was not taken as
    // written ("is out of range 1..65535"); empty when it was.
    std::string replaced_reason(const std::string& pointer) const;
    // The current values as a document (the defaults before loading).
    nlohmann::json to_json() const;
    // Marks the record loaded with the values it holds.
    void skip();
    // "service(name=..., url=host:port) loaded=...", each text quoted as a log
    // line quotes it (string::clip).
    std::string to_string() const;

    // The simulated devices document (always an object).
    const nlohmann::json& sim_devices() const;

    bool loaded = false;

    // connection: the local background service
    std::string connection_name = "device";
    std::string connection_url = "127.0.0.1";
    std::uint32_t connection_port = 11395;
    milliseconds probe_timeout{100};
    milliseconds repeat_interval{33};
    milliseconds stale_threshold{300};
    milliseconds reconnect_delay{2000};

    // math processor
    milliseconds math_interval{33};
    milliseconds math_watchdog{10};

    // direct mode: recurring timers and sleep manager
    std::uint64_t timer_max_number_drifts = 10;
    milliseconds timer_min_interval{1};
    milliseconds sleep_awake_duration{2000};
    milliseconds sleep_update_interval{100};
    milliseconds direct_repeat_interval{33};
    milliseconds direct_stale_threshold{300};

    // direct mode: network sensors
    std::uint32_t vareknet_udp_port = 10395;
    milliseconds vareknet_server_detection_interval{5000};
    milliseconds vareknet_client_list_interval{1000};
    std::uint32_t vareknet_reconnect_backoff_factor = 2;
    milliseconds vareknet_reconnect_backoff_max{300000};
    milliseconds vareknet_ping_interval{200};
    milliseconds vareknet_max_pong_response_timeout{500};
    milliseconds vareknet_data_interval{30};
    bool vareknet_enable_udp_scan = true;
    std::string vareknet_clients_file = "sorvik-vareknet-clients-config.json";

    // direct mode: USB sensors
    std::uint32_t usb_client_max_retry = 3;
    milliseconds usb_client_polling_interval{100};
    milliseconds usb_client_pellnet_timeout{1000};
    milliseconds usb_client_timeout{50};
    milliseconds usb_detection_interval{500};
    milliseconds usb_detection_details_interval{50};
    microseconds usb_libusb_events_processing_timeout{0};
    milliseconds usb_libusb_interval{25};
    milliseconds usb_libusb_max_duration{20};
    bool usb_zam320_enable = false;

    // direct mode: simulated devices (the devices document: sim_devices())
    bool sim_enable = false;
    milliseconds sim_manager_interval{500};
    milliseconds sim_tick_interval{25};
    milliseconds sim_publish_interval{50};
    std::uint32_t sim_noise_harmonics = 8;
    double sim_noise_fast_ratio = 0.2;
    milliseconds sim_noise_slow_period{30000};

    // direct mode: default units of the sensor stack
    std::string unit_temperature = "celsius";
    std::string unit_pressure = "kpa";
    std::string unit_frequency = "mhz";
    std::string unit_voltage = "volt";
    std::string unit_current = "amp";
    std::string unit_power = "watt";
    std::string unit_length = "sensor_default";
    std::string unit_concentration = "sensor_default";
    std::string unit_relative_humidity = "rh";
    std::string unit_light_intensity = "sensor_default";
    double sea_level_pressure = 101325.0;  // Pa

    // panels
    milliseconds ui_render_interval{33};
    milliseconds ui_logging_counter_interval{300};
    milliseconds ui_logging_follow_interval{1000};
    bool ui_logging_write_bom = true;
    milliseconds ui_calibration_confirm_timeout{3000};
    milliseconds ui_expression_validate_debounce{250};
    milliseconds ui_ostrel_admin_reenable_delay{2000};
    milliseconds ui_resize_save_debounce{400};

    // log switches
    bool logs_enable_debug = false;
    bool logs_enable_trace = false;

private:
    // Owns one JSON value and copies it deeply, so the record stays a plain
    // copyable value without the full JSON header here.
    class document {
    public:
        document();
        document(const document& other);
        document& operator=(const document& other);
        document(document&&) noexcept;
        document& operator=(document&&) noexcept;
        ~document();
        nlohmann::json& get() { return *value_; }
        const nlohmann::json& get() const { return *value_; }

    private:
        std::unique_ptr<nlohmann::json> value_;
    };

    template <typename Self, typename F>
    static void each(Self& self, F&& f);

    document sim_devices_;
    std::map<std::string, std::string> reasons_;
};

}  // namespace sorvik::view
