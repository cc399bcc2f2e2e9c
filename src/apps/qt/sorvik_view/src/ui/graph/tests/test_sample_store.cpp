/*
 * Exercises the storage behind a graph curve. Samples enter through append_sample, which puts them
 * in a raw queue, notes gap times in a second queue and feeds levels of ever wider buckets that
 * keep the lowest and highest sample of each bucket. Trimming drops the oldest items by time, by
 * count or to a total budget, in which raw samples give way before the levels. Queues pop by
 * moving a head index and free the front later, so the tests look at the live items and also at
 * the vector beneath them.
 */
#include "sorvik/view/ui/graph/sample_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace g = sorvik::view::ui::graph;

namespace {

constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();
constexpr double day_ms = 86'400'000.0;

// Copies only the items from the head on, since popped ones may still lie in the vector before it.
std::vector<QPointF> live(const g::point_queue& q) { return {q.live_begin(), q.live_end()}; }

std::vector<double> live(const g::gap_queue& q) { return {q.live_begin(), q.live_end()}; }

// Expected stored point; a NaN y stands for a gap marker.
struct xy {
    double x;
    double y;
};

// A failed ASSERT here leaves only this helper, and the calling test goes on. The size is checked
// first so that the loop cannot index past the end of the copy.
void expect_points(const g::point_queue& q, const std::vector<xy>& want) {
    const auto got = live(q);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_DOUBLE_EQ(got[i].x(), want[i].x) << "point " << i;
        // NaN compares unequal even to itself, so a marker needs its own check.
        if (std::isnan(want[i].y)) {
            EXPECT_TRUE(std::isnan(got[i].y())) << "point " << i;
        } else {
            EXPECT_DOUBLE_EQ(got[i].y(), want[i].y) << "point " << i;
        }
    }
}

}  // namespace

TEST(graph_front_queue, pop_advances_head_and_compacts_late) {
    g::gap_queue q;
    for (int i = 0; i < 3000; ++i) {
        q.push_back(i);
    }
    for (int i = 0; i < 1023; ++i) {
        q.pop_front();
    }
    // The popped items still occupy the vector: 3000 - 1023 = 1977 are live.
    EXPECT_EQ(q.head, 1023u);
    EXPECT_EQ(q.items.size(), 3000u);
    // Head 1023 passed, but 2 x 1024 < 3000: only the index moves.
    q.pop_front();
    EXPECT_EQ(q.head, 1024u);
    // 1024 + 476 = 1500 pops, the first point at which the dead front is as long as the live rest.
    // Waiting for that keeps popping cheap, because each erase has to move all the live items
    // down.
    for (int i = 0; i < 476; ++i) {
        q.pop_front();
    }
    // New head 1500, 2 x 1500 >= 3000: the front is erased.
    EXPECT_EQ(q.head, 0u);
    EXPECT_EQ(q.items.size(), 1500u);
    EXPECT_DOUBLE_EQ(q.front(), 1500.0);
}

// An emptied queue resets its head and items at once, even after only two pops, so it does not
// wait for a long dead front.
TEST(graph_front_queue, popping_the_last_item_clears) {
    g::gap_queue q;
    q.push_back(1);
    q.push_back(2);
    q.pop_front();
    q.pop_front();
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.head, 0u);
    EXPECT_TRUE(q.items.empty());
}

struct append_case {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    std::vector<xy> input;
    bool positive_only;
    std::vector<xy> want;
    std::vector<double> want_gaps;
};

// GoogleTest finds this overload by argument type and prints the name in its messages instead of
// the raw bytes of the struct.
void PrintTo(const append_case& c, std::ostream* os) { *os << c.name; }

class graph_append : public ::testing::TestWithParam<append_case> {};

TEST_P(graph_append, stores_as_expected) {
    const auto& c = GetParam();
    g::sample_store s;
    for (const auto& p : c.input) {
        g::append_sample(s, QPointF(p.x, p.y), c.positive_only, 2 * day_ms);
    }
    expect_points(s.points, c.want);
    EXPECT_EQ(live(s.gaps), c.want_gaps);
}

// The rows pin down how x stays in order. A reading older than the last one is stored at the last
// x, and a gap and a value never share an x: the later of the two moves 1 ms on. Gaps in a row
// form one marker at their latest time, so 0 at 2000 and -1 at 3000 in a positive-only store leave
// a marker at 3000, while a gap at 5500 after one at 6000 changes nothing. Each marker also has
// its x in the gap list.
INSTANTIATE_TEST_SUITE_P(
    table, graph_append,
    ::testing::Values(
        append_case{"same_timestamp_same_x", {{1000, 1}, {1000, 2}}, false, {{1000, 1}, {1000, 2}}, {}},
        append_case{"older_reading_at_last_x", {{2000, 1}, {1500, 2}}, false, {{2000, 1}, {2000, 2}}, {}},
        append_case{
            "gap_after_value_one_ms_later", {{1000, 1}, {1000, nan_v}}, false, {{1000, 1}, {1001, nan_v}}, {1001}},
        append_case{
            "value_after_gap_one_ms_later", {{1000, nan_v}, {1000, 5}}, false, {{1000, nan_v}, {1001, 5}}, {1000}},
        append_case{"consecutive_gaps_collapse_and_move",
                    {{1000, 1}, {2000, nan_v}, {3000, nan_v}, {4000, nan_v}},
                    false,
                    {{1000, 1}, {4000, nan_v}},
                    {4000}},
        append_case{
            "infinite_is_gap", {{1000, std::numeric_limits<double>::infinity()}}, false, {{1000, nan_v}}, {1000}},
        append_case{"positive_store_gaps_non_positive",
                    {{1000, 2}, {2000, 0}, {3000, -1}, {4000, 3}},
                    true,
                    {{1000, 2}, {3000, nan_v}, {4000, 3}},
                    {3000}},
        append_case{"linear_store_keeps_non_positive",
                    {{1000, 2}, {2000, 0}, {3000, -1}},
                    false,
                    {{1000, 2}, {2000, 0}, {3000, -1}},
                    {}},
        append_case{"gap_after_gap_older_time",
                    {{5000, 1}, {6000, nan_v}, {5500, nan_v}},
                    false,
                    {{5000, 1}, {6000, nan_v}},
                    {6000}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(graph_levels, buckets_keep_their_extremes_and_close_on_next_bucket) {
    g::level_array levels;
    // Level 0 uses 1 s buckets.
    g::update_levels(levels, QPointF(1000, 1), day_ms);
    g::update_levels(levels, QPointF(1500, 3), day_ms);
    EXPECT_TRUE(levels[0].points.empty());  // open bucket only
    EXPECT_EQ(levels[0].count, 2);
    // 2100 lies in [2000, 3000), so it first writes out the bucket [1000, 2000) and then opens its
    // own.
    g::update_levels(levels, QPointF(2100, 10), day_ms);
    // The lowest and the highest sample, in time order.
    expect_points(levels[0].points, {{1000, 1}, {1500, 3}});
    EXPECT_DOUBLE_EQ(levels[0].bucket_start, 2000);
    // Level 1 (2 s buckets): 1000 and 1500 fall into [0, 2000), 2100 opens [2000, 4000).
    expect_points(levels[1].points, {{1000, 1}, {1500, 3}});
    // Level 2 (4 s buckets): all three in [0, 4000).
    EXPECT_TRUE(levels[2].points.empty());
    EXPECT_EQ(levels[2].count, 3);
    // A bucket of one sample adds one point.
    g::update_levels(levels, QPointF(3100, 4), day_ms);
    expect_points(levels[0].points, {{1000, 1}, {1500, 3}, {2100, 10}});
}

TEST(graph_levels, a_spike_survives_every_level) {
    g::level_array levels;
    // Ten minutes at 1 Hz near 20 with one sample of 100, high before low in time.
    for (int i = 0; i <= 600; ++i) {
        // The other values stay within 20.00 .. 20.06, so only the spike can give a top of 100.
        const double y = i == 300 ? 100.0 : 20.0 + 0.01 * (i % 7);
        g::update_levels(levels, QPointF(i * 1000.0, y), day_ms);
    }
    g::update_levels(levels, QPointF(601'000, nan_v), day_ms);  // closes every open bucket
    for (int level = 0; level < g::level_count; ++level) {
        const auto pts = live(levels[static_cast<std::size_t>(level)].points);
        double top = -1;
        for (std::size_t i = 0; i < pts.size(); ++i) {
            if (!std::isnan(pts[i].y())) {
                top = std::max(top, pts[i].y());
            }
            // Low and high must be written by time, not by value. In the 2 s buckets the spike at
            // 300,000 comes before the low at 301,000, and writing the low first would make x step
            // back.
            if (i > 0) {
                EXPECT_LE(pts[i - 1].x(), pts[i].x()) << "level " << level;
            }
        }
        EXPECT_DOUBLE_EQ(top, 100.0) << "level " << level;
    }
    // The coarsest level holds at most two points a bucket.
    EXPECT_LE(levels[8].points.size(), 2u * (601'000 / 256'000 + 2) + 1);
}

TEST(graph_levels, gap_closes_bucket_and_adds_one_marker) {
    g::level_array levels;
    g::update_levels(levels, QPointF(1000, 4), day_ms);
    // A gap first writes out the open bucket and then its marker, on every level, so no bucket
    // reaches across a gap. The second gap adds nothing, and unlike in the raw queue the marker
    // stays at its first time, 1200.
    g::update_levels(levels, QPointF(1200, nan_v), day_ms);
    g::update_levels(levels, QPointF(1300, nan_v), day_ms);
    for (const auto& l : levels) {
        expect_points(l.points, {{1000, 4}, {1200, nan_v}});
        EXPECT_EQ(live(l.gaps), std::vector<double>{1200});
        EXPECT_EQ(l.count, 0);
        EXPECT_DOUBLE_EQ(l.bucket_start, g::no_bucket);
    }
}

TEST(graph_levels, trimmed_to_window_and_cap) {
    g::level_array levels;
    const double window = 10'000;
    for (int i = 0; i <= 30; ++i) {
        g::update_levels(levels, QPointF(i * 1000.0, i), window);
    }
    // Level 0 keeps only the closed buckets not older than 30,000 - 10,000.
    const auto pts = live(levels[0].points);
    ASSERT_FALSE(pts.empty());
    EXPECT_GE(pts.front().x(), 20'000);
    // The sample at 30,000 still sits in its open bucket, so the newest stored point is the one
    // before it.
    EXPECT_DOUBLE_EQ(pts.back().x(), 29'000);

    // The cap halves from level to level while the bucket width doubles: 2,000,000 / 128 = 15,625,
    // and 2,000,000 / 256 = 7,812.5 is rounded down.
    EXPECT_EQ(g::level_cap(0), 2'000'000u);
    EXPECT_EQ(g::level_cap(7), 15'625u);
    EXPECT_EQ(g::level_cap(8), 7'812u);
    EXPECT_DOUBLE_EQ(g::level_bucket_ms(8), 256'000);

    g::level_array big;
    // Level 8 holds at most 7,812 points: feed 5,000 closed buckets of it,
    // each with a low and a high sample.
    for (int i = 0; i < 5'001; ++i) {
        // The huge window rules out trimming by time, so only the cap can drop points. The last of
        // the 5,001 buckets stays open and is not counted.
        g::update_levels(big, QPointF(i * 256'000.0, 1.0), 1e18);
        g::update_levels(big, QPointF(i * 256'000.0 + 1000.0, 2.0), 1e18);
    }
    EXPECT_EQ(big[8].points.size(), 7'812u);
    // That is 3,906 buckets, the same span as a level of averages with half the cap.
    EXPECT_DOUBLE_EQ(big[8].points.front().x(), (5'000 - 3'906) * 256'000.0);
}

TEST(graph_trim, window_then_count_and_gap_entries_follow) {
    g::sample_store s;
    g::append_sample(s, QPointF(1000, 1), false, day_ms);
    g::append_sample(s, QPointF(2000, nan_v), false, day_ms);
    g::append_sample(s, QPointF(3000, 2), false, day_ms);
    g::append_sample(s, QPointF(4000, 3), false, day_ms);
    // The cutoff of 2500 removes the value at 1000 and the marker at 2000, whose entry must leave
    // the gap queue too. The count limit of 10 has no effect here.
    g::trim_samples(s, 2500, 10);
    expect_points(s.points, {{3000, 2}, {4000, 3}});
    EXPECT_TRUE(s.gaps.empty());

    g::sample_store t;
    for (int i = 0; i < 10; ++i) {
        g::append_sample(t, QPointF(i * 1000.0, i), false, day_ms);
    }
    // A cutoff of 0 spares every sample, so the count limit alone leaves the newest four.
    g::trim_samples(t, 0, 4);
    expect_points(t.points, {{6000, 6}, {7000, 7}, {8000, 8}, {9000, 9}});
}

TEST(graph_trim, clear_resets_everything) {
    g::sample_store s;
    for (int i = 0; i < 5; ++i) {
        g::append_sample(s, QPointF(i * 1000.0, i), false, day_ms);
    }
    // Plain samples leave the gap queue empty; this one gives the clearing something to remove
    // there.
    g::append_sample(s, QPointF(9000, nan_v), false, day_ms);
    g::clear_samples(s);
    EXPECT_TRUE(s.points.empty());
    EXPECT_TRUE(s.gaps.empty());
    EXPECT_EQ(s.live_points(), 0u);
    for (const auto& l : s.levels) {
        EXPECT_EQ(l.count, 0);
        EXPECT_DOUBLE_EQ(l.bucket_start, g::no_bucket);
        EXPECT_EQ(l.low, QPointF());
    }
}

TEST(graph_budget, oldest_raw_samples_go_first_then_finest_level) {
    g::sample_store s;
    for (int i = 0; i < 10'000; ++i) {
        g::append_sample(s, QPointF(i * 100.0, i), false, 1e12);
    }
    const std::size_t levels = s.level_points();
    ASSERT_GT(levels, 0u);
    // The budget covers raw and level points together, so with the levels intact 500 points remain
    // for the raw queue, well above its floor of 100.
    g::trim_to_budget(s, levels + 500, 100);
    EXPECT_EQ(s.points.size(), 500u);
    EXPECT_DOUBLE_EQ(s.points.back().x(), 999'900);  // newest kept
    EXPECT_EQ(s.level_points(), levels);             // levels untouched

    // Below the raw floor the levels give way, finest first.
    g::trim_to_budget(s, 200, 100);
    EXPECT_EQ(s.points.size(), 100u);
    EXPECT_LE(s.live_points(), 200u);
    EXPECT_TRUE(s.levels[0].points.empty());
    EXPECT_FALSE(s.levels[8].points.empty());  // the coarse history stays
}

TEST(graph_budget, oldest_x_looks_into_the_levels) {
    g::sample_store s;
    // An empty store answers infinity and not 0, because 0 is a valid sample time, as the check
    // after the loop shows.
    EXPECT_TRUE(std::isinf(s.oldest_x()));
    for (int i = 0; i < 5000; ++i) {
        g::append_sample(s, QPointF(i * 1000.0, i), false, 1e12);
    }
    EXPECT_DOUBLE_EQ(s.oldest_x(), 0);
    // The raw queue cut to its newest 100 samples; the levels still reach back.
    g::trim_samples(s, 0, 100);
    EXPECT_DOUBLE_EQ(s.points.front().x(), 4'900'000);
    EXPECT_DOUBLE_EQ(s.oldest_x(), 0);
}

TEST(graph_budget, a_queue_fed_and_cut_at_one_pace_keeps_its_memory) {
    // Sizes around a power of two and between: the vector never holds more
    // than twice the live items and its spare room.
    for (const std::size_t live : {1000u, 4096u, 10'000u, 65'537u}) {
        g::point_queue q;
        // Passing twenty times the live count through the queue makes it drop its dead front again
        // and again.
        for (std::size_t i = 0; i < 20 * live; ++i) {
            q.push_back(QPointF(static_cast<double>(i), 0));
            if (q.size() > live) {
                q.pop_front();
            }
            // Checked after every push and not just at the end, because the dead front and the
            // capacity peak between two compactions.
            ASSERT_LE(q.items.capacity(), 2 * q.size() + g::point_queue::spare_items) << live << " at " << i;
        }
    }
}

TEST(graph_budget, a_store_cut_down_gives_memory_back) {
    g::sample_store s;
    for (int i = 0; i < 200'000; ++i) {
        g::append_sample(s, QPointF(i * 100.0, i), false, 1e12);
    }
    const std::size_t before = s.points.items.capacity();
    g::trim_to_budget(s, s.level_points() + 10'000, 1024);
    EXPECT_EQ(s.points.size(), 10'000u);
    // Erasing from a std::vector never lowers its capacity, so the queue has to move the rest into
    // a smaller block. The old capacity was at least 200,000, for 10,000 points left.
    EXPECT_LT(s.points.items.capacity(), before / 4);
    EXPECT_DOUBLE_EQ(s.points.back().x(), 199'999 * 100.0);
    // Clearing releases everything.
    g::clear_samples(s);
    // A plain clear() would keep the block, so zero capacity shows that the memory itself was
    // given up.
    EXPECT_EQ(s.points.items.capacity(), 0u);
}
