// Documents produced by the real vault from simulated devices, fed through the decoder.

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <sorvik/device/sim/manager.hpp>
#include <sorvik/device/sim/utils.hpp>
#include <sorvik/gateway/mqtt/null_manager.hpp>
#include <sorvik/gateway/vault/manager.hpp>
#include <sorvik/gateway/ws/null_manager.hpp>

#include "poller_fixture.hpp"
#include "test_app.hpp"

namespace core = sorvik::view::core;
using namespace sorvik::view::core::testing;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// An io_context with one thread to run it. The work guard keeps run() from returning while there
// is nothing to do yet.
struct pool {
    pool() : guard{context.get_executor()}, thread{[this] { context.run(); }} {}
    ~pool() { join(); }
    // Dropping the guard does not cancel anything: run() returns once the remaining work is done,
    // so this waits for it. A second call does nothing, which lets the destructor follow an
    // explicit join().
    void join() {
        guard.reset();
        if (thread.joinable()) {
            thread.join();
        }
    }
    // Members are built in this order, and the order matters: the guard needs the context, and the
    // thread starts running it at once.
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::thread thread;
};

// Runs the default simulated devices into a real vault until each has a few updates,
// then stops them; returns every event document as compact text, in order.
std::vector<std::string> vault_event_texts() {
    const json devices = sorvik::device::sim::utils::default_devices();
    json config;
    config["direct"]["service"]["sim"]["enable"] = true;
    config["direct"]["service"]["sim"]["devices"] = devices;

    pool vault_pool;
    pool sim_pool;
    // Guards texts and updates, which the message callback fills while this thread waits on them.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> texts;
    std::map<std::string, int> updates;
    auto ws = std::make_shared<sorvik::gateway::ws::null_manager>();
    // The callback refers to locals of this function, so it must not run once they are gone; the
    // joins at the end see to that.
    ws->on_message = [&](const json& document) {
        std::lock_guard lock{mutex};
        texts.push_back(document.dump());
        if (document.value("type", "") == "update_value") {
            ++updates[document.value("serial", "")];
        }
        changed.notify_all();
    };
    auto vault = std::make_shared<sorvik::gateway::vault::manager>(vault_pool.context.get_executor(), "direct", config);
    EXPECT_TRUE(vault->init(255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                            std::make_shared<sorvik::gateway::mqtt::null_manager>(), ws));
    auto sim = std::make_shared<sorvik::device::sim::manager>(sim_pool.context.get_executor(), 10, 1ms, 500ms, 25ms,
                                                              50ms, devices, 101325.0, 8, 0.2, 30000ms);
    EXPECT_TRUE(sim->init(vault));
    EXPECT_TRUE(sim->start());
    {
        std::unique_lock lock{mutex};
        EXPECT_TRUE(changed.wait_for(lock, 20s, [&] {
            // The size is checked first, so that both entries exist before they are read. The wait
            // ends when the first two serials in key order have three updates each, or fails after
            // 20 seconds.
            return updates.size() >= 2 && updates.begin()->second >= 3 && std::next(updates.begin())->second >= 3;
        }));
    }
    // Order matters: the simulator stops, its pool finishes what is left, and only then is the
    // vault's pool drained, so the removals caused by stopping still reach texts. The pools were
    // declared before the mutex and the lists and would be destroyed after them, so their
    // destructors would join too late.
    sim->stop();
    sim_pool.join();
    vault_pool.join();
    std::lock_guard lock{mutex};
    return texts;
}

}  // namespace

TEST(vault_documents, decoder_accepts_what_the_vault_emits) {
    ensure_app();
    const std::vector<std::string> texts = vault_event_texts();
    ASSERT_FALSE(texts.empty());

    open_poller poller;
    signal_recorder recorder{&poller};
    std::size_t adds = 0;
    std::size_t updates = 0;
    std::size_t removes = 0;
    for (const std::string& text : texts) {
        const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
        // Text that does not parse to an object gives an empty one, so this also catches broken
        // JSON and prints it.
        ASSERT_FALSE(object.isEmpty()) << text;
        const QString type = object.value("type").toString();
        adds += type == "add_event";
        updates += type == "update_value";
        removes += type == "remove_event";
        poller.dispatch(object);
        if (type == "add_event") {
            // Look at each device before the updates and the removal change it.
            poller.on_repeat_tick();
        }
    }
    poller.on_repeat_tick();
    EXPECT_GE(adds, 2u);
    // Two devices with three updates each, as the collecting function waited for.
    EXPECT_GE(updates, 6u);
    // Stopping the simulator must withdraw each device it announced.
    EXPECT_EQ(removes, adds);

    const auto added = recorder.named("device_added");
    ASSERT_EQ(added.size(), adds);
    for (const auto& r : added) {
        const core::device_info& info = r.device;
        SCOPED_TRACE(info.serial.toStdString());
        EXPECT_FALSE(info.product.isEmpty());
        ASSERT_FALSE(info.channels.isEmpty());
        for (qsizetype i = 0; i < info.channels.size(); ++i) {
            const core::channel_info& channel = info.channels[i];
            // The id is built from the serial and the position in the list, so this also proves
            // that the decoder kept the channel order.
            EXPECT_EQ(channel.id, core::make_channel_id(info.serial, static_cast<int>(i)));
            EXPECT_FALSE(channel.key.isEmpty());
            EXPECT_FALSE(channel.label.isEmpty());
        }
    }
    // Live values arrived for every device, each list whole pairs in channel order, and
    // most readings valid with a unit.
    std::size_t valid = 0;
    std::size_t total = 0;
    for (const auto& r : recorder.named("channels_updated")) {
        // Must end the test when it fails, since the loop below reads the entry at i + 1.
        ASSERT_EQ(r.snapshots.size() % 2, 0);
        for (qsizetype i = 0; i < r.snapshots.size(); i += 2) {
            EXPECT_EQ(r.snapshots[i + 1].channel_id, r.snapshots[i].channel_id + "_nc");
            EXPECT_TRUE(r.snapshots[i].channel_id.startsWith(r.serial + ":"));
            total += 1;
            if (r.snapshots[i].valid) {
                ++valid;
                EXPECT_FALSE(r.snapshots[i].unit.isEmpty());
            }
        }
    }
    // Being strict, this also fails when no reading arrived at all, as 0 is not greater than 0.
    EXPECT_GT(valid, total / 2);
    EXPECT_EQ(recorder.named("device_removed").size(), removes);
    EXPECT_TRUE(poller.devices.isEmpty());
}
