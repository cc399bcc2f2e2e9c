// What a stopped manager leaves behind: one protocol client per serial while it
// runs (re-plugging reuses it), none once its executor stop has run, and a
// context that is freed with the manager.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <sorvik/device/usb/manager.hpp>
#include <sorvik/gateway/mqtt/null_manager.hpp>
#include <sorvik/gateway/vault/manager.hpp>
#include <sorvik/gateway/ws/null_manager.hpp>

#include "usb_manager_support.hpp"
#include <sorvik/test_support/time_scale.hpp>

namespace sorvik::device::usb::testing {
namespace {

class manager_release_test : public ::testing::Test {
protected:
    void SetUp() override {
        bus().reset();
        vault = std::make_shared<gateway::vault::manager>(io.get_executor(), "direct", json::object());
        ASSERT_TRUE(vault->init(255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                                std::make_shared<gateway::mqtt::null_manager>(),
                                std::make_shared<gateway::ws::null_manager>()));
    }

    static sorvik::usb_sim::bus& bus() { return sorvik::usb_sim::bus::instance(); }

    bool run_until(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + sorvik::test_support::scaled(5s);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            io.restart();
            io.run_for(2ms);
        }
        return true;
    }

    asio::io_context io;
    std::shared_ptr<gateway::vault::manager> vault;
};

TEST_F(manager_release_test, stopped_manager_frees_its_context_and_clients) {
    sorvik::test_support::log_capture log;
    bus().plug(weather_sensor("E600001"));
    auto usb = std::make_shared<manager>(io.get_executor(), io.get_executor(), 10, 1ms, 3, 20ms, 100ms, 50ms, 10ms, 5ms,
                                         2ms, 20ms, 0us, false, 101325.0);
    ASSERT_TRUE(usb->init(vault));
    ASSERT_TRUE(usb->start());
    std::weak_ptr<sorvik::protocol::usb::context> context_watch = usb->usb_context();
    const auto ready = [&] {
        auto c = usb->find_client("E600001");
        return c && c->ready();
    };
    ASSERT_TRUE(run_until(ready));
    std::weak_ptr<client> client_watch = usb->find_client("E600001");

    // An unplug and re-plug reuse the client and its protocol client.
    for (int cycle = 0; cycle < 2; ++cycle) {
        bus().unplug("E600001");
        ASSERT_TRUE(run_until([&] { return !usb->find_client("E600001")->started(); }));
        bus().plug(weather_sensor("E600001"));
        ASSERT_TRUE(run_until(ready));
    }
    EXPECT_EQ(usb->usb_context()->client_count(), 1u);

    usb->stop();
    ASSERT_TRUE(run_until([&] { return log.count_containing("USB manager executor stopped") == 1; }));
    EXPECT_TRUE(client_watch.expired());
    EXPECT_EQ(usb->usb_context()->client_count(), 0u);
    usb.reset();
    // Work still queued on the executor (a scan's hand-over) may hold the
    // manager a little longer.
    EXPECT_TRUE(run_until([&] { return context_watch.expired(); }));
}

}  // namespace
}  // namespace sorvik::device::usb::testing
