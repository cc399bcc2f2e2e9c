/*
 * Supplies the simulated devices with their configuration checks, their channel signals and the
 * JSON documents and patches that describe them. Settings pass through validate_settings and
 * validate_devices first; make_channel_signal relies on those checks, since it falls back to zeros
 * instead of reporting bad fields. A signal is a fixed list of sine terms drawn once from the
 * caller's engine, so later evaluation is a pure function of time. The JSON builders and patches
 * walk the same catalogue keys, which keeps patch paths in line with the device document.
 */
#include <sorvik/device/sim/utils.hpp>

#include <cmath>
#include <limits>
#include <map>
#include <numbers>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sorvik/common/json.hpp>
#include <sorvik/common/log.hpp>
#include <sorvik/common/string.hpp>
#include <sorvik/protocol/api_v1.hpp>
#include <sorvik/protocol/catalogue.hpp>
#include <sorvik/protocol/definitions.hpp>
#include <sorvik/protocol/utils.hpp>
#include <sorvik/protocol/virtual.hpp>

#include "catalogue_keys.hpp"

namespace sorvik::device::sim::utils {

namespace {

using json = nlohmann::json;

constexpr const char* vendor = "Sorvik technologies inc.";

// Longest harmonic list built for one channel. Entries above the highest harmonic are
// skipped anyway; this only keeps an absurd configuration from exhausting memory.
constexpr std::uint64_t max_harmonics = 1U << 16;

// Each channels object must hold exactly the names that real_channel_names gives for its model, or
// validate_devices turns the whole table down. Periods are in milliseconds and wave phases in
// radians.
constexpr const char* default_devices_text = R"({
  "SIM0001": {
    "model": "VCP-HOB300",
    "channels": {
      "temperature": {"min": 15.0, "max": 30.0, "mean": 22.0, "stddev": 2.0, "period": 30000}
    }
  },
  "SIM0002": {
    "model": "VCP-WEN420",
    "channels": {
      "atmospheric_pressure": {
        "min": 98000, "max": 103000, "mean": 101000, "stddev": 300, "period": 30000,
        "wave": {"amplitude": 800, "period": 600000, "phase": 0}
      },
      "temperature": {"min": 18, "max": 26, "mean": 22, "stddev": 1.0, "period": 30000},
      "relative_humidity": {"min": 30, "max": 60, "mean": 45, "stddev": 2, "period": 30000}
    }
  }
})";

// The position of a type in its list matters: real_channel_names pairs entry i with catalogue key
// i. A new model therefore needs as many catalogue keys as types, in the same order.
const std::map<std::string, std::vector<std::uint16_t>>& supported_models() {
    static const std::map<std::string, std::vector<std::uint16_t>> models{
        {"VCP-HOB300", {52}},
        {"VCP-WEN420", {21, 32, 25, 0x100, 0x101, 0x102, 0x106}},
    };
    return models;
}

// Rounds half away from zero, at least 1, as a count no larger than cap.
std::uint64_t harmonic_number(double value, std::uint64_t cap) {
    const double rounded = std::round(value);
    // Written as a negation so that NaN, which fails every comparison, also gives 1.
    if (!(rounded >= 1.0)) {
        return 1;
    }
    // Compared before the cast, because converting a double that is too large for the integer type
    // is undefined behaviour.
    if (rounded >= static_cast<double>(cap)) {
        return cap;
    }
    return static_cast<std::uint64_t>(rounded);
}

// A double that fits a signed 64-bit integer (cut toward zero).
bool fits_int64(double value) {
    // Both literals round to 2^63 in magnitude. The upper comparison must be strict, as 2^63
    // itself is one past the largest signed value; the lower one also refuses -2^63.
    return std::isfinite(value) && value > -9.2233720368547758e18 && value < 9.2233720368547758e18;
}

// Returns false at the first failed check, after logging it. publish_interval must be positive,
// because the period is divided by it; validate_devices makes sure of that before calling.
bool validate_channel(const std::string& serial, const std::string& name, const json& channel,
                      milliseconds publish_interval) {
    if (!common::json::is_matching(channel, {}, {}, {"/min", "/max", "/mean", "/stddev", "/period"}, {}, {}, {}, false,
                                   true)) {
        SORVIK_LOG_WARNING("sim device({}) channel({}) is missing required fields", serial, name);
        return false;
    }
    const auto min = common::json::number_or<double>(channel, "/min", 0.0);
    const auto max = common::json::number_or<double>(channel, "/max", 0.0);
    const auto mean = common::json::number_or<double>(channel, "/mean", 0.0);
    const auto stddev = common::json::number_or<double>(channel, "/stddev", 0.0);
    // The mean must lie within [min, max]. Equal limits are accepted and make a constant channel,
    // and a stddev of 0 is accepted and means no noise.
    if (!(std::isfinite(min) && std::isfinite(max) && std::isfinite(mean) && std::isfinite(stddev)) || stddev < 0.0 ||
        mean > max || min > max || mean < min) {
        SORVIK_LOG_WARNING("sim device({}) channel({}) has an invalid min({})/mean({})/max({})/stddev({})", serial,
                           name, min, mean, max, stddev);
        return false;
    }
    // A period beyond the 64-bit range is refused instead of being converted.
    const auto raw_period = common::json::number_or<double>(channel, "/period", 0.0);
    const milliseconds period{fits_int64(raw_period) ? common::json::number_or<std::int64_t>(channel, "/period", 0)
                                                     : std::int64_t{0}};
    // A multiple lets the noise repeat after a whole number of publishes: 30000 ms at 50 ms gives
    // 600 values per cycle. A period refused above arrives here as 0 and fails.
    if (period.count() < 1 || period.count() % publish_interval.count() != 0) {
        SORVIK_LOG_WARNING("sim device({}) channel({}) period({}) must be a positive multiple of publish_interval({})",
                           serial, name, period, publish_interval);
        return false;
    }
    if (common::json::contains_all(channel, {"/wave"})) {
        const auto& wave = channel.at("wave");
        if (!wave.is_object()) {
            SORVIK_LOG_WARNING("sim device({}) channel({}) has an invalid wave definition", serial, name);
            return false;
        }
        if (!common::json::is_matching(wave, {}, {}, {"/amplitude", "/period", "/phase"}, {}, {}, {}, false, true)) {
            SORVIK_LOG_WARNING("sim device({}) channel({}) has an incomplete wave definition", serial, name);
            return false;
        }
        const auto amplitude = common::json::number_or<double>(wave, "/amplitude", 0.0);
        const auto wave_period = common::json::number_or<double>(wave, "/period", 0.0);
        const auto phase = common::json::number_or<double>(wave, "/phase", 0.0);
        // The wave period must be above zero because make_channel_signal divides by it. Unlike the
        // channel period, it need not be a multiple of publish_interval.
        if (!(std::isfinite(amplitude) && std::isfinite(wave_period) && std::isfinite(phase)) || wave_period <= 0.0 ||
            amplitude < 0.0) {
            SORVIK_LOG_WARNING("sim device({}) channel({}) has an invalid wave definition", serial, name);
            return false;
        }
    }
    return true;
}

// Builds an entry for each catalogue key, with a null value where values has none, and overwrites
// channel_list with the same keys. The array is needed for the order, since a json object sorts
// its keys by name.
json channels_of(const std::string& model, const json& values, milliseconds publish_interval, json& channel_list) {
    json channels = json::object();
    channel_list = json::array();
    for (const auto& key : detail::catalogue_keys(model)) {
        json value = nullptr;
        if (values.is_object()) {
            auto it = values.find(key);
            if (it != values.end()) {
                value = *it;
            }
        }
        channels[key] = json{{"period_ms", publish_interval.count()}, {"value", std::move(value)}};
        channel_list.push_back(key);
    }
    return channels;
}

// Emits replace operations, which in JSON Patch require the target to exist. That holds because
// channels_of creates each value, even if null, and exhaustive_device_json adds
// uncalibrated_value; an exhaustive patch thus fits only the exhaustive document. Keys absent from
// values get no operation and keep their last value.
json make_patch(const std::string& model, const json& values, bool exhaustive) {
    json patch = json::array();
    if (!values.is_object()) {
        return patch;
    }
    for (const auto& key : detail::catalogue_keys(model)) {
        auto it = values.find(key);
        if (it == values.end()) {
            continue;
        }
        const auto token = common::json::pointer_token(key);
        patch.push_back({{"op", "replace"}, {"path", fmt::format("/channels/{}/value", token)}, {"value", *it}});
        if (exhaustive) {
            patch.push_back(
                {{"op", "replace"}, {"path", fmt::format("/channels/{}/uncalibrated_value", token)}, {"value", *it}});
        }
    }
    return patch;
}

}  // namespace

// The arguments make malformed text throw and do not allow comments inside it.
json default_devices() { return json::parse(default_devices_text, nullptr, true, false); }

// An unknown model gives an empty list, which is_supported_model and real_channel_names read as
// unsupported.
std::vector<std::uint16_t> channel_types(const std::string& model) {
    const auto& models = supported_models();
    auto it = models.find(model);
    return it == models.end() ? std::vector<std::uint16_t>{} : it->second;
}

bool is_supported_model(const std::string& model) {
    const auto types = channel_types(model);
    if (types.empty()) {
        return false;
    }
    const auto keys = detail::catalogue_keys(model);
    // Equal counts are required because types and keys are matched by index elsewhere.
    return !keys.empty() && keys.size() == types.size();
}

// Lists the channels a configuration has to define, in catalogue order, leaving out those whose
// type is a virtual chip id. An unknown model or a count mismatch gives an empty list, so keys[i]
// stays in range.
std::vector<std::string> real_channel_names(const std::string& model) {
    const auto types = channel_types(model);
    const auto keys = detail::catalogue_keys(model);
    std::vector<std::string> names;
    if (types.empty() || keys.size() != types.size()) {
        return names;
    }
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (!protocol::is_virtual_chip_id(types[i])) {
            names.push_back(keys[i]);
        }
    }
    return names;
}

bool validate_settings(milliseconds manager_interval, milliseconds tick_interval, milliseconds publish_interval,
                       double noise_fast_ratio, milliseconds noise_slow_period, const json& devices) {
    if (manager_interval.count() <= 0) {
        SORVIK_LOG_WARNING("sim manager_interval({}) must be positive", manager_interval);
        return false;
    }
    // The sign checks come first so that the remainder is never taken by zero. With a tick of 25
    // ms, a publish interval of 50 ms passes and one of 60 ms does not.
    if (tick_interval.count() <= 0 || publish_interval.count() <= 0 ||
        publish_interval.count() % tick_interval.count() != 0) {
        SORVIK_LOG_WARNING("sim publish_interval({}) must be a positive multiple of sim tick_interval({})",
                           publish_interval, tick_interval);
        return false;
    }
    if (!std::isfinite(noise_fast_ratio) || noise_fast_ratio < 0.0) {
        SORVIK_LOG_WARNING("sim noise_fast_ratio({}) must be finite and non-negative", noise_fast_ratio);
        return false;
    }
    if (noise_slow_period.count() <= 0) {
        SORVIK_LOG_WARNING("sim noise_slow_period({}) must be positive", noise_slow_period);
        return false;
    }
    return validate_devices(devices, publish_interval);
}

// Stops at the first device that fails, so one bad entry refuses the whole configuration. An empty
// object passes.
bool validate_devices(const json& devices, milliseconds publish_interval) {
    if (!devices.is_object()) {
        SORVIK_LOG_WARNING("sim devices config must be a JSON object");
        return false;
    }
    if (publish_interval.count() < 1) {
        SORVIK_LOG_WARNING("sim publish_interval({}) must be positive", publish_interval.count());
        return false;
    }
    for (const auto& [serial, definition] : devices.items()) {
        if (!protocol::is_valid_serial(serial)) {
            SORVIK_LOG_WARNING("sim device serial({}) is not a valid serial number", common::string::clip(serial));
            return false;
        }
        if (!common::json::is_string(definition, {"/model"}, false)) {
            SORVIK_LOG_WARNING("sim device({}) is missing a model", serial);
            return false;
        }
        const auto model = definition.at("model").get<std::string>();
        if (!is_supported_model(model)) {
            SORVIK_LOG_WARNING("sim device({}) has unsupported model({})", serial, common::string::clip(model));
            return false;
        }
        if (!common::json::is_object(definition, {"/channels"}, false)) {
            SORVIK_LOG_WARNING("sim device({}) is missing a channels object", serial);
            return false;
        }
        const auto& channels = definition.at("channels");
        const auto names = real_channel_names(model);
        // Equal counts here, together with the lookup of each required name below, also rule out
        // surplus channels: an unknown name would have to displace a required one.
        if (channels.size() != names.size()) {
            SORVIK_LOG_WARNING("sim device({}) channels count({}) does not match model({})'s real channel count({})",
                               serial, channels.size(), model, names.size());
            return false;
        }
        for (const auto& name : names) {
            auto it = channels.find(name);
            if (it == channels.end()) {
                SORVIK_LOG_WARNING("sim device({}) is missing channel({}) required by model({})", serial, name, model);
                return false;
            }
            if (!validate_channel(serial, name, *it, publish_interval)) {
                return false;
            }
        }
    }
    return true;
}

// Appends one sine term for each usable harmonic, scaled together so that their combined RMS
// equals rms when the harmonics differ. The period is in milliseconds and must not be zero. A
// repeated harmonic is kept as a separate term with its own draws.
void add_random_harmonics(std::vector<signal_term>& terms, const std::vector<std::uint64_t>& harmonics, double period,
                          std::uint64_t highest, double rms, std::mt19937& engine) {
    // Local, so no value held in reserve carries over to another call.
    std::normal_distribution<double> normal{0.0, 1.0};
    std::vector<signal_term> candidates;
    for (std::size_t i = 0; i < harmonics.size(); ++i) {
        const auto h = harmonics[i];
        // Skipped before any draw, so an unusable entry leaves the engine untouched.
        if (h == 0 || h > highest) {
            continue;
        }
        signal_term term;
        // The divisor is the position in the list, not the harmonic, so later entries tend to be
        // weaker. Skipped entries still count: in {1, 0, 3} harmonic 3 is divided by 3.
        term.amplitude = normal(engine) / static_cast<double>(i + 1);
        term.angular_frequency = static_cast<double>(h) * 2.0 * std::numbers::pi / period;
        // Two separate statements fix the order of the draws, which a single expression would
        // leave open. Together they give 53 random bits, as many as a double holds, so u lies in
        // [0, 1).
        const std::uint64_t e1 = engine();
        const std::uint64_t e2 = engine();
        const double u = static_cast<double>((e2 << 21) | (e1 >> 11)) * 0x1p-53;
        term.phase = 2.0 * std::numbers::pi * u;
        candidates.push_back(term);
    }
    double sum = 0.0;
    for (const auto& term : candidates) {
        sum += term.amplitude * term.amplitude;
    }
    // A zero sum, as with no candidates, would divide by zero, so nothing is appended. Otherwise
    // amplitudes 3 and 4 with rms 2 give sqrt(25 / 2) = 3.54 and a scale of 0.566, so they become
    // 1.70 and 2.26. An rms of 0 still appends terms, with amplitude 0.
    if (sum > 0.0) {
        const double scale = rms / std::sqrt(sum / 2.0);
        for (auto& term : candidates) {
            term.amplitude *= scale;
            terms.push_back(term);
        }
    }
}

// Adds the terms to the mean at time t in milliseconds, then clamps the sum to [min, max].
// Clamping flattens peaks, so tight limits make the real spread smaller than the configured
// stddev.
double evaluate_signal(double min, double max, double mean, const std::vector<signal_term>& terms, milliseconds t) {
    const auto time = static_cast<double>(t.count());
    double x = mean;
    for (const auto& term : terms) {
        x += term.amplitude * std::sin(term.angular_frequency * time + term.phase);
    }
    if (x > max) {
        return max;
    }
    if (x < min) {
        return min;
    }
    return x;
}

// Draws slow noise first, then fast noise, and adds the optional wave without drawing. This order
// decides which values a seed gives to this channel and to the next one using the same engine.
// With stddev 0 nothing is drawn.
signal make_channel_signal(const json& channel, milliseconds publish_interval, std::uint64_t noise_harmonics,
                           double noise_fast_ratio, milliseconds noise_slow_period, std::mt19937& engine) {
    const auto min = common::json::number_or<double>(channel, "/min", 0.0);
    const auto max = common::json::number_or<double>(channel, "/max", 0.0);
    const auto mean = common::json::number_or<double>(channel, "/mean", 0.0);
    const auto stddev = common::json::number_or<double>(channel, "/stddev", 0.0);
    const auto period = static_cast<double>(common::json::number_or<std::int64_t>(channel, "/period", 0));
    const auto publish = static_cast<double>(publish_interval.count());

    std::uint64_t highest = 0;
    if (publish > 0.0) {
        // The highest harmonic still gets two publishes per cycle; anything faster could not be
        // told apart from a slower wave. For 30000 ms at 50 ms this is 30000 / 100 = 300.
        const double h = std::floor(period / (publish + publish));
        // Past 2^62 no list of terms could be built anyway.
        highest = h <= 0.0 ? 0 : (h >= 0x1p62 ? (std::uint64_t{1} << 62) : static_cast<std::uint64_t>(h));
    }

    std::vector<signal_term> terms;
    if (stddev > 0.0) {
        const auto slow = static_cast<double>(noise_slow_period.count());
        // The base harmonic has a cycle of about noise_slow_period: a 600000 ms period with 30000
        // ms gives 20. The cap of highest + 1 is enough to mark a number as too high, and cannot
        // overflow because highest is at most 2^62.
        const std::uint64_t base = harmonic_number(slow > 0.0 ? period / slow : 1.0, highest + 1);
        // Numbers grow with their position, so every entry after the first one above
        // highest would be skipped: the list stops there, which also bounds its size.
        std::vector<std::uint64_t> slow_numbers;
        for (std::uint64_t i = 1; i <= noise_harmonics && slow_numbers.size() < max_harmonics; ++i) {
            // Dividing avoids the overflow that base * i could cause, and gives the same answer:
            // with highest 300 and base 20, i = 15 is kept as 300, while i = 16 gives 18 and stops
            // the loop.
            if (base > highest / i) {
                break;
            }
            slow_numbers.push_back(base * i);
        }
        add_random_harmonics(terms, slow_numbers, period, highest, stddev, engine);

        std::vector<std::uint64_t> fast_numbers;
        // Aims for cycles of about 9, 6 and 4 publish intervals. A period of 30000 ms at 50 ms
        // gives 67, 100 and 150; short periods can give the same number more than once.
        for (const double k : {9.0, 6.0, 4.0}) {
            fast_numbers.push_back(harmonic_number(publish > 0.0 ? period / (k * publish) : 1.0, highest + 1));
        }
        // A separate call restarts the position divisor and gives the fast terms an RMS of their
        // own, on top of the slow ones. With noise_fast_ratio 0 the draws still happen, so
        // changing the ratio does not shift later channels.
        add_random_harmonics(terms, fast_numbers, period, highest, noise_fast_ratio * stddev, engine);
    }
    if (common::json::contains_all(channel, {"/wave"})) {
        const auto wave = common::json::object_or(channel, "/wave", json::object());
        signal_term term;
        term.amplitude = common::json::number_or<double>(wave, "/amplitude", 0.0);
        // Relies on validate_channel having required a positive period, as the fallback of 0 would
        // make the frequency infinite. The wave has its own period, so the whole signal need not
        // repeat with the channel's.
        term.angular_frequency = 2.0 * std::numbers::pi / common::json::number_or<double>(wave, "/period", 0.0);
        term.phase = common::json::number_or<double>(wave, "/phase", 0.0);
        terms.push_back(term);
    }
    // The closure owns its limits and terms and keeps no reference to the channel or the engine,
    // so it may outlive both.
    return [min, max, mean, terms = std::move(terms)](milliseconds t) {
        return evaluate_signal(min, max, mean, terms, t);
    };
}

json product_json(const std::string& model) {
    return protocol::api_v1::device_json(model, vendor, fmt::format("{}/v1", model), true, true, channel_types(model));
}

json exhaustive_product_json(const std::string& model) {
    const auto types = channel_types(model);
    // One false per channel type, passed for all three capability lists, so their lengths match
    // types.
    const std::vector<bool> none(types.size(), false);
    return protocol::api_v1::device_json_with_capabilities(model, vendor, fmt::format("{}/v1", model), true, true,
                                                           types, none, none, none);
}

// Builds the full document for one device. If values is not an object, such as null before the
// first reading, all channels are still listed, with null values.
json device_json(const std::string& serial, const std::string& model, const json& values,
                 milliseconds publish_interval) {
    json device = json::object();
    device["model"] = fmt::format("{}/v1", model);
    device["info"] = json{{"vendor", vendor},
                          {"product", model},
                          {"serial", serial},
                          {"firmware_version_major", 0},
                          {"firmware_version_minor", 0}};
    device["config"] = json{{"protocol", json{{"usb", false}, {"vcp", protocol::is_vcp_product(model)}}}};
    device["connections"] = json{{"usb", nullptr}, {"vcp", nullptr}};
    json channel_list;
    // channels_of also fills channel_list, so this has to run before the list is moved into the
    // document.
    device["channels"] = channels_of(model, values, publish_interval, channel_list);
    device["channel_list"] = std::move(channel_list);
    return device;
}

// Extends the plain document so that the two cannot drift apart. The uncalibrated value is a copy
// of the value, since no user calibration is simulated, and make_patch keeps both equal on later
// updates.
json exhaustive_device_json(const std::string& serial, const std::string& model, const json& values,
                            milliseconds publish_interval) {
    auto device = device_json(serial, model, values, publish_interval);
    for (auto& channel : device["channels"]) {
        channel["uncalibrated_value"] = channel["value"];
        channel["user_calibration"] = nullptr;
    }
    return device;
}

json values_patch(const std::string& model, const json& values) { return make_patch(model, values, false); }

json exhaustive_values_patch(const std::string& model, const json& values) { return make_patch(model, values, true); }

}  // namespace sorvik::device::sim::utils
