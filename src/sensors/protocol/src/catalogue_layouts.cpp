// The distinct channel lists that products share.

#include "catalogue_rows.hpp"

#include <array>

namespace sorvik::protocol::catalogue_rows {
namespace {

// The flags are single bits, so this is 1 | 2 = 3, and a row carrying it matches a test for either
// bit. A new flag needs a free bit (8 is next) or such tests would overlap.
constexpr std::uint8_t internal_private = internal | is_private;

// Shared type labels, so that rows of one kind carry exactly the same text. Each view points at a
// string literal, which lives for the whole program, so rows can be copied without the views
// dangling.
constexpr std::string_view pressure = "Pressure";
constexpr std::string_view temperature = "Temperature";
constexpr std::string_view humidity = "Humidity";
constexpr std::string_view altitude = "Altitude";
constexpr std::string_view gas = "Gas concentration";
constexpr std::string_view light = "Light intensity";
constexpr std::string_view factor = "Factor";
constexpr std::string_view mass = "Mass concentration";
constexpr std::string_view number = "Number concentration";
constexpr std::string_view size = "Size";

// One row per channel, in channel order; the formatter keeps the rows as written.
// clang-format off

// Barometer.
constexpr channel_row layout_1[] = {
    {"atmospheric_pressure", "Atmospheric pressure", pressure, none},
    {"internal_temperature", "Internal temperature", temperature, none},
    {"altitude", "Altitude", altitude, none},
};

// CO2 with humidity and temperature.
constexpr channel_row layout_2[] = {
    {"co2", "CO2", gas, none},
    {"relative_humidity", "Relative humidity", humidity, none},
    {"temperature", "Temperature", temperature, none},
};

// CO2 alone, with the same row that opens layout_2 and layout_6.
constexpr channel_row layout_3[] = {
    {"co2", "CO2", gas, none},
};

// Two CO2 readings sit side by side, so their names carry a suffix to stay distinct within the
// list. The last three rows are marked internal but not private, unlike the internal rows of
// layout_6.
constexpr channel_row layout_4[] = {
    {"co2_filtered", "CO2 (filtered)", gas, none},
    {"co2_instant", "CO2 (instant)", gas, none},
    {"internal_temperature", "Internal temperature", temperature, internal},
    {"internal_relative_humidity", "Internal relative humidity", humidity, internal},
    {"internal_dew_point", "Internal dew point", temperature, internal},
};

// Temperature, humidity and dew point each appear twice, once as a removable channel and once as
// an internal one; the "internal_" prefix keeps the names unique. Humidex and heat index come from
// temperature and humidity, so they carry the same removable flag as those two.
constexpr channel_row layout_5[] = {
    {"co2_filtered", "CO2 (filtered)", gas, none},
    {"co2_instant", "CO2 (instant)", gas, none},
    {"temperature", "Temperature", temperature, removable},
    {"relative_humidity", "Relative humidity", humidity, removable},
    {"internal_temperature", "Internal temperature", temperature, internal},
    {"internal_relative_humidity", "Internal relative humidity", humidity, internal},
    {"dew_point", "Dew point", temperature, removable},
    {"humidex", "Humidex", temperature, removable},
    {"heat_index", "Heat index", temperature, removable},
    {"internal_dew_point", "Internal dew point", temperature, internal},
};

// The private rows stand in the middle of the list, at positions 5 to 10 of 14. Leaving them out
// while numbering channels would shift dew point and the three rows after it. Altitude is
// removable here although atmospheric pressure is not.
constexpr channel_row layout_6[] = {
    {"co2", "CO2", gas, none},
    {"atmospheric_pressure", "Atmospheric pressure", pressure, none},
    {"temperature", "Temperature", temperature, removable},
    {"relative_humidity", "Relative humidity", humidity, removable},
    {"co2_raw", "CO2 (raw)", gas, internal_private},
    {"internal_temperature", "Internal temperature", temperature, internal_private},
    {"internal_relative_humidity", "Internal relative humidity", humidity, internal_private},
    {"pressure_factor", "Pressure factor", factor, internal_private},
    {"temperature_factor", "Temperature factor", factor, internal_private},
    {"humidity_factor", "Humidity factor", factor, internal_private},
    {"dew_point", "Dew point", temperature, removable},
    {"humidex", "Humidex", temperature, removable},
    {"heat_index", "Heat index", temperature, removable},
    {"altitude", "Altitude", altitude, removable},
};

// Differs from layout_8 only in the removable flag, so the two cannot be merged without changing
// what one of them reports.
constexpr channel_row layout_7[] = {
    {"temperature", "Temperature", temperature, removable},
};

constexpr channel_row layout_8[] = {
    {"temperature", "Temperature", temperature, none},
};

// The name "ir" also occurs in layout_10 with a different description, so a name identifies a
// channel only within its own layout.
constexpr channel_row layout_9[] = {
    {"ir+visible", "Visible and Infrared", light, none},
    {"ir", "Infrared", light, none},
    {"ir+visible_16x", "Visible and Infrared (Gain 16X)", light, none},
    {"ir_16x", "Infrared (Gain 16X)", light, none},
    {"lux", "Lux", light, none},
};

// The rows follow channel order, not wavelength, so sorting them would attach names to the wrong
// readings.
constexpr channel_row layout_10[] = {
    {"ir", "Infrared light intensity", light, none},
    {"green", "Green light intensity", light, none},
    {"blue", "Blue light intensity", light, none},
    {"red", "Red light intensity", light, none},
    {"uva", "UVA light", light, none},
    {"uvb", "UVB light", light, none},
    {"ambient", "Ambient light", light, none},
    {"white", "White light", light, none},
};

// Repeats the ambient row of layout_10 as the only channel, here in first position.
constexpr channel_row layout_11[] = {
    {"ambient", "Ambient light", light, none},
};

// Holds the same seven quantities as the unprefixed pressure, temperature and humidity rows of
// layout_6, but with no flag set and in a different order.
constexpr channel_row layout_12[] = {
    {"atmospheric_pressure", "Atmospheric pressure", pressure, none},
    {"temperature", "Temperature", temperature, none},
    {"relative_humidity", "Relative humidity", humidity, none},
    {"dew_point", "Dew point", temperature, none},
    {"humidex", "Humidex", temperature, none},
    {"heat_index", "Heat index", temperature, none},
    {"altitude", "Altitude", altitude, none},
};

// The same five rows as layout_14 with the first two swapped. Position is the channel number, so
// the two lists are not duplicates and using one for the other would exchange humidity and
// temperature.
constexpr channel_row layout_13[] = {
    {"relative_humidity", "Relative humidity", humidity, none},
    {"temperature", "Temperature", temperature, none},
    {"dew_point", "Dew point", temperature, none},
    {"humidex", "Humidex", temperature, none},
    {"heat_index", "Heat index", temperature, none},
};

constexpr channel_row layout_14[] = {
    {"temperature", "Temperature", temperature, none},
    {"relative_humidity", "Relative humidity", humidity, none},
    {"dew_point", "Dew point", temperature, none},
    {"humidex", "Humidex", temperature, none},
    {"heat_index", "Heat index", temperature, none},
};

// Two gas channels followed by the five rows of layout_14 in the same order.
constexpr channel_row layout_15[] = {
    {"tvoc", "TVOC Gas", gas, none},
    {"eco2", "eCO2 Gas", gas, none},
    {"temperature", "Temperature", temperature, none},
    {"relative_humidity", "Relative humidity", humidity, none},
    {"dew_point", "Dew point", temperature, none},
    {"humidex", "Humidex", temperature, none},
    {"heat_index", "Heat index", temperature, none},
};

// Second row of layouts 16 to 23. It is copied into each array at compile time, so a change here
// reaches all eight. It carries no flag, while the thermocouple row before it is removable.
constexpr channel_row cold_junction{"thermocouple_cold_junction", "Thermocouple cold junction", temperature, none};

// From here to layout_23 only the thermocouple letter changes, in the order K, J, N, E, T, B, S, R
// for numbers 16 to 23. That order is not alphabetical, and product rows refer to the number, so
// inserting a type in between would renumber those after it.
constexpr channel_row layout_16[] = {{"type_k_thermocouple", "Type-K thermocouple", temperature, removable}, cold_junction};
constexpr channel_row layout_17[] = {{"type_j_thermocouple", "Type-J thermocouple", temperature, removable}, cold_junction};
constexpr channel_row layout_18[] = {{"type_n_thermocouple", "Type-N thermocouple", temperature, removable}, cold_junction};
constexpr channel_row layout_19[] = {{"type_e_thermocouple", "Type-E thermocouple", temperature, removable}, cold_junction};
constexpr channel_row layout_20[] = {{"type_t_thermocouple", "Type-T thermocouple", temperature, removable}, cold_junction};
constexpr channel_row layout_21[] = {{"type_b_thermocouple", "Type-B thermocouple", temperature, removable}, cold_junction};
constexpr channel_row layout_22[] = {{"type_s_thermocouple", "Type-S thermocouple", temperature, removable}, cold_junction};
constexpr channel_row layout_23[] = {{"type_r_thermocouple", "Type-R thermocouple", temperature, removable}, cold_junction};

// Particulate matter.
constexpr channel_row layout_24[] = {
    {"mass_concentration_pm_1.0", "Mass concentration PM1.0", mass, removable},
    {"mass_concentration_pm_2.5", "Mass concentration PM2.5", mass, removable},
    {"mass_concentration_pm_4.0", "Mass concentration PM4.0", mass, removable},
    {"mass_concentration_pm_10", "Mass concentration PM10", mass, removable},
    {"number_concentration_pm_0.5", "Number concentration PM0.5", number, removable},
    {"number_concentration_pm_1.0", "Number concentration PM1.0", number, removable},
    {"number_concentration_pm_2.5", "Number concentration PM2.5", number, removable},
    {"number_concentration_pm_4.0", "Number concentration PM4.0", number, removable},
    {"number_concentration_pm_10", "Number concentration PM10", number, removable},
    {"typical_particle_size", "Typical particle size", size, removable},
};

// The index is the layout number: the empty first element makes layouts[1] refer to layout_1, and
// so on up to 24, hence layout_count + 1 elements. To add a list, append it here and raise
// layout_count. Too many entries fail to compile, but too few leave empty spans at the end without
// any warning.
constexpr std::array<std::span<const channel_row>, layout_count + 1> layouts{{
    {},
    layout_1, layout_2, layout_3, layout_4, layout_5, layout_6, layout_7, layout_8,
    layout_9, layout_10, layout_11, layout_12, layout_13, layout_14, layout_15, layout_16,
    layout_17, layout_18, layout_19, layout_20, layout_21, layout_22, layout_23, layout_24,
}};

// clang-format on

}  // namespace

// The span refers to a constant array with static lifetime, so callers may keep it. An empty
// result has two causes that look alike: number 0, which means no channels, and a number above 24.
std::span<const channel_row> layout(std::uint8_t number) noexcept {
    // The argument is unsigned, so one upper bound check is enough: 24 still selects layout_24,
    // while 25 equals the size and gives the empty span.
    return number < layouts.size() ? layouts[number] : std::span<const channel_row>{};
}

}  // namespace sorvik::protocol::catalogue_rows
