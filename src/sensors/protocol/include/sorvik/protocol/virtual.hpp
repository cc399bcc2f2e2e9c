#pragma once
// Derived ("virtual") channels: the formulas, and the set of derived channels a device's
// real channels make possible.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <vector>

#include <sorvik/protocol/definitions.hpp>

namespace sorvik::protocol {

// Standard sea-level pressure in Pa.
inline constexpr double standard_sea_level_pressure = 101325.0;

// Formulas. Each writes a float quantity in the default unit of its virtual chip id, or the
// default (no-data) quantity when an input unit does not fit or a conversion fails. An error
// input gives an error output carrying the input's error code. A relative humidity below 0,
// above 105 % or NaN gives error 5 (Out Of Range); 100 to 105 % counts as 100 %. So does a
// pressure of 0 Pa or less for the altitude.
void dew_point(quantity& out, const quantity& temperature, const quantity& humidity);
void humidex(quantity& out, const quantity& temperature, const quantity& humidity);
void heat_index(quantity& out, const quantity& temperature, const quantity& humidity);
// Barometric altitude of a pressure against a reference (sea-level) pressure in Pa.
void altitude(quantity& out, const quantity& pressure, double reference_pressure);
// Re-bases an altitude computed against old_reference onto new_reference (both in one unit).
// With quiet set, a non-finite result is left to the caller to report.
void adjust_altitude(quantity& out, const quantity& altitude, double old_reference, double new_reference,
                     bool quiet = false);
quantity adjust_altitude(const quantity& altitude, double old_reference, double new_reference, bool quiet = false);
void tsl2561_lux(quantity& out, const quantity& ir_visible, const quantity& ir);
// A saturated sensor leaves the output's unit and sets error code 2 (Saturated).
void tsl2568_lux(quantity& out, const quantity& ir_visible, const quantity& ir, const quantity& ir_visible_16x,
                 const quantity& ir_16x);

// Recomputes one virtual value from the current real values.
using virtual_updater = std::function<void()>;

// Builds the derived channels of a device. Clears the four outputs, then appends, in the
// order dew point, humidex, heat index, TSL2561 lux, TSL2568 lux, altitude, internal dew
// point, each one whose inputs exist, with the OR of its inputs' flags, a 0.0 value in its
// unit, and an updater. The updaters refer to `values` and `out_values`: keep both vectors
// alive and at least at their present size while the updaters exist.
void init_virtual_channels(const std::vector<chip_id>& chip_ids, const std::vector<bool>& flags,
                           const std::vector<quantity>& values, std::vector<chip_id>& out_chip_ids,
                           std::vector<bool>& out_flags, std::vector<quantity>& out_values,
                           std::vector<virtual_updater>& out_updaters, double reference_pressure);

// Appends one derived channel unless an input index lies beyond `values` (then warns and
// drops the updater).
void add_virtual_channel(const std::vector<bool>& flags, const std::vector<quantity>& values,
                         std::vector<chip_id>& out_chip_ids, std::vector<bool>& out_flags,
                         std::vector<quantity>& out_values, std::vector<virtual_updater>& out_updaters, chip_id id,
                         unit creation_unit, std::initializer_list<std::size_t> inputs, virtual_updater updater);

}  // namespace sorvik::protocol
