#pragma once
// Value texts, CSV separator choices, thermocouple colours, serial-number and product-name rules.

#include <cstdint>
#include <string>
#include <string_view>

#include "sorvik/protocol/definitions.hpp"

namespace sorvik::protocol {

// ---------------------------------------------------------------------------
// Value texts and display helpers
// ---------------------------------------------------------------------------

// Field separator preference: 0 comma, 1 semicolon, 2 tab.
using separator = int;
// Decimal separator preference: 2 comma, anything else point.
using decimal_point = int;
// Thermocouple type index of the colour tables: 0 K, 1 J, 2 T, 3 N, 4 S, 5 E, 6 B, 7 R.
using thermocouple_type = std::uint8_t;

// Text of a value for a CSV cell: floats with `digits` decimals and no digit grouping.
std::string format_quantity_value(const quantity& q, unsigned digits, bool decimal_comma);
// The same text appended to `out`, for callers that build a whole line or batch.
void append_quantity_value(std::string& out, const quantity& q, unsigned digits, bool decimal_comma);
bool is_decimal_comma(decimal_point setting) noexcept;
std::string separator_text(separator setting);
std::string separator_text_spaced(separator setting);
bool separators_conflict(separator setting, bool decimal_comma) noexcept;
std::string thermocouple_color_iec(thermocouple_type type);
std::string thermocouple_color_ansi(thermocouple_type type);
// "#ffffff" on dark backgrounds, "#000000" on light ones and for malformed texts.
std::string contrast_text_color(std::string_view background);

// ---------------------------------------------------------------------------
// Serial numbers
// ---------------------------------------------------------------------------

inline constexpr std::size_t max_serial_length = 7;

// "000001", "UNDEF", "REDEF": serials of a device that was never programmed.
bool is_placeholder_serial(std::string_view serial);
bool is_numeric_serial(std::string_view serial);
bool is_letter_serial(std::string_view serial);
bool is_sim_serial(std::string_view serial);
// Not a placeholder, and numeric, letter or simulated form.
bool is_valid_serial(std::string_view serial);

// ---------------------------------------------------------------------------
// Product names and channel capabilities
// ---------------------------------------------------------------------------

bool is_vcp_product(std::string_view product);
bool is_cal_product(std::string_view product);
bool is_zam120_product(std::string_view product);
bool is_zam220_product(std::string_view product);
bool has_kz_support(std::string_view product, chip_id id);
// "100", "200", "300" or empty.
std::string zam_version(std::string_view product);
bool channel_has_user_calibration(bool product_supports, chip_id id) noexcept;
std::string normalize_manufacturer(std::string_view manufacturer);

}  // namespace sorvik::protocol
