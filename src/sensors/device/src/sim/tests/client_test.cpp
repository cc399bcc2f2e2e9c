/*
 * Drives a simulated client by hand and checks the calls it makes to a recording vault and the
 * lines it logs. The io_context is not run and clients start an hour ahead, so each publication
 * comes from a test's own tick() call. Steady and wall times are built from fixed starting points,
 * which makes the publish grid and the timestamps exact. The tests cover the order of add, update
 * and remove, late ticks, wall-clock steps, and virtual channels computed from real ones.
 */
#include <chrono>
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <sorvik/device/sim/client.hpp>
#include <sorvik/device/sim/utils.hpp>

#include "sorvik/test_support/log_capture.hpp"
#include "recording_vault.hpp"

namespace sorvik::device::sim::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using sys = std::chrono::system_clock;

class sim_client : public ::testing::Test {
protected:
    // The serial must be one that default_devices() holds, SIM0001 or SIM0002; another would give
    // the client a null definition. Ticks are 25 ms and publications 50 ms apart, which the times
    // in the tests rely on.
    std::shared_ptr<client> make(const std::string& serial) {
        return std::make_shared<client>(context.get_executor(), handle_of(vault), serial,
                                        utils::default_devices()[serial], 10, 1ms, 25ms, 50ms, 101325.0, 8, 0.2,
                                        30000ms);
    }
    // Starts far in the future: the timer never fires, the test drives tick() itself.
    static std::chrono::steady_clock::time_point later() { return std::chrono::steady_clock::now() + 1h; }

    asio::io_context context;
    std::shared_ptr<recording_vault> vault = std::make_shared<recording_vault>();
    test_support::log_capture log;
    // A tick `after` the first on the steady clock; the wall clock reads `wall`
    // more than that (a step of it).
    static void tick(client& c, std::chrono::steady_clock::duration after, sys::duration wall = {}) {
        // The two clocks can be moved apart: `after` 350 ms with `wall` 1 h gives 100 h + 350 ms
        // on the steady clock and 01:00:00.350 on the wall clock.
        c.tick(std::chrono::steady_clock::time_point{} + 100h + after,
               sys::time_point{std::chrono::sys_days{std::chrono::year{2024} / 1 / 1}} + after + wall);
    }
};

// Follows one client through its grid of 50 ms steps: 0, 50, then from a late tick at 230 to 250,
// 300 and 350.
TEST_F(sim_client, first_tick_adds_then_updates_follow_the_publish_grid) {
    auto c = make("SIM0001");
    ASSERT_TRUE(c->start(later()));
    EXPECT_FALSE(c->start(later())) << "second start refused silently";
    EXPECT_EQ(log.count_containing(
                  "sim client(SIM0001): started model(VCP-HOB300) tick_interval(25ms) publish_interval(50ms)"),
              1U);

    tick(*c, 0ms);
    ASSERT_THAT(vault->kinds(), ElementsAre("add"));
    const auto& added = vault->calls[0];
    EXPECT_EQ(added.serial, "SIM0001");
    EXPECT_EQ(added.interface, "usbvarek");
    EXPECT_EQ(added.model, "VCP-HOB300");
    EXPECT_EQ(added.device["info"]["serial"], "SIM0001");
    EXPECT_EQ(added.device["channels"]["temperature"]["value"]["timestamp"], "2024-01-01T00:00:00.000Z");
    // The exhaustive document carries the same reading twice, as value and as uncalibrated_value.
    EXPECT_EQ(added.exhaustive_device["channels"]["temperature"]["uncalibrated_value"],
              added.device["channels"]["temperature"]["value"]);
    EXPECT_EQ(added.product["model"], "VCP-HOB300/v1");
    EXPECT_EQ(log.count_containing("sim client(SIM0001): published to vault model(VCP-HOB300)"), 1U);

    tick(*c, 25ms);
    tick(*c, 49ms);
    EXPECT_EQ(vault->calls.size(), 1U) << "a tick before the next 50 ms step publishes nothing";
    tick(*c, 50ms);
    ASSERT_THAT(vault->kinds(), ElementsAre("add", "update"));
    // One channel gives one operation in the plain patch and two in the exhaustive one.
    EXPECT_EQ(vault->calls[1].patch.size(), 1U);
    EXPECT_EQ(vault->calls[1].exhaustive_patch.size(), 2U);
    EXPECT_EQ(c->publish_count(), 2U);

    // 130 ms late: one publication, the grid moves to the next step after now.
    tick(*c, 230ms);
    EXPECT_EQ(vault->calls.size(), 3U);
    EXPECT_EQ(c->publish_count(), 3U) << "simulated time advances by one interval only";
    tick(*c, 249ms);
    EXPECT_EQ(vault->calls.size(), 3U);
    tick(*c, 250ms);
    EXPECT_EQ(vault->calls.size(), 4U);

    // The wall clock set back ten minutes, then forward an hour: publications keep
    // their pace on the steady clock, each stamped with the wall clock's time.
    tick(*c, 299ms, -10min);
    EXPECT_EQ(vault->calls.size(), 4U);
    tick(*c, 300ms, -10min);
    ASSERT_EQ(vault->calls.size(), 5U);
    // Midnight plus 300 ms, less ten minutes, falls on the last day of 2023.
    EXPECT_EQ(vault->calls[4].exhaustive_patch[0]["value"]["timestamp"], "2023-12-31T23:50:00.300Z");
    tick(*c, 350ms, 1h);
    ASSERT_EQ(vault->calls.size(), 6U);
    EXPECT_EQ(vault->calls[5].exhaustive_patch[0]["value"]["timestamp"], "2024-01-01T01:00:00.350Z");
    // The step due is 400 ms; the wall clock being an hour ahead has no part in that.
    tick(*c, 399ms, 1h);
    EXPECT_EQ(vault->calls.size(), 6U) << "a step forward does not hurry the next publication";
    EXPECT_EQ(c->publish_count(), 6U);
}

// stop() clears the published state and the grid but not the publication count.
TEST_F(sim_client, stop_withdraws_and_the_next_start_adds_again) {
    auto c = make("SIM0001");
    ASSERT_TRUE(c->start(later()));
    tick(*c, 0ms);
    tick(*c, 50ms);
    c->stop();
    EXPECT_THAT(vault->kinds(), ElementsAre("add", "update", "remove"));
    EXPECT_EQ(vault->calls[2].interface, "usbvarek");
    EXPECT_EQ(log.count_containing("sim client(SIM0001): withdrawn from vault"), 1U);
    c->stop();
    EXPECT_EQ(log.count_containing("sim client(SIM0001): stopped"), 1U) << "stopping a stopped client logs nothing";

    ASSERT_TRUE(c->start(later()));
    // The first tick after a restart publishes at once, whatever its time, and as an add, since
    // the device was removed.
    tick(*c, 10s);
    EXPECT_THAT(vault->kinds(), ElementsAre("add", "update", "remove", "add"));
    EXPECT_EQ(c->publish_count(), 3U) << "signals continue, they do not restart at t = 0";
}

// With no tick there is nothing to withdraw, so the stop is logged but no remove is sent.
TEST_F(sim_client, stop_before_any_publication_makes_no_vault_call) {
    auto c = make("SIM0002");
    ASSERT_TRUE(c->start(later()));
    c->stop();
    EXPECT_TRUE(vault->calls.empty());
    EXPECT_EQ(log.count_containing("withdrawn"), 0U);
    EXPECT_EQ(log.count_containing("sim client(SIM0002): stopped"), 1U);
}

// Leaving the inner block drops the only shared pointer, and the destructor then calls stop().
TEST_F(sim_client, destruction_withdraws_a_published_device) {
    {
        auto c = make("SIM0001");
        ASSERT_TRUE(c->start(later()));
        tick(*c, 0ms);
    }
    EXPECT_THAT(vault->kinds(), ElementsAre("add", "remove"));
}

// Three real channels and four virtual ones make the seven values; all are stamped from the one
// wall time passed to tick().
TEST_F(sim_client, wen420_publishes_seven_values_with_one_timestamp) {
    auto c = make("SIM0002");
    EXPECT_THAT(c->channel_keys(), ElementsAre("atmospheric_pressure", "temperature", "relative_humidity"));
    EXPECT_THAT(c->virtual_keys(), ElementsAre("dew_point", "humidex", "heat_index", "altitude"));
    ASSERT_TRUE(c->start(later()));
    tick(*c, 1234ms);
    ASSERT_EQ(vault->calls.size(), 1U);
    const auto& channels = vault->calls[0].device["channels"];
    ASSERT_EQ(channels.size(), 7U);
    for (const auto& [key, channel] : channels.items()) {
        EXPECT_EQ(channel["value"]["timestamp"], "2024-01-01T00:00:01.234Z") << key;
        EXPECT_TRUE(channel["value"]["magnitude"].is_number()) << key;
    }
    const double pressure = channels["atmospheric_pressure"]["value"]["magnitude"];
    EXPECT_GE(pressure, 98000);
    EXPECT_LE(pressure, 103000);
    EXPECT_EQ(channels["atmospheric_pressure"]["value"]["unit"], "Pa");
    // 1234 + 50 = 1284 ms is exactly the next step, because the grid starts at the first tick and
    // not at a round time.
    tick(*c, 1284ms);
    ASSERT_EQ(vault->calls.size(), 2U);
    EXPECT_EQ(vault->calls[1].patch.size(), 7U);
    EXPECT_EQ(vault->calls[1].exhaustive_patch.size(), 14U);
}

// The virtual-channel updaters refer into the client's own vectors. A rebuilt client
// must compute from its own values, never from a dropped client's memory (run under
// ASan once to make a stale reference fail loudly).
TEST_F(sim_client, rebuilt_client_computes_virtual_channels_from_its_own_values) {
    for (int round = 0; round < 5; ++round) {
        auto c = make("SIM0002");
        ASSERT_TRUE(c->start(later()));
        // The previous round's client left a remove call behind when it was reset; without the
        // clear, calls[0] would not be this round's add.
        vault->calls.clear();
        tick(*c, std::chrono::seconds{round});
        ASSERT_EQ(vault->calls.size(), 1U);
        const auto& channels = vault->calls[0].device["channels"];
        const double t = channels["temperature"]["value"]["magnitude"];
        const double rh = channels["relative_humidity"]["value"]["magnitude"];
        const double dew = channels["dew_point"]["value"]["magnitude"];
        // The small margin allows for readings held as float.
        EXPECT_LE(dew, t + 1e-3) << "dew point never above the air temperature";
        const double b = 17.62;
        const double l = 243.12;
        // The Magnus formula, worked out here independently from the published temperature and
        // humidity. At t = 20 and rh = 50, gamma is -0.693 + 1.339 = 0.646, and the dew point is
        // 243.12 * 0.646 / (17.62 - 0.646), about 9.3.
        const double gamma = std::log(rh / 100.0) + b * t / (l + t);
        EXPECT_NEAR(dew, l * gamma / (b - gamma), 0.5) << "round " << round;
        // Destroys this client before the next is built, so a stale reference would point at freed
        // or reused memory.
        c.reset();
    }
}

}  // namespace
}  // namespace sorvik::device::sim::testing
