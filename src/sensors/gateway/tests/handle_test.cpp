/*
 * Exercises the handles that let callers use a vault, WebSocket or MQTT manager without naming its
 * type. A handle is built from a shared_ptr, exposes the manager's calls as std::function members
 * and shares ownership, so it can be the last thing keeping the manager alive. Calls go straight
 * to the target, but the vault queues add, update and remove until the fixture's run() drives the
 * io_context. An empty or moved-from handle throws std::bad_function_call when called.
 */
#include <functional>

#include <gtest/gtest.h>

#include <sorvik/gateway/mqtt/handle.hpp>
#include <sorvik/gateway/mqtt/null_manager.hpp>
#include <sorvik/gateway/vault/handle.hpp>
#include <sorvik/gateway/ws/handle.hpp>

#include "recorders.hpp"

namespace sorvik::gateway::testing {
namespace {

using vault_handle = device::vault::handle::manager;

// Drops the fixture's pointer and the first handle in turn, leaving the copy as sole owner. The
// weak_ptr shows the vault surviving both and going away once the copy is overwritten.
TEST(vault_handle, copy_outlives_the_original_and_keeps_the_vault_alive) {
    vault_fixture f;
    ASSERT_TRUE(f.init_all_default());
    std::weak_ptr<vault::manager> weak = f.vault;
    auto original = std::make_unique<vault_handle>(f.vault);
    f.vault.reset();
    vault_handle copy{*original};
    original.reset();
    ASSERT_FALSE(weak.expired());

    copy.add("S1", "usbvarek", "M", device_doc("S1", "M"), product_doc("M"), device_doc("S1", "M"), product_doc("M"));
    // The patch changes the magnitude from the 1.0 that device_doc sets by default to 3.0, so the
    // value in the second event can only come from this update.
    copy.update("S1", "usbvarek",
                json::array({{{"op", "replace"}, {"path", "/channels/temperature/value/magnitude"}, {"value", 3.0}}}),
                json::array({{{"op", "replace"}, {"path", "/channels/temperature/value/magnitude"}, {"value", 3.0}}}));
    EXPECT_EQ(copy.default_unit(0xFE), 254) << "answers at once, before queued work ran";
    f.run();
    ASSERT_EQ(f.events.size(), 2U);
    EXPECT_EQ(f.events[0]["type"], "add_event") << "add reaches the vault before the update";
    EXPECT_EQ(f.events[1]["type"], "update_value");
    EXPECT_EQ(f.events[1]["exhaustive_devices"]["channels"]["temperature"]["value"]["magnitude"], 3.0);

    copy.remove("S1", "usbvarek");
    f.run();
    EXPECT_EQ(f.events.size(), 3U);
    // Assigning an empty handle must release the old owner. The queue was drained just before, so
    // no pending work is left to delay the vault's end.
    copy = vault_handle{};
    EXPECT_TRUE(weak.expired());
}

// A target with both update and update_copying must get the call through update_copying. The local
// struct shares no base class with the vault; matching member signatures are enough.
TEST(vault_handle, update_prefers_the_targets_copying_update) {
    struct target {
        std::uint8_t default_unit(std::uint8_t) const { return 0; }
        void add(const std::string&, const std::string&, const std::string&, const json&, const json&, const json&,
                 const json&) {}
        void remove(const std::string&, const std::string&) {}
        void update(std::string, std::string, json, json) { calls.push_back("update"); }
        void update_copying(const std::string&, const std::string&, const json&, const json&) {
            calls.push_back("update_copying");
        }
        std::vector<std::string> calls;
    };
    auto with_copying = std::make_shared<target>();
    vault_handle{with_copying}.update("S1", "usbvarek", json::array(), json::array());
    EXPECT_EQ(with_copying->calls, std::vector<std::string>{"update_copying"});
}

TEST(vault_handle, move_empties_the_source_and_self_move_changes_nothing) {
    vault_fixture f;
    vault_handle source{f.vault};
    vault_handle& alias = source;
    source = std::move(alias);
    EXPECT_TRUE(source.default_unit && source.add && source.update && source.remove && source.owner);

    vault_handle target{std::move(source)};
    EXPECT_TRUE(static_cast<bool>(target));
    // The standard leaves a moved-from std::function in an unspecified state, so the emptiness
    // checked here is a guarantee of the handle itself.
    EXPECT_FALSE(source.add || source.update || source.remove || source.default_unit || source.owner);
    EXPECT_THROW(source.remove("S1", "usbvarek"), std::bad_function_call);

    vault_handle assigned;
    EXPECT_THROW(assigned.default_unit(1), std::bad_function_call);
    assigned = std::move(target);
    EXPECT_EQ(assigned.default_unit(0), 254);
    EXPECT_FALSE(target.owner);
}

TEST(ws_handle, null_manager_passes_documents_to_its_callback) {
    auto null = std::make_shared<ws::null_manager>();
    ws::handle::manager handle{null};
    handle.send(json{{"a", 1}});  // no callback yet: nothing happens
    std::vector<json> seen;
    // The callback is set after the handle was built, yet takes effect because handle and test
    // share one manager. The earlier document is not replayed, hence one entry in seen.
    null->on_message = [&](const json& document) { seen.push_back(document); };
    ws::handle::manager copy{handle};
    copy.send(json{{"b", 2}});
    ASSERT_EQ(seen.size(), 1U);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(seen[0], (json{{"b", 2}}));
    EXPECT_EQ(copy.owner, handle.owner);
}

TEST(mqtt_handle, publish_through_the_null_manager_does_nothing) {
    mqtt::handle::manager handle{std::make_shared<mqtt::null_manager>()};
    EXPECT_NO_THROW(handle.publish("", ""));
    EXPECT_NO_THROW(handle.publish("events/S1", "{}"));
    mqtt::handle::manager empty;
    // A handle without a manager throws, unlike one bound to the null manager, which accepts the
    // call and drops it.
    EXPECT_THROW(empty.publish("t", "p"), std::bad_function_call);
}

}  // namespace
}  // namespace sorvik::gateway::testing
