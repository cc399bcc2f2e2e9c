// The interval logic after the system clock jumps far ahead of the intervals.
#include "interval_core.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sorvik/test_support/log_capture.hpp"

namespace {

using sorvik::logging::detail::interval_core;
using sorvik::protocol::error_policy;
using std::chrono::milliseconds;
using std::chrono::seconds;
using system_time = std::chrono::system_clock::time_point;
using steady_time = std::chrono::steady_clock::time_point;

class interval_core_jump : public ::testing::Test {
protected:
    void SetUp() override {
        core = std::make_unique<interval_core>(
            milliseconds{1000}, milliseconds{5000}, error_policy::error, ",", std::vector<std::string>{"a", "b"},
            [this](system_time t) {
                return std::vector<std::string>{std::to_string(std::chrono::duration_cast<seconds>(t - t0).count())};
            },
            [this](const std::string& line) {
                lines.push_back(line);
                return true;
            },
            [this] { return now; });
    }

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

    sorvik::test_support::log_capture log;
    system_time t0 = system_time{} + seconds{1'700'000'000};
    steady_time now = steady_time{} + seconds{1000};
    std::vector<std::string> lines;
    std::unique_ptr<interval_core> core;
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

}  // namespace
