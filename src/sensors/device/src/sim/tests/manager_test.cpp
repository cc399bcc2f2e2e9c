/*
 * Drives the manager through its life on a context that the test thread itself runs, so handlers
 * execute only inside run_ready() or run_until(). The manager must be initialised before it
 * starts; its first sweep then creates the clients, whose ticks publish into a recording vault.
 * Tests judge the outcome by the log lines, the client table and the recorded calls. Because
 * stopping also goes through the executor, a test runs the context again before it looks at the
 * result.
 */
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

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

class sim_manager : public ::testing::Test {
protected:
    // Ticks are 25 ms and sweeps 500 ms apart, so clients are normally created by the first sweep
    // and tick many times before the next.
    std::shared_ptr<manager> make(const json& devices) {
        return std::make_shared<manager>(context.get_executor(), 10, 1ms, 500ms, 25ms, 50ms, devices, 101325.0, 8, 0.2,
                                         30000ms);
    }
    // Runs what is ready. Bounded: on a starved machine the clients' timers fall
    // due again while earlier handlers run, and a plain poll() would never return.
    void run_ready() {
        // Clears the stopped state left when an earlier run found no more work; otherwise
        // poll_one() would return 0 at once.
        context.restart();
        const auto limit = std::chrono::steady_clock::now() + sorvik::test_support::scaled(1s);
        while (context.poll_one() > 0 && std::chrono::steady_clock::now() < limit) {}
    }
    // Runs the executor until done() holds or a generous bound passes (a
    // loaded machine may run the timers late).
    void run_until(const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + sorvik::test_support::scaled(10s);
        context.restart();
        while (!done() && std::chrono::steady_clock::now() < limit) {
            // Waits at most 20 ms for one handler, so the condition and the time limit are looked
            // at again even when no timer fires.
            context.run_one_for(20ms);
        }
    }
    std::size_t count_of(const std::string& kind) const {
        std::size_t n = 0;
        for (const auto& call : vault->calls) {
            n += call.kind == kind ? 1 : 0;
        }
        return n;
    }

    // Declared in the fixture so that it outlives the managers, which the tests hold in local
    // variables and which use its executor.
    asio::io_context context;
    std::shared_ptr<recording_vault> vault = std::make_shared<recording_vault>();
    // The fixture is built anew for each test, so the message counts start from zero.
    test_support::log_capture log;
};

TEST_F(sim_manager, start_needs_init_and_happens_once) {
    auto m = make(json::object());
    EXPECT_FALSE(m->start());
    EXPECT_EQ(log.count_containing("sim manager is not initialized"), 1U);
    EXPECT_TRUE(m->init(handle_of(vault)));
    // A second init is refused and leaves no second log line, as the count below confirms.
    EXPECT_FALSE(m->init(handle_of(vault)));
    EXPECT_EQ(log.count_containing("sim manager: initialized"), 1U);
    EXPECT_TRUE(m->start());
    EXPECT_FALSE(m->start());
    // Of three calls to start, one came too early and one too late, so a single line is expected.
    EXPECT_EQ(log.count_containing("sim manager: started with 0 configured device(s)"), 1U);
    run_ready();
    EXPECT_TRUE(m->clients().empty());
    m->stop();
    run_ready();
}

TEST_F(sim_manager, clients_of_one_sweep_tick_at_whole_millisecond_offsets_from_each_other) {
    // Offsets are whole milliseconds from one instant, so clients that drew the same
    // offset share their ticks and never start more than one tick apart.
    json devices = json::object();
    // Forty clients on the at most 26 whole-millisecond offsets from 0 to 25 must share some of
    // them, so the case of equal offsets is covered on every run.
    for (int i = 0; i < 40; ++i) {
        devices["SIM" + std::to_string(3000 + i)] = utils::default_devices().at("SIM0002");
    }
    auto m = make(devices);
    ASSERT_TRUE(m->init(handle_of(vault)));
    // The instant the offsets are counted from is not visible here, but it lies between before and
    // after. This gives the bounds checked below: no tick earlier than before, none later than
    // after plus one tick interval.
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(m->start());
    run_ready();
    const auto after = std::chrono::steady_clock::now();
    ASSERT_EQ(m->clients().size(), 40U);
    auto earliest = std::chrono::steady_clock::time_point::max();
    auto latest = std::chrono::steady_clock::time_point::min();
    for (const auto& [serial, c] : m->clients()) {
        earliest = std::min(earliest, c->first_tick());
        latest = std::max(latest, c->first_tick());
    }
    EXPECT_GE(earliest, before);
    EXPECT_LE(latest, after + 25ms);
    EXPECT_LE(latest - earliest, 25ms);
    for (const auto& [serial, c] : m->clients()) {
        SCOPED_TRACE(serial);
        // Measured from the earliest client and not from before, which is no whole number of
        // milliseconds away from the common instant. A remainder would mean that a client took its
        // own reading of the clock.
        EXPECT_EQ((c->first_tick() - earliest) % std::chrono::milliseconds(1), std::chrono::nanoseconds(0));
    }
    m->stop();
    run_ready();
}

TEST_F(sim_manager, first_sweep_adds_the_default_devices_in_serial_order) {
    auto m = make(utils::default_devices());
    ASSERT_TRUE(m->init(handle_of(vault)));
    ASSERT_TRUE(m->start());
    // Logged by start() itself, before the context has run; the clients appear only once the sweep
    // is executed.
    EXPECT_EQ(log.count_containing("sim manager: started with 2 configured device(s)"), 1U);
    run_ready();
    const auto messages = log.messages();
    std::vector<std::string> added;
    for (const auto& message : messages) {
        // With a start position of 0, rfind matches only at the beginning of the message, so this
        // is a prefix test.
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

    // Both clients tick and publish their add.
    run_until([&] { return count_of("add") >= 2; });
    EXPECT_GE(vault->calls.size(), 2U);
    // Further ticks may already have published updates, hence the lower bound on all calls above,
    // but each client adds its device only once.
    EXPECT_EQ(count_of("add"), 2U);

    m->stop();
    m->stop();
    run_ready();
    EXPECT_EQ(log.count_containing("sim manager: stopped"), 1U) << "two stops post one stop";
    EXPECT_TRUE(m->clients().empty());
    std::size_t removes = 0;
    for (const auto& call : vault->calls) {
        removes += call.kind == "remove" ? 1 : 0;
    }
    // One removal per client: the second stop must not withdraw the devices again.
    EXPECT_EQ(removes, 2U);

    // Started again: the first sweep recreates both clients.
    vault->calls.clear();
    // No new init is needed: stopping keeps the vault and the configured devices.
    ASSERT_TRUE(m->start());
    run_ready();
    EXPECT_EQ(m->clients().size(), 2U);
    run_until([&] { return count_of("add") >= 2; });
    EXPECT_EQ(count_of("add"), 2U);
    m->stop();
    run_ready();
}

TEST_F(sim_manager, an_unbuildable_definition_is_reported_not_thrown) {
    // The channels object is present but empty, which is not enough to build a client for this
    // model.
    json devices{{"SIM0009", {{"model", "VCP-WEN420"}, {"channels", json::object()}}}};
    auto m = make(devices);
    ASSERT_TRUE(m->init(handle_of(vault)));
    ASSERT_TRUE(m->start());
    // An exception thrown in the sweep would leave through the context's poll call, so this is
    // where it would surface.
    EXPECT_NO_THROW(run_ready());
    EXPECT_EQ(log.count_containing("sim manager: cannot create client with serial(SIM0009)"), 1U);
    // Nothing is kept for a definition that cannot be built, unlike a client that was created but
    // failed to start, which stays in the table for the next sweep.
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
        // A client must have published its add before there is a device to withdraw, so the test
        // waits for both.
        run_until([&] { return count_of("add") >= 2; });  // both published
        ASSERT_GE(vault->calls.size(), 2U);
        // Dropped without stop: only the destructor withdraws the devices. The pool
        // would be joined first in the program; here nothing runs the context any more.
        vault->calls.clear();
    }
    // Runs what the destroyed manager and its clients left in the queue. These handlers must cope
    // with their owners being gone and must not withdraw a device a second time.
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
