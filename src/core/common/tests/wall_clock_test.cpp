#include "sorvik/common/wall_clock.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sorvik/test_support/zone_override.hpp>

namespace {

namespace st = sorvik::common::timing;
using namespace std::chrono;

// Both clocks are the test's own: the wall clock runs with the steady one
// unless a test moves it alone.
class WallClockWatch : public ::testing::Test {
protected:
    void pass(milliseconds span) {
        steady += span;
        wall += span;
    }
    st::wall_clock_watch watch{[this] { return wall; }, [this] { return steady; }};
    st::steady_time steady = st::steady_time{} + hours(5);
    st::wall_time wall = st::wall_time{} + seconds(1'800'000'000);
};

TEST_F(WallClockWatch, the_first_look_sets_the_base_and_drift_below_the_tolerance_is_followed) {
    EXPECT_FALSE(watch.started());
    EXPECT_FALSE(watch.look());
    EXPECT_TRUE(watch.started());
    // 60 ms of drift at each of twenty looks: 1.2 s in all, never a step.
    for (int i = 0; i < 20; ++i) {
        pass(milliseconds(500));
        wall += milliseconds(60);
        EXPECT_FALSE(watch.look()) << i;
    }
    EXPECT_EQ(watch.wall_at(steady), wall);
}

TEST_F(WallClockWatch, a_step_either_way_is_given_with_both_times) {
    struct step_case {
        milliseconds by;
    };
    for (const step_case c : {step_case{-600'000ms}, step_case{3'600'000ms}, step_case{-150ms}, step_case{250ms}}) {
        SCOPED_TRACE(c.by.count());
        watch.look();
        pass(milliseconds(20));
        const st::wall_time before = wall;
        wall += c.by;
        const auto step = watch.look();
        ASSERT_TRUE(step);
        EXPECT_EQ(step->by, c.by);
        EXPECT_EQ(step->before, before);
        EXPECT_EQ(step->after, wall);
        EXPECT_EQ(step->seen, steady);
        pass(milliseconds(20));
        EXPECT_FALSE(watch.look()) << "a step is given once";
    }
}

TEST(WallClockWatchHeld, a_look_held_between_its_readings_decides_nothing) {
    const st::steady_time s = st::steady_time{} + hours(5);
    const st::wall_time w = st::wall_time{} + seconds(1'800'000'000);
    // Each look reads the steady clock, the wall clock, the steady clock.
    std::vector<st::steady_time> steady_readings;
    std::size_t next = 0;
    st::wall_clock_watch watch{[w] { return w; }, [&] { return steady_readings[next++]; }};
    steady_readings = {s, s};
    watch.look();
    // Held for 300 ms between the readings: the wall reading (taken at the
    // start) would pass for a step back of 150 ms.
    steady_readings.insert(steady_readings.end(), {s + 1s, s + 1s + 300ms});
    EXPECT_FALSE(watch.look());
    steady_readings.insert(steady_readings.end(), {s, s});
    EXPECT_FALSE(watch.look()) << "the base is the one before the held look";
}

TEST_F(WallClockWatch, a_stamp_read_before_a_step_is_placed_in_the_new_base) {
    watch.look();
    const st::steady_time taken = steady;
    const st::wall_time stamped = wall;
    EXPECT_EQ(watch.place(stamped, taken), stamped);
    pass(milliseconds(40));
    wall -= minutes(10);
    ASSERT_TRUE(watch.look());
    EXPECT_EQ(watch.place(stamped, taken), stamped - minutes(10));
    // A stamp of the new base stays as it is.
    EXPECT_EQ(watch.place(wall, steady), wall);
    // Within the tolerance nothing moves: the two readings of a stamp are not
    // taken at the very same moment.
    EXPECT_EQ(watch.place(wall + milliseconds(60), steady), wall + milliseconds(60));
}

TEST(WallClockStep, a_stamp_without_its_steady_time_is_placed_by_where_it_lies) {
    const st::wall_time t = st::wall_time{} + seconds(1'800'000'000);
    const st::wall_clock_step back{t, t - minutes(10), -minutes(10), {}};
    const st::wall_time now_after_back = back.after + milliseconds(30);
    EXPECT_EQ(st::place_after_step(t - milliseconds(200), back, now_after_back), t - milliseconds(200) - minutes(10))
        << "ahead of the clock: taken before the step";
    EXPECT_EQ(st::place_after_step(back.after + milliseconds(10), back, now_after_back), back.after + milliseconds(10));
    EXPECT_EQ(st::place_after_step(t + hours(24), back, now_after_back), t + hours(24))
        << "ahead of both time bases: not a stamp of the old one";

    const st::wall_clock_step forward{t, t + hours(1), hours(1), {}};
    EXPECT_EQ(st::place_after_step(t - milliseconds(200), forward, forward.after), t - milliseconds(200) + hours(1));
    EXPECT_EQ(st::place_after_step(t, forward, forward.after), t + hours(1));
    EXPECT_EQ(st::place_after_step(forward.after + milliseconds(5), forward, forward.after),
              forward.after + milliseconds(5));
}

// The zone's offset across the autumn change in a zone with summer time.
class LocalZone : public ::testing::Test {
protected:
    sorvik::test_support::zone_override zone_{"Europe/Berlin"};
};

TEST_F(LocalZone, offset_and_name_change_at_the_autumn_change) {
    // 2026-10-25 01:00:00 UTC is 03:00 summer time, which becomes 02:00 winter time.
    const st::wall_time change = sys_days(year(2026) / 10 / 25) + hours(1);
    const auto summer = st::local_zone(change - seconds(1));
    const auto winter = st::local_zone(change);
    EXPECT_EQ(summer.utc_offset, hours(2));
    EXPECT_EQ(winter.utc_offset, hours(1));
    EXPECT_EQ(summer.abbreviation, "CEST");
    EXPECT_EQ(winter.abbreviation, "CET");
    EXPECT_EQ(st::format_zone(summer), "CEST, UTC+02:00");
    EXPECT_EQ(st::format_zone(st::zone_at{hours(3), ""}), "UTC+03:00");
}

TEST(UtcOffsetText, signs_hours_and_minutes) {
    EXPECT_EQ(st::format_utc_offset(hours(2)), "UTC+02:00");
    EXPECT_EQ(st::format_utc_offset(seconds(0)), "UTC+00:00");
    EXPECT_EQ(st::format_utc_offset(-(hours(3) + minutes(30))), "UTC-03:30");
    EXPECT_EQ(st::format_utc_offset(hours(5) + minutes(45)), "UTC+05:45");
}

}  // namespace
