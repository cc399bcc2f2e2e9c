/*
 * Checks the helpers that turn values and device details into text and decisions: value
 * formatting, separators, colours, serial numbers and product names. Most tests are tables of
 * input and expected answer, including the nearest inputs that must be refused. Value formatting
 * gets a second, broader check: reference_text builds the expected text with fmt and a custom
 * locale, and a sweep split into shards compares it with format_quantity_value over many floats
 * and digit counts. The shards rely on all building the same list of values from one fixed seed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <locale>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "sorvik/test_support/log_capture.hpp"
#include "sorvik/protocol/utils.hpp"

using namespace sorvik::protocol;
using sorvik::test_support::log_capture;

TEST(ValueText, ByKindAndSeparator) {
    EXPECT_EQ(format_quantity_value(quantity(1, 1234.5f), 2, false), "1234.50");
    EXPECT_EQ(format_quantity_value(quantity(1, 1234.5f), 2, true), "1234,50");
    EXPECT_EQ(format_quantity_value(quantity(1, 1234567.0f), 1, false), "1234567.0");
    // Rounding to zero keeps the sign of the value, so the text is "-0" and not "0".
    EXPECT_EQ(format_quantity_value(quantity(1, -0.125f), 0, false), "-0");
    EXPECT_EQ(format_quantity_value(quantity(1, 3.14159f), 3, true), "3,142");
    // Digit count and decimal comma apply to floats; integers are written as they are, and an
    // error is written as its name.
    EXPECT_EQ(format_quantity_value(quantity::from_unsigned(0, 7), 4, true), "7");
    EXPECT_EQ(format_quantity_value(quantity::from_signed(0, -3), 4, false), "-3");
    EXPECT_EQ(format_quantity_value(quantity::from_error(1, quantity_error::probe_disconnected), 2, false),
              "Probe Disconnected");
    quantity bad;
    // 9 is not a known quantity kind, and the formatter must answer with a text instead of reading
    // the value as some other kind.
    bad.type = 9;
    EXPECT_EQ(format_quantity_value(bad, 2, false), "unknown");
}

// 4294967295 is the largest 32-bit unsigned number. The request must end in an empty text and one
// log line, with no exception reaching the caller.
TEST(ValueText, AbsurdDigitCountGivesAnEmptyCellAndAWarning) {
    log_capture logs;
    EXPECT_EQ(format_quantity_value(quantity(1, 1.5f), 4294967295u, false), "");
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].level, 3);
}

// Separator code 2 is the one that goes with a decimal comma, and it separates by tab. Codes
// outside the known range, including -1, fall back to the comma. The spaced form adds a blank
// after a comma or semicolon but not after a tab.
TEST(Separators, Texts) {
    EXPECT_TRUE(is_decimal_comma(2));
    for (int s : {0, 1, 3}) EXPECT_FALSE(is_decimal_comma(s));
    EXPECT_EQ(separator_text(0), ",");
    EXPECT_EQ(separator_text(1), ";");
    EXPECT_EQ(separator_text(2), "\t");
    EXPECT_EQ(separator_text(3), ",");
    EXPECT_EQ(separator_text(-1), ",");
    EXPECT_EQ(separator_text_spaced(0), ", ");
    EXPECT_EQ(separator_text_spaced(1), "; ");
    EXPECT_EQ(separator_text_spaced(2), "\t");
    // With comma as separator and as decimal sign, 1,5 would read as two cells, so this pair is a
    // conflict; semicolon and tab stay unambiguous.
    EXPECT_TRUE(separators_conflict(0, true));
    EXPECT_FALSE(separators_conflict(1, true));
    EXPECT_FALSE(separators_conflict(2, true));
    EXPECT_FALSE(separators_conflict(0, false));
}

TEST(ThermocoupleColours, Tables) {
    // The position in each table is the thermocouple type, so the order matters. Types 4 and 7
    // share one colour in both standards.
    const char* iec[] = {"#40ab45", "#000000", "#794205", "#fac9e1", "#e38538", "#6a3f92", "#808080", "#e38538"};
    const char* ansi[] = {"#ffff00", "#000000", "#2350a0", "#e2811f", "#3f8d3e", "#d9018b", "#808080", "#3f8d3e"};
    for (thermocouple_type t = 0; t < 8; ++t) {
        EXPECT_EQ(thermocouple_color_iec(t), iec[t]);
        EXPECT_EQ(thermocouple_color_ansi(t), ansi[t]);
    }
    // 8 is the first type past the tables; it and 255 get black instead of an out-of-range read.
    EXPECT_EQ(thermocouple_color_iec(8), "#000000");
    EXPECT_EQ(thermocouple_color_ansi(255), "#000000");
}

// Backgrounds with a rounded luma of 128 or more get black text, darker ones white: #7f7f7f gives
// 127 and so white. Input that is not '#' plus six hex digits gets black, whether the '#' is
// missing, the length is wrong or a digit is not hexadecimal.
TEST(ContrastTextColour, LumaThreshold) {
    const std::pair<const char*, const char*> cases[] = {
        {"#808080", "#000000"},  // luma 127.99... rounds to 128
        {"#7f7f7f", "#ffffff"}, {"#ffff00", "#000000"}, {"#000000", "#ffffff"}, {"#FFFFFF", "#000000"},
        {"#0000ff", "#ffffff"}, {"808080", "#000000"},  {"#80808", "#000000"},  {"#abcdef0", "#000000"},
        {"", "#000000"},        {"#zz0000", "#000000"},
    };
    for (const auto& [background, text] : cases) EXPECT_EQ(contrast_text_color(background), text) << background;
}

TEST(Serials, Forms) {
    struct test_case {
        const char* serial;
        bool valid;
    };
    // Accepted are digits, one letter followed by digits, or SIM with four digits, at most seven
    // characters in all. 000001, UNDEF and REDEF are placeholders and refused despite their
    // length. The bytes C3 A9 are one accented letter in UTF-8 and do not count as a letter here;
    // that literal is split because a hex escape would otherwise swallow the following "12".
    const test_case cases[] = {
        {"000001", false},
        {"UNDEF", false},
        {"REDEF", false},
        {"000002", true},
        {"undef", false},
        {"1234567", true},
        {"12345678", false},
        {"", false},
        {"E123456", true},
        {"E", false},
        {"EE12345", false},
        {"E12a", false},
        {"\xC3\xA9"
         "12",
         false},
        {"SIM0001", true},
        {"SIM001", false},
        {"SIMABCD", false},
        {"sim0001", false},
        {"SIM00012", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_serial(c.serial), c.valid) << c.serial;
}

TEST(Serials, SimFormIsExactlySevenCharacters) {
    EXPECT_TRUE(is_sim_serial("SIM0001"));
    EXPECT_FALSE(is_sim_serial("SIM001"));
    EXPECT_FALSE(is_sim_serial("SIMABCD"));
    EXPECT_FALSE(is_sim_serial("sim0001"));
    // It consists of digits, but as a placeholder it is not accepted as a numeric serial either.
    EXPECT_FALSE(is_numeric_serial("000001"));
    EXPECT_TRUE(is_placeholder_serial("REDEF"));
    // Placeholders and the SIM prefix are case-sensitive, while a letter serial may start with a
    // lower-case letter.
    EXPECT_FALSE(is_placeholder_serial("undef"));
    EXPECT_TRUE(is_letter_serial("a1"));
}

TEST(Serials, Messages) {
    {
        log_capture logs;
        EXPECT_FALSE(is_valid_serial("12345678"));
        // One refused call logs the same message twice, so the expected count is 2 and not 1.
        EXPECT_EQ(logs.count("serial(12345678) is too long. Maximum size is (7)"), 2u);
        EXPECT_EQ(logs.lines().size(), 2u);
        EXPECT_EQ(logs.lines()[0].level, 2);
    }
    {
        log_capture logs;
        EXPECT_FALSE(is_valid_serial(""));
        EXPECT_EQ(logs.count("serial is empty"), 2u);
    }
    {
        log_capture logs;
        EXPECT_FALSE(is_valid_serial("000001"));
        EXPECT_FALSE(is_valid_serial("UNDEF"));
        // A placeholder is refused without a log line, unlike a serial that is empty or too long.
        EXPECT_TRUE(logs.lines().empty());
    }
}

// A serial from outside is quoted in part, however long it is.
TEST(Serials, LongSerialIsQuotedInPart) {
    log_capture logs;
    EXPECT_FALSE(is_valid_serial(std::string(5 * 1024 * 1024, 'S')));
    // Without this check the loop below would pass on an empty log.
    ASSERT_FALSE(logs.lines().empty());
    for (const auto& line : logs.lines()) {
        // The bound is 4096 characters of quoted serial plus 200 for the surrounding words, far
        // below the 5 MiB passed in. The failure text is cut to 80 characters for the same reason.
        EXPECT_LT(line.message.size(), 4096u + 200u) << line.message.substr(0, 80);
        EXPECT_NE(line.message.find("is too long. Maximum size is (7)"), std::string::npos);
    }
}

TEST(Products, Families) {
    EXPECT_TRUE(is_vcp_product("VCP-HOB300"));
    EXPECT_FALSE(is_vcp_product("USB-HOB300"));
    EXPECT_TRUE(is_cal_product("USB-ZAM220-CAL"));
    // The suffix must end the name exactly; one trailing blank is enough to miss it.
    EXPECT_FALSE(is_cal_product("USB-ZAM220-CAL "));
    EXPECT_TRUE(is_zam120_product("VCP-ZAM120"));
    EXPECT_FALSE(is_zam120_product("USB-ZAM120-CAL"));
    // The eight names are two prefixes, with or without "t", with or without "-CAL". Both checks
    // must agree on them.
    for (const char* name : {"USB-ZAM220", "VCP-ZAM220", "USB-ZAM220t", "VCP-ZAM220t", "USB-ZAM220-CAL",
                             "VCP-ZAM220-CAL", "USB-ZAM220t-CAL", "VCP-ZAM220t-CAL"}) {
        EXPECT_TRUE(is_zam220_product(name)) << name;
        EXPECT_EQ(zam_version(name), "200") << name;
    }
    for (const char* name : {"USB-ZAM220pt", "USB-ZAM100", "VCP-ZAM320", "usb-zam220"}) {
        EXPECT_FALSE(is_zam220_product(name)) << name;
    }
    EXPECT_EQ(zam_version("USB-ZAM120"), "100");
    EXPECT_EQ(zam_version("VCP-ZAM320"), "300");
    EXPECT_EQ(zam_version("VCP-ZAM320-CAL"), "300");
    // ZAM320 has a version with the VCP prefix but an empty one with USB, so the prefix is part of
    // the decision.
    EXPECT_EQ(zam_version("USB-ZAM320"), "");
    EXPECT_EQ(zam_version("USB-ZAM320-CAL"), "");
    EXPECT_EQ(zam_version("USB-ZAM220pt"), "");
}

TEST(Products, KzSupportAndUserCalibration) {
    // Both conditions are needed: a ZAM220 product and chip 91.
    EXPECT_TRUE(has_kz_support("USB-ZAM220", 91));
    EXPECT_FALSE(has_kz_support("USB-ZAM220", 90));
    EXPECT_FALSE(has_kz_support("USB-ZAM120", 91));
    EXPECT_FALSE(has_kz_support("USB-ZAM220pt", 91));
    // These ids have no user calibration even when the flag is set. 89, 92 and 255 below are their
    // direct neighbours, so an off-by-one range would show.
    for (chip_id id : {90, 91, 256, 265}) EXPECT_FALSE(channel_has_user_calibration(true, id)) << id;
    for (chip_id id : {0, 18, 89, 92, 255}) {
        EXPECT_TRUE(channel_has_user_calibration(true, id)) << id;
        EXPECT_FALSE(channel_has_user_calibration(false, id)) << id;
    }
}

// The comparison covers the whole string and its case: a name that differs in one capital letter
// passes through unchanged.
TEST(Manufacturer, OnlyTheExactMisspellingIsFixed) {
    EXPECT_EQ(normalize_manufacturer("Sorvik Technologies inc."), "Sorvik technologies inc.");
    EXPECT_EQ(normalize_manufacturer("Sorvik Technologies Inc."), "Sorvik Technologies Inc.");
    EXPECT_EQ(normalize_manufacturer("Sorvik technologies inc."), "Sorvik technologies inc.");
    EXPECT_EQ(normalize_manufacturer(""), "");
}

namespace {

// The locale-aware text the value formatter has always produced: a decimal point of
// choice, no digit grouping, correctly rounded from the float's exact value.
class reference_punct : public std::numpunct<char> {
public:
    // A reference count of 0 hands the facet to the locale that holds it, which deletes it; that
    // is why the plain new in reference_text needs no delete.
    explicit reference_punct(char decimal) : std::numpunct<char>(std::size_t{0}), decimal_(decimal) {}

protected:
    char do_decimal_point() const override { return decimal_; }
    char do_thousands_sep() const override { return ','; }
    // An empty grouping means no digit groups, so the thousands separator above does not appear in
    // the text.
    std::string do_grouping() const override { return {}; }

private:
    char decimal_;
};

std::string reference_text(float value, unsigned digits, bool comma) {
    // Both locales are static because the function runs for each comparison of the sweep and
    // building a locale each time would be costly. The L in the format string makes fmt take the
    // decimal point from the locale.
    static const std::locale point(std::locale::classic(), new reference_punct('.'));
    static const std::locale decimal_comma(std::locale::classic(), new reference_punct(','));
    return fmt::format(comma ? decimal_comma : point, "{:.{}Lf}", value, digits);
}

float float_of_bits(std::uint32_t bits) {
    float f;
    // Copying the bytes is the defined way to reinterpret them; a pointer cast would break the
    // aliasing rules.
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

}  // namespace

// The sweep is cut into shards, each its own test, so a busy or sanitized
// build runs them side by side and none of them runs for minutes.
constexpr int value_text_shards = 8;

class ValueTextSweep : public ::testing::TestWithParam<int> {};

TEST_P(ValueTextSweep, FloatTextMatchesTheLocaleFormatterOverManyValuesAndDigitCounts) {
    const int shard = GetParam();
    // The fixed seed gives every shard the same list, so together the shards cover it without gaps
    // or overlap. A seed that differed between shards would lose that.
    std::mt19937 random(20261217u);
    std::vector<float> values = {0.0f,
                                 -0.0f,
                                 0.5f,
                                 1.5f,
                                 2.5f,
                                 -2.5f,
                                 0.05f,
                                 0.125f,
                                 9.5f,
                                 99.995f,
                                 std::numeric_limits<float>::max(),
                                 -std::numeric_limits<float>::max(),
                                 std::numeric_limits<float>::min(),
                                 std::numeric_limits<float>::denorm_min(),
                                 std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN(),
                                 -std::numeric_limits<float>::quiet_NaN(),
                                 float_of_bits(0x7fa00001u),
                                 16777216.0f,
                                 16777217.0f,
                                 1e10f,
                                 123456.789f};
    // Any bit pattern, and ordinary readings with ties at every digit count.
    for (int i = 0; i < 20000; ++i) values.push_back(float_of_bits(random()));
    for (int i = 0; i < 20000; ++i) {
        // The numerator runs from -1000000 to 1000000 and stays exact in a float, and dividing by
        // 1024 is exact too. That produces true ties, for example 128/1024 = 0.125 at two digits,
        // where a wrong rounding rule shows.
        values.push_back(static_cast<float>(static_cast<int>(random() % 2000001) - 1000000) / 1024.0f);
    }
    for (int i = 0; i < 5000; ++i) values.push_back(std::uniform_real_distribution<float>(-200.0f, 2000.0f)(random));

    std::size_t mismatches = 0;
    // The list has 23 fixed and 45000 random values. Shard 0 takes indexes 0, 8, 16 and so on,
    // about 5628 values, each compared for 17 digit counts and two decimal signs.
    for (std::size_t i = static_cast<std::size_t>(shard); i < values.size(); i += value_text_shards) {
        const float v = values[i];
        // 160 digits go past the 149 decimals that the smallest positive float needs, so the tail
        // must be zeros.
        for (const unsigned digits : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 8u, 10u, 12u, 17u, 30u, 63u, 64u, 65u, 80u, 160u}) {
            for (const bool comma : {false, true}) {
                const auto expected = reference_text(v, digits, comma);
                const auto produced = format_quantity_value(quantity(1, v), digits, comma);
                // The counter rises just for a mismatch, thanks to the short circuit. The first
                // ten are described and all are counted, which keeps a broad failure readable.
                if (produced != expected && ++mismatches <= 10) {
                    ADD_FAILURE() << "value bits " << std::hex <<
                        [&] {
                            std::uint32_t b;
                            std::memcpy(&b, &v, 4);
                            return b;
                        }() << std::dec
                                  << " digits " << digits << " comma " << comma << ": expected " << expected
                                  << ", produced " << produced;
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

// The range must yield 0 to 7, matching the step of the loop; a missing shard would leave an
// eighth of the values untested.
INSTANTIATE_TEST_SUITE_P(Shards, ValueTextSweep, ::testing::Range(0, value_text_shards));

TEST(ValueText, AppendAddsTheSameTextAfterWhatIsThere) {
    std::string line = "cell;";
    // 21.125 is an exact tie at two digits and goes to the even neighbour, 21,12.
    append_quantity_value(line, quantity(1, 21.125f), 2, true);
    line += ';';
    // Written as a subtraction because 2147483648 does not fit an int, so the smallest value
    // cannot be formed by negating a literal.
    append_quantity_value(line, quantity::from_signed(0, -2147483647 - 1), 2, true);
    line += ';';
    append_quantity_value(line, quantity::from_unsigned(0, 4294967295u), 2, false);
    line += ';';
    append_quantity_value(line, quantity::from_error(1, quantity_error::saturated), 2, false);
    EXPECT_EQ(line, "cell;21,12;-2147483648;4294967295;Saturated");
}
