/*
 * Checks unit codes from four sides: code to symbol, code to category, text to code, and
 * conversion of plain values, quantities and points. The table units_by_category is indexed by
 * category number; one test holds category_of_unit against it and another walks it to pair units
 * that belong together. Parsing is also run on the symbols that unit_symbol produces, so a changed
 * symbol can break the parser tests as well. A failed conversion must return false, leave the
 * caller's result alone and explain itself in the log unless the last argument silences it;
 * log_capture collects those lines while it is in scope.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sorvik/test_support/log_capture.hpp"
#include "sorvik/protocol/unit.hpp"

using namespace sorvik::protocol;
using sorvik::test_support::log_capture;

namespace {

// Every unit code with a category, by category.
const std::vector<std::vector<unit>> units_by_category = {
    {},
    {0x01, 0x02, 0x03},
    {0x09, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17},
    {0x50, 0x51, 0x52, 0x53, 0x55},
    {0x20, 0x23},
    {0x25, 0x28},
    {0x29, 0x2A, 0x2D},
    {0x60, 0x61, 0x62, 0x63, 0x64, 0x69, 0x6A, 0x6B, 0x6C},
    {0x19, 0x1A, 0x1B, 0x1C, 0x1D},
    {0x04},
    {0x30, 0x31},
};

}  // namespace

// The second argument asks for plain ASCII and the third for a shorter form. For 0x01 the short
// flag matters just in combination with ASCII, turning "degC" into "C", while for 0x04 it drops
// the "RH" in both spellings. Leaving both arguments out gives the non-ASCII long form.
TEST(UnitSymbol, Forms) {
    EXPECT_EQ(unit_symbol(0x01, false, false), "°C");
    EXPECT_EQ(unit_symbol(0x01, true, false), "degC");
    EXPECT_EQ(unit_symbol(0x01, false, true), "°C");
    EXPECT_EQ(unit_symbol(0x01, true, true), "C");
    EXPECT_EQ(unit_symbol(0x02, true, true), "F");
    EXPECT_EQ(unit_symbol(0x04, false, false), "%RH");
    EXPECT_EQ(unit_symbol(0x04, false, true), "%");
    EXPECT_EQ(unit_symbol(0x04, true, true), "%");
    EXPECT_EQ(unit_symbol(0x1C), "μg/m³");
    EXPECT_EQ(unit_symbol(0x1C, true), "ug/m^3");
    EXPECT_EQ(unit_symbol(0x1D, true), "#/cm^3");
    EXPECT_EQ(unit_symbol(0x31), "μW/cm²");
    EXPECT_EQ(unit_symbol(0x31, true), "uW/cm^2");
    EXPECT_EQ(unit_symbol(0x64), "μm");
    EXPECT_EQ(unit_symbol(0x64, true), "um");
    EXPECT_EQ(unit_symbol(0x00), "(raw)");
    EXPECT_EQ(unit_symbol(0x70), "arb.unit");
    EXPECT_EQ(unit_symbol(0x40), "m/sec");
    // 0x90 has no symbol although the parser returns it for "hex", so the mapping between text and
    // code is not symmetrical for that code.
    for (unit u : {0x90, 0xFE, 0xFF, 0x05}) EXPECT_EQ(unit_symbol(static_cast<unit>(u)), "?") << u;
    EXPECT_EQ(unit_symbol_json(0x09), nlohmann::json("Pa"));
    // The micro sign is U+03BC (CE BC), not U+00B5.
    EXPECT_EQ(unit_symbol(0x64).substr(0, 2), "\xCE\xBC");
}

TEST(UnitCategory, OfEveryCode) {
    int with_category = 0;
    // The counter is an int so that it can reach 256 and end the loop even if unit is a one-byte
    // type.
    for (int code = 0; code < 256; ++code) {
        const unit_category c = category_of_unit(static_cast<unit>(code));
        if (c != 0) {
            ++with_category;
            // Using at() makes a category beyond the table throw instead of reading past its end.
            const auto& list = units_by_category.at(c);
            EXPECT_NE(std::find(list.begin(), list.end(), code), list.end()) << code;
        }
    }
    // The search above proves that a code with a category stands in the right list; this count
    // proves that no listed code was missed. The lists hold 3+9+5+2+2+3+9+5+1+2 = 41 codes, so
    // adding a unit means changing both the table and this number.
    EXPECT_EQ(with_category, 41);
    // These codes can be parsed from text, yet they belong to no category, which is why converting
    // from 0x70 fails further down.
    for (unit u : {0x00, 0x40, 0x70, 0x90, 0xFE, 0xFF}) EXPECT_EQ(category_of_unit(u), 0) << int(u);
    EXPECT_EQ(unit_category_name(0), "unknown");
    EXPECT_EQ(unit_category_name(9), "relative_humidity");
    EXPECT_EQ(unit_category_name(10), "light_intensity");
    // The table has entries 0 to 10, so 11 is the first number past the last category.
    EXPECT_EQ(unit_category_name(11), "invalid_category");
}

// Category 0 searches all units. Letter case is mostly ignored, but it decides between "mhz"
// (0x50) and "MHz" (0x53), which the conversion factors put 1000 x 1000000 = 10^9 apart; a mixed
// form such as "MhZ" is refused rather than guessed. Blanks are not trimmed, so " C" is unknown,
// and a bare "%" means 0x19 here, not humidity.
TEST(UnitParse, AnyCategory) {
    const std::pair<const char*, unit> cases[] = {
        {"", 0xFE},          {"default", 0xFF}, {"DeFaUlT", 0xFF}, {"sensor_default", 0xFF},
        {"%", 0x19},         {"°C", 0x01},      {"C", 0x01},       {"celsius", 0x01},
        {"degC", 0xFE},      {"degF", 0xFE},    {"F", 0x02},       {"°F", 0x02},
        {"K", 0x03},         {"in hg", 0x17},   {"inHg", 0x17},    {"uw/cm2", 0x31},
        {"μW/cm²", 0x31},    {"kPa", 0x10},     {"Pa", 0x09},      {"rh", 0x04},
        {"%RH", 0x04},       {"mhz", 0x50},     {"MHz", 0x53},     {"MhZ", 0xFE},
        {"RPM", 0x55},       {"raw", 0x00},     {"(raw)", 0x00},   {"m/sec", 0x40},
        {"arbitrary", 0x70}, {"hex", 0x90},     {"unknown", 0xFE}, {"?", 0xFE},
        {"bogus", 0xFE},     {" C", 0xFE},      {"μg/m³", 0x1C},   {"mil", 0x69},
        {"feet", 0x6B},      {"at", 0x13},      {"atm", 0x14},     {"A", 0x25},
    };
    for (const auto& [text, code] : cases) EXPECT_EQ(unit_from_string(0, text), code) << text;
}

// A category narrows the search and settles ambiguous text: "%" is 0x04 in category 9 but 0x19 in
// category 8, and "MHZ" is accepted in category 3. A unit of another category gives 0xFE. The
// default words work in the real categories tried here, but category 11 does not exist, so even
// "default" is unknown there.
TEST(UnitParse, WithinCategory) {
    struct test_case {
        unit_category category;
        const char* text;
        unit code;
    };
    const test_case cases[] = {
        {9, "%", 0x04},
        {9, "relative humidity", 0x04},
        {3, "mhz", 0x50},
        {3, "MHZ", 0x53},
        {3, "kPa", 0xFE},
        {3, "DEFAULT", 0xFF},
        {7, "kPa", 0xFE},
        {7, "um", 0x64},
        {2, "SENSOR_DEFAULT", 0xFF},
        {11, "default", 0xFE},
        {11, "C", 0xFE},
        {1, "k", 0x03},
        {1, "Pa", 0xFE},
        {8, "%", 0x19},
        {10, "lux", 0x30},
        {4, "MV", 0x23},
        {5, "milliamps", 0x28},
        {6, "kW", 0x29},
        {2, "C", 0xFE},
        {0, "Hz", 0x51},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unit_from_string(c.category, c.text), c.code) << c.text << " in " << int(c.category);
}

TEST(UnitParse, EverySymbolParsesBackExceptTheListedOnes) {
    for (int code = 0; code < 256; ++code) {
        const unit u = static_cast<unit>(code);
        for (bool ascii : {false, true}) {
            const std::string symbol = unit_symbol(u, ascii, false);
            // These texts cannot come back: "?" stands for codes without a symbol, and the parser
            // answers 0xFE to "degC" and "degF".
            if (symbol == "?" || symbol == "degC" || symbol == "degF") continue;
            // The condition covers the whole && expression. Without a category a bare "%" resolves
            // to 0x19, so that is the expected code even if the symbol came from 0x04.
            const unit expected = (u == 0x04 || u == 0x19) && symbol == "%" ? 0x19 : u;
            EXPECT_EQ(unit_from_string(0, symbol), expected) << symbol;
            // The symbol also parses within its own category.
            if (category_of_unit(u) != 0) {
                // Within its own category "%" is no longer ambiguous, so here the code itself is
                // expected and not the adjusted value from above.
                EXPECT_EQ(unit_from_string(category_of_unit(u), symbol), u) << symbol;
            }
        }
    }
}

TEST(ConvertValue, PublishedFactors) {
    struct test_case {
        unit from;
        unit to;
        double in;
        double out;
    };
    const test_case cases[] = {
        {0x01, 0x02, 100.0, 212.0}, {0x02, 0x01, 212.0, 100.0},   {0x02, 0x03, 32.0, 273.15},
        {0x03, 0x02, 273.15, 32.0}, {0x01, 0x03, 0.0, 273.15},    {0x14, 0x16, 1.0, 101325.0 / 6894.76},
        {0x10, 0x11, 1.0, 10.0},    {0x12, 0x09, 1.0, 100000.0},  {0x15, 0x09, 1.0, 133.322},
        {0x17, 0x09, 1.0, 3386.39}, {0x13, 0x09, 1.0, 98066.5},   {0x19, 0x1B, 1.0, 10000000.0},
        {0x1B, 0x1A, 1000.0, 1.0},  {0x1A, 0x19, 10000.0, 1.0},   {0x52, 0x50, 1.0, 1000000.0},
        {0x55, 0x51, 60.0, 1.0},    {0x53, 0x52, 1.0, 1000.0},    {0x20, 0x23, 1.5, 1500.0},
        {0x28, 0x25, 5.0, 0.005},   {0x29, 0x2D, 1.0, 1000000.0}, {0x2D, 0x29, 1000000.0, 1.0},
        {0x2A, 0x29, 1500.0, 1.5},  {0x6A, 0x62, 1.0, 2.54},      {0x6B, 0x6A, 1.0, 12.0},
        {0x6C, 0x6B, 1.0, 3.0},     {0x69, 0x64, 1.0, 25.4},      {0x60, 0x61, 1.0, 10.0},
        {0x04, 0x04, 55.5, 55.5},   {0x1C, 0x1C, 12.0, 12.0},     {0x30, 0x30, 3.0, 3.0},
    };
    for (const auto& c : cases) {
        // No expected result is negative, so a converter that reports success without writing its
        // result is caught by this start value.
        double r = -1.0;
        ASSERT_TRUE(convert_value(r, c.in, c.from, c.to, true)) << int(c.from) << "->" << int(c.to);
        // The tolerance is relative for large results and absolute below 1: for 10000000 it is
        // 0.01, for 0.005 it stays 1e-9.
        EXPECT_NEAR(r, c.out, 1e-9 * std::max(1.0, std::fabs(c.out))) << int(c.from) << "->" << int(c.to);
    }
}

TEST(ConvertValue, RoundTripsWithinEveryCategory) {
    // Category 0 has an empty list, so the walk starts at 1.
    for (std::size_t c = 1; c < units_by_category.size(); ++c) {
        for (unit from : units_by_category[c]) {
            for (unit to : units_by_category[c]) {
                double there = 0.0;
                // 12.345 lies above absolute zero in each temperature unit (12.345 K is -260.805
                // °C), so the absolute-zero check cannot refuse a pair here.
                if (!convert_value(there, 12.345, from, to, true)) {
                    // Only the mass/number concentrations and the two light-intensity kinds refuse.
                    EXPECT_TRUE(c == 8 || c == 10) << int(from) << "->" << int(to);
                    continue;
                }
                double back = 0.0;
                // A pair that converts one way must convert the other way too, so a refusal on the
                // way back is a failure and not a skip.
                ASSERT_TRUE(convert_value(back, there, to, from, true));
                EXPECT_NEAR(back, 12.345, 1e-9) << int(from) << "->" << int(to);
            }
        }
    }
}

// The limit itself is allowed and the next hundredth below it is not: -273.15 °C and -459.67 °F
// convert, -273.16 °C and -459.68 °F do not.
TEST(ConvertValue, NothingBelowAbsoluteZero) {
    struct row {
        unit from;
        unit to;
        double in;
        bool converts;
    };
    const row rows[] = {
        {units::celsius, units::kelvin, -300.0, false},    {units::celsius, units::fahrenheit, -273.16, false},
        {units::celsius, units::kelvin, -273.15, true},    {units::fahrenheit, units::celsius, -459.68, false},
        {units::fahrenheit, units::kelvin, -459.67, true}, {units::kelvin, units::celsius, -0.01, false},
        {units::kelvin, units::fahrenheit, -1.0, false},   {units::kelvin, units::celsius, 0.0, true},
        {units::celsius, units::fahrenheit, -40.0, true},
    };
    for (const auto& r : rows) {
        // Declared inside the loop so that each row starts with an empty log and the line counts
        // below concern one conversion.
        log_capture logs;
        double out = 42.0;
        EXPECT_EQ(convert_value(out, r.in, r.from, r.to), r.converts)
            << r.in << " " << int(r.from) << "->" << int(r.to);
        if (r.converts) {
            EXPECT_TRUE(logs.lines().empty());
            double kelvin = 0.0;
            // Bringing the result back to kelvin gives one limit for all target units. The small
            // negative allowance is for rounding at exactly absolute zero.
            ASSERT_TRUE(convert_value(kelvin, out, r.to, units::kelvin, true));
            EXPECT_GE(kelvin, -1e-9);
        } else {
            // The start value must survive, which shows that the check runs before the result is
            // written.
            EXPECT_EQ(out, 42.0);
            ASSERT_EQ(logs.lines().size(), 1u);
            EXPECT_EQ(logs.lines()[0].level, 3);
            EXPECT_NE(logs.lines()[0].message.find("below absolute zero"), std::string::npos);
        }
    }
    // The quantity keeps its value and unit when it cannot be converted.
    const quantity cold(units::celsius, -300.0f);
    EXPECT_EQ(convert_quantity(cold, units::kelvin, true), cold);
}

TEST(ConvertValue, FailuresLeaveResultAndLogWhy) {
    struct test_case {
        unit from;
        unit to;
        const char* message;
    };
    // The messages also fix the order of checks: with 0x70 on both sides the source is blamed
    // first, and categories are compared once both are known. Concentration messages print codes
    // in decimal, so 0x1C appears as 28 and 0x1A as 26.
    const test_case cases[] = {
        {0x70, 0x70, "cannot convert from unknown unit source category(unknown)"},
        {0x01, 0xFF, "cannot convert to unknown unit destination category(unknown)"},
        {0x01, 0x09, "source(temperature) and destination(pressure) categories are not matching"},
        {0x1C, 0x1A, "Invalid concentration conversion: unknown source unit 28 to destination unit 26"},
        {0x19, 0x1D, "Invalid concentration conversion: source unit 25 to unknown destination unit 29"},
        {0x30, 0x31, "Light intensity conversion not supported between lx and μW/cm² (different measurement types)"},
    };
    for (const auto& c : cases) {
        {
            log_capture logs;
            double r = 42.0;
            EXPECT_FALSE(convert_value(r, 1.0, c.from, c.to, false));
            EXPECT_EQ(r, 42.0);
            ASSERT_EQ(logs.lines().size(), 1u) << c.message;
            EXPECT_EQ(logs.lines()[0].message, c.message);
            EXPECT_EQ(logs.lines()[0].level, 3);
        }
        // The block above has closed its capture by now, so this one sees just the silenced call.
        // Silencing must not change the outcome, only the logging.
        log_capture silent;
        double r = 42.0;
        EXPECT_FALSE(convert_value(r, 1.0, c.from, c.to, true));
        EXPECT_TRUE(silent.lines().empty());
    }
}

// Called directly, a category converter has to verify both units itself. Its messages give the
// code in hexadecimal with the symbol, such as "09 (Pa)".
TEST(ConvertValue, CategoryConvertersCheckTheirOwnUnits) {
    log_capture logs;
    double r = 0.0;
    EXPECT_FALSE(convert_temperature(r, 1.0, 0x09, 0x01, false));
    EXPECT_FALSE(convert_temperature(r, 1.0, 0x01, 0x09, false));
    EXPECT_FALSE(convert_light_intensity(r, 1.0, 0x30, 0x01, false));
    EXPECT_TRUE(convert_pressure(r, 7.0, 0x09, 0x09, true));
    EXPECT_EQ(r, 7.0);
    const auto messages = logs.messages();
    // Three refusals give three messages; the silenced pressure call succeeds and adds none.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], "Invalid temperature conversion: source unit 09 (Pa) is not a temperature unit");
    EXPECT_EQ(messages[1], "Invalid temperature conversion: destination unit 09 (Pa) is not a temperature unit");
    EXPECT_EQ(messages[2],
              "Invalid light intensity conversion: destination unit 01 (°C) is not a light intensity unit");
}

TEST(ConvertQuantity, Rules) {
    // An integer reading becomes a float when converted: 5 in unit 0x28 is 0.005 in unit 0x25,
    // which an integer could not hold.
    const quantity ma = quantity::from_unsigned(0x28, 5);
    const quantity a = convert_quantity(ma, 0x25, true);
    EXPECT_EQ(a.type, quantity_type::float_value);
    EXPECT_EQ(a.unit, 0x25);
    EXPECT_FLOAT_EQ(a.as_float(), 0.005f);

    const quantity err = quantity::from_error(0x01, quantity_error::sensor_error);
    EXPECT_EQ(convert_quantity(err, 0x02), err);
    const quantity c(0x01, 20.0f);
    // 0xFF (default) and 0xFE (unknown) name no target unit, so the quantity comes back unchanged,
    // as it does for its own unit.
    EXPECT_EQ(convert_quantity(c, 0xFF), c);
    EXPECT_EQ(convert_quantity(c, 0xFE), c);
    EXPECT_EQ(convert_quantity(c, 0x01), c);
    EXPECT_FLOAT_EQ(convert_quantity(c, 0x02).as_float(), 68.0f);
    // Same unit of category 0: returned as is, no attempt to convert.
    const quantity raw = quantity::from_unsigned(0x00, 9);
    EXPECT_EQ(convert_quantity(raw, 0x00), raw);
}

TEST(ConvertQuantity, FailureLogsTwiceAndReturnsInput) {
    log_capture logs;
    const quantity lx(0x30, 100.0f);
    EXPECT_EQ(convert_quantity(lx, 0x31, false), lx);
    const auto messages = logs.messages();
    // The converter logs the cause first, then convert_quantity adds which quantity was affected.
    // The second text prints the source unit in decimal, 48 for 0x30, and the target as a symbol.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0],
              "Light intensity conversion not supported between lx and μW/cm² (different measurement types)");
    EXPECT_EQ(messages[1], "failed to convert quantity(quantity: unit(48), type(0) and value(100)) to unit(μW/cm²)");
}

TEST(ConvertPoint, BothCoordinatesOrNothing) {
    point out(1, 1);
    ASSERT_TRUE(convert_point(out, point(10, 20), 0x01, 0x03, true));
    EXPECT_NEAR(out.x, 283.15, 1e-9);
    EXPECT_NEAR(out.y, 293.15, 1e-9);

    {
        log_capture logs;
        point keep(1, 2);
        // The x coordinate is valid and y is not, so an untouched keep.x shows that nothing is
        // written until both have passed.
        EXPECT_FALSE(convert_point(keep, point(1, std::nan("")), 0x01, 0x03, false));
        EXPECT_EQ(keep.x, 1.0);
        EXPECT_EQ(logs.messages(), std::vector<std::string>{"unable to convert invalid value"});
        EXPECT_EQ(logs.lines()[0].level, 0);
    }
    {
        log_capture logs;
        point keep(1, 2);
        // Equal units do not help when the unit has no category, unlike convert_quantity, which
        // returns its input in that case. The second log line names x, and there is none for y.
        EXPECT_FALSE(convert_point(keep, point(5, 6), 0x70, 0x70, false));
        EXPECT_EQ(keep.y, 2.0);
        ASSERT_EQ(logs.lines().size(), 2u);
        EXPECT_EQ(logs.lines()[1].message, "failed to convert point x(5) from unit 70 to 70");
    }
    // Equal units of a real category convert through the converter.
    EXPECT_TRUE(convert_point(out, point(3, 4), 0x04, 0x04, true));
    EXPECT_EQ(out.x, 3.0);
}
