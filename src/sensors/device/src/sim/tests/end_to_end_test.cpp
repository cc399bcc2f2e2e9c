// The default devices document with the simulator enabled, published into a real vault
// on its own thread: every device is added, its update patches give the next document,
// and it is removed when the simulator stops.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <sorvik/device/sim/manager.hpp>
#include <sorvik/device/sim/utils.hpp>
#include <sorvik/gateway/mqtt/null_manager.hpp>
#include <sorvik/gateway/vault/manager.hpp>
#include <sorvik/gateway/ws/null_manager.hpp>
#include <sorvik/test_support/time_scale.hpp>

namespace sorvik::device::sim::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// One thread running one io_context, as each manager has in the program.
struct pool {
    // Members are initialised in declaration order, so the guard exists before the thread calls
    // run(). Without it run() could find no work and return before anything was posted.
    pool() : guard{context.get_executor()}, thread{[this] { context.run(); }} {}
    ~pool() { join(); }
    void join() {
        // Dropping the guard lets run() return once the remaining work is done; queued handlers
        // still run, they are not discarded. The joinable() check allows an explicit join() to be
        // followed by the one in the destructor.
        guard.reset();
        if (thread.joinable()) {
            thread.join();
        }
    }
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::thread thread;
};

// Records what the simulator hands the vault, then forwards it to the real vault.
struct tee {
    std::uint8_t default_unit(std::uint8_t unit) const { return target->default_unit(unit); }
    void add(const std::string& serial, const std::string& interface, const std::string& model, const json& device,
             const json& product, const json& exhaustive_device, const json& exhaustive_product) {
        {
            // The lock covers only the record and is released before the call is forwarded, so the
            // tee's mutex is never held while the vault works.
            std::lock_guard lock{mutex};
            added[serial] = exhaustive_device;
        }
        target->add(serial, interface, model, device, product, exhaustive_device, exhaustive_product);
    }
    void update(const std::string& serial, const std::string& interface, const json& patch,
                const json& exhaustive_patch) {
        {
            std::lock_guard lock{mutex};
            // Patches are kept in call order, since each one builds on the document left by those
            // before it.
            patches[serial].push_back(exhaustive_patch);
        }
        target->update(serial, interface, patch, exhaustive_patch);
    }
    void remove(const std::string& serial, const std::string& interface) { target->remove(serial, interface); }

    std::shared_ptr<gateway::vault::manager> target;
    std::mutex mutex;
    std::map<std::string, json> added;
    std::map<std::string, std::vector<json>> patches;
};

TEST(sim_end_to_end, default_devices_publish_into_the_vault) {
    // Configuration as the direct poller reads it, simulator enabled.
    json config;
    config["direct"]["service"]["sim"]["enable"] = true;
    config["direct"]["service"]["sim"]["devices"] = utils::default_devices();
    const auto& devices = config["direct"]["service"]["sim"]["devices"];
    ASSERT_TRUE(utils::validate_settings(500ms, 25ms, 50ms, 0.2, 30000ms, devices));

    pool vault_pool;
    pool sim_pool;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<json> events;
    auto ws = std::make_shared<gateway::ws::null_manager>();
    // The test thread reads events while the pools are running, so both sides take the mutex until
    // the pools are joined.
    ws->on_message = [&](const json& document) {
        std::lock_guard lock{mutex};
        events.push_back(document);
        changed.notify_all();
    };
    auto vault = std::make_shared<gateway::vault::manager>(vault_pool.context.get_executor(), "direct", config);
    ASSERT_TRUE(vault->init(255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                            std::make_shared<gateway::mqtt::null_manager>(), ws));
    auto recorder = std::make_shared<tee>();
    recorder->target = vault;

    // Ticks come every 25 ms and values are published every 50 ms. Were the simulator disabled in
    // the configuration, the manager would get an empty object and have no devices.
    auto sim = std::make_shared<manager>(
        sim_pool.context.get_executor(), 10, 1ms, 500ms, 25ms, 50ms,
        config["direct"]["service"]["sim"]["enable"].get<bool>() ? devices : json::object(), 101325.0, 8, 0.2, 30000ms);
    ASSERT_TRUE(sim->init(vault::handle::manager{recorder}));
    ASSERT_TRUE(sim->start());

    // Takes no lock itself: the caller must hold the mutex. The wait below does, as a condition
    // variable evaluates its predicate with the lock held.
    auto updates_of = [&](const std::string& serial) {
        std::size_t n = 0;
        for (const auto& e : events) {
            n += e["type"] == "update_value" && e["serial"] == serial ? 1 : 0;
        }
        return n;
    };
    {
        std::unique_lock lock{mutex};
        // Waits for both devices, as their clients tick independently. Three updates each make the
        // replay below run over several consecutive patches.
        const bool enough = changed.wait_for(lock, sorvik::test_support::scaled(10s),
                                             [&] { return updates_of("SIM0001") >= 3 && updates_of("SIM0002") >= 3; });
        ASSERT_TRUE(enough) << "no live values within 10 s";
    }
    const auto stored = vault->usb_devices();
    EXPECT_TRUE(stored.contains("SIM0001"));
    EXPECT_TRUE(stored.contains("SIM0002"));

    // The order matters. The simulator's thread must still run to carry out the stop, and the
    // vault's thread must outlast it to take in the removals. Once both are joined nothing else
    // touches events or the recorder, so the rest reads them without locks.
    sim->stop();
    sim_pool.join();
    vault_pool.join();

    for (const std::string serial : {"SIM0001", "SIM0002"}) {
        SCOPED_TRACE(serial);
        std::vector<json> own;
        for (const auto& e : events) {
            if (e["serial"] == serial) {
                own.push_back(e);
            }
        }
        // One add, at least three updates and one removal make five events.
        ASSERT_GE(own.size(), 5U);
        EXPECT_EQ(own.front()["type"], "add_event");
        EXPECT_EQ(own.back()["type"], "remove_event");
        EXPECT_EQ(own.front()["exhaustive_devices"], recorder->added[serial]);

        // Replaying the patches on the added document gives each update's channels.
        json document = recorder->added[serial];
        const auto& patches = recorder->patches[serial];
        // All events but the first and the last must be updates, one for each patch handed over:
        // with 5 events there are 3 patches. This also keeps the index i + 1 below in range.
        ASSERT_EQ(patches.size(), own.size() - 2);
        for (std::size_t i = 0; i < patches.size(); ++i) {
            document = document.patch(patches[i]);
            ASSERT_EQ(own[i + 1]["type"], "update_value");
            // Patch i belongs to event i + 1, because event 0 is the add. The document carries
            // over from one round to the next, so a lost or reordered patch shows up as a mismatch
            // from there on.
            EXPECT_EQ(own[i + 1]["exhaustive_devices"]["channels"], document["channels"]) << "update " << i;
        }
    }
    const auto channels_of_wen = recorder->added["SIM0002"]["channel_list"];
    EXPECT_EQ(channels_of_wen.size(), 7U);
    EXPECT_EQ(vault->usb_devices(), json::object()) << "both withdrawn when stopped";
}

}  // namespace
}  // namespace sorvik::device::sim::testing
