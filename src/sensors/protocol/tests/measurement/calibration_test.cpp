/*
 * Checks the fit of c0 + c1 x + c2 x^2 through up to three reference points, its use on
 * quantities, and the calibration block layouts derived from lists of chip ids. Unset points are
 * NaN, and the number of set points picks the curve: identity, offset, line or parabola.
 * apply_calibration takes a reading together with the points, while fitted_calibration keeps one
 * fit for many readings. Warnings are observed through log_capture, which has to exist before the
 * call that logs.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "sorvik/test_support/log_capture.hpp"
#include "sorvik/protocol/calibration.hpp"
#include "sorvik/protocol/conversion.hpp"

using namespace sorvik::protocol;
using sorvik::test_support::log_capture;

namespace {
const double nan_value = std::nan("");

void expect_coefficients(const point_array& points, double c0, double c1, double c2) {
    const calibration_coefficients c = fit_calibration(points);
    EXPECT_NEAR(c.c0, c0, 1e-9);
    EXPECT_NEAR(c.c1, c1, 1e-9);
    EXPECT_NEAR(c.c2, c2, 1e-9);
}
}  // namespace

TEST(Partition, SetPointsMoveToTheFrontInOrder) {
    point_array points{point(), point(10, 12), point(20, 22)};
    EXPECT_EQ(partition_valid_points(points), 2);
    EXPECT_EQ(points[0].x, 10.0);
    EXPECT_EQ(points[1].x, 20.0);
    EXPECT_TRUE(std::isnan(points[2].x) && std::isnan(points[2].y));

    // A point with one NaN coordinate counts as unset and comes back with both NaN, so of these
    // three only (3, 4) remains, moved to the front.
    point_array half{point(1, nan_value), point(3, 4), point(nan_value, 5)};
    EXPECT_EQ(partition_valid_points(half), 1);
    EXPECT_EQ(half[0].y, 4.0);
    for (int i = 1; i < 3; ++i) EXPECT_TRUE(std::isnan(half[i].x) && std::isnan(half[i].y)) << i;

    point_array full{point(3, 3), point(1, 1), point(2, 2)};
    EXPECT_EQ(partition_valid_points(full), 3);
    EXPECT_EQ(full[0].x, 3.0);
}

TEST(Fit, ZeroOneTwoAndThreePoints) {
    expect_coefficients({}, 0, 1, 0);
    expect_coefficients({point(5, 7), point(), point()}, 2, 1, 0);
    expect_coefficients({point(), point(10, 12), point(20, 22)}, 2, 1, 0);
    // Two points give a line: slope (21 - 1) / (10 - 0) = 2, offset 1.
    expect_coefficients({point(0, 1), point(10, 21), point()}, 1, 2, 0);
    expect_coefficients({point(0, 0), point(1, 1), point(2, 4)}, 0, 0, 1);
    // Three points on one line give c2 = 0 and no failure: y rises by 2 per unit of x, and 5 - 2 *
    // 1 = 3 is the offset.
    expect_coefficients({point(1, 5), point(2, 7), point(4, 11)}, 3, 2, 0);
    // The parabola passes through all three points, whatever their order.
    const point_array p{point(4, -1), point(-2, 3.5), point(0.5, 2)};
    const calibration_coefficients c = fit_calibration(p);
    for (const auto& pt : p) EXPECT_NEAR(c.c0 + c.c1 * pt.x + c.c2 * pt.x * pt.x, pt.y, 1e-9);

    // Starting at 9 shows that this overload writes all three outputs, including the c2 that a
    // single point leaves at 0. Its return value is 1 for the one set point.
    double c0 = 9, c1 = 9, c2 = 9;
    EXPECT_EQ(fit_calibration({point(1, 2), point(), point()}, c0, c1, c2), 1);
    EXPECT_EQ(c0, 1.0);
    EXPECT_EQ(c1, 1.0);
    EXPECT_EQ(c2, 0.0);
}

TEST(Fit, DegenerateSetsWarnButKeepTheirCoefficients) {
    {
        log_capture logs;
        // The offset 5 - 5 is 0, so the point corrects nothing: it draws a warning, yet the fit
        // stays a usable identity.
        expect_coefficients({point(5, 5), point(), point()}, 0, 1, 0);
        EXPECT_EQ(logs.count("Calibration with 1 point: a is approximately zero: 0 with epsilon 1e-6"), 1u);
    }
    {
        log_capture logs;
        // The slope divides 2 - 1 by 3 - 3, so c1 is not finite. fit_calibration hands this out as
        // it is; falling back is left to the code that applies the coefficients.
        const calibration_coefficients c = fit_calibration({point(3, 1), point(3, 2), point()});
        EXPECT_FALSE(std::isfinite(c.c1));
        EXPECT_EQ(logs.count("Calibration with 2 points: x1 and x0 are nearly identical with epsilon 1e-6"), 1u);
    }
    {
        log_capture logs;
        fit_calibration({point(0, 0), point(1, 1), point(1, 4)});
        EXPECT_EQ(logs.count("Calibration with 3 points: denom is approximately zero with epsilon 1e-6"), 1u);
    }
    {
        log_capture logs;
        fit_calibration({point(0, 1), point(10, 21), point()});
        EXPECT_TRUE(logs.lines().empty());
    }
}

TEST(Apply, CorrectsAsFloatInTheSameUnit) {
    const quantity seven = quantity::from_unsigned(units::ppm, 7);
    // Even without any points an integer reading comes back as a float, so callers cannot rely on
    // getting the type they passed in.
    const quantity same = apply_calibration(seven, {});
    EXPECT_EQ(same.type, quantity_type::float_value);
    EXPECT_EQ(same.unit, units::ppm);
    EXPECT_EQ(same.as_float(), 7.0f);

    const quantity line = apply_calibration(quantity(units::celsius, 15.0f), {point(10, 12), point(20, 22), point()});
    EXPECT_EQ(line.unit, units::celsius);
    EXPECT_FLOAT_EQ(line.as_float(), 17.0f);

    // The points give y = x^2, so -3 becomes 9. The reading lies outside the points' range of 0 to
    // 2 and is neither clamped nor refused.
    const quantity parabola =
        apply_calibration(quantity::from_signed(units::pascal, -3), {point(0, 0), point(1, 1), point(2, 4)});
    EXPECT_FLOAT_EQ(parabola.as_float(), 9.0f);
}

TEST(Apply, ErrorQuantitiesPassUnchanged) {
    const quantity err = quantity::from_error(units::celsius, quantity_error::probe_disconnected);
    EXPECT_EQ(apply_calibration(err, {point(0, 5), point(), point()}), err);
}

TEST(Apply, NonFiniteCorrectionKeepsTheReading) {
    // Two points with equal x leave no line to apply: the reading stays as it was.
    const quantity reading(units::celsius, 21.25f);
    EXPECT_EQ(apply_calibration(reading, {point(3, 1), point(3, 2), point()}), reading);
    const quantity counts = quantity::from_unsigned(units::raw, 12);
    // The count stays an unsigned 12, because the fallback returns the original quantity and not a
    // float copy. Here two of the three points share x = 1.
    EXPECT_EQ(apply_calibration(counts, {point(1, 1), point(1, 1), point(2, 4)}), counts);
}

TEST(FittedCalibration, FitsOnceAndAppliesLikeApplyCalibration) {
    const point_array sets[] = {
        {point(), point(), point()},
        {point(0, 5), point(), point()},
        {point(10, 12), point(20, 22), point()},
        {point(0, 0), point(1, 1), point(2, 4)},
        {point(3, 1), point(3, 2), point()},  // no line through them
    };
    for (const auto& points : sets) {
        log_capture quiet;
        const fitted_calibration fitted(points);
        for (const quantity q : {quantity(units::celsius, 15.0f), quantity::from_signed(units::pascal, -3),
                                 quantity::from_unsigned(units::raw, 12),
                                 quantity::from_error(units::celsius, quantity_error::probe_disconnected)}) {
            EXPECT_EQ(fitted.apply(q), apply_calibration(q, points));
        }
    }
}

TEST(FittedCalibration, AnUnfittableSetWarnsOnceNotPerReading) {
    log_capture logs;
    const fitted_calibration fitted({point(3, 1), point(3, 2), point()});
    EXPECT_FALSE(fitted.usable());
    // Taken after construction, so the comparison below isolates what 100 calls of apply() add:
    // nothing.
    const std::size_t after_fit = logs.lines().size();
    EXPECT_GE(after_fit, 1u);
    const quantity reading(units::celsius, 21.25f);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(fitted.apply(reading), reading);
    }
    EXPECT_EQ(logs.lines().size(), after_fit);
    EXPECT_EQ(logs.count("Calibration with 2 points: x1 and x0 are nearly identical with epsilon 1e-6"), 1u);

    // A usable set warns about nothing at all.
    log_capture quiet;
    const fitted_calibration line({point(10, 12), point(20, 22), point()});
    EXPECT_TRUE(line.usable());
    EXPECT_FLOAT_EQ(line.apply(quantity(units::celsius, 15.0f)).as_float(), 17.0f);
    EXPECT_TRUE(quiet.lines().empty());
}

TEST(Layouts, PressureSensorsBehindAPt100) {
    const auto l = make_calibration_layouts({18, 21, 22}, false);
    ASSERT_EQ(l.size(), 3u);
    auto expect = [](const calibration_layout& r, chip_id id, int count, int size, int pt100_first, int first) {
        EXPECT_EQ(r.chip_id, id);
        EXPECT_EQ(r.block_count, count) << id;
        EXPECT_EQ(r.block_size, size) << id;
        EXPECT_EQ(r.pt100_first, pt100_first) << id;
        EXPECT_EQ(r.first_block, first) << id;
    };
    // Chip 18 at index 0 takes one block of size 2, which moves first_block to 2 for the chips
    // behind it and sets their pt100_first to 1. Both 21 and 22 start at 2: the start is not
    // accumulated from chip to chip.
    expect(l[0], 18, 1, 2, 0, 0);
    expect(l[1], 21, 2, 6, 1, 2);
    expect(l[2], 22, 2, 6, 1, 2);

    const auto plain = make_calibration_layouts({190, 191, 4}, false);
    expect(plain[0], 190, 2, 6, 0, 0);
    expect(plain[1], 191, 2, 6, 0, 0);
    expect(plain[2], 4, 0, 0, 0, 0);

    for (const auto& r : make_calibration_layouts({18, 21, 22}, true)) expect(r, r.chip_id, 0, 0, 0, 0);
}

TEST(Layouts, MisplacedPt100AndEmptyList) {
    {
        log_capture logs;
        const auto l = make_calibration_layouts({3, 18}, false);
        ASSERT_EQ(l.size(), 2u);
        EXPECT_EQ(l[1].chip_id, 18);
        // Chip 18 gets its block only at index 0. Here it keeps its entry in the list but has no
        // block, and a warning is logged.
        EXPECT_EQ(l[1].block_count, 0);
        EXPECT_EQ(logs.count("PT100_HOB chip found at index(1) (expected at index 0)"), 1u);
    }
    log_capture logs;
    EXPECT_TRUE(make_calibration_layouts({}, false).empty());
    EXPECT_FALSE(has_simple_calibration({}));
    EXPECT_EQ(logs.count("no chip ids provided: skipping..."), 2u);
    EXPECT_EQ(logs.lines()[0].level, 2);
}

TEST(Layouts, SimpleCalibration) {
    EXPECT_TRUE(has_simple_calibration({106, 108, 109, 110, 190}));
    EXPECT_FALSE(has_simple_calibration({4, 106}));
    for (chip_id id : {108, 110, 190, 109}) EXPECT_TRUE(is_simple_calibration_chip(id)) << id;
    // 107, 111 and 191 border on accepted ids, so a range that is one too wide fails here.
    for (chip_id id : {107, 111, 191, 21}) EXPECT_FALSE(is_simple_calibration_chip(id)) << id;
}
