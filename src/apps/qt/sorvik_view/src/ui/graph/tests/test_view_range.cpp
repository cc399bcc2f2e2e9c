#include "sorvik/view/ui/graph/view_range.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace g = sorvik::view::ui::graph;

namespace {

constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(graph_ranges, x_rule) {
    EXPECT_TRUE(g::x_range_candidate(0, 1).has_value());
    EXPECT_FALSE(g::x_range_candidate(0, 0.5).has_value());
    EXPECT_TRUE(g::x_range_candidate(0, 1e13).has_value());
    EXPECT_FALSE(g::x_range_candidate(0, 1.1e13).has_value());
    EXPECT_FALSE(g::x_range_candidate(nan_v, 10).has_value());
    EXPECT_FALSE(g::x_range_candidate(0, std::numeric_limits<double>::infinity()).has_value());
    EXPECT_FALSE(g::x_range_candidate(10, 0).has_value());
}

TEST(graph_ranges, y_rule_and_log_limits) {
    EXPECT_EQ(*g::y_range_candidate(0, 1, false), (g::axis_range{0, 1}));
    // Log on with 0..1 gives 1e-10..1; values <= 0 can never be a bound.
    EXPECT_EQ(*g::y_range_candidate(0, 1, true), (g::axis_range{1e-10, 1}));
    // All non-positive: raised to 1e-10 .. 1.0001e-10, too narrow to apply.
    EXPECT_FALSE(g::y_range_candidate(-5, -1, true).has_value());
    const auto r = g::y_range_candidate(-5, 10, true);
    ASSERT_TRUE(r.has_value());
    EXPECT_DOUBLE_EQ(r->lo, 1e-10);
    EXPECT_DOUBLE_EQ(r->hi, 10);
    EXPECT_FALSE(g::y_range_candidate(5, 5, false).has_value());
    EXPECT_FALSE(g::y_range_candidate(1e6, 1e6 + 1e-4, false).has_value());
    EXPECT_TRUE(g::y_range_candidate(1e6, 1e6 + 1e-2, false).has_value());
    EXPECT_FALSE(g::y_range_candidate(nan_v, 1, false).has_value());
    EXPECT_FALSE(g::y_range_candidate(nan_v, 1, true).has_value());
}

TEST(graph_ranges, y_rule_refuses_what_the_axis_cannot_show) {
    struct row {
        double lo, hi;
        bool log;
        bool ok;
    };
    const std::vector<row> rows = {
        {-1.2e249, 1.2e249, false, true},                                 // the widest auto scale range
        {0, 9.9e249, false, true},        {0, 1e250, false, false},       // a bound at the limit
        {-1e250, 0, false, false},        {-6e249, 6e249, false, false},  // bounds inside, span 1.2e250
        {0, 1e300, false, false},         {-2e300, 1e300, false, false},
        {1e-10, 2e249, true, true},       {1e-10, 1e300, true, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(g::y_range_candidate(r.lo, r.hi, r.log).has_value(), r.ok) << r.lo << " " << r.hi << " " << r.log;
    }
}

TEST(graph_autoscale_y, huge_values_give_a_range_the_axis_takes) {
    struct row {
        bool log;
        double dmin, dmax;
    };
    const std::vector<row> rows = {
        {false, 46.6, 1e300},    {false, -2e300, 48.1}, {false, -2e300, 1e300}, {false, 1e300, 1e300},
        {false, -1e308, -1e308}, {true, 46.6, 1e300},   {true, 1e300, 1e305},
    };
    for (const auto& r : rows) {
        const auto got = g::y_autoscale(r.log, r.dmin, r.dmax, {40, 50});
        ASSERT_TRUE(got.has_value()) << r.dmin << " " << r.dmax;
        EXPECT_TRUE(g::y_range_candidate(got->lo, got->hi, r.log).has_value()) << r.dmin << " " << r.dmax;
        // The range reaches as far toward the data as the axis allows.
        EXPECT_GE(got->hi, std::min(r.dmax, g::value_limit)) << r.dmin << " " << r.dmax;
        if (!r.log) {
            EXPECT_LE(got->lo, std::max(r.dmin, -g::value_limit)) << r.dmin << " " << r.dmax;
        }
    }
}

TEST(graph_autoscale_y, hysteresis_table) {
    struct row {
        bool log;
        double dmin, dmax;
        g::axis_range cur;
        bool rescale;
        g::axis_range want;
    };
    const std::vector<row> rows = {
        {false, 40, 60, {0, 100}, true, {38, 62}},   // shrinks: 24 < 50
        {false, 25, 75, {0, 100}, false, {}},        // 20..80 fits and spans 60
        {false, 10, 110, {0, 100}, true, {0, 120}},  // grows at once
        {false, 5, 5, {0, 100}, true, {4, 6}},       // flat data: pad 1, 2 < 50
        {false, 5, 5, {4, 6}, false, {}},
        {true, 1, 100, {0.5, 200}, false, {}},
        {true, 1, 1000, {0.5, 200}, true, {0.5, 2000}},
        {true, 10, 20, {1e-10, 1}, true, {5, 40}},  // grows above and shrinks decades
        {true, 10, 20, {1, 1000}, true, {5, 40}},   // 3 decades > 2 x log10(8)
        {true, 10, 20, {4, 50}, false, {}},
    };
    for (const auto& r : rows) {
        const auto got = g::y_autoscale(r.log, r.dmin, r.dmax, r.cur);
        ASSERT_EQ(got.has_value(), r.rescale) << r.dmin << " " << r.dmax << " log " << r.log;
        if (got) {
            EXPECT_NEAR(got->lo, r.want.lo, 1e-9);
            EXPECT_NEAR(got->hi, r.want.hi, 1e-9);
        }
    }
}

TEST(graph_zoom, three_wheel_steps_keep_the_middle) {
    g::axis_range r{1000, 101000};
    for (int i = 0; i < 3; ++i) {
        r = g::zoom_x(r, 0.5, 0.8);
    }
    EXPECT_NEAR(r.hi - r.lo, 0.512 * 100000, 1e-6);
    EXPECT_NEAR((r.lo + r.hi) / 2, 51000, 1e-6);
    // The time under the pointer stays put.
    const g::axis_range z = g::zoom_x({0, 1000}, 0.25, 1.25);
    EXPECT_NEAR(z.lo + 0.25 * (z.hi - z.lo), 250, 1e-9);
    // The pointer is bounded to the canvas.
    EXPECT_EQ(g::zoom_x({0, 1000}, 2.0, 0.8), g::zoom_x({0, 1000}, 1.0, 0.8));
}

TEST(graph_zoom, y_linear_and_log) {
    const auto lin = g::zoom_y({0, 100}, 0.25, 0.8, false);
    // The value under the pointer (75) stays at a quarter from the top.
    EXPECT_NEAR(lin.hi - 0.25 * (lin.hi - lin.lo), 75, 1e-9);
    EXPECT_NEAR(lin.hi - lin.lo, 80, 1e-9);
    const auto lg = g::zoom_y({1, 10000}, 0.5, 0.8, true);
    EXPECT_NEAR(std::log10(lg.hi) - std::log10(lg.lo), 3.2, 1e-9);
    EXPECT_NEAR((std::log10(lg.hi) + std::log10(lg.lo)) / 2, 2, 1e-9);
}

TEST(graph_pan, y_follows_pointer) {
    const auto lin = g::pan_y({0, 100}, 50, 200, false);
    EXPECT_EQ(lin, (g::axis_range{25, 125}));
    const auto lg = g::pan_y({1, 1000}, 100, 300, true);
    EXPECT_NEAR(lg.lo, 10, 1e-9);
    EXPECT_NEAR(lg.hi, 10000, 1e-6);
}

// The zooms of the keys and the wheel stop at their bounds, a step past one
// at it: the time from 50 ms to the buffer's length; the values in to where
// the ticks are told apart and out to where the values in view, as auto
// scale shows them, fill ten pixel rows of the canvas.
TEST(graph_zoom, bounded_steps_stop_at_the_bounds) {
    const double day = 86'400'000.0;
    g::axis_range x{0, 60'000};
    for (int i = 0; i < 200; ++i) {
        if (const auto next = g::zoom_x_within(x, 0.5, 0.8, 2 * day)) {
            x = *next;
        }
    }
    EXPECT_NEAR(x.hi - x.lo, g::min_zoom_span_ms, 1e-6);
    EXPECT_FALSE(g::zoom_x_within(x, 0.5, 0.8, 2 * day).has_value());
    for (int i = 0; i < 200; ++i) {
        if (const auto next = g::zoom_x_within(x, 0.5, 1.25, 2 * day)) {
            x = *next;
        }
    }
    EXPECT_NEAR(x.hi - x.lo, 2 * day, 1e-3);
    EXPECT_FALSE(g::zoom_x_within(x, 0.5, 1.25, 2 * day).has_value());

    // A curve near 21 °C on a canvas 700 rows tall.
    const g::axis_range fit = g::y_fit(false, 20.8, 21.2);
    EXPECT_NEAR(fit.lo, 20.76, 1e-9);
    EXPECT_NEAR(fit.hi, 21.24, 1e-9);
    g::axis_range y = fit;
    for (int i = 0; i < 200; ++i) {
        if (const auto next = g::zoom_y_within(y, 0.5, 1.25, false, fit, 700)) {
            y = *next;
        }
    }
    EXPECT_NEAR(y.hi - y.lo, 70 * (fit.hi - fit.lo), 1e-6);
    EXPECT_NEAR((y.lo + y.hi) / 2, 21.0, 1e-6);
    EXPECT_FALSE(g::zoom_y_within(y, 0.5, 1.25, false, fit, 700).has_value());
    // Back in, down to where six significant digits still tell ticks apart.
    for (int i = 0; i < 400; ++i) {
        if (const auto next = g::zoom_y_within(y, 0.25, 0.8, false, fit, 700)) {
            y = *next;
        }
    }
    EXPECT_NEAR(y.hi - y.lo, std::max(std::abs(y.lo), std::abs(y.hi)) * g::min_zoom_span_relative, 1e-9);
    // A range wider than the bound (a drag may leave one) zooms in, not out.
    const g::axis_range wide{-1e6, 1e6};
    EXPECT_FALSE(g::zoom_y_within(wide, 0.5, 1.25, false, fit, 700).has_value());
    EXPECT_TRUE(g::zoom_y_within(wide, 0.5, 0.8, false, fit, 700).has_value());
    // On a log axis the bound is in decades.
    const g::axis_range log_fit = g::y_fit(true, 10.0, 100.0);
    g::axis_range lg = log_fit;
    for (int i = 0; i < 200; ++i) {
        if (const auto next = g::zoom_y_within(lg, 0.5, 1.25, true, log_fit, 100)) {
            lg = *next;
        }
    }
    EXPECT_NEAR(std::log10(lg.hi / lg.lo), 10 * std::log10(log_fit.hi / log_fit.lo), 1e-6);
}
