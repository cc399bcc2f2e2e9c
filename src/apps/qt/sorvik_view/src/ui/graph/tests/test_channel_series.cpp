#include "sorvik/view/ui/graph/channel_series.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace g = sorvik::view::ui::graph;

namespace {

constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();

g::sample_tick_params at(double now, bool log_y = false) {
    g::sample_tick_params p;
    p.now_ms = now;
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

std::vector<g::channel_series*> pointers(std::vector<g::channel_series>& series) {
    std::vector<g::channel_series*> out;
    for (auto& s : series) {
        out.push_back(&s);
    }
    return out;
}

}  // namespace

TEST(graph_sample_tick, silent_channel_breaks_only_when_marked_late) {
    g::channel_series s;
    EXPECT_TRUE(g::sample_channel(s, QPointF(1000, 1), at(1000)));
    // Ticks without a reading, however many: nothing, the curve waits.
    for (int i = 2; i < 40; ++i) {
        EXPECT_FALSE(g::sample_channel(s, std::nullopt, at(1000.0 * i)));
    }
    EXPECT_EQ(markers(s.linear.points), 0);
    // Marked late: one marker, moving forward at each tick.
    g::tick_reading late;
    late.late_after = true;
    EXPECT_TRUE(g::sample_channel(s, late, at(40'001)));
    EXPECT_TRUE(g::sample_channel(s, std::nullopt, at(41'001)));
    EXPECT_TRUE(g::sample_channel(s, std::nullopt, at(42'001)));
    EXPECT_EQ(s.linear.points.size(), 2u);
    EXPECT_EQ(markers(s.linear.points), 1);
    EXPECT_DOUBLE_EQ(s.linear.points.back().x(), 42'001);
    EXPECT_EQ(s.linear.gaps.size(), 1u);
    EXPECT_DOUBLE_EQ(s.linear.gaps.back(), 42'001);
    // A value after it starts a new run, 1 ms after the marker at least, and
    // the marker stays where it was.
    EXPECT_TRUE(g::sample_channel(s, QPointF(42'001, 7), at(43'000)));
    EXPECT_DOUBLE_EQ(s.linear.points.back().x(), 42'002);
    EXPECT_FALSE(g::sample_channel(s, std::nullopt, at(44'000)));
    EXPECT_EQ(markers(s.linear.points), 1);
}

// The marks and the reading of one tick, in the order they came.
TEST(graph_sample_tick, a_late_mark_breaks_before_or_after_the_reading_of_its_tick) {
    struct row {
        const char* name;
        bool late_before;
        bool late_after;
        std::vector<bool> expected_nan;  // the points after the first, in order
    };
    const std::vector<row> rows = {
        {"reading, then late", false, true, {false, true}},
        {"late, then back", true, false, {true, false}},
        {"late, back, late again", true, true, {true, false, true}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        g::channel_series s;
        g::sample_channel(s, QPointF(1000, 1), at(1000));
        g::tick_reading in;
        in.reading = QPointF(9000, 2);
        in.late_before = r.late_before;
        in.late_after = r.late_after;
        EXPECT_TRUE(g::sample_channel(s, in, at(10'000)));
        ASSERT_EQ(s.linear.points.size(), 1 + r.expected_nan.size());
        for (std::size_t i = 0; i < r.expected_nan.size(); ++i) {
            EXPECT_EQ(std::isnan(s.linear.points.live_begin()[i + 1].y()), r.expected_nan[i]) << i;
        }
    }
    // A channel that never had a reading gets no marker from a mark.
    g::channel_series empty;
    g::tick_reading late;
    late.late_after = true;
    EXPECT_FALSE(g::sample_channel(empty, late, at(1000)));
    EXPECT_TRUE(empty.linear.points.empty());
}

// A reading whose time is not after the newest one taken (the same reading
// carried along with a sibling's update, or sent again) is no new point; a
// late channel stays broken until a new reading comes.
TEST(graph_sample_tick, a_reading_not_newer_than_the_last_is_no_new_point) {
    g::channel_series s;
    EXPECT_TRUE(g::sample_channel(s, QPointF(1000, 1), at(1000)));
    EXPECT_FALSE(g::sample_channel(s, QPointF(1000, 1), at(2000)));
    EXPECT_FALSE(g::sample_channel(s, QPointF(900, 4), at(3000)));
    EXPECT_EQ(s.linear.points.size(), 1u);
    g::tick_reading late;
    late.late_after = true;
    EXPECT_TRUE(g::sample_channel(s, late, at(4000)));
    g::tick_reading again;
    again.reading = QPointF(1000, 1);
    again.late_before = true;
    EXPECT_TRUE(g::sample_channel(s, again, at(5000)));
    ASSERT_EQ(s.linear.points.size(), 2u);
    EXPECT_TRUE(std::isnan(s.linear.points.back().y()));
    EXPECT_DOUBLE_EQ(s.linear.points.back().x(), 5000);
    EXPECT_TRUE(g::sample_channel(s, QPointF(5500, 2), at(6000)));
    EXPECT_EQ(s.linear.points.back(), QPointF(5500, 2));
    // After a reset the same time counts again.
    g::clear_series(s);
    EXPECT_TRUE(g::sample_channel(s, QPointF(1000, 1), at(7000)));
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

// A math channel's values change meaning where its series number changes
// (its expression, or an input's unit, changed): the curve breaks just ahead
// of the first reading of the new series, and nowhere else.
TEST(graph_sample_tick, a_new_series_breaks_the_curve_ahead_of_its_first_reading) {
    struct reading {
        double x;
        double y;
        std::uint64_t series;
    };
    struct row {
        const char* name;
        std::vector<reading> readings;
        std::vector<bool> expected_nan;  // every point, in order
    };
    const std::vector<row> rows = {
        {"one series", {{1000, 1, 4}, {2000, 2, 4}, {3000, 3, 4}}, {false, false, false}},
        {"a device's readings", {{1000, 1, 0}, {2000, 2, 0}}, {false, false}},
        {"a new series",
         {{1000, 25, 4}, {2000, 26, 4}, {3000, 78.8, 5}, {4000, 79, 5}},
         {false, false, true, false, false}},
        {"a new series after no value", {{1000, 25, 4}, {2000, nan_v, 4}, {3000, 78.8, 5}}, {false, true, false}},
        {"the first reading", {{1000, 25, 9}}, {false}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        g::channel_series s;
        for (const auto& p : r.readings) {
            g::tick_reading in;
            in.reading = QPointF(p.x, p.y);
            in.series = p.series;
            EXPECT_TRUE(g::sample_channel(s, in, at(p.x + 10)));
        }
        ASSERT_EQ(s.linear.points.size(), r.expected_nan.size());
        for (std::size_t i = 0; i < r.expected_nan.size(); ++i) {
            EXPECT_EQ(std::isnan(s.linear.points.live_begin()[i].y()), r.expected_nan[i]) << i;
        }
    }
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

namespace {

// Celsius, Fahrenheit and kelvin convert; any other pair does not, nor does a
// value below absolute zero.
std::optional<double> temperature(double v, const QString& from, const QString& to) {
    const auto to_kelvin = [](double x, const QString& u) -> std::optional<double> {
        if (u == QStringLiteral("\u00B0C")) return x + 273.15;
        if (u == QStringLiteral("\u00B0F")) return (x - 32) / 1.8 + 273.15;
        if (u == QStringLiteral("K")) return x;
        return std::nullopt;
    };
    const auto k = to_kelvin(v, from);
    if (!k || *k < 0) return std::nullopt;
    if (to == QStringLiteral("\u00B0C")) return *k - 273.15;
    if (to == QStringLiteral("\u00B0F")) return (*k - 273.15) * 1.8 + 32;
    if (to == QStringLiteral("K")) return *k;
    return std::nullopt;
}

}  // namespace

// Celsius, then Fahrenheit, then kelvin: the whole history follows each
// change, raw samples and levels alike, and goes on as one curve.
TEST(graph_units, a_unit_change_converts_the_history) {
    const QString deg_c = QStringLiteral("\u00B0C");
    const QString deg_f = QStringLiteral("\u00B0F");
    const QString kelvin = QStringLiteral("K");
    g::channel_series s;
    EXPECT_EQ(g::note_unit(s, deg_c, temperature, false, 1e9), g::unit_change::none);  // learnt
    EXPECT_EQ(s.unit, deg_c);
    for (int i = 0; i < 5; ++i) {
        g::sample_channel(s, QPointF(1000.0 * (i + 1), -10.0 + 10 * i), at(1000.0 * (i + 1)));
    }
    EXPECT_EQ(g::note_unit(s, deg_c, temperature, false, 1e9), g::unit_change::none);
    EXPECT_EQ(g::note_unit(s, QString(), temperature, false, 1e9), g::unit_change::none);  // unknown

    EXPECT_EQ(g::note_unit(s, deg_f, temperature, false, 1e9), g::unit_change::converted);
    EXPECT_EQ(s.unit, deg_f);
    g::sample_channel(s, QPointF(6000, 104), at(6000));  // 40 degC
    EXPECT_EQ(g::note_unit(s, kelvin, temperature, true, 1e9), g::unit_change::converted);
    g::sample_channel(s, QPointF(7000, 323.15), at(7000, true));  // 50 degC

    EXPECT_EQ(markers(s.linear.points), 0);
    ASSERT_EQ(s.linear.points.size(), 7u);
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_NEAR(s.linear.points.live_begin()[i].y(), 263.15 + 10.0 * static_cast<double>(i), 1e-9) << i;
    }
    // The levels hold the same kelvin values (the open bucket too), and the
    // positive store all of them now that none is below zero.
    for (const auto& level : s.linear.levels) {
        for (const QPointF* p = level.points.live_begin(); p != level.points.live_end(); ++p) {
            EXPECT_GT(p->y(), 260.0);
        }
        if (level.count > 0) {
            EXPECT_GT(level.low.y(), 260.0);
            EXPECT_LE(level.low.y(), level.high.y());
        }
    }
    EXPECT_EQ(s.positive.points.size(), 7u);
    const auto r = g::render_channel(s, false, 0, 10'000, 800, 800);
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_NEAR(r.y_min, 263.15, 1e-9);
    EXPECT_NEAR(r.y_max, 323.15, 1e-9);
}

// A unit the history cannot be converted into: the history goes, the series
// takes the new unit, and what comes next starts afresh.
TEST(graph_units, a_unit_that_does_not_convert_clears_the_history) {
    g::channel_series s;
    g::note_unit(s, QStringLiteral("arb.unit"), temperature, false, 1e9);
    for (int i = 0; i < 5; ++i) {
        g::sample_channel(s, QPointF(1000.0 * (i + 1), i), at(1000.0 * (i + 1)));
    }
    double t = 6000;
    for (const auto& convert : {g::unit_conversion(temperature), g::unit_conversion()}) {
        const QString unit = s.unit == QStringLiteral("V") ? QStringLiteral("mV") : QStringLiteral("V");
        EXPECT_EQ(g::note_unit(s, unit, convert, true, 1e9), g::unit_change::cleared);
        EXPECT_EQ(s.unit, unit);
        EXPECT_EQ(s.linear.live_points(), 0u);
        EXPECT_EQ(s.positive.live_points(), 0u);
        g::sample_channel(s, QPointF(t, 2), at(t));
        t += 1000;
        EXPECT_EQ(s.linear.points.size(), 1u);
    }
}

// A history that holds a value the new unit refuses (a temperature below absolute
// zero kept in °C) is not converted in part: no point of it stands under the new
// unit unconverted.
TEST(graph_units, a_history_with_a_value_the_new_unit_refuses_is_cleared) {
    g::channel_series s;
    g::note_unit(s, QStringLiteral("\u00B0C"), temperature, false, 1e9);
    const double values[] = {20.0, 21.0, -380.0, 22.0};
    for (int i = 0; i < 4; ++i) {
        g::sample_channel(s, QPointF(1000.0 * (i + 1), values[i]), at(1000.0 * (i + 1)));
    }
    EXPECT_EQ(g::note_unit(s, QStringLiteral("\u00B0F"), temperature, false, 1e9), g::unit_change::cleared);
    EXPECT_EQ(s.unit, QStringLiteral("\u00B0F"));
    EXPECT_EQ(s.linear.live_points(), 0u);
    for (const auto& level : s.linear.levels) EXPECT_EQ(level.points.size(), 0u);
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
    const std::vector<g::channel_series*> ptrs = pointers(series);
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

TEST(graph_budget, memory_held_stays_bounded_once_the_budget_is_reached) {
    // Eight noisy channels at 10 Hz for three hours under a budget they fill
    // in minutes: the budget then moves points from the raw queues to the
    // levels and from finer levels to coarser ones, so every queue's size
    // keeps changing. The items the queues have room for stay bounded.
    std::vector<g::channel_series> series(8);
    const std::vector<g::channel_series*> ptrs = pointers(series);
    const std::size_t budget = 30'000;
    const auto reserved = [&] {
        std::size_t n = 0;
        for (const auto& s : series) {
            for (const g::sample_store* st : {&s.linear, &s.positive}) {
                n += st->points.items.capacity() + st->gaps.items.capacity();
                for (const auto& l : st->levels) {
                    n += l.points.items.capacity() + l.gaps.items.capacity();
                }
            }
        }
        return n;
    };
    // Twice the live items and the spare room of each queue: 20 queues of
    // points and gaps in a channel's linear store (Log Y is off: the
    // positive store stays empty).
    const std::size_t bound = 2 * budget + series.size() * 20 * g::point_queue::spare_items;
    std::size_t most = 0;
    unsigned seed = 1;
    for (int i = 0; i < 3 * 36'000; ++i) {
        const double t = i * 100.0;
        for (std::size_t c = 0; c < series.size(); ++c) {
            seed = seed * 1103515245u + 12345u;
            g::sample_channel(series[c], QPointF(t, static_cast<double>(c) + (seed >> 16) * 1e-5), at(t));
        }
        const std::size_t counted = g::enforce_budget(ptrs, budget);
        if (counted > budget) {
            most = std::max(most, reserved());
            ASSERT_LE(reserved(), bound) << "at " << t / 60'000.0 << " min";
        }
    }
    EXPECT_GT(most, budget);  // the budget was reached
}

TEST(graph_budget, only_the_excess_goes_and_oldest_first_across_channels) {
    // One channel with 25 h at 1 Hz and nine with 17 minutes.
    std::vector<g::channel_series> series(10);
    const std::vector<g::channel_series*> ptrs = pointers(series);
    const double end = 25 * 3'600'000.0;
    for (double t = 0; t < end; t += 1000) {
        g::append_to_series(series[0], QPointF(t, 1), false, 1e12);
    }
    for (std::size_t c = 1; c < series.size(); ++c) {
        for (double t = end - 17 * 60'000.0; t < end; t += 1000) {
            g::append_to_series(series[c], QPointF(t, 2), false, 1e12);
        }
    }
    std::vector<std::size_t> before;
    std::size_t total = 0;
    for (const auto& s : series) {
        before.push_back(s.counted_points());
        total += s.counted_points();
    }
    const std::size_t long_raw = series[0].linear.points.size();
    ASSERT_EQ(long_raw, 90'000u);
    // 1,000 points over budget.
    const std::size_t budget = total - 1000;
    EXPECT_EQ(g::enforce_budget(ptrs, budget), total);
    std::size_t after = 0;
    for (const auto& s : series) {
        after += s.counted_points();
    }
    EXPECT_EQ(after, budget);  // back at the budget, not far below it
    EXPECT_EQ(series[0].linear.points.size(), long_raw - 1000);
    EXPECT_DOUBLE_EQ(series[0].linear.points.front().x(), 1000 * 1000.0);
    for (std::size_t c = 1; c < series.size(); ++c) {
        EXPECT_EQ(series[c].counted_points(), before[c]) << c;
    }
}

TEST(graph_budget, interleaved_channels_lose_their_oldest_samples_alike) {
    std::vector<g::channel_series> series(3);
    const std::vector<g::channel_series*> ptrs = pointers(series);
    for (int i = 0; i < 3000; ++i) {
        for (std::size_t c = 0; c < series.size(); ++c) {
            g::append_to_series(series[c], QPointF(i * 100.0 + static_cast<double>(c), 1), false, 1e12);
        }
    }
    std::size_t total = 0;
    for (const auto& s : series) {
        total += s.counted_points();
    }
    g::enforce_budget(ptrs, total - 300, 10);
    for (const auto& s : series) {
        // Every channel now starts at the same sample time.
        EXPECT_EQ(s.linear.points.size(), 2900u);
        EXPECT_NEAR(s.linear.points.front().x(), 10'000, 2);
    }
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
    EXPECT_EQ(r.source_level, -1);
    // One pixel less: reduced, from the first sample to the newest one.
    s.invalidate_caches();
    r = g::render_channel(s, false, 0, 4990, 499, 499);
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_LE(r.runs[0].size(), 4 * 499);
    EXPECT_DOUBLE_EQ(r.runs[0].first().x(), 0);
    EXPECT_DOUBLE_EQ(r.runs[0].last().x(), 4990);
    EXPECT_DOUBLE_EQ(r.y_min, 0);
    EXPECT_DOUBLE_EQ(r.y_max, 6);
}

TEST(graph_render, a_level_curve_ends_at_the_newest_sample) {
    g::channel_series s;
    // Ten minutes at 10 Hz; the last level-3 bucket (8 s) is still open.
    for (int i = 0; i <= 6000; ++i) {
        g::append_to_series(s, QPointF(i * 100.0, i == 5995 ? 50.0 : 1.0), false, 1e12);
    }
    const auto r = g::render_channel(s, false, 0, 600'000, 200, 200);
    ASSERT_GE(r.source_level, 0);
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_DOUBLE_EQ(r.runs[0].last().x(), 600'000);
    EXPECT_DOUBLE_EQ(r.y_max, 50);  // a spike in the open bucket counts too
    // A new sample inside the same open bucket moves the curve's end.
    g::append_to_series(s, QPointF(600'100, 2), false, 1e12);
    const auto r2 = g::render_channel(s, false, 0, 600'000 + 100, 200, 200);
    ASSERT_EQ(r2.what, g::render_result::action::full);
    EXPECT_DOUBLE_EQ(r2.runs.back().last().x(), 600'100);
}

TEST(graph_render, two_day_window_uses_the_coarsest_level_with_a_bucket_a_column) {
    g::channel_series s;
    // Two days at one sample a minute fill the coarse levels.
    const double day = 86'400'000;
    for (double t = 0; t <= 2 * day; t += 60'000) {
        g::append_to_series(s, QPointF(t, std::sin(t / 1e7)), false, 3 * day);
    }
    // Columns of 108, 61.7 and 256 s: buckets of 64, 32 and 256 s, reduced to
    // at most a pixel column's first, lowest, highest and last point.
    for (const auto& [width, level] : {std::pair{1600, 6}, std::pair{2800, 5}, std::pair{675, 8}}) {
        s.invalidate_caches();
        const auto r = g::render_channel(s, false, 0, 2 * day, width, width);
        EXPECT_EQ(r.source_level, level) << width;
        ASSERT_EQ(r.runs.size(), 1u);
        EXPECT_LE(r.runs[0].size(), 4 * width) << width;
    }
}

TEST(graph_render, a_spike_in_ten_minutes_shows_in_a_two_day_window) {
    const double day = 86'400'000;
    const double t0 = 1.8e12;
    // Canvas widths below, at and above the 600 samples.
    for (const int width : {300, 675, 1600}) {
        g::channel_series s;
        for (int i = 0; i < 600; ++i) {
            const double t = t0 + i * 1000.0;
            g::sample_channel(s, QPointF(t, i == 250 ? 100.0 : 20.0 + 0.1 * (i % 5)), at(t));
        }
        // Live window of two days ending now.
        const double now = t0 + 600'000;
        const auto r = g::render_channel(s, false, now - 2 * day, now, width, width);
        ASSERT_TRUE(r.y_found) << width;
        EXPECT_DOUBLE_EQ(r.y_max, 100.0) << width;
        EXPECT_DOUBLE_EQ(r.y_min, 20.0) << width;
        double top = 0;
        int drawn = 0;
        for (const auto& run : r.runs) {
            drawn += static_cast<int>(run.size());
            for (const auto& p : run) {
                top = std::max(top, p.y());
            }
        }
        EXPECT_DOUBLE_EQ(top, 100.0) << width;
        // Every sample where they fit the canvas, else at most four points
        // for each pixel column the ten minutes cross (and the open bucket).
        const double column = 2 * day / width;
        if (width >= 600) {
            EXPECT_EQ(drawn, 600) << width;
        } else {
            EXPECT_GE(drawn, 2) << width;
            EXPECT_LE(drawn, 4 * static_cast<int>(std::ceil(600'000 / column) + 1) + 3) << width;
        }
    }
}

TEST(graph_render, two_days_at_one_hertz_draw_every_spike_and_dip_at_any_width) {
    const double t0 = 1.8e12;
    const int samples = 2 * 86'400;
    struct spike {
        int at;  // sample index
        double y;
    };
    struct row {
        const char* name;
        std::vector<spike> spikes;
    };
    std::vector<row> rows = {
        {"up_and_down_ten_seconds_apart", {{100'000, 100.0}, {100'010, -100.0}}},
        {"at_both_ends", {{3, 100.0}, {samples - 2, -100.0}}},
        {"many_across", {{1'000, 60.0}, {30'000, -40.0}, {30'200, 90.0}, {90'000, -100.0}, {150'007, 75.0}}},
        {"on_a_bucket_edge", {{25'600, 100.0}, {25'599, -100.0}, {128'000, 55.0}}},
    };
    // A +60 spike 150 to 200 s before or after a +100 one, 48 pairs at
    // different places in the coarse buckets.
    row pairs{"plus_60_near_plus_100", {}};
    for (int k = 0; k < 48; ++k) {
        const int at = 1'500 + k * 3'500 + (k * 53) % 256;
        const int d = 150 + (k % 6) * 10;
        pairs.spikes.push_back({at, 100.0});
        pairs.spikes.push_back({k % 2 == 0 ? at + d : at - d, 60.0});
    }
    rows.push_back(pairs);
    // A spike every minute, up and down in turn: at 1,920 px each has a
    // column of its own.
    row every_minute{"every_minute_up_and_down", {}};
    for (int k = 0; 30 + 60 * k < samples; ++k) {
        every_minute.spikes.push_back({30 + 60 * k, k % 2 == 0 ? 40.0 + k % 11 : -40.0 - k % 13});
    }
    rows.push_back(every_minute);
    for (const auto& r : rows) {
        auto sorted = r.spikes;
        std::sort(sorted.begin(), sorted.end(), [](const spike& a, const spike& b) { return a.at < b.at; });
        g::channel_series base;
        std::vector<double> spike_y(samples, nan_v);
        for (const auto& sp : r.spikes) {
            spike_y[static_cast<std::size_t>(sp.at)] = sp.y;
        }
        for (int i = 0; i < samples; ++i) {
            const double t = t0 + i * 1000.0;
            const double y = std::isnan(spike_y[static_cast<std::size_t>(i)])
                                 ? 20.0 + 0.3 * std::sin(i / 5000.0) + 0.3 * ((i * 7919) % 13) / 13.0
                                 : spike_y[static_cast<std::size_t>(i)];
            g::sample_channel(base, QPointF(t, y), at(t));
        }
        // Full range with the margin the auto X scale leaves.
        const double lo = t0;
        const double hi = t0 + (samples - 1) * 1000.0;
        const double x0 = lo - 0.02 * (hi - lo);
        const double x1 = hi + 0.02 * (hi - lo);
        for (const int width : {600, 800, 1000, 1200, 1600, 1920, 2560}) {
            g::channel_series s = base;
            const auto res = g::render_channel(s, false, x0, x1, width, width);
            ASSERT_EQ(res.what, g::render_result::action::full) << r.name << " " << width;
            ASSERT_TRUE(res.y_found);
            double top = -1e300;
            double bottom = 1e300;
            std::vector<QPointF> drawn;
            for (const auto& run : res.runs) {
                for (const auto& p : run) {
                    top = std::max(top, p.y());
                    bottom = std::min(bottom, p.y());
                    drawn.push_back(p);
                }
            }
            // The drawn curve reaches what the Y range reaches.
            EXPECT_EQ(top, res.y_max) << r.name << " " << width;
            EXPECT_EQ(bottom, res.y_min) << r.name << " " << width;
            // Each spike is drawn at its own sample, so in its own pixel
            // column, unless a spike as high (a dip as deep) lies within one
            // column: then the column may show that one.
            const double column = (x1 - x0) / width;
            int missed = 0;
            std::string first_missed;
            for (std::size_t k = 0; k < sorted.size(); ++k) {
                const spike& sp = sorted[k];
                auto outdoes = [&](const spike& o) { return o.y * sp.y > 0 && std::abs(o.y) >= std::abs(sp.y); };
                bool outdone = false;
                for (std::size_t j = k + 1; j < sorted.size() && (sorted[j].at - sp.at) * 1000.0 < column; ++j) {
                    outdone = outdone || outdoes(sorted[j]);
                }
                for (std::size_t j = k; j-- > 0 && (sp.at - sorted[j].at) * 1000.0 < column;) {
                    outdone = outdone || outdoes(sorted[j]);
                }
                const double x = t0 + sp.at * 1000.0;
                const auto it = std::lower_bound(drawn.begin(), drawn.end(), x,
                                                 [](const QPointF& p, double v) { return p.x() < v; });
                const bool found = it != drawn.end() && it->x() == x && it->y() == sp.y;
                if (!found && !outdone) {
                    if (missed++ == 0) {
                        first_missed = std::to_string(sp.y) + " at " + std::to_string(sp.at);
                    }
                }
            }
            EXPECT_EQ(missed, 0) << r.name << " width " << width << ": of " << sorted.size()
                                 << " spikes not drawn in their own column, the first " << first_missed;
            EXPECT_LE(static_cast<qsizetype>(drawn.size()), 4 * width + 8) << r.name << " " << width;
        }
    }
}

TEST(graph_render, cache_notices_a_trimmed_window_on_the_same_source) {
    // A two-minute buffer at 1 Hz, all in view: each new sample trims the
    // oldest, so the window, its count and the source stay the same and only
    // the first and last X tell that the curve moved on. Raw data at 800 px;
    // at 120 px the 121 raw samples do not fit and are reduced per column
    // (no level holds a closed bucket of the two minutes that wide).
    for (const int width : {800, 120}) {
        g::channel_series s;
        g::sample_tick_params p = at(0);
        p.window_ms = 120'000;
        for (int i = 0; i < 400; ++i) {
            p.now_ms = i * 1000.0;
            g::sample_channel(s, QPointF(p.now_ms, i % 10), p);
        }
        auto r = g::render_channel(s, false, -1e9, 1e9, width, width);
        ASSERT_EQ(r.what, g::render_result::action::full) << width;
        const auto count = s.window_count;
        const int level = r.source_level;
        EXPECT_EQ(level, -1) << width;
        p.now_ms = 400'000;
        g::sample_channel(s, QPointF(p.now_ms, 500), p);
        r = g::render_channel(s, false, -1e9, 1e9, width, width);
        ASSERT_EQ(s.window_count, count) << width;
        ASSERT_EQ(r.source_level, level) << width;
        ASSERT_EQ(r.what, g::render_result::action::full) << width;
        EXPECT_DOUBLE_EQ(r.y_max, 500) << width;
        ASSERT_FALSE(r.runs.empty()) << width;
        EXPECT_DOUBLE_EQ(r.runs.back().last().y(), 500) << width;
    }
}

TEST(graph_render, a_resize_with_the_same_data_draws_the_new_columns) {
    // The same data, window and source at two canvas widths: raw samples
    // reduced per column (30,000 in five minutes), and two days at 1 Hz where
    // both widths take the same level.
    struct row {
        const char* name;
        int count;
        double step_ms;
        int from_width, to_width;
    };
    for (const row& r : {row{"raw", 30'000, 10.0, 1000, 500}, row{"level", 2 * 86'400, 1000.0, 1920, 1700}}) {
        g::channel_series s;
        for (int i = 0; i < r.count; ++i) {
            // A saw tooth ten samples long: every column holds its low and its high.
            g::append_to_series(s, QPointF(i * r.step_ms, (i % 10) * 10.0), false, 1e12);
        }
        const double x1 = (r.count - 1) * r.step_ms;
        auto first = g::render_channel(s, false, 0, x1, r.from_width, r.from_width);
        ASSERT_EQ(first.what, g::render_result::action::full) << r.name;
        const auto second = g::render_channel(s, false, 0, x1, r.to_width, r.to_width);
        ASSERT_EQ(second.source_level, first.source_level) << r.name;
        EXPECT_EQ(second.what, g::render_result::action::full) << r.name << ": not drawn again (1: cache hit)";
        if (second.what != g::render_result::action::full) {
            continue;
        }
        // Every column of the new width has its own extremes.
        std::vector<double> lo(static_cast<std::size_t>(r.to_width), 1e300);
        std::vector<double> hi(static_cast<std::size_t>(r.to_width), -1e300);
        qsizetype n = 0;
        for (const auto& run : second.runs) {
            n += run.size();
            for (const auto& p : run) {
                const auto c = std::min<std::size_t>(static_cast<std::size_t>(p.x() / x1 * r.to_width),
                                                     static_cast<std::size_t>(r.to_width - 1));
                lo[c] = std::min(lo[c], p.y());
                hi[c] = std::max(hi[c], p.y());
            }
        }
        EXPECT_LE(n, 4 * r.to_width + 8) << r.name;
        EXPECT_EQ(std::count(lo.begin(), lo.end(), 0.0), r.to_width) << r.name;
        EXPECT_EQ(std::count(hi.begin(), hi.end(), 90.0), r.to_width) << r.name;
        // Back to the first width: drawn again for it.
        const auto back = g::render_channel(s, false, 0, x1, r.from_width, r.from_width);
        EXPECT_EQ(back.what, g::render_result::action::full) << r.name;
    }
}

TEST(graph_render, cache_notices_new_data_when_trimming_keeps_the_count) {
    g::channel_series s;
    for (int i = 0; i < 100; ++i) {
        g::sample_channel(s, QPointF(i * 1000.0, i), at(i * 1000.0), 100);
    }
    // Zoomed out: the view covers the whole buffer.
    auto r = g::render_channel(s, false, -1e9, 1e9, 800, 800);
    EXPECT_EQ(r.what, g::render_result::action::full);
    // One sample in, one trimmed out: the same window and the same count.
    g::sample_channel(s, QPointF(100'000, 500), at(100'000), 100);
    ASSERT_EQ(s.linear.points.size(), 100u);
    r = g::render_channel(s, false, -1e9, 1e9, 800, 800);
    ASSERT_EQ(r.what, g::render_result::action::full);
    ASSERT_EQ(r.runs.size(), 1u);
    EXPECT_DOUBLE_EQ(r.runs[0].last().y(), 500);
    EXPECT_DOUBLE_EQ(r.y_max, 500);
    // Nothing new: the cache holds.
    r = g::render_channel(s, false, -1e9, 1e9, 800, 800);
    EXPECT_EQ(r.what, g::render_result::action::cache_hit);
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
