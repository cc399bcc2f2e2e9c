#include "sorvik/view/ui/graph/channel_series.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace g = sorvik::view::ui::graph;

namespace {

constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();

g::sample_tick_params at(double now, bool log_y = false) {
    g::sample_tick_params p;
    p.now_ms = now;
    p.sample_interval_ms = 1000;
    p.log_y = log_y;
    return p;
}

int markers(const g::point_queue& q) {
    int n = 0;
    for (auto* p = q.live_begin(); p != q.live_end(); ++p) {
        n += std::isnan(p->y()) ? 1 : 0;
    }
    return n;
}

}  // namespace

TEST(graph_sample_tick, silent_channel_gets_one_moving_marker) {
    g::channel_series s;
    EXPECT_TRUE(g::sample_channel(s, QPointF(1000, 1), at(1000)));
    // Within the sample interval: nothing.
    EXPECT_FALSE(g::sample_channel(s, std::nullopt, at(2000)));
    // Longer than the interval: one marker, moving forward at each tick.
    EXPECT_TRUE(g::sample_channel(s, std::nullopt, at(2001)));
    EXPECT_TRUE(g::sample_channel(s, std::nullopt, at(3001)));
    EXPECT_TRUE(g::sample_channel(s, std::nullopt, at(4001)));
    EXPECT_EQ(s.linear.points.size(), 2u);
    EXPECT_EQ(markers(s.linear.points), 1);
    EXPECT_DOUBLE_EQ(s.linear.points.back().x(), 4001);
    EXPECT_EQ(s.linear.gaps.size(), 1u);
    EXPECT_DOUBLE_EQ(s.linear.gaps.back(), 4001);
    // A value after it starts a new run, 1 ms after the marker at least.
    EXPECT_TRUE(g::sample_channel(s, QPointF(4001, 7), at(5000)));
    EXPECT_DOUBLE_EQ(s.linear.points.back().x(), 4002);
}

TEST(graph_sample_tick, channel_without_readings_gets_no_marker) {
    g::channel_series s;
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(g::sample_channel(s, std::nullopt, at(1000.0 * i)));
    }
    EXPECT_TRUE(s.linear.points.empty());
}

TEST(graph_sample_tick, invalid_math_reading_is_one_moving_marker) {
    g::channel_series s;
    g::sample_channel(s, QPointF(1000, 3), at(1000));
    g::sample_channel(s, QPointF(2000, nan_v), at(2000));
    g::sample_channel(s, QPointF(3000, nan_v), at(3000));
    EXPECT_EQ(markers(s.linear.points), 1);
    EXPECT_DOUBLE_EQ(s.linear.points.back().x(), 3000);
}

TEST(graph_sample_tick, positive_store_only_while_log_y) {
    g::channel_series s;
    g::sample_channel(s, QPointF(1000, -1), at(1000, false));
    EXPECT_TRUE(s.positive.points.empty());
    g::sample_channel(s, QPointF(2000, -1), at(2000, true));
    g::sample_channel(s, QPointF(3000, 2), at(3000, true));
    EXPECT_EQ(s.linear.points.size(), 3u);
    EXPECT_EQ(s.positive.points.size(), 2u);
    EXPECT_EQ(markers(s.positive.points), 1);
}

TEST(graph_sample_tick, trims_to_window_at_next_tick) {
    g::channel_series s;
    auto p = at(0);
    p.window_ms = 10'000;
    for (int i = 0; i < 20; ++i) {
        p.now_ms = i * 1000.0;
        g::sample_channel(s, QPointF(p.now_ms, i), p);
    }
    EXPECT_GE(s.linear.points.front().x(), 9000);
    // A shorter window trims the raw queue at the next tick.
    p.window_ms = 3000;
    p.now_ms = 20'000;
    g::sample_channel(s, std::nullopt, p);
    EXPECT_GE(s.linear.points.front().x(), 17'000);
}

TEST(graph_removed, ends_with_exactly_one_marker) {
    g::channel_series s;
    g::sample_channel(s, QPointF(1000, 1), at(1000));
    for (int i = 0; i < 3; ++i) {
        g::mark_removed(s, 5000 + i, false, 1e9);
    }
    EXPECT_EQ(markers(s.linear.points), 1);
    EXPECT_EQ(s.linear.points.size(), 2u);
    g::channel_series empty;
    g::mark_removed(empty, 5000, false, 1e9);
    EXPECT_TRUE(empty.linear.points.empty());
}

TEST(graph_log_switch, rebuild_positive_from_linear) {
    g::channel_series s;
    for (int i = 0; i < 6; ++i) {
        g::sample_channel(s, QPointF(i * 1000.0, i % 3 - 1), at(i * 1000.0));
    }
    g::rebuild_positive(s, 1e9);
    // Values -1, 0, 1, -1, 0, 1: runs of positives separated by one marker each.
    ASSERT_EQ(s.positive.points.size(), 4u);
    EXPECT_EQ(markers(s.positive.points), 2);
}

TEST(graph_budget, all_stores_together_stay_within) {
    std::vector<g::channel_series> series(4);
    std::vector<g::channel_series*> ptrs;
    for (auto& s : series) {
        ptrs.push_back(&s);
    }
    const std::size_t budget = 20'000;
    for (int i = 0; i < 50'000; ++i) {
        for (auto& s : series) {
            g::sample_channel(s, QPointF(i * 100.0, i), at(i * 100.0));
        }
        g::enforce_budget(ptrs, budget);
    }
    std::size_t total = 0;
    for (auto& s : series) {
        total += s.counted_points();
        // The newest samples stay.
        EXPECT_DOUBLE_EQ(s.linear.points.back().x(), 49'999 * 100.0);
    }
    EXPECT_LE(total, budget);
    EXPECT_GT(total, budget / 2);
}

TEST(graph_render, raw_window_incremental_then_cache_hit) {
    g::channel_series s;
    for (int i = 0; i < 10; ++i) {
        g::sample_channel(s, QPointF(i * 1000.0, i), at(i * 1000.0));
    }
    auto r = g::render_channel(s, false, 0, 100'000, 800, 800);
    EXPECT_EQ(r.what, g::render_result::action::full);
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_EQ(r.runs[0].size(), 10);
    EXPECT_TRUE(r.y_found);
    EXPECT_DOUBLE_EQ(r.y_min, 0);
    EXPECT_DOUBLE_EQ(r.y_max, 9);
    // Same window, same count: cache hit still folds the Y range.
    r = g::render_channel(s, false, 0, 100'000, 800, 800);
    EXPECT_EQ(r.what, g::render_result::action::cache_hit);
    EXPECT_TRUE(r.y_found);
    // New points with a fixed window start: appended, not rebuilt.
    g::sample_channel(s, QPointF(10'000, nan_v), at(10'000));
    g::sample_channel(s, QPointF(11'000, 5), at(11'000));
    r = g::render_channel(s, false, 0, 100'000, 800, 800);
    EXPECT_EQ(r.what, g::render_result::action::incremental);
    ASSERT_EQ(r.appended.size(), 2);
    EXPECT_TRUE(std::isnan(r.appended[0].y()));
}

TEST(graph_render, showing_a_channel_invalidates_the_window_cache) {
    g::channel_series s;
    for (int i = 0; i < 10; ++i) {
        g::sample_channel(s, QPointF(i * 1000.0, i), at(i * 1000.0));
    }
    g::render_channel(s, false, 0, 100'000, 800, 800);
    // Hidden and shown again with the same window and data: must rebuild.
    s.invalidate_for_show();
    const auto r = g::render_channel(s, false, 0, 100'000, 800, 800);
    EXPECT_EQ(r.what, g::render_result::action::full);
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_EQ(r.runs[0].size(), 10);
}

TEST(graph_render, raw_reduced_only_above_canvas_width) {
    g::channel_series s;
    for (int i = 0; i < 500; ++i) {
        g::append_to_series(s, QPointF(i * 10.0, i % 7), false, 1e12);
    }
    // The window holds exactly 500 points: drawn unreduced at width 500.
    auto r = g::render_channel(s, false, 0, 4990, 500, 500);
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_EQ(r.runs[0].size(), 500);
    // One pixel less: reduced.
    s.invalidate_caches();
    r = g::render_channel(s, false, 0, 4990, 499, 499);
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_LE(r.runs[0].size(), 499);
    EXPECT_EQ(r.source_level, -1);
}

TEST(graph_render, two_day_window_uses_level_eight_then_seven) {
    g::channel_series s;
    // Two days at one sample a minute fill the coarse levels.
    const double day = 86'400'000;
    for (double t = 0; t <= 2 * day; t += 60'000) {
        g::append_to_series(s, QPointF(t, std::sin(t / 1e7)), false, 3 * day);
    }
    auto r = g::render_channel(s, false, 0, 2 * day, 675, 675);
    EXPECT_EQ(r.source_level, 8);
    s.invalidate_caches();
    r = g::render_channel(s, false, 0, 2 * day, 1350, 1350);
    EXPECT_EQ(r.source_level, 7);
}

TEST(graph_render, log_store_ignores_non_positive) {
    g::channel_series s;
    const double vals[] = {5, -1, 0, 50};
    for (int i = 0; i < 4; ++i) {
        g::sample_channel(s, QPointF(i * 1000.0, vals[i]), at(i * 1000.0, true));
    }
    const auto r = g::render_channel(s, true, 0, 10'000, 800, 800);
    EXPECT_TRUE(r.y_found);
    EXPECT_DOUBLE_EQ(r.y_min, 5);
    EXPECT_DOUBLE_EQ(r.y_max, 50);
    EXPECT_EQ(r.runs.size(), 2u);  // the break sits where the values were <= 0

    g::channel_series neg;
    g::sample_channel(neg, QPointF(0, -3), at(0, true));
    const auto rn = g::render_channel(neg, true, 0, 10'000, 800, 800);
    EXPECT_FALSE(rn.y_found);
    EXPECT_TRUE(rn.runs.empty());
}

TEST(graph_render, join_runs_puts_one_break_between) {
    std::vector<QPolygonF> runs(2);
    runs[0] << QPointF(0, 1) << QPointF(1, 2);
    runs[1] << QPointF(5, 3);
    const auto j = g::join_runs(runs);
    ASSERT_EQ(j.size(), 4);
    EXPECT_TRUE(std::isnan(j[2].y()));
    EXPECT_TRUE(g::join_runs({}).isEmpty());
}
