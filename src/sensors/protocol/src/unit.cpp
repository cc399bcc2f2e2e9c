/*
 * Turns unit text into unit codes, unit codes into symbols and categories, and measured values
 * from one unit into another of the same category. One constant table of units drives the symbols
 * and a category lookup built from it at compile time. Text parsing lowers the text and tries
 * groups of spelling rules, where the first match wins. Conversion goes from a quantity or point
 * through a category check to a converter for that category, which checks both units again before
 * computing. Converters write their result parameter only on success, and the silent flag
 * suppresses logging without changing the outcome.
 */
#include "sorvik/protocol/unit.hpp"

#include <array>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "protocol_log.hpp"

namespace sorvik::protocol {

namespace {

// One row of the unit table. Both symbols point at string literals, so they stay valid for the
// whole run. The category numbers are the ones unit_category_name switches on, so the two must be
// changed together.
struct unit_entry {
    unit code;
    const char* utf8;
    const char* ascii;
    unit_category category;
};

// Every listed unit; codes not here have the symbol "?" and category 0.
constexpr unit_entry unit_entries[] = {
    {units::raw, "(raw)", "(raw)", 0},
    {units::celsius, "°C", "degC", 1},
    {units::fahrenheit, "°F", "degF", 1},
    {units::kelvin, "K", "K", 1},
    {units::relative_humidity, "%RH", "%RH", 9},
    {units::pascal, "Pa", "Pa", 2},
    {units::kilopascal, "kPa", "kPa", 2},
    {units::hectopascal, "hPa", "hPa", 2},
    {units::bar, "bar", "bar", 2},
    {units::technical_atmosphere, "at", "at", 2},
    {units::atmosphere, "atm", "atm", 2},
    {units::torr, "Torr", "Torr", 2},
    {units::psi, "psi", "psi", 2},
    {units::inch_of_mercury, "inHg", "inHg", 2},
    {units::percent, "%", "%", 8},
    {units::ppm, "ppm", "ppm", 8},
    {units::ppb, "ppb", "ppb", 8},
    {units::microgram_per_cubic_meter, "μg/m³", "ug/m^3", 8},
    {units::count_per_cubic_centimeter, "#/cm³", "#/cm^3", 8},
    {units::volt, "V", "V", 4},
    {units::millivolt, "mV", "mV", 4},
    {units::ampere, "A", "A", 5},
    {units::milliampere, "mA", "mA", 5},
    {units::kilowatt, "kW", "kW", 6},
    {units::watt, "W", "W", 6},
    {units::milliwatt, "mW", "mW", 6},
    {units::lux, "lx", "lx", 10},
    {units::microwatt_per_square_centimeter, "μW/cm²", "uW/cm^2", 10},
    {units::meter_per_second, "m/sec", "m/sec", 0},
    {units::millihertz, "mHz", "mHz", 3},
    {units::hertz, "Hz", "Hz", 3},
    {units::kilohertz, "kHz", "kHz", 3},
    {units::megahertz, "MHz", "MHz", 3},
    {units::rpm, "rpm", "rpm", 3},
    {units::meter, "m", "m", 7},
    {units::decimeter, "dm", "dm", 7},
    {units::centimeter, "cm", "cm", 7},
    {units::millimeter, "mm", "mm", 7},
    {units::micrometer, "μm", "um", 7},
    {units::mil, "mil", "mil", 7},
    {units::inch, "in", "in", 7},
    {units::foot, "ft", "ft", 7},
    {units::yard, "yd", "yd", 7},
    {units::arbitrary, "arb.unit", "arb.unit", 0},
};

// The table starts out zeroed, which is what gives unlisted codes category 0. A listed code of 256
// or more would index past the array and stop the constant evaluation, so it fails the build. If a
// code were listed twice, the last row would set the category here, while find_unit returns the
// first.
constexpr std::array<unit_category, 256> make_category_table() {
    std::array<unit_category, 256> table{};
    for (const auto& e : unit_entries) table[e.code] = e.category;
    return table;
}
// Being a compile-time constant, the table can be used from other static initialisers without any
// ordering concern.
constexpr auto category_table = make_category_table();

// Linear scan that returns a pointer into static storage, or nullptr for an unlisted code. Callers
// here turn nullptr into the symbol "?".
const unit_entry* find_unit(unit code) noexcept {
    for (const auto& e : unit_entries) {
        if (e.code == code) return &e;
    }
    return nullptr;
}

// Folds only the ASCII letters, independent of locale. Bytes of multi-byte UTF-8 characters fall
// outside A to Z and stay as they are, so "°C" becomes "°c" and "μW/cm²" becomes "μw/cm²". Rules
// compared with the lowered text must therefore be written in lower case.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Accepted spellings for one unit code. The initializer_list does not own its elements; their
// backing array is a temporary, so rules are written inline in the matching call and must not be
// kept after it.
struct parse_rule {
    std::initializer_list<std::string_view> texts;
    unit code;
};

// Compares the whole text, never a prefix, so "at" and "atm" can sit in the same group in either
// order. An empty list matches nothing.
bool match(std::string_view text, std::initializer_list<std::string_view> texts) {
    for (auto t : texts) {
        if (t == text) return true;
    }
    return false;
}

// The first rule that lists the text decides the unit. When none does, out keeps its former value,
// which lets callers try several groups in turn with the same variable.
bool match_rules(std::string_view text, std::initializer_list<parse_rule> rules, unit& out) {
    for (const auto& r : rules) {
        if (match(text, r.texts)) {
            out = r.code;
            return true;
        }
    }
    return false;
}

// Tries a group of rules, then the "keep the sensor's unit" words.
bool match_group(std::string_view lowered, std::initializer_list<parse_rule> rules, unit& out) {
    // The group's own spellings take precedence over the two default words. Since each category's
    // matcher ends here, "default" is accepted whatever category the caller asked for.
    if (match_rules(lowered, rules, out)) return true;
    if (match(lowered, {"sensor_default", "default"})) {
        out = units::sensor_default;
        return true;
    }
    return false;
}

// Frequency names are compared with their case, as listed.
bool match_frequency(std::string_view text, std::string_view lowered, unit& out) {
    // Lowering the text would merge "mHz" with "MHz", a factor of a billion apart, so the original
    // text is compared here. All-lower-case "mhz" is listed as millihertz, while "Mhz" is
    // megahertz. Mixed spellings that are not listed, such as "Hertz", do not match.
    if (match_rules(text,
                    {{{"mHz", "mhz", "mHZ", "mhZ", "millihz", "MILLIHZ"}, units::millihertz},
                     {{"Hz", "hz", "HZ", "hZ", "hertz", "HERTZ"}, units::hertz},
                     {{"kHz", "khz", "KHZ", "kHZ", "Khz", "kilohertz", "KILOHERTZ"}, units::kilohertz},
                     {{"MHz", "MHZ", "Mhz", "megahertz", "MEGAHERTZ"}, units::megahertz},
                     {{"Rpm", "rpm", "RPM", "rPM", "RpM"}, units::rpm}},
                    out)) {
        return true;
    }
    // The rule list is empty because the names were already tried above. This call only checks the
    // default words, and uses the lowered text so that "Default" is accepted too.
    return match_group(lowered, {}, out);
}

// Single letters are accepted here, and unit_from_string tries this group before the others except
// frequency, so a bare "C", "F" or "K" reads as a temperature when no category is given.
bool match_temperature(std::string_view lowered, unit& out) {
    return match_group(lowered,
                       {{{"c", "°c", "celsius"}, units::celsius},
                        {{"fahrenheit", "f", "°f"}, units::fahrenheit},
                        {{"kelvin", "k"}, units::kelvin}},
                       out);
}

// Spellings are matched after lowering, so "hPa" arrives as "hpa" and "inHg" as "inhg". The form
// with a space, "in hg", must have exactly one space, because nothing trims or collapses blanks.
bool match_pressure(std::string_view lowered, unit& out) {
    return match_group(lowered,
                       {{{"pa", "pascal"}, units::pascal},
                        {{"kpa", "kilopascal"}, units::kilopascal},
                        {{"hpa", "hectopascal"}, units::hectopascal},
                        {{"bar"}, units::bar},
                        {{"at"}, units::technical_atmosphere},
                        {{"atm", "atmosphere"}, units::atmosphere},
                        {{"torr"}, units::torr},
                        {{"psi"}, units::psi},
                        {{"inhg", "in hg"}, units::inch_of_mercury}},
                       out);
}

bool match_voltage(std::string_view lowered, unit& out) {
    return match_group(
        lowered, {{{"v", "volt", "volts"}, units::volt}, {{"mv", "millivolt", "millivolts"}, units::millivolt}}, out);
}

bool match_current(std::string_view lowered, unit& out) {
    return match_group(
        lowered, {{{"a", "amp", "amps"}, units::ampere}, {{"ma", "milliamp", "milliamps"}, units::milliampere}}, out);
}

bool match_power(std::string_view lowered, unit& out) {
    return match_group(lowered,
                       {{{"kw", "kilowatt", "kilowatts"}, units::kilowatt},
                        {{"w", "watt", "watts"}, units::watt},
                        {{"mw", "milliwatt", "milliwatts"}, units::milliwatt}},
                       out);
}

// The form with "μ" has to match byte for byte, since lowering leaves that character alone; "um"
// is the plain ASCII alternative.
bool match_length(std::string_view lowered, unit& out) {
    return match_group(lowered,
                       {{{"m", "meter", "meters"}, units::meter},
                        {{"dm", "decimeter", "decimeters"}, units::decimeter},
                        {{"cm", "centimeter", "centimeters"}, units::centimeter},
                        {{"mm", "millimeter", "millimeters"}, units::millimeter},
                        {{"μm", "um", "micrometer", "micrometers"}, units::micrometer},
                        {{"mil"}, units::mil},
                        {{"in", "inch", "inches"}, units::inch},
                        {{"ft", "feet", "foot"}, units::foot},
                        {{"yd", "yard", "yards"}, units::yard}},
                       out);
}

// Claims "%" as per cent. Relative humidity lists the same text, so which unit "%" yields depends
// on the category passed to unit_from_string, or on the order of the groups when it is 0.
bool match_concentration(std::string_view lowered, unit& out) {
    return match_group(lowered,
                       {{{"%", "percent"}, units::percent},
                        {{"ppm"}, units::ppm},
                        {{"ppb"}, units::ppb},
                        {{"μg/m³", "ug/m^3"}, units::microgram_per_cubic_meter},
                        {{"#/cm³", "#/cm^3"}, units::count_per_cubic_centimeter}},
                       out);
}

bool match_light_intensity(std::string_view lowered, unit& out) {
    return match_group(
        lowered,
        {{{"lx", "lux"}, units::lux}, {{"μw/cm²", "uw/cm^2", "uw/cm2"}, units::microwatt_per_square_centimeter}}, out);
}

// "%" means relative humidity only when the caller asks for that category. With category 0 the
// concentration group has already taken it, but "rh" and "%rh" still get this far.
bool match_relative_humidity(std::string_view lowered, unit& out) {
    return match_group(lowered, {{{"%", "rh", "%rh", "relative humidity"}, units::relative_humidity}}, out);
}

// Symbol for log messages: the full UTF-8 form, or "?" for codes without a table row.
std::string symbol_of(unit code) {
    const auto* e = find_unit(code);
    return e ? e->utf8 : "?";
}

// The two argument checks every per-category converter starts with.
bool check_units(const char* what, unit_category category, unit from, unit to, bool silent) {
    // The source is checked first, so when both units are wrong only the source is reported.
    // Unlisted codes have category 0 and are refused by every converter, as none of them passes 0
    // as its category.
    if (category_of_unit(from) != category) {
        if (!silent) {
            SORVIK_LOG_WARNING("Invalid {} conversion: source unit {:02X} ({}) is not a {} unit", what,
                               static_cast<unsigned>(from), symbol_of(from), what);
        }
        return false;
    }
    if (category_of_unit(to) != category) {
        if (!silent) {
            SORVIK_LOG_WARNING("Invalid {} conversion: destination unit {:02X} ({}) is not a {} unit", what,
                               static_cast<unsigned>(to), symbol_of(to), what);
        }
        return false;
    }
    return true;
}

// Pascals per one unit. Other codes also get 1.0, so callers must have passed check_units first.
// Example: 1 bar is 100000 Pa, and dividing by the psi factor 6894.76 gives about 14.504 psi.
double pressure_factor(unit code) noexcept {
    switch (code) {
    case units::kilopascal: return 1000.0;
    case units::hectopascal: return 100.0;
    case units::bar: return 100000.0;
    case units::technical_atmosphere: return 98066.5;
    case units::atmosphere: return 101325.0;
    case units::torr: return 133.322;
    case units::psi: return 6894.76;
    case units::inch_of_mercury: return 3386.39;
    default: return 1.0;  // Pa
    }
}

// First half of a conversion through hertz. The default covers hertz itself and would pass through
// a foreign code unchanged, so the category must be checked beforehand.
double frequency_to_hz(double v, unit code) noexcept {
    switch (code) {
    case units::millihertz: return v / 1000.0;
    case units::kilohertz: return v * 1000.0;
    case units::megahertz: return v * 1000000.0;
    case units::rpm: return v / 60.0;
    default: return v;
    }
}

// Inverse of frequency_to_hz; a unit added to one switch needs its case in the other. Example:
// 1200 rpm becomes 20 Hz there and 0.02 kHz here.
double frequency_from_hz(double v, unit code) noexcept {
    switch (code) {
    case units::millihertz: return v * 1000.0;
    case units::kilohertz: return v / 1000.0;
    case units::megahertz: return v / 1000000.0;
    case units::rpm: return v * 60.0;
    default: return v;
    }
}

double length_to_m(double v, unit code) noexcept {
    switch (code) {
    case units::decimeter: return v / 10.0;
    case units::centimeter: return v / 100.0;
    case units::millimeter: return v / 1000.0;
    case units::micrometer: return v / 1000000.0;
    case units::mil: return v * 0.0000254;
    case units::inch: return v * 0.0254;
    case units::foot: return v * 0.3048;
    case units::yard: return v * 0.9144;
    default: return v;
    }
}

double length_from_m(double v, unit code) noexcept {
    switch (code) {
    case units::decimeter: return v * 10.0;
    case units::centimeter: return v * 100.0;
    case units::millimeter: return v * 1000.0;
    case units::micrometer: return v * 1000000.0;
    case units::mil: return v / 0.0000254;
    case units::inch: return v / 0.0254;
    case units::foot: return v / 0.3048;
    case units::yard: return v / 0.9144;
    default: return v;
    }
}

// Mass or particle count per volume. Turning these into a ratio such as ppm needs facts about the
// substance that a unit code does not carry, so convert_concentration refuses them.
bool is_mass_or_number(unit code) noexcept {
    return code == units::microgram_per_cubic_meter || code == units::count_per_cubic_centimeter;
}

}  // namespace

// The compact cases are settled before the table lookup. Relative humidity shortens to "%" in both
// encodings, while the degree units lose their prefix only in ASCII, so compact UTF-8 Celsius is
// still "°C". A compact "%" reads back as relative humidity only if that category is given to
// unit_from_string.
std::string unit_symbol(unit code, bool ascii, bool compact) {
    if (compact) {
        if (code == units::relative_humidity) return "%";
        if (ascii && code == units::celsius) return "C";
        if (ascii && code == units::fahrenheit) return "F";
    }
    const auto* e = find_unit(code);
    if (e == nullptr) return "?";
    return ascii ? e->ascii : e->utf8;
}

nlohmann::json unit_symbol_json(unit code) { return nlohmann::json(unit_symbol(code, false, false)); }

// Plain array lookup with no range check: the code must be below 256.
unit_category category_of_unit(unit code) noexcept { return category_table[code]; }

// Category 0 is a real value, "unknown", used for units such as raw that have no conversions.
// Numbers above 10 give "invalid_category" instead.
std::string unit_category_name(unit_category category) {
    switch (category) {
    case 0: return "unknown";
    case 1: return "temperature";
    case 2: return "pressure";
    case 3: return "frequency";
    case 4: return "voltage";
    case 5: return "current";
    case 6: return "power";
    case 7: return "length";
    case 8: return "concentration";
    case 9: return "relative_humidity";
    case 10: return "light_intensity";
    default: return "invalid_category";
    }
}

// Returns units::none when the text is not recognised. Category 0 means any category; another
// value restricts the match to that group and the default words. Blanks are not trimmed.
unit unit_from_string(unit_category category, std::string_view text) {
    if (text.empty()) return units::none;
    // Without this test an out-of-range category would fall through to the default of the switch
    // below and be parsed as if any category were allowed.
    if (category > unit_categories::light_intensity) return units::none;
    const std::string lowered = ascii_lower(text);
    unit out = units::none;

    // Frequency comes first and is the one group given the original text. With category 0 a failed
    // match moves on to the next group, while an explicit frequency request ends here with none.
    if (category == 0 || category == unit_categories::frequency) {
        if (match_frequency(text, lowered, out)) return out;
        if (category == unit_categories::frequency) return units::none;
    }
    if (category == 0 || category == unit_categories::temperature) {
        if (match_temperature(lowered, out)) return out;
        if (category == unit_categories::temperature) return units::none;
    }

    // An explicit category ends in one of these returns, so the code after the switch runs for
    // category 0.
    switch (category) {
    case unit_categories::pressure: return match_pressure(lowered, out) ? out : units::none;
    case unit_categories::voltage: return match_voltage(lowered, out) ? out : units::none;
    case unit_categories::current: return match_current(lowered, out) ? out : units::none;
    case unit_categories::power: return match_power(lowered, out) ? out : units::none;
    case unit_categories::length: return match_length(lowered, out) ? out : units::none;
    case unit_categories::concentration: return match_concentration(lowered, out) ? out : units::none;
    case unit_categories::relative_humidity: return match_relative_humidity(lowered, out) ? out : units::none;
    case unit_categories::light_intensity: return match_light_intensity(lowered, out) ? out : units::none;
    default: break;
    }

    // Any category: the groups in a fixed order, first match wins ("%" is per cent here).
    if (match_pressure(lowered, out) || match_voltage(lowered, out) || match_current(lowered, out) ||
        match_power(lowered, out) || match_length(lowered, out) || match_concentration(lowered, out) ||
        match_light_intensity(lowered, out) || match_relative_humidity(lowered, out)) {
        return out;
    }
    // These units belong to no convertible category, so they are recognised only when the caller
    // accepts any. The hexcolor code has no row in unit_entries, so its symbol comes out as "?".
    if (match(lowered, {"raw", "(raw)"})) return units::raw;
    if (match(lowered, {"m/sec", "meter/sec", "meters/sec"})) return units::meter_per_second;
    if (match(lowered, {"arb.unit", "arbitrary"})) return units::arbitrary;
    if (match(lowered, {"hexcolor", "hex"})) return units::hexcolor;
    return units::none;
}

namespace {
// Rounding in the scale offsets must not refuse absolute zero itself.
constexpr double absolute_zero_slack = 1e-9;

// Used only for the absolute zero test. Any unit other than Celsius or Fahrenheit is taken as
// already in kelvin, so the caller must have checked the category.
double kelvin_of(double value, unit u) noexcept {
    if (u == units::celsius) return value + 273.15;
    if (u == units::fahrenheit) return (value + 459.67) / 1.8;
    return value;
}
}  // namespace

// Converts directly between each pair of scales instead of through a common base. Fails, with
// result untouched, for a foreign unit or for a value below absolute zero that needs a change of
// scale.
bool convert_temperature(double& result, double value, unit from, unit to, bool silent) {
    if (!check_units("temperature", unit_categories::temperature, from, to, silent)) return false;
    // Equal units return before the absolute zero test, so such a value is passed on unchanged
    // even if it is physically impossible.
    if (from == to) {
        result = value;
        return true;
    }
    // Kept in a local until the range test has passed, so that a refused value never reaches
    // result. Examples: 25 °C gives 77 °F, and 300 K gives 540 - 459.67 = 80.33 °F in the last
    // branch. That branch relies on there being just three temperature units; a fourth would land
    // in it.
    double converted = 0.0;
    if (from == units::celsius && to == units::fahrenheit) {
        converted = value * 1.8 + 32.0;
    } else if (from == units::fahrenheit && to == units::celsius) {
        converted = (value - 32.0) / 1.8;
    } else if (from == units::celsius && to == units::kelvin) {
        converted = value + 273.15;
    } else if (from == units::kelvin && to == units::celsius) {
        converted = value - 273.15;
    } else if (from == units::fahrenheit && to == units::kelvin) {
        converted = (value + 459.67) / 1.8;
    } else {  // K -> °F
        converted = value * 1.8 - 459.67;
    }
    // Below absolute zero there is no temperature to express in another scale.
    if (kelvin_of(value, from) < -absolute_zero_slack) {
        if (!silent) {
            SORVIK_LOG_WARNING("temperature {} {} is below absolute zero: not converted", value, symbol_of(from));
        }
        return false;
    }
    // A NaN input also arrives here, since its comparison with the limit is false, and it yields
    // NaN with a return of true.
    result = converted;
    return true;
}

bool convert_pressure(double& result, double value, unit from, unit to, bool silent) {
    if (!check_units("pressure", unit_categories::pressure, from, to, silent)) return false;
    // Skipping the arithmetic for equal units returns the value exactly, without rounding from a
    // multiply and divide.
    if (from == to) {
        result = value;
        return true;
    }
    // Going through pascals needs one factor per unit instead of one per pair. Example: 1 atm is
    // 101325 Pa, then 101.325 kPa.
    const double pa = value * pressure_factor(from);
    result = pa / pressure_factor(to);
    return true;
}

bool convert_frequency(double& result, double value, unit from, unit to, bool silent) {
    if (!check_units("frequency", unit_categories::frequency, from, to, silent)) return false;
    if (from == to) {
        result = value;
        return true;
    }
    result = frequency_from_hz(frequency_to_hz(value, from), to);
    return true;
}

// The category holds two units, so once they differ the source alone fixes the direction: 1.5 V
// gives 1500 mV, and otherwise millivolts are divided by 1000. A third voltage unit would need a
// new branch.
bool convert_voltage(double& result, double value, unit from, unit to, bool silent) {
    if (!check_units("voltage", unit_categories::voltage, from, to, silent)) return false;
    if (from == to) {
        result = value;
    } else if (from == units::volt) {
        result = value * 1000.0;
    } else {
        result = value / 1000.0;
    }
    return true;
}

// Same two-unit scheme as convert_voltage: a source in amperes is multiplied by 1000, the
// remaining case is milliamperes to amperes.
bool convert_current(double& result, double value, unit from, unit to, bool silent) {
    if (!check_units("current", unit_categories::current, from, to, silent)) return false;
    if (from == to) {
        result = value;
    } else if (from == units::ampere) {
        result = value * 1000.0;
    } else {
        result = value / 1000.0;
    }
    return true;
}

// Each branch knows its source and that the target differs, so testing for one target leaves a
// single other. Example: 250 mW to kW takes the last branch and gives 0.00025.
bool convert_power(double& result, double value, unit from, unit to, bool silent) {
    if (!check_units("power", unit_categories::power, from, to, silent)) return false;
    if (from == to) {
        result = value;
    } else if (from == units::kilowatt) {
        result = to == units::watt ? value * 1000.0 : value * 1000000.0;
    } else if (from == units::watt) {
        result = to == units::kilowatt ? value / 1000.0 : value * 1000.0;
    } else {  // mW
        result = to == units::watt ? value / 1000.0 : value / 1000000.0;
    }
    return true;
}

bool convert_length(double& result, double value, unit from, unit to, bool silent) {
    if (!check_units("length", unit_categories::length, from, to, silent)) return false;
    if (from == to) {
        result = value;
        return true;
    }
    result = length_from_m(length_to_m(value, from), to);
    return true;
}

bool convert_concentration(double& result, double value, unit from, unit to, bool silent) {
    if (!check_units("concentration", unit_categories::concentration, from, to, silent)) return false;
    if (from == to) {
        result = value;
        return true;
    }
    // Tested after the equal-unit return, so a mass or count concentration may still be converted
    // to itself. Past both refusals only per cent, ppm and ppb remain.
    if (is_mass_or_number(from)) {
        if (!silent) {
            SORVIK_LOG_WARNING("Invalid concentration conversion: unknown source unit {} to destination unit {}",
                               static_cast<unsigned>(from), static_cast<unsigned>(to));
        }
        return false;
    }
    if (is_mass_or_number(to)) {
        if (!silent) {
            SORVIK_LOG_WARNING("Invalid concentration conversion: source unit {} to unknown destination unit {}",
                               static_cast<unsigned>(from), static_cast<unsigned>(to));
        }
        return false;
    }
    // Goes through ppm, and a ppm source skips both adjustments. Example: 0.04 % becomes 400 ppm,
    // then 400000 ppb.
    double ppm = value;
    if (from == units::ppb) ppm = value / 1000.0;
    if (from == units::percent) ppm = value * 10000.0;
    if (to == units::ppb) {
        result = ppm * 1000.0;
    } else if (to == units::percent) {
        result = ppm / 10000.0;
    } else {
        result = ppm;
    }
    return true;
}

// Succeeds only for equal units. Lux is weighted by the eye's response and μW/cm² is radiant
// power, so the ratio between them depends on the light's spectrum.
bool convert_light_intensity(double& result, double value, unit from, unit to, bool silent) {
    if (!check_units("light intensity", unit_categories::light_intensity, from, to, silent)) return false;
    if (from == to) {
        result = value;
        return true;
    }
    if (!silent) {
        SORVIK_LOG_WARNING("Light intensity conversion not supported between {} and {} (different measurement types)",
                           symbol_of(from), symbol_of(to));
    }
    return false;
}

// Picks the converter by category. On a false return result has not been written, so callers must
// not read it without checking.
bool convert_value(double& result, double value, unit from, unit to, bool silent) {
    const unit_category cf = category_of_unit(from);
    const unit_category ct = category_of_unit(to);
    // Unknown categories have to be refused before the two are compared. Otherwise raw and m/sec,
    // both category 0, would count as matching and the default case would copy the value across
    // unchanged.
    if (cf == unit_categories::unknown) {
        if (!silent) SORVIK_LOG_WARNING("cannot convert from unknown unit source category({})", unit_category_name(cf));
        return false;
    }
    if (ct == unit_categories::unknown) {
        if (!silent)
            SORVIK_LOG_WARNING("cannot convert to unknown unit destination category({})", unit_category_name(ct));
        return false;
    }
    if (cf != ct) {
        if (!silent) {
            SORVIK_LOG_WARNING("source({}) and destination({}) categories are not matching", unit_category_name(cf),
                               unit_category_name(ct));
        }
        return false;
    }
    switch (cf) {
    case unit_categories::temperature: return convert_temperature(result, value, from, to, silent);
    case unit_categories::pressure: return convert_pressure(result, value, from, to, silent);
    case unit_categories::frequency: return convert_frequency(result, value, from, to, silent);
    case unit_categories::voltage: return convert_voltage(result, value, from, to, silent);
    case unit_categories::current: return convert_current(result, value, from, to, silent);
    case unit_categories::power: return convert_power(result, value, from, to, silent);
    case unit_categories::length: return convert_length(result, value, from, to, silent);
    case unit_categories::concentration: return convert_concentration(result, value, from, to, silent);
    case unit_categories::light_intensity: return convert_light_intensity(result, value, from, to, silent);
    // A new category without a case above would also end here and have its values copied without
    // conversion.
    default:  // relative humidity: a single unit
        result = value;
        return true;
    }
}

// Does not signal failure: the original quantity comes back, so a caller that needs to know must
// compare the unit of the returned value with the one requested.
quantity convert_quantity(const quantity& q, unit to, bool silent) {
    // Nothing to convert: no target was named, the sensor's own unit was asked for, the quantity
    // holds an error, or the unit already fits. Returning here also lets units without a category,
    // such as raw, pass when the target is the same.
    if (to == units::none || to == units::sensor_default || q.is_error() || to == q.unit) return q;
    double converted = 0.0;
    if (convert_value(converted, q.to_double(), q.unit, to, silent)) {
        // The arithmetic runs in double and is narrowed to float only for the stored quantity.
        return quantity(to, static_cast<float>(converted));
    }
    // This follows the warning already logged by convert_value and adds which quantity was
    // affected.
    if (!silent) SORVIK_LOG_WARNING("failed to convert quantity({}) to unit({})", quantity_to_string(q), symbol_of(to));
    return q;
}

// Converts both coordinates with the same pair of units, and treats an unset point as a failure.
bool convert_point(point& result, const point& p, unit from, unit to, bool silent) {
    if (p.is_unset()) {
        if (!silent) SORVIK_LOG_TRACE("unable to convert invalid value");
        return false;
    }
    // Both coordinates go into locals first, so a failure on y cannot leave result half converted.
    // It also means result and p may be the same object.
    double x = 0.0;
    double y = 0.0;
    if (!convert_value(x, p.x, from, to, silent)) {
        if (!silent) {
            SORVIK_LOG_TRACE("failed to convert point x({}) from unit {:02X} to {:02X}", p.x,
                             static_cast<unsigned>(from), static_cast<unsigned>(to));
        }
        return false;
    }
    if (!convert_value(y, p.y, from, to, silent)) {
        if (!silent) {
            SORVIK_LOG_TRACE("failed to convert point y({}) from unit {:02X} to {:02X}", p.y,
                             static_cast<unsigned>(from), static_cast<unsigned>(to));
        }
        return false;
    }
    result = point(x, y);
    return true;
}

}  // namespace sorvik::protocol
