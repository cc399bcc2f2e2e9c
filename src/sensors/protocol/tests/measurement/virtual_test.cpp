/*
 * Checks formulas that derive new quantities from measured ones, and the channel set that applies
 * them to a device's channel list. A formula writes into its first argument and ends in one of
 * three ways: a float in the default unit, an error quantity, or a default-constructed quantity
 * when an input has the wrong unit. The helpers expect_value, expect_out_of_range and
 * expect_no_data stand for these outcomes. The channel tests use the device struct: build() finds
 * the inputs by chip id and creates outputs and updaters, and update() then runs the updaters.
 */
#include <sorvik/protocol/definitions.hpp>
#include <sorvik/protocol/virtual.hpp>

#include <gtest/gtest.h>

#include "sorvik/test_support/log_capture.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace sorvik::protocol {
namespace {

quantity celsius(float v) { return quantity(units::celsius, v); }
quantity fahrenheit(float v) { return quantity(units::fahrenheit, v); }
quantity rh(float v) { return quantity(units::relative_humidity, v); }
quantity pa(float v) { return quantity(units::pascal, v); }
quantity counts(std::uint32_t v) { return quantity::from_unsigned(units::raw, v); }

void expect_value(const quantity& q, unit u, double value, double tolerance) {
    EXPECT_EQ(q.unit, u);
    // A failed ASSERT leaves just this helper, not the calling test. It keeps as_float from being
    // read on a quantity that holds no float.
    ASSERT_TRUE(q.is_float()) << quantity_to_string(q);
    EXPECT_NEAR(q.as_float(), value, tolerance);
}

// No data means equal to a default-constructed quantity, unit included, which differs from an
// error that still carries a unit.
void expect_no_data(const quantity& q) { EXPECT_EQ(q, quantity{}) << quantity_to_string(q); }

// ---------------------------------------------------------------------------
// Formulas against their own examples
// ---------------------------------------------------------------------------

TEST(DewPoint, Examples) {
    quantity out;
    dew_point(out, celsius(25), rh(50));
    expect_value(out, units::celsius, 13.8517, 1e-4);
    // At 100 %RH the dew point equals the air temperature.
    dew_point(out, celsius(20), rh(100));
    expect_value(out, units::celsius, 20.0, 1e-4);
    // Result in the default unit whatever the input's temperature unit.
    dew_point(out, fahrenheit(77), rh(50));
    expect_value(out, units::celsius, 13.8517, 1e-4);
}

TEST(DewPoint, UnitsOutsideTheirCategoryLeaveNoData) {
    // The output starts with a valid reading, so the check proves that a refused input clears it
    // instead of leaving an old value behind.
    quantity out = celsius(1);
    dew_point(out, pa(25), rh(50));
    expect_no_data(out);
    out = celsius(1);
    dew_point(out, quantity(units::none, 25.f), pa(50));
    expect_no_data(out);
    out = celsius(1);
    // A plain percentage is not relative humidity, even though both are written with a percent
    // sign.
    dew_point(out, celsius(25), quantity(units::percent, 50.f));
    expect_no_data(out);
}

TEST(DewPoint, UnitMessagesNameTheFirstFailingInput) {
    test_support::log_capture logs;
    quantity out;
    dew_point(out, pa(25), rh(50));
    dew_point(out, quantity(units::none, 25.f), pa(50));
    // One message comes per call. The second call reports the humidity unit alone, although its
    // temperature carries units::none. The code is printed in hexadecimal, 09 for pascal.
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"invalid temperature unit for dew point calculation: 09",
                                                         "invalid humidity unit for dew point calculation: 09"}));
}

TEST(DewPoint, NoHumidityIsNotANumber) {
    quantity out;
    dew_point(out, celsius(20), rh(0));
    // Zero humidity passes the range check and ends as a float NaN in celsius, neither an error
    // nor cleared. The humidex test below relies on this.
    EXPECT_EQ(out.unit, units::celsius);
    EXPECT_TRUE(std::isnan(out.as_float()));
}

// This outcome keeps the unit of the result, so a reader still knows which kind of value is out of
// range.
void expect_out_of_range(const quantity& q, unit u) {
    EXPECT_EQ(q.unit, u) << quantity_to_string(q);
    ASSERT_TRUE(q.is_error()) << quantity_to_string(q);
    EXPECT_EQ(q.error_code(), static_cast<std::int32_t>(quantity_error::out_of_range));
}

TEST(ClimateFormulas, HumidityOutsideWhatAirCanHoldIsAnError) {
    using formula = void (*)(quantity&, const quantity&, const quantity&);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Naming the pointer type picks the three-argument form of each function, so one loop can run
    // them all.
    for (const formula f : {formula{dew_point}, formula{humidex}, formula{heat_index}}) {
        // -0.1 and 105.1 lie just outside the accepted 0 to 105. NaN needs care in the formulas:
        // it compares false with both limits, so a plain "below or above" test would let it
        // through.
        for (const float bad : {-0.1f, -50.0f, 105.1f, 150.0f, nan, std::numeric_limits<float>::infinity()}) {
            quantity out;
            f(out, celsius(30), rh(bad));
            expect_out_of_range(out, units::celsius);
        }
    }
}

// A temperature below absolute zero (a faulty probe) has no derived value: each
// formula says out of range, and nothing is warned at each such reading.
TEST(ClimateFormulas, TemperatureBelowAbsoluteZeroIsOutOfRangeWithoutWarnings) {
    using formula = void (*)(quantity&, const quantity&, const quantity&);
    // The capture spans all loops, so the final count of zero covers each of the 3 x 3 x 10 = 90
    // calls as well as those at absolute zero.
    sorvik::test_support::log_capture capture(common::log::warning);
    // One reading per temperature unit, each below its own limit: -273.15 degC, -459.67 degF and 0
    // K.
    const quantity below[] = {celsius(-380), fahrenheit(-500), quantity(units::kelvin, -5)};
    for (const formula f : {formula{dew_point}, formula{humidex}, formula{heat_index}}) {
        for (const quantity& t : below) {
            for (int i = 0; i < 10; ++i) {
                quantity out;
                f(out, t, rh(50));
                expect_out_of_range(out, units::celsius);
            }
        }
    }
    // Absolute zero itself is a temperature (its dew point lies below it: none).
    quantity at_zero;
    // Heat index returns the air temperature here, so 0 K comes out as -273.15 degC.
    heat_index(at_zero, quantity(units::kelvin, 0), rh(50));
    expect_value(at_zero, units::celsius, -273.15, 1e-3);
    dew_point(at_zero, quantity(units::kelvin, 0), rh(50));
    expect_out_of_range(at_zero, units::celsius);
    EXPECT_EQ(capture.count_level(common::log::warning), 0U) << capture.dump();
}

TEST(ClimateFormulas, SaturatedSensorCountsAsOneHundredPercent) {
    quantity at_100;
    quantity out;
    // Readings above 100 up to and including 105 are treated as 100, so the result must equal the
    // one for 100 exactly and not just within a tolerance.
    for (const float wet : {100.5f, 103.0f, 105.0f}) {
        dew_point(at_100, celsius(20), rh(100));
        dew_point(out, celsius(20), rh(wet));
        EXPECT_EQ(out, at_100) << wet;
        expect_value(out, units::celsius, 20.0, 1e-3);  // never above the air temperature
        humidex(at_100, celsius(30), rh(100));
        humidex(out, celsius(30), rh(wet));
        EXPECT_EQ(out, at_100) << wet;
        heat_index(at_100, fahrenheit(90), rh(100));
        heat_index(out, fahrenheit(90), rh(wet));
        EXPECT_EQ(out, at_100) << wet;
    }
    // At the low end 0 %RH is still accepted as it was.
    heat_index(out, fahrenheit(90), rh(0));
    // With dry air the heat index falls back to the air temperature, (90 - 32) / 1.8 = 32.22 degC.
    expect_value(out, units::celsius, (90 - 32) / 1.8, 1e-4);
}

TEST(Humidex, Examples) {
    quantity out;
    humidex(out, celsius(30), rh(70));
    expect_value(out, units::celsius, 41.2032, 1e-3);
    humidex(out, celsius(19.9f), rh(90));  // air below 20 degC
    expect_value(out, units::celsius, 19.9, 1e-4);
    humidex(out, celsius(20), rh(5));  // dew point below 0 degC
    expect_value(out, units::celsius, 20.0, 1e-4);
    humidex(out, celsius(20), rh(0));  // NaN dew point fails the test: the air temperature
    expect_value(out, units::celsius, 20.0, 1e-4);
    // A humidity in the temperature's place is refused by its unit, even though 30 would be a
    // plausible number.
    humidex(out, rh(30), rh(70));
    expect_no_data(out);
}

TEST(HeatIndex, Examples) {
    quantity out;
    heat_index(out, fahrenheit(90), rh(60));
    expect_value(out, units::celsius, 37.5987, 1e-3);
    // Just below 80 degF the air temperature comes back unchanged: 47.9 / 1.8 = 26.61 degC.
    heat_index(out, fahrenheit(79.9f), rh(90));
    expect_value(out, units::celsius, (79.9 - 32) / 1.8, 1e-4);
    heat_index(out, fahrenheit(86), rh(40));  // the regression applies at exactly 40 %RH
    expect_value(out, units::celsius, 29.6892, 1e-3);
    // 32.2222 degC is 90 degF, so the result repeats the first example; the tolerance is wider
    // because the input is rounded.
    heat_index(out, celsius(32.2222f), rh(60));
    expect_value(out, units::celsius, 37.5987, 2e-3);
    heat_index(out, fahrenheit(90), celsius(60));
    expect_no_data(out);
}

TEST(Altitude, NoPressureIsAnErrorNotTheTopOfTheAtmosphere) {
    quantity out;
    // Zero pressure would otherwise give a finite height from the barometric formula, which looks
    // like a real reading. Negative zero is listed since it equals zero but has its sign bit set.
    for (const float p : {0.0f, -0.0f, -1.0f, -101325.0f}) {
        altitude(out, pa(p), 101325);
        expect_out_of_range(out, units::meter);
    }
    // An integer zero must meet the same check as a float zero.
    altitude(out, quantity::from_signed(units::pascal, 0), 101325);
    expect_out_of_range(out, units::meter);
    altitude(out, pa(1.0f), 101325);  // the smallest pressure still gives a height
    EXPECT_TRUE(out.is_float());
}

TEST(Altitude, Examples) {
    quantity out;
    altitude(out, pa(90000), 101325);
    expect_value(out, units::meter, 988.501, 1e-3);
    altitude(out, pa(101325), 101325);
    expect_value(out, units::meter, 0.0, 1e-6);
    // A pressure above the reference lies below the reference level, so a negative altitude is a
    // valid result and not an error.
    altitude(out, pa(101325), 100000);
    expect_value(out, units::meter, -111.163, 1e-3);
    // 90 kPa, and below it the integer 90000 Pa, must give the same height as the float in pascal:
    // unit and number kind are resolved before the formula.
    altitude(out, quantity(units::kilopascal, 90.f), 101325);
    expect_value(out, units::meter, 988.501, 1e-3);
    altitude(out, quantity::from_signed(units::pascal, 90000), 101325);
    expect_value(out, units::meter, 988.501, 1e-3);
    altitude(out, pa(90000), 0);  // no reference: non-finite
    expect_no_data(out);
    altitude(out, celsius(90000), 101325);
    expect_no_data(out);
}

TEST(AdjustAltitude, Examples) {
    quantity out;
    // The altitude was computed against the first reference and is re-based to the second. Both
    // examples depend on the ratio of the two: 101325/100000 here and 1013.25/1000 further down
    // give the same 891.345.
    adjust_altitude(out, quantity(units::meter, 1000.f), 101325, 100000);
    expect_value(out, units::meter, 891.345, 1e-3);
    // Equal references cancel out, so the altitude comes back as it was.
    adjust_altitude(out, quantity(units::meter, 1000.f), 101325, 101325);
    expect_value(out, units::meter, 1000.0, 1e-3);
    // The same altitude in feet re-bases to the same height, delivered in metres.
    expect_value(adjust_altitude(quantity(units::foot, static_cast<float>(1000 / 0.3048)), 1013.25, 1000), units::meter,
                 891.345, 2e-3);
    expect_no_data(adjust_altitude(pa(1000), 101325, 100000));
}

TEST(Tsl2561Lux, Examples) {
    quantity out;
    tsl2561_lux(out, counts(1000), counts(200));
    expect_value(out, units::lux, 23.8862, 1e-3);
    tsl2561_lux(out, counts(1000), counts(500));
    expect_value(out, units::lux, 6.9, 1e-4);
    // The second count exceeds the first (ratio 1.3), and the result is exactly 0 instead of a
    // negative brightness.
    tsl2561_lux(out, counts(1000), counts(1300));
    expect_value(out, units::lux, 0.0, 0);
    // Two zero counts would make the ratio 0/0; darkness must come out as 0 lux and not as NaN.
    tsl2561_lux(out, counts(0), counts(0));
    expect_value(out, units::lux, 0.0, 0);
    tsl2561_lux(out, quantity(units::lux, 1000.f), counts(200));
    expect_no_data(out);
}

TEST(Tsl2568Lux, Examples) {
    quantity out;
    // With both 16x counts at zero the 1x counts are used: 0.00763 * 5000 - 0.01031 * 1000 =
    // 27.84.
    tsl2568_lux(out, counts(5000), counts(1000), counts(0), counts(0));
    expect_value(out, units::lux, 27.84, 1e-3);
    // Here the 16x counts are used, divided by 16: 1700/16 = 106.25 and 420/16 = 26.25, so 0.00763
    // * 106.25 - 0.01031 * 26.25 = 0.54005. The 1x counts alone would give 0.50525.
    tsl2568_lux(out, counts(100), counts(25), counts(1700), counts(420));
    expect_value(out, units::lux, 0.54005, 1e-5);
    // The first pair of factors would give 16.086 here, so the tolerance of 0.001 is tight enough
    // to tell which pair was used.
    tsl2568_lux(out, counts(4000), counts(1400), counts(0), counts(0));  // ratio 0.35: second pair
    expect_value(out, units::lux, 16.048, 1e-3);
    // An unusable 16x reading keeps the 1x counts: ratio 0.25 of 100 and 25.
    tsl2568_lux(out, counts(100), counts(25), counts(65535), counts(420));
    expect_value(out, units::lux, 0.00763 * 100 - 0.01031 * 25, 1e-5);
    tsl2568_lux(out, counts(100), quantity(units::lux, 25.f), counts(1700), counts(420));
    expect_no_data(out);
}

TEST(Tsl2568Lux, SaturationKeepsTheUnit) {
    test_support::log_capture logs;
    quantity out(units::lux, 3.0f);
    // 65535 is the largest 16-bit count. In a 1x count it means saturation and makes the result an
    // error, whereas in a 16x count it just switches back to the 1x counts.
    tsl2568_lux(out, counts(65535), counts(100), counts(0), counts(0));
    EXPECT_EQ(out.unit, units::lux);
    ASSERT_TRUE(out.is_error());
    EXPECT_EQ(out.error_code(), static_cast<std::int32_t>(quantity_error::saturated));
    EXPECT_EQ(logs.count("TSL2568 lux calculation saturated: ch0=65535, ch1=100"), 1u);
}

// ---------------------------------------------------------------------------
// Formulas against published references
// ---------------------------------------------------------------------------

TEST(VirtualFormulas, PublishedReferences) {
    quantity out;
    // Standard atmosphere: 1000 m above sea level is 89874.6 Pa, 5000 m is 54019.9 Pa.
    altitude(out, pa(89874.6f), 101325);
    expect_value(out, units::meter, 1000.0, 0.5);
    altitude(out, pa(54019.9f), 101325);
    expect_value(out, units::meter, 5000.0, 1.0);
    // Heat index chart of the weather service: 90 degF at 60 %RH reads 100 degF.
    heat_index(out, fahrenheit(90), rh(60));
    // The result is in celsius, so it is turned back to fahrenheit for comparison with the chart.
    EXPECT_NEAR(out.as_float() * 1.8 + 32, 100.0, 0.5);
    // Dew point tables: 20 degC at 60 %RH gives 12.0 degC; 30 degC at 80 %RH gives 26.2 degC.
    dew_point(out, celsius(20), rh(60));
    expect_value(out, units::celsius, 12.0, 0.1);
    dew_point(out, celsius(30), rh(80));
    expect_value(out, units::celsius, 26.2, 0.1);
    // Humidex table (whole degrees): 30 degC air with a 20 degC dew point (about 55 %RH) reads 37.
    humidex(out, celsius(30), rh(55.2f));
    expect_value(out, units::celsius, 37.0, 0.7);
}

// ---------------------------------------------------------------------------
// Error inputs never become numbers
// ---------------------------------------------------------------------------

TEST(VirtualFormulas, ErrorInputsGiveErrorOutputs) {
    const quantity disconnected = quantity::from_error(units::celsius, quantity_error::probe_disconnected);
    const quantity saturated = quantity::from_error(units::raw, quantity_error::saturated);
    // A quantity whose kind is neither a number nor an error; the formulas must report it as
    // no_data instead of reading its bits as a float.
    const quantity bad_kind = [] {
        quantity q = celsius(20);
        q.type = 9;
        return q;
    }();
    // Just the error code is compared, because the code of the failing input has to pass through
    // to the result.
    const auto expect_error = [](const quantity& q, quantity_error code) {
        ASSERT_TRUE(q.is_error()) << quantity_to_string(q);
        EXPECT_EQ(q.error_code(), static_cast<std::int32_t>(code));
    };
    quantity out;
    dew_point(out, disconnected, rh(50));
    expect_error(out, quantity_error::probe_disconnected);
    dew_point(out, celsius(20), quantity::from_error(units::relative_humidity, quantity_error::invalid_data));
    expect_error(out, quantity_error::invalid_data);
    humidex(out, disconnected, rh(50));
    expect_error(out, quantity_error::probe_disconnected);
    heat_index(out, fahrenheit(90), quantity::from_error(units::relative_humidity, quantity_error::no_data));
    expect_error(out, quantity_error::no_data);
    altitude(out, quantity::from_error(units::pascal, quantity_error::out_of_range), 101325);
    expect_error(out, quantity_error::out_of_range);
    adjust_altitude(out, quantity::from_error(units::meter, quantity_error::sensor_error), 101325, 100000);
    expect_error(out, quantity_error::sensor_error);
    tsl2561_lux(out, counts(1000), saturated);
    expect_error(out, quantity_error::saturated);
    // An error in a 16x input fails the whole result, although the 1x counts alone would do. That
    // differs from a raw 16x count of 65535, which is skipped.
    tsl2568_lux(out, counts(1000), counts(100), saturated, counts(10));
    expect_error(out, quantity_error::saturated);
    dew_point(out, bad_kind, rh(50));
    expect_error(out, quantity_error::no_data);
}

// ---------------------------------------------------------------------------
// Channel set
// ---------------------------------------------------------------------------

struct device {
    std::vector<chip_id> ids;
    std::vector<bool> flags;
    std::vector<quantity> values;
    std::vector<chip_id> out_ids;
    std::vector<bool> out_flags;
    std::vector<quantity> out_values;
    std::vector<virtual_updater> updaters;

    explicit device(std::vector<chip_id> chip_ids, std::vector<quantity> v = {}) : ids(std::move(chip_ids)) {
        // The size is taken from the member because chip_ids has already been moved from. Flags
        // need one entry per id.
        flags.assign(ids.size(), false);
        // Without given values each channel gets 0 degC, enough for tests that look just at ids
        // and flags.
        values = v.empty() ? std::vector<quantity>(ids.size(), celsius(0)) : std::move(v);
    }
    void build(double reference = standard_sea_level_pressure) {
        init_virtual_channels(ids, flags, values, out_ids, out_flags, out_values, updaters, reference);
    }
    void update() {
        for (auto& u : updaters) u();
    }
};

TEST(VirtualChannels, Sht31PairGivesThreeClimateChannels) {
    device d({32, 25}, {celsius(30), rh(70)});
    d.build();
    EXPECT_EQ(d.out_ids, (std::vector<chip_id>{0x100, 0x101, 0x102}));
    ASSERT_EQ(d.updaters.size(), 3u);
    // Building sets the unit and a zero value; the formulas run on the first update.
    for (const auto& v : d.out_values) expect_value(v, units::celsius, 0.0, 0);  // nothing run yet
    d.update();
    // The expected values come from calling the formulas directly, which checks the wiring and the
    // order dew point, humidex, heat index, not the formulas again.
    quantity expected;
    dew_point(expected, celsius(30), rh(70));
    EXPECT_EQ(d.out_values[0], expected);
    humidex(expected, celsius(30), rh(70));
    EXPECT_EQ(d.out_values[1], expected);
    heat_index(expected, celsius(30), rh(70));
    EXPECT_EQ(d.out_values[2], expected);
    // Updaters read the live vector.
    d.values[0] = celsius(25);
    d.values[1] = rh(50);
    d.update();
    expect_value(d.out_values[0], units::celsius, 13.8517, 1e-4);
}

TEST(VirtualChannels, FirstMatchingChannelIsTheInput) {
    // Chips 3 and 32 both qualify as temperature input, and position in the list decides, not the
    // id. At 100 %RH the dew point equals the temperature used, so -40 would reveal the wrong
    // choice.
    device d({25, 3, 32}, {rh(100), celsius(20), celsius(-40)});
    d.build();
    d.update();
    expect_value(d.out_values[0], units::celsius, 20.0, 1e-4);  // chip 3 at index 1, not chip 32
}

TEST(VirtualChannels, InternalDewPointComesLast) {
    device internal_only({176, 177}, {celsius(25), rh(50)});
    internal_only.build();
    EXPECT_EQ(internal_only.out_ids, (std::vector<chip_id>{0x108}));
    internal_only.update();
    expect_value(internal_only.out_values[0], units::celsius, 13.8517, 1e-4);

    // The internal pair stands first in the input, yet 0x108 is still the last output: the order
    // of the outputs does not follow the order of the inputs.
    device both({176, 177, 32, 25});
    both.build();
    EXPECT_EQ(both.out_ids, (std::vector<chip_id>{0x100, 0x101, 0x102, 0x108}));
    for (const auto& v : both.out_values) EXPECT_EQ(v.unit, units::celsius);
}

TEST(VirtualChannels, LightAndPressureChannels) {
    // Two of the four TSL2568 channels are not enough; without 12 and 14 no output is created.
    device tsl2568_partial({11, 13});
    tsl2568_partial.build();
    EXPECT_TRUE(tsl2568_partial.out_ids.empty());

    // Ids 11 and 13 carry the 1x counts 5000 and 1000, and 12 and 14 the 16x counts, so the
    // formula's argument order differs from the id order.
    device light({5, 6, 11, 12, 13, 14}, {counts(1000), counts(200), counts(5000), counts(0), counts(1000), counts(0)});
    light.build();
    EXPECT_EQ(light.out_ids, (std::vector<chip_id>{0x103, 0x104}));
    for (const auto& v : light.out_values) expect_value(v, units::lux, 0.0, 0);
    light.update();
    expect_value(light.out_values[0], units::lux, 23.8862, 1e-3);
    expect_value(light.out_values[1], units::lux, 27.84, 1e-3);

    device baro({190}, {pa(90000)});
    baro.build(101325);
    EXPECT_EQ(baro.out_ids, (std::vector<chip_id>{0x106}));
    expect_value(baro.out_values[0], units::meter, 0.0, 0);
    baro.update();
    expect_value(baro.out_values[0], units::meter, 988.501, 1e-3);
}

TEST(VirtualChannels, FlagIsTheOrOfTheInputs) {
    device d({32, 25, 176, 177});
    d.flags = {true, false, false, false};
    d.build();
    // The flag of chip 32 alone sets all three climate outputs; the internal dew point has other
    // inputs and stays false.
    EXPECT_EQ(d.out_flags, (std::vector<bool>{true, true, true, false}));
}

TEST(VirtualChannels, RebuildReplacesAndEmptyInputGivesNothing) {
    device d({32, 25, 190});
    d.build();
    // A second build must start from empty outputs; appending would give eight channels instead of
    // four.
    d.build();
    EXPECT_EQ(d.out_ids, (std::vector<chip_id>{0x100, 0x101, 0x102, 0x106}));
    EXPECT_EQ(d.out_values.size(), 4u);
    EXPECT_EQ(d.updaters.size(), 4u);
    d.ids.clear();
    d.flags.clear();
    d.values.clear();
    d.build();
    EXPECT_TRUE(d.out_ids.empty() && d.out_flags.empty() && d.out_values.empty() && d.updaters.empty());
}

TEST(VirtualChannels, InputsBeyondTheValuesAreNotCreated) {
    test_support::log_capture logs;
    // Six ids but four values: the temperature at index 4 and the pressure at index 5 have no
    // value to read.
    device d({25, 1, 1, 1, 32, 190}, {rh(50), celsius(0), celsius(0), celsius(0)});
    d.build();
    // The climate channels need index 4; altitude needs index 5: nothing is created.
    EXPECT_TRUE(d.out_ids.empty());
    EXPECT_TRUE(d.updaters.empty());
    // The three climate outputs each report the missing index 4. The humidity at index 0 exists,
    // but one missing input is enough to drop a channel.
    EXPECT_EQ(logs.count("virtual channel has no input channel 4"), 3u);
    EXPECT_EQ(logs.count("virtual channel has no input channel 5"), 1u);
}

TEST(VirtualChannels, ChannelListsLongerThan255Entries) {
    std::vector<chip_id> ids(300, 255);
    std::vector<quantity> values(300, quantity{});
    // Indexes above 255 do not fit in one byte: stored that way, 280 would wrap to 24 and point at
    // a filler entry without data.
    ids[280] = 32;
    values[280] = celsius(25);
    ids[290] = 25;
    values[290] = rh(50);
    ids[299] = 190;
    values[299] = pa(90000);
    device d(ids, values);
    d.build(101325);
    EXPECT_EQ(d.out_ids, (std::vector<chip_id>{0x100, 0x101, 0x102, 0x106}));
    d.update();
    expect_value(d.out_values[0], units::celsius, 13.8517, 1e-4);
    expect_value(d.out_values[3], units::meter, 988.501, 1e-3);
}

}  // namespace
}  // namespace sorvik::protocol
