#include "sorvik/view/ui/graph/axis_tickers.hpp"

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

TEST(graph_decade_ticks, table) {
    struct row {
        double lo, hi;
        std::vector<double> want;  // empty with count < 0 means: check count only
        int count;
    };
    const std::vector<row> rows = {
        {0.5, 3, {6 * 0.1, 7 * 0.1, 8 * 0.1, 9 * 0.1, 2}, 5},
        {2, 9, {3, 4, 5, 6, 7, 8}, 6},
        {1, 1000, {}, 24},
        {0.001, 100000, {}, -1},  // eight decades: some ticks
        {0.001, 110000, {}, 0},   // nine decades: none
        {0, 10, {}, 0},
        {-1, 10, {}, 0},
        {5, 5, {}, 0},
        {nan_v, 10, {}, 0},
    };
    for (const auto& r : rows) {
        const auto t = g::decade_minor_ticks(r.lo, r.hi);
        if (!r.want.empty()) {
            EXPECT_EQ(std::vector<double>(t.begin(), t.end()), r.want) << r.lo << " " << r.hi;
        } else if (r.count >= 0) {
            EXPECT_EQ(t.size(), r.count) << r.lo << " " << r.hi;
        } else {
            EXPECT_GT(t.size(), 0) << r.lo << " " << r.hi;
        }
        for (double v : t) {
            EXPECT_GT(v, r.lo);
            EXPECT_LT(v, r.hi);
        }
    }
    const auto t = g::decade_minor_ticks(1, 1000);
    EXPECT_DOUBLE_EQ(t.front(), 2);
    EXPECT_DOUBLE_EQ(t[8], 20);
    EXPECT_DOUBLE_EQ(t.back(), 900);
}

TEST(graph_log_ticks, decades_and_enough_between_them) {
    struct row {
        double lo, hi;
        std::vector<double> want;
    };
    const std::vector<row> rows = {
        {1, 1000, {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000}},
        {0.5, 200, {0.5, 1, 2, 5, 10, 20, 50, 100, 200}},
        {1, 1e5, {1, 10, 100, 1000, 10000, 100000}},
        {15, 240, {20, 30, 40, 50, 60, 70, 80, 90, 100, 200}},
        {10, 200, {10, 20, 50, 100, 200}},
        {10, 40, {10, 20, 30, 40}},  // data near 20 with the autoscale margins
        {12, 35, {20, 30}},          // below three in 1..9: linear steps instead
        {20, 25, {20, 21, 22, 23, 24, 25}},
        {0.02, 0.05, {0.02, 0.03, 0.04, 0.05}},
    };
    for (const auto& r : rows) {
        const auto t = g::log_major_ticks(r.lo, r.hi);
        if (r.lo == 12) {
            // 12..35: 20 and 30 are too few; steps of 5.
            EXPECT_EQ(std::vector<double>(t.begin(), t.end()), (std::vector<double>{15, 20, 25, 30, 35}));
            continue;
        }
        ASSERT_EQ(t.size(), static_cast<qsizetype>(r.want.size())) << r.lo << " " << r.hi;
        for (std::size_t i = 0; i < r.want.size(); ++i) {
            EXPECT_NEAR(t[static_cast<qsizetype>(i)], r.want[i], 1e-12 * r.want[i]) << r.lo << " " << r.hi;
        }
    }
    // Every positive range gets three to ten labels inside it.
    for (const double lo : {1e-9, 0.7, 3.0, 19.0, 99.0, 1234.0}) {
        for (const double f : {1.01, 1.3, 2.0, 5.0, 30.0}) {
            const auto t = g::log_major_ticks(lo, lo * f);
            EXPECT_GE(t.size(), 3) << lo << " x" << f;
            EXPECT_LE(t.size(), 10) << lo << " x" << f;
            for (const double v : t) {
                EXPECT_GE(v, lo * (1 - 1e-9));
                EXPECT_LE(v, lo * f * (1 + 1e-9));
            }
        }
    }
    // Twenty decades: every third decade.
    const auto wide = g::log_major_ticks(1e-10, 1e10);
    EXPECT_LE(wide.size(), 11);
    EXPECT_GE(wide.size(), 5);
    EXPECT_TRUE(g::log_major_ticks(0, 10).isEmpty());
    EXPECT_TRUE(g::log_major_ticks(5, 5).isEmpty());
    // Labelled ticks are not minor ticks too.
    const auto minor = g::log_minor_ticks(10, 200, g::log_major_ticks(10, 200));
    EXPECT_EQ(std::count(minor.begin(), minor.end(), 20.0), 0);
    EXPECT_EQ(std::count(minor.begin(), minor.end(), 30.0), 1);
}

TEST(graph_power_label, powers_of_ten_written_out_in_one_text) {
    struct label_case {
        const char* text;
        bool powers_alone;
        const char* shown;
    };
    const label_case cases[] = {
        {"1e+249", false, "1\u00d710\u00b2\u2074\u2079"},
        {"1e+249", true, "10\u00b2\u2074\u2079"},
        {"-2.5e-07", false, "-2.5\u00d710\u207b\u2077"},
        {"2.5e-07", true, "2.5\u00d710\u207b\u2077"},
        {"1e+00", true, "10\u2070"},
        {"3E+10", false, "3\u00d710\u00b9\u2070"},
        {"0.001", false, "0.001"},
        {"250", true, "250"},
        {"e+5", false, "e+5"},
        {"1e", false, "1e"},
        {"1e+x", false, "1e+x"},
    };
    for (const label_case& c : cases) {
        EXPECT_EQ(g::power_label(QString::fromUtf8(c.text), QStringLiteral("e"), c.powers_alone),
                  QString::fromUtf8(c.shown))
            << c.text;
    }
}
