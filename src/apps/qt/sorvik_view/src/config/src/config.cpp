/*
 * Moves the configuration record to and from JSON through one table, each(), which pairs a JSON
 * pointer with a field. from_json walks the table with a reader, which checks a value before
 * storing it and notes in reasons_ why one was refused or cut; to_json walks the same table with a
 * writer, so both directions agree on the keys. The field's type picks the overload, and with it
 * the accepted range. A record is filled once: from_json and skip both set loaded, and from_json
 * then refuses to read again.
 */
#include "sorvik/view/config.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sorvik/common/json.hpp"
#include "sorvik/common/log.hpp"
#include "sorvik/common/string.hpp"
#include "sorvik/device/sim/utils.hpp"

namespace sorvik::view {

namespace {

namespace json = sorvik::common::json;

// Field kinds that need more than their C++ type says.
struct port {
    // A pointer, because the wrapper is passed by value while the write has to reach the record's
    // own field.
    std::uint32_t* value;
};
// The read-only twin: to_json walks a const record, whose fields give no writable pointer.
struct const_port {
    const std::uint32_t* value;
};

// Lowest and highest value accepted for each kind of number.
constexpr std::int64_t max_duration_ms = 2'147'483'647;
constexpr std::int64_t max_events_timeout_us = 1'000'000;
constexpr std::int64_t max_port = 65'535;

// A JSON number as a whole number: cut toward zero, and whether that cut
// dropped a fraction. Not representable (infinite, or beyond the 64-bit
// ranges) gives nothing.
struct whole {
    bool ok = false;
    // Wide enough for the signed and the unsigned 64-bit ranges together, so one comparison with
    // the limits serves all field types without wrapping.
    __int128 value = 0;
    bool cut = false;
};

whole whole_of(const nlohmann::json& v) {
    switch (v.type()) {
    case nlohmann::json::value_t::number_integer: return {true, v.get<std::int64_t>(), false};
    case nlohmann::json::value_t::number_unsigned: return {true, v.get<std::uint64_t>(), false};
    case nlohmann::json::value_t::number_float: {
        const double d = v.get<double>();
        if (!std::isfinite(d)) {
            return {};
        }
        // Cut toward zero: 33.7 gives 33 and -0.5 gives 0, both with cut set.
        const double t = std::trunc(d);
        // 2^64 bounds both signs: beyond it no field can take the value anyway.
        if (t <= -18446744073709551616.0 || t >= 18446744073709551616.0) {
            return {};
        }
        // The bounds above keep this conversion defined: a double can reach about 1e308, far
        // beyond what __int128 holds.
        return {true, static_cast<__int128>(t), t != d};
    }
    default: return {};
    }
}

// std::to_string takes no __int128, and no single 64-bit type holds both ends: a negative limit
// needs the signed one, 18446744073709551615 the unsigned one.
std::string text_of(__int128 v) {
    // Every value printed here has passed a range check that fits 64 bits.
    return v < 0 ? std::to_string(static_cast<std::int64_t>(v)) : std::to_string(static_cast<std::uint64_t>(v));
}

// A number too large for a double arrives as a marked string (see
// json::parse_text): it was still a number in the file.
bool is_overflowed_number(const nlohmann::json& v) {
    // rfind from position 0 can match only at the start, so this is a prefix test. The type is
    // checked first because get_ref throws on a value that is not a string.
    return v.is_string() && v.get_ref<const std::string&>().rfind(json::overflow_marker, 0) == 0;
}

// Why a value that is not a JSON number is refused where a number belongs.
std::string not_a_number(const nlohmann::json& v) {
    return is_overflowed_number(v) ? "is too large for any number" : "is not a number";
}

// Called by each() once per row of the table. A key missing from the document is passed over
// without a reason; a refused value leaves the field untouched and notes one. The members are
// references, which is why the const operators can still add to reasons.
struct reader {
    const nlohmann::json& document;
    std::map<std::string, std::string>& reasons;

    // The value at pointer, or null when the path does not lead to one.
    const nlohmann::json* find(const char* pointer) const {
        try {
            const nlohmann::json::json_pointer p(pointer);
            if (document.contains(p)) {
                return &document.at(p);
            }
        } catch (...) {}
        // A missing key and an exception from the lookup end alike: the caller sees no value and
        // leaves the field as it is.
        return nullptr;
    }

    // A whole number within lo..hi from the value at pointer, else the field
    // keeps its default and the reason is noted.
    template <typename T>
    bool whole_in(const char* pointer, __int128 lo, __int128 hi, const char* unit, T& out) const {
        const nlohmann::json* v = find(pointer);
        if (v == nullptr) {
            return false;
        }
        if (!v->is_number()) {
            reasons[pointer] = not_a_number(*v);
            return false;
        }
        const whole w = whole_of(*v);
        // Reached by a finite number that is still too large, such as 1e30.
        if (!w.ok) {
            reasons[pointer] = fmt::format("is not a usable number (allowed {}..{}{})", text_of(lo), text_of(hi), unit);
            return false;
        }
        // Checked before the cast to T: 4294967297 for a 32-bit count is refused here, where
        // casting first would wrap it to 1.
        if (w.value < lo || w.value > hi) {
            reasons[pointer] = fmt::format("is out of range {}..{}{}", text_of(lo), text_of(hi), unit);
            return false;
        }
        // The one reason noted for a value that is still used: 33.7 ms is stored as 33. It comes
        // after the range check, so 0.5 ms, cut to 0, is refused as out of range instead.
        if (w.cut) {
            reasons[pointer] = "has a fraction, which is dropped";
        }
        // Cannot wrap as long as the caller's lo and hi both fit T, which a new overload has to
        // ensure.
        out = static_cast<T>(w.value);
        return true;
    }

    void operator()(const char* pointer, bool& value) const {
        if (const nlohmann::json* v = find(pointer)) {
            if (v->is_boolean()) {
                value = v->get<bool>();
            } else {
                reasons[pointer] = "is not true or false";
            }
        }
    }
    void operator()(const char* pointer, std::string& value) const {
        if (const nlohmann::json* v = find(pointer)) {
            // A marked string stood for a number in the file; without this test the marker would
            // end up inside a name or an address.
            if (v->is_string() && !is_overflowed_number(*v)) {
                value = v->get<std::string>();
            } else {
                reasons[pointer] = "is not a string";
            }
        }
    }
    void operator()(const char* pointer, std::uint32_t& value) const {
        whole_in(pointer, 0, std::numeric_limits<std::uint32_t>::max(), "", value);
    }
    void operator()(const char* pointer, std::uint64_t& value) const {
        whole_in(pointer, 0, std::numeric_limits<std::uint64_t>::max(), "", value);
    }
    // The record keeps a port as a plain std::uint32_t. Without the wrapper it would take the
    // overload for counts, which accepts 0 and 70000.
    void operator()(const char* pointer, port value) const { whole_in(pointer, 1, max_port, "", *value.value); }
    void operator()(const char* pointer, double& value) const {
        if (const nlohmann::json* v = find(pointer)) {
            // The 0.0 is a filler that is not stored: a value that is no number goes to the first
            // branch below. Whole numbers are accepted here too.
            const double d = v->is_number() ? v->get<double>() : 0.0;
            if (!v->is_number()) {
                reasons[pointer] = not_a_number(*v);
            } else if (!std::isfinite(d)) {
                reasons[pointer] = "is not a finite number";
            } else {
                value = d;
            }
        }
    }
    void operator()(const char* pointer, std::chrono::milliseconds& value) const {
        // Read into a local first, so that a refused value does not touch the field.
        std::int64_t count = 0;
        if (whole_in(pointer, 1, max_duration_ms, " ms", count)) {
            value = std::chrono::milliseconds(count);
        }
    }
    void operator()(const char* pointer, std::chrono::microseconds& value) const {
        std::int64_t count = 0;
        if (whole_in(pointer, 0, max_events_timeout_us, " us", count)) {
            value = std::chrono::microseconds(count);
        }
    }
    // Takes the devices document, whose class is private to config and cannot be named here. The
    // plain overloads win for their own types; a field of a new type without get() lands here and
    // does not compile, which shows that it needs an overload.
    template <typename Doc>
    void operator()(const char* pointer, Doc& value) const {
        if (const nlohmann::json* v = find(pointer)) {
            if (v->is_object()) {
                // Replaces the whole document and merges nothing: an empty object in the file
                // leaves no default device.
                value.get() = *v;
            } else {
                reasons[pointer] = "is not an object";
            }
        }
    }
};

// The counterpart of reader, called for the same rows. It checks no range, so a record filled in
// code can produce a value that reader would refuse.
struct writer {
    nlohmann::json& document;

    template <typename T>
    void put(const char* pointer, T&& value) const {
        // Indexing by pointer creates the missing levels: "/connection/port" on a null document
        // makes the connection object, then the key in it. A path part made of digits alone would
        // create an array instead.
        document[nlohmann::json::json_pointer(pointer)] = std::forward<T>(value);
    }
    void operator()(const char* pointer, const bool& value) const { put(pointer, value); }
    void operator()(const char* pointer, const std::string& value) const { put(pointer, value); }
    void operator()(const char* pointer, const std::uint32_t& value) const { put(pointer, value); }
    void operator()(const char* pointer, const std::uint64_t& value) const { put(pointer, value); }
    void operator()(const char* pointer, const double& value) const { put(pointer, value); }
    void operator()(const char* pointer, const std::chrono::milliseconds& value) const {
        // A bare count without its unit, in the same unit that reader assumes for this type.
        put(pointer, static_cast<std::int64_t>(value.count()));
    }
    void operator()(const char* pointer, const std::chrono::microseconds& value) const {
        put(pointer, static_cast<std::int64_t>(value.count()));
    }
    void operator()(const char* pointer, const_port value) const { put(pointer, *value.value); }
    template <typename Doc>
    void operator()(const char* pointer, const Doc& value) const {
        put(pointer, value.get());
    }
};

// The pair lets one table serve both walks: a writable record gives a port, which reader takes,
// and a const one gives a const_port, which writer takes.
port port_of(std::uint32_t& value) { return {&value}; }
const_port port_of(const std::uint32_t& value) { return {&value}; }

}  // namespace

// Every value with its pointer, in the order of reading and writing.
template <typename Self, typename F>
void config::each(Self& self, F&& f) {
    // These pointers are the keys of the file. After a rename here, from_json ignores a value
    // under the old key without noting a reason.
    f("/connection/name", self.connection_name);
    f("/connection/url", self.connection_url);
    f("/connection/port", port_of(self.connection_port));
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
    f("/direct/service/vareknet/udp_port", port_of(self.vareknet_udp_port));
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
    // The one field in microseconds; its overload accepts 0, the default, where a millisecond
    // field starts at 1.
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
    f("/direct/service/sim/noise_slow_period", self.sim_noise_slow_period);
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
    // A number among unit names; 101325 written without a decimal point is taken as well.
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
        // The copy is complete before the old value is released, so an exception while copying
        // leaves this document as it was.
        value_ = std::make_unique<nlohmann::json>(other.get());
    }
    return *this;
}
// The source is left with a JSON null, not an empty pointer, so get() on it still has a value to
// refer to.
config::document::document(document&& other) noexcept : value_(std::make_unique<nlohmann::json>()) {
    value_.swap(other.value_);
}
config::document& config::document::operator=(document&& other) noexcept {
    // The source takes over this document's old value; nothing is allocated, and moving onto
    // itself changes nothing.
    value_.swap(other.value_);
    return *this;
}
// Defined here because deleting the value needs the complete JSON type, which the header only
// declares.
config::document::~document() = default;

// Set before any load, so a file without the devices key keeps the default devices.
config::config() { sim_devices_.get() = sorvik::device::sim::utils::default_devices(); }

const nlohmann::json& config::sim_devices() const { return sim_devices_.get(); }

bool config::from_json(const nlohmann::json& document) {
    // An absent key keeps the field's current value, not its default, so a second document would
    // be laid over the first and mix the two.
    if (loaded) {
        return false;
    }
    reasons_.clear();
    if (!document.is_object()) {
        reasons_[""] = "is not an object: every key takes its default";
    }
    // Runs for a document that is no object too: no key is found, the fields keep their values,
    // and the record still counts as loaded.
    each(*this, reader{document, reasons_});
    loaded = true;
    return true;
}

nlohmann::json config::to_json() const {
    // Starts as null; the first value written turns it into an object.
    nlohmann::json document;
    each(*this, writer{document});
    return document;
}

std::string config::replaced_reason(const std::string& pointer) const {
    const auto it = reasons_.find(pointer);
    // Also empty for a key that the document did not have, so an empty answer does not prove that
    // the value came from the file.
    return it == reasons_.end() ? std::string() : it->second;
}

void config::skip() {
    if (loaded) {
        SORVIK_LOG_WARNING("cannot skip, already loaded");
        return;
    }
    // From here on from_json returns false and leaves the values alone.
    loaded = true;
}

std::string config::to_string() const {
    // Quoted as the loader quotes values: a line in the log stays a line.
    return fmt::format("service(name={}, url={}:{}) loaded={}", common::string::clip(connection_name),
                       common::string::clip(connection_url), connection_port, loaded);
}

}  // namespace sorvik::view
