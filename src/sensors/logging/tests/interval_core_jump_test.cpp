// The interval logic after the system clock jumps far ahead of the intervals.
#include "interval_core_fixture.hpp"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace sorvik::logging::test;

class interval_core_jump : public interval_core_fixture {
protected:
    void SetUp() override { make<seconds>(milliseconds{1000}, milliseconds{5000}, error_policy::error); }

    // One second of real time: both channels report with the system clock's time
    // (`offset` seconds ahead of the intervals' time base after a jump), then the
    // timer fires every 20 ms.
    void second(std::int64_t at_s, std::int64_t offset_s = 0) {
        const auto ts = t0 + seconds{at_s + offset_s} + milliseconds{100};
        core->update_channel("a", ts, "a" + std::to_string(at_s), true);
        core->update_channel("b", ts, "b" + std::to_string(at_s), true);
        for (int i = 0; i < 50; ++i) {
            now += milliseconds{20};
            core->on_timer();
        }
    }
};

TEST_F(interval_core_jump, logging_resumes_after_the_clock_jumps_an_hour_ahead) {
    for (std::int64_t s = 0; s < 3; ++s) second(s);
    // The third line waits for the channels' next readings.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "0,a0,b0");

    // The clock jumps one hour ahead: far beyond the overshoot limit.
    constexpr std::int64_t jump = 3600;
    for (std::int64_t s = 3; s < 30; ++s) second(s, jump);
    EXPECT_TRUE(log.contains(sorvik::common::log::warning, "intervals ahead, more than the limit of"));
    EXPECT_TRUE(log.contains(sorvik::common::log::warning, "intervals start over at the next value"));
    EXPECT_EQ(core->overshoot_count(), 0u);

    // Every interval before the jump has its line, the one gathered when it happened
    // with the policy cells; then the lines follow the jumped clock without a gap.
    // The last line waits for the channels' next readings.
    ASSERT_EQ(lines.size(), 24u);
    EXPECT_EQ(lines[1], "1,a1,b1");
    EXPECT_EQ(lines[2], "2,a2,b2");
    EXPECT_EQ(lines[3], "3,error,error");
    for (std::int64_t s = 9; s < 29; ++s) {
        EXPECT_EQ(lines[static_cast<std::size_t>(s - 5)],
                  std::to_string(jump + s) + ",a" + std::to_string(s) + ",b" + std::to_string(s));
    }
}

TEST_F(interval_core_jump, one_channel_far_ahead_does_not_move_the_intervals) {
    for (std::int64_t s = 0; s < 20; ++s) {
        const auto ts = t0 + seconds{s} + milliseconds{100};
        core->update_channel("a", ts, "a" + std::to_string(s), true);
        core->update_channel("b", ts + std::chrono::hours{24 * 365}, "far", true);
        for (int i = 0; i < 50; ++i) {
            now += milliseconds{20};
            core->on_timer();
        }
    }
    EXPECT_FALSE(log.contains("intervals start over"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "0,a0,error");
    for (const auto& line : lines) EXPECT_EQ(line.find("far"), std::string::npos) << line;
}

// The wall clock steps while the steady clock runs on: two channels read every
// 100 ms, each reading stamped with the wall clock and handed over 60 ms later,
// so that the readings of the last 60 ms before a step arrive after it.
class interval_core_step : public interval_core_fixture {
protected:
    struct reading {
        system_time stamped;
        steady_time taken;
        std::int64_t n;
    };

    void make(bool with_taken) {
        pass_taken = with_taken;
        interval_core_fixture::make(milliseconds{500}, milliseconds{5000}, error_policy::error);
        core->set_wall_clock([this] { return wall; });
        core->set_step_handler(
            [this](const sorvik::common::timing::wall_clock_step& step, std::optional<system_time> first) {
                steps.push_back(step);
                first_moved = first;
            });
    }

    // Runs for `span` in 20 ms steps of both clocks, firing the timer each step.
    void run(milliseconds span) {
        for (milliseconds done{0}; done < span; done += milliseconds{20}) {
            now += milliseconds{20};
            wall += milliseconds{20};
            if ((now - steady_time{}) % milliseconds{100} == milliseconds{0}) {
                on_way.push_back(reading{wall, now, ++count});
            }
            while (!on_way.empty() && now - on_way.front().taken >= milliseconds{60}) {
                const reading r = on_way.front();
                on_way.pop_front();
                for (const char* id : {"a", "b"}) {
                    const std::string value = std::string(id) + std::to_string(r.n);
                    if (pass_taken) {
                        core->update_channel(id, r.stamped, value, true, r.taken);
                    } else {
                        core->update_channel(id, r.stamped, value, true);
                    }
                }
            }
            core->on_timer();
        }
    }

    // How many of the `n` lines after `from` hold a reading of both channels,
    // their stamps 500 ms apart.
    int lines_held(std::size_t from, std::size_t n) const {
        int held = 0;
        for (std::size_t i = from; i < from + n && i < lines.size(); ++i) {
            if (lines[i].find("error") == std::string::npos) ++held;
        }
        return held;
    }
    std::int64_t value_of(std::size_t i) const {
        const auto at = lines.at(i).find(",a");
        return std::stoll(lines.at(i).substr(at + 2, lines.at(i).find(',', at + 1) - at - 2));
    }
    std::int64_t stamp_of(std::size_t i) const { return std::stoll(lines.at(i).substr(0, lines.at(i).find(','))); }

    system_time wall = t0;
    bool pass_taken = true;
    std::int64_t count = 0;
    std::deque<reading> on_way;
    std::vector<sorvik::common::timing::wall_clock_step> steps;
    std::optional<system_time> first_moved;
};

TEST_F(interval_core_step, after_a_step_either_way_the_lines_go_on_at_their_pace_stamped_by_the_new_time) {
    struct step_case {
        seconds by;
        bool with_taken;
    };
    for (const step_case c : {step_case{seconds{-600}, true}, step_case{seconds{3600}, true},
                              step_case{seconds{-600}, false}, step_case{seconds{3600}, false}}) {
        SCOPED_TRACE(::testing::Message()
                     << c.by.count() << " s, steady time of the readings " << (c.with_taken ? "given" : "not given"));
        lines.clear();
        steps.clear();
        on_way.clear();
        wall = t0;
        make(c.with_taken);
        run(milliseconds{5010});
        const std::size_t before = lines.size();
        ASSERT_GE(before, 8u);
        wall += c.by;
        run(milliseconds{11000});

        // Seen once, at the first look after it, with both times.
        ASSERT_EQ(steps.size(), 1u);
        EXPECT_EQ(steps[0].by, c.by);
        EXPECT_EQ(steps[0].after - steps[0].before, c.by);
        ASSERT_TRUE(first_moved);
        EXPECT_TRUE(log.contains(sorvik::common::log::warning, c.by.count() < 0 ? "the system clock moved back by"
                                                                                : "the system clock moved forward by"));

        // Every interval of the 10 s after the step holds both readings, not one
        // refused as too late or too far ahead; the stamps keep the pace and
        // follow the new time from the line that was being gathered on.
        ASSERT_GE(lines.size(), before + 20);
        EXPECT_EQ(lines_held(before, 20), 20);
        EXPECT_FALSE(log.contains("too late"));
        EXPECT_FALSE(log.contains("intervals ahead"));
        const auto by_ms = std::chrono::duration_cast<milliseconds>(c.by).count();
        EXPECT_EQ(stamp_of(before), stamp_of(before - 1) + 500 + by_ms);
        EXPECT_EQ(std::chrono::duration_cast<milliseconds>(*first_moved - t0).count(), stamp_of(before));
        for (std::size_t i = before + 1; i < lines.size(); ++i) {
            EXPECT_EQ(stamp_of(i), stamp_of(i - 1) + 500) << lines[i];
        }
        // No reading was refused, the ones stamped just before the step and
        // handed over after it included; each line holds the last of its five.
        EXPECT_FALSE(log.contains("is before current timestamp"));
        for (std::size_t i = 1; i < lines.size(); ++i) {
            EXPECT_EQ(value_of(i), value_of(i - 1) + 5) << lines[i - 1] << " then " << lines[i];
        }
    }
}

// A run's start taken just before a step and handed over after it begins the
// intervals in the new time base, where the readings that follow are stamped.
TEST_F(interval_core_step, a_start_taken_before_a_step_opens_the_intervals_in_the_new_time_base) {
    make(true);
    core->on_timer();
    const system_time start = wall;
    const steady_time began = now;
    now += milliseconds{20};
    wall += milliseconds{20} - seconds{600};
    core->on_timer();
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_FALSE(first_moved) << "no interval to move yet";
    core->open_first_interval(start, began);
    EXPECT_EQ(core->current_start(), start - seconds{600});
}

// The whole program stopped (a debugger, SIGSTOP, a frozen virtual machine):
// both clocks move on while nothing runs, and nothing is read. Two channels
// read every 100 ms, each reading handed over 60 ms later; the timer fires
// every 20 ms while the program runs.
class interval_core_stall : public interval_core_step {
protected:
    void SetUp() override {
        make(true);
        core->set_stall_handler([this](system_time from, system_time to) { stalls.emplace_back(from, to); });
        run(milliseconds{2000});
    }
    // Both clocks move on by `span` at once; with readings_go_on the devices
    // read meanwhile, their readings waiting to be taken in (only the logger's
    // thread was held), else nothing runs at all.
    void pause(milliseconds span, bool readings_go_on) {
        for (milliseconds done{0}; done < span; done += milliseconds{100}) {
            now += milliseconds{100};
            wall += milliseconds{100};
            if (readings_go_on) on_way.push_back(reading{wall, now, ++count});
        }
        while (readings_go_on && !on_way.empty()) {
            const reading r = on_way.front();
            on_way.pop_front();
            for (const char* id : {"a", "b"})
                core->update_channel(id, r.stamped, id + std::to_string(r.n), true, r.taken);
        }
    }
    std::vector<std::pair<system_time, system_time>> stalls;
};

TEST_F(interval_core_stall, a_stretch_in_which_nothing_ran_is_told_once_with_both_times) {
    const system_time stopped_at = wall;
    pause(seconds{30}, false);
    const system_time resumed_at = wall;
    run(milliseconds{3000});
    ASSERT_EQ(stalls.size(), 1u);
    EXPECT_EQ(stalls[0].first, stopped_at);
    EXPECT_EQ(stalls[0].second, resumed_at + milliseconds{20});  // the first firing after it
    EXPECT_TRUE(log.contains(sorvik::common::log::warning, "nothing of the program ran from"));
}

TEST_F(interval_core_stall, no_stretch_is_told_where_readings_went_on_or_for_a_short_pause) {
    struct case_ {
        milliseconds span;
        bool readings_go_on;
    };
    for (const case_& c : {case_{seconds{30}, true}, case_{milliseconds{1500}, false}}) {
        pause(c.span, c.readings_go_on);
        run(milliseconds{3000});
        EXPECT_TRUE(stalls.empty()) << c.span.count() << " ms, readings " << c.readings_go_on;
    }
}

}  // namespace
