// Every chip id that has a decoder, through convert_raw: one reading in, one quantity out,
// and one reading that is a byte short. Chips that share a decoder are listed one by one so
// that a chip routed to the wrong decoder shows up by its value, not only by its unit.

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sorvik/test_support/log_capture.hpp"
#include "sorvik/protocol/conversion.hpp"

namespace sorvik::protocol {
namespace {

using bytes = std::vector<std::uint8_t>;
using sorvik::test_support::log_capture;

// A calibration pointer is always passed, also for an empty calibration (chip 18 needs one).
quantity convert(chip_id id, const bytes& raw, const bytes& cal, bool& ok) {
    // Supplies a non-null address when cal is empty; the length passed is still cal.size(), that
    // is 0. Lengths are narrowed to one byte, so raw and cal must not exceed 255 bytes.
    static const std::uint8_t no_calibration[1] = {0};
    quantity out;
    ok = convert_raw(out, id, raw.data(), static_cast<std::uint8_t>(raw.size()),
                     cal.empty() ? no_calibration : cal.data(), static_cast<std::uint8_t>(cal.size()));
    return out;
}

bytes u24_le(std::uint32_t v) {
    // Low byte first, and bits above 23 are dropped: 9085466 is 0x8AA21A and becomes 1A A2 8A.
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16)};
}

bytes concat(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bytes float_be(float f) {
    std::uint32_t bits;
    // memcpy copies the bit pattern without breaking the aliasing rules. The shifts then fix the
    // byte order whatever the host's is: 12.5f is 0x41480000 and becomes 41 48 00 00.
    std::memcpy(&bits, &f, 4);
    return {static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
            static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
}

bytes float_le(std::initializer_list<float> values) {
    bytes out;
    for (float f : values) {
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
    return out;
}

// The MS5611 data sheet's worked example: C1..C6 little-endian, D1 and D2.
const bytes ms5611_prom = {0xBF, 0x9C, 0x3C, 0x90, 0x15, 0x5B, 0xF2, 0x5A, 0xB8, 0x82, 0x98, 0x6E};
// D1 is the pressure reading and D2 the temperature reading. Pressure chips get D1 followed by D2,
// because the pressure is compensated with the temperature; temperature chips get D2 alone.
const bytes ms5611_d1 = u24_le(9085466);
const bytes ms5611_d2 = u24_le(8569150);

// 3-wire reading of 2^21 codes over a reference: a quarter of the reference, gain 1, no correction.
bytes three_wire_quarter_of(std::uint16_t reference) {
    // 0x200000 is 2^21, a quarter of the signed 24-bit full scale 2^23. The reference follows high
    // byte first: 400 is 01 90 and gives 100 ohm, 4000 gives 1000 ohm.
    return {0x20, 0x00, 0x00, static_cast<std::uint8_t>(reference >> 8), static_cast<std::uint8_t>(reference),
            0x00, 0x00, 0x00};
}

// 9-byte probe record at 1 mA (index 7) of 335544 codes: 99.9999 ohm, a cold junction just below 0 degC.
const bytes cold_junction_at_zero = {0x00, 0x05, 0x1E, 0xB8, 0x00, 0x00, 0x07, 0x00, 0x00};

// Thermocouple reading over that cold junction with `millivolt` at gain 2^4, status clear.
bytes thermocouple(double millivolt) {
    // Millivolts per code: 5 V over gain 16 and 2^24 codes, about 1.86e-5. For 4.096 mV this gives
    // 219902 codes, sent as 03 5A FE.
    const double per_code = 5.0 / 16.0 / std::ldexp(1.0, 24) * 1000.0;
    // The mask keeps 24 bits, which also turns a negative voltage into 24-bit two's complement.
    const auto code = static_cast<std::uint32_t>(std::lround(millivolt / per_code)) & 0xFFFFFF;
    // The junction record comes first, so its byte offsets stay valid in the combined 15-byte
    // reading; a later test overwrites byte 6 on that basis.
    return concat(cold_junction_at_zero,
                  {0x00, static_cast<std::uint8_t>(code >> 16), static_cast<std::uint8_t>(code >> 8),
                   static_cast<std::uint8_t>(code), 0x40, 0x00});
}

struct chip_case {
    chip_id id;
    bytes raw;
    bytes cal;
    unit expected_unit;
    quantity_type expected_type;
    double expected;
    double tolerance;  // 0: exact
};

// 100 degC on each thermocouple type is, in the published tables: K 4.096, J 5.269, N 2.774,
// E 6.319, T 4.279 mV. The inverse functions hold within 0.06 degC.
const std::vector<chip_case>& chip_cases() {
    using qt = quantity_type;
    // Built once, on the first call, by a lambda that is run on the spot. A new row needs a raw of
    // the exact minimum length, because another test removes its last byte and expects a refusal.
    static const std::vector<chip_case> cases = [] {
        std::vector<chip_case> c;
        // High byte first: 0x0190 is 400, and 400 / 256 = 1.5625. Chip 28 and those listed with it
        // get the same bytes but give 400 / 16 = 25, so a mix-up of the two scales shows.
        c.push_back({0, {0x01, 0x90}, {}, 0x01, qt::float_value, 1.5625, 0});
        for (chip_id id : {5, 6, 9, 10, 11, 12, 13, 14})
            c.push_back({id, {0x34, 0x12}, {}, 0x00, qt::unsigned_value, 0x1234, 0});
        // 12800 counts at 1 mA: 100 ohm.
        c.push_back({18, {0x00, 0x32, 0x00, 0x00, 0x00, 0x00}, {}, 0x01, qt::float_value, 0.0, 1e-4});
        for (chip_id id : {21, 190})
            c.push_back({id, concat(ms5611_d1, ms5611_d2), ms5611_prom, 0x09, qt::signed_value, 100009, 0});
        for (chip_id id : {22, 191}) c.push_back({id, ms5611_d2, ms5611_prom, 0x01, qt::float_value, 20.07, 1e-5});
        c.push_back({23, {0xE0, 0x00}, {}, 0x04, qt::float_value, 50.0, 1e-6});
        c.push_back({24, {0x40, 0x00}, {}, 0x01, qt::float_value, 1.25, 1e-6});
        // 0x6666 is 26214, exactly 0.4 of 65535: 40 % here, and 175 * 0.4 - 45 = 25 degC for the
        // temperature chips below that get the same bytes.
        for (chip_id id : {25, 177, 188}) c.push_back({id, {0x66, 0x66}, {}, 0x04, qt::float_value, 40.0, 1e-5});
        for (chip_id id : {28, 29, 33, 34, 35, 36, 37, 38, 39, 40})
            c.push_back({id, {0x01, 0x90}, {}, 0x01, qt::float_value, 25.0, 0});
        for (chip_id id : {32, 176, 189}) c.push_back({id, {0x66, 0x66}, {}, 0x01, qt::float_value, 25.0, 1e-5});
        for (chip_id id : {41, 46}) c.push_back({id, {0xE8, 0x03, 1, 3}, {}, 0x30, qt::float_value, 4.2, 1e-5});
        c.push_back({42, {100, 0}, {}, 0x31, qt::float_value, 93.0, 1e-4});
        c.push_back({43, {100, 0}, {}, 0x31, qt::float_value, 210.0, 1e-4});
        c.push_back({47, {0x10, 0x00}, {}, 0x70, qt::unsigned_value, 16, 0});
        for (chip_id id : {52, 184})
            c.push_back({id, three_wire_quarter_of(400), {}, 0x01, qt::float_value, 0.0, 1e-4});
        // 335544 codes at 1 mA: 99.9999 ohm.
        c.push_back({53, {0x05, 0x1E, 0xB8, 0xEE, 0xEE, 0x07}, {}, 0x01, qt::float_value, 0.0, 1e-3});
        c.push_back({54, three_wire_quarter_of(4000), {}, 0x01, qt::float_value, 0.0, 1e-4});
        // Exactly 100 ohm would take 335544.32 codes; the missing fraction is worth about 0.0002
        // degC, well inside the tolerance.
        c.push_back({55, cold_junction_at_zero, {}, 0x01, qt::float_value, 0.0, 1e-3});
        // Each type gets its own voltage for 100 degC. K and T lie closest, 0.183 mV apart, which
        // is several degrees, so a reading sent to the wrong curve leaves the 0.07 band.
        c.push_back({56, thermocouple(4.096), {}, 0x01, qt::float_value, 100.0, 0.07});
        c.push_back({57, thermocouple(5.269), {}, 0x01, qt::float_value, 100.0, 0.07});
        c.push_back({58, thermocouple(2.774), {}, 0x01, qt::float_value, 100.0, 0.07});
        c.push_back({59, thermocouple(6.319), {}, 0x01, qt::float_value, 100.0, 0.07});
        c.push_back({60, thermocouple(4.279), {}, 0x01, qt::float_value, 100.0, 0.07});
        c.push_back({65, {1, 0x01, 0x90, 0xAA}, {}, 0x1B, qt::unsigned_value, 400, 0});
        c.push_back({66, {1, 0x01, 0x90, 0xAA}, {}, 0x1A, qt::unsigned_value, 400, 0});
        for (chip_id id : {67, 68, 69, 70})
            c.push_back({id, {0x01, 0x02, 0x03}, {}, 0x70, qt::unsigned_value, 0x030201, 0});
        for (chip_id id : {71, 74}) c.push_back({id, float_be(812.5f), {}, 0x1A, qt::float_value, 812.5, 0});
        c.push_back({72, float_be(21.5f), {}, 0x01, qt::float_value, 21.5, 0});
        c.push_back({73, float_be(45.25f), {}, 0x04, qt::float_value, 45.25, 0});
        for (chip_id id : {80, 81, 82, 83}) c.push_back({id, float_be(12.5f), {}, 0x1C, qt::float_value, 12.5, 0});
        for (chip_id id : {84, 85, 86, 87, 88}) c.push_back({id, float_be(3.0f), {}, 0x1D, qt::float_value, 3.0, 0});
        c.push_back({89, float_be(0.75f), {}, 0x64, qt::float_value, 0.75, 0});
        for (chip_id id : {90, 91, 106, 107})
            c.push_back({id, {1, 0x13, 0x88, 0x00, 0x0A}, {}, 0x19, qt::float_value, 5.0, 1e-6});
        // y = (k2 x + k1) x + k0, with the coefficients at calibration bytes 4 to 15.
        c.push_back({108, float_le({100000.0f}), float_le({0, 1, 0, 0}), 0x70, qt::float_value, 1.0, 0});
        // k0 = 1, k1 = 2, k2 = 0.5: (0.5 * 10 + 2) * 10 + 1 = 71. The leading 0 fills calibration
        // bytes 0 to 3, which the formula does not use.
        c.push_back({109, float_le({10.0f}), float_le({0, 1, 2, 0.5f}), 0x70, qt::float_value, 71.0, 0});
        c.push_back({110, float_le({50.0f}), float_le({0, 0, 1, 0}), 0x70, qt::float_value, 50.0, 0});
        c.push_back({161, {0x73, 0x33, 1, 50}, {}, 0x09, qt::float_value, 29491.0 / 29491.2 * 1.5 * 248.84, 1e-2});
        // Signed, low byte first: 0xFF80 is -128, and -128 / 256 = -0.5.
        c.push_back({162, {0x80, 0xFF}, {}, 0x01, qt::float_value, -0.5, 0});
        return c;
    }();
    return cases;
}

TEST(ConvertRawChipTable, EveryDecodedChipGivesItsValueInItsDefaultUnit) {
    std::set<chip_id> covered;
    for (const auto& c : chip_cases()) {
        covered.insert(c.id);
        bool ok = false;
        const quantity q = convert(c.id, c.raw, c.cal, ok);
        EXPECT_TRUE(ok) << "chip " << c.id << ", error code " << q.error_code();
        EXPECT_EQ(q.unit, c.expected_unit) << "chip " << c.id;
        EXPECT_EQ(q.unit, default_unit(c.id)) << "chip " << c.id;
        ASSERT_EQ(q.type, to_byte(c.expected_type)) << "chip " << c.id;
        if (c.tolerance == 0) {
            EXPECT_EQ(q.to_double(), c.expected) << "chip " << c.id;
        } else {
            EXPECT_NEAR(q.to_double(), c.expected, c.tolerance) << "chip " << c.id;
        }
    }
    // The table above lists every chip that has a decoder, and no other.
    const bytes raw(255, 0);
    // The counter is an int because a 16-bit one would wrap from 0xFFFF to 0 and the loop would
    // not end.
    for (int id = 0; id <= 0xFFFF; ++id) {
        quantity out;
        // A decoder may refuse this all-zero input, as chips 161 and 162 do for its length, but
        // then it writes an error quantity. A call that fails and leaves out at its default
        // therefore marks an id without a decoder.
        const bool decoded =
            convert_raw(out, static_cast<chip_id>(id), raw.data(), 255, raw.data(), 255) || out != quantity{};
        EXPECT_EQ(decoded, covered.count(static_cast<chip_id>(id)) == 1) << "chip " << id;
    }
}

TEST(ConvertRawChipTable, EveryDecodedChipRefusesAReadingOneByteShort) {
    for (const auto& c : chip_cases()) {
        const bool calibrated = !c.cal.empty();
        // Each reading above is exactly as long as its decoder needs.
        const std::size_t needed = c.raw.size();
        const bytes shorter(c.raw.begin(), c.raw.end() - 1);
        log_capture logs;
        bool ok = true;
        const quantity q = convert(c.id, shorter, c.cal, ok);
        EXPECT_FALSE(ok) << "chip " << c.id;
        // A refusal still sets the chip's unit; the error takes the place of the value only.
        EXPECT_EQ(q.unit, default_unit(c.id)) << "chip " << c.id;
        ASSERT_TRUE(q.is_error()) << "chip " << c.id;
        EXPECT_EQ(q.error_code(), static_cast<std::int32_t>(quantity_error::invalid_data)) << "chip " << c.id;
        // For example, chip 0 logs raw(1), expected raw(2), while chip 21 logs raw(5) cal(12),
        // expected raw(6) cal(12): the calibration length is named even though it is right.
        const std::string expected = calibrated
                                         ? "invalid raw or calibration data length: raw(" + std::to_string(needed - 1) +
                                               ") cal(" + std::to_string(c.cal.size()) + "), expected raw(" +
                                               std::to_string(needed) + ") cal(" + std::to_string(c.cal.size()) + ")"
                                         : "invalid raw data length: raw(" + std::to_string(needed - 1) +
                                               "), expected raw(" + std::to_string(needed) + ")";
        EXPECT_EQ(logs.messages(), std::vector<std::string>{expected}) << "chip " << c.id;
    }
}

TEST(ConvertRawChipTable, ExactLengthChipsRefuseALongerReading) {
    for (chip_id id : {161, 162}) {
        // Chip 161 takes 4 bytes and chip 162 takes 2, no more and no fewer; the short side is
        // covered by the test above.
        const std::size_t exact = id == 161 ? 4 : 2;
        log_capture logs;
        bool ok = true;
        const quantity q = convert(id, bytes(exact + 1, 0), {}, ok);
        EXPECT_FALSE(ok) << id;
        EXPECT_EQ(q.error_code(), static_cast<std::int32_t>(quantity_error::invalid_data)) << id;
        EXPECT_EQ(logs.messages(),
                  std::vector<std::string>{"invalid raw data length: raw(" + std::to_string(exact + 1) +
                                           "), expected raw(" + std::to_string(exact) + ")"})
            << id;
    }
}

TEST(ConvertRawChipTable, UnsolvableColdJunctionIsReportedWithTheJunctionMessages) {
    // No excitation current: the junction's resistance, and so its temperature, cannot be had.
    bytes junction = cold_junction_at_zero;
    junction[6] = 0x00;
    {
        log_capture logs;
        bool ok = true;
        const quantity q = convert(55, junction, {}, ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(q.error_code(), static_cast<std::int32_t>(quantity_error::out_of_range));
        // NaN is neither below nor above a limit, so a plain comparison with the two ends of a
        // range would let it through; it has to be caught as its own case.
        EXPECT_EQ(logs.messages(), std::vector<std::string>{"temperature out of range: nan"});
    }
    for (chip_id id : {56, 57, 58, 59, 60}) {
        bytes reading = thermocouple(1.0);
        // The junction record leads the reading, so this is the same byte as above. The 1 mV
        // itself is valid: the error comes from the junction, and it is a sensor_error here where
        // chip 55 reports out_of_range.
        reading[6] = 0x00;
        log_capture logs;
        bool ok = true;
        const quantity q = convert(id, reading, {}, ok);
        EXPECT_FALSE(ok) << id;
        EXPECT_EQ(q.error_code(), static_cast<std::int32_t>(quantity_error::sensor_error)) << id;
        EXPECT_EQ(logs.messages(), std::vector<std::string>{"sensor error: cold_temp=nan"}) << id;
    }
}

}  // namespace
}  // namespace sorvik::protocol
