#include "sorvik/view/config.hpp"

#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sorvik/common/json.hpp"
#include "sorvik/common/log.hpp"
#include "sorvik/device/sim/utils.hpp"

namespace sorvik::view {

namespace {

namespace json = sorvik::common::json;

// Durations are read through the unsigned 32-bit reading and widened; the one
// marked signed keeps a full signed 64-bit count.
template <typename D>
struct signed_ms {
    D* value;
};

struct reader {
    const nlohmann::json& document;

    void operator()(const char* pointer, bool& value) const {
        if (json::is_boolean(document, {pointer}, false)) {
            value = json::boolean_or(document, pointer, false);
        }
    }
    void operator()(const char* pointer, std::string& value) const {
        if (json::is_string(document, {pointer}, false)) {
            value = json::string_or(document, pointer, std::string());
        }
    }
    void operator()(const char* pointer, std::uint32_t& value) const {
        if (json::is_number(document, {pointer}, false)) {
            value = json::number_or<std::uint32_t>(document, pointer, 0U);
        }
    }
    void operator()(const char* pointer, std::uint64_t& value) const {
        if (json::is_number(document, {pointer}, false)) {
            value = json::number_or<unsigned long long>(document, pointer, 0ULL);
        }
    }
    void operator()(const char* pointer, double& value) const {
        if (json::is_number(document, {pointer}, false)) {
            value = json::number_or<double>(document, pointer, 0.0);
        }
    }
    void operator()(const char* pointer, std::chrono::milliseconds& value) const {
        if (json::is_number(document, {pointer}, false)) {
            value = std::chrono::milliseconds(json::number_or<std::uint32_t>(document, pointer, 0U));
        }
    }
    void operator()(const char* pointer, std::chrono::microseconds& value) const {
        if (json::is_number(document, {pointer}, false)) {
            value = std::chrono::microseconds(json::number_or<std::uint32_t>(document, pointer, 0U));
        }
    }
    void operator()(const char* pointer, signed_ms<std::chrono::milliseconds> value) const {
        if (json::is_number(document, {pointer}, false)) {
            *value.value = std::chrono::milliseconds(json::number_or<long long>(document, pointer, 0LL));
        }
    }
    template <typename Doc>
    void operator()(const char* pointer, Doc& value) const {
        if (json::is_object(document, {pointer}, false)) {
            value.get() = json::object_or(document, pointer, nlohmann::json::object());
        }
    }
};

struct writer {
    nlohmann::json& document;

    template <typename T>
    void put(const char* pointer, T&& value) const {
        document[nlohmann::json::json_pointer(pointer)] = std::forward<T>(value);
    }
    void operator()(const char* pointer, const bool& value) const { put(pointer, value); }
    void operator()(const char* pointer, const std::string& value) const { put(pointer, value); }
    void operator()(const char* pointer, const std::uint32_t& value) const { put(pointer, value); }
    void operator()(const char* pointer, const std::uint64_t& value) const { put(pointer, value); }
    void operator()(const char* pointer, const double& value) const { put(pointer, value); }
    void operator()(const char* pointer, const std::chrono::milliseconds& value) const {
        put(pointer, static_cast<std::int64_t>(value.count()));
    }
    void operator()(const char* pointer, const std::chrono::microseconds& value) const {
        put(pointer, static_cast<std::int64_t>(value.count()));
    }
    void operator()(const char* pointer, signed_ms<const std::chrono::milliseconds> value) const {
        put(pointer, static_cast<std::int64_t>(value.value->count()));
    }
    template <typename Doc>
    void operator()(const char* pointer, const Doc& value) const {
        put(pointer, value.get());
    }
};

}  // namespace

// Every value with its pointer, in the order of reading and writing.
template <typename Self, typename F>
void config::each(Self& self, F&& f) {
    f("/connection/name", self.connection_name);
    f("/connection/url", self.connection_url);
    f("/connection/port", self.connection_port);
    f("/connection/probe_timeout", self.probe_timeout);
    f("/connection/repeat_interval", self.repeat_interval);
    f("/connection/stale_threshold", self.stale_threshold);
    f("/connection/reconnect_delay", self.reconnect_delay);
    f("/math/interval", self.math_interval);
    f("/math/watchdog", self.math_watchdog);
    f("/direct/service/timer/max_number_drifts", self.timer_max_number_drifts);
    f("/direct/service/timer/min_interval", self.timer_min_interval);
    f("/direct/service/sleep/awake_duration", self.sleep_awake_duration);
    f("/direct/service/sleep/update_interval", self.sleep_update_interval);
    f("/direct/service/repeat_interval", self.direct_repeat_interval);
    f("/direct/service/stale_threshold", self.direct_stale_threshold);
    f("/direct/service/vareknet/udp_port", self.vareknet_udp_port);
    f("/direct/service/vareknet/server_detection_interval", self.vareknet_server_detection_interval);
    f("/direct/service/vareknet/client_list_interval", self.vareknet_client_list_interval);
    f("/direct/service/vareknet/reconnect_backoff_factor", self.vareknet_reconnect_backoff_factor);
    f("/direct/service/vareknet/reconnect_backoff_max", self.vareknet_reconnect_backoff_max);
    f("/direct/service/vareknet/ping_interval", self.vareknet_ping_interval);
    f("/direct/service/vareknet/max_pong_response_timeout", self.vareknet_max_pong_response_timeout);
    f("/direct/service/vareknet/data_interval", self.vareknet_data_interval);
    f("/direct/service/vareknet/enable_udp_scan", self.vareknet_enable_udp_scan);
    f("/direct/service/vareknet/clients/file", self.vareknet_clients_file);
    f("/direct/service/usb/client_max_retry", self.usb_client_max_retry);
    f("/direct/service/usb/client_polling_interval", self.usb_client_polling_interval);
    f("/direct/service/usb/client_pellnet_timeout", self.usb_client_pellnet_timeout);
    f("/direct/service/usb/client_timeout", self.usb_client_timeout);
    f("/direct/service/usb/detection_interval", self.usb_detection_interval);
    f("/direct/service/usb/detection_details_interval", self.usb_detection_details_interval);
    f("/direct/service/usb/libusb_events_processing_timeout", self.usb_libusb_events_processing_timeout);
    f("/direct/service/usb/libusb_interval", self.usb_libusb_interval);
    f("/direct/service/usb/libusb_max_duration", self.usb_libusb_max_duration);
    f("/direct/service/usb/zam320_enable", self.usb_zam320_enable);
    f("/direct/service/sim/enable", self.sim_enable);
    f("/direct/service/sim/manager_interval", self.sim_manager_interval);
    f("/direct/service/sim/tick_interval", self.sim_tick_interval);
    f("/direct/service/sim/publish_interval", self.sim_publish_interval);
    f("/direct/service/sim/noise_harmonics", self.sim_noise_harmonics);
    f("/direct/service/sim/noise_fast_ratio", self.sim_noise_fast_ratio);
    f("/direct/service/sim/noise_slow_period",
      signed_ms<std::remove_reference_t<decltype((self.sim_noise_slow_period))>>{&self.sim_noise_slow_period});
    f("/direct/service/sim/devices", self.sim_devices_);
    f("/direct/service/units/default/temperature", self.unit_temperature);
    f("/direct/service/units/default/pressure", self.unit_pressure);
    f("/direct/service/units/default/frequency", self.unit_frequency);
    f("/direct/service/units/default/voltage", self.unit_voltage);
    f("/direct/service/units/default/current", self.unit_current);
    f("/direct/service/units/default/power", self.unit_power);
    f("/direct/service/units/default/length", self.unit_length);
    f("/direct/service/units/default/concentration", self.unit_concentration);
    f("/direct/service/units/default/relative_humidity", self.unit_relative_humidity);
    f("/direct/service/units/default/light_intensity", self.unit_light_intensity);
    f("/direct/service/units/default/sea_level_pressure", self.sea_level_pressure);
    f("/ui/render_interval", self.ui_render_interval);
    f("/ui/logging/counter_interval", self.ui_logging_counter_interval);
    f("/ui/logging/follow_interval", self.ui_logging_follow_interval);
    f("/ui/logging/write_bom", self.ui_logging_write_bom);
    f("/ui/calibration_confirm_timeout", self.ui_calibration_confirm_timeout);
    f("/ui/expression_validate_debounce", self.ui_expression_validate_debounce);
    f("/ui/ostrel_admin_reenable_delay", self.ui_ostrel_admin_reenable_delay);
    f("/ui/resize_save_debounce", self.ui_resize_save_debounce);
    f("/logs/enable_debug", self.logs_enable_debug);
    f("/logs/enable_trace", self.logs_enable_trace);
}

config::document::document() : value_(std::make_unique<nlohmann::json>(nlohmann::json::object())) {}
config::document::document(const document& other) : value_(std::make_unique<nlohmann::json>(other.get())) {}
config::document& config::document::operator=(const document& other) {
    if (this != &other) {
        value_ = std::make_unique<nlohmann::json>(other.get());
    }
    return *this;
}
config::document::document(document&& other) noexcept : value_(std::make_unique<nlohmann::json>()) {
    value_.swap(other.value_);
}
config::document& config::document::operator=(document&& other) noexcept {
    value_.swap(other.value_);
    return *this;
}
config::document::~document() = default;

config::config() { sim_devices_.get() = sorvik::device::sim::utils::default_devices(); }

const nlohmann::json& config::sim_devices() const { return sim_devices_.get(); }

bool config::from_json(const nlohmann::json& document) {
    if (loaded) {
        return false;
    }
    each(*this, reader{document});
    loaded = true;
    return true;
}

nlohmann::json config::to_json() const {
    nlohmann::json document;
    each(*this, writer{document});
    return document;
}

void config::skip() {
    if (loaded) {
        SORVIK_LOG_WARNING("cannot skip, already loaded");
        return;
    }
    loaded = true;
}

std::string config::to_string() const {
    return fmt::format("service(name={}, url={}:{}) loaded={}", connection_name, connection_url, connection_port,
                       loaded);
}

}  // namespace sorvik::view
