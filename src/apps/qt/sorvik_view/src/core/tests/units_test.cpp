#include <cmath>

#include <gtest/gtest.h>

#include <sorvik/protocol/definitions.hpp>

#include "sorvik/test_support/log_capture.hpp"
#include "sorvik/view/core/range_episodes.hpp"
#include "sorvik/view/core/units.hpp"

namespace core = sorvik::view::core;
namespace units = sorvik::protocol::units;

TEST(convert_unit, converts_within_handled_categories) {
    struct row {
        double value;
        std::uint8_t from;
        std::uint8_t to;
        double expected;
    };
    const row rows[] = {
        {20.0, units::celsius, units::fahrenheit, 68.0},
        {101325.0, units::pascal, units::kilopascal, 101.325},
        {101.325, units::kilopascal, units::pascal, 101325.0},
        {1.0, units::meter, units::centimeter, 100.0},
        {7.5, units::kilopascal, units::kilopascal, 7.5},
        {50.0, units::relative_humidity, units::relative_humidity, 50.0},  // category outside 1..8
        {3.0, units::lux, units::lux, 3.0},
        {9.0, units::none, units::celsius, 9.0},
    };
    for (const row& r : rows) {
        EXPECT_NEAR(core::convert_unit(r.value, r.from, r.to), r.expected, 1e-9) << int(r.from) << " -> " << int(r.to);
    }
}

TEST(convert_unit, refused_conversion_returns_the_input_after_a_warning) {
    sorvik::test_support::log_capture capture;
    EXPECT_DOUBLE_EQ(core::convert_unit(1.0, units::kilopascal, units::celsius), 1.0);
    EXPECT_GE(capture.lines().size(), 1u);
}

TEST(convert_unit_by_name, converts_and_caches_names) {
    EXPECT_NEAR(core::convert_unit_by_name(1.0, QStringLiteral("kPa"), QStringLiteral("Pa")), 1000.0, 1e-9);
    // Unknown source: value unchanged, no warning.
    sorvik::test_support::log_capture capture;
    EXPECT_DOUBLE_EQ(core::convert_unit_by_name(4.0, QStringLiteral("no-such-unit"), QStringLiteral("Pa")), 4.0);
    EXPECT_DOUBLE_EQ(core::convert_unit_by_name(4.0, QStringLiteral("no-such-unit"), QStringLiteral("Pa")), 4.0);
    EXPECT_TRUE(capture.lines().empty());
    // Names are compared exactly, but both spellings parse.
    EXPECT_NEAR(core::convert_unit_by_name(2.0, QStringLiteral("kpa"), QStringLiteral("Pa")), 2000.0, 1e-9);
}

// Unit names come from peers: one sending ever new texts must not grow the cache.
TEST(convert_unit_by_name, names_from_a_peer_are_kept_within_bounds) {
    const int before = core::cached_unit_names();
    const QString tail(128 * 1024, QLatin1Char('x'));
    for (int i = 0; i < 50; ++i) {
        EXPECT_DOUBLE_EQ(core::convert_unit_by_name(4.0, QString::number(i) + tail, QStringLiteral("Pa")), 4.0);
    }
    EXPECT_LE(core::cached_unit_names(), before + 1) << "only \"Pa\" may be new";

    for (int i = 0; i < core::max_cached_unit_names + 500; ++i) {
        core::convert_unit_by_name(1.0, QStringLiteral("u%1").arg(i), QStringLiteral("Pa"));
    }
    EXPECT_EQ(core::cached_unit_names(), core::max_cached_unit_names);
    // Past the bound names are parsed each time and still convert.
    EXPECT_NEAR(core::convert_unit_by_name(1.0, QStringLiteral("kPa"), QStringLiteral("Pa")), 1000.0, 1e-9);
}

TEST(adjust_altitude_for_slp, rebases_between_pressures) {
    EXPECT_NEAR(core::adjust_altitude_for_slp(0.0, QStringLiteral("m"), 101.325, 100.0), -111.2, 0.2);
    EXPECT_NEAR(core::adjust_altitude_for_slp(0.0, QStringLiteral("m"), 100.0, 101.325), 110.9, 0.2);
    // Feet are adjusted in metres and come back in feet.
    const double metres = core::adjust_altitude_for_slp(100.0, QStringLiteral("m"), 101.325, 100.0);
    const double feet = core::adjust_altitude_for_slp(100.0 / 0.3048, QStringLiteral("ft"), 101.325, 100.0);
    EXPECT_NEAR(feet * 0.3048, metres, 0.05);
}

TEST(adjust_altitude_for_slp, leaves_the_input_when_nothing_applies) {
    sorvik::test_support::log_capture capture;
    struct row {
        double altitude;
        const char* unit;
        double server;
        double ref;
    };
    const row rows[] = {
        {123.0, "m", 100.0, 100.0},      // equal pressures
        {123.0, "kPa", 100.0, 100.0},    // equal pressures, not a length
        {123.0, "kPa", 101.325, 100.0},  // not a length unit
        {123.0, "default", 101.325, 100.0}, {123.0, "", 101.325, 100.0},
        {1e9, "m", 101.325, 100.0},  // beyond the formula's range
    };
    for (const row& r : rows) {
        EXPECT_DOUBLE_EQ(core::adjust_altitude_for_slp(r.altitude, QString::fromUtf8(r.unit), r.server, r.ref),
                         r.altitude)
            << r.unit;
    }
}

// A pair the model converts refuses only values its target cannot express; a pair
// of two kinds refuses every value.
TEST(units_convert, tells_a_refused_value_from_a_refused_pair) {
    EXPECT_TRUE(core::units_convert(units::celsius, units::kelvin));
    EXPECT_FALSE(core::try_convert_unit(-300.0, units::celsius, units::kelvin).has_value());
    EXPECT_TRUE(core::units_convert(units::kelvin, units::fahrenheit));
    EXPECT_FALSE(core::units_convert(units::microgram_per_cubic_meter, units::ppm));
    EXPECT_FALSE(core::units_convert(units::celsius, units::pascal));
    EXPECT_TRUE(core::units_convert_by_name(QString::fromUtf8("°C"), QStringLiteral("K")));
    EXPECT_FALSE(core::units_convert_by_name(QStringLiteral("V"), QStringLiteral("kPa")));
    EXPECT_FALSE(core::units_convert_by_name(QStringLiteral("furlongs"), QStringLiteral("m")));
}

// One episode from the first reading out of range until the readings have converted
// for the settled time: crossings inside it begin none, and its end names the first
// converted reading after the last refused one.
TEST(range_episodes, a_swing_across_the_limit_is_one_episode) {
    using kind = core::range_episodes::change::kind;
    core::range_episodes e(1000);
    EXPECT_EQ(e.note("A", false, 0, 1).what, kind::none);
    const auto began = e.note("A", true, 10, 2);
    EXPECT_EQ(began.what, kind::began);
    EXPECT_EQ(began.began_at, 2);
    EXPECT_EQ(e.note("B", true, 10, 3).what, kind::began) << "each channel its own";
    std::int64_t t = 10;
    for (int i = 0; i < 50; ++i) {
        t += 100;
        EXPECT_EQ(e.note("A", i % 2 == 1, t, t).what, kind::none) << i;
    }
    EXPECT_TRUE(e.open("A"));
    EXPECT_EQ(e.note("A", false, t + 100, 5000).what, kind::none);
    EXPECT_EQ(e.note("A", false, t + 1099, 5001).what, kind::none);
    const auto ended = e.note("A", false, t + 1100, 5002);
    EXPECT_EQ(ended.what, kind::ended);
    EXPECT_EQ(ended.began_at, 2);
    EXPECT_EQ(ended.ended_at, 5000);
    EXPECT_FALSE(e.open("A"));
    EXPECT_EQ(e.note("A", false, t + 5000, 6000).what, kind::none);
    const auto open = e.open_episodes();
    ASSERT_EQ(open.size(), 1);
    EXPECT_EQ(open[0].id, QStringLiteral("B"));
    EXPECT_EQ(open[0].began_at, 3);
}
