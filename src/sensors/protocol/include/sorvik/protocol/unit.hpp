#pragma once
// Unit codes: symbols, categories, parsing and conversion within a category.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "sorvik/protocol/definitions.hpp"

namespace sorvik::protocol {

// Symbol of a unit code: UTF-8 by default, ASCII on request; compact shortens %RH, degC and degF.
std::string unit_symbol(unit code, bool ascii = false, bool compact = false);
// The UTF-8 symbol as a JSON string.
nlohmann::json unit_symbol_json(unit code);
// Category of a unit code; 0 for codes without one (raw, arbitrary, 0xFE, 0xFF, unlisted).
unit_category category_of_unit(unit code) noexcept;
// "temperature", "pressure", ...; "invalid_category" above 10.
std::string unit_category_name(unit_category category);
// Unit code named by a text, restricted to a category (0 = any); 0xFE when not recognised.
unit unit_from_string(unit_category category, std::string_view text);

// Converts a number between two units of one category. On failure result is left alone.
bool convert_value(double& result, double value, unit from, unit to, bool silent = false);

// Per-category converters: same contract as convert_value for their own units. A
// temperature below absolute zero is refused.
bool convert_temperature(double& result, double value, unit from, unit to, bool silent = false);
bool convert_pressure(double& result, double value, unit from, unit to, bool silent = false);
bool convert_frequency(double& result, double value, unit from, unit to, bool silent = false);
bool convert_voltage(double& result, double value, unit from, unit to, bool silent = false);
bool convert_current(double& result, double value, unit from, unit to, bool silent = false);
bool convert_power(double& result, double value, unit from, unit to, bool silent = false);
bool convert_length(double& result, double value, unit from, unit to, bool silent = false);
bool convert_concentration(double& result, double value, unit from, unit to, bool silent = false);
bool convert_light_intensity(double& result, double value, unit from, unit to, bool silent = false);

// A quantity in the unit `to`; returns q unchanged when it cannot (or need not) convert.
quantity convert_quantity(const quantity& q, unit to, bool silent = false);
// Both coordinates of a set point converted; result is written only on success.
bool convert_point(point& result, const point& p, unit from, unit to, bool silent = false);

}  // namespace sorvik::protocol
