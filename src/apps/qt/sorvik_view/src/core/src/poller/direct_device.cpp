/*
 * Runs the sensor stack inside the view's own process and turns what it reports into the signals
 * and device state of a device_poller. start() builds the vault and the USB, Vareknet and sim
 * managers on separate thread pools, and the vault speaks through the on_message callback of the
 * null websocket manager. Its documents arrive on the vault's thread, pass through a locked inbox
 * and are applied on the poller's thread. Commands go the other way: send_command() parses them,
 * the dispatch methods check them and a manager carries them out. Commands sent before start() has
 * built the managers are refused, and the destructor stops the managers before it joins their
 * threads.
 */
#include <sorvik/common/log.hpp>

#include "sorvik/view/core/direct_device_poller.hpp"
#include "sorvik/view/core/path_text.hpp"
#include "sorvik/view/core/registry_lag.hpp"
#include "sorvik/view/core/text_cache.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <cmath>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <sorvik/common/json.hpp>
#include <sorvik/device/sim/manager.hpp>
#include <sorvik/device/sim/utils.hpp>
#include <sorvik/device/usb/manager.hpp>
#include <sorvik/device/vareknet/manager.hpp>
#include <sorvik/gateway/mqtt/null_manager.hpp>
#include <sorvik/gateway/sleep/manager.hpp>
#include <sorvik/gateway/vault/manager.hpp>
#include <sorvik/gateway/ws/null_manager.hpp>
#include <sorvik/protocol/unit.hpp>
#include <sorvik/protocol/utils.hpp>

namespace sorvik::view::core {

using json = nlohmann::json;
using std::chrono::milliseconds;

// The constructor fills this struct by position, so the order of the fields must match its brace
// list. Many neighbours share the type std::int64_t, and two swapped ones would still compile and
// quietly exchange their values.
struct direct_device_poller::settings {
    std::uint64_t max_number_drifts;
    std::int64_t min_interval;
    std::int64_t awake_duration;
    std::int64_t update_interval;
    std::uint32_t udp_port;
    std::int64_t server_detection_interval;
    std::int64_t client_list_interval;
    std::uint32_t reconnect_backoff_factor;
    std::int64_t reconnect_backoff_max;
    std::int64_t ping_interval;
    std::int64_t max_pong_response_timeout;
    std::int64_t data_interval;
    bool enable_udp_scan;
    std::string clients_file;
    std::uint32_t client_max_retry;
    std::int64_t client_polling_interval;
    std::int64_t client_pellnet_timeout;
    std::int64_t client_timeout;
    std::int64_t detection_interval;
    std::int64_t detection_details_interval;
    // Handed to the USB manager in microseconds, while the other intervals and timeouts are handed
    // over in milliseconds: 1000 means one millisecond here but one second in libusb_interval.
    std::int64_t libusb_events_processing_timeout;
    std::int64_t libusb_interval;
    std::int64_t libusb_max_duration;
    bool zam320_enable;
    bool sim_enable;
    std::int64_t sim_manager_interval;
    std::int64_t sim_tick_interval;
    std::int64_t sim_publish_interval;
    std::uint32_t sim_noise_harmonics;
    double sim_noise_fast_ratio;
    std::int64_t sim_noise_slow_period;
    // Checked by start() even when sim_enable is false, but passed to the sim manager only when it
    // is true.
    json sim_devices;
    // Entry i belongs to category i + 1, so units[0] is the temperature unit and units[9] the
    // light intensity unit. The constructor's list, unit_names in server_config_document() and the
    // codes in start() rely on this same order.
    std::array<std::string, 10> units;  // category 1 to 10
    double sea_level_pressure;
};

// The pools and the components that run on them. Declaration order is the
// release order in reverse: components go before the pools they ran on.
struct direct_device_poller::stack {
    // One thread per pool means that work posted to the same pool never overlaps, while work on
    // different pools does. A callback that touches the poller's own state therefore has to be
    // moved to the poller's thread first.
    asio::thread_pool vault_pool{1};
    asio::thread_pool usb_polling_pool{1};
    asio::thread_pool usb_detection_pool{1};
    asio::thread_pool vareknet_pool{1};
    asio::thread_pool sleep_pool{1};
    asio::thread_pool sim_pool{1};

    // These pointers are null until start() has built the component, and stay null for whatever
    // comes after a step at which start() gave up. The destructor and the command methods test
    // them for that reason.
    std::shared_ptr<gateway::vault::manager> vault;
    std::shared_ptr<gateway::sleep::manager> sleep_manager;
    std::shared_ptr<gateway::ws::null_manager> ws_manager;
    std::shared_ptr<gateway::mqtt::null_manager> mqtt_manager;
    std::shared_ptr<device::usb::manager> usb_manager;
    std::shared_ptr<device::vareknet::manager> vareknet_manager;
    std::shared_ptr<device::sim::manager> sim_manager;
};

namespace {

// One vault message on its way to the poller's thread: an "update_value" document
// decoded on the vault's thread, or the text of any other document.
struct vault_message {
    // Tells which of the other members count: serial and channels when true, text when false.
    bool decoded = false;
    QString serial;
    QList<channel_reading> channels;
    std::string text;
};

}  // namespace

// Vault messages are handed over in bursts: the vault's thread appends, and posts one
// call to the poller's thread only when none is pending.
struct direct_device_poller::inbox {
    std::mutex mutex;
    std::vector<vault_message> items;  // guarded by mutex
    // True from the moment a drain is requested until that drain has taken the items, so a burst
    // costs a single queued call.
    bool drain_posted = false;         // guarded by mutex
    std::vector<vault_message> spare;  // poller thread only: the storage of the last burst
    // Separate from mutex so that decoding a long document never holds up the poller's thread,
    // which needs only mutex to take its batch.
    std::mutex texts_mutex;
    text_cache texts;  // guarded by texts_mutex
};

namespace {

// Reads an "update_value" document as Qt's JSON conversions would read its text:
// missing or mistyped members give the empty text, 0, false or nothing, and a number
// that is not finite (written as null in the text) counts as null. A magnitude that
// is not a number is no reading.
class update_reader {
public:
    // Keeps a reference, so the cache must outlive the reader. The reader does no locking itself;
    // whoever uses it on the inbox's cache holds texts_mutex for as long as the reader works.
    explicit update_reader(text_cache& cache) : texts{cache} {}

    // Returns a pointer into the document, valid only while that document lives unchanged. A null
    // pointer means the member is absent or the value is no object; a member that is present but
    // holds JSON null still gives a real pointer, and the callers depend on that difference.
    // Looking up in the underlying map takes the string_view as it is, without building a
    // std::string for each key.
    static const json* member(const json& object, std::string_view key) {
        if (!object.is_object()) {
            return nullptr;
        }
        const auto& members = object.get_ref<const json::object_t&>();
        const auto it = members.find(key);
        return it == members.end() ? nullptr : &it->second;
    }

    // An absent member is not null here: it returns false and is later read as 0 by number(),
    // whereas an explicit null makes calibration() drop the whole point.
    static bool reads_as_null(const json* value) {
        return value != nullptr &&
               (value->is_null() || (value->is_number_float() && !std::isfinite(value->get<double>())));
    }

    // Numbers written as text are not converted: the JSON text "5" gives 0.0, the JSON number 5
    // gives 5.0.
    static double number(const json* value) {
        if (value == nullptr || !value->is_number()) {
            return 0.0;
        }
        const double number = value->get<double>();
        return std::isfinite(number) ? number : 0.0;
    }

    QString text(const json* value) {
        return value != nullptr && value->is_string() ? texts.get(value->get_ref<const std::string&>()) : QString();
    }

    // Ends in one of four states: not present (missing, not an object or empty), an error, not a
    // number, or a finite magnitude. The unit is read before the last three are told apart, so an
    // error keeps its unit too. For example {"unit": "ppm", "magnitude": "412"} is present with
    // unit ppm and not_a_number set, because the magnitude is a text.
    value_reading reading(const json* value) {
        value_reading out;
        if (value == nullptr || !value->is_object() || value->empty()) {
            return out;
        }
        out.present = true;
        out.unit = text(member(*value, "unit"));
        // The mere presence of the member decides. Even an error that is null or not a text marks
        // the reading as an error, with an empty error text, and a magnitude next to it is
        // ignored.
        if (const json* error = member(*value, "error")) {
            out.is_error = true;
            out.error = text(error);
            return out;
        }
        // A magnitude that is not a finite number is no reading, never 0.
        const json* magnitude = member(*value, "magnitude");
        // The type test has to come before get<double>(), which throws for a value such as a text.
        if (magnitude == nullptr || !magnitude->is_number() || !std::isfinite(magnitude->get<double>())) {
            out.not_a_number = true;
            return out;
        }
        out.magnitude = magnitude->get<double>();
        return out;
    }

    // The flag is set before the value is looked at, so a channel whose user_calibration is null
    // still counts as having the member, with no unit and no points. That keeps "not calibrated"
    // apart from "nothing said about calibration".
    void calibration(const json& value, channel_reading& out) {
        out.has_user_calibration = true;
        if (!value.is_object()) {
            return;
        }
        out.calibration_unit = text(member(value, "unit"));
        const json* points = member(value, "points");
        if (points == nullptr || !points->is_array()) {
            return;
        }
        // An upper bound only, since points with a null coordinate are left out below.
        out.calibration_points.reserve(static_cast<qsizetype>(points->size()));
        for (const json& point : *points) {
            const json* x = member(point, "x");
            const json* y = member(point, "y");
            // Given {"x": 400, "y": 410}, {"x": null, "y": 1} and {"y": 5}, the result is (400,
            // 410) and (0, 5): the null drops the second point, while the missing x of the third
            // is read as 0.
            if (reads_as_null(x) || reads_as_null(y)) {
                continue;
            }
            out.calibration_points.append(QPointF(number(x), number(y)));
        }
    }

    // Follows exhaustive_devices, then channels, and returns an empty list when either step is
    // missing or of the wrong type. nlohmann::json keeps object members sorted by key, so the
    // channels come out in key order and not in the order in which a device reported them.
    QList<channel_reading> channels(const json& document) {
        QList<channel_reading> out;
        const json* device = member(document, "exhaustive_devices");
        const json* channels = device != nullptr ? member(*device, "channels") : nullptr;
        if (channels == nullptr || !channels->is_object()) {
            return out;
        }
        out.reserve(static_cast<qsizetype>(channels->size()));
        for (const auto& [key, values] : channels->get_ref<const json::object_t&>()) {
            // An entry without content yields no channel at all, rather than a channel with empty
            // readings.
            if (!values.is_object() || values.empty()) {
                continue;
            }
            channel_reading channel;
            channel.key = texts.get(key);
            if (const json* calibration = member(values, "user_calibration")) {
                this->calibration(*calibration, channel);
            }
            // Two facts are kept apart: has_asc_enabled says that the channel carries the member,
            // while asc is filled only from a real boolean. A null therefore leaves the channel
            // marked as having the member but with its state unset.
            if (const json* asc = member(values, "asc_enabled")) {
                channel.has_asc_enabled = true;
                if (asc->is_boolean()) {
                    channel.asc = {true, asc->get<bool>()};
                }
            }
            channel.value = reading(member(values, "value"));
            channel.uncalibrated_value = reading(member(values, "uncalibrated_value"));
            out.append(std::move(channel));
        }
        return out;
    }

private:
    text_cache& texts;
};

// Builds the nested configuration that start() gives both to the vault and, through to_qt(), to
// learn_source_intervals() and the server_connected signal. The parameter is auto so that the
// poller's nested settings type need not be named in this free function.
json server_config_document(const auto& s) {
    json service;
    service["timer"] = {{"max_number_drifts", s.max_number_drifts}, {"min_interval", s.min_interval}};
    service["sleep"] = {{"awake_duration", s.awake_duration}, {"update_interval", s.update_interval}};
    // The doubled braces around "file" are needed: nlohmann::json turns a list of key and value
    // pairs into an object, whereas a single pair of braces would give the two-element array
    // ["file", path].
    service["vareknet"] = {{"udp_port", s.udp_port},
                           {"server_detection_interval", s.server_detection_interval},
                           {"client_list_interval", s.client_list_interval},
                           {"reconnect_backoff_factor", s.reconnect_backoff_factor},
                           {"reconnect_backoff_max", s.reconnect_backoff_max},
                           {"ping_interval", s.ping_interval},
                           {"max_pong_response_timeout", s.max_pong_response_timeout},
                           {"data_interval", s.data_interval},
                           {"enable_udp_scan", s.enable_udp_scan},
                           {"clients", {{"file", s.clients_file}}}};
    service["usb"] = {{"client_max_retry", s.client_max_retry},
                      {"client_polling_interval", s.client_polling_interval},
                      {"client_pellnet_timeout", s.client_pellnet_timeout},
                      {"client_timeout", s.client_timeout},
                      {"detection_interval", s.detection_interval},
                      {"detection_details_interval", s.detection_details_interval},
                      {"libusb_events_processing_timeout", s.libusb_events_processing_timeout},
                      {"libusb_interval", s.libusb_interval},
                      {"libusb_max_duration", s.libusb_max_duration},
                      {"zam320_enable", s.zam320_enable}};
    service["sim"] = {{"enable", s.sim_enable},
                      {"manager_interval", s.sim_manager_interval},
                      {"tick_interval", s.sim_tick_interval},
                      {"publish_interval", s.sim_publish_interval},
                      {"noise_harmonics", s.sim_noise_harmonics},
                      {"noise_fast_ratio", s.sim_noise_fast_ratio},
                      {"noise_slow_period", s.sim_noise_slow_period},
                      {"devices", s.sim_devices}};
    // The position must match settings::units: index 1 is "pressure", so units[1] ends up at
    // service.units.default.pressure.
    static const char* const unit_names[10] = {"temperature",       "pressure",       "frequency", "voltage",
                                               "current",           "power",          "length",    "concentration",
                                               "relative_humidity", "light_intensity"};
    json defaults = json::object();
    for (std::size_t i = 0; i < 10; ++i) {
        defaults[unit_names[i]] = s.units[i];
    }
    defaults["sea_level_pressure"] = s.sea_level_pressure;
    service["units"] = {{"default", defaults}};
    return json{{"service", service}};
}

// Converts by writing the document out and parsing it with Qt, so it suits the few documents of a
// start and not the stream of readings. The texts in the document must be valid UTF-8, because
// dump() without an error handler throws otherwise. A document that is not an object comes back as
// an empty QJsonObject.
QJsonObject to_qt(const json& document) {
    const std::string text = document.dump();
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

// The two failures are kept apart so that a command can tell a missing or mistyped field from a
// number beyond its limits, which get different messages.
enum class number_check { invalid, out_of_range, ok };

// A payload number as an int: JSON numbers of any kind are compared with the
// bounds as doubles first, so a huge value never wraps into range; inside the
// range a fraction is cut toward zero.
number_check read_int(const json& payload, const std::string& pointer, int low, int high, int& out) {
    if (!common::json::is_number(payload, {pointer})) {
        return number_check::invalid;
    }
    double value = 0.0;
    try {
        // A failed lookup or conversion ends as invalid instead of leaving this function as an
        // exception.
        value = payload.at(json::json_pointer(pointer)).get<double>();
    } catch (...) {
        return number_check::invalid;
    }
    // The fraction is cut before the comparison, so the limits apply to the whole number that will
    // be used. With limits 400 and 2000, 2000.7 becomes 2000 and is accepted, 399.9 becomes 399
    // and is out of range, and 1e12 is refused while still a double. The conversion to int below
    // is reached only with a value that fits, and out is left untouched on failure.
    const double cut = std::trunc(value);
    if (!std::isfinite(cut) || cut < static_cast<double>(low) || cut > static_cast<double>(high)) {
        return number_check::out_of_range;
    }
    out = static_cast<int>(cut);
    return number_check::ok;
}

}  // namespace

// The version is written twice, once as numbers and once inside the tag, so both have to be
// changed together.
json server_info_document(const std::string& service_name) {
    return json{{"status", "ok"},
                {"service_name", service_name},
                {"version", {{"major", 3U}, {"minor", 8U}, {"patch", 1U}, {"tweak", 0U}, {"tag", "v3.8.1-r4"}}}};
}

// These flags only announce what is supported. Whether a command is accepted is decided by the
// product checks in dispatch_device_command(), so a change to one has to be carried over to the
// other.
json server_features_document() {
    json zam = {{"100", {{"asc", true}, {"kz", false}, {"frc", true}}},
                {"200", {{"asc", false}, {"kz", true}, {"frc", false}}},
                {"300", {{"asc", false}, {"kz", false}, {"frc", false}}}};
    return json{
        {"features",
         {{"exhaustive_devices", true}, {"exhaustive_products", true}, {"user_calibration", true}, {"zam", zam}}}};
}

// Only stores the settings and creates the empty stack and inbox; no manager exists and no device
// is touched before start(). The unit names arrive as ten separate parameters and are gathered
// into the units array in category order.
direct_device_poller::direct_device_poller(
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
    std::string power_unit, std::string length_unit, std::string concentration_unit, std::string relative_humidity_unit,
    std::string light_intensity_unit, double sea_level_pressure, std::int64_t repeat_interval_,
    std::int64_t stale_threshold_, QObject* parent)
    : device_poller(QStringLiteral("direct_device_poller"), QStringLiteral("direct_device_poller"), repeat_interval_,
                    stale_threshold_, parent),
      config(new settings{
          max_number_drifts,
          min_interval,
          awake_duration,
          update_interval,
          udp_port,
          server_detection_interval,
          client_list_interval,
          reconnect_backoff_factor,
          reconnect_backoff_max,
          ping_interval,
          max_pong_response_timeout,
          data_interval,
          enable_udp_scan,
          std::move(clients_file),
          client_max_retry,
          client_polling_interval,
          client_pellnet_timeout,
          client_timeout,
          detection_interval,
          detection_details_interval,
          libusb_events_processing_timeout,
          libusb_interval,
          libusb_max_duration,
          zam320_enable,
          sim_enable,
          sim_manager_interval,
          sim_tick_interval,
          sim_publish_interval,
          sim_noise_harmonics,
          sim_noise_fast_ratio,
          sim_noise_slow_period,
          sim_devices,
          {std::move(temperature_unit), std::move(pressure_unit), std::move(frequency_unit), std::move(voltage_unit),
           std::move(current_unit), std::move(power_unit), std::move(length_unit), std::move(concentration_unit),
           std::move(relative_humidity_unit), std::move(light_intensity_unit)},
          sea_level_pressure}),
      sensors(std::make_unique<stack>()),
      mail(std::make_unique<inbox>()) {}

// Every manager that exists is told to stop before the first join, because asio's join() waits
// until a pool has no work left and a manager that kept scheduling work would keep it waiting. The
// null tests cover a poller that was never started or whose start gave up early. The vault's pool
// is joined last, after the pools of the managers that were given the vault. Drain calls still
// queued for this object are discarded by QObject's destructor.
direct_device_poller::~direct_device_poller() {
    auto& s = *sensors;
    if (s.vareknet_manager) {
        s.vareknet_manager->stop();
    }
    if (s.usb_manager) {
        s.usb_manager->stop();
    }
    if (s.sim_manager) {
        s.sim_manager->stop();
    }
    if (s.sleep_manager) {
        s.sleep_manager->stop();
    }
    // Joining first means no stack callback can reach this object any more.
    s.vareknet_pool.join();
    s.usb_polling_pool.join();
    s.usb_detection_pool.join();
    s.sim_pool.join();
    s.sleep_pool.join();
    s.vault_pool.join();
    // Releasing the stack here, with its threads already joined, makes the moment independent of
    // the order in which the class declares its members.
    sensors.reset();
}

// Null before start() has built the vault, so callers have to test the result.
std::shared_ptr<gateway::vault::manager> direct_device_poller::vault() const {
    return sensors ? sensors->vault : nullptr;
}

// Only reports. It undoes nothing, and the caller still has to return false itself.
void direct_device_poller::report_start_failure(const std::string& reason) {
    SORVIK_LOG_WARNING("direct_device_poller: {}", reason);
    Q_EMIT start_failed(QString::fromStdString(reason));
}

// Works in a fixed order: build the vault and its listeners, build the managers, init them with
// the vault, set up the timers, start the managers, then announce the connection. A failure
// returns at once and leaves running what was already started; the destructor stops it. It has to
// be called on the poller's thread, since timers owned by this object are created along the way.
bool direct_device_poller::start() {
    if (started) {
        SORVIK_LOG_WARNING("direct_device_poller: already started");
        return false;
    }
    // Set before anything can fail and not taken back here, so a poller whose start failed refuses
    // a second start(); another attempt needs a new object.
    started = true;

    const settings& c = *config;
    auto& s = *sensors;

    s.sleep_manager = std::make_shared<gateway::sleep::manager>(
        s.sleep_pool.get_executor(), milliseconds(c.awake_duration), c.max_number_drifts, milliseconds(c.min_interval),
        milliseconds(c.update_interval));

    json configuration = server_config_document(c);
    // Must come before the vault is built, because the next statement moves the configuration
    // away.
    learn_source_intervals(to_qt(configuration));
    s.vault =
        std::make_shared<gateway::vault::manager>(s.vault_pool.get_executor(), "direct", std::move(configuration));
    s.ws_manager = std::make_shared<gateway::ws::null_manager>();
    s.mqtt_manager = std::make_shared<gateway::mqtt::null_manager>();
    // Set before the vault's init() receives this manager, so no message can come before there is
    // a receiver. Capturing the bare this is possible because the destructor joins the pools
    // before the object goes away.
    s.ws_manager->on_message = [this](const json& document) { on_vault_message(document); };

    std::array<std::uint8_t, 10> codes{};
    for (std::size_t i = 0; i < codes.size(); ++i) {
        // Categories count from 1 and the array from 0, hence i + 1: units[3], the voltage unit,
        // is looked up in category 4.
        codes[i] = protocol::unit_from_string(static_cast<protocol::unit_category>(i + 1), c.units[i]);
    }
    // Without its listeners the vault would never report a device: a start
    // that went on would look healthy and stay empty.
    if (!s.vault->init(codes[0], codes[1], codes[2], codes[3], codes[4], codes[5], codes[6], codes[7], codes[8],
                       codes[9], s.mqtt_manager, s.ws_manager)) {
        report_start_failure("vault init failed");
        return false;
    }

    s.vareknet_manager = std::make_shared<device::vareknet::manager>(
        s.vareknet_pool.get_executor(), c.max_number_drifts, milliseconds(c.min_interval), c.udp_port,
        milliseconds(c.server_detection_interval), milliseconds(c.client_list_interval), c.reconnect_backoff_factor,
        milliseconds(c.reconnect_backoff_max), milliseconds(c.ping_interval), milliseconds(c.max_pong_response_timeout),
        milliseconds(c.data_interval), c.enable_udp_scan, c.clients_file, false, c.sea_level_pressure);

    // Polling and detection get an executor each, so a slow search for devices does not hold up
    // the reading of known ones. The order of the three libusb arguments differs from that in
    // settings: interval, longest duration, then the events timeout.
    s.usb_manager = std::make_shared<device::usb::manager>(
        s.usb_polling_pool.get_executor(), s.usb_detection_pool.get_executor(), c.max_number_drifts,
        milliseconds(c.min_interval), c.client_max_retry, milliseconds(c.client_polling_interval),
        milliseconds(c.client_pellnet_timeout), milliseconds(c.client_timeout), milliseconds(c.detection_interval),
        milliseconds(c.detection_details_interval), milliseconds(c.libusb_interval),
        milliseconds(c.libusb_max_duration), std::chrono::microseconds(c.libusb_events_processing_timeout),
        c.zam320_enable, c.sea_level_pressure);

    // Checked whether or not the sim is enabled, so an invalid sim section fails the start even
    // with sim_enable set to false.
    if (!device::sim::utils::validate_settings(milliseconds(c.sim_manager_interval), milliseconds(c.sim_tick_interval),
                                               milliseconds(c.sim_publish_interval), c.sim_noise_fast_ratio,
                                               milliseconds(c.sim_noise_slow_period), c.sim_devices)) {
        report_start_failure("sim configuration is invalid");
        return false;
    }
    // A disabled sim still gets its manager, only without devices. The init, start and stop calls
    // then need no special case for it.
    const json sim_devices = c.sim_enable ? c.sim_devices : json::object();
    s.sim_manager = std::make_shared<device::sim::manager>(
        s.sim_pool.get_executor(), c.max_number_drifts, milliseconds(c.min_interval),
        milliseconds(c.sim_manager_interval), milliseconds(c.sim_tick_interval), milliseconds(c.sim_publish_interval),
        sim_devices, c.sea_level_pressure, c.sim_noise_harmonics, c.sim_noise_fast_ratio,
        milliseconds(c.sim_noise_slow_period));

    // Registered before the manager's init(), so that a notice about the clients file raised from
    // then on has a receiver.
    relay_clients_file_notices();
    if (!s.vareknet_manager->init(s.vault)) {
        report_start_failure("vareknet init failed");
        return false;
    }
    if (!s.usb_manager->init(s.vault)) {
        report_start_failure("usb init failed");
        return false;
    }
    if (!s.sim_manager->init(s.vault)) {
        report_start_failure("sim init failed");
        return false;
    }

    // Both timers fire only from the event loop of this thread, hence not before start() has
    // returned to it.
    start_repeat_timer();
    watch_registry_lag();

    if (!s.sleep_manager->start()) {
        report_start_failure("sleep manager start failed");
        return false;
    }
    if (!s.vareknet_manager->start()) {
        report_start_failure("vareknet start failed");
        return false;
    }
    if (!s.usb_manager->start()) {
        report_start_failure("usb start failed");
        return false;
    }
    if (!s.sim_manager->start()) {
        report_start_failure("sim start failed");
        return false;
    }

    const json info = server_info_document(s.vault->name());
    const json features = server_features_document();
    const json config_copy = s.vault->config();
    // Managers may have reported devices by now, but their messages wait in the inbox for a queued
    // call. Receivers therefore learn of the connection before the first device is applied.
    Q_EMIT server_connected(to_qt(config_copy), to_qt(info), to_qt(features));
    return true;
}

// Runs on the vault's thread, so apart from the inbox it touches none of the poller's state. An
// "update_value" document is decoded into plain values on the spot; a document of another type
// travels as text and is parsed in handle_vault_message().
void direct_device_poller::on_vault_message(const nlohmann::json& document) {
    vault_message message;
    const json* type = update_reader::member(document, "type");
    if (type != nullptr && type->is_string() && type->get_ref<const std::string&>() == "update_value") {
        // Readings are decoded here, once, instead of being written out as text and
        // parsed again on the poller's thread.
        std::lock_guard lock{mail->texts_mutex};
        // The lock spans the whole decoding, since the reader uses the shared cache for the
        // serial, the keys, the units and the error texts. It is released before mail->mutex is
        // taken, so the two locks are never held together here.
        update_reader reader{mail->texts};
        message.decoded = true;
        message.serial = reader.text(update_reader::member(document, "serial"));
        message.channels = reader.channels(document);
        // The explicit test spares writing out the whole document for each update when tracing is
        // off. The other branch needs its text anyway.
        if (common::log::detail::enabled(common::log::trace)) {
            SORVIK_LOG_TRACE("direct_device_poller: message from vault: {}",
                             document.dump(-1, ' ', false, json::error_handler_t::replace));
        }
    } else {
        // Texts that are not UTF-8 (from network peers) are replaced, never thrown on:
        // this runs inside the vault's work.
        message.text = document.dump(-1, ' ', false, json::error_handler_t::replace);
        SORVIK_LOG_TRACE("direct_device_poller: message from vault: {}", message.text);
    }
    // The decision is made under the lock, but the call is posted after it is released. If three
    // messages arrive while the poller's thread is busy, the first sets drain_posted and posts,
    // the other two only append, and a single drain takes all three.
    bool post = false;
    {
        std::lock_guard lock{mail->mutex};
        mail->items.push_back(std::move(message));
        if (!mail->drain_posted) {
            mail->drain_posted = true;
            post = true;
        }
    }
    if (post) {
        // The queued connection makes the drain run in the poller's event loop even though this
        // code is on the vault's thread.
        QMetaObject::invokeMethod(
            this, [this] { drain_vault_messages(); }, Qt::QueuedConnection);
    }
}

void direct_device_poller::drain_vault_messages() {
    // Two vectors take turns so that their storage is reused: the emptied one from the last burst
    // goes into the inbox by the swap, and the filled one comes out. It has to be empty at that
    // point, since anything left in it would be handled again.
    std::vector<vault_message> batch = std::move(mail->spare);
    batch.clear();
    {
        std::lock_guard lock{mail->mutex};
        // Taking the items and clearing drain_posted belong under one lock. A message appended
        // before it is in this batch, and one appended after it finds the flag false and posts a
        // new drain, so none is left waiting without a call. The messages are then handled with
        // the lock released, and the vault's thread can go on appending.
        batch.swap(mail->items);
        mail->drain_posted = false;
    }
    for (const vault_message& message : batch) {
        // Decoded and textual messages share one queue, which keeps them in the order of arrival:
        // an add_event reported before an update of the same device is also applied before it.
        if (message.decoded) {
            apply_update_value(message.serial, message.channels);
        } else {
            handle_vault_message(message.text);
        }
    }
    // clear() destroys the messages but keeps the capacity, which is what makes spare worth
    // keeping.
    batch.clear();
    mail->spare = std::move(batch);
}

// fromRawData() does not copy, so text must stay alive and unchanged during the parse; only the
// parsed document is used afterwards. A text that does not parse to an object, or parses to an
// empty one, is dropped without a log entry.
void direct_device_poller::handle_vault_message(const std::string& text) {
    const QJsonObject document =
        QJsonDocument::fromJson(QByteArray::fromRawData(text.data(), static_cast<qsizetype>(text.size()))).object();
    if (document.isEmpty()) {
        return;
    }
    const QString type = document.value(QLatin1String("type")).toString();
    if (type == QLatin1String("add_event")) {
        on_add_event(document);
    } else if (type == QLatin1String("update_value")) {
        on_update_value(document);
    } else if (type == QLatin1String("remove_event")) {
        on_remove_event(document);
    } else {
        SORVIK_LOG_WARNING("direct_device_poller: unhandled message type '{}'", type.toStdString());
    }
}

// ---------------------------------------------------------------------------------------
// Commands

void direct_device_poller::report_command_failure(const std::string& command, const std::string& message) {
    SORVIK_LOG_WARNING("direct_device_poller: command({}) failed: {}", command, message);
    Q_EMIT command_failed(QString::fromStdString(message));
}

// Expects an object with "command" and "payload". Qt reads the names needed on this side, and the
// payload is written out and parsed once more as nlohmann::json, the form that the checks and the
// USB manager take. The last argument of parse() turns exceptions off.
void direct_device_poller::send_command(QString text) {
    const QJsonObject root = QJsonDocument::fromJson(text.toUtf8()).object();
    const QString command = root.value(QLatin1String("command")).toString();
    const QJsonObject payload_object = root.value(QLatin1String("payload")).toObject();
    const QString serial = payload_object.value(QLatin1String("serial")).toString();

    const QByteArray payload_text = QJsonDocument(payload_object).toJson(QJsonDocument::Compact);
    const json payload =
        json::parse(payload_text.constData(), payload_text.constData() + payload_text.size(), nullptr, false);
    if (!payload.is_object()) {
        Q_EMIT command_failed(
            QCoreApplication::translate("sorvik::view::core::direct_device_poller", "Invalid command JSON"));
        return;
    }

    // The next calibration state of these channels is reported even if it did
    // not change, so the sources tab learns how its command ended.
    if (command == QLatin1String("set_user_calibration")) {
        // The id has the form serial:channel, so channel co2 of device A1 is noted as "A1:co2". It
        // is noted before the command is dispatched, so the mark is in place when the resulting
        // state comes back.
        const QString channel = payload_object.value(QLatin1String("channel")).toString();
        if (!serial.isEmpty() && !channel.isEmpty()) {
            calibration_refresh_ids.insert(serial + QLatin1Char(':') + channel);
        }
    } else if (command == QLatin1String("clear_all_user_calibration")) {
        // This command names no channels, so the ids come from the channel keys already known for
        // the device. A serial that is not in devices marks nothing.
        const auto it = devices.constFind(serial);
        if (!serial.isEmpty() && it != devices.constEnd()) {
            for (const auto& key : it->channel_keys) {
                calibration_refresh_ids.insert(serial + QLatin1Char(':') + key);
            }
        }
    }

    dispatch_command(command.toStdString(), payload);
}

// Separates the command that concerns the network from those for a device on USB, which share the
// checks of the serial and the USB table. A new device command needs its name in this condition
// and a branch of its own in dispatch_device_command(); with only the branch it would be answered
// as unknown.
void direct_device_poller::dispatch_command(const std::string& command, const nlohmann::json& payload) {
    if (command == "add_vareknet_client") {
        dispatch_add_vareknet_client(command, payload);
        return;
    }
    if (command == "set_zam_kz" || command == "set_zam_asc" || command == "set_zam_frc" ||
        command == "set_user_calibration" || command == "clear_all_user_calibration") {
        dispatch_device_command(command, payload);
        return;
    }
    SORVIK_LOG_WARNING("direct_device_poller: unknown command '{}'", command);
    Q_EMIT command_failed(QString::fromStdString(fmt::format("unknown command: {}", command)));
}

// The registry's replacements of waiting updates, looked at once a second on
// this thread: each episode is told as it begins and once it has ended.
void direct_device_poller::watch_registry_lag() {
    auto* timer = new QTimer(this);
    timer->setInterval(std::chrono::seconds(1));
    // The watch must keep its state from one look to the next, so the slot owns it through a
    // shared_ptr and it lives as long as the connection.
    connect(timer, &QTimer::timeout, this, [this, watch = std::make_shared<registry_lag_watch>()] {
        // Holds its own reference to the vault for the length of the look, and does nothing while
        // there is no vault.
        const auto vault = sensors ? sensors->vault : nullptr;
        if (!vault) return;
        if (const auto notice = watch->look(vault->updates_given(), vault->updates_replaced(),
                                            std::chrono::steady_clock::now(), QDateTime::currentDateTime())) {
            Q_EMIT registry_lag_noted(*notice);
        }
    });
    timer->start();
}

void direct_device_poller::relay_clients_file_notices() {
    QPointer<direct_device_poller> self(this);
    sensors->vareknet_manager->set_file_notice([self](const device::vareknet::manager::file_notice& from) {
        using kind = device::vareknet::manager::file_notice::kind;
        // The manager's notice is copied into Qt values first, because the reference it came by is
        // not valid once this callback has returned. The signal itself is emitted later, on the
        // poller's thread.
        clients_file_notice notice;
        // Any kind not named here ends up as kept_again, so a kind added to the manager needs its
        // own branch to be shown correctly.
        notice.what = from.what == kind::unreadable     ? clients_file_notice::kind::unreadable
                      : from.what == kind::not_kept     ? clients_file_notice::kind::not_kept
                      : from.what == kind::others_added ? clients_file_notice::kind::others_added
                                                        : clients_file_notice::kind::kept_again;
        for (const std::string& address : from.addresses) {
            notice.addresses << QString::fromStdString(address);
        }
        notice.file = path_text(from.file);
        notice.primary = from.primary;
        notice.fault = file_fault::from(from.failure);
        notice.reason = QString::fromStdString(from.reason);
        QMetaObject::invokeMethod(
            self.data(),
            [self, notice] {
                if (!self.isNull()) {
                    Q_EMIT self->clients_file_noted(notice);
                }
            },
            Qt::QueuedConnection);
    });
}

// Checks the payload on the poller's thread, lets the manager connect on the Vareknet pool and
// brings the result back as a queued call. The caller thus gets a refusal for bad input at once,
// but success or failure of the connection only later.
void direct_device_poller::dispatch_add_vareknet_client(const std::string& command, const nlohmann::json& payload) {
    auto& s = *sensors;
    if (!s.vareknet_manager) {
        report_command_failure(command, "the sensor managers are not running");
        return;
    }
    if (!common::json::is_string(payload, {"/host"})) {
        report_command_failure(command, "missing or invalid 'host' field");
        return;
    }
    const std::string host = payload.at("host").get<std::string>();
    if (host.empty()) {
        report_command_failure(command, "empty host provided");
        return;
    }
    int port = 0;
    // Besides refusing bad input, the limit of 65535 guarantees that the conversion to
    // std::uint16_t further down loses nothing.
    switch (read_int(payload, "/port", 1025, 65535, port)) {
    case number_check::invalid: report_command_failure(command, "missing or invalid 'port' field"); return;
    case number_check::out_of_range: report_command_failure(command, "'port' must be between 1025 and 65535"); return;
    case number_check::ok: break;
    }

    QPointer<direct_device_poller> self(this);
    // The posted work holds its own shared_ptr, so the manager stays alive until that work has
    // run.
    auto manager = s.vareknet_manager;
    // File and address are turned into text now and travel with the callbacks, so the final step
    // on the poller's thread need not ask the manager again.
    const QString file = path_text(manager->clients_file());
    const QString address = QString::fromStdString(fmt::format("{}:{}", host, port));
    asio::post(s.vareknet_pool.get_executor(), [self, manager, host, port = static_cast<std::uint16_t>(port),
                                                command = QString::fromStdString(command), file, address] {
        manager->add_client(host, port, [self, command, file, address](bool ok, const std::string& message) {
            if (self.isNull()) {
                return;
            }
            QMetaObject::invokeMethod(
                self.data(),
                [self, command, ok, message = QString::fromStdString(message), file, address] {
                    if (self.isNull()) {
                        return;
                    }
                    // The message has two roles. With ok it means a remark about the clients file,
                    // sent as a notice just before command_succeeded; without ok it is the reason
                    // for the failure, and an empty one is replaced by the general text below.
                    if (ok && !message.isEmpty()) {
                        // Connected, but its address did not reach the clients file.
                        clients_file_notice notice;
                        notice.what = clients_file_notice::kind::not_kept;
                        notice.file = file;
                        notice.reason = message;
                        notice.address = address;
                        Q_EMIT self->clients_file_noted(notice);
                    }
                    if (ok) {
                        Q_EMIT self->command_succeeded(command);
                    } else if (message.isEmpty()) {
                        Q_EMIT self->command_failed(QCoreApplication::translate(
                            "sorvik::view::core::direct_device_poller", "Unable to connect to Vareknet host"));
                    } else {
                        Q_EMIT self->command_failed(message);
                    }
                },
                Qt::QueuedConnection);
        });
    });
}

// The checks run from general to particular: managers present, serial given, device in the USB
// table, product suited to the command, then the fields of the command itself. Each refusal
// reports one reason and returns, so a USB manager method is reached only with a complete command.
void direct_device_poller::dispatch_device_command(const std::string& command, const nlohmann::json& payload) {
    auto& s = *sensors;
    // Asked for before the checks, so a command that is refused afterwards still counts as a
    // reason to stay awake.
    if (s.sleep_manager) {
        s.sleep_manager->keep_awake();
    }
    if (!s.vault || !s.usb_manager) {
        report_command_failure(command, "the sensor managers are not running");
        return;
    }

    if (!common::json::is_string(payload, {"/serial"})) {
        report_command_failure(command, "missing or invalid 'serial' field");
        return;
    }
    const std::string serial = payload.at("serial").get<std::string>();
    if (serial.empty()) {
        report_command_failure(command, "empty serial provided");
        return;
    }
    // Only devices of this computer's USB table take these commands; the USB
    // manager reports nothing back, so an unknown serial is refused here.
    const json usb_devices = s.vault->usb_devices();
    if (!usb_devices.is_object() || !usb_devices.contains(serial)) {
        report_command_failure(command, fmt::format("unable to find serial({})", serial));
        return;
    }
    // The serial becomes a step of a JSON pointer, where "/" separates steps, so it goes through
    // pointer_token() first; unescaped, a serial like A/B would be read as two steps. A device
    // without a product entry yields an empty name, which the product checks below then judge.
    const std::string product =
        common::json::string_or(usb_devices, "/" + common::json::pointer_token(serial) + "/info/product", "");

    if (command == "set_zam_kz") {
        if (!protocol::is_zam220_product(product)) {
            report_command_failure(command, fmt::format("device({}) does not support kz", serial));
            return;
        }
        int ppm = 0;
        // Both limits are allowed, and a fraction is cut: 419.8 is sent as 419.
        switch (read_int(payload, "/ppm", 0, 220000, ppm)) {
        case number_check::invalid: report_command_failure(command, "missing or invalid 'ppm' field"); return;
        case number_check::out_of_range:
            report_command_failure(command, fmt::format("'ppm' must be between {} and {}", 0, 220000));
            return;
        case number_check::ok: break;
        }
        s.usb_manager->set_kz(serial, ppm);
    } else if (command == "set_zam_asc") {
        if (!protocol::is_zam120_product(product)) {
            report_command_failure(command, fmt::format("device({}) does not support asc", serial));
            return;
        }
        // Only true and false are taken; a 1 or the text "true" is refused.
        if (!common::json::is_boolean(payload, {"/enabled"})) {
            report_command_failure(command, "missing or invalid 'enabled' field");
            return;
        }
        s.usb_manager->set_asc(serial, payload.at("enabled").get<bool>());
    } else if (command == "set_zam_frc") {
        if (!protocol::is_zam120_product(product)) {
            report_command_failure(command, fmt::format("device({}) does not support frc", serial));
            return;
        }
        int value = 0;
        // The limits in this call are repeated in the message below, so the two have to change
        // together.
        switch (read_int(payload, "/value", 400, 2000, value)) {
        case number_check::invalid: report_command_failure(command, "missing or invalid 'value' field"); return;
        case number_check::out_of_range:
            report_command_failure(command, fmt::format("'value' must be between {} and {}", 400, 2000));
            return;
        case number_check::ok: break;
        }
        s.usb_manager->set_frc(serial, value);
    } else if (command == "set_user_calibration") {
        if (!common::json::is_string(payload, {"/channel"})) {
            report_command_failure(command, "missing or invalid 'channel' field");
            return;
        }
        if (!common::json::is_array(payload, {"/points"})) {
            report_command_failure(command, "missing or invalid 'points' field");
            return;
        }
        const json& points = payload.at("points");
        // Between one and three points are accepted, and one bad point refuses the whole list.
        // This is stricter than update_reader::calibration(), which reads a missing coordinate as
        // 0.
        bool points_ok = !points.empty() && points.size() <= 3;
        for (const auto& point : points) {
            // The order of the tests matters: contains() has to come before at(), which throws for
            // a missing key.
            if (!point.is_object() || !point.contains("x") || !point.contains("y") || !point.at("x").is_number() ||
                !point.at("y").is_number()) {
                points_ok = false;
            }
        }
        if (!points_ok) {
            report_command_failure(command, fmt::format("'points' must contain between 1 and {} valid entries", 3));
            return;
        }
        if (!payload.contains("unit")) {
            report_command_failure(command, "missing 'unit' field");
            return;
        }
        // A unit that is not a text is replaced by an empty one instead of letting
        // get<std::string>() throw, and the result of the lookup decides. 0xFE is the value
        // treated here as "no such unit".
        const std::string unit_text = payload.at("unit").is_string() ? payload.at("unit").get<std::string>() : "";
        const auto unit = protocol::unit_from_string(0, unit_text);
        if (unit == 0xFE) {
            report_command_failure(command, fmt::format("invalid 'unit' value({})", unit_text));
            return;
        }
        s.usb_manager->set_user_calibration(serial, payload.at("channel").get<std::string>(), points, unit);
    } else {  // clear_all_user_calibration
        // This last branch takes any command not matched above and relies on dispatch_command()
        // letting only the known names through. A name added there without a branch here would
        // clear the device's calibration.
        s.usb_manager->clear_user_calibration(serial);
    }
    // Handed over: the USB manager queues the work and reports no result.
    Q_EMIT command_succeeded(QString::fromStdString(command));
}

}  // namespace sorvik::view::core
