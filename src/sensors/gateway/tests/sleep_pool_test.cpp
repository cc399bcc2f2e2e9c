// The sleep manager on a running one-thread pool, as the direct poller runs it.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <sorvik/common/sleep.hpp>
#include <sorvik/gateway/sleep/manager.hpp>

#include "sorvik/test_support/log_capture.hpp"

namespace sorvik::gateway::sleep {
namespace {

using namespace std::chrono_literals;

// stop() runs on the test's thread while the end of the update runs on the pool's, so the order of
// their messages is a race. Twenty rounds give a wrong order more chances to show.
TEST(sleep_manager_on_a_pool, stop_is_logged_before_the_posted_end_of_the_update) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        test_support::log_capture log{common::log::info};
        asio::io_context context;
        // Keeps run() from returning before the manager has queued anything.
        auto guard = asio::make_work_guard(context);
        std::thread pool{[&] { context.run(); }};
        // Ten seconds awake is far longer than a round, so the update ends through stop() and not
        // by expiry.
        auto m = std::make_shared<manager>(context.get_executor(), 10s, 10, 1ms, 100ms,
                                           common::sleep_control{[](const std::string&) {}, [] {}});
        // Checked, not asserted: the pool's thread is joined on every way out.
        const bool started = m->start();
        EXPECT_TRUE(started);
        if (started) {
            m->keep_awake();
            m->stop();
        }
        // Must come before the join, or run() would never return. Work already queued still
        // finishes, so the log is complete afterwards.
        guard.reset();
        pool.join();
        if (!started) {
            return;
        }
        std::vector<std::string> own;
        for (const auto& message : log.messages()) {
            // The shared prefix covers "started", "stopped" and "stay awake" and leaves other
            // messages out.
            if (message.rfind("sleep manager st", 0) == 0) {
                own.push_back(message);
            }
        }
        EXPECT_EQ(own, (std::vector<std::string>{"sleep manager started", "sleep manager stopped",
                                                 "sleep manager stay awake update stopped"}));
    }
}

}  // namespace
}  // namespace sorvik::gateway::sleep
