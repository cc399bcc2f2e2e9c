/*
 * Checks the event documents and the replay of registered devices. The document tests compare
 * whole JSON values at fixed times, including malformed devices and an event rewritten in place
 * many times. The replay tests fill a vault through its fixture, collect what it sends to a
 * callback, and check the order and content.
 */
#include <chrono>

#include <gtest/gtest.h>

#include <sorvik/gateway/ws/utils.hpp>

#include "sorvik/test_support/log_capture.hpp"
#include "recorders.hpp"

namespace sorvik::gateway::testing {
namespace {

using namespace std::chrono_literals;

// Midnight UTC; the day-precision value converts implicitly to the clock's finer time point, so
// tests can add milliseconds or microseconds.
std::chrono::system_clock::time_point new_year_2024() { return std::chrono::sys_days{std::chrono::year{2024} / 1 / 1}; }

TEST(event_documents, shapes) {
    // 1500 ms past midnight gives 00:00:01.500 in the expected texts.
    const auto t = new_year_2024() + 1500ms;
    const json device{{"info", {{"serial", "S1"}, {"product", "P"}}}, {"channels", {{"c", {{"value", 1}}}}}};
    const json product{{"model", "P/v1"}};

    EXPECT_EQ(ws::utils::add_event(t, device, product), (json{{"type", "add_event"},
                                                              {"timestamp", "2024-01-01T00:00:01.500Z"},
                                                              {"serial", "S1"},
                                                              {"product", "P"},
                                                              {"event", "device connected"},
                                                              {"exhaustive_devices", device},
                                                              {"exhaustive_product", product}}));
    EXPECT_EQ(ws::utils::remove_event(new_year_2024(), device), (json{{"type", "remove_event"},
                                                                      {"timestamp", "2024-01-01T00:00:00.000Z"},
                                                                      {"serial", "S1"},
                                                                      {"product", "P"},
                                                                      {"event", "device disconnected"}}));
    // The extra 999 microseconds must be cut off, not rounded up: 1.500999 s still reads 01.500.
    // The update also leaves out the product and the info block, carrying only the channels.
    EXPECT_EQ(ws::utils::update_value(t + 999us, device),
              (json{{"type", "update_value"},
                    {"timestamp", "2024-01-01T00:00:01.500Z"},
                    {"serial", "S1"},
                    {"exhaustive_devices", {{"channels", device["channels"]}}}}));
}

TEST(event_documents, missing_members_give_empty_texts) {
    const auto t = new_year_2024();
    // Wrong types as well as gaps: the serial is a number, the product is absent and channels is
    // an array.
    const json bare{{"channels", json::array({1, 2})}, {"info", {{"serial", 7}}}};
    const auto added = ws::utils::add_event(t, bare, json::object());
    EXPECT_EQ(added["serial"], "");
    EXPECT_EQ(added["product"], "");
    // The connect event passes the device on unchanged, array channels included; only the update
    // below replaces them with an empty object.
    EXPECT_EQ(added["exhaustive_devices"], bare);
    const auto removed = ws::utils::remove_event(t, json::object());
    EXPECT_EQ(removed["serial"], "");
    EXPECT_EQ(removed["product"], "");
    const auto updated = ws::utils::update_value(t, bare);
    EXPECT_EQ(updated["exhaustive_devices"], (json{{"channels", json::object()}}));
    EXPECT_FALSE(updated.contains("product"));
    EXPECT_FALSE(updated.contains("event"));
}

TEST(event_documents, a_rewritten_update_equals_a_fresh_one_whatever_came_before) {
    // One document rewritten in turn for devices of every shape, and after being
    // changed by someone else, must read as the fresh document each time.
    const auto t = new_year_2024() + 20ms;
    const json reading{{"magnitude", 1.5}, {"timestamp", "2024-01-01T00:00:00.000Z"}, {"unit", "°C"}};
    // The order matters, as each entry is written over the one before. The second drops channel b
    // and swaps the members of a's value, so leftovers would show. The next three have a numeric
    // serial, an array for info, and no object at all; the last repeats the first, so the channels
    // must grow back from empty.
    const json devices[] = {
        json{{"info", {{"serial", "S1"}}}, {"channels", {{"a", {{"value", reading}}}, {"b", {{"value", reading}}}}}},
        json{{"info", {{"serial", "S22"}}}, {"channels", {{"a", {{"value", {{"error", "x"}, {"unit", "K"}}}}}}}},
        json{{"info", {{"serial", 5}}}, {"channels", json::array({1})}},
        json{{"info", json::array({"serial"})}},
        json::array({1, 2}),
        json{{"info", {{"serial", "S1"}, {"product", "P"}}}, {"channels", json::object()}},
        json{{"info", {{"serial", "S1"}}}, {"channels", {{"a", {{"value", reading}}}, {"b", {{"value", reading}}}}}},
    };
    json event;
    for (const auto& device : devices) {
        // Names the device in a failure message, since the loop shares one assertion.
        SCOPED_TRACE(device.dump());
        ws::utils::update_value_into(event, t, device);
        // Comparing the dumped text also catches a difference in number type that a JSON
        // comparison would accept, such as 1 against 1.0.
        EXPECT_EQ(event.dump(), ws::utils::update_value(t, device).dump());
    }
    // The fifth member fails the exact key check, so the whole event is rebuilt and the nested
    // "other" goes with it.
    event["extra"] = 1;
    event["exhaustive_devices"]["other"] = 2;
    ws::utils::update_value_into(event, t, devices[0]);
    EXPECT_EQ(event.dump(), ws::utils::update_value(t, devices[0]).dump());
    // A non-object must be replaced first, because indexing a JSON array with a text key throws.
    json not_an_object = json::array({1});
    ws::utils::update_value_into(not_an_object, t, devices[1]);
    EXPECT_EQ(not_an_object.dump(), ws::utils::update_value(t, devices[1]).dump());
}

// Compares text because JSON object equality would not show the order. The default nlohmann object
// is a sorted map, so the order of assignment in remove_event does not matter.
TEST(event_documents, keys_serialise_in_sorted_order) {
    const auto text = ws::utils::remove_event(new_year_2024(), json::object()).dump();
    EXPECT_EQ(
        text,
        R"({"event":"device disconnected","product":"","serial":"","timestamp":"2024-01-01T00:00:00.000Z","type":"remove_event"})");
}

// ---- replay ---------------------------------------------------------------------------

TEST(vault_replay, empty_registry_sends_nothing) {
    vault_fixture f;
    // A fatal assertion: the test ends here if initialisation fails, instead of replaying from a
    // vault that is not set up.
    ASSERT_TRUE(f.init_all_default());
    std::vector<json> sunk;
    f.vault->replay([&](const json& document) { sunk.push_back(document); });
    EXPECT_TRUE(sunk.empty());
}

// Devices are added in nearly the reverse of the expected order, so neither the grouping nor the
// sorting by serial can come from insertion order.
TEST(vault_replay, usb_devices_then_hubs_then_sensors_behind_hubs) {
    vault_fixture f;
    ASSERT_TRUE(f.init_all_default());
    auto add = [&](const std::string& serial, const std::string& interface, const std::string& model) {
        json device = device_doc(serial, model);
        device["model"] = model;  // the product is found under the device's own model text
        f.vault->add(serial, interface, model, device, product_doc(model), device, product_doc(model));
    };
    // The interface ends in G1, the serial of the hub added two calls later, so these sensors are
    // registered before their hub.
    add("V2", "vareknet:G1", "WEN");
    add("V1", "vareknet:G1", "WEN");
    add("G1", "ostrel:h:1", "OSTREL");
    add("U2", "usbvarek", "HOB");
    add("U1", "usbvarek", "HOB");
    // Simulated and USB devices name their model path ("X/v1"): still replayed.
    f.vault->add("U3", "usbvarek", "TMP", device_doc("U3", "TMP"), product_doc("TMP"), device_doc("U3", "TMP"),
                 product_doc("TMP"));
    f.run();

    std::vector<json> sunk;
    // The callback copies each document, so the checks can run after the replay has finished.
    f.vault->replay([&](const json& document) { sunk.push_back(document); });
    std::vector<std::string> serials;
    for (const auto& document : sunk) {
        EXPECT_EQ(document["type"], "add_event");
        EXPECT_EQ(document["timestamp"], sunk.front()["timestamp"]) << "one clock reading per replay";
        serials.push_back(document["exhaustive_devices"]["info"]["serial"]);
    }
    // USB devices come first, then the hub, then the sensors behind it, sorted by serial within
    // each group: V2 was added before V1 but follows it here.
    EXPECT_EQ(serials, (std::vector<std::string>{"U1", "U2", "U3", "G1", "V1", "V2"}));
    // Index 2 is U3, the device added without the helper and so without its model override; its
    // product must still be found.
    EXPECT_EQ(sunk[2]["exhaustive_product"], product_doc("TMP"));
}

}  // namespace
}  // namespace sorvik::gateway::testing
