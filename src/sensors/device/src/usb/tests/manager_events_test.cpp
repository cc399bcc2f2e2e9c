// How the USB manager waits for libusb: on its descriptors where libusb has
// them (no event handling while nothing completes), with timed passes where it
// has none, and what a stop leaves behind: no transfer in flight, and no
// context kept alive by a device client that someone still holds.

#include <gtest/gtest.h>

#include <libusb.h>

#include <asio/io_context.hpp>

#include <sorvik/device/usb/manager.hpp>
#include <sorvik/gateway/mqtt/null_manager.hpp>
#include <sorvik/gateway/vault/manager.hpp>
#include <sorvik/gateway/ws/null_manager.hpp>

#include "usb_manager_support.hpp"
#include <sorvik/test_support/time_scale.hpp>

namespace sorvik::device::usb::testing {
namespace {

using sorvik::usb_sim::fault;
using sorvik::usb_sim::fault_kind;

class manager_events_test : public ::testing::Test {
protected:
    void SetUp() override {
        bus().reset();
        ws = std::make_shared<gateway::ws::null_manager>();
        ws->on_message = [this](const json& document) {
            if (document["type"] == "update_value") {
                ++updates;
            }
        };
        vault = std::make_shared<gateway::vault::manager>(io.get_executor(), "direct", json::object());
        ASSERT_TRUE(vault->init(255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                                std::make_shared<gateway::mqtt::null_manager>(), ws));
        contexts_before = bus().live_contexts();
    }

    void TearDown() override {
        if (usb) {
            usb->stop();
            run_until([&] { return log.count_containing("USB manager executor stopped") > 0; });
            usb.reset();
        }
        run_for(5ms);
    }

    static sorvik::usb_sim::bus& bus() { return sorvik::usb_sim::bus::instance(); }

    // Poll every 60 ms, libusb events every 2 ms (passes of at most 20 ms).
    void start_manager() {
        usb = std::make_shared<manager>(io.get_executor(), io.get_executor(), 10, 1ms, 3, 60ms, 100ms, 50ms, 10ms, 5ms,
                                        2ms, 20ms, 0us, false, 101325.0);
        ASSERT_TRUE(usb->init(vault));
        ASSERT_TRUE(usb->start());
    }

    void run_for(std::chrono::milliseconds time) {
        io.restart();
        io.run_for(time);
    }

    bool run_until(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + sorvik::test_support::scaled(10s);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            run_for(2ms);
        }
        return true;
    }

    bool ready(const std::string& serial) {
        auto c = usb->find_client(serial);
        return c && c->ready();
    }

    std::size_t completed_transfers() {
        std::size_t n = 0;
        for (const auto& t : bus().transfers()) {
            n += t.completed ? 1 : 0;
        }
        return n;
    }

    // Runs a sensor answering after 2 ms until `polls` updates arrived; gives
    // the libusb event-handling calls and the transfers completed meanwhile.
    std::pair<std::uint64_t, std::size_t> poll_for_a_while(int polls) {
        bus().set_latency(2ms);
        bus().plug(weather_sensor("E700001"));
        start_manager();
        EXPECT_TRUE(run_until([&] { return ready("E700001") && updates > 0; }));
        const auto calls_before = bus().handle_events_calls();
        const auto updates_before = updates;
        bus().clear_transfers();
        EXPECT_TRUE(run_until([&] { return updates >= updates_before + polls; }));
        return {bus().handle_events_calls() - calls_before, completed_transfers()};
    }

    sorvik::test_support::log_capture log;
    asio::io_context io;
    std::shared_ptr<gateway::ws::null_manager> ws;
    std::shared_ptr<gateway::vault::manager> vault;
    std::shared_ptr<manager> usb;
    int updates = 0;
    std::int64_t contexts_before = 0;
};

TEST_F(manager_events_test, libusb_is_called_only_when_a_completion_is_ready) {
    const auto [calls, completed] = poll_for_a_while(3);
    EXPECT_TRUE(usb->watching_events());
    ASSERT_GT(completed, 0u);
    // Each call delivers at least one completion; a pass for queued commands
    // that meets a transfer still in flight may add one call now and then.
    EXPECT_LE(calls, completed + 3) << "completed " << completed;
}

TEST_F(manager_events_test, a_wake_up_with_nothing_in_flight_is_drained_once_and_then_idles) {
    // No device at all: libusb's own wake-up event is the only thing that can
    // make its descriptor ready. Unless a libusb call drains it, the watch
    // wakes again at once, forever.
    start_manager();
    ASSERT_TRUE(run_until([&] { return usb->watching_events(); }));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        bus().wake();
        ASSERT_TRUE(run_until([&] { return !bus().wake_pending(); }));
        const auto calls_before = bus().handle_events_calls();
        run_for(300ms);
        // A pass per detection or details tick would be a few dozen; a spin
        // is tens of thousands.
        EXPECT_LT(bus().handle_events_calls() - calls_before, 200u);
    }
    EXPECT_EQ(bus().pending_transfers(), 0u);

    // Idle as it is (no detail pass has had anything to examine for a while),
    // it still takes in a sensor plugged now.
    bus().plug(weather_sensor("E700004"));
    EXPECT_TRUE(run_until([&] { return ready("E700004") && updates > 0; }));
}

TEST_F(manager_events_test, without_descriptors_timed_passes_pump_as_before) {
    bus().disable_pollfds();
    const auto [calls, completed] = poll_for_a_while(3);
    EXPECT_FALSE(usb->watching_events());
    ASSERT_GT(completed, 0u);
    // The 0 us libusb timeout polls while the device takes its 2 ms.
    EXPECT_GT(calls, completed);
}

TEST_F(manager_events_test, a_client_held_across_stop_keeps_no_context_alive) {
    bus().plug(weather_sensor("E700002"));
    start_manager();
    ASSERT_TRUE(run_until([&] { return ready("E700002") && updates > 0; }));
    auto held = usb->find_client("E700002");
    std::weak_ptr<sorvik::protocol::usb::context> context_watch = usb->usb_context();
    EXPECT_EQ(bus().live_contexts(), contexts_before + 1);

    usb->stop();
    ASSERT_TRUE(run_until([&] { return log.count_containing("USB manager executor stopped") == 1; }));
    usb.reset();
    ASSERT_TRUE(run_until([&] { return context_watch.expired(); }));
    EXPECT_EQ(bus().live_contexts(), contexts_before);  // libusb_exit ran

    // The held client is stopped and stays harmless.
    EXPECT_FALSE(held->started());
    held->get_data();
    held->request_asc();
    run_for(10ms);
    held.reset();
    EXPECT_EQ(bus().pending_transfers(), 0u);
}

TEST_F(manager_events_test, stop_cancels_a_transfer_that_never_completes) {
    bus().plug(weather_sensor("E700003"));
    start_manager();
    ASSERT_TRUE(run_until([&] { return ready("E700003") && updates > 0; }));
    const auto transfers_before = bus().live_transfers();
    bus().clear_transfers();
    bus().inject("E700003", fault(fault_kind::hang, 0x10, 1000));
    ASSERT_TRUE(run_until([&] {
        const auto wire = bus().transfers("E700003");
        return std::any_of(wire.begin(), wire.end(), [](const auto& t) { return t.b_request == 0x10; });
    }));
    run_for(5ms);  // whatever else was in flight completes
    std::weak_ptr<sorvik::protocol::usb::context> context_watch = usb->usb_context();

    usb->stop();
    ASSERT_TRUE(run_until([&] { return log.count_containing("USB manager executor stopped") == 1; }));
    EXPECT_GE(bus().cancel_calls(), 1u);
    EXPECT_EQ(bus().pending_transfers(), 0u);
    bool cancelled = false;
    for (const auto& t : bus().transfers("E700003")) {
        cancelled = cancelled || (t.completed && t.status == LIBUSB_TRANSFER_CANCELLED);
    }
    EXPECT_TRUE(cancelled);
    EXPECT_LE(bus().live_transfers(), transfers_before);
    usb.reset();
    EXPECT_TRUE(run_until([&] { return context_watch.expired(); }));
    EXPECT_EQ(bus().live_contexts(), contexts_before);
}

}  // namespace
}  // namespace sorvik::device::usb::testing
