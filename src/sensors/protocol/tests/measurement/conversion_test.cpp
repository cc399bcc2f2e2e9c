/*
 * Drives convert_raw with hand-built byte strings for many chip ids and checks the quantity, the
 * return flag and the log lines that come back. Small helpers lay out raw and calibration bytes in
 * a stated byte order, convert() passes them on, and tables of cases supply ids, bytes and
 * expected results. The barometer tests share the data-sheet coefficients and probe compensation,
 * blank calibration, saturated conversions and range edges. Where log text matters, a log_capture
 * is created before the conversion and read after it. The final tests cover null pointers and ids
 * without a decoder, whose output must stay untouched.
 */
#include <cmath>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sorvik/test_support/log_capture.hpp"
#include "sorvik/protocol/conversion.hpp"

using namespace sorvik::protocol;
using sorvik::test_support::log_capture;

namespace {

using bytes = std::vector<std::uint8_t>;

// Returns the output quantity by value and reports success through ok when the caller passes it.
// If convert_raw writes nothing, the caller gets a default-constructed quantity, which is itself
// an error without a unit, so a test should look at ok as well.
quantity convert(chip_id id, const bytes& raw, const bytes& cal = {}, bool* ok = nullptr) {
    quantity out;
    // Lengths travel as one byte, so a test vector must hold at most 255 bytes; 256 would arrive
    // as length 0. For an empty vector data() may be null, and the empty mcp980x row still expects
    // the length message, not the null-pointer one.
    const bool result = convert_raw(out, id, raw.data(), static_cast<std::uint8_t>(raw.size()), cal.data(),
                                    static_cast<std::uint8_t>(cal.size()));
    if (ok) *ok = result;
    return out;
}

// Keeps the low 24 bits, least significant byte first; bits 24 to 31 of v are dropped, so values
// must stay below 2^24. For example 9085466 is 0x8AA21A and becomes 1A A2 8A.
bytes u24_le(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16)};
}

// Writes each word low byte first, two bytes per word. 40127 is 0x9CBF and becomes BF 9C; six
// words give the 12 calibration bytes that the barometer chips expect.
bytes u16_le_words(std::initializer_list<std::uint16_t> words) {
    bytes out;
    for (auto w : words) {
        out.push_back(static_cast<std::uint8_t>(w));
        out.push_back(static_cast<std::uint8_t>(w >> 8));
    }
    return out;
}

// Most significant byte first, the order the scd30 and particulate rows use. 21.5f has the bits
// 0x41AC0000, so it becomes 41 AC 00 00, the same bytes the scd30 temperature row spells out by
// hand.
bytes float_be(float f) {
    std::uint32_t bits;
    // memcpy reads the bit pattern without breaking the aliasing rules, and the shifts below then
    // fix the byte order whatever the host's own order is.
    std::memcpy(&bits, &f, 4);
    return {static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
            static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
}

// Least significant byte first, the opposite of float_be. The factor chips take one such float as
// raw data and four as calibration, 4 and 16 bytes; 1.0f becomes 00 00 80 3F.
bytes float_le(std::initializer_list<float> values) {
    bytes out;
    for (float f : values) {
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
    return out;
}

// The first argument is taken by value so that it can be extended without changing the caller's
// vector. Barometer pressure input is built as D1 followed by D2, three bytes each, and swapping
// them would feed the temperature conversion in as pressure.
bytes concat(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The data sheet's worked example: PROM words C1..C6 and the raw conversions D1, D2.
const bytes ms5611_prom = u16_le_words({40127, 36924, 23317, 23282, 33464, 28312});
constexpr std::uint32_t ms5611_d1 = 9085466;
// With C5 = 33464 the temperature difference is 8569150 - 33464 * 256 = 2366. Scaled by C6 that is
// 2366 * 28312 / 2^23, about 7.98, cut to 7 hundredths above 20.00 degC, hence the 20.07 expected
// below.
constexpr std::uint32_t ms5611_d2 = 8569150;

// Rows are filled by position, so the order of these fields is part of the table format. Chips
// that need no calibration leave cal empty.
struct value_case {
    const char* name;
    chip_id id;
    bytes raw;
    bytes cal;
    unit expected_unit;
    quantity_type expected_type;
    double expected;   // float and integer results
    double tolerance;  // 0: exact
};

}  // namespace

// Pins the successful decodings, with raw values chosen so that a wrong byte order, sign or scale
// changes the result. Several decodings appear under two ids, such as 32 and 176 or 21 and 190,
// and both must agree.
TEST(ConvertRaw, DecodedValues) {
    // Some rows worked out: 0x6666 is 26214, or 0.4 of 65535, giving 40 % humidity. 0xFFF0 is -16
    // as a signed word, so -16 / 256 = -0.0625 for the mcp980x but -16 / 16 = -1 for the junction.
    // The differential temperature is low byte first: 80 FF is -128, and -128 / 256 = -0.5. The
    // co2 row multiplies 5000 by 10 and divides by 10000 to get 5. The temperature factor at 10 is
    // 1 + 2 * 10 + 0.5 * 100 = 71.
    const value_case cases[] = {
        {"sht31 temperature", 32, {0x66, 0x66}, {}, 0x01, quantity_type::float_value, 25.0, 1e-5},
        {"sht31 temperature ignores extra bytes",
         32,
         {0x66, 0x66, 0xFF},
         {},
         0x01,
         quantity_type::float_value,
         25.0,
         1e-5},
        {"internal temperature", 176, {0x66, 0x66}, {}, 0x01, quantity_type::float_value, 25.0, 1e-5},
        {"sht31 humidity", 25, {0x66, 0x66}, {}, 0x04, quantity_type::float_value, 40.0, 1e-5},
        {"plain humidity", 188, {0xFF, 0xFF}, {}, 0x04, quantity_type::float_value, 100.0, 1e-5},
        {"mcp980x positive", 0, {0x01, 0x90}, {}, 0x01, quantity_type::float_value, 1.5625, 0},
        {"mcp980x just below zero", 0, {0xFF, 0xF0}, {}, 0x01, quantity_type::float_value, -0.0625, 0},
        {"mcp980x minimum", 0, {0x80, 0x00}, {}, 0x01, quantity_type::float_value, -128.0, 0},
        {"junction", 28, {0xFF, 0xF0}, {}, 0x01, quantity_type::float_value, -1.0, 0},
        {"type K junction", 33, {0x01, 0x90}, {}, 0x01, quantity_type::float_value, 25.0, 0},
        {"differential temperature", 162, {0x80, 0xFF}, {}, 0x01, quantity_type::float_value, -0.5, 0},
        {"cc2 temperature", 24, {0x40, 0x00}, {}, 0x01, quantity_type::float_value, 1.25, 1e-6},
        {"cc2 humidity uses 14 bits", 23, {0xE0, 0x00}, {}, 0x04, quantity_type::float_value, 50.0, 1e-6},
        {"tsl2561 counts", 9, {0x34, 0x12}, {}, 0x00, quantity_type::unsigned_value, 0x1234, 0},
        {"tsl2568 counts", 14, {0xFF, 0xFF}, {}, 0x00, quantity_type::unsigned_value, 65535, 0},
        {"white", 47, {0x10, 0x00}, {}, 0x70, quantity_type::unsigned_value, 16, 0},
        {"colour 24 bit", 68, {0x01, 0x02, 0x03}, {}, 0x70, quantity_type::unsigned_value, 0x030201, 0},
        {"uva", 42, {100, 0}, {}, 0x31, quantity_type::float_value, 93.0, 1e-4},
        {"uvb", 43, {100, 0}, {}, 0x31, quantity_type::float_value, 210.0, 1e-4},
        {"ambient light", 41, {0xE8, 0x03, 1, 3}, {}, 0x30, quantity_type::float_value, 4.2, 1e-5},
        {"ambient light 16x gain, 32x time",
         46,
         {0x01, 0x00, 2, 12},
         {},
         0x30,
         quantity_type::float_value,
         0.0042 * 16 * 32,
         1e-5},
        {"tvoc", 65, {1, 0x01, 0x90, 0xAA}, {}, 0x1B, quantity_type::unsigned_value, 400, 0},
        {"eco2", 66, {1, 0x10, 0x00, 0x00}, {}, 0x1A, quantity_type::unsigned_value, 4096, 0},
        {"scd30 temperature", 72, {0x41, 0xAC, 0x00, 0x00}, {}, 0x01, quantity_type::float_value, 21.5, 0},
        {"scd30 co2", 71, float_be(812.5f), {}, 0x1A, quantity_type::float_value, 812.5, 0},
        {"scd30 humidity", 73, float_be(45.25f), {}, 0x04, quantity_type::float_value, 45.25, 0},
        {"pm2.5", 81, float_be(12.5f), {}, 0x1C, quantity_type::float_value, 12.5, 0},
        {"number pm10", 88, float_be(3.0f), {}, 0x1D, quantity_type::float_value, 3.0, 0},
        {"particle size", 89, float_be(0.75f), {}, 0x64, quantity_type::float_value, 0.75, 0},
        {"co2 filtered", 90, {1, 0x13, 0x88, 0x00, 0x0A}, {}, 0x19, quantity_type::float_value, 5.0, 1e-6},
        {"co2 concentration",
         106,
         {1, 0xFF, 0xFF, 0xFF, 0xFF},
         {},
         0x19,
         quantity_type::float_value,
         65535.0 * 65535.0 / 10000.0,
         1.0},
        {"differential pressure",
         161,
         {0x73, 0x33, 1, 50},
         {},
         0x09,
         quantity_type::float_value,
         29491.0 / 29491.2 * 1.5 * 248.84,
         1e-2},
        {"ms5611 pressure, data sheet", 21, concat(u24_le(ms5611_d1), u24_le(ms5611_d2)), ms5611_prom, 0x09,
         quantity_type::signed_value, 100009, 0},
        {"atmospheric pressure, data sheet", 190, concat(u24_le(ms5611_d1), u24_le(ms5611_d2)), ms5611_prom, 0x09,
         quantity_type::signed_value, 100009, 0},
        {"ms5611 temperature, data sheet", 22, u24_le(ms5611_d2), ms5611_prom, 0x01, quantity_type::float_value, 20.07,
         1e-5},
        {"ms5611 pressure below 20 degC", 21, concat(u24_le(ms5611_d1), u24_le(8000000)), ms5611_prom, 0x09,
         quantity_type::signed_value, 95989, 0},
        {"ms5611 temperature below 20 degC", 191, u24_le(8000000), ms5611_prom, 0x01, quantity_type::float_value, -0.61,
         1e-5},
        {"ms5611 pressure below -15 degC", 21, concat(u24_le(ms5611_d1), u24_le(7000000)), ms5611_prom, 0x09,
         quantity_type::signed_value, 85696, 0},
        {"ms5611 temperature below -15 degC", 22, u24_le(7304582), ms5611_prom, 0x01, quantity_type::float_value, -30.0,
         1e-5},
        {"pressure factor", 108, float_le({100000.0f}), float_le({99.0f, 1.0f, 0.0f, 0.0f}), 0x70,
         quantity_type::float_value, 1.0, 0},
        {"temperature factor", 109, float_le({10.0f}), float_le({0.0f, 1.0f, 2.0f, 0.5f}), 0x70,
         quantity_type::float_value, 71.0, 0},
        {"humidity factor bounds included", 110, float_le({100.0f}), float_le({0.0f, 0.0f, 1.0f, 0.0f}), 0x70,
         quantity_type::float_value, 100.0, 0},
    };
    for (const auto& c : cases) {
        bool ok = false;
        // ok starts false, so success has to come from the call.
        const quantity q = convert(c.id, c.raw, c.cal, &ok);
        EXPECT_TRUE(ok) << c.name;
        EXPECT_EQ(q.unit, c.expected_unit) << c.name;
        // to_double() interprets the value according to type, so a wrong type makes the numeric
        // check below meaningless. This assertion therefore ends the test, and the rows after it
        // do not run.
        ASSERT_EQ(q.type, to_byte(c.expected_type)) << c.name;
        // Zero tolerance marks integer results and floats that binary can hold exactly, such as
        // 1.5625; the other rows allow for single-precision rounding.
        if (c.tolerance == 0) {
            EXPECT_EQ(q.to_double(), c.expected) << c.name;
        } else {
            EXPECT_NEAR(q.to_double(), c.expected, c.tolerance) << c.name;
        }
    }
}

// Checks float results at full precision, which the tolerances in the table above would hide.
TEST(ConvertRaw, SinglePrecisionWhereTheDeviceComputesSo) {
    const quantity lux = convert(41, {0xE8, 0x03, 1, 3});
    // The grouping matters: the gain and time factors are applied to 0.0042f first and the count
    // of 1000 (0x03E8) multiplies the product last, all in float. Computing in double or in
    // another order may round differently and miss the exact match.
    EXPECT_EQ(lux.as_float(), 1000.0f * ((0.0042f * 1.0f) * 1.0f));
    // 7F C0 00 00 is a quiet NaN in big-endian order. The decoder passes it on as a float value,
    // not as an error quantity, unlike the factor chips, which turn a NaN result into No Data.
    const quantity nan = convert(72, {0x7F, 0xC0, 0x00, 0x00});
    EXPECT_EQ(nan.type, quantity_type::float_value);
    EXPECT_TRUE(std::isnan(nan.as_float()));
}

// Describes a conversion that must fail: the code it leaves in the quantity and the exact log
// text. A missing message is itself an expectation, that the failure stays silent.
struct error_case {
    const char* name;
    chip_id id;
    bytes raw;
    bytes cal;
    quantity_error code;
    std::optional<std::string> message;  // nullopt: nothing logged
};

// Covers failures of length, flag, factor index, status, range and arithmetic. The code tells them
// apart: malformed input gives invalid_data, a bad co2 status or multiplier gives sensor_error, a
// factor input outside its limits gives out_of_range, and a result that is not finite gives
// no_data.
TEST(ConvertRaw, ErrorQuantities) {
    // Most chips here accept extra bytes, but the two differential chips demand an exact length,
    // so 3 bytes fail where 2 are expected. In the row with gain 9 and time 9 both are invalid,
    // and the gain message must win. The infinite result comes from 3e38 * 100 * 100, which
    // overflows a float.
    const error_case cases[] = {
        {"short sht31",
         32,
         {0x66},
         {},
         quantity_error::invalid_data,
         "invalid raw data length: raw(1), expected raw(2)"},
        {"empty mcp980x", 0, {}, {}, quantity_error::invalid_data, "invalid raw data length: raw(0), expected raw(2)"},
        {"differential temperature needs exactly 2",
         162,
         {0x80, 0xFF, 0x00},
         {},
         quantity_error::invalid_data,
         "invalid raw data length: raw(3), expected raw(2)"},
        {"differential pressure needs exactly 4",
         161,
         {0, 0, 0, 0, 0},
         {},
         quantity_error::invalid_data,
         "invalid raw data length: raw(5), expected raw(4)"},
        {"short colour",
         70,
         {1, 2},
         {},
         quantity_error::invalid_data,
         "invalid raw data length: raw(2), expected raw(3)"},
        {"short scd30",
         72,
         {1, 2, 3},
         {},
         quantity_error::invalid_data,
         "invalid raw data length: raw(3), expected raw(4)"},
        {"short co2",
         91,
         {1, 2, 3, 4},
         {},
         quantity_error::invalid_data,
         "invalid raw data length: raw(4), expected raw(5)"},
        {"ms5611 short calibration", 21, bytes(6, 0), bytes(11, 0), quantity_error::invalid_data,
         "invalid raw or calibration data length: raw(6) cal(11), expected raw(6) cal(12)"},
        {"ms5611 temperature short raw", 22, bytes(2, 0), bytes(12, 0), quantity_error::invalid_data,
         "invalid raw or calibration data length: raw(2) cal(12), expected raw(3) cal(12)"},
        {"factor short calibration", 109, bytes(4, 0), bytes(15, 0), quantity_error::invalid_data,
         "invalid raw or calibration data length: raw(4) cal(15), expected raw(4) cal(16)"},
        {"ccs811 flag", 65, {0, 0x01, 0x90, 0}, {}, quantity_error::invalid_data, "invalid data flag in raw data"},
        {"ambient gain", 41, {0xE8, 0x03, 4, 3}, {}, quantity_error::invalid_data, "invalid gain factor data"},
        {"ambient gain tested first",
         41,
         {0xE8, 0x03, 9, 9},
         {},
         quantity_error::invalid_data,
         "invalid gain factor data"},
        {"ambient time", 46, {0xE8, 0x03, 0, 4}, {}, quantity_error::invalid_data, "invalid it factor data"},
        {"co2 status",
         90,
         {0, 0x13, 0x88, 0x00, 0x0A},
         {},
         quantity_error::sensor_error,
         "sensor error: invalid status"},
        {"co2 multiplier",
         107,
         {1, 0x13, 0x88, 0x00, 0x00},
         {},
         quantity_error::sensor_error,
         "sensor error: invalid multiplier"},
        {"pressure factor below range", 108, float_le({89999.0f}), float_le({0, 1, 0, 0}), quantity_error::out_of_range,
         std::nullopt},
        {"temperature factor above range", 109, float_le({50.5f}), float_le({0, 1, 0, 0}), quantity_error::out_of_range,
         std::nullopt},
        {"nan coefficient", 108, float_le({100000.0f}), float_le({0, std::nanf(""), 0, 0}), quantity_error::no_data,
         std::nullopt},
        {"infinite result", 110, float_le({100.0f}), float_le({0, 0, 0, 3e38f}), quantity_error::no_data, std::nullopt},
        {"3-wire pt100 short",
         52,
         bytes(7, 0),
         {},
         quantity_error::invalid_data,
         "invalid raw data length: raw(7), expected raw(8)"},
        {"type K short",
         56,
         bytes(14, 0),
         {},
         quantity_error::invalid_data,
         "invalid raw data length: raw(14), expected raw(15)"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each row keeps one row's messages from being counted in the next.
        log_capture logs;
        bool ok = true;
        const quantity q = convert(c.id, c.raw, c.cal, &ok);
        EXPECT_FALSE(ok) << c.name;
        // A failed conversion still carries the chip's default unit, so a reader can tell what
        // kind of value is missing.
        EXPECT_EQ(q.unit, default_unit(c.id)) << c.name;
        EXPECT_EQ(q.type, quantity_type::error) << c.name;
        EXPECT_EQ(q.error_code(), static_cast<std::int32_t>(c.code)) << c.name;
        if (c.message) {
            // Asserting the count first keeps the index 0 below valid; it also shows that one
            // failure logs one line, not several.
            ASSERT_EQ(logs.lines().size(), 1u) << c.name;
            EXPECT_EQ(logs.lines()[0].message, *c.message) << c.name;
            EXPECT_EQ(logs.lines()[0].level, 0) << c.name;
        } else {
            EXPECT_TRUE(logs.lines().empty()) << c.name;
        }
    }
}

// Runs each calibration through both pressure ids and both temperature ids, with raw values that
// are good for the data-sheet coefficients, so a blank error can come only from the calibration
// bytes.
TEST(ConvertRaw, BlankPressureSensorCalibrationIsASensorError) {
    // Erased memory reads as all zeros or all ones; one word set is a calibration.
    const bytes pressure_raw = concat(u24_le(ms5611_d1), u24_le(ms5611_d2));
    const bytes temperature_raw = u24_le(ms5611_d2);
    struct row {
        const char* name;
        bytes cal;
        bool blank;
    };
    // The two one-word rows sit as close to blank as whole words allow, with just C6 differing.
    // They guard against a check that looks at part of the memory or adds up to a near match.
    const row rows[] = {{"all 0x0000", bytes(12, 0x00), true},
                        {"all 0xFFFF", bytes(12, 0xFF), true},
                        {"one word set", u16_le_words({0, 0, 0, 0, 0, 1}), false},
                        {"one word clear", u16_le_words({0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0}), false},
                        {"data sheet", ms5611_prom, false}};
    for (const auto& r : rows) {
        for (const chip_id id : {chip_id{21}, chip_id{190}, chip_id{22}, chip_id{191}}) {
            log_capture logs;
            bool ok = false;
            // Pressure ids need D1 and D2, six bytes; temperature ids need D2 alone, three bytes.
            // The wrong length would fail with invalid_data before the calibration could be
            // judged.
            const bool pressure = id == 21 || id == 190;
            const quantity q = convert(id, pressure ? pressure_raw : temperature_raw, r.cal, &ok);
            EXPECT_EQ(q.unit, default_unit(id)) << r.name << " chip " << id;
            if (r.blank) {
                EXPECT_FALSE(ok) << r.name << " chip " << id;
                ASSERT_TRUE(q.is_error()) << r.name << " chip " << id;
                EXPECT_EQ(q.error_code(), static_cast<std::int32_t>(quantity_error::sensor_error)) << r.name;
                // Comparing the whole list demands exactly this one message, so a second line from
                // a later range check would fail the test.
                EXPECT_EQ(logs.messages(), std::vector<std::string>{"sensor error: blank calibration memory"})
                    << r.name;
            } else if (r.cal == ms5611_prom) {
                EXPECT_TRUE(ok) << r.name << " chip " << id;
            } else if (!ok) {
                // Not blank, but coefficients this odd decode outside the operating range.
                EXPECT_EQ(q.error_code(), static_cast<std::int32_t>(quantity_error::out_of_range)) << r.name;
            }
        }
    }
}

// Uses adjacent raw codes on each side of a limit, so a bound that moves by one code or changes
// from inclusive to exclusive is caught.
TEST(ConvertRaw, BarometerSaturatedOrOutOfRangeIsAnError) {
    // A conversion of all ones (24-bit full scale) or all zeros is what a broken bus or a
    // missing chip reads; the operating range is 10..1,200 mbar (1,000..120,000 Pa) and
    // -40..85 degC. Raw values at the edges were found from the data-sheet coefficients.
    struct row {
        const char* name;
        chip_id id;
        bytes raw;
        std::optional<double> value;  // nullopt: out-of-range error
    };
    const bytes d2 = u24_le(ms5611_d2);
    // Both ends of each range are valid values: 3911817 decodes to exactly 1000 Pa and passes,
    // while 3911816 fails. The pressure rows hold D2 at the data-sheet value and vary D1, except
    // for those that saturate D2 to show that the pressure ids check both conversions.
    const row rows[] = {
        {"pressure raw all ones", 190, concat(u24_le(0xFFFFFF), d2), std::nullopt},
        {"pressure raw all zeros", 190, concat(u24_le(0), d2), std::nullopt},
        {"temperature raw all ones (pressure channel)", 21, concat(u24_le(ms5611_d1), u24_le(0xFFFFFF)), std::nullopt},
        {"temperature raw all zeros (pressure channel)", 21, concat(u24_le(ms5611_d1), u24_le(0)), std::nullopt},
        {"temperature raw all ones", 191, u24_le(0xFFFFFF), std::nullopt},
        {"temperature raw all zeros", 22, u24_le(0), std::nullopt},
        {"pressure at 10 mbar", 190, concat(u24_le(3911817), d2), 1000},
        {"pressure below 10 mbar", 190, concat(u24_le(3911816), d2), std::nullopt},
        {"pressure at 1,200 mbar", 21, concat(u24_le(10130130), d2), 120000},
        {"pressure above 1,200 mbar", 21, concat(u24_le(10130131), d2), std::nullopt},
        {"temperature at -40 degC", 191, u24_le(7089678), -40.0},
        {"temperature below -40 degC", 191, u24_le(7089677), std::nullopt},
        {"temperature at 85 degC", 22, u24_le(10492975), 85.0},
        {"temperature above 85 degC", 22, u24_le(10492976), std::nullopt},
    };
    for (const auto& r : rows) {
        bool ok = false;
        const quantity q = convert(r.id, r.raw, ms5611_prom, &ok);
        EXPECT_EQ(q.unit, default_unit(r.id)) << r.name;
        if (!r.value) {
            EXPECT_FALSE(ok) << r.name;
            EXPECT_TRUE(q.is_error() && q.error_code() == static_cast<std::int32_t>(quantity_error::out_of_range))
                << r.name;
            // Rows without a value end here, since there is nothing to compare and the optional
            // must not be dereferenced.
            continue;
        }
        EXPECT_TRUE(ok) << r.name;
        // The tolerance is far smaller than a step of 0.01 degC or 1 Pa, so a neighbouring result
        // cannot pass.
        EXPECT_NEAR(q.to_double(), *r.value, 1e-4) << r.name;
    }
}

TEST(ConvertRaw, BarometerSaturatedRawIsAnErrorEvenWhereItWouldDecodeInRange) {
    // With these coefficients (no temperature slope, pressure offset set by the
    // temperature difference) every saturated conversion would compensate to a
    // plausible 20.00 degC and 1,008..9,008 Pa, as would its neighbour one code
    // inside; only the all-zeros/all-ones check tells the broken bus apart.
    const bytes cal = u16_le_words({1000, 0, 0, 1000, 50000, 0});
    const bytes d1 = u24_le(ms5611_d1);
    const bytes d2 = u24_le(ms5611_d2);
    struct row {
        const char* name;
        chip_id id;
        bytes saturated;
        bytes neighbour;  // one code inside, the same coefficients
        double value;     // what the neighbour decodes to
    };
    // Worked for D1 = 1: the difference is 8569150 - 50000 * 256 = -4230850, the offset is 1000 *
    // -4230850 / 128, about -33053516, and (15.6 + 33053516) / 32768 gives 1008 Pa once cut to a
    // whole number.
    const row rows[] = {
        {"pressure raw all ones", 190, concat(u24_le(0xFFFFFF), d2), concat(u24_le(0xFFFFFE), d2), 9008},
        {"pressure raw all zeros", 21, concat(u24_le(0), d2), concat(u24_le(1), d2), 1008},
        {"temperature raw all ones (pressure channel)", 21, concat(d1, u24_le(0xFFFFFF)), concat(d1, u24_le(0xFFFFFE)),
         3384},
        {"temperature raw all zeros (pressure channel)", 190, concat(d1, u24_le(0)), concat(d1, u24_le(1)), 7384},
        {"temperature raw all ones", 22, u24_le(0xFFFFFF), u24_le(0xFFFFFE), 20.0},
        {"temperature raw all zeros", 191, u24_le(0), u24_le(1), 20.0},
    };
    for (const auto& r : rows) {
        bool ok = false;
        const quantity inside = convert(r.id, r.neighbour, cal, &ok);
        // The neighbour is converted first to prove that these coefficients give a valid result.
        // Without that, the error below could come from the range check and say nothing about
        // saturation.
        ASSERT_TRUE(ok) << r.name;
        EXPECT_NEAR(inside.to_double(), r.value, 1e-9) << r.name;

        // Reset to true so that the saturated conversion has to report its own failure.
        ok = true;
        const quantity q = convert(r.id, r.saturated, cal, &ok);
        EXPECT_FALSE(ok) << r.name;
        EXPECT_EQ(q.unit, default_unit(r.id)) << r.name;
        EXPECT_TRUE(q.is_error() && q.error_code() == static_cast<std::int32_t>(quantity_error::out_of_range))
            << r.name;
    }
}

TEST(ConvertRaw, FactorRangeLetsNanThrough) {
    // The range test asks "below or above": a NaN condition reaches the polynomial and gives No Data there.
    bool ok = true;
    // A comparison with NaN is false, so a test written as x < low or x > high lets it pass,
    // whereas one written as not inside the range would give out_of_range here. The coefficients
    // are ordinary numbers, so the NaN comes from the raw input.
    const quantity q = convert(108, float_le({std::nanf("")}), float_le({0, 1, 0, 0}), &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(q.error_code(), static_cast<std::int32_t>(quantity_error::no_data));
}

// The lengths passed are the right ones for each chip, which leaves the null pointer as the reason
// for failure. Code 6 is invalid_data.
TEST(ConvertRaw, NullPointers) {
    const std::uint8_t cal[12] = {};
    const std::uint8_t raw[6] = {};
    {
        log_capture logs;
        quantity out;
        // Chip 32 takes no calibration, so its null cal pointer with length 0 draws no complaint;
        // the single message is about the raw data.
        EXPECT_FALSE(convert_raw(out, 32, nullptr, 2, nullptr, 0));
        EXPECT_EQ(out.error_code(), 6);
        EXPECT_EQ(logs.messages(), std::vector<std::string>{"raw_data is null"});
    }
    {
        log_capture logs;
        quantity out;
        EXPECT_FALSE(convert_raw(out, 21, raw, 6, nullptr, 12));
        EXPECT_EQ(out.unit, units::pascal);
        EXPECT_EQ(out.error_code(), 6);
        EXPECT_EQ(logs.messages(), std::vector<std::string>{"cal_data is null"});
    }
    {
        log_capture logs;
        quantity out;
        // The 12 zero bytes of cal would count as blank memory, but the null raw pointer is what
        // gets reported, and nothing else is logged.
        EXPECT_FALSE(convert_raw(out, 21, nullptr, 6, cal, 12));
        EXPECT_EQ(logs.messages(), std::vector<std::string>{"raw_data is null"});
    }
}

// Compares the dispatch with an explicit list of ids in both directions: listed ids must write the
// output, and the others must leave it alone. Adding or removing a decoder means changing this
// list too.
TEST(ConvertRaw, DispatchCoversExactlyTheDecodedChips) {
    std::set<chip_id> decoded = {0,  5,  6,  9,   10,  11,  12,  13,  14,  18,  21,  22,  23,  24,  25,  28,  29,
                                 32, 41, 42, 43,  46,  47,  52,  53,  54,  55,  56,  57,  58,  59,  60,  65,  66,
                                 67, 68, 69, 70,  71,  72,  73,  74,  80,  81,  82,  83,  84,  85,  86,  87,  88,
                                 89, 90, 91, 106, 107, 108, 109, 110, 161, 162, 176, 177, 184, 188, 189, 190, 191};
    for (chip_id id = 33; id <= 40; ++id) decoded.insert(id);
    // 255 bytes is the longest length the interface can express and satisfies each minimum length.
    // Chips that want an exact length fail but still write their unit.
    const bytes raw(255, 0);
    const bytes cal(255, 0);
    for (int id = 0; id <= 300; ++id) {
        // The odd starting unit and value act as a marker, so any write by an id outside the list
        // shows up in the comparison with before.
        quantity out = quantity::from_unsigned(0xAB, 0xDEADBEEF);
        const quantity before = out;
        const bool ok = convert_raw(out, static_cast<chip_id>(id), raw.data(), 255, cal.data(), 255);
        // The return flag is not checked for decoded chips because zeros are legitimate failures
        // for some, such as a ccs811 flag of 0 or blank barometer calibration. The unit alone
        // shows that a decoder ran.
        if (decoded.count(static_cast<chip_id>(id)) != 0) {
            // Every decoder writes its chip's default unit.
            EXPECT_EQ(out.unit, default_unit(static_cast<chip_id>(id))) << id;
        } else {
            EXPECT_FALSE(ok) << id;
            EXPECT_EQ(out, before) << id;
        }
    }
}

TEST(ConvertRaw, UnknownChipLeavesOutputAndLogsNothing) {
    log_capture logs;
    // 253 and 256 have names in the chip table but no raw decoding. 256 also catches an id cut to
    // eight bits: it would become 0, and the 16 bytes below are enough for chip 0 to decode.
    for (chip_id id : {3, 200, 61, 64, 253, 256}) {
        quantity out(units::celsius, 12.0f);
        const bytes raw(16, 0x11);
        EXPECT_FALSE(convert_raw(out, id, raw.data(), 16, nullptr, 0)) << id;
        EXPECT_EQ(out, quantity(units::celsius, 12.0f)) << id;
    }
    // One capture spans the whole loop, so a message from any of these ids fails the test here.
    EXPECT_TRUE(logs.lines().empty());
}
