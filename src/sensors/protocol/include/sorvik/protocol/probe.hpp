#pragma once
// Temperature probe arithmetic: platinum resistance solver, ITS-90 thermocouple
// functions, and the decoders of the resistance-probe and thermocouple chips.

#include <array>
#include <cstdint>
#include <optional>

namespace sorvik::protocol {

struct quantity;

// Excitation currents of the probe interfaces in microampere; indices 10 to 15 are invalid.
inline constexpr std::array<double, 10> excitation_currents{0, 10, 50, 100, 250, 500, 750, 1000, 1500, 2000};

// Platinum resistance (ohm, R0 = 100) to temperature in degrees Celsius.
// Empty when the resistance lies outside the curve's validity range, -200 to 850 degC
// (about 18.49 to 390.26 ohm), or is not finite: a shorted or open probe has no temperature.
std::optional<double> resistance_to_temperature(double ohm) noexcept;

// Outcome of solving the 9-byte resistance-probe record.
enum class probe_status : std::uint8_t {
    ok,                  // celsius holds the temperature
    invalid_excitation,  // excitation index is 10 or more
    unsolvable,          // the resistance has no temperature on the probe's curve
};

struct probe_result {
    probe_status status = probe_status::unsolvable;
    std::uint8_t excitation_index = 0;
    double celsius = 0.0;
};

// Reads a 9-byte probe record (ADC code, gain, excitation index, offset) and solves it.
probe_result probe_record_temperature(const std::uint8_t* record) noexcept;

// ITS-90 reference functions: temperature (degC) to emf (mV), cold junction at 0 degC.
// Type J uses its -210 to 760 degC polynomial and holds only there: NaN outside it.
double type_k_emf(double celsius) noexcept;
double type_j_emf(double celsius) noexcept;
double type_n_emf(double celsius) noexcept;
double type_e_emf(double celsius) noexcept;
double type_t_emf(double celsius) noexcept;

// ITS-90 inverse functions: emf (mV) to temperature (degC). NaN for a voltage outside the
// type's inverse tables (K, N, T from -200 degC, J from -210 degC, E from -205 degC; up to
// 5 degC above each table's top), where the polynomials give no trustworthy temperature.
double type_k_temperature(double millivolt) noexcept;
double type_j_temperature(double millivolt) noexcept;
double type_n_temperature(double millivolt) noexcept;
double type_e_temperature(double millivolt) noexcept;
double type_t_temperature(double millivolt) noexcept;

// Probe chip decoders. Each writes unit degC first and returns true with a float value,
// or false with an error quantity.
bool decode_pt100(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count, const std::uint8_t* cal,
                  std::uint8_t cal_count);                                                        // chip 18
bool decode_pt100_3wire(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count);          // 52, 184
bool decode_pt100_2wire(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count);          // 53
bool decode_pt1000_3wire(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count);         // 54
bool decode_cold_junction(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count);        // 55
bool decode_type_k_thermocouple(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count);  // 56
bool decode_type_j_thermocouple(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count);  // 57
bool decode_type_n_thermocouple(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count);  // 58
bool decode_type_e_thermocouple(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count);  // 59
bool decode_type_t_thermocouple(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count);  // 60

}  // namespace sorvik::protocol
