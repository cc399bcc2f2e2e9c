#include "interval_core_fixture.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

using namespace sorvik::logging::test;

// Drives the interval logic on a fake steady clock; lines carry their interval start
// as milliseconds after t0 so that expectations read plainly.
class interval_core_test : public interval_core_fixture {
protected:
    system_time at(std::int64_t ms) const { return t0 + milliseconds{ms}; }
    void update(const std::string& id, std::int64_t ms, const std::string& value) {
        core->update_channel(id, at(ms), value, true);
    }
    // Advances the fake clock in timer steps, firing the timer after each step.
    void run_for(milliseconds span, milliseconds step = milliseconds{20}) {
        const auto end = now + span;
        while (now < end) {
            now += step;
            core->on_timer();
        }
    }
};

TEST_F(interval_core_test, first_value_anchors_the_intervals_and_a_line_waits_until_every_channel_moved_past_it) {
    make(milliseconds{1000}, milliseconds{5000}, error_policy::empty);
    update("a", 123, "1.5");
    update("b", 400, "2.5");
    EXPECT_TRUE(log.contains(sorvik::common::log::info, "first interval starts: "));
    EXPECT_EQ(core->current_start(), at(123));

    // Both reported, but either may still send a reading stamped later in the
    // interval: past the boundary the line waits for their next readings.
    now += milliseconds{1000};
    core->on_timer();
    EXPECT_TRUE(lines.empty());
    update("a", 1123, "1.6");
    core->on_timer();
    EXPECT_TRUE(lines.empty()) << "b has not moved on";
    update("b", 1500, "2.6");
    core->on_timer();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "123,1.5,2.5");
    EXPECT_EQ(core->line_count(), 1u);
    EXPECT_EQ(core->current_start(), at(1123));

    // A line whose channels moved on before its boundary still waits for it.
    update("a", 2200, "1.7");
    update("b", 2300, "2.7");
    now += milliseconds{999};
    core->on_timer();
    EXPECT_EQ(lines.size(), 1u) << "the boundary has not passed";
    now += milliseconds{1};
    core->on_timer();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "1123,1.6,2.6");

    // The next interval is [2123, 3123): no channel moves past it, so it waits
    // for its deadline.
    now += milliseconds{1000 + 5000};
    core->on_timer();
    EXPECT_EQ(lines.size(), 2u) << "written only after the deadline, not at it";
    now += milliseconds{1};
    core->on_timer();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "2123,1.7,2.7");
}

// The readings of a channel come in the order of their own timestamps, but a
// hop later than their interval's end: one stamped in the last milliseconds of
// an interval, arriving after the boundary, is in that interval's line, once,
// and never in the next one. At 0.1 s and at 1 s, for a device faster than the
// interval and for one as fast.
TEST_F(interval_core_test, a_reading_stamped_late_in_its_interval_and_arriving_after_the_boundary_is_in_its_line) {
    struct edge_case {
        const char* name;
        std::int64_t interval_ms;
        std::int64_t pace_ms;    // the device's period
        std::int64_t offset_ms;  // where its first reading lies in the first interval
        std::int64_t delay_ms;   // how long after its timestamp a reading arrives
    };
    const edge_case cases[] = {
        {"1 s, a device at 1 s, readings 1 ms before the end", 1000, 1000, 999, 30},
        {"1 s, a device at 1 s, readings 15 ms before the end", 1000, 1000, 985, 40},
        {"1 s, a device at 250 ms, the last one 5 ms before the end", 1000, 250, 245, 33},
        {"0.1 s, a device at 50 ms, the last one 1 ms before the end", 100, 50, 49, 33},
        {"0.1 s, a device at 100 ms, readings 10 ms before the end", 100, 100, 90, 60},
    };
    for (const edge_case& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        make(milliseconds{c.interval_ms}, milliseconds{5000}, error_policy::empty, {"a"});
        // The intervals start at the first reading: it comes at 0, then the
        // device's readings at offset + k * pace, each delay_ms late.
        std::vector<std::int64_t> stamps{0};
        for (std::int64_t t = c.offset_ms; t < 40 * c.interval_ms; t += c.pace_ms) stamps.push_back(t);
        const auto first = now;
        std::size_t next = 0;
        for (std::int64_t elapsed = 0; elapsed < 41 * c.interval_ms; elapsed += 1) {
            now = first + milliseconds{elapsed};
            for (; next < stamps.size() && stamps[next] + (next == 0 ? 0 : c.delay_ms) <= elapsed; ++next) {
                update("a", stamps[next], std::to_string(stamps[next]));
            }
            if (elapsed % 20 == 0) core->on_timer();
        }
        ASSERT_GE(lines.size(), 30u);
        // Each line holds the last reading whose timestamp lies in its interval.
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::int64_t begin = static_cast<std::int64_t>(i) * c.interval_ms;
            std::string expected;
            for (const auto t : stamps) {
                if (t >= begin && t < begin + c.interval_ms) expected = std::to_string(t);
            }
            EXPECT_EQ(lines[i], std::to_string(begin) + "," + expected);
        }
    }
}

TEST_F(interval_core_test, at_most_one_line_per_firing_and_the_schedule_is_not_reanchored) {
    make(milliseconds{100}, milliseconds{0}, error_policy::error, {"a"});
    update("a", 0, "x");
    now += milliseconds{1000};
    core->on_timer();
    core->on_timer();
    core->on_timer();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "0,x");
    EXPECT_EQ(lines[1], "100,error");
    EXPECT_EQ(lines[2], "200,error");
}

TEST_F(interval_core_test, overshoot_values_wait_in_their_own_interval) {
    make(milliseconds{1000}, milliseconds{5000}, error_policy::empty);
    update("a", 0, "a0");
    update("a", 1000, "a1");  // exactly at the current end: entry 1
    EXPECT_EQ(core->overshoot_count(), 1u);
    EXPECT_TRUE(log.contains(sorvik::common::log::debug, "overshoot detected in advance of N(1) interval"));
    EXPECT_FALSE(log.contains("overshoot detected in advance of N(1) intervals"));
    update("b", 2500, "b2");  // start + 2.5 intervals: entry 2
    EXPECT_EQ(core->overshoot_count(), 2u);
    EXPECT_TRUE(log.contains(sorvik::common::log::debug, "overshoot detected in advance of N(2) intervals"));

    run_for(milliseconds{6020});
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], "0,a0,");
    run_for(milliseconds{3000});
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "1000,a1,");
    EXPECT_EQ(lines[2], "2000,,b2");
    EXPECT_EQ(core->overshoot_count(), 0u);
}

TEST_F(interval_core_test, late_values_are_dropped_with_their_messages) {
    make(milliseconds{1000}, milliseconds{0}, error_policy::empty, {"a"});
    update("a", 0, "1");
    now += milliseconds{1001};  // past the deadline: a has no later reading
    core->on_timer();
    ASSERT_EQ(lines.size(), 1u);

    update("a", 0, "late");  // equal to the last written start
    EXPECT_TRUE(log.contains(sorvik::common::log::warning, "update for channel id(a) is too late"));
    update("a", 500, "inside the written interval");
    EXPECT_TRUE(log.contains(sorvik::common::log::debug, "is before current timestamp("));
    update("zzz", 1500, "unknown");
    EXPECT_TRUE(log.contains(sorvik::common::log::debug, "channel id(zzz) not found: skipping..."));

    update("a", 1200, "first");
    update("a", 1100, "second");  // arrival order decides, not the stamps
    now += milliseconds{1000};
    core->on_timer();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "1000,second");
}

TEST_F(interval_core_test, values_before_start_are_refused) {
    make(milliseconds{1000}, milliseconds{0}, error_policy::empty, {"a"});
    core->update_channel("a", at(0), "1", false);
    EXPECT_TRUE(log.contains(sorvik::common::log::warning, "logger not started: skipping..."));
    EXPECT_FALSE(core->first_interval_started());
    now += milliseconds{5000};
    core->on_timer();
    EXPECT_TRUE(lines.empty());
}

TEST_F(interval_core_test, a_silent_connected_channel_delays_lines_by_the_grace_period) {
    make(milliseconds{1000}, milliseconds{5000}, error_policy::error);
    // Channel a reports every second on time; b never reports.
    std::int64_t next_value = 0;
    std::vector<std::int64_t> written_at;
    const auto start = now;
    for (int step = 0; step < 1000; ++step) {  // 20 s of 20 ms firings
        const auto elapsed = std::chrono::duration_cast<milliseconds>(now - start).count();
        while (next_value <= elapsed) {
            update("a", next_value, "v" + std::to_string(next_value / 1000));
            next_value += 1000;
        }
        const auto before = lines.size();
        now += milliseconds{20};
        core->on_timer();
        if (lines.size() != before) written_at.push_back(elapsed + 20);
    }
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(lines[0], "0,v0,error");
    EXPECT_EQ(lines[1], "1000,v1,error");
    // Each line leaves about 5 s after its interval's end, then one per second.
    EXPECT_EQ(written_at[0], 6020);
    EXPECT_EQ(written_at[1], 7020);
    EXPECT_GE(core->overshoot_count(), 5u);
    EXPECT_LE(core->overshoot_count(), 6u);
}

TEST_F(interval_core_test, a_late_value_releases_the_line_and_the_queue_catches_up) {
    make(milliseconds{1000}, milliseconds{5000}, error_policy::empty);
    update("a", 0, "a0");
    update("b", 0, "b0");
    update("a", 1000, "a1");
    update("b", 1000, "b1");
    run_for(milliseconds{1000});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "0,a0,b0");
    // Interval [1000, 2000): a on time, b's later values arrive 3 s after its end, in order.
    update("a", 2000, "a2");
    update("a", 3000, "a3");
    run_for(milliseconds{3960});
    EXPECT_EQ(lines.size(), 1u);
    update("b", 1999, "b1999");
    update("b", 2000, "b2");
    update("b", 3000, "b3");
    core->on_timer();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "1000,a1,b1999");
    // [2000, 3000) waited complete in the queue: it follows at the next firing.
    // [3000, 4000) waits for the channels' next readings or its deadline.
    core->on_timer();
    core->on_timer();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "2000,a2,b2");
    update("a", 4000, "a4");
    update("b", 4000, "b4");
    core->on_timer();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "3000,a3,b3");
}

// A device slower than the log interval (b, every 10 intervals) holds a line only until
// its next reading has come, not for the grace period: the log keeps its pace.
TEST_F(interval_core_test, a_channel_slower_than_the_interval_holds_a_line_until_its_next_reading) {
    make(milliseconds{100}, milliseconds{5000}, error_policy::empty);
    std::int64_t next_a = 0;
    std::int64_t next_b = 0;
    std::int64_t longest_wait = 0;
    const auto start = now;
    for (int step = 0; step < 750; ++step) {  // 15 s of 20 ms firings
        const auto elapsed = std::chrono::duration_cast<milliseconds>(now - start).count();
        for (; next_a <= elapsed; next_a += 100) update("a", next_a, "a" + std::to_string(next_a));
        for (; next_b <= elapsed; next_b += 1000) update("b", next_b, "b" + std::to_string(next_b));
        const auto before = lines.size();
        now += milliseconds{20};
        core->on_timer();
        if (lines.size() != before) {
            // The line's interval ended at 100 ms per line written.
            longest_wait =
                std::max<std::int64_t>(longest_wait, elapsed + 20 - static_cast<std::int64_t>(lines.size()) * 100);
        }
    }
    ASSERT_GE(lines.size(), 140u) << "the lines wait for b's grace period";
    EXPECT_LE(longest_wait, 1000 + 40);
    EXPECT_EQ(lines[0], "0,a0,b0");
    EXPECT_EQ(lines[1], "100,a100,");
    EXPECT_EQ(lines[10], "1000,a1000,b1000");
}

TEST_F(interval_core_test, disconnected_channels_do_not_hold_lines_back) {
    make(milliseconds{1000}, milliseconds{5000}, error_policy::minus_one);
    core->set_connection_state("a", at(0), false);
    core->set_connection_state("b", at(0), false);
    EXPECT_TRUE(log.contains(sorvik::common::log::debug, "channel id(a) connection state: false"));
    update("a", 0, "1");
    run_for(milliseconds{3000});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "0,1,-1");
    EXPECT_EQ(lines[1], "1000,-1,-1");
    EXPECT_EQ(lines[2], "2000,-1,-1");
}

// A channel that is gone or no longer current sends nothing more for any line
// still waiting for it, whatever the time of the change: those lines are written
// at once, not at their deadlines.
TEST_F(interval_core_test, a_channel_marked_not_current_releases_every_line_waiting_for_it_at_once) {
    make(milliseconds{1000}, milliseconds{5000}, error_policy::error);
    // a reports every second on time; b's last reading lies in the first interval.
    update("b", 0, "b0");
    for (std::int64_t t = 0; t <= 4000; t += 1000) update("a", t, "a" + std::to_string(t / 1000));
    run_for(milliseconds{4400});
    EXPECT_TRUE(lines.empty()) << "every line waits for b";
    // Marked about 4 s after its last reading, stamped with the present: every
    // line waiting for it is due now.
    core->set_connection_state("b", at(4400), false);
    core->on_timer();
    core->on_timer();
    core->on_timer();
    core->on_timer();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "0,a0,b0");
    EXPECT_EQ(lines[1], "1000,a1,error");
    EXPECT_EQ(lines[2], "2000,a2,error");
    EXPECT_EQ(lines[3], "3000,a3,error");
    // From then on each line leaves at its boundary once a moved on.
    update("a", 5000, "a5");
    run_for(milliseconds{600});
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4], "4000,a4,error");
}

TEST_F(interval_core_test, a_channel_back_ahead_of_the_lines_lands_in_the_last_entry_and_carries_on) {
    make(milliseconds{1000}, milliseconds{5000}, error_policy::empty);
    core->set_connection_state("b", at(0), false);
    update("a", 0, "a0");
    update("a", 1000, "a1");
    ASSERT_EQ(core->overshoot_count(), 1u);
    core->set_connection_state("b", at(2000), true);  // two intervals ahead, one entry queued
    update("a", 3000, "a3");                          // creates entries 2 and 3 from the last
    ASSERT_EQ(core->overshoot_count(), 3u);
    run_for(milliseconds{1000});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "0,a0,");
    // Entry 1 took the change (b connected again): a moved on, b did not, so it
    // waits for its deadline.
    run_for(milliseconds{1000});
    EXPECT_EQ(lines.size(), 1u);
    update("b", 1500, "b1");
    update("b", 3500, "b3");
    core->on_timer();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "1000,a1,b1");
    // Entry 2 inherited the connected b, which moved on with its reading in entry 3.
    run_for(milliseconds{1000});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "2000,,");
}

// A stop writes the lines still waiting for a late channel (b never reports
// here, and the grace period has not run out), up to the last interval begun by
// the stop that holds a reading.
TEST_F(interval_core_test, a_stop_writes_the_waiting_lines_up_to_the_last_reading) {
    struct value {
        const char* id;
        std::int64_t ms;
        const char* text;
    };
    struct stop_case {
        const char* name;
        error_policy policy;
        std::vector<value> values;
        std::int64_t stop_ms;  // after the first value
        std::vector<std::string> lines;
    };
    const stop_case cases[] = {
        {"lines waiting for b",
         error_policy::empty,
         {{"a", 0, "a0"}, {"a", 1000, "a1"}, {"a", 2000, "a2"}},
         3400,
         {"0,a0,", "1000,a1,", "2000,a2,"}},
        {"the interval in progress holds a reading",
         error_policy::empty,
         {{"a", 0, "a0"}, {"a", 1000, "a1"}, {"a", 1300, "a13"}},
         1400,
         {"0,a0,", "1000,a13,"}},
        {"the empty intervals between readings too",
         error_policy::empty,
         {{"a", 0, "a0"}, {"a", 3000, "a3"}},
         3400,
         {"0,a0,", "1000,,", "2000,,", "3000,a3,"}},
        {"nothing after the last reading", error_policy::empty, {{"a", 0, "a0"}}, 3400, {"0,a0,"}},
        {"a reading stamped after the stop", error_policy::empty, {{"a", 0, "a0"}, {"a", 5000, "a5"}}, 1400, {"0,a0,"}},
        {"what did not come, as the policy says",
         error_policy::error,
         {{"a", 0, "a0"}, {"a", 1000, "a1"}},
         2400,
         {"0,a0,error", "1000,a1,error"}},
    };
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        make(milliseconds{1000}, milliseconds{5000}, c.policy);
        const auto first = now;
        std::size_t next = 0;
        while (now < first + milliseconds{c.stop_ms}) {
            const auto elapsed = std::chrono::duration_cast<milliseconds>(now - first).count();
            for (; next < c.values.size() && c.values[next].ms <= elapsed; ++next) {
                update(c.values[next].id, c.values[next].ms, c.values[next].text);
            }
            run_for(milliseconds{20});
        }
        for (; next < c.values.size(); ++next) update(c.values[next].id, c.values[next].ms, c.values[next].text);
        ASSERT_TRUE(lines.empty()) << "the grace period has not run out";
        core->write_remaining(now);
        EXPECT_EQ(lines, c.lines);
        // Nothing is written twice.
        core->write_remaining(now);
        EXPECT_EQ(lines.size(), c.lines.size());
    }

    // Before any value there is nothing to write.
    lines.clear();
    make(milliseconds{1000}, milliseconds{5000}, error_policy::empty);
    run_for(milliseconds{3000});
    core->write_remaining(now);
    EXPECT_TRUE(lines.empty());
}

// The steady schedule starts when the first reading is taken in: taken in late
// (a busy machine), every interval begins late on it. A stop right after the
// last reading came still writes the line of every reading taken in, by the
// system clock's time of the stop; one stamped after that time is left out.
TEST_F(interval_core_test, a_stop_writes_every_reading_taken_in_though_the_schedule_began_late) {
    make(milliseconds{100}, milliseconds{5000}, error_policy::empty);
    now += milliseconds{700};  // the first reading is taken in 700 ms after its stamp
    update("a", 0, "a0");
    for (std::int64_t t = 100; t < 1000; t += 100) update("a", t, "a" + std::to_string(t));
    update("a", 5000, "a5000");  // stamped after the stop
    run_for(milliseconds{300});
    ASSERT_TRUE(lines.empty()) << "b has not reported";
    // By the steady schedule only the first three intervals began by now.
    core->write_remaining(now, at(1000));
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "0,a0,");
    EXPECT_EQ(lines[9], "900,a900,");
}

TEST_F(interval_core_test, previous_value_policy_repeats_the_last_value) {
    make(milliseconds{1000}, milliseconds{0}, error_policy::previous);
    update("a", 0, "7");
    now += milliseconds{2001};
    core->on_timer();
    core->on_timer();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "0,7,");
    EXPECT_EQ(lines[1], "1000,7,");
}

TEST_F(interval_core_test, each_policy_fills_missing_cells) {
    struct row {
        int policy;
        const char* line;
    };
    const row rows[] = {{0, "0,v,"},      {1, "0,v,0"}, {2, "0,v,-1"}, {3, "0,v,"},
                        {4, "0,v,error"}, {5, "0,v,1"}, {9, "0,v,"}};
    for (const auto& r : rows) {
        lines.clear();
        make(milliseconds{1000}, milliseconds{0}, static_cast<error_policy>(r.policy));
        update("a", 0, "v");
        now += milliseconds{1001};
        core->on_timer();
        ASSERT_EQ(lines.size(), 1u) << r.policy;
        EXPECT_EQ(lines[0], r.line) << r.policy;
    }
}

TEST_F(interval_core_test, far_future_values_do_not_grow_the_queue_without_bound) {
    make(milliseconds{1000}, milliseconds{5000}, error_policy::empty);
    update("a", 0, "a0");
    core->update_channel("a", at(0) + std::chrono::hours{24 * 365}, "far", true);
    EXPECT_TRUE(log.contains(sorvik::common::log::warning, "intervals ahead, more than the limit of"));
    EXPECT_EQ(core->overshoot_count(), 0u);

    const auto limit = static_cast<std::int64_t>(core->max_overshoot());
    update("a", limit * 1000, "at the limit");
    EXPECT_EQ(core->overshoot_count(), static_cast<std::uint32_t>(limit));
}

// A run whose file took 40 s to open (a pipe whose reader came late): the
// readings of that time, held meanwhile, arrive at once, 400 intervals of them
// at 0.1 s, more than a reading may lie ahead. No line is written empty by its
// deadline before they can arrive, and each line of that time holds its
// readings: the lines already due make room for the later readings.
TEST_F(interval_core_test, a_file_that_took_long_to_open_gets_every_held_reading) {
    make(milliseconds{100}, milliseconds{5000}, error_policy::empty);
    const steady_time began = now;
    now += seconds{40};
    core->open_first_interval(at(0), began);
    ASSERT_LT(core->max_overshoot(), 400u);
    run_for(milliseconds{1000});
    EXPECT_TRUE(lines.empty()) << lines.front();

    // Held since the start: both channels every 50 ms.
    for (std::int64_t ms = 0; ms <= 41000; ms += 50) {
        update("a", ms, std::to_string(ms));
        update("b", ms + 1, std::to_string(ms + 1));
    }
    EXPECT_FALSE(log.contains(sorvik::common::log::warning, "intervals ahead"));
    // One line a firing from here.
    run_for(milliseconds{20 * 400});
    ASSERT_GE(lines.size(), 410u);
    for (std::size_t k = 0; k < 410; ++k) {
        const auto ms = static_cast<std::int64_t>(k) * 100;
        EXPECT_EQ(lines[k], std::to_string(ms) + "," + std::to_string(ms + 50) + "," + std::to_string(ms + 51));
    }
}

// 100 channels at 1 ms with a 5 s grace period: the limit by time alone would let
// one value 20 s ahead queue 20,000 entries (about 300 MB). The limit is held to a
// memory budget instead, and an entry the size of the estimate fits it.
TEST_F(interval_core_test, the_overshoot_queue_stays_within_its_memory_budget) {
    constexpr std::uint64_t budget = 64ull * 1024 * 1024;
    std::vector<std::string> ids;
    for (int i = 0; i < 100; ++i) ids.push_back("E01234:" + std::to_string(100 + i));
    make(milliseconds{1}, milliseconds{5000}, error_policy::empty, ids);
    const auto limit = core->max_overshoot();
    EXPECT_LT(limit, 5000u);  // below what the grace period alone would allow
    EXPECT_GE(limit, 1000u);  // and still a second of values at this rate

    update(ids[0], 0, "first");
    core->update_channel(ids[1], at(0) + seconds{20}, "20 s ahead", true);
    EXPECT_TRUE(log.contains(sorvik::common::log::warning, "intervals ahead, more than the limit of"));
    EXPECT_EQ(core->overshoot_count(), 0u);

#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
    const auto before = mallinfo2().uordblks;
#endif
    // Every channel reports at the limit: the fullest the queue can be made by one interval.
    for (const auto& id : ids) update(id, static_cast<std::int64_t>(limit), "21.1250");
    EXPECT_EQ(core->overshoot_count(), static_cast<std::uint32_t>(limit));
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
    const auto grown = mallinfo2().uordblks - before;
    EXPECT_LT(grown, budget) << grown;
#endif

    // Few channels keep the limit that the grace period gives.
    make(milliseconds{1}, milliseconds{5000}, error_policy::empty);
    EXPECT_EQ(core->max_overshoot(), 4u * 5000u + 16u);
    make(milliseconds{1000}, milliseconds{5000}, error_policy::empty);
    EXPECT_EQ(core->max_overshoot(), 256u);
}

}  // namespace
