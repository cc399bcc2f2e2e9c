// Model bookkeeping when a bound serial comes back with another model, on every
// interface class; and the shapes of documents that reach the listeners.

#include <string>

#include <gtest/gtest.h>

#include "sorvik/test_support/log_capture.hpp"
#include "recorders.hpp"

namespace sorvik::gateway::testing {
namespace {

// An interface text together with the names of the dump() tables that devices on it are booked in.
// The table names are looked up literally, so they must match the vault's own.
struct rebind_case {
    const char* interface;
    const char* count_table;
    const char* product_table;  // the table that holds the (exhaustive) product
    const char* device_table;
};

// Inheriting from vault_fixture gives each parameter a fresh vault with empty tables.
class vault_rebind : public ::testing::TestWithParam<rebind_case>, public vault_fixture {};

TEST_P(vault_rebind, another_model_moves_the_count_and_the_product) {
    const auto& c = GetParam();
    test_support::log_capture log;
    ASSERT_TRUE(init_all_default());
    // Runs the queue after each add, so the next dump already includes it.
    auto add = [&](const std::string& serial, const std::string& model) {
        vault->add(serial, c.interface, model, device_doc(serial, model), product_doc(model), device_doc(serial, model),
                   product_doc(model));
        run();
    };
    add("S1", "OLD");
    add("S2", "OLD");
    // S1 leaves OLD and joins NEW: the counts go from OLD 2 to OLD 1 and NEW 1. OLD's product must
    // stay, because S2 still uses it.
    add("S1", "NEW");  // same interface, other model
    auto tables = vault->dump();
    EXPECT_EQ(tables.at(c.count_table), (json{{"NEW", 1}, {"OLD", 1}}));
    EXPECT_EQ(tables.at(c.product_table), (json{{"NEW", product_doc("NEW")}, {"OLD", product_doc("OLD")}}))
        << "OLD still has S2";
    EXPECT_EQ(tables.at("vault serial to model"), (json{{"S1", "NEW"}, {"S2", "OLD"}}));

    add("S2", "NEW");
    tables = vault->dump();
    // With S2 moved too, OLD drops to 0. The count keeps its key at zero, while the product entry
    // disappears with its last device.
    EXPECT_EQ(tables.at(c.count_table), (json{{"NEW", 2}, {"OLD", 0}}));
    EXPECT_EQ(tables.at(c.product_table), (json{{"NEW", product_doc("NEW")}}));

    // Counting this add as a new device would give NEW 3, and counting it as a move would touch
    // OLD, which is already at zero.
    add("S2", "NEW");  // same model again: nothing moves
    EXPECT_EQ(vault->dump().at(c.count_table), (json{{"NEW", 2}, {"OLD", 0}}));

    vault->remove("S1", c.interface);
    vault->remove("S2", c.interface);
    run();
    tables = vault->dump();
    EXPECT_EQ(tables.at(c.count_table), (json{{"NEW", 0}, {"OLD", 0}}));
    // Products and devices are gone after the last removal; the counts alone keep their keys.
    EXPECT_EQ(tables.at(c.product_table), json::object());
    EXPECT_EQ(tables.at(c.device_table), json::object());
    EXPECT_EQ(tables.at("vault device interface"), json::object());
    // Taking a device off the same count twice would log this message, so zero hits show that each
    // add was matched by one removal.
    EXPECT_EQ(log.count_containing("count is already zero"), 0U);
}

INSTANTIATE_TEST_SUITE_P(every_interface_class, vault_rebind,
                         ::testing::Values(rebind_case{"usbvarek", "vault usb model count",
                                                       "vault exhaustive usb products", "vault usb devices"},
                                           rebind_case{"vareknet:H1", "vault ostrel model count",
                                                       "vault exhaustive ostrel products", "vault ostrel devices"},
                                           rebind_case{"ostrel:10.0.0.5:80", "vault ostrel hub model count",
                                                       "vault exhaustive ostrel hub products",
                                                       "vault exhaustive ostrel hub devices"}),
                         [](const auto& info) {
                             const std::string name = info.param.interface;
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so the text is cut at the first colon. Without a colon
                             // find() returns npos and substr() keeps the whole text.
                             return name.substr(0, name.find(':'));
                         });

// The event documents as the direct poller receives them serialised: keys in sorted order.
TEST(vault_event_text, documents_serialise_with_sorted_keys) {
    vault_fixture f;
    ASSERT_TRUE(f.init_all_default());
    const json device{{"info", {{"serial", "S1"}, {"product", "P"}}}, {"channels", {{"c", {{"value", 1}}}}}};
    // The two product arguments differ, which shows that the event carries the last one. Its keys
    // are given as z, a and must come out as a, z.
    f.vault->add("S1", "usbvarek", "P", device, json::object(), device, json{{"z", 1}, {"a", 2}});
    f.vault->update("S1", "usbvarek", json::array({{{"op", "replace"}, {"path", "/channels/c/value"}, {"value", 2}}}),
                    json::array({{{"op", "replace"}, {"path", "/channels/c/value"}, {"value", 2}}}));
    f.vault->remove("S1", "usbvarek");
    // Add, update and remove are queued together and run in one go, so the events also show that
    // the order of the calls is kept.
    f.run();
    ASSERT_EQ(f.events.size(), 3U);
    EXPECT_EQ(without_timestamp(f.events[0]).dump(),
              R"({"event":"device connected","exhaustive_devices":{"channels":{"c":{"value":1}},)"
              R"("info":{"product":"P","serial":"S1"}},"exhaustive_product":{"a":2,"z":1},)"
              R"("product":"P","serial":"S1","type":"add_event"})");
    // The update event holds just the patched path, channels/c/value with 2, and not the whole
    // device; "info" is absent.
    EXPECT_EQ(without_timestamp(f.events[1]).dump(),
              R"({"exhaustive_devices":{"channels":{"c":{"value":2}}},"serial":"S1","type":"update_value"})");
    EXPECT_EQ(without_timestamp(f.events[2]).dump(),
              R"({"event":"device disconnected","product":"P","serial":"S1","type":"remove_event"})");
    for (const auto& event : f.events) {
        const std::string stamp = event.at("timestamp");
        // A stamp such as 2024-01-01T00:00:00.000Z has 24 characters, with T at index 10 and the
        // point at 19. The length is asserted first so that the indexing below stays in range.
        ASSERT_EQ(stamp.size(), 24U) << stamp;
        EXPECT_EQ(stamp[10], 'T');
        EXPECT_EQ(stamp[19], '.');
        EXPECT_EQ(stamp.back(), 'Z');
    }
}

// A device without channel keys still goes in; its MQTT messages are rejected by the
// builders (one warning each for connected and values) while the units message is "{}".
TEST(vault_event_text, device_with_empty_channel_list_through_the_vault) {
    vault_fixture f;
    test_support::log_capture log;
    ASSERT_TRUE(f.init_all_default());
    const json device{{"info", {{"serial", "S1"}, {"product", "P"}}}, {"channel_list", json::array()}};
    f.vault->add("S1", "usbvarek", "P", device, json::object(), device, json::object());
    f.run();
    EXPECT_EQ(log.count_containing("invalid device JSON: channels cannot be empty"), 2U);
    // Without this flag the test would pass even if no units message had been published, because
    // the check in the loop would never run.
    bool units_seen = false;
    for (const auto& [topic, payload] : f.mqtt->messages) {
        if (topic == "meta/S1") {
            units_seen = true;
            EXPECT_EQ(payload, "{}");
        }
    }
    EXPECT_TRUE(units_seen);
    // The rejected MQTT messages do not hold back the event document for the WebSocket side.
    ASSERT_EQ(f.events.size(), 1U);
    EXPECT_EQ(f.events[0]["type"], "add_event");
}

}  // namespace
}  // namespace sorvik::gateway::testing
