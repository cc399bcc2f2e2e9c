#include "sorvik/view/ui/graph/plot_math.hpp"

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

TEST(graph_runs, split_at_markers_found_through_gap_list) {
    QPolygonF poly;
    poly << QPointF(0, 1) << QPointF(1, 2) << QPointF(2, nan_v) << QPointF(3, 3) << QPointF(4, nan_v)
         << QPointF(5, nan_v) << QPointF(6, 4);
    const std::vector<double> gaps = {-5, 2, 4, 5, 100};
    const auto r = g::split_runs(poly, gaps.data(), gaps.data() + gaps.size());
    EXPECT_FALSE(r.rescanned);
    ASSERT_EQ(r.runs.size(), 3u);
    EXPECT_EQ(r.runs[0].size(), 2);
    EXPECT_EQ(r.runs[1].size(), 1);
    EXPECT_EQ(r.runs[2].size(), 1);
    EXPECT_EQ(r.runs[2][0], QPointF(6, 4));
}

TEST(graph_runs, missed_marker_rescans) {
    QPolygonF poly;
    poly << QPointF(0, 1) << QPointF(2, nan_v) << QPointF(3, 3);
    const std::vector<double> gaps = {1};  // no marker at 1
    const auto r = g::split_runs(poly, gaps.data(), gaps.data() + gaps.size());
    EXPECT_TRUE(r.rescanned);
    ASSERT_EQ(r.runs.size(), 2u);
}

TEST(graph_runs, no_markers_one_run_empty_none) {
    QPolygonF poly;
    poly << QPointF(0, 1) << QPointF(1, 2);
    EXPECT_EQ(g::split_runs(poly, nullptr, nullptr).runs.size(), 1u);
    EXPECT_TRUE(g::split_runs(QPolygonF(), nullptr, nullptr).runs.empty());
    QPolygonF only_marker;
    only_marker << QPointF(0, nan_v);
    const double gap = 0;
    EXPECT_TRUE(g::split_runs(only_marker, &gap, &gap + 1).runs.empty());
}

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

TEST(graph_clip, a_line_is_cut_at_the_band_edges) {
    const double inf = std::numeric_limits<double>::infinity();
    struct row {
        const char* name;
        QVector<QPointF> in;
        QVector<QPointF> want;
    };
    // Band 0 .. 100 (pixels, Y down).
    const std::vector<row> rows = {
        {"inside", {{0, 10}, {10, 90}}, {{0, 10}, {10, 90}}},
        {"out_above_and_back", {{0, 50}, {10, -1e302}, {20, 50}}, {{0, 50}, {0, 0}, {10, 0}, {20, 0}, {20, 50}}},
        {"through_both_edges", {{0, -100}, {10, 200}}, {{0, 0}, {0 + 10.0 / 3.0, 0}, {0 + 20.0 / 3.0, 100}, {10, 100}}},
        {"huge_far_point", {{0, 50}, {10, 1e305}}, {{0, 50}, {0, 100}, {10, 100}}},
        {"infinite", {{0, 50}, {10, -inf}, {20, 50}}, {{0, 50}, {0, 0}, {10, 0}, {20, 0}, {20, 50}}},
        {"break_kept", {{0, 50}, {5, nan_v}, {10, 1e300}}, {{0, 50}, {5, nan_v}, {10, 100}}},
    };
    for (const auto& r : rows) {
        const auto out = g::clip_to_band(r.in, 0, 100);
        ASSERT_EQ(out.size(), r.want.size()) << r.name;
        for (qsizetype i = 0; i < out.size(); ++i) {
            EXPECT_NEAR(out[i].x(), r.want[i].x(), 1e-9) << r.name << " " << i;
            if (std::isnan(r.want[i].y())) {
                EXPECT_TRUE(std::isnan(out[i].y())) << r.name << " " << i;
            } else {
                EXPECT_NEAR(out[i].y(), r.want[i].y(), 1e-9) << r.name << " " << i;
            }
        }
    }
}

// Distance from p to the polyline `line` (runs cut at NaN points).
double distance_to_polyline(const QPointF& p, const QVector<QPointF>& line) {
    double best = std::numeric_limits<double>::infinity();
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QPointF a = line[i];
        if (std::isnan(a.y())) {
            continue;
        }
        best = std::min(best, std::hypot(p.x() - a.x(), p.y() - a.y()));
        if (i + 1 < line.size() && !std::isnan(line[i + 1].y())) {
            const QPointF b = line[i + 1];
            const QPointF d = b - a;
            const double len2 = d.x() * d.x() + d.y() * d.y();
            const double t = len2 > 0 ? std::clamp(QPointF::dotProduct(p - a, d) / len2, 0.0, 1.0) : 0.0;
            const QPointF c = a + t * d;
            best = std::min(best, std::hypot(p.x() - c.x(), p.y() - c.y()));
        }
    }
    return best;
}

TEST(graph_merge_near_collinear, keeps_turns_spikes_and_breaks) {
    struct row {
        const char* name;
        QVector<QPointF> in;
        QVector<QPointF> want;
    };
    const double tol = 1.0 / 64.0;
    const std::vector<row> rows = {
        {"straight_run", {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, {{0, 0}, {3, 3}}},
        {"within_tolerance", {{0, 0}, {1, 0.01}, {2, 0}}, {{0, 0}, {2, 0}}},
        {"just_beyond", {{0, 0}, {1, 0.02}, {2, 0}}, {{0, 0}, {1, 0.02}, {2, 0}}},
        {"spike_in_a_column", {{0, 10}, {0.2, 0}, {0.4, 10}, {1, 10}}, {{0, 10}, {0.2, 0}, {0.4, 10}, {1, 10}}},
        // Back along its own line: the far end is a turn, not a point between.
        {"back_on_itself", {{0, 0}, {0, 8}, {0, 3}}, {{0, 0}, {0, 8}, {0, 3}}},
        {"flat_with_repeats", {{0, 5}, {1, 5}, {1, 5}, {2, 5}, {3, 5}}, {{0, 5}, {3, 5}}},
        {"break_ends_runs",
         {{0, 0}, {1, 1}, {2, 2}, {3, nan_v}, {4, 0}, {5, 0}, {6, 0}},
         {{0, 0}, {2, 2}, {3, nan_v}, {4, 0}, {6, 0}}},
        {"two_points", {{0, 0}, {1, 1}}, {{0, 0}, {1, 1}}},
    };
    for (const auto& r : rows) {
        const auto out = g::merge_near_collinear(r.in, tol);
        ASSERT_EQ(out.size(), r.want.size()) << r.name;
        for (qsizetype i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].x(), r.want[i].x()) << r.name << " " << i;
            if (std::isnan(r.want[i].y())) {
                EXPECT_TRUE(std::isnan(out[i].y())) << r.name << " " << i;
            } else {
                EXPECT_EQ(out[i].y(), r.want[i].y()) << r.name << " " << i;
            }
        }
    }
}

// With a limit, the merge gives the same line while it keeps at most that
// many points, and nothing once it would keep more (a dense noisy curve the
// caller then fills instead).
TEST(graph_merge_near_collinear, gives_up_past_its_limit) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> noise(-3.0, 3.0);
    QVector<QPointF> smooth;
    QVector<QPointF> noisy;
    for (int i = 0; i < 4000; ++i) {
        const double x = i * 0.3;
        smooth.append(QPointF(x, 300.0 + 80.0 * std::sin(x / 200.0)));
        noisy.append(QPointF(x, 300.0 + noise(rng)));
        if (i == 2000) {
            smooth.append(QPointF(x, nan_v));
            noisy.append(QPointF(x, nan_v));
        }
    }
    const double tol = 1.0 / 64.0;
    for (const auto* line : {&smooth, &noisy}) {
        const auto full = g::merge_near_collinear(*line, tol);
        for (const qsizetype limit : {qsizetype{0}, full.size() - 1, full.size(), full.size() + 1, line->size() / 4}) {
            const auto out = g::merge_near_collinear(*line, tol, limit);
            if (full.size() > limit) {
                EXPECT_TRUE(out.isEmpty()) << limit;
            } else {
                ASSERT_EQ(out.size(), full.size()) << limit;
                for (qsizetype i = 0; i < out.size(); ++i) {
                    EXPECT_TRUE(out[i] == full[i] || (std::isnan(out[i].y()) && std::isnan(full[i].y()))) << i;
                }
            }
        }
    }
    // Too short to merge: the line itself, or nothing past the limit.
    const QVector<QPointF> two = {{0, 0}, {1, 1}};
    EXPECT_EQ(g::merge_near_collinear(two, tol, 2), two);
    EXPECT_TRUE(g::merge_near_collinear(two, tol, 1).isEmpty());
}

// Coverage of a wide line, summed over the strips into one picture.
std::vector<int> coverage_picture(const std::vector<g::coverage_strip>& strips, const QRect& clip) {
    std::vector<int> out(static_cast<std::size_t>(clip.width() * clip.height()), 0);
    for (const auto& s : strips) {
        EXPECT_TRUE(clip.contains(s.rect)) << s.rect.x() << "," << s.rect.y();
        for (int y = 0; y < s.rect.height(); ++y) {
            for (int x = 0; x < s.rect.width(); ++x) {
                const int v = s.alpha[static_cast<std::size_t>(y * s.rect.width() + x)];
                auto& o = out[static_cast<std::size_t>((s.rect.top() + y - clip.top()) * clip.width() + s.rect.left() +
                                                       x - clip.left())];
                EXPECT_EQ(o, 0) << "strips overlap";
                o = v;
            }
        }
    }
    return out;
}

// A line 1.5 px wide: each column across a flat stretch and each row across
// an upright one sums to the width; a spike one point wide reaches its tip
// and a dip its bottom; a break leaves the columns between its runs empty;
// a point alone between breaks draws nothing; nothing lies outside the clip.
TEST(graph_line_coverage, covers_the_pen_spikes_dips_and_breaks) {
    const QRect clip(0, 0, 200, 120);
    const double nan = nan_v;
    const QVector<QPointF> line = {
        {10.5, 60.5},  {40.5, 60.5},   // flat
        {41.0, 5.5},                   // a spike to row 5
        {42.0, 60.5},  {60.5, 60.5},   // flat again
        {61.0, 110.5}, {62.0, 60.5},   // a dip to row 110
        {80.5, 60.5},  {80.5, nan},    // a break: nothing from 81 to 99
        {90.5, 30.5},  {90.5, nan},    // a lone point: nothing
        {100.5, 60.5}, {100.5, 20.5},  // upright
        {130.5, 20.5}, {250.0, 20.5},  // flat, past the clip's right edge
    };
    for (const int strip : {1, 16, 32, 1000}) {
        const auto pic = coverage_picture(g::line_coverage(line, 1.5, clip, strip), clip);
        auto at = [&](int x, int y) { return pic[static_cast<std::size_t>(y * clip.width() + x)]; };
        auto column_sum = [&](int x, int y0, int y1) {
            int sum = 0;
            for (int y = y0; y <= y1; ++y) {
                sum += at(x, y);
            }
            return sum;
        };
        for (const int x : {20, 30, 50, 70, 160, 199}) {
            const int y = x >= 130 ? 20 : 60;
            EXPECT_EQ(at(x, y), 255) << strip << " x " << x;
            EXPECT_NEAR(column_sum(x, y - 3, y + 3), 1.5 * 255, 2) << strip << " x " << x;
        }
        int row_sum = 0;
        for (int x = 95; x <= 106; ++x) {
            row_sum += at(x, 40);
        }
        EXPECT_NEAR(row_sum, 1.5 * 255, 2) << strip;
        EXPECT_GE(at(41, 5), 128) << strip << " spike tip";
        EXPECT_EQ(column_sum(41, 0, 3), 0) << strip << " above the tip";
        EXPECT_GE(at(61, 110), 128) << strip << " dip bottom";
        EXPECT_EQ(column_sum(61, 113, 119), 0) << strip << " below the dip";
        for (int x = 83; x <= 97; ++x) {
            EXPECT_EQ(column_sum(x, 0, 119), 0) << strip << " break at " << x;
        }
    }
    EXPECT_TRUE(g::line_coverage(line, 1.5, QRect()).empty());

    // Boxes cover each pixel by the share of it they overlap, beside the line
    // and where they meet it the larger coverage holds; a box past the clip is cut.
    const QVector<QRectF> boxes = {QRectF(QPointF(150.25, 80.5), QPointF(152.75, 83.0)),
                                   QRectF(QPointF(195.5, 100.0), QPointF(260.0, 101.0)),
                                   QRectF(QPointF(30.0, 60.0), QPointF(30.5, 61.0))};
    for (const int strip : {1, 16, 1000}) {
        const auto pic = coverage_picture(g::line_coverage(line, 1.5, clip, strip, boxes), clip);
        auto at = [&](int x, int y) { return pic[static_cast<std::size_t>(y * clip.width() + x)]; };
        struct cell {
            int x;
            int y;
            int want;
        };
        for (const cell c :
             {cell{150, 80, 96}, cell{151, 80, 128}, cell{151, 81, 255}, cell{152, 82, 191}, cell{153, 81, 0},
              cell{151, 83, 0}, cell{195, 100, 128}, cell{199, 100, 255}, cell{30, 60, 255}, cell{20, 60, 255}}) {
            EXPECT_NEAR(at(c.x, c.y), c.want, 1) << strip << " at " << c.x << "," << c.y;
        }
        // Without them the same line.
        const auto plain = coverage_picture(g::line_coverage(line, 1.5, clip, strip), clip);
        EXPECT_EQ(plain[static_cast<std::size_t>(81 * clip.width() + 151)], 0);
    }
    EXPECT_TRUE(g::line_coverage({{5.5, 5.5}}, 1.5, clip).empty());
}

// Coverage painted straight into an image is what the painter makes of the
// same coverage drawn as an image over it: on an opaque and on a translucent
// picture, in an opaque and a translucent colour. Pixels of no coverage and
// those outside the bounds are left as they were.
TEST(graph_blend_coverage, paints_as_the_painter_would) {
    const QRect area(0, 0, 90, 60);
    const QVector<QPointF> line = {{2.5, 50.5}, {20.3, 3.2}, {40.7, 55.1}, {41.2, 10.0}, {88.0, 30.5}};
    const QVector<QRectF> boxes = {QRectF(QPointF(60.25, 40.5), QPointF(62.75, 52.0))};
    const std::vector<g::coverage_strip> strips = g::line_coverage(line, 2.5, area, 16, boxes);
    ASSERT_FALSE(strips.empty());
    const QRect bounds(0, 0, 70, 60);
    for (const QImage::Format format : {QImage::Format_RGB32, QImage::Format_ARGB32_Premultiplied}) {
        for (const QColor colour : {QColor(0, 90, 200), QColor(200, 40, 40, 140)}) {
            QImage under(area.size(), format);
            for (int y = 0; y < under.height(); ++y) {
                for (int x = 0; x < under.width(); ++x) {
                    const int alpha = format == QImage::Format_RGB32 ? 255 : 60 + (x * 7 + y * 3) % 190;
                    under.setPixel(x, y, qPremultiply(qRgba((x * 13) % 256, (y * 29) % 256, 90, alpha)));
                }
            }
            QImage direct = under;
            const QRgb premultiplied = qPremultiply(colour.rgba());
            g::blend_coverage(direct, strips, premultiplied, bounds);

            QImage painted = under;
            {
                QPainter p(&painted);
                p.setClipRect(bounds);
                for (const g::coverage_strip& strip : strips) {
                    QImage cover(strip.rect.size(), QImage::Format_ARGB32_Premultiplied);
                    for (int y = 0; y < strip.rect.height(); ++y) {
                        for (int x = 0; x < strip.rect.width(); ++x) {
                            const unsigned a = strip.alpha[static_cast<std::size_t>(y * strip.rect.width() + x)];
                            const auto at = [a](int v) { return static_cast<int>((static_cast<unsigned>(v) * a + 127) / 255); };
                            cover.setPixel(x, y, qRgba(at(qRed(premultiplied)), at(qGreen(premultiplied)),
                                                       at(qBlue(premultiplied)), at(qAlpha(premultiplied))));
                        }
                    }
                    p.drawImage(strip.rect.topLeft(), cover);
                }
            }
            int covered = 0;
            for (int y = 0; y < area.height(); ++y) {
                for (int x = 0; x < area.width(); ++x) {
                    const QRgb d = direct.pixel(x, y);
                    const QRgb w = painted.pixel(x, y);
                    const QRgb u = under.pixel(x, y);
                    const char* what = format == QImage::Format_RGB32 ? "opaque picture" : "translucent picture";
                    for (const int shift : {0, 8, 16, 24}) {
                        ASSERT_NEAR(static_cast<int>((d >> shift) & 0xffu), static_cast<int>((w >> shift) & 0xffu), 1)
                            << what << " at " << x << "," << y;
                    }
                    if (!bounds.contains(x, y)) {
                        ASSERT_EQ(d, u) << what << " outside the bounds at " << x << "," << y;
                    }
                    covered += d != u ? 1 : 0;
                }
            }
            EXPECT_GT(covered, 200);
        }
    }
}

// Curves of per-column extremes (two to four points a pixel column, noise and
// spikes among smooth stretches): no point, kept or dropped, lies farther
// than the tolerance from the merged line, and smooth stretches need far
// fewer points.
TEST(graph_merge_near_collinear, every_point_stays_within_tolerance) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    for (const double tol : {1.0 / 64.0, 0.25}) {
        QVector<QPointF> in;
        for (int i = 0; i < 6000; ++i) {
            const double x = i * 0.4;
            double y = 300.0 + 80.0 * std::sin(x / 120.0);
            if (i % 997 == 0) {
                y -= 250.0;  // a spike one point wide
            } else if (i >= 3000 && i < 3400) {
                y += 6.0 * noise(rng);  // a noisy stretch
            }
            in.append(QPointF(x, y));
        }
        const auto out = g::merge_near_collinear(in, tol);
        double worst = 0.0;
        for (const QPointF& p : in) {
            worst = std::max(worst, distance_to_polyline(p, out));
        }
        EXPECT_LE(worst, tol * (1.0 + 1e-9)) << tol;
        EXPECT_EQ(out.first(), in.first());
        EXPECT_EQ(out.last(), in.last());
        for (int i = 0; i < in.size(); i += 997) {
            EXPECT_TRUE(out.contains(in[i])) << "spike at " << i;
        }
        EXPECT_LT(out.size(), in.size() / 4) << tol;
    }
}

// A column of three or more points (when asked for three) becomes a box
// with its joins, grown by half the pen; the other segments stay lines;
// breaks cut both; a point alone draws neither.
TEST(graph_dense_columns, boxes_for_dense_stretches_lines_for_long_segments) {
    struct row {
        const char* name;
        QVector<QPointF> in;
        QVector<QRectF> boxes;
        QVector<QPointF> lines;
    };
    const double w = 2.0;  // half a pen: 1
    const std::vector<row> rows = {
        {"empty", {}, {}, {}},
        {"lone_point", {{5.5, 5}}, {}, {}},
        // A spike inside one column, then the next column's extremes: each
        // box takes half of the join between them.
        {"two_columns",
         {{10.1, 50}, {10.4, 5}, {10.8, 60}, {11.2, 40}, {11.5, 45}, {11.8, 42}},
         {QRectF(QPointF(9.1, 4), QPointF(12.0, 61)), QRectF(QPointF(10.0, 39), QPointF(12.8, 51))},
         {}},
        {"sparse", {{0, 0}, {5, 5}, {10, 0}}, {}, {{0, 0}, {5, 5}, {10, 0}}},
        // A point or two a column: a box would draw a slope wider than the pen.
        {"one_point_a_column", {{0.5, 0}, {1.5, 3}, {2.5, 1}}, {}, {{0.5, 0}, {1.5, 3}, {2.5, 1}}},
        {"two_points_a_column", {{0.2, 0}, {0.7, 8}, {1.3, 2}, {1.8, 5}}, {}, {{0.2, 0}, {0.7, 8}, {1.3, 2}, {1.8, 5}}},
        // Long segment into a dense column, then a long one out of it.
        {"sparse_dense_sparse",
         {{0, 0}, {5.2, 10}, {5.4, 15}, {5.6, 20}, {9, 0}},
         {QRectF(QPointF(4.2, 9), QPointF(6.6, 21))},
         {{0, 0}, {5.2, 10}, {nan_v, nan_v}, {5.6, 20}, {9, 0}}},
        // From a column of one point the box takes the whole join.
        {"one_then_dense", {{0.5, 0}, {1.2, 6}, {1.4, 5}, {1.6, 4}}, {QRectF(QPointF(-0.5, -1), QPointF(2.6, 7))}, {}},
        {"dense_then_one_a_column",
         {{0.2, 0}, {0.4, 3}, {0.7, 8}, {1.5, 3}, {2.5, 1}},
         {QRectF(QPointF(-0.8, -1), QPointF(1.7, 9))},
         {{0.7, 8}, {1.5, 3}, {2.5, 1}}},
        {"break_cuts_a_column",
         {{3.1, 1}, {3.2, nan_v}, {3.3, 9}, {3.4, 7}, {3.5, 8}},
         {QRectF(QPointF(2.3, 6), QPointF(4.5, 10))},
         {}},
        {"break_cuts_lines",
         {{0, 0}, {4, 4}, {5, nan_v}, {6, 0}, {9, 3}},
         {},
         {{0, 0}, {4, 4}, {nan_v, nan_v}, {6, 0}, {9, 3}}},
    };
    auto same_line = [](const QVector<QPointF>& a, const QVector<QPointF>& b) {
        if (a.size() != b.size()) {
            return false;
        }
        for (qsizetype i = 0; i < a.size(); ++i) {
            const bool na = std::isnan(a[i].y());
            if (na != std::isnan(b[i].y()) || (!na && a[i] != b[i])) {
                return false;
            }
        }
        return true;
    };
    for (const auto& r : rows) {
        const auto out = g::split_dense_columns(r.in, w, 3);
        ASSERT_EQ(out.boxes.size(), r.boxes.size()) << r.name;
        for (qsizetype i = 0; i < out.boxes.size(); ++i) {
            EXPECT_NEAR(out.boxes[i].left(), r.boxes[i].left(), 1e-9) << r.name << " " << i;
            EXPECT_NEAR(out.boxes[i].right(), r.boxes[i].right(), 1e-9) << r.name << " " << i;
            EXPECT_NEAR(out.boxes[i].top(), r.boxes[i].top(), 1e-9) << r.name << " " << i;
            EXPECT_NEAR(out.boxes[i].bottom(), r.boxes[i].bottom(), 1e-9) << r.name << " " << i;
        }
        EXPECT_TRUE(same_line(out.lines, r.lines)) << r.name;
    }
}

// Where each point stands for many readings, a column of two is a box too.
TEST(graph_dense_columns, two_points_make_a_box_when_asked) {
    const QVector<QPointF> in = {{0.2, 0}, {0.7, 8}, {1.3, 2}, {1.8, 5}};
    const auto out = g::split_dense_columns(in, 2.0, 2);
    ASSERT_EQ(out.boxes.size(), 2);
    EXPECT_EQ(out.boxes[0], QRectF(QPointF(-0.8, -1), QPointF(2.0, 9)));
    EXPECT_EQ(out.boxes[1], QRectF(QPointF(0.0, 1), QPointF(2.8, 6)));
    EXPECT_TRUE(out.lines.isEmpty());
    EXPECT_EQ(g::split_dense_columns(in, 2.0, 3).boxes.size(), 0);
}

// A curve reduced per column (noise, spikes, a gap, a stretch of long
// segments): every segment of it is drawn, either inside boxes with the half
// pen around it on every side or as the same segment of the lines, and the
// boxes reach no farther than the columns they stand for.
TEST(graph_dense_columns, every_segment_is_drawn_and_boxes_stay_near_it) {
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0.0, 20.0);
    QVector<QPointF> in;
    for (int col = 0; col < 1200; ++col) {
        if (col == 500) {
            in.append(QPointF(col + 0.5, nan_v));
            continue;
        }
        if (col >= 800 && col < 1000) {
            if (col % 7 == 0) {
                in.append(QPointF(col + 0.3, 400.0 + noise(rng)));  // sparse: a point every seven columns
            }
            continue;
        }
        const int n = 2 + col % 3;  // two points a column are stroked, more filled
        for (int k = 0; k < n; ++k) {
            double y = 400.0 + noise(rng);
            if (col % 97 == 0 && k == 1) {
                y -= 300.0;  // a spike
            }
            in.append(QPointF(col + (k + 0.5) / n, y));
        }
    }
    for (const double w : {1.0, 1.5, 4.0}) {
        const auto out = g::split_dense_columns(in, w, 3);
        auto in_a_box = [&](const QPointF& a, const QPointF& b) {
            for (const QRectF& box : out.boxes) {
                const QRectF inner = box.adjusted(w / 2 - 1e-9, w / 2 - 1e-9, 1e-9 - w / 2, 1e-9 - w / 2);
                if (inner.contains(a) && inner.contains(b)) {
                    return true;
                }
            }
            return false;
        };
        auto in_lines = [&](const QPointF& a, const QPointF& b) {
            for (qsizetype i = 1; i < out.lines.size(); ++i) {
                if (out.lines[i - 1] == a && out.lines[i] == b) {
                    return true;
                }
            }
            return false;
        };
        // A join between two boxes is drawn half by each.
        auto in_boxes = [&](const QPointF& a, const QPointF& b) {
            const QPointF m = (a + b) / 2.0;
            return in_a_box(a, b) || (in_a_box(a, m) && in_a_box(m, b));
        };
        int segments = 0;
        int as_lines = 0;
        for (qsizetype i = 1; i < in.size(); ++i) {
            if (std::isnan(in[i - 1].y()) || std::isnan(in[i].y())) {
                continue;
            }
            ++segments;
            const bool line = in_lines(in[i - 1], in[i]);
            as_lines += line ? 1 : 0;
            EXPECT_TRUE(line || in_boxes(in[i - 1], in[i])) << w << " segment " << i;
        }
        // Columns of two points and the sparse stretch are stroked, and lines
        // hold no segment across the gap.
        EXPECT_GT(as_lines, segments / 10);
        EXPECT_LT(as_lines, segments / 2);
        for (qsizetype i = 1; i < out.lines.size(); ++i) {
            EXPECT_FALSE(out.lines[i - 1].x() < 500.5 && out.lines[i].x() > 500.5) << i;
        }
        for (const QRectF& box : out.boxes) {
            EXPECT_LE(box.width(), 2.0 + w) << w;
        }
    }
}

// Tall boxes: antialiased strips at the top and bottom and a core of whole
// pixels between them that never reaches beyond the box (pixel (i, j) has
// its centre at (i, j) in the plot's antialiased coordinates) and leaves no
// row between the strips unfilled. A box too narrow to hold a pixel centre
// (a pen under a pixel wide) gets the column nearest its middle. Low boxes
// stay whole.
TEST(graph_dense_columns, tall_boxes_are_strips_and_a_core_of_whole_pixels) {
    const double edge = 1.5;
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> at(0.0, 50.0);
    std::uniform_real_distribution<double> size(0.5, 40.0);
    std::uniform_real_distribution<double> width(0.25, 3.0);
    QVector<QRectF> boxes;
    for (int i = 0; i < 1000; ++i) {
        boxes.append(QRectF(at(rng), at(rng), width(rng), size(rng)));
    }
    // A column of readings between two gaps under a half-pixel pen: between two pixel centres.
    boxes.append(QRectF(QPointF(10.2, 5.0), QPointF(10.7, 30.0)));
    const auto fill = g::split_box_fill(boxes, edge);
    int tall = 0;
    for (const QRectF& b : boxes) {
        if (b.height() <= 2 * edge) {
            EXPECT_TRUE(fill.edges.contains(b));
            continue;
        }
        ++tall;
        const QRectF top(b.left(), b.top(), b.width(), edge);
        const QRectF bottom(b.left(), b.bottom() - edge, b.width(), edge);
        EXPECT_TRUE(fill.edges.contains(top));
        EXPECT_TRUE(fill.edges.contains(bottom));
    }
    ASSERT_GT(tall, 100);
    EXPECT_EQ(fill.edges.size(), boxes.size() + tall);
    ASSERT_EQ(fill.cores.size(), tall);
    qsizetype k = 0;
    int between_centres = 0;
    for (const QRectF& b : boxes) {
        if (b.height() <= 2 * edge) {
            continue;
        }
        const QRect core = fill.cores[k++];
        // Whole pixel rows inside the box.
        EXPECT_GE(core.top() - 0.5, b.top());
        EXPECT_LE(core.bottom() + 0.5, b.bottom());
        if (std::ceil(b.left()) <= std::floor(b.right())) {
            // The columns whose centre the box holds.
            EXPECT_GE(core.left(), b.left());
            EXPECT_LE(core.right(), b.right());
        } else {
            ++between_centres;
            EXPECT_EQ(core.width(), 1) << b.left() << " " << b.right();
            EXPECT_LE(std::abs(core.left() - b.center().x()), 0.5) << b.left() << " " << b.right();
        }
        // No gap to the strips.
        EXPECT_LE(core.top() - 0.5, b.top() + edge);
        EXPECT_GE(core.bottom() + 0.5, b.bottom() - edge);
    }
    EXPECT_GT(between_centres, 20);
}

// A run of one point between breaks or the line's ends is what a line cannot
// draw; every longer run is left to the line.
TEST(graph_lone_points, runs_of_one_point_between_breaks) {
    struct row {
        const char* name;
        QVector<QPointF> in;
        QVector<QPointF> want;
    };
    const std::vector<row> rows = {
        {"empty", {}, {}},
        {"only_point", {{5, 5}}, {{5, 5}}},
        {"two_points", {{0, 0}, {1, 1}}, {}},
        {"first_before_a_break", {{0, 0}, {1, nan_v}, {2, 2}, {3, 3}}, {{0, 0}}},
        {"last_after_a_break", {{0, 0}, {1, 1}, {nan_v, 2}, {3, 3}}, {{3, 3}}},
        {"between_two_breaks", {{0, 0}, {1, 1}, {2, nan_v}, {3, 3}, {4, nan_v}, {5, 5}, {6, 6}}, {{3, 3}}},
        {"breaks_at_both_ends", {{0, nan_v}, {1, 1}, {2, nan_v}}, {{1, 1}}},
        {"several_breaks_in_a_row", {{0, 0}, {1, nan_v}, {2, nan_v}, {3, 3}}, {{0, 0}, {3, 3}}},
        // Readings that fall on one pixel position draw no line either.
        {"one_position_twice", {{1, nan_v}, {4, 4}, {4, 4}, {5, nan_v}, {6, 6}, {7, 7}}, {{4, 4}}},
        {"two_positions", {{4, 4}, {4, 4}, {4.5, 4}}, {}},
    };
    for (const auto& r : rows) {
        const auto out = g::lone_points(r.in);
        EXPECT_EQ(out, r.want) << r.name;
    }
    // The dot grows with the line and is wider than it.
    EXPECT_GT(g::lone_point_diameter(0.0), 1.0);
    EXPECT_GT(g::lone_point_diameter(1.5), 1.5);
    EXPECT_LT(g::lone_point_diameter(1.5), g::lone_point_diameter(4.0));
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

TEST(graph_memory_text, table) {
    struct row {
        double bytes;
        const char* want;
    };
    for (const auto& r : std::vector<row>{{0, "~0 B"},
                                          {512, "~512 B"},
                                          {1023, "~1023 B"},
                                          {1024, "~1.0 KB"},
                                          {1536, "~1.5 KB"},
                                          {12'582'912, "~12.0 MB"},
                                          {5.0 * 1073741824.0, "~5120.0 MB"}}) {
        EXPECT_EQ(g::memory_text(r.bytes), QString::fromLatin1(r.want)) << r.bytes;
    }
}

TEST(graph_live_window, box_value_to_seconds) {
    struct row {
        double val;
        int want;
    };
    for (const auto& r :
         std::vector<row>{{0.4, 1}, {1.5, 2}, {2.5, 3}, {59.49, 59}, {-10, 1}, {3e6, 2'592'000}, {nan_v, 1}}) {
        EXPECT_EQ(g::live_window_from_box(r.val), r.want) << r.val;
    }
}

TEST(graph_legend_order, devices_then_math_by_serial_then_id) {
    struct entry {
        QString id;
        QString serial;
        bool math() const { return serial == QLatin1String("__math__"); }
    };
    std::vector<entry> e = {
        {"E2:01", "E2"}, {"MATH:2", "__math__"}, {"E10:00", "E10"}, {"MATH:10", "__math__"}, {"E2:00", "E2"}};
    std::sort(e.begin(), e.end(), [](const entry& a, const entry& b) {
        return g::legend_less(a.math(), a.serial, a.id, b.math(), b.serial, b.id);
    });
    QStringList ids;
    for (const auto& x : e) {
        ids << x.id;
    }
    EXPECT_EQ(ids, (QStringList{"E10:00", "E2:00", "E2:01", "MATH:10", "MATH:2"}));
}

TEST(graph_budget_default, derived_from_memory_at_the_real_cost) {
    // One sixteenth of the memory within 64 MiB .. 1 GiB, at the resident
    // cost of a point.
    const auto at_cost = [](std::uint64_t bytes) {
        return static_cast<std::size_t>(static_cast<double>(bytes) / g::resident_bytes_per_point);
    };
    EXPECT_EQ(g::default_point_budget(16ull << 30), at_cost(1ull << 30));
    EXPECT_EQ(g::default_point_budget(4ull << 30), at_cost(256ull << 20));
    EXPECT_EQ(g::default_point_budget(256ull << 20), at_cost(64ull << 20));
    EXPECT_EQ(g::default_point_budget(1ull << 40), at_cost(1ull << 30));
    EXPECT_EQ(g::default_point_budget(0), at_cost(256ull << 20));
    EXPECT_GT(g::physical_memory_bytes(), 0u);
    // Resident memory grows about 22.7 bytes a counted point in steady state
    // under the budget (bm_resident_bytes_per_point): a full budget must
    // still fit the share of memory it was derived from.
    constexpr double measured = 22.7;
    for (const std::uint64_t mem : {16ull << 30, 4ull << 30, 0ull}) {
        const double share =
            mem == 0 ? double(256ull << 20) : std::clamp(mem / 16.0, double(64 << 20), double(1 << 30));
        EXPECT_LE(static_cast<double>(g::default_point_budget(mem)) * measured, share) << mem;
    }
}

TEST(graph_budget_default, a_test_stands_for_another_machine_in_mib) {
    const QByteArray saved = qgetenv("SORVIK_VIEW_GRAPH_MEMORY_MB");
    const bool had = qEnvironmentVariableIsSet("SORVIK_VIEW_GRAPH_MEMORY_MB");
    qunsetenv("SORVIK_VIEW_GRAPH_MEMORY_MB");
    const std::uint64_t machine = g::physical_memory_bytes();
    struct row {
        const char* text;
        std::uint64_t bytes;  // 0: the machine's
    };
    for (const row& r : {row{"1024", 1ull << 30}, row{"64", 64ull << 20}, row{"0", 0}, row{"-5", 0}, row{"1.5", 0},
                         row{"lots", 0}, row{"", 0}}) {
        qputenv("SORVIK_VIEW_GRAPH_MEMORY_MB", r.text);
        EXPECT_EQ(g::physical_memory_bytes(), r.bytes == 0 ? machine : r.bytes) << r.text;
    }
    // At 1 GiB the budget is the smallest, 64 MiB.
    qputenv("SORVIK_VIEW_GRAPH_MEMORY_MB", "1024");
    EXPECT_EQ(g::default_point_budget(g::physical_memory_bytes()), g::default_point_budget(64ull << 20));
    if (had) {
        qputenv("SORVIK_VIEW_GRAPH_MEMORY_MB", saved);
    } else {
        qunsetenv("SORVIK_VIEW_GRAPH_MEMORY_MB");
    }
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
