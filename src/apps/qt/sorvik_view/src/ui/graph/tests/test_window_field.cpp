/*
 * Checks two pure functions behind a window-width box, with tables of inputs and expected results.
 * The first picks what the box shows: the editable live window, or the visible X width in a unit
 * that suits its size. The second turns a typed box value into whole seconds within fixed bounds.
 */
#include "sorvik/view/ui/graph/window_field.hpp"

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

TEST(graph_window_box, table) {
    struct row {
        bool live, auto_x;
        double width_ms;
        bool enabled;
        int decimals;
        const char* suffix;
        double value;
    };
    const std::vector<row> rows = {
        {true, false, 1, true, 0, " s", 60},  // editable: the live window
        {false, false, 90'000'000, false, 2, " d", 90'000.0 / 86'400},
        {false, false, 5'400'000, false, 2, " h", 1.5},
        {false, false, 90'000, false, 2, " min", 1.5},
        {false, false, 400, false, 0, " s", 1},
        {false, false, 30'000, false, 0, " s", 30},
        {true, true, 3'600'000, false, 2, " h", 1},
        {false, true, 86'400'000, false, 2, " d", 1},
    };
    for (const auto& r : rows) {
        // The range starts at 1000, not 0, so a value taken from the end alone would fail. In the
        // first row the range is 1 ms wide, so its 60 can only be the third argument; 400 ms must
        // show as 1 s, not 0.
        const auto s = g::window_box_for(r.live, r.auto_x, 60, 1000, 1000 + r.width_ms);
        EXPECT_EQ(s.enabled, r.enabled) << r.width_ms;
        EXPECT_EQ(s.decimals, r.decimals) << r.width_ms;
        EXPECT_EQ(s.suffix, QString::fromLatin1(r.suffix)) << r.width_ms;
        EXPECT_NEAR(s.value, r.value, 1e-9) << r.width_ms;
    }
    EXPECT_EQ(g::window_box_for(true, false, 60, 0, 1).tooltip,
              QStringLiteral("Duration of the X window shown in play mode (editable)"));
    EXPECT_EQ(g::window_box_for(false, false, 60, 0, 1).tooltip,
              QStringLiteral("Current width of the visible X range (read-only)"));
    // 90,000 s shows 1.04 d at two decimals.
    EXPECT_EQ(QString::number(g::window_box_for(false, false, 60, 0, 90'000'000).value, 'f', 2),
              QStringLiteral("1.04"));
}

TEST(graph_live_window, box_value_to_seconds) {
    struct row {
        double val;
        int want;
    };
    // Halves round up, not to even: 2.5 gives 3. Results stay within 1 and 2'592'000 s (30 days),
    // and NaN, which compares false with both bounds, must still give 1.
    for (const auto& r :
         std::vector<row>{{0.4, 1}, {1.5, 2}, {2.5, 3}, {59.49, 59}, {-10, 1}, {3e6, 2'592'000}, {nan_v, 1}}) {
        EXPECT_EQ(g::live_window_from_box(r.val), r.want) << r.val;
    }
}
