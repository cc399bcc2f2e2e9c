/*
 * Derives readings that no chip measures (dew point, humidex, heat index, altitude, lux) from
 * measured quantities, and sets up the virtual channels that keep them current. Each formula
 * clears its output, passes on an input's error, checks units, computes in double and delivers a
 * float in the output chip's default unit. init_virtual_channels() searches a device's chip ids
 * for the inputs of each formula and appends an id, a flag, a start value and an updater to four
 * parallel vectors. The updaters hold references to the input and output value vectors, so both
 * must outlive them, and the inputs must be refreshed before an updater runs.
 */
#include <sorvik/protocol/virtual.hpp>

#include <sorvik/protocol/unit.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "protocol_log.hpp"

namespace sorvik::protocol {
namespace {

// Magnus dew point.
constexpr double magnus_b = 17.62;
constexpr double magnus_c = 243.12;
// log10(e) to four digits. Dividing a decimal logarithm by it gives a natural one, so (log10(rh) -
// 2) / 0.4343 in magnus_gamma() is ln(rh / 100).
constexpr double log10_e = 0.4343;
constexpr double log10_100 = 2;

// Humidex.
constexpr double humidex_e0 = 6.11;
constexpr double humidex_l = 5417.753;
constexpr double humidex_inv_t0 = 0.0036608581051398447;  // 1/273.16
constexpr double humidex_e_base = 10;
constexpr double five_ninths = 0.5555555555555556;
constexpr double humidex_min_dew_point = 0;
constexpr double humidex_min_air = 20;

// Heat index (regression over degF and %RH).
constexpr double hi_c1 = -42.379, hi_c2 = 2.04901523, hi_c3 = 10.14333127, hi_c4 = -0.22475541, hi_c5 = -0.00683783,
                 hi_c6 = -0.05481717, hi_c7 = 0.00122874, hi_c8 = 0.00085282, hi_c9 = -0.00000199;
// Both limits must be reached before the regression is used; below either one heat_index() gives
// the air temperature itself. The second is in °F, so 80 is about 26.7 °C.
constexpr double hi_min_humidity = 40;
constexpr double hi_min_air = 80;

// Relative humidity the climate formulas accept. A saturated sensor (fog, condensation)
// reads a little above 100 % and counts as 100 %; anything else outside 0 to 100 % is a
// faulty reading, not air.
constexpr double humidity_lowest = 0;
constexpr double humidity_saturated = 100;
constexpr double humidity_highest = 105;

// Standard atmosphere.
constexpr double sea_level_kelvin = 288.15;
constexpr double lapse_rate = 0.0065;
constexpr double pressure_exponent = 5.255876113278518;
// The reciprocal of pressure_exponent. The two must stay a pair: adjust_altitude() raises to one
// to get back the pressure ratio that barometric_altitude() reads with the other.
constexpr double altitude_exponent = 0.19026323650848356;

// TSL2568.
constexpr double tsl2568_low_limit = 3000;
constexpr double tsl2568_unusable_16x = 65535;
// 1/16, which brings a 16x gain count to the scale of the normal readings: 16000 counts become
// 1000.
constexpr double tsl2568_16x_scale = 0.0625;
constexpr double tsl2568_saturation = 65534;

// An error input (or an invalid kind) cannot give a number: pass the error on.
bool forward_error(quantity& out, std::initializer_list<const quantity*> inputs) noexcept {
    // The inputs are tried in list order and the first bad one decides. If temperature and
    // humidity both carry an error, dew_point() reports the temperature's code.
    for (const quantity* in : inputs) {
        if (in->is_error()) {
            out = quantity::from_error(units::none, in->error_code());
            return true;
        }
        if (in->type > to_byte(quantity_type::error)) {
            out = quantity{};
            return true;
        }
    }
    return false;
}

unsigned code(unit u) noexcept { return u; }

// The humidity a formula may use, or false (with an out-of-range error in `out`) when the
// reading cannot be a relative humidity.
bool usable_humidity(quantity& out, double& rh, const quantity& humidity, chip_id id, const char* formula) {
    const double v = humidity.to_double();
    // Written as a negated range test so that NaN, which fails every comparison, is refused too. A
    // reading of 103 passes and is cut to 100 below; 106 and -1 end as out_of_range.
    if (!(v >= humidity_lowest && v <= humidity_highest)) {
        SORVIK_LOG_DEBUG("relative humidity {} out of range for {} calculation", v, formula);
        out = quantity::from_error(default_unit(id), quantity_error::out_of_range);
        return false;
    }
    rh = std::min(v, humidity_saturated);
    return true;
}

// A temperature below absolute zero (a faulty probe) has no derived value: out of
// range, said at debug level as for a humidity out of range, since every reading
// would say it again.
bool usable_temperature(quantity& out, const quantity& temperature, chip_id id, const char* formula) {
    double kelvin = temperature.to_double();
    const bool converts = convert_temperature(kelvin, temperature.to_double(), temperature.unit, units::kelvin, true);
    // 0 K itself is accepted. -300 °C would be -26.85 K and is refused, and a NaN fails the
    // comparison as well. The caller must have checked that the unit is a temperature unit before
    // coming here.
    if (converts && kelvin >= 0) return true;
    SORVIK_LOG_DEBUG("temperature {} {} out of range for {} calculation", temperature.to_double(),
                     unit_symbol(temperature.unit, false, false), formula);
    out = quantity::from_error(default_unit(id), quantity_error::out_of_range);
    return false;
}

// At 100 % humidity the logarithm term is zero, and the dew point worked out from gamma is then
// the air temperature. Capping the humidity at 100 in usable_humidity() therefore keeps the dew
// point from rising above the air temperature.
double magnus_gamma(double celsius, double humidity) {
    return magnus_b * celsius / (celsius + magnus_c) + (std::log10(humidity) - log10_100) / log10_e;
}

// Solves the Magnus formula for the temperature at which the air would be saturated. For 25 °C and
// 50 %, gamma is 1.643 - 0.693 = 0.950, and 243.12 * 0.950 / (17.62 - 0.950) gives about 13.85 °C.
double magnus_dew_point(double celsius, double humidity) {
    const double gamma = magnus_gamma(celsius, humidity);
    return magnus_c * gamma / (magnus_b - gamma);
}

// Altitude in metres for pressure divided by reference pressure. Dividing by a power with a
// negative exponent is the same as multiplying by the positive power. Ratio 1 gives 0 m, 0.9 gives
// (282.43 - 288.15) / -0.0065, about 880 m, and a ratio above 1 gives a negative altitude.
double barometric_altitude(double pressure_ratio) {
    return (sea_level_kelvin / std::pow(pressure_ratio, -altitude_exponent) - sea_level_kelvin) / (-lapse_rate);
}

// Writes value (in `from`) as a float quantity in the default unit of `id`.
bool deliver(quantity& out, double value, unit from, chip_id id) {
    const unit target = default_unit(id);
    double converted = 0;
    // On failure `out` is left untouched, so the caller's result stays the default quantity it
    // assigned at its start. The value is narrowed to float after the conversion, not before, to
    // keep double precision through it.
    if (!convert_value(converted, value, from, target)) return false;
    out = quantity(target, static_cast<float>(converted));
    return true;
}

}  // namespace

// A wrong unit or a failed conversion leaves a default quantity, while a value outside the
// physical range leaves an out_of_range error. `out` is cleared before the inputs are read, here
// and in the other formulas that write through a reference, so it must not be the same object as
// an input.
void dew_point(quantity& out, const quantity& temperature, const quantity& humidity) {
    out = quantity{};
    if (forward_error(out, {&temperature, &humidity})) return;
    if (category_of_unit(humidity.unit) != unit_categories::relative_humidity) {
        SORVIK_LOG_DEBUG("invalid humidity unit for dew point calculation: {:02X}", code(humidity.unit));
        return;
    }
    if (category_of_unit(temperature.unit) != unit_categories::temperature) {
        SORVIK_LOG_DEBUG("invalid temperature unit for dew point calculation: {:02X}", code(temperature.unit));
        return;
    }
    double rh = 0;
    if (!usable_humidity(out, rh, humidity, chips::dew_point, "dew point")) return;
    if (!usable_temperature(out, temperature, chips::dew_point, "dew point")) return;
    double celsius = 0;
    if (!convert_temperature(celsius, temperature.to_double(), temperature.unit, units::celsius)) {
        SORVIK_LOG_WARNING("failed to convert temperature to Celsius for dew point calculation");
        return;
    }
    const double td = magnus_dew_point(celsius, rh);
    // The result goes back to the unit of the input temperature first, and deliver() then takes it
    // from there to the default unit. An input in °F thus passes through °C, °F and the default
    // unit.
    double in_input_unit = 0;
    // Near absolute zero the formula gives a dew point below it: no value either.
    if (!convert_temperature(in_input_unit, td, units::celsius, temperature.unit, true)) {
        SORVIK_LOG_DEBUG("dew point {} °C out of range for its temperature's unit", td);
        out = quantity::from_error(default_unit(chips::dew_point), quantity_error::out_of_range);
        return;
    }
    if (!deliver(out, in_input_unit, temperature.unit, chips::dew_point)) {
        SORVIK_LOG_WARNING("failed to convert unit to sensor default for dew point calculation");
    }
}

// Adds a humidity term to the air temperature, using the vapour pressure at the dew point. For 30
// °C and 70 % the dew point is about 23.9 °C, e is about 30.2, and the result is 30 + 5/9 * 20.2,
// about 41.2 °C.
void humidex(quantity& out, const quantity& temperature, const quantity& humidity) {
    out = quantity{};
    if (forward_error(out, {&temperature, &humidity})) return;
    if (category_of_unit(temperature.unit) != unit_categories::temperature) {
        SORVIK_LOG_DEBUG("invalid temperature unit for humidex calculation: {:02X}", code(temperature.unit));
        return;
    }
    if (category_of_unit(humidity.unit) != unit_categories::relative_humidity) {
        SORVIK_LOG_DEBUG("invalid humidity unit for humidex calculation: {:02X}", code(humidity.unit));
        return;
    }
    double rh = 0;
    if (!usable_humidity(out, rh, humidity, chips::humidex, "humidex")) return;
    if (!usable_temperature(out, temperature, chips::humidex, "humidex")) return;
    double t = 0;
    if (!convert_temperature(t, temperature.to_double(), temperature.unit, units::celsius)) {
        SORVIK_LOG_WARNING("failed to convert temperature to Celsius for humidex calculation");
        return;
    }
    const double td = magnus_dew_point(t, rh);
    double h = t;
    // Outside these limits the air temperature is the result, not an error. At 0 % humidity the
    // logarithm is minus infinity and td becomes NaN; the comparison is then false and h stays t.
    if (td >= humidex_min_dew_point && t >= humidex_min_air) {
        double td_kelvin = 0;
        if (!convert_temperature(td_kelvin, td, units::celsius, units::kelvin)) {
            SORVIK_LOG_WARNING("failed to convert dew point to Kelvin for humidex calculation");
            return;
        }
        const double e = humidex_e0 * std::exp(humidex_l * (humidex_inv_t0 - 1 / td_kelvin));
        // The term turns negative when e is below 10, so the humidex can be lower than the air
        // temperature: at 20 °C with a dew point of 0 °C, e is about 6.11 and h about 17.8.
        h = t + five_ninths * (e - humidex_e_base);
    }
    if (!deliver(out, h, units::celsius, chips::humidex)) {
        SORVIK_LOG_WARNING("failed to convert unit to sensor default for humidex calculation");
    }
}

// Works in °F throughout because the coefficients are fitted to it, and hands °F to deliver(). For
// 90 °F and 70 % the regression gives about 105.9 °F.
void heat_index(quantity& out, const quantity& temperature, const quantity& humidity) {
    out = quantity{};
    if (forward_error(out, {&temperature, &humidity})) return;
    if (category_of_unit(temperature.unit) != unit_categories::temperature) {
        SORVIK_LOG_DEBUG("invalid temperature unit for heat index calculation: {:02X}", code(temperature.unit));
        return;
    }
    if (category_of_unit(humidity.unit) != unit_categories::relative_humidity) {
        SORVIK_LOG_DEBUG("invalid humidity unit for heat index calculation: {:02X}", code(humidity.unit));
        return;
    }
    double r = 0;
    if (!usable_humidity(out, r, humidity, chips::heat_index, "heat index")) return;
    if (!usable_temperature(out, temperature, chips::heat_index, "heat index")) return;
    double t = 0;
    if (!convert_temperature(t, temperature.to_double(), temperature.unit, units::fahrenheit)) {
        SORVIK_LOG_WARNING("failed to convert temperature to Fahrenheit for heat index calculation");
        return;
    }
    double hi = t;
    // The humidity tested here is already capped at 100, so a saturated sensor reading 104 enters
    // the regression as 100.
    if (r >= hi_min_humidity && t >= hi_min_air) {
        hi = hi_c1 + hi_c2 * t + hi_c3 * r + hi_c4 * t * r + hi_c5 * t * t + hi_c6 * r * r + hi_c7 * t * t * r +
             hi_c8 * t * r * r + hi_c9 * t * t * r * r;
    }
    if (!deliver(out, hi, units::fahrenheit, chips::heat_index)) {
        SORVIK_LOG_WARNING("failed to convert unit to sensor default for heat index calculation");
    }
}

// reference_pressure has to be in pascals, since the measured pressure is converted to pascals
// before the two are divided. A pressure equal to the reference gives 0 m.
void altitude(quantity& out, const quantity& pressure, double reference_pressure) {
    out = quantity{};
    if (forward_error(out, {&pressure})) return;
    if (category_of_unit(pressure.unit) != unit_categories::pressure) {
        SORVIK_LOG_DEBUG("invalid pressure unit for altitude calculation: {:02X}", code(pressure.unit));
        return;
    }
    double pa = 0;
    if (!convert_pressure(pa, pressure.to_double(), pressure.unit, units::pascal)) {
        SORVIK_LOG_WARNING("failed to convert pressure to Pa for altitude calculation");
        return;
    }
    // No air pressure is no altitude, not the top of the model atmosphere.
    if (!(pa > 0)) {
        // The finite test further down would not stop a zero pressure: the power becomes infinite,
        // the quotient 0, and the formula returns 288.15 / 0.0065, about 44331 m. The test is
        // negated so that NaN lands here too.
        SORVIK_LOG_DEBUG("pressure {} Pa out of range for altitude calculation", pa);
        out = quantity::from_error(default_unit(chips::altitude), quantity_error::out_of_range);
        return;
    }
    const double h = barometric_altitude(pa / reference_pressure);
    // With the pressure known to be positive, this catches an unusable reference: zero makes the
    // ratio infinite, and a negative one makes std::pow return NaN. The output then stays the
    // default quantity, without an error code.
    if (!std::isfinite(h)) {
        SORVIK_LOG_WARNING("altitude calculation produced non-finite result");
        return;
    }
    if (!deliver(out, h, units::meter, chips::altitude)) {
        SORVIK_LOG_WARNING("failed to convert unit to sensor default for altitude calculation");
    }
}

// Moves an altitude from one reference pressure to another without the original pressure reading.
// The references enter as a quotient, so they may be in any pressure unit as long as both use the
// same one.
void adjust_altitude(quantity& out, const quantity& altitude, double old_reference, double new_reference, bool quiet) {
    out = quantity{};
    if (forward_error(out, {&altitude})) return;
    if (category_of_unit(altitude.unit) != unit_categories::length) {
        SORVIK_LOG_DEBUG("invalid unit for altitude adjustment: {:02X}", code(altitude.unit));
        return;
    }
    double h = 0;
    if (!convert_length(h, altitude.to_double(), altitude.unit, units::meter)) {
        SORVIK_LOG_WARNING("failed to convert altitude to meters for altitude adjustment");
        return;
    }
    // Inverts barometric_altitude(): the result is the measured pressure divided by the old
    // reference. Multiplying by old / new then gives the ratio to the new one. An altitude of 0 m
    // with references 101325 and 100000 has ratio 1, becomes 1.01325 and comes out at about -111
    // m.
    const double ratio = std::pow(sea_level_kelvin / (sea_level_kelvin - lapse_rate * h), -pressure_exponent);
    const double rebased = barometric_altitude(ratio * old_reference / new_reference);
    // An altitude above about 44331 m makes the base of the power negative and the result NaN.
    // `quiet` silences this one warning; the unit and conversion messages are still logged.
    if (!std::isfinite(rebased)) {
        if (!quiet) SORVIK_LOG_WARNING("altitude adjustment produced non-finite result");
        return;
    }
    if (!deliver(out, rebased, units::meter, chips::altitude)) {
        SORVIK_LOG_WARNING("failed to convert unit to sensor default for altitude adjustment");
    }
}

// Returns a fresh quantity, so a caller may assign the result to the variable it passed as
// `altitude`, which the form with an output reference does not allow.
quantity adjust_altitude(const quantity& altitude, double old_reference, double new_reference, bool quiet) {
    quantity out;
    adjust_altitude(out, altitude, old_reference, new_reference, quiet);
    return out;
}

// The coefficients apply to sensor counts, so both inputs must be exactly units::raw. The share of
// infrared in the total picks the formula.
void tsl2561_lux(quantity& out, const quantity& ir_visible, const quantity& ir) {
    out = quantity{};
    if (forward_error(out, {&ir_visible, &ir})) return;
    if (ir_visible.unit != units::raw) {
        SORVIK_LOG_DEBUG("invalid ir_visible unit for TSL2561 lux calculation: expected raw unit, got {:02X} ({})",
                         code(ir_visible.unit), unit_symbol(ir_visible.unit, false, false));
        return;
    }
    if (ir.unit != units::raw) {
        SORVIK_LOG_DEBUG("invalid ir unit for TSL2561 lux calculation: expected raw unit, got {:02X} ({})",
                         code(ir.unit), unit_symbol(ir.unit, false, false));
        return;
    }
    const double c0 = ir_visible.to_double();
    const double c1 = ir.to_double();
    // With no light c0 is 0 and r becomes infinite or NaN. No branch below matches then, so the
    // result is 0 lux rather than an error. A ratio of 1.3 or more ends the same way.
    const double r = c1 / c0;
    double lux = 0;
    // Each limit belongs to the next branch, so r = 0.5 takes the second formula. Counts of 1000
    // and 300 give r = 0.3 and about 18.9 lux; 1000 and 700 give r = 0.7 and 12.8 - 10.71 = 2.09
    // lux.
    if (r < 0.5) {
        lux = 0.0304 * c0 - 0.062 * c0 * std::pow(r, 1.4);
    } else if (r < 0.61) {
        lux = 0.0224 * c0 - 0.031 * c1;
    } else if (r < 0.8) {
        lux = 0.0128 * c0 - 0.0153 * c1;
    } else if (r < 1.3) {
        lux = 0.00146 * c0 - 0.00112 * c1;
    }
    if (!deliver(out, lux, units::lux, chips::tsl2561_lux)) {
        SORVIK_LOG_WARNING("failed to convert unit to sensor default for tsl2561 calculation");
    }
}

void tsl2568_lux(quantity& out, const quantity& ir_visible, const quantity& ir, const quantity& ir_visible_16x,
                 const quantity& ir_16x) {
    // Saturation keeps the output's unit, so remember it before anything else is written.
    const unit previous_unit = out.unit;
    out = quantity{};
    if (forward_error(out, {&ir_visible, &ir, &ir_visible_16x, &ir_16x})) return;
    struct named {
        const quantity* q;
        const char* name;
    };
    for (const named& n : {named{&ir_visible, "ir_visible"}, named{&ir, "ir"}, named{&ir_visible_16x, "ir_visible_16x"},
                           named{&ir_16x, "ir_16x"}}) {
        if (n.q->unit != units::raw) {
            SORVIK_LOG_DEBUG("invalid {} unit for TSL2568 lux calculation: expected raw unit, got {:02X} ({})", n.name,
                             code(n.q->unit), unit_symbol(n.q->unit, false, false));
            return;
        }
    }
    double c0 = ir_visible.to_double();
    double c1 = ir.to_double();
    const double c0_16x = ir_visible_16x.to_double();
    const double c1_16x = ir_16x.to_double();
    // Low light: the 16x gain readings resolve better, unless they are unusable.
    if (c1 < tsl2568_low_limit && c0 < tsl2568_low_limit && c0_16x != tsl2568_unusable_16x &&
        c1_16x != tsl2568_unusable_16x) {
        // Both channels switch together, because the ratio below is meaningful just between
        // readings of the same gain. 16x counts of 16000 and 4800 become 1000 and 300, which gives
        // r = 0.3 and 7.63 - 3.093, about 4.54 lux.
        c0 = c0_16x * tsl2568_16x_scale;
        c1 = c1_16x * tsl2568_16x_scale;
    }
    // Tested after the choice of gain. A 16-bit count scaled by 1/16 is below 4097, so for such
    // counts a full-scale 65535 in the normal readings is what leads here.
    if (c0 > tsl2568_saturation || c1 > tsl2568_saturation) {
        SORVIK_LOG_WARNING("TSL2568 lux calculation saturated: ch0={}, ch1={}", c0, c1);
        out = quantity::from_error(previous_unit, quantity_error::saturated);
        return;
    }
    // As in tsl2561_lux(), a zero c0 matches no branch and gives 0 lux, and so does a ratio of
    // 0.85 or more.
    const double r = c1 / c0;
    double lux = 0;
    if (r < 0.35) {
        lux = 0.00763 * c0 - 0.01031 * c1;
    } else if (r < 0.5) {
        lux = 0.00817 * c0 - 0.01188 * c1;
    } else if (r < 0.6) {
        lux = 0.00723 * c0 - 0.01 * c1;
    } else if (r < 0.72) {
        lux = 0.00573 * c0 - 0.0075 * c1;
    } else if (r < 0.85) {
        lux = 0.00216 * c0 - 0.00254 * c1;
    }
    if (!deliver(out, lux, units::lux, chips::tsl2568_lux)) {
        SORVIK_LOG_WARNING("failed to convert unit to sensor default for tsl2568 calculation");
    }
}

// ---------------------------------------------------------------------------
// Channel set
// ---------------------------------------------------------------------------

namespace {

// Chip ids that can serve as one input of a formula. Their order within a set has no effect,
// because first_of() walks the device's channels and asks of each whether it is in the set.
constexpr chip_id temperature_set[] = {3, 7, 24, 32, 27, 178, 189};
constexpr chip_id humidity_set[] = {4, 8, 23, 25, 26, 179, 188};
constexpr chip_id tsl2561_ch0_set[] = {chips::tsl2561_ch0};
constexpr chip_id tsl2561_ch1_set[] = {chips::tsl2561_ch1};
constexpr chip_id tsl2568_ch0_set[] = {chips::tsl2568_ch0};
constexpr chip_id tsl2568_ch1_set[] = {chips::tsl2568_ch1};
constexpr chip_id tsl2568_ch0_16x_set[] = {chips::tsl2568_ch0_16x};
constexpr chip_id tsl2568_ch1_16x_set[] = {chips::tsl2568_ch1_16x};
constexpr chip_id pressure_set[] = {chips::ms5611_pressure, chips::atmospheric_pressure};
constexpr chip_id internal_temperature_set[] = {chips::internal_temperature};
constexpr chip_id internal_humidity_set[] = {chips::internal_humidity};

// The largest size_t, which cannot be the index of an element in a vector.
constexpr std::size_t no_channel = static_cast<std::size_t>(-1);

// Position of the first channel whose chip id is in the set. The index is a size_t so a
// device with more than 255 channels cannot wrap it.
std::size_t first_of(const std::vector<chip_id>& chip_ids, std::span<const chip_id> set) noexcept {
    // The channel list is the outer loop, so the device's order decides between several suitable
    // chips. For chip ids {189, 3} and temperature_set the result is 0, although 3 comes first in
    // the set.
    for (std::size_t i = 0; i < chip_ids.size(); ++i) {
        for (chip_id id : set) {
            if (chip_ids[i] == id) return i;
        }
    }
    return no_channel;
}

template <std::size_t N>
bool find_all(const std::vector<chip_id>& chip_ids, const std::array<std::span<const chip_id>, N>& sets,
              std::array<std::size_t, N>& found) noexcept {
    // Stops at the first input that is missing, which leaves the later entries of `found` unset by
    // this search. They may be used when the result is true.
    for (std::size_t k = 0; k < N; ++k) {
        found[k] = first_of(chip_ids, sets[k]);
        if (found[k] == no_channel) return false;
    }
    return true;
}

using two_input_formula = void (*)(quantity&, const quantity&, const quantity&);

}  // namespace

// Appends one element to each of the four output vectors, or to none of them when an input index
// lies beyond `values`. All inputs are checked before the first push_back, so the vectors cannot
// get out of step on that path.
void add_virtual_channel(const std::vector<bool>& flags, const std::vector<quantity>& values,
                         std::vector<chip_id>& out_chip_ids, std::vector<bool>& out_flags,
                         std::vector<quantity>& out_values, std::vector<virtual_updater>& out_updaters, chip_id id,
                         unit creation_unit, std::initializer_list<std::size_t> inputs, virtual_updater updater) {
    bool flag = false;
    for (std::size_t index : inputs) {
        if (index >= values.size()) {
            SORVIK_LOG_WARNING("virtual channel has no input channel {}", index);
            return;
        }
        // The virtual channel is flagged as soon as one of its inputs is. An index beyond a
        // shorter `flags` list counts as not flagged.
        flag = flag || (index < flags.size() && flags[index]);
    }
    out_chip_ids.push_back(id);
    out_flags.push_back(flag);
    // The placeholder is 0 in the creation unit until the updater first runs. The unit matters to
    // tsl2568_lux(), which reads it from the output before clearing it and puts it on a saturation
    // error.
    out_values.push_back(quantity(creation_unit, 0.0f));
    out_updaters.push_back(std::move(updater));
}

// Rebuilds all four output vectors from nothing. It stores the updaters without running them.
// Indices found in chip_ids are used on `values` and `flags`, so the three lists must describe the
// same channels in the same order.
void init_virtual_channels(const std::vector<chip_id>& chip_ids, const std::vector<bool>& flags,
                           const std::vector<quantity>& values, std::vector<chip_id>& out_chip_ids,
                           std::vector<bool>& out_flags, std::vector<quantity>& out_values,
                           std::vector<virtual_updater>& out_updaters, double reference_pressure) {
    out_chip_ids.clear();
    out_flags.clear();
    out_values.clear();
    out_updaters.clear();

    const auto add = [&](chip_id id, unit creation_unit, std::initializer_list<std::size_t> inputs,
                         virtual_updater updater) {
        add_virtual_channel(flags, values, out_chip_ids, out_flags, out_values, out_updaters, id, creation_unit, inputs,
                            std::move(updater));
    };

    const auto add_climate = [&](chip_id id, two_input_formula formula, std::span<const chip_id> t_set,
                                 std::span<const chip_id> rh_set) {
        std::array<std::size_t, 2> in{};
        if (!find_all<2>(chip_ids, {t_set, rh_set}, in)) return;
        // The size before the append is the index the new value will get. The updater keeps this
        // index and a reference to the vector, not a pointer to the element, so later growth of
        // the vector does no harm. Removing or reordering elements would make it write to the
        // wrong channel.
        const std::size_t k = out_values.size();
        add(id, units::celsius, {in[0], in[1]}, [&values, &out_values, formula, t = in[0], rh = in[1], k] {
            formula(out_values[k], values[t], values[rh]);
        });
    };

    // The order of these calls and of the blocks below is the order of the virtual channels. A
    // formula whose inputs are missing leaves no gap: the next channel takes its position.
    add_climate(chips::dew_point, dew_point, temperature_set, humidity_set);
    add_climate(chips::humidex, humidex, temperature_set, humidity_set);
    add_climate(chips::heat_index, heat_index, temperature_set, humidity_set);

    {
        std::array<std::size_t, 2> in{};
        if (find_all<2>(chip_ids, {tsl2561_ch0_set, tsl2561_ch1_set}, in)) {
            const std::size_t k = out_values.size();
            add(chips::tsl2561_lux, units::lux, {in[0], in[1]}, [&values, &out_values, c0 = in[0], c1 = in[1], k] {
                tsl2561_lux(out_values[k], values[c0], values[c1]);
            });
        }
    }
    {
        std::array<std::size_t, 4> in{};
        if (find_all<4>(chip_ids, {tsl2568_ch0_set, tsl2568_ch1_set, tsl2568_ch0_16x_set, tsl2568_ch1_16x_set}, in)) {
            const std::size_t k = out_values.size();
            add(chips::tsl2568_lux, units::lux, {in[0], in[1], in[2], in[3]}, [&values, &out_values, in, k] {
                tsl2568_lux(out_values[k], values[in[0]], values[in[1]], values[in[2]], values[in[3]]);
            });
        }
    }
    {
        const std::size_t p = first_of(chip_ids, pressure_set);
        if (p != no_channel) {
            const std::size_t k = out_values.size();
            // The reference pressure is copied into the updater, so a later change of the caller's
            // variable has no effect on it. An altitude already computed can be moved with
            // adjust_altitude().
            add(chips::altitude, units::meter, {p}, [&values, &out_values, p, k, reference_pressure] {
                altitude(out_values[k], values[p], reference_pressure);
            });
        }
    }
    // Uses the same dew_point() on the internal sensor pair. The result is delivered in the
    // default unit of chips::dew_point, since that id is fixed inside the formula.
    add_climate(chips::internal_dew_point, dew_point, internal_temperature_set, internal_humidity_set);
}

}  // namespace sorvik::protocol
