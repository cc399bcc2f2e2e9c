#include "sorvik/view/ui/graph/decimation.hpp"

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

g::point_queue queue_of(const std::vector<QPointF>& pts) {
    g::point_queue q;
    for (const auto& p : pts) {
        q.push_back(p);
    }
    return q;
}

std::vector<QPointF> line(int n, double dx = 1.0) {
    std::vector<QPointF> v;
    for (int i = 0; i < n; ++i) {
        v.emplace_back(i * dx, std::sin(i * 0.01) * 10.0 + 20.0);
    }
    return v;
}

}  // namespace

TEST(graph_window, includes_the_neighbours_outside) {
    const auto q = queue_of({{0, 1}, {10, 2}, {20, 3}, {30, 4}, {40, 5}});
    struct row {
        double x0, x1;
        std::size_t first, end;
    };
    for (const auto& r : std::vector<row>{
             {12, 28, 1, 4},     // empty window: the point on each side
             {10, 30, 0, 5},     // the last point before 10 is 0; the first after 30 is 40
             {-100, 100, 0, 5},  // all
             {50, 60, 4, 5},     // after the data: the last point
             {-20, -10, 0, 1},   // before the data: the first point and the one after
         }) {
        const auto w = g::find_window(q, r.x0, r.x1);
        EXPECT_EQ(w.first, r.first) << r.x0;
        EXPECT_EQ(w.end, r.end) << r.x0;
    }
}

TEST(graph_level_choice, raw_that_fits_else_the_coarsest_level_with_a_bucket_a_column) {
    // Two days at one sample every ten seconds.
    constexpr double day = 86'400'000;
    g::sample_store st;
    for (double t = 0; t <= 2 * day; t += 10'000) {
        g::append_sample(st, QPointF(t, std::sin(t / 1e7)), false, 3 * day);
    }
    struct row {
        double x0, x1;
        int target;
        int level;
        bool fits;
    };
    const int raw_n = static_cast<int>(g::find_window(st.points, 0, 2 * day).count());
    const std::vector<row> rows = {
        {0, 2 * day, raw_n, -1, true},       // every raw point fits
        {0, 2 * day, raw_n - 10, 3, false},  // 10 s columns: 8 s buckets
        {0, 2 * day, 2800, 5, false},        // 61.7 s columns: 32 s buckets
        {0, 2 * day, 1600, 6, false},        // 108 s columns: 64 s buckets
        {0, 2 * day, 675, 8, false},         // 256 s columns: 256 s buckets
        {0, 2 * day, 300, 8, false},         // nothing coarser
        {0, 3'600'000, 400, -1, true},       // an hour: 361 raw points
        {0, 3'600'000, 100, 5, false},       // 36 s columns
        {0, 100'000, 10, 3, false},          // 10 s columns: 12 raw points do not fit
    };
    for (const auto& r : rows) {
        const auto c = g::choose_source(st, r.x0, r.x1, r.target, r.target);
        EXPECT_EQ(c.level, r.level) << r.x1 << " " << r.target;
        EXPECT_EQ(c.fits, r.fits) << r.x1 << " " << r.target;
    }
    // The budget cut the level wanted: the next coarser one with the history.
    auto& l6 = st.levels[6];
    while (!l6.points.empty() && l6.points.front().x() < day) {
        g::remove_front(l6.points, l6.gaps);
    }
    EXPECT_EQ(g::choose_source(st, 0, 2 * day, 1600, 1600).level, 7);
}

TEST(graph_level_choice, ten_minutes_in_a_two_day_window_draw_every_sample) {
    // The span of the view alone would pick the coarsest level: two or three
    // points for ten minutes, the spike averaged away.
    g::sample_store st;
    for (int i = 0; i < 600; ++i) {
        g::append_sample(st, QPointF(i * 1000.0, i == 300 ? 100.0 : 20.0), false, 2 * 86'400'000.0);
    }
    const auto c = g::choose_source(st, -86'400'000.0, 86'400'000.0, 675, 675);
    EXPECT_EQ(c.level, -1);
    EXPECT_EQ(c.window.count(), 600u);
}

TEST(graph_level_choice, raw_cut_by_the_budget_gives_way_to_a_level_with_the_history) {
    g::sample_store st;
    for (int i = 0; i < 20'000; ++i) {
        g::append_sample(st, QPointF(i * 1000.0, i % 10), false, 1e12);
    }
    // The budget left the newest 200 raw samples; the levels reach back further.
    g::trim_samples(st, 0, 200);
    const auto wide = g::choose_source(st, 0, 20'000'000, 800, 800);
    EXPECT_GE(wide.level, 0);
    const auto& q = st.levels[static_cast<std::size_t>(wide.level)].points;
    EXPECT_LT(q.live_begin()[wide.window.first].x(), 1'000'000);
    // Zoomed into the newest samples the raw queue holds them all.
    EXPECT_EQ(g::choose_source(st, 19'850'000, 20'000'000, 800, 800).level, -1);
}

TEST(graph_lttb, copies_when_target_is_not_below_the_count) {
    const auto v = line(10);
    for (int target : {1, 10, 11}) {
        const auto out = g::downsample_lttb(v.data(), v.data() + v.size(), target, 0, 10);
        ASSERT_EQ(out.size(), 10) << target;
    }
}

TEST(graph_lttb, keeps_first_and_last_and_respects_target) {
    const auto v = line(100'000);
    const auto out = g::downsample_lttb(v.data(), v.data() + v.size(), 1600, 0, 100'000);
    EXPECT_LE(out.size(), 1600);
    EXPECT_GE(out.size(), 1500);
    EXPECT_EQ(out.first(), v.front());
    EXPECT_EQ(out.last(), v.back());
    for (qsizetype i = 1; i < out.size(); ++i) {
        EXPECT_LT(out[i - 1].x(), out[i].x());
    }
}

TEST(graph_lttb, keeps_a_spike) {
    auto v = line(10'000);
    v[5000].setY(1e6);
    const auto out = g::downsample_lttb(v.data(), v.data() + v.size(), 100, 0, 10'000);
    bool found = false;
    for (const auto& p : out) {
        found = found || p.y() == 1e6;
    }
    EXPECT_TRUE(found);
}

TEST(graph_lttb, empty_next_bucket_does_not_pull_toward_zero) {
    // Three buckets of 333.3 over [0, 1000): bucket 0 holds x 1..3, bucket 1
    // holds 400 and 600, bucket 2 is empty. For bucket 1, C must be the last
    // point (999, 10), not (833.3, 0), which would favour (600, 11).
    const std::vector<QPointF> w = {{0, 10}, {1, 10}, {2, 11}, {3, 12}, {400, 10}, {600, 11}, {999, 10}};
    const auto out = g::downsample_lttb(w.data(), w.data() + w.size(), 5, 0, 1000);
    ASSERT_EQ(out.size(), 4);
    EXPECT_EQ(out[0], QPointF(0, 10));
    EXPECT_EQ(out[1], QPointF(3, 12));
    EXPECT_EQ(out[2], QPointF(400, 10));
    EXPECT_EQ(out[3], QPointF(999, 10));

    // An empty bucket in the middle: C comes from the next filled bucket.
    // Three buckets: 0 holds x 10 and 20, 1 is empty, 2 holds 700 and 800,
    // so C = (750, 5) and the tie goes to the earlier point (10, 4); a C of
    // (500, 0) would pick (20, 6).
    const std::vector<QPointF> v = {{0, 5}, {10, 4}, {20, 6}, {700, 5}, {800, 5}, {999, 5}};
    const auto out2 = g::downsample_lttb(v.data(), v.data() + v.size(), 5, 0, 1000);
    ASSERT_EQ(out2.size(), 4);
    EXPECT_EQ(out2[1], QPointF(10, 4));
}

TEST(graph_lttb, cuts_at_gap_markers) {
    std::vector<QPointF> v;
    for (int i = 0; i < 1000; ++i) {
        v.emplace_back(i, 5.0);
    }
    v.emplace_back(1000, nan_v);
    for (int i = 1001; i < 2000; ++i) {
        v.emplace_back(i, 6.0);
    }
    const auto out = g::downsample_lttb(v.data(), v.data() + v.size(), 100, 0, 2000);
    int markers = 0;
    for (const auto& p : out) {
        if (std::isnan(p.y())) {
            ++markers;
            EXPECT_DOUBLE_EQ(p.x(), 1000);
        }
    }
    EXPECT_EQ(markers, 1);
    EXPECT_LE(out.size(), 110);
    EXPECT_EQ(out.first(), v.front());
    EXPECT_EQ(out.last(), v.back());
}

TEST(graph_lttb, zero_width_window_copies) {
    const auto v = line(50);
    EXPECT_EQ(g::downsample_lttb(v.data(), v.data() + v.size(), 10, 5, 5).size(), 50);
}

TEST(graph_minmax, each_column_keeps_first_low_high_last_in_order) {
    // Two columns over [0, 20): ten points each, then one point past x_hi.
    std::vector<QPointF> v;
    const double ys[] = {5, 7, 1, 9, 3, 4, 4, 2, 8, 6, 0, 0, -5, 0, 50, 0, 0, 0, 0, 1};
    for (int i = 0; i < 20; ++i) {
        v.emplace_back(i, ys[i]);
    }
    v.emplace_back(25, 3);
    const auto out = g::downsample_minmax(v.data(), v.data() + v.size(), 2, 0, 20);
    const QPolygonF want{QPointF(0, 5),  QPointF(2, 1),   QPointF(3, 9),   QPointF(9, 6),   // column 0
                         QPointF(10, 0), QPointF(12, -5), QPointF(14, 50), QPointF(19, 1),  // column 1
                         QPointF(25, 3)};
    EXPECT_EQ(out, want);
}

TEST(graph_minmax, cases) {
    struct row {
        const char* name;
        std::vector<QPointF> in;
        int columns;
        double lo, hi;
        std::vector<QPointF> want;  // empty: the input unchanged
    };
    const std::vector<row> rows = {
        // A flat column keeps its ends only; ties keep the earlier point.
        {"flat", {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}, 1, 0, 10, {{0, 1}, {5, 1}}},
        // The lowest point first in the column and the highest last.
        {"low_first", {{0, -1}, {1, 0}, {2, 0}, {3, 0}, {4, 2}}, 1, 0, 10, {{0, -1}, {4, 2}}},
        // A gap marker closes the column and stays.
        {"gap",
         {{0, 1}, {1, 9}, {2, 1}, {3, nan_v}, {4, 1}, {5, -9}, {6, 1}},
         1,
         0,
         10,
         {{0, 1}, {1, 9}, {2, 1}, {3, nan_v}, {4, 1}, {5, -9}, {6, 1}}},
        // The neighbour before x_lo and the point at x_hi (last column).
        {"edges",
         {{-5, 3}, {0, 1}, {1, 2}, {2, 0}, {3, 1}, {10, 7}},
         2,
         0,
         10,
         {{-5, 3}, {0, 1}, {1, 2}, {2, 0}, {3, 1}, {10, 7}}},
        // Four points or fewer, no columns or no width: a copy.
        {"few", {{0, 1}, {1, 2}, {2, 3}, {3, 4}}, 1, 0, 10, {}},
        {"no_columns", {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}, 0, 0, 10, {}},
        {"no_width", {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}, 3, 5, 5, {}},
    };
    for (const auto& r : rows) {
        const auto out = g::downsample_minmax(r.in.data(), r.in.data() + r.in.size(), r.columns, r.lo, r.hi);
        const auto& want = r.want.empty() ? r.in : r.want;
        ASSERT_EQ(out.size(), static_cast<qsizetype>(want.size())) << r.name;
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(out[static_cast<qsizetype>(i)].x(), want[i].x()) << r.name << " " << i;
            if (std::isnan(want[i].y())) {
                EXPECT_TRUE(std::isnan(out[static_cast<qsizetype>(i)].y())) << r.name << " " << i;
            } else {
                EXPECT_EQ(out[static_cast<qsizetype>(i)].y(), want[i].y()) << r.name << " " << i;
            }
        }
    }
}

TEST(graph_minmax, a_million_points_keep_every_column_extreme) {
    std::vector<QPointF> v;
    for (int i = 0; i < 1'000'000; ++i) {
        v.emplace_back(i, std::sin(i * 1e-3) + ((i % 77'777) == 5 ? 100.0 : 0.0) - ((i % 99'991) == 7 ? 100.0 : 0.0));
    }
    const int columns = 1600;
    const auto out = g::downsample_minmax(v.data(), v.data() + v.size(), columns, 0, 1e6);
    EXPECT_LE(out.size(), 4 * columns);
    // Per column, the drawn extremes are the data's.
    std::vector<double> lo(columns, 1e300), hi(columns, -1e300), dlo(columns, 1e300), dhi(columns, -1e300);
    auto col = [&](double x) { return std::min(static_cast<int>(x * columns / 1e6), columns - 1); };
    for (const auto& p : v) {
        lo[col(p.x())] = std::min(lo[col(p.x())], p.y());
        hi[col(p.x())] = std::max(hi[col(p.x())], p.y());
    }
    for (const auto& p : out) {
        dlo[col(p.x())] = std::min(dlo[col(p.x())], p.y());
        dhi[col(p.x())] = std::max(dhi[col(p.x())], p.y());
    }
    EXPECT_EQ(lo, dlo);
    EXPECT_EQ(hi, dhi);
    EXPECT_EQ(out.first(), v.front());
    EXPECT_EQ(out.last(), v.back());
}
