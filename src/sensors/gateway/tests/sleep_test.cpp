/*
 * Tests how the sleep manager prevents and allows system sleep. keep_awake() prevents sleep and
 * sets the end of the awake period, a later request moves that end, and expiry, stop() or
 * destruction allows sleep again. The manager calls back into a recorder that notes reasons and
 * times, and it does its work on an io_context the tests run by hand, so a call shows its effect
 * once the context has run.
 */
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <sorvik/common/sleep.hpp>
#include <sorvik/gateway/sleep/manager.hpp>

#include "sorvik/test_support/log_capture.hpp"
#include "sorvik/test_support/time_scale.hpp"

namespace sorvik::gateway::sleep {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

struct recording_control {
    // The returned functions capture this, so the recorder must stay in place and outlive the
    // manager that holds them.
    common::sleep_control control() {
        return {[this](const std::string& reason) {
                    reasons.push_back(reason);
                    prevented_at.push_back(steady::now());
                },
                [this] { allowed_at.push_back(steady::now()); }};
    }
    std::vector<std::string> reasons;
    std::vector<steady::time_point> prevented_at;
    std::vector<steady::time_point> allowed_at;
};

class sleep_manager : public ::testing::Test {
protected:
    std::shared_ptr<manager> make(std::chrono::milliseconds awake) {
        return std::make_shared<manager>(context.get_executor(), awake, 10, 1ms, 10ms, control.control());
    }
    // Runs the executor until sleep has been allowed, bounded.
    void run_until_allowed(std::size_t count = 1) {
        // Running into the limit is not reported here; the caller's check of allowed_at fails
        // instead.
        const auto limit = steady::now() + test_support::scaled(3s);
        context.restart();
        while (control.allowed_at.size() < count && steady::now() < limit) {
            // Returns after 20 ms at the latest, so that the count and the limit are looked at
            // again.
            context.run_one_for(20ms);
        }
    }
    // Runs what is ready now and does not wait for timers that have yet to expire.
    void run_ready() {
        context.restart();
        context.poll();
    }

    asio::io_context context;
    recording_control control;
    test_support::log_capture log;
};

TEST_F(sleep_manager, latest_request_sets_the_end_of_the_awake_period) {
    // The period on the tests' time scale, so that the 150 ms between the two
    // requests stay well inside it on a loaded machine or a sanitizer build.
    const auto awake = test_support::scaled(400ms);
    auto m = make(awake);
    ASSERT_TRUE(m->start());
    m->keep_awake();
    context.restart();
    context.run_for(150ms);
    ASSERT_EQ(control.prevented_at.size(), 1U);
    EXPECT_TRUE(control.allowed_at.empty());
    // Taken just before the request, so the measured time cannot come out shorter than the real
    // awake period.
    const auto second = steady::now();
    m->keep_awake();
    run_until_allowed();
    ASSERT_EQ(control.allowed_at.size(), 1U);
    EXPECT_EQ(control.prevented_at.size(), 1U) << "prevented once per awake period";
    // With an unscaled 400 ms, a period counted from the first request would end about 250 ms
    // after the second one and fail here.
    EXPECT_GE(control.allowed_at[0] - second, awake) << "the period runs from the latest request";
    EXPECT_EQ(control.reasons, (std::vector<std::string>{"sleep prevented by sleep manager"}));
    m->stop();
    run_ready();
    // The period had already expired, so stop() has nothing left to allow.
    EXPECT_EQ(control.allowed_at.size(), 1U) << "allowing twice changes nothing";
}

TEST_F(sleep_manager, request_before_start_is_allowed_after_start) {
    auto m = make(50ms);
    const auto asked = steady::now();
    m->keep_awake();
    run_ready();
    EXPECT_EQ(control.prevented_at.size(), 1U) << "keep_awake works while not started";
    context.restart();
    // 80 ms is longer than the 50 ms period, so the end has passed without a started manager to
    // act on it. start() then has to deal with the overdue end.
    context.run_for(80ms);
    EXPECT_TRUE(control.allowed_at.empty()) << "nothing allows sleep before start";
    ASSERT_TRUE(m->start());
    run_until_allowed();
    ASSERT_EQ(control.allowed_at.size(), 1U);
    // The time counts from the request and not from start(), so the wait before starting is part
    // of the period.
    EXPECT_GE(control.allowed_at[0] - asked, 50ms);
    m->stop();
    run_ready();
}

TEST_F(sleep_manager, stop_allows_sleep_at_once_and_logs_in_order) {
    // A period of 10 s cannot expire during the test, so the one allowance recorded comes from
    // stop().
    auto m = make(10s);
    ASSERT_TRUE(m->start());
    m->keep_awake();
    run_ready();
    ASSERT_EQ(control.prevented_at.size(), 1U);
    m->stop();
    // The second stop() must neither allow sleep again nor log a second message.
    m->stop();
    run_ready();
    EXPECT_EQ(control.allowed_at.size(), 1U);
    const auto messages = log.messages();
    const std::vector<std::string> expected{"sleep manager started", "sleep manager stopped",
                                            "sleep manager stay awake update stopped"};
    std::vector<std::string> own;
    for (const auto& message : messages) {
        if (message.rfind("sleep manager", 0) == 0) {
            own.push_back(message);
        }
    }
    EXPECT_EQ(own, expected);

    // A stopped manager can be started again; a second start is refused.
    ASSERT_TRUE(m->start());
    EXPECT_FALSE(m->start());
    EXPECT_EQ(log.count_containing("sleep manager is already started"), 1U);
    m->stop();
    run_ready();
}

TEST_F(sleep_manager, expiries_without_requests_change_nothing) {
    auto m = make(10ms);
    ASSERT_TRUE(m->start());
    context.restart();
    // Long enough for the 10 ms period to pass several times. As nothing prevented sleep, neither
    // these expiries nor the later stop() may allow it.
    context.run_for(60ms);
    EXPECT_TRUE(control.prevented_at.empty());
    EXPECT_TRUE(control.allowed_at.empty());
    m->stop();
    run_ready();
    EXPECT_TRUE(control.allowed_at.empty());
}

TEST_F(sleep_manager, destruction_of_a_started_manager_allows_sleep) {
    {
        auto m = make(10s);
        ASSERT_TRUE(m->start());
        m->keep_awake();
        run_ready();
    }
    // The executor does not run after the block, so the allowance has to come from the destructor.
    // This also shows that waiting work does not own the manager, which would otherwise still be
    // alive.
    EXPECT_EQ(control.allowed_at.size(), 1U);
}

}  // namespace
}  // namespace sorvik::gateway::sleep
