#include <chrono>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <sorvik/device/sim/client.hpp>
#include <sorvik/device/sim/manager.hpp>
#include <sorvik/device/sim/utils.hpp>

#include "log_capture.hpp"
#include "recording_vault.hpp"

namespace sorvik::device::sim::testing {
namespace {

using namespace std::chrono_literals;

class sim_manager : public ::testing::Test {
protected:
    std::shared_ptr<manager> make(const json& devices) {
        return std::make_shared<manager>(context.get_executor(), 10, 1ms, 500ms, 25ms, 50ms, devices, 101325.0, 8,
                                         0.2, 30000ms);
    }
    void run_ready() {
        context.restart();
        context.poll();
    }

    asio::io_context context;
    std::shared_ptr<recording_vault> vault = std::make_shared<recording_vault>();
    common::testing::log_capture log;
};

TEST_F(sim_manager, start_needs_init_and_happens_once) {
    auto m = make(json::object());
    EXPECT_FALSE(m->start());
    EXPECT_EQ(log.count_containing("sim manager is not initialized"), 1U);
    EXPECT_TRUE(m->init(handle_of(vault)));
    EXPECT_FALSE(m->init(handle_of(vault)));
    EXPECT_EQ(log.count_containing("sim manager: initialized"), 1U);
    EXPECT_TRUE(m->start());
    EXPECT_FALSE(m->start());
    EXPECT_EQ(log.count_containing("sim manager: started with 0 configured device(s)"), 1U);
    run_ready();
    EXPECT_TRUE(m->clients().empty());
    m->stop();
    run_ready();
}

TEST_F(sim_manager, first_sweep_adds_the_default_devices_in_serial_order) {
    auto m = make(utils::default_devices());
    ASSERT_TRUE(m->init(handle_of(vault)));
    ASSERT_TRUE(m->start());
    EXPECT_EQ(log.count_containing("sim manager: started with 2 configured device(s)"), 1U);
    run_ready();
    const auto messages = log.messages();
    std::vector<std::string> added;
    for (const auto& message : messages) {
        if (message.rfind("sim manager: added client", 0) == 0) {
            added.push_back(message);
        }
    }
    EXPECT_EQ(added, (std::vector<std::string>{"sim manager: added client serial(SIM0001)",
                                               "sim manager: added client serial(SIM0002)"}));
    ASSERT_EQ(m->clients().size(), 2U);
    for (const auto& [serial, c] : m->clients()) {
        EXPECT_TRUE(c->running()) << serial;
    }

    // Within one tick interval both clients have ticked and published their add.
    context.restart();
    context.run_for(120ms);
    EXPECT_GE(vault->calls.size(), 2U);

    m->stop();
    m->stop();
    run_ready();
    EXPECT_EQ(log.count_containing("sim manager: stopped"), 1U) << "two stops post one stop";
    EXPECT_TRUE(m->clients().empty());
    std::size_t removes = 0;
    for (const auto& call : vault->calls) {
        removes += call.kind == "remove" ? 1 : 0;
    }
    EXPECT_EQ(removes, 2U);

    // Started again: the first sweep recreates both clients.
    vault->calls.clear();
    ASSERT_TRUE(m->start());
    run_ready();
    EXPECT_EQ(m->clients().size(), 2U);
    context.restart();
    context.run_for(120ms);
    std::size_t adds = 0;
    for (const auto& call : vault->calls) {
        adds += call.kind == "add" ? 1 : 0;
    }
    EXPECT_EQ(adds, 2U);
    m->stop();
    run_ready();
}

TEST_F(sim_manager, an_unbuildable_definition_is_reported_not_thrown) {
    json devices{{"SIM0009", {{"model", "VCP-WEN420"}, {"channels", json::object()}}}};
    auto m = make(devices);
    ASSERT_TRUE(m->init(handle_of(vault)));
    ASSERT_TRUE(m->start());
    EXPECT_NO_THROW(run_ready());
    EXPECT_EQ(log.count_containing("sim manager: cannot create client with serial(SIM0009)"), 1U);
    EXPECT_TRUE(m->clients().empty());
    m->stop();
    run_ready();
}

TEST_F(sim_manager, destruction_stops_the_remaining_clients) {
    {
        auto m = make(utils::default_devices());
        ASSERT_TRUE(m->init(handle_of(vault)));
        ASSERT_TRUE(m->start());
        run_ready();
        context.restart();
        context.run_for(120ms);
        ASSERT_GE(vault->calls.size(), 2U);
        // Dropped without stop: only the destructor withdraws the devices. The pool
        // would be joined first in the program; here nothing runs the context any more.
        vault->calls.clear();
    }
    context.restart();
    context.poll();
    std::size_t removes = 0;
    for (const auto& call : vault->calls) {
        removes += call.kind == "remove" ? 1 : 0;
    }
    EXPECT_EQ(removes, 2U);
}

}  // namespace
}  // namespace sorvik::device::sim::testing
