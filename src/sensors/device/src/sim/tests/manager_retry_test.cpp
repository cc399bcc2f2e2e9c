// A client that cannot start stays configured and is retried at every sweep.

#include <chrono>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <sorvik/device/sim/client.hpp>
#include <sorvik/device/sim/manager.hpp>
#include <sorvik/device/sim/utils.hpp>

#include "sorvik/test_support/log_capture.hpp"
#include "recording_vault.hpp"
#include <sorvik/test_support/time_scale.hpp>

namespace sorvik::device::sim::testing {
namespace {

using namespace std::chrono_literals;

TEST(sim_manager_retry, a_client_that_fails_to_start_is_retried_each_sweep) {
    asio::io_context context;
    auto vault = std::make_shared<recording_vault>();
    // The capture includes info lines, so the check that no client was reported as added can see
    // such a line.
    test_support::log_capture log{common::log::info};
    // A tick interval of 0 is refused by the client's timer, so every start fails.
    json devices{{"SIM0001", utils::default_devices()["SIM0001"]}};
    // Sweeps come every 5 ms, so several retries fit well within the time limit below.
    auto m =
        std::make_shared<manager>(context.get_executor(), 10, 1ms, 5ms, 0ms, 50ms, devices, 101325.0, 8, 0.2, 30000ms);
    ASSERT_TRUE(m->init(handle_of(vault)));
    ASSERT_TRUE(m->start());

    const auto limit = std::chrono::steady_clock::now() + sorvik::test_support::scaled(3s);
    // Two retries are awaited, since one alone would not show that retrying goes on. When the time
    // runs out the loop just ends and the expectations below report the failure.
    while (log.count_containing("sim manager: failed to restart client with serial(SIM0001)") < 2 &&
           std::chrono::steady_clock::now() < limit) {
        // A context that has run out of work stays stopped, and run_for() would return at once
        // without this.
        context.restart();
        context.run_for(10ms);
    }
    // Only the first attempt is logged as a start; later sweeps find the client already present
    // and log a restart instead.
    EXPECT_EQ(log.count_containing("sim manager: failed to start client with serial(SIM0001)"), 1U);
    EXPECT_GE(log.count_containing("sim manager: failed to restart client with serial(SIM0001)"), 2U);
    EXPECT_EQ(log.count_containing("sim manager: added client"), 0U);
    ASSERT_EQ(m->clients().size(), 1U) << "kept for the next sweep";
    EXPECT_FALSE(m->clients().begin()->second->running());
    EXPECT_TRUE(vault->calls.empty());

    // The stop takes effect on the executor, so the context must run once more before the clients
    // are gone.
    m->stop();
    context.restart();
    context.poll();
    EXPECT_TRUE(m->clients().empty());
}

}  // namespace
}  // namespace sorvik::device::sim::testing
