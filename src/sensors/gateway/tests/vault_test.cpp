/*
 * Exercises a vault manager that keeps tables of devices, products, per-model counts and the
 * interface a serial is bound to. A test makes add, update or remove calls, drains the queued work
 * with run(), and then compares the dumped tables, the recorded events and MQTT messages, and the
 * captured log text. Calls made from the test's own thread merely queue, so checking before run()
 * sees the old state. Plain and exhaustive documents travel side by side through the same calls
 * and are checked separately. The later tests cover how waiting updates are merged, how hubs
 * differ from devices, and which thread a change runs on.
 */
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <sorvik/common/json.hpp>
#include <sorvik/gateway/mqtt/null_manager.hpp>
#include <sorvik/gateway/vault/handle.hpp>
#include <sorvik/protocol/definitions.hpp>

#include "sorvik/test_support/log_capture.hpp"
#include "recorders.hpp"

namespace sorvik::gateway::testing {
namespace {

namespace units = protocol::units;
using ::testing::ElementsAre;

// Takes the document by value, so the caller's plain copy stays unmarked. The extra key makes the
// two variants unequal, and a vault that mixed up the plain and exhaustive arguments would fail
// the table comparisons.
json exhaustive(json document) {
    document["exhaustive"] = true;
    return document;
}

// Tests that need a vault before or during init build a bare vault_fixture instead, because SetUp
// here has already initialised this one and a second init is refused.
class vault_test : public ::testing::Test, public vault_fixture {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // vault that was not initialised.
    void SetUp() override { ASSERT_TRUE(init_all_default()); }

    // Derives the exhaustive documents from the plain ones and drains the queue before returning,
    // so a caller can check the result at once. Tests that need the change to stay queued call
    // vault->add directly.
    void add(const std::string& serial, const std::string& interface, const std::string& model,
             double magnitude = 1.0) {
        const auto device = device_doc(serial, model, magnitude);
        const auto product = product_doc(model);
        vault->add(serial, interface, model, device, product, exhaustive(device), exhaustive(product));
        run();
    }

    // Returns a copy taken at the moment of the call, so a table has to be fetched again after a
    // later change.
    json table(const std::string& label) const { return vault->dump().at(label); }

    // Counts add up over a whole test and are not reset by clearing events or messages, which is
    // why a repeated action is expected to raise a count from 1 to 2.
    test_support::log_capture log;
};

// ---- initialisation and default units -------------------------------------------------

TEST(vault_init, default_units_per_category) {
    vault_fixture f;
    EXPECT_EQ(f.vault->default_unit(units::celsius), 255) << "before init";
    EXPECT_EQ(f.vault->usb_devices(), json::object()) << "a fresh vault has an empty table, never null";
    // The arguments are positional, one default per category, with temperature first, relative
    // humidity ninth and light intensity tenth. A unit put in another category's place is refused,
    // as a later test shows.
    ASSERT_TRUE(f.vault->init(units::kelvin, units::hectopascal, units::kilohertz, units::millivolt, units::milliampere,
                              units::milliwatt, units::centimeter, units::ppb, units::relative_humidity, units::lux,
                              f.mqtt, f.ws));
    // The first eight rows ask with a unit other than the configured one, so the answer must come
    // from the category: fahrenheit gives kelvin because both are temperatures. The last four
    // belong to none of the ten categories and give 254, which is distinct from 255, the answer
    // for a category that has no default set.
    const std::vector<std::pair<protocol::unit, protocol::unit>> cases{
        {units::fahrenheit, units::kelvin},
        {units::pascal, units::hectopascal},
        {units::hertz, units::kilohertz},
        {units::volt, units::millivolt},
        {units::ampere, units::milliampere},
        {units::watt, units::milliwatt},
        {units::meter, units::centimeter},
        {units::ppm, units::ppb},
        {units::relative_humidity, units::relative_humidity},
        {units::lux, units::lux},
        {units::none, 254},
        {units::sensor_default, 254},
        {units::raw, 254},
        {units::arbitrary, 254},
    };
    for (const auto& [given, expected] : cases) {
        EXPECT_EQ(f.vault->default_unit(given), expected) << "unit " << int(given);
    }
}

TEST(vault_init, all_255_leaves_every_reading_in_its_unit) {
    vault_fixture f;
    ASSERT_TRUE(f.init_all_default());
    for (auto unit : {units::celsius, units::pascal, units::lux, units::ppm}) {
        EXPECT_EQ(f.vault->default_unit(unit), 255);
    }
    EXPECT_EQ(f.vault->usb_devices(), json::object());
    EXPECT_EQ(f.vault->name(), "direct");
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping
    // and would split the macro arguments at the comma inside the list.
    EXPECT_EQ(f.vault->config(), (json{{"key", 1}}));
}

// Wrong units are tried in the first, ninth and tenth places, so the check is seen to reach both
// ends of the argument list. The same vault is used throughout to show that a refusal leaves it
// ready for a proper init.
TEST(vault_init, wrong_category_is_refused_and_can_be_retried) {
    vault_fixture f;
    test_support::log_capture log;
    EXPECT_FALSE(f.vault->init(units::pascal, 255, 255, 255, 255, 255, 255, 255, 255, 255, f.mqtt, f.ws));
    EXPECT_EQ(log.count_containing("default temperature is not of the right category"), 1U);
    // A unit without a category is refused as well: 255 is the way to leave a place without a
    // default, and units::none is not a substitute for it.
    EXPECT_FALSE(f.vault->init(255, 255, 255, 255, 255, 255, 255, 255, units::none, 255, f.mqtt, f.ws));
    EXPECT_EQ(log.count_containing("default relative humidity is not of the right category"), 1U);
    EXPECT_FALSE(f.vault->init(255, 255, 255, 255, 255, 255, 255, 255, 255, units::celsius, f.mqtt, f.ws));
    EXPECT_EQ(log.count_containing("default light intensity is not of the right category"), 1U);
    EXPECT_FALSE(f.vault->initialized());
    EXPECT_EQ(f.vault->default_unit(units::celsius), 255) << "nothing stored by a refused init";

    // No listener was installed by the refusals: one successful init gives one event per add.
    ASSERT_TRUE(f.vault->init(units::kelvin, 255, 255, 255, 255, 255, 255, 255, 255, 255, f.mqtt, f.ws));
    // The arguments are valid this time; the call fails because the vault is already initialised.
    // The default must remain kelvin, so the refused celsius has not overwritten it.
    EXPECT_FALSE(f.vault->init(units::celsius, 255, 255, 255, 255, 255, 255, 255, 255, 255, f.mqtt, f.ws));
    EXPECT_EQ(log.count_containing("vault manager is already initialized"), 1U);
    EXPECT_EQ(f.vault->default_unit(units::celsius), units::kelvin);
    f.vault->add("S1", "usbvarek", "M", device_doc("S1", "M"), product_doc("M"), device_doc("S1", "M"),
                 product_doc("M"));
    f.run();
    EXPECT_EQ(f.events.size(), 1U);
    // One add publishes three messages: events, meta and values. A second set of listeners would
    // make this 6 and the event count 2.
    EXPECT_EQ(f.mqtt->messages.size(), 3U);
}

// ---- add ------------------------------------------------------------------------------

TEST_F(vault_test, first_add_stores_products_counts_and_calls_mqtt_then_ws) {
    add("S1", "usbvarek", "M");
    EXPECT_EQ(table("vault usb model count"), (json{{"M", 1}}));
    EXPECT_EQ(table("vault usb products"), (json{{"M", product_doc("M")}}));
    EXPECT_EQ(table("vault exhaustive usb products"), (json{{"M", exhaustive(product_doc("M"))}}));
    EXPECT_EQ(table("vault usb devices"), (json{{"S1", device_doc("S1", "M")}}));
    EXPECT_EQ(table("vault serial to model"), (json{{"S1", "M"}}));
    EXPECT_EQ(table("vault device interface"), (json{{"S1", "usbvarek"}}));
    EXPECT_EQ(table("vault exhaustive device interface"), (json{{"S1", "usbvarek"}}));
    EXPECT_EQ(log.count_containing("added usb product model(M)"), 1U);
    EXPECT_EQ(log.count_containing("added device(S1) on interface(usbvarek)"), 1U);

    // The fatal form stops the test here when the size is wrong, before the indexing below would
    // read past the end.
    ASSERT_EQ(mqtt->messages.size(), 3U);
    EXPECT_EQ(mqtt->messages[0].first, "events/S1");
    EXPECT_EQ(mqtt->messages[1].first, "meta/S1");
    EXPECT_EQ(mqtt->messages[2].first, "values/S1");

    ASSERT_EQ(events.size(), 1U);
    // The timestamp is taken out so the rest can be compared as a whole, which also catches an
    // unexpected extra key. The event carries the exhaustive documents, not the plain ones.
    const json golden{{"type", "add_event"},
                      {"serial", "S1"},
                      {"product", "M"},
                      {"event", "device connected"},
                      {"exhaustive_devices", exhaustive(device_doc("S1", "M"))},
                      {"exhaustive_product", exhaustive(product_doc("M"))}};
    EXPECT_EQ(without_timestamp(events[0]), golden);
    EXPECT_EQ(vault->usb_devices(), (json{{"S1", device_doc("S1", "M")}}));
}

// The count follows the number of distinct serials bound to a model, not the number of add calls:
// three adds here give a count of 2, but still three events.
TEST_F(vault_test, second_serial_of_a_model_and_same_serial_again) {
    add("S1", "usbvarek", "M");
    add("S2", "usbvarek", "M");
    EXPECT_EQ(table("vault usb model count"), (json{{"M", 2}}));
    EXPECT_EQ(log.count_containing("added usb product model(M)"), 1U);

    // The magnitude 5.0 differs from the helper's default of 1.0, so the table check can tell a
    // replaced document from the one stored before.
    add("S2", "usbvarek", "M", 5.0);
    EXPECT_EQ(table("vault usb model count"), (json{{"M", 2}})) << "re-adding a bound serial changes no count";
    EXPECT_EQ(table("vault usb devices")["S2"], device_doc("S2", "M", 5.0));
    EXPECT_EQ(log.count_containing("added device(S2) on interface(usbvarek)"), 2U);
    EXPECT_EQ(events.size(), 3U);
}

// Moving S1 from OLD to NEW must lower the old model's count as well as raise the new one. The
// counts go from OLD 1 to OLD 0 and NEW 1, and the final remove takes NEW to 0.
TEST_F(vault_test, readding_a_serial_with_another_model_keeps_counts_consistent) {
    add("S1", "usbvarek", "OLD");
    add("S1", "usbvarek", "NEW");
    // A model whose count falls to zero loses its product rows but keeps its count row, so OLD
    // stays here with the value 0.
    EXPECT_EQ(table("vault usb model count"), (json{{"NEW", 1}, {"OLD", 0}}));
    EXPECT_EQ(table("vault usb products"), (json{{"NEW", product_doc("NEW")}}));
    EXPECT_EQ(table("vault exhaustive usb products"), (json{{"NEW", exhaustive(product_doc("NEW"))}}));
    EXPECT_EQ(log.count_containing("removed usb product model(OLD)"), 1U);

    vault->remove("S1", "usbvarek");
    run();
    EXPECT_EQ(table("vault usb model count"), (json{{"NEW", 0}, {"OLD", 0}}));
    EXPECT_EQ(table("vault usb products"), json::object());
    // The remove must lower the count of the model now bound. Lowering OLD again, already at 0,
    // would produce this message.
    EXPECT_EQ(log.count_containing("count is already zero"), 0U);
}

TEST_F(vault_test, add_on_another_interface_evicts_first) {
    add("S1", "vareknet:H1", "M");
    // Clearing both records here means the sizes checked below cover just the second add,
    // including the eviction it causes.
    mqtt->messages.clear();
    events.clear();
    add("S1", "usbvarek", "M");

    EXPECT_EQ(
        log.count_containing("device(S1) re-appearing on interface(usbvarek), evicting from interface(vareknet:H1)"),
        1U);
    // Devices on a "vareknet:" interface are kept in the ostrel tables, so those are the ones the
    // eviction has to empty.
    EXPECT_EQ(table("vault ostrel devices"), json::object());
    EXPECT_EQ(table("vault exhaustive ostrel devices"), json::object());
    EXPECT_EQ(table("vault ostrel products"), json::object());
    EXPECT_EQ(table("vault ostrel model count"), (json{{"M", 0}}));
    EXPECT_EQ(table("vault usb model count"), (json{{"M", 1}}));
    EXPECT_EQ(table("vault device interface"), (json{{"S1", "usbvarek"}}));

    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0]["type"], "remove_event");
    EXPECT_EQ(events[1]["type"], "add_event");
    // The four messages are one for the disconnect followed by the usual three of an add. The
    // disconnect has to come first, or a subscriber would take the newly bound device for a lost
    // one.
    ASSERT_EQ(mqtt->messages.size(), 4U);
    EXPECT_EQ(mqtt->messages[0].first, "events/S1");
    EXPECT_NE(mqtt->messages[0].second.find("device disconnected"), std::string::npos);
}

TEST_F(vault_test, unknown_interface_changes_nothing) {
    add("S1", "vareknet:H1", "M");
    const auto before = vault->dump();
    events.clear();
    // Near misses of the accepted names: a shortened one, another letter case, a trailing
    // character, and the networked prefixes without their colon. A loose prefix or
    // case-insensitive match would accept some of these and alter the tables.
    for (const auto* interface : {"usb", "USBVAREK", "usbvarek2", "vareknetX", "ostrelX", ""}) {
        add("S1", interface, "M");
        vault->update("S1", interface, json::array(), json::array());
        vault->remove("S1", interface);
        run();
    }
    EXPECT_EQ(vault->dump(), before);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(log.count_containing("unknown interface(USBVAREK), ignoring"), 1U);
}

// ---- remove ---------------------------------------------------------------------------

TEST_F(vault_test, remove_of_the_last_device_keeps_the_count_entry) {
    // The product rows go with the last device while the count row remains at zero. Code that
    // reads the counts must therefore not take the presence of a row to mean that a device is
    // connected.
    add("S1", "usbvarek", "M");
    events.clear();
    vault->remove("S1", "usbvarek");
    run();
    EXPECT_EQ(table("vault usb model count"), (json{{"M", 0}}));
    EXPECT_EQ(table("vault usb products"), json::object());
    EXPECT_EQ(table("vault exhaustive usb products"), json::object());
    EXPECT_EQ(table("vault usb devices"), json::object());
    EXPECT_EQ(table("vault serial to model"), json::object());
    EXPECT_EQ(table("vault device interface"), json::object());
    EXPECT_EQ(table("vault exhaustive device interface"), json::object());
    EXPECT_EQ(log.count_containing("removed usb product model(M)"), 1U);
    EXPECT_EQ(log.count_containing("removed device(S1) on interface(usbvarek)"), 1U);
    EXPECT_EQ(log.count_containing("removed exhaustive device(S1) on interface(usbvarek)"), 1U);

    ASSERT_EQ(events.size(), 1U);
    // The event still names the model although the serial's model row is gone afterwards, so the
    // model has to be looked up before that row is erased.
    EXPECT_EQ(without_timestamp(events[0]),
              (json{{"type", "remove_event"}, {"serial", "S1"}, {"product", "M"}, {"event", "device disconnected"}}));
    add("S1", "usbvarek", "M");
    // The product was dropped at count zero, so adding the device again stores and logs it a
    // second time; the total covers both adds.
    EXPECT_EQ(log.count_containing("added usb product model(M)"), 2U);
}

// Two refusals are told apart: a serial that is bound nowhere, and one bound to another interface.
// In the second case the current binding wins, unlike an add, which evicts the earlier interface.
TEST_F(vault_test, remove_and_update_refusals) {
    vault->remove("NEVER", "usbvarek");
    vault->update("NEVER", "usbvarek", json::array(), json::array());
    run();
    EXPECT_EQ(log.count_containing("cannot remove: device(NEVER): current interface not found"), 1U);
    EXPECT_EQ(log.count_containing("unable to update device(NEVER) with interface(usbvarek): no bound interface"), 1U);

    add("S1", "usbvarek", "M");
    events.clear();
    const auto before = vault->dump();
    vault->remove("S1", "vareknet:H1");
    vault->update("S1", "vareknet:H1", json::array(), json::array());
    run();
    EXPECT_EQ(log.count_containing(
                  "cannot remove: device(S1) with interface(vareknet:H1): current interface(usbvarek) has precedence"),
              1U);
    EXPECT_EQ(
        log.count_containing(
            "unable to update device(S1) with interface(vareknet:H1): current interface(usbvarek) has precedence"),
        1U);
    EXPECT_EQ(vault->dump(), before);
    EXPECT_TRUE(events.empty());
}

// Serials can come from network peers: one holding "/" or "~" must leave no ghost.
TEST_F(vault_test, serials_with_pointer_characters_are_removed_by_key) {
    // In a JSON Pointer "/" separates members and "~" starts an escape, with ~0 for "~" and ~1 for
    // "/". Used unescaped in a path, "a/b" would mean b inside a, and "x~1y" would mean the key
    // "x/y", so the real row would stay behind.
    for (const std::string serial : {"a/b", "~0x", "x~1y", "/", "~", "a/b/"}) {
        SCOPED_TRACE(serial);
        add(serial, "usbvarek", "M");
        add(serial, "vareknet:H", "M");  // eviction erases by key as well
        vault->remove(serial, "vareknet:H");
        run();
        const auto tables = vault->dump();
        for (const auto* label : {"vault usb devices", "vault ostrel devices", "vault exhaustive usb devices",
                                  "vault exhaustive ostrel devices", "vault usb products", "vault ostrel products",
                                  "vault serial to model", "vault device interface"}) {
            EXPECT_EQ(tables.at(label), json::object()) << label;
        }
        // Count rows outlive the devices, and the same model is used for each serial, so both
        // counts rise to 1 and return to 0 in every round.
        EXPECT_EQ(tables.at("vault usb model count"), (json{{"M", 0}}));
        EXPECT_EQ(tables.at("vault ostrel model count"), (json{{"M", 0}}));
    }
}

// ---- update ---------------------------------------------------------------------------

TEST_F(vault_test, update_patches_both_documents_and_sends_the_whole_channels) {
    add("S1", "usbvarek", "M");
    auto device = device_doc("S1", "M");
    // A second channel that the patch does not touch is added, so the checks can tell the whole
    // channel set from just the changed reading.
    device["channel_list"] = {"temperature", "humidity"};
    device["channels"]["humidity"] = {{"value", {{"magnitude", 40.0}, {"unit", "%RH"}}}};
    vault->add("S1", "usbvarek", "M", device, product_doc("M"), exhaustive(device), exhaustive(product_doc("M")));
    run();
    events.clear();
    mqtt->messages.clear();

    const json patch =
        json::array({{{"op", "replace"}, {"path", "/channels/temperature/value/magnitude"}, {"value", 2.5}}});
    vault->update("S1", "usbvarek", patch, patch);
    run();

    auto expected = device;
    expected["channels"]["temperature"]["value"]["magnitude"] = 2.5;
    EXPECT_EQ(table("vault usb devices")["S1"], expected);
    EXPECT_EQ(table("vault exhaustive usb devices")["S1"], exhaustive(expected));
    ASSERT_EQ(events.size(), 1U);
    // Humidity is expected although the patch changed temperature alone. Fields outside the
    // channels, such as the exhaustive marker, are left out of an update event.
    EXPECT_EQ(without_timestamp(events[0]), (json{{"type", "update_value"},
                                                  {"serial", "S1"},
                                                  {"exhaustive_devices", {{"channels", expected["channels"]}}}}));
    // An update publishes the values topic alone; the events and meta topics belong to adding a
    // device. The payload reduces a channel to its magnitude, without the unit.
    ASSERT_EQ(mqtt->messages.size(), 1U);
    EXPECT_EQ(mqtt->messages[0].first, "values/S1");
    EXPECT_EQ(mqtt->messages[0].second,
              R"({"humidity":{"value":40.0},"temperature":{"value":2.5},"timestamp":"2024-01-01T00:00:00.000Z"})");
    EXPECT_EQ(log.count_containing("updated device(S1) on interface(usbvarek)"), 1U);
}

TEST_F(vault_test, failed_patch_keeps_the_document_and_still_notifies) {
    add("S1", "usbvarek", "M");
    events.clear();
    const json bad = json::array({{{"op", "replace"}, {"path", "/channels/missing/value"}, {"value", 1}}});
    // The plain patch names a member that does not exist, and the exhaustive one is an object
    // where a list of operations is required. Both documents must stay as added, and listeners
    // still get one update event.
    vault->update("S1", "usbvarek", bad, json{{"not", "an array"}});
    run();
    EXPECT_EQ(table("vault usb devices")["S1"], device_doc("S1", "M"));
    EXPECT_EQ(table("vault exhaustive usb devices")["S1"], exhaustive(device_doc("S1", "M")));
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0]["type"], "update_value");
}

TEST_F(vault_test, update_gives_what_the_copying_patch_gives_for_every_kind_of_patch) {
    // Replacements are applied in place; everything else takes the copying path. Each
    // row's stored documents must equal the copying patch of the added ones.
    const json value{{"timestamp", "2024-01-01T00:00:01.000Z"}, {"unit", "°C"}, {"magnitude", 7.5}};
    // A null value means the member is left out altogether. The remove operation and the row for a
    // replacement without a value depend on this.
    const auto op = [](const char* kind, const char* path, json v = nullptr) {
        json o{{"op", kind}, {"path", path}};
        if (!v.is_null()) {
            o["value"] = std::move(v);
        }
        return o;
    };
    struct row {
        const char* name;
        json patch;
    };
    // The rows pair simple replacements with cases where order or overlap matters. With the same
    // place twice, 1 and then 2 must leave 2; a replacement of the parent after one inside it must
    // leave nothing of the inner change. Other rows mix in operations that cannot be done by
    // replacing, or that fail partway.
    const row rows[] = {
        {"one leaf", json::array({op("replace", "/channels/temperature/value/magnitude", 2.5)})},
        {"a whole reading", json::array({op("replace", "/channels/temperature/value", value)})},
        {"the same place twice", json::array({op("replace", "/channels/temperature/value/magnitude", 1),
                                              op("replace", "/channels/temperature/value/magnitude", 2)})},
        {"inside an earlier replacement", json::array({op("replace", "/channels/temperature", json{{"value", value}}),
                                                       op("replace", "/channels/temperature/value/magnitude", 3)})},
        {"inside a later replacement", json::array({op("replace", "/channels/temperature/value/magnitude", 3),
                                                    op("replace", "/channels/temperature", json{{"x", 1}})})},
        {"the root", json::array({op("replace", "", json{{"info", {{"serial", "S1"}}}})})},
        {"a missing place after a good one", json::array({op("replace", "/channels/temperature/value/magnitude", 4),
                                                          op("replace", "/channels/missing/value", 1)})},
        {"not a pointer", json::array({op("replace", "channels", 1)})},
        {"a replacement without a value", json::array({op("replace", "/channels/temperature/value")})},
        {"an add", json::array({op("add", "/channels/humidity", value)})},
        {"a replacement then a remove",
         json::array({op("replace", "/channels/temperature/value/magnitude", 5), op("remove", "/channel_list")})},
        {"a failing test",
         json::array({op("test", "/model", "other"), op("replace", "/channels/temperature/value/magnitude", 6)})},
        {"an array index", json::array({op("replace", "/channel_list/0", "t")})},
        {"a reading of another shape",
         json::array({op("replace", "/channels/temperature/value", json{{"error", "x"}, {"unit", "°C"}})})},
        {"a number over an object", json::array({op("replace", "/channels/temperature/value", 1)})},
        {"an escaped member",
         json::array({op("replace", "/channels/temperature/value/magnitude", 8), op("replace", "/info/a~1b", 1)})},
        {"an empty member name", json::array({op("replace", "/channels/", 1)})},
        {"past the array end", json::array({op("replace", "/channel_list/-", "t")})},
        {"an operation that is no object", json::array({1})},
        {"no operations", json::array()},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Starts the row from a newly added device, so a patch from the previous row cannot carry
        // over. On the first row nothing is bound yet and the remove changes nothing.
        vault->remove("S1", "usbvarek");
        add("S1", "usbvarek", "M");
        const auto device = device_doc("S1", "M");
        vault->update("S1", "usbvarek", r.patch, r.patch);
        run();
        // The expected document is computed from a fresh device and the same patch, so a row needs
        // no written-out result, and a failing patch is held to the same outcome as the reference.
        EXPECT_EQ(table("vault usb devices")["S1"], common::json::apply_patch(device, r.patch, true));
        EXPECT_EQ(table("vault exhaustive usb devices")["S1"],
                  common::json::apply_patch(exhaustive(device), r.patch, true));
    }
}

TEST_F(vault_test, updates_through_the_handle_apply_the_patches_as_they_were_at_the_call) {
    // The handle's copies reuse patches of earlier updates; patches of other lengths,
    // and the caller changing its own patch after the call, must not show.
    add("S1", "usbvarek", "M");
    add("S2", "usbvarek", "M");
    device::vault::handle::manager handle{vault};
    const auto magnitude = [](double m) {
        return json{{"op", "replace"}, {"path", "/channels/temperature/value/magnitude"}, {"value", m}};
    };
    const auto unit = [](const char* u) {
        return json{{"op", "replace"}, {"path", "/channels/temperature/value/unit"}, {"value", u}};
    };
    events.clear();
    for (int round = 0; round < 3; ++round) {
        // In round 0, S1 gets the plain patch [10] and the exhaustive patch [20, K]. The edits
        // then make them [-1] and [20, K, x], and S2 gets them swapped. The lengths go 1 and 2,
        // then 3 and 1, so operations left in a reused, longer patch would show up.
        json one = json::array({magnitude(10 + round)});
        json two = json::array({magnitude(20 + round), unit("K")});
        handle.update("S1", "usbvarek", one, two);
        one[0]["value"] = -1;  // after the call: not applied
        two.push_back(unit("x"));
        handle.update("S2", "usbvarek", two, one);
        run();
    }
    ASSERT_EQ(events.size(), 6U);
    for (int round = 0; round < 3; ++round) {
        // Two updates per round were drained in call order, so S1 has the even places and S2 the
        // odd ones: round 1 is events 2 and 3.
        const auto& s1 = events[2 * round]["exhaustive_devices"]["channels"]["temperature"]["value"];
        const auto& s2 = events[2 * round + 1]["exhaustive_devices"]["channels"]["temperature"]["value"];
        EXPECT_EQ(s1["magnitude"], 20 + round);
        EXPECT_EQ(s1["unit"], "K");
        EXPECT_EQ(s2["magnitude"], -1);
        // The exhaustive patch sent for S2 holds a magnitude alone, so its unit stays as added,
        // while its plain document ends with "x".
        EXPECT_EQ(s2["unit"], "°C");
    }
    // The last round is 2, so the plain magnitude is 10 + 2 for S1 and 20 + 2 for S2.
    EXPECT_EQ(table("vault usb devices")["S1"]["channels"]["temperature"]["value"]["magnitude"], 12);
    EXPECT_EQ(table("vault usb devices")["S2"]["channels"]["temperature"]["value"],
              (json{{"magnitude", 22}, {"timestamp", "2024-01-01T00:00:00.000Z"}, {"unit", "x"}}));
}

TEST_F(vault_test, a_vault_behind_its_sources_holds_one_waiting_update_per_device_with_the_newest_values) {
    add("S1", "usbvarek", "M");
    add("S2", "usbvarek", "M");
    events.clear();
    const auto magnitude = [](double m) {
        return json::array({{{"op", "replace"}, {"path", "/channels/temperature/value/magnitude"}, {"value", m}}});
    };
    sorvik::test_support::log_capture capture;
    // The vault's thread does not run while the sources send a thousand readings each.
    for (int i = 1; i <= 1000; ++i) {
        vault->update("S1", "usbvarek", magnitude(i), magnitude(i));
        vault->update("S2", "usbvarek", magnitude(-i), magnitude(-i));
        // Checked after each pair of readings, since the bound of one waiting update per device
        // has to hold throughout and not just at the end.
        ASSERT_LE(vault->updates_waiting(), 2U) << "after reading " << i;
    }
    // What is taken over is said: once as it begins, and with the count once caught up.
    EXPECT_EQ(vault->updates_replaced(), 1998U);
    // Of the 2000 updates given, the first for each device takes a place in the queue and the
    // other 999 per device replace it, which makes 1998 replaced.
    EXPECT_EQ(vault->updates_given(), 2000U);
    EXPECT_EQ(capture.count_containing(sorvik::common::log::warning, "the device registry is behind its sources"), 1U)
        << capture.dump();
    run();
    EXPECT_EQ(vault->updates_waiting(), 0U);
    EXPECT_EQ(capture.count_containing(sorvik::common::log::warning,
                                       "has caught up with its sources: 1998 device "
                                       "updates were taken over"),
              1U)
        << capture.dump();
    // The 2000 readings end as two events. The opposite signs show that the merging keeps the
    // devices apart: S1 ends at 1000 and S2 at -1000.
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0]["exhaustive_devices"]["channels"]["temperature"]["value"]["magnitude"], 1000);
    EXPECT_EQ(events[1]["exhaustive_devices"]["channels"]["temperature"]["value"]["magnitude"], -1000);
    EXPECT_EQ(table("vault usb devices")["S1"]["channels"]["temperature"]["value"]["magnitude"], 1000);
    EXPECT_EQ(table("vault exhaustive usb devices")["S2"]["channels"]["temperature"]["value"]["magnitude"], -1000);

    // Once run, the next update queues anew.
    vault->update("S1", "usbvarek", magnitude(7), magnitude(7));
    // Running an update must also clear its record as the waiting one. Otherwise this reading
    // would be merged into work that is already done and would never reach the tables.
    EXPECT_EQ(vault->updates_waiting(), 1U);
    run();
    ASSERT_EQ(events.size(), 3U);
    EXPECT_EQ(events[2]["exhaustive_devices"]["channels"]["temperature"]["value"]["magnitude"], 7);
}

TEST_F(vault_test, a_waiting_update_is_joined_only_by_one_that_replaces_the_same_locations) {
    const auto op = [](const char* kind, const char* path, const json& value) {
        return json{{"op", kind}, {"path", path}, {"value", value}};
    };
    const json magnitude = json::array({op("replace", "/channels/temperature/value/magnitude", 5)});
    const json unit = json::array({op("replace", "/channels/temperature/value/unit", "K")});
    const json both = json::array({op("replace", "/channels/temperature/value/magnitude", 6),
                                   op("replace", "/channels/temperature/value/unit", "F")});
    const json added = json::array({op("add", "/channels/temperature/value/magnitude", 8)});
    struct row {
        const char* name;
        json first;
        json second;
        // Also the number of updates expected to be waiting before the queue runs, since each of
        // them gives one event.
        std::size_t events;  // update_value documents the two give
        json magnitude;      // and the stored value after them
        json unit_after;
    };
    // With another location, merging would lose the magnitude 5, so both updates stay. With more
    // locations the second patch would cover the first, yet the sets differ and they still stay
    // apart. An add operation is not merged even with an identical one.
    const std::vector<row> rows{
        {"same location", magnitude, json::array({op("replace", "/channels/temperature/value/magnitude", 9)}), 1, 9,
         "°C"},
        {"other location", magnitude, unit, 2, 5, "K"},
        {"more locations", magnitude, both, 2, 6, "F"},
        {"not a replacement", added, added, 2, 8, "°C"},
    };
    for (const row& r : rows) {
        add("S1", "usbvarek", "M");
        events.clear();
        vault->update("S1", "usbvarek", r.first, r.first);
        vault->update("S1", "usbvarek", r.second, r.second);
        EXPECT_EQ(vault->updates_waiting(), r.events) << r.name;
        run();
        EXPECT_EQ(events.size(), r.events) << r.name;
        const json value = table("vault usb devices")["S1"]["channels"]["temperature"]["value"];
        EXPECT_EQ(value["magnitude"], r.magnitude) << r.name;
        EXPECT_EQ(value["unit"], r.unit_after) << r.name;
        vault->remove("S1", "usbvarek");
        run();
    }
}

// Merging 6 into the waiting update would move that reading ahead of the remove and report it in
// place of 5. It has to queue behind the remove instead, where it finds no bound interface and
// gives no event.
TEST_F(vault_test, an_update_after_a_remove_never_joins_the_one_before_it) {
    add("S1", "usbvarek", "M");
    events.clear();
    const auto magnitude = [](double m) {
        return json::array({{{"op", "replace"}, {"path", "/channels/temperature/value/magnitude"}, {"value", m}}});
    };
    vault->update("S1", "usbvarek", magnitude(5), magnitude(5));
    vault->remove("S1", "usbvarek");
    vault->update("S1", "usbvarek", magnitude(6), magnitude(6));
    run();
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0]["type"], "update_value");
    EXPECT_EQ(events[0]["exhaustive_devices"]["channels"]["temperature"]["value"]["magnitude"], 5)
        << "the reading before the remove, as it came";
    EXPECT_EQ(events[1]["type"], "remove_event");
    EXPECT_EQ(vault->updates_waiting(), 0U);
}

// ---- hubs -----------------------------------------------------------------------------

TEST_F(vault_test, hub_add_update_remove) {
    const json hub{{"info", {{"serial", "G1"}, {"product", "OSTREL"}}}, {"channels", json::object()}};
    // The model in the document differs from the model argument on purpose: the product and count
    // rows are keyed by the argument, "OSTREL".
    const json hub_product{{"model", "OSTREL/v1"}};
    // The plain documents hold a marker found nowhere else, so storing them by mistake would show
    // in the tables.
    vault->add("G1", "ostrel:10.0.0.5:80", "OSTREL", json{{"plain", true}}, json{{"plain", true}}, hub, hub_product);
    run();
    EXPECT_EQ(table("vault exhaustive ostrel hub devices"), (json{{"G1", hub}}));
    EXPECT_EQ(table("vault exhaustive ostrel hub products"), (json{{"OSTREL", hub_product}}));
    EXPECT_EQ(table("vault ostrel hub model count"), (json{{"OSTREL", 1}}));
    EXPECT_EQ(table("vault ostrel devices"), json::object()) << "a hub's plain documents are not stored";
    EXPECT_TRUE(mqtt->messages.empty());
    EXPECT_EQ(log.count_containing("added ostrel hub product model(OSTREL)"), 1U);
    ASSERT_EQ(events.size(), 1U);

    const auto before = vault->dump();
    // An update for a hub is accepted but has no effect: the tables stay equal and the event count
    // remains at the 1 from the add.
    vault->update("G1", "ostrel:10.0.0.5:80", json::array(), json::array());
    run();
    EXPECT_EQ(vault->dump(), before);
    EXPECT_EQ(events.size(), 1U);

    vault->remove("G1", "ostrel:10.0.0.5:80");
    run();
    EXPECT_EQ(table("vault exhaustive ostrel hub devices"), json::object());
    EXPECT_EQ(table("vault exhaustive ostrel hub products"), json::object());
    EXPECT_EQ(table("vault ostrel hub model count"), (json{{"OSTREL", 0}}));
    EXPECT_EQ(table("vault device interface"), json::object());
    EXPECT_EQ(log.count_containing("removed exhaustive ostrel hub device(G1) on interface(ostrel:10.0.0.5:80)"), 1U);
    EXPECT_EQ(log.count_containing("removed ostrel hub product model(OSTREL)"), 1U);
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[1]["type"], "remove_event");
    EXPECT_EQ(events[1]["serial"], "G1");
}

// ---- threads --------------------------------------------------------------------------

TEST_F(vault_test, changes_run_inline_on_the_vault_thread_and_queue_elsewhere) {
    vault->add("S1", "usbvarek", "M", device_doc("S1", "M"), product_doc("M"), device_doc("S1", "M"), product_doc("M"));
    EXPECT_TRUE(events.empty()) << "queued from a foreign thread";
    run();
    EXPECT_EQ(events.size(), 1U);

    std::size_t seen_inside = 0;
    // The posted handler runs inside run(), on the thread the vault regards as its own. The event
    // count is read before the handler returns, so it is 2 if the remove ran inline and would be 1
    // if it had been queued.
    asio::post(context, [&] {
        vault->remove("S1", "usbvarek");
        seen_inside = events.size();
    });
    run();
    EXPECT_EQ(seen_inside, 2U) << "ran at once on the vault's thread";
}

TEST_F(vault_test, queued_work_keeps_the_vault_alive) {
    // A weak pointer observes the vault's lifetime without extending it, so after the reset any
    // remaining owner has to be the queued work.
    std::weak_ptr<vault::manager> weak = vault;
    vault->add("S1", "usbvarek", "M", device_doc("S1", "M"), product_doc("M"), device_doc("S1", "M"), product_doc("M"));
    vault.reset();
    EXPECT_FALSE(weak.expired());
    run();
    // The finished work must let go of its reference; one kept beyond the run would hold the vault
    // for good.
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(events.size(), 1U);
}

}  // namespace
}  // namespace sorvik::gateway::testing
