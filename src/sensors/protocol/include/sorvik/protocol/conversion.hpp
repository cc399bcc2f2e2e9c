#pragma once
// Raw sensor bytes to physical quantities, per chip id, and the factory-calibration
// data layout of USB sensors.

#include <cstdint>
#include <vector>

#include "sorvik/protocol/definitions.hpp"
#include "sorvik/protocol/probe.hpp"

namespace sorvik::protocol {

// ---------------------------------------------------------------------------
// Factory calibration data layout
// ---------------------------------------------------------------------------

// Which factory calibration blocks one channel of a USB sensor needs.
struct calibration_layout {
    std::uint16_t chip_id = 0;
    std::uint8_t block_count = 0;  // 0: none
    std::uint8_t block_size = 0;   // bytes per block
    std::uint8_t pt100_first = 0;  // 1 on the pressure-sensor records when channel 0 is a PT100
    std::uint8_t first_block = 0;  // 2 on those records, else 0
};
static_assert(sizeof(calibration_layout) == 6, "calibration_layout is a 6-byte record");

std::vector<calibration_layout> make_calibration_layouts(const std::vector<chip_id>& chip_ids, bool simple);
// True when the first chip is a CO2 concentration channel (106).
bool has_simple_calibration(const std::vector<chip_id>& chip_ids);
// True for the compensation factors (108, 109, 110) and atmospheric pressure (190).
bool is_simple_calibration_chip(chip_id id) noexcept;

// ---------------------------------------------------------------------------
// Raw conversion
// ---------------------------------------------------------------------------

// Converts one raw reading with the decoder of the chip. The decoder writes the chip's
// default unit, then a value (true) or an error quantity (false). A chip without a
// decoder gives false and leaves `out` untouched.
bool convert_raw(quantity& out, chip_id id, const std::uint8_t* raw, std::uint8_t raw_count, const std::uint8_t* cal,
                 std::uint8_t cal_count);

// Decoders (the probe and thermocouple decoders are in probe.hpp).
bool decode_mcp980x_temperature(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count);
bool decode_tsl2561_counts(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count);
bool decode_tsl2568_counts(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count);
bool decode_ms5611_pressure(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count, const std::uint8_t* cal,
                            std::uint8_t cal_count);
bool decode_ms5611_temperature(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count, const std::uint8_t* cal,
                               std::uint8_t cal_count);
bool decode_cc2_humidity(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count);
bool decode_cc2_temperature(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count);
bool decode_sht31_humidity(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count);
bool decode_sht31_temperature(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count);
bool decode_junction_temperature(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count);
bool decode_ambient_light(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count);
bool decode_uva(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count);
bool decode_uvb(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count);
bool decode_white_intensity(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count);
bool decode_ccs811_tvoc(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count);
bool decode_ccs811_eco2(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count);
bool decode_colour_intensity(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count);
bool decode_scd30_co2(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count);
bool decode_scd30_temperature(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count);
bool decode_scd30_humidity(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count);
bool decode_mass_concentration(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count);
bool decode_number_concentration(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count);
bool decode_typical_particle_size(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count);
bool decode_co2_concentration(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count);
bool decode_pressure_factor(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count, const std::uint8_t* cal,
                            std::uint8_t cal_count);
bool decode_temperature_factor(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count, const std::uint8_t* cal,
                               std::uint8_t cal_count);
bool decode_humidity_factor(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count, const std::uint8_t* cal,
                            std::uint8_t cal_count);
bool decode_differential_pressure(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count);
bool decode_differential_temperature(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count);

}  // namespace sorvik::protocol
