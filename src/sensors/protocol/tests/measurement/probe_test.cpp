/*
 * Checks the probe decoders from raw bytes to a quantity in degrees Celsius, together with the
 * resistance solver and thermocouple voltage functions beneath them. Small builders turn a chosen
 * resistance or voltage into the byte layout a decoder reads, so each expected temperature can be
 * traced back to a physical input. Resistance tests invert the probe curve; thermocouple tests add
 * a cold-junction record, whose temperature is needed to turn the measured voltage into that of
 * the hot junction. Failing input must yield both a false return and a specific error code in the
 * quantity. The last tests compare the voltage functions and their inverses with tabulated values
 * and probe the limits where they stop giving finite results.
 */
#include <sorvik/protocol/definitions.hpp>
#include <sorvik/protocol/probe.hpp>

#include <gtest/gtest.h>

#include "sorvik/test_support/log_capture.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace sorvik::protocol {
namespace {

using bytes = std::vector<std::uint8_t>;

// The probe curve with the constants the solver uses.
double curve(double t) {
    // Serves as the independent forward direction: tests feed its result to the solver or to a
    // record builder and expect the original temperature back. The constants must stay equal to
    // the solver's, since some tests depend on agreement to a millionth of an ohm. Both branches
    // give exactly 100 ohm at t = 0.
    constexpr double a = 3.908e-3, b = -5.8019e-7, c = -4.2735e-12;
    if (t > 0) return 100 * (1 + a * t + b * t * t);
    return 100 * (1 + a * t + b * t * t + c * (t - 100) * t * t * t);
}

// The unit must be celsius even on failure, so a decoder has to set it on its error paths too. The
// ASSERT leaves this helper alone, not the calling test, and keeps error_code() from being read
// from a quantity that holds a reading.
void expect_error(const quantity& q, quantity_error code) {
    EXPECT_EQ(q.unit, units::celsius);
    ASSERT_TRUE(q.is_error());
    EXPECT_EQ(q.error_code(), static_cast<std::int32_t>(code));
}

// Counterpart of expect_error for a successful decode. The error code is printed when no float is
// present, which tells which failure path was taken.
void expect_celsius(const quantity& q, double celsius, double tolerance) {
    EXPECT_EQ(q.unit, units::celsius);
    ASSERT_TRUE(q.is_float()) << "error code " << q.error_code();
    EXPECT_NEAR(q.as_float(), celsius, tolerance);
}

// ---------------------------------------------------------------------------
// Resistance solver
// ---------------------------------------------------------------------------

TEST(ResistanceSolver, ExamplesOfTheProbeCurve) {
    // Exact equality is intended: 100 ohm must give 0 with no solver residue. The comparison also
    // fails if the optional is empty.
    EXPECT_EQ(resistance_to_temperature(100.0), 0.0);
    // curve(100) is about 138.49981 ohm and the slope there is about 0.379 ohm per degree, so the
    // missing 0.00019 ohm adds roughly 0.0005 degrees.
    EXPECT_NEAR(*resistance_to_temperature(138.5), 100.0005, 1e-4);
    EXPECT_NEAR(*resistance_to_temperature(18.52), -199.94, 0.01);
}

TEST(ResistanceSolver, BelowZeroGivesTheGreatestGridPointNotAboveTheRoot) {
    for (double ohm : {18.52, 40.0, 60.26, 80.31, 99.99}) {
        const double t = *resistance_to_temperature(ohm);
        // Together the two checks pin the result to one grid step of 1e-5 degrees. The curve rises
        // with temperature here, so a value at or below the input at t and above it one step later
        // puts the root between them. A solver that rounded to the nearest step would fail the
        // first check for some inputs.
        EXPECT_LE(curve(t), ohm) << ohm;
        EXPECT_GT(curve(t + 1e-5), ohm) << ohm;
    }
}

TEST(ResistanceSolver, ResistancesOffTheCurveAreNotTemperatures) {
    // Below the curve's value at -274 degC (about -14.72 ohm), above the closed form's
    // last real root (about 758.08 ohm), and non-finite measurements.
    for (double ohm : {-20.0, -1e9, 800.0, 1e9, std::numeric_limits<double>::quiet_NaN(),
                       std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        EXPECT_FALSE(resistance_to_temperature(ohm).has_value()) << ohm;
    }
    // Still on the formula but outside the curve's validity range.
    EXPECT_FALSE(resistance_to_temperature(758.0).has_value());
    // -14 ohm lies above the curve's value at -274 degC, so the formula still has a root for it.
    // The refusal therefore has to come from the -200 degC limit and not from a failed search.
    EXPECT_FALSE(resistance_to_temperature(-14.0).has_value());
}

// Both bounds are inclusive, and the rows step one microohm outside them. At -200 degC the slope
// is about 0.433 ohm per degree, so that step moves the root by just 2.3e-6 degrees, less than the
// 1e-5 grid. A range check made on the grid temperature alone could not separate the two rows.
TEST(ResistanceSolver, OnlyTheValidityRangeMinus200To850GivesTemperatures) {
    struct row {
        double ohm;
        bool solved;
    };
    // The bounds: curve(-200) is about 18.4936 ohm, curve(850) about 390.2613 ohm.
    for (const row r : {row{0.0, false},  // shorted probe: was about -242 degC
                        row{5.0, false}, row{18.49, false}, row{curve(-200.0) - 1e-6, false}, row{curve(-200.0), true},
                        row{18.50, true}, row{100.0, true}, row{390.25, true}, row{curve(850.0), true},
                        row{curve(850.0) + 1e-6, false},        // just beyond 850 degC
                        row{390.27, false}, row{480.0, false},  // was about 1000 degC
                        row{600.0, false}}) {
        const auto t = resistance_to_temperature(r.ohm);
        EXPECT_EQ(t.has_value(), r.solved) << r.ohm;
        // A refused row has no value to dereference. For solved rows the 1e-4 slack leaves room
        // for the solver's step and rounding at the bounds.
        if (t) {
            EXPECT_GE(*t, -200.0 - 1e-4) << r.ohm;
            EXPECT_LE(*t, 850.0 + 1e-4) << r.ohm;
        }
    }
}

TEST(ResistanceSolver, AgreesWithTheIec60751TableWithinATenthOfADegree) {
    // The curve's constants differ slightly from the standard's, so only near agreement holds;
    // the gap grows above 300 degC (about 0.25 degC at 500 degC).
    struct row {
        double celsius, ohm;
    };
    for (const row r : {row{-200, 18.52}, row{-100, 60.26}, row{-50, 80.31}, row{0, 100.00}, row{50, 119.40},
                        row{100, 138.51}, row{150, 157.33}, row{200, 175.86}, row{300, 212.05}}) {
        EXPECT_NEAR(*resistance_to_temperature(r.ohm), r.celsius, 0.1) << r.ohm;
    }
}

// ---------------------------------------------------------------------------
// Resistance-probe decoders
// ---------------------------------------------------------------------------

// 3-wire reading: R = code * (reference + correction / 2^13) / 2^(23 + g).
bytes three_wire(std::uint32_t code, std::uint16_t reference, std::uint8_t g, std::int16_t correction) {
    // Layout: bytes 0-2 hold the code and 3-4 the reference, both high byte first, the upper half
    // of byte 5 holds g, and bytes 6-7 hold the signed correction. Converting the correction to
    // unsigned first keeps its two's complement bits, so -1 is stored as FF FF.
    const auto c = static_cast<std::uint16_t>(correction);
    return {static_cast<std::uint8_t>(code >> 16), static_cast<std::uint8_t>(code >> 8),
            static_cast<std::uint8_t>(code),       static_cast<std::uint8_t>(reference >> 8),
            static_cast<std::uint8_t>(reference),  static_cast<std::uint8_t>(g << 4),
            static_cast<std::uint8_t>(c >> 8),     static_cast<std::uint8_t>(c)};
}

TEST(ProbeDecoders, ThreeWirePt100) {
    quantity q;
    // 2^21 of 2^23 codes over a 400 ohm reference: 100 ohm.
    auto raw = three_wire(0x200000, 400, 0, 0);
    EXPECT_TRUE(decode_pt100_3wire(q, raw.data(), 8));
    expect_celsius(q, 0.0, 1e-6);
    // Gain 2 halves the resistance; +2^13 correction adds one ohm to the reference: 200 * 401/400 / 2.
    raw = three_wire(0x400000, 400, 1, 8192);
    // The code is 2^22 over 2^24, a quarter of 401 ohm, which is 100.25 ohm. The length of 9 shows
    // that the decoder takes its 8 bytes as a minimum and not as an exact size.
    EXPECT_TRUE(decode_pt100_3wire(q, raw.data(), 9));
    expect_celsius(q, *resistance_to_temperature(100.25), 1e-4);
}

TEST(ProbeDecoders, ThreeWirePt1000IsATemperatureInCelsius) {
    quantity q;
    auto raw = three_wire(0x200000, 4000, 0, 0);  // 1000 ohm
    EXPECT_TRUE(decode_pt1000_3wire(q, raw.data(), 8));
    expect_celsius(q, 0.0, 1e-6);
    // Any PT1000 reading equals the PT100 reading at a tenth of the reference.
    for (std::uint32_t code : {0x080000u, 0x1C0000u, 0x2C5000u, 0x600000u}) {
        // The four codes give 25, 87.5, about 138.48 and 300 ohm on the PT100 side, all inside the
        // solvable range, so real readings are compared and not two equal errors. Equality is
        // exact, which means scaling by ten may not add any rounding difference to the stored
        // value.
        quantity pt100;
        const auto pt1000_raw = three_wire(code, 4000, 0, 0);
        const auto pt100_raw = three_wire(code, 400, 0, 0);
        EXPECT_TRUE(decode_pt1000_3wire(q, pt1000_raw.data(), 8));
        EXPECT_TRUE(decode_pt100_3wire(pt100, pt100_raw.data(), 8));
        EXPECT_EQ(q, pt100) << code;
    }
    raw = three_wire(0x2C5000, 4000, 0, 0);  // 1384.76 ohm
    EXPECT_TRUE(decode_pt1000_3wire(q, raw.data(), 8));
    expect_celsius(q, 99.94, 0.01);
}

TEST(ProbeDecoders, UnsolvableResistanceIsOutOfRangeNotAReading) {
    quantity q;
    // Far above the curve's last root.
    auto raw = three_wire(0xFFFFFF, 0xFFFF, 0, 0);
    // The code is nearly twice 2^23, so the resistance is about 131070 ohm. Even a tenth of it, as
    // used for the PT1000, is far beyond the 390.26 ohm upper bound.
    EXPECT_FALSE(decode_pt100_3wire(q, raw.data(), 8));
    expect_error(q, quantity_error::out_of_range);
    EXPECT_FALSE(decode_pt1000_3wire(q, raw.data(), 8));
    expect_error(q, quantity_error::out_of_range);
}

TEST(ProbeDecoders, ShortedOrOpenProbeIsOutOfRange) {
    quantity q;
    // Code 0 is 0 ohm (a shorted probe); 0x600000 over 640 ohm is 480 ohm.
    for (std::uint32_t code : {0x000000u, 0x000100u, 0x600000u}) {
        // Code 0x000100 gives about 0.02 ohm, a short with a little lead resistance. Near-zero
        // resistances have to be refused as well as the exact zero. The tenfold reference below
        // repeats the same cases for the PT1000.
        auto raw = three_wire(code, 640, 0, 0);
        EXPECT_FALSE(decode_pt100_3wire(q, raw.data(), 8)) << code;
        expect_error(q, quantity_error::out_of_range);
        raw = three_wire(code, 6400, 0, 0);
        EXPECT_FALSE(decode_pt1000_3wire(q, raw.data(), 8)) << code;
        expect_error(q, quantity_error::out_of_range);
    }
}

TEST(ProbeDecoders, TwoWirePt100) {
    quantity q;
    // 1 mA (index 7): R = V / 0.001 with V = code * 2.5 / 2^23.
    const std::uint32_t code = 335544;  // about 0.1 V
    // The code takes the first three bytes, high byte first, and the excitation index is the last
    // byte. 0xAA and 0xBB are filler that must not influence the result.
    bytes raw{static_cast<std::uint8_t>(code >> 16),
              static_cast<std::uint8_t>(code >> 8),
              static_cast<std::uint8_t>(code),
              0xAA,
              0xBB,
              0x07};
    EXPECT_TRUE(decode_pt100_2wire(q, raw.data(), 6));
    expect_celsius(q, 0.0, 1e-3);
    // Two different failures follow from the index. Index 10 is past the last valid one and makes
    // the data invalid, while index 0 is a valid entry with zero current, so the division gives an
    // infinite resistance that the solver refuses as out of range.
    raw[5] = 0x0A;  // excitation index 10
    EXPECT_FALSE(decode_pt100_2wire(q, raw.data(), 6));
    expect_error(q, quantity_error::invalid_data);
    raw[5] = 0x00;  // no excitation current: infinite resistance
    EXPECT_FALSE(decode_pt100_2wire(q, raw.data(), 6));
    expect_error(q, quantity_error::out_of_range);
}

TEST(ProbeDecoders, Pt100WithCurrentCorrection) {
    quantity q;
    // c1 = 12800, c2 = 0 at 1 mA: 12800 * 1.5625e-05 * 0.5 / 0.001 = 100 ohm.
    const bytes raw{0x00, 0x32, 0x00, 0x00, 0x00, 0x00};
    // The calibration value is signed with the low byte first: 0xFF9C is -100. It moves the
    // current from 1 to 0.99 mA, so one count is worth 0.0001 mA, and the same 0.1 V now means
    // about 101.01 ohm.
    const bytes cal{0x9C, 0xFF};  // -100: 0.99 mA
    // A non-null pointer with length 0 means no correction. The pointer itself is still required,
    // as the null case at the end of this test is refused even with length 0.
    const std::uint8_t none = 0;
    EXPECT_TRUE(decode_pt100(q, raw.data(), 6, &none, 0));
    expect_celsius(q, 0.0, 1e-6);
    EXPECT_TRUE(decode_pt100(q, raw.data(), 6, cal.data(), 2));
    expect_celsius(q, *resistance_to_temperature(100 / 0.99), 1e-4);
    // The second count subtracts a quarter of its weight twice over.
    const bytes with_c2{0x00, 0x32, 0x00, 0x00, 0x32, 0x00};
    // The second count equals the first, 12800, and takes away half of what the first contributes:
    // 100 ohm becomes 50 ohm.
    EXPECT_TRUE(decode_pt100(q, with_c2.data(), 6, &none, 0));
    expect_celsius(q, *resistance_to_temperature(50.0), 1e-4);
    // A large second count drives the resistance far below the curve: no temperature.
    const bytes negative{0x00, 0x00, 0x00, 0x03, 0xFF, 0xFF};
    EXPECT_FALSE(decode_pt100(q, negative.data(), 6, &none, 0));
    expect_error(q, quantity_error::out_of_range);

    // A calibration of one byte is an error and is not treated as absent, since half a value
    // cannot be applied.
    EXPECT_FALSE(decode_pt100(q, raw.data(), 6, cal.data(), 1));
    expect_error(q, quantity_error::invalid_data);
    EXPECT_FALSE(decode_pt100(q, raw.data(), 6, nullptr, 0));
    expect_error(q, quantity_error::invalid_data);
}

// Declared ahead because the message test comes before the record builders it depends on.
bytes thermocouple_reading_for_messages();

// One row per decoder with the common pointer-and-length signature. decode_pt100 takes calibration
// arguments as well, so it does not fit this type and is tested separately.
struct length_case {
    const char* name;
    bool (*decode)(quantity&, const std::uint8_t*, std::uint8_t);
    std::uint8_t minimum;
};

TEST(ProbeDecoders, FailureMessages) {
    // The capture has to exist before the first decode, as it collects what is logged during its
    // lifetime. The full list is compared, so the order of the calls matters and an extra log line
    // would fail the test.
    test_support::log_capture logs;
    quantity q;
    const bytes raw(15, 0);
    decode_pt100_3wire(q, raw.data(), 7);
    decode_type_t_thermocouple(q, raw.data(), 14);
    decode_pt100(q, raw.data(), 6, raw.data(), 1);
    decode_pt100_2wire(q, nullptr, 6);
    auto reading = thermocouple_reading_for_messages();
    reading[6] = 0x0C;
    decode_type_k_thermocouple(q, reading.data(), 15);
    // Byte 6 still carries the bad index 12 here. The expected message is nevertheless the
    // disconnected probe, because the status byte is examined before the cold-junction record.
    reading[14] = 0x20;
    decode_type_k_thermocouple(q, reading.data(), 15);
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{"invalid raw data length: raw(7), expected raw(8)",
                                        "invalid raw data length: raw(14), expected raw(15)",
                                        "invalid cal data length: cal(1), expected cal(2)", "raw_data is null",
                                        "invalid iref index: 12, expected < 10", "probe disconnected"}));
}

TEST(ProbeDecoders, ShortOrMissingInputIsInvalidDataWithTheUnitKept) {
    const bytes big(32, 0);
    for (const length_case c :
         {length_case{"pt100 3-wire", decode_pt100_3wire, 8}, length_case{"pt1000 3-wire", decode_pt1000_3wire, 8},
          length_case{"pt100 2-wire", decode_pt100_2wire, 6}, length_case{"cold junction", decode_cold_junction, 9},
          length_case{"type k", decode_type_k_thermocouple, 15}, length_case{"type j", decode_type_j_thermocouple, 15},
          length_case{"type n", decode_type_n_thermocouple, 15}, length_case{"type e", decode_type_e_thermocouple, 15},
          length_case{"type t", decode_type_t_thermocouple, 15}}) {
        SCOPED_TRACE(c.name);
        quantity q;
        EXPECT_FALSE(c.decode(q, big.data(), static_cast<std::uint8_t>(c.minimum - 1)));
        expect_error(q, quantity_error::invalid_data);
        // Starting from a fresh quantity keeps the error left by the short-length call from
        // satisfying the check after the null call.
        q = quantity{};
        EXPECT_FALSE(c.decode(q, nullptr, c.minimum));
        expect_error(q, quantity_error::invalid_data);
    }
    quantity q;
    EXPECT_FALSE(decode_pt100(q, big.data(), 5, big.data(), 2));
    expect_error(q, quantity_error::invalid_data);
    EXPECT_FALSE(decode_pt100(q, nullptr, 6, big.data(), 2));
    expect_error(q, quantity_error::invalid_data);
}

// ---------------------------------------------------------------------------
// Cold junction and thermocouples
// ---------------------------------------------------------------------------

// A 9-byte probe record at 1 mA whose resistance is within half a milliohm of `ohm`.
bytes probe_record(double ohm, std::uint8_t index = 7) {
    // Ohms per code at 1 mA, about 0.000298. For 100 ohm the code is 335544, rounded down, and the
    // rest goes into a signed offset counted in milliohms. As one code is worth less than half a
    // milliohm, that rest rounds to 0 for the resistances used here. The scale stays at 1 mA
    // whatever index is passed, so another index yields a record that no longer describes `ohm`.
    const double per_code = 2.5 / std::ldexp(1.0, 23) / 0.001;
    const auto code = static_cast<std::uint32_t>(ohm / per_code);
    const auto offset = static_cast<std::int16_t>(std::lround((ohm - code * per_code) * 1000));
    const auto o = static_cast<std::uint16_t>(offset);
    return {0xEE,
            static_cast<std::uint8_t>(code >> 16),
            static_cast<std::uint8_t>(code >> 8),
            static_cast<std::uint8_t>(code),
            0xEE,
            0xEE,
            index,
            static_cast<std::uint8_t>(o >> 8),
            static_cast<std::uint8_t>(o)};
}

// Thermocouple reading: cold-junction record, then the thermocouple voltage as a signed
// 24-bit code at gain 2^g (5 V over 2^24 codes), then the status byte.
bytes thermocouple_reading(double cold_ohm, double millivolt, std::uint8_t g = 4, std::uint8_t status = 0) {
    auto raw = probe_record(cold_ohm);
    // Millivolts per code. At g = 4 this is about 1.863e-5, so 1 mV becomes code 53687; each lower
    // g doubles the step and the span.
    const double per_code = 5.0 / std::ldexp(1.0, g) / std::ldexp(1.0, 24) * 1000;
    const auto code = static_cast<std::int32_t>(std::lround(millivolt / per_code));
    // Keeps the low 24 bits of the two's complement value, so -1 is stored as FF FF FF and the
    // decoder must extend the sign. The code has to fit in 24 signed bits, which at g = 4 means
    // less than 156.25 mV in either direction.
    const auto c = static_cast<std::uint32_t>(code) & 0xFFFFFF;
    // Follows the 9-byte record with six more, 15 in all: filler at 9, the code at 10-12, g in the
    // upper half of 13 and the status at 14. Tests that patch raw[6] or raw[14] depend on these
    // positions.
    raw.insert(raw.end(), {0xEE, static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 8),
                           static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(g << 4), status});
    return raw;
}

bytes thermocouple_reading_for_messages() { return thermocouple_reading(curve(25.0), 1.0); }

TEST(ColdJunction, RecordSolvesToItsTemperature) {
    quantity q;
    auto raw = probe_record(curve(25.0));
    EXPECT_TRUE(decode_cold_junction(q, raw.data(), 9));
    expect_celsius(q, 25.0, 0.002);

    // Takes the same record without a length and reports a status instead of a quantity error, so
    // a caller can tell a bad index from an unsolvable resistance.
    const auto r = probe_record_temperature(raw.data());
    EXPECT_EQ(r.status, probe_status::ok);
    EXPECT_NEAR(r.celsius, 25.0, 0.002);
}

TEST(ColdJunction, Failures) {
    quantity q;
    // 95 degC is well within the probe curve, so this refusal comes from a narrower limit that
    // applies to cold junctions.
    auto raw = probe_record(curve(95.0));
    EXPECT_FALSE(decode_cold_junction(q, raw.data(), 9));
    expect_error(q, quantity_error::out_of_range);

    raw = probe_record(curve(25.0), 10);
    EXPECT_FALSE(decode_cold_junction(q, raw.data(), 9));
    expect_error(q, quantity_error::invalid_data);
    EXPECT_EQ(probe_record_temperature(raw.data()).status, probe_status::invalid_excitation);

    // No excitation current: no resistance, no temperature (never NaN as a reading).
    raw = probe_record(curve(25.0));
    raw[6] = 0x00;
    EXPECT_EQ(probe_record_temperature(raw.data()).status, probe_status::unsolvable);
    EXPECT_FALSE(decode_cold_junction(q, raw.data(), 9));
    expect_error(q, quantity_error::out_of_range);
}

TEST(Thermocouples, TypeKWithZeroVoltageReadsTheColdJunction) {
    quantity q;
    const auto raw = thermocouple_reading(curve(25.0), 0.0);
    EXPECT_TRUE(decode_type_k_thermocouple(q, raw.data(), 15));
    // The allowed window runs from 24.97 to 25.01 degrees. Converting the cold temperature to a
    // voltage and back goes through an approximate inverse, which shifts the result slightly even
    // with no measured voltage.
    expect_celsius(q, 24.99, 0.02);
}

// Pairs a decoder with the forward function of its type, which the test needs to synthesize the
// voltage for a chosen hot-junction temperature.
struct tc_case {
    const char* name;
    bool (*decode)(quantity&, const std::uint8_t*, std::uint8_t);
    double (*emf)(double) noexcept;
    double hot;
};

TEST(Thermocouples, HotJunctionFromColdJunctionAndVoltage) {
    for (const tc_case c : {tc_case{"K", decode_type_k_thermocouple, type_k_emf, 100.0},
                            tc_case{"K", decode_type_k_thermocouple, type_k_emf, 1000.0},
                            tc_case{"K", decode_type_k_thermocouple, type_k_emf, -150.0},
                            tc_case{"J", decode_type_j_thermocouple, type_j_emf, 500.0},
                            tc_case{"J", decode_type_j_thermocouple, type_j_emf, 700.0},
                            tc_case{"N", decode_type_n_thermocouple, type_n_emf, 800.0},
                            tc_case{"E", decode_type_e_thermocouple, type_e_emf, 300.0},
                            tc_case{"T", decode_type_t_thermocouple, type_t_emf, -100.0},
                            tc_case{"T", decode_type_t_thermocouple, type_t_emf, 250.0}}) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.hot));
        quantity q;
        // A thermocouple measures the difference between its junctions, so the cold part is
        // subtracted here and the decoder has to add it back before inverting. For type K at 1000
        // degC that is 41.276 mV less the emf at 22 degC. Adding temperatures instead would miss,
        // as the emf is not linear.
        const auto raw = thermocouple_reading(curve(22.0), c.emf(c.hot) - c.emf(22.0), 2);
        EXPECT_TRUE(c.decode(q, raw.data(), 15));
        expect_celsius(q, c.hot, 0.07);  // inverse error band plus one ADC step
    }
}

TEST(Thermocouples, StatusBitsMarkAProbeDisconnected) {
    for (std::uint8_t status : {0x04, 0x08, 0x10, 0x20, 0x3C, 0xFF}) {
        quantity q;
        auto raw = thermocouple_reading(curve(25.0), 1.0, 4, status);
        // Index 15 alone would give invalid_data, so the expected code proves that the status is
        // checked first.
        raw[6] = 0x0F;  // even with a broken record, the status wins
        EXPECT_FALSE(decode_type_k_thermocouple(q, raw.data(), 15)) << int(status);
        expect_error(q, quantity_error::probe_disconnected);
    }
    // These values lie outside the mask 0x3C formed by the four single bits above. Such bits must
    // be ignored, even when several are set together as in 0xC3.
    for (std::uint8_t status : {0x03, 0x40, 0x80, 0xC3}) {
        quantity q;
        const auto raw = thermocouple_reading(curve(25.0), 1.0, 4, status);
        EXPECT_TRUE(decode_type_k_thermocouple(q, raw.data(), 15)) << int(status);
    }
}

// A bad index keeps its own error, invalid_data, while a cold junction that is too hot, too cold
// or unsolvable becomes sensor_error. The cold-junction decoder reports out_of_range for such
// records, but here that code is kept for the hot-junction result.
TEST(Thermocouples, ColdJunctionFailures) {
    quantity q;
    auto raw = thermocouple_reading(curve(25.0), 1.0);
    raw[6] = 0x0A;
    EXPECT_FALSE(decode_type_j_thermocouple(q, raw.data(), 15));
    expect_error(q, quantity_error::invalid_data);

    raw = thermocouple_reading(curve(91.0), 1.0);
    EXPECT_FALSE(decode_type_j_thermocouple(q, raw.data(), 15));
    expect_error(q, quantity_error::sensor_error);

    raw = thermocouple_reading(curve(-41.0), 1.0);
    EXPECT_FALSE(decode_type_n_thermocouple(q, raw.data(), 15));
    expect_error(q, quantity_error::sensor_error);

    // No excitation current: the cold junction cannot be solved.
    raw = thermocouple_reading(curve(25.0), 1.0);
    raw[6] = 0x00;
    EXPECT_FALSE(decode_type_e_thermocouple(q, raw.data(), 15));
    expect_error(q, quantity_error::sensor_error);
}

TEST(Thermocouples, AcceptedRangePerType) {
    quantity q;
    // Cold junction at 0 degC: the voltage is the full emf.
    auto raw = thermocouple_reading(100.0, type_t_emf(404.0), 2);
    EXPECT_TRUE(decode_type_t_thermocouple(q, raw.data(), 15));
    raw = thermocouple_reading(100.0, type_t_emf(407.0), 2);
    EXPECT_FALSE(decode_type_t_thermocouple(q, raw.data(), 15));
    expect_error(q, quantity_error::out_of_range);

    raw = thermocouple_reading(100.0, type_k_emf(1376.0), 1);
    EXPECT_TRUE(decode_type_k_thermocouple(q, raw.data(), 15));
    raw = thermocouple_reading(100.0, type_k_emf(1380.0), 1);
    EXPECT_FALSE(decode_type_k_thermocouple(q, raw.data(), 15));
    expect_error(q, quantity_error::out_of_range);

    // Near the low end the inverse is an extrapolation: test the border on its own result.
    const double low_e = type_e_temperature(-8.9);
    raw = thermocouple_reading(100.0, -8.9, 2);
    EXPECT_EQ(decode_type_e_thermocouple(q, raw.data(), 15), low_e >= -205.0) << low_e;
}

TEST(Thermocouples, VoltagesBeyondTheInverseTablesAreOutOfRange) {
    quantity q;
    // Type T at 45.7 mV (far above its 400 degC table) used to fold back to about -15 degC.
    auto raw = thermocouple_reading(100.0, 45.7, 2);
    EXPECT_FALSE(decode_type_t_thermocouple(q, raw.data(), 15));
    expect_error(q, quantity_error::out_of_range);
    // Below -200 degC the K, N and T inverses would extrapolate the wrong segment.
    struct low_case {
        const char* type;
        bool (*decode)(quantity&, const std::uint8_t*, std::uint8_t);
        double millivolt;
    };
    for (const low_case c :
         {low_case{"K", decode_type_k_thermocouple, -5.95}, low_case{"N", decode_type_n_thermocouple, -4.05},
          low_case{"T", decode_type_t_thermocouple, -5.70}, low_case{"J", decode_type_j_thermocouple, -8.20}}) {
        // Cold junction at 0 degC again, so each voltage reaches the inverse practically
        // unchanged, a little below its lower limit. Type K, for example, stops between -5.891 and
        // -5.90 mV.
        raw = thermocouple_reading(100.0, c.millivolt, 4);
        EXPECT_FALSE(c.decode(q, raw.data(), 15)) << c.type;
        expect_error(q, quantity_error::out_of_range);
    }
}

TEST(Its90, InversesRefuseVoltagesOutsideTheirTables) {
    struct row {
        char type;
        double (*temperature)(double) noexcept;
        double millivolt;
        bool finite;
    };
    // NaN has to come out as a non-finite result too, so that a bad voltage cannot turn into a
    // temperature.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // At each end: the table's own bound, the kept margin, and just beyond it.
    for (const row r : {row{'K', type_k_temperature, -5.891, true}, row{'K', type_k_temperature, -5.90, false},
                        row{'K', type_k_temperature, 54.886, true}, row{'K', type_k_temperature, 55.05, true},
                        row{'K', type_k_temperature, 55.06, false}, row{'J', type_j_temperature, -8.095, true},
                        row{'J', type_j_temperature, -8.10, false}, row{'J', type_j_temperature, 69.553, true},
                        row{'J', type_j_temperature, 69.83, true},  row{'J', type_j_temperature, 69.85, false},
                        row{'N', type_n_temperature, -3.990, true}, row{'N', type_n_temperature, -4.00, false},
                        row{'N', type_n_temperature, 47.513, true}, row{'N', type_n_temperature, 47.69, true},
                        row{'N', type_n_temperature, 47.70, false}, row{'E', type_e_temperature, -8.825, true},
                        row{'E', type_e_temperature, -8.94, true},  row{'E', type_e_temperature, -8.95, false},
                        row{'E', type_e_temperature, 76.373, true}, row{'E', type_e_temperature, 76.74, true},
                        row{'E', type_e_temperature, 76.75, false}, row{'T', type_t_temperature, -5.603, true},
                        row{'T', type_t_temperature, -5.61, false}, row{'T', type_t_temperature, 20.872, true},
                        row{'T', type_t_temperature, 21.18, true},  row{'T', type_t_temperature, 21.19, false},
                        row{'T', type_t_temperature, 45.7, false},  row{'K', type_k_temperature, nan, false}}) {
        EXPECT_EQ(std::isfinite(r.temperature(r.millivolt)), r.finite) << r.type << " at " << r.millivolt << " mV";
    }
}

TEST(Its90, TypeJReferenceHoldsFromMinus210To760) {
    // Both ends are inclusive, and outside them the function returns NaN. The inverse reaches
    // further, to more than 69.8 mV, so a type J voltage above 42.919 mV can still be inverted
    // although this forward function cannot produce it.
    EXPECT_TRUE(std::isfinite(type_j_emf(-210.0)));
    EXPECT_TRUE(std::isfinite(type_j_emf(760.0)));
    EXPECT_NEAR(type_j_emf(760.0), 42.919, 0.0005);
    EXPECT_TRUE(std::isnan(type_j_emf(-210.1)));
    EXPECT_TRUE(std::isnan(type_j_emf(760.1)));
    EXPECT_TRUE(std::isnan(type_j_emf(1200.0)));
    EXPECT_TRUE(std::isnan(type_j_emf(std::numeric_limits<double>::quiet_NaN())));
}

// ---------------------------------------------------------------------------
// ITS-90 functions against the NIST tables (0.001 mV)
// ---------------------------------------------------------------------------

struct emf_case {
    char type;
    double (*emf)(double) noexcept;
    double (*temperature)(double) noexcept;
    double celsius;
    double millivolt;
};

const std::vector<emf_case>& emf_cases() {
    // Built once on first use and shared by the forward and the inverse test. Each temperature
    // must lie within the range of both functions, which is why the type J rows stop at 500 degC.
    static const std::vector<emf_case> cases{
        {'K', type_k_emf, type_k_temperature, 100, 4.096},   {'K', type_k_emf, type_k_temperature, 500, 20.644},
        {'K', type_k_emf, type_k_temperature, 1000, 41.276}, {'K', type_k_emf, type_k_temperature, -100, -3.554},
        {'K', type_k_emf, type_k_temperature, -200, -5.891}, {'J', type_j_emf, type_j_temperature, 100, 5.269},
        {'J', type_j_emf, type_j_temperature, 500, 27.393},  {'J', type_j_emf, type_j_temperature, -100, -4.633},
        {'T', type_t_emf, type_t_temperature, 100, 4.279},   {'T', type_t_emf, type_t_temperature, 200, 9.288},
        {'T', type_t_emf, type_t_temperature, 400, 20.872},  {'T', type_t_emf, type_t_temperature, -100, -3.379},
        {'T', type_t_emf, type_t_temperature, -200, -5.603}, {'E', type_e_emf, type_e_temperature, 100, 6.319},
        {'E', type_e_emf, type_e_temperature, 500, 37.005},  {'E', type_e_emf, type_e_temperature, 1000, 76.373},
        {'E', type_e_emf, type_e_temperature, -100, -5.237}, {'N', type_n_emf, type_n_temperature, 100, 2.774},
        {'N', type_n_emf, type_n_temperature, 500, 16.748},  {'N', type_n_emf, type_n_temperature, 1000, 36.256},
        {'N', type_n_emf, type_n_temperature, -100, -2.407},
    };
    return cases;
}

TEST(Its90, ReferenceFunctionsMatchTheTablesToAMicrovolt) {
    for (const auto& c : emf_cases()) {
        // 0.0005 mV is half of the table's last digit, so the result must round to the printed
        // value.
        EXPECT_NEAR(c.emf(c.celsius), c.millivolt, 0.0005) << c.type << " at " << c.celsius;
    }
    EXPECT_EQ(type_k_emf(0.0), 0.0);
    EXPECT_NEAR(type_t_emf(-250.0), -6.180, 0.0005);
}

TEST(Its90, InversesReturnTheTableTemperatureWithinTheirErrorBand) {
    for (const auto& c : emf_cases()) {
        // The voltage comes from the forward function and not from the table column, so the
        // table's rounding does not use up part of the 0.06 degree tolerance.
        EXPECT_NEAR(c.temperature(c.emf(c.celsius)), c.celsius, 0.06) << c.type << " at " << c.celsius;
    }
    EXPECT_EQ(type_k_temperature(0.0), 0.0);
    // Range joins: both sides of the split voltage stay continuous.
    EXPECT_NEAR(type_k_temperature(20.6439), type_k_temperature(20.6441), 0.1);
    // The voltages on either side differ by 0.0002 mV, which is worth about 0.005 degrees at some
    // 25 degrees per mV. Anything near the 0.1 limit would therefore be a jump between the two
    // polynomials and not the slope of the curve.
    EXPECT_NEAR(type_j_temperature(42.9189), type_j_temperature(42.9191), 0.1);
    EXPECT_NEAR(type_n_temperature(20.6129), type_n_temperature(20.6131), 0.1);
}

}  // namespace
}  // namespace sorvik::protocol
