#pragma once
// Simulated devices: configuration checks, default devices, signal generation and the
// documents a simulated device publishes into the vault.

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sorvik::device::sim::utils {

using milliseconds = std::chrono::milliseconds;
using signal = std::function<double(milliseconds)>;

// The built-in devices document: SIM0001 (VCP-HOB300) and SIM0002 (VCP-WEN420).
nlohmann::json default_devices();

// Chip ids of a supported model in channel order; empty for any other model.
std::vector<std::uint16_t> channel_types(const std::string& model);
bool is_supported_model(const std::string& model);
// Catalogue channel keys of the model's non-virtual channels.
std::vector<std::string> real_channel_names(const std::string& model);

// Each logs one warning naming the first failing setting, device or channel, and
// returns false.
bool validate_settings(milliseconds manager_interval, milliseconds tick_interval, milliseconds publish_interval,
                       double noise_fast_ratio, milliseconds noise_slow_period, const nlohmann::json& devices);
bool validate_devices(const nlohmann::json& devices, milliseconds publish_interval);

// One sine term: amplitude * sin(angular_frequency * t + phase), t in milliseconds.
struct signal_term {
    double amplitude{0.0};
    double angular_frequency{0.0};
    double phase{0.0};
};

// Appends random terms for the listed harmonic numbers (those from 1 to highest),
// scaled so that their RMS is rms.
void add_random_harmonics(std::vector<signal_term>& terms, const std::vector<std::uint64_t>& harmonics, double period,
                          std::uint64_t highest, double rms, std::mt19937& engine);

// Mean plus slow and fast band-limited noise plus an optional wave, clamped to
// [min, max]. All draws happen here; the result is a pure function of time.
signal make_channel_signal(const nlohmann::json& channel, milliseconds publish_interval, std::uint64_t noise_harmonics,
                           double noise_fast_ratio, milliseconds noise_slow_period, std::mt19937& engine);

// Evaluation of a built signal: mean plus every term at t, clamped to [min, max].
double evaluate_signal(double min, double max, double mean, const std::vector<signal_term>& terms, milliseconds t);

// Vault documents of a simulated device.
nlohmann::json product_json(const std::string& model);
nlohmann::json exhaustive_product_json(const std::string& model);
nlohmann::json device_json(const std::string& serial, const std::string& model, const nlohmann::json& values,
                           milliseconds publish_interval);
nlohmann::json exhaustive_device_json(const std::string& serial, const std::string& model, const nlohmann::json& values,
                                      milliseconds publish_interval);
nlohmann::json values_patch(const std::string& model, const nlohmann::json& values);
nlohmann::json exhaustive_values_patch(const std::string& model, const nlohmann::json& values);

}  // namespace sorvik::device::sim::utils
