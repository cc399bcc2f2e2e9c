/*
 * Checks the builders that turn a device document into an MQTT topic and a JSON payload, both
 * returned through reference arguments. The topic is a prefix plus the serial, and the channels
 * come from channel_list. Missing fields fall back to empty text or null, but an unusable
 * channel_list makes the event and values builders log and leave both arguments alone, while the
 * units builder answers with an empty object.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sorvik/gateway/mqtt/utils.hpp>

#include "sorvik/test_support/log_capture.hpp"

namespace sorvik::gateway::mqtt::utils {
namespace {

using json = nlohmann::json;

// The list names b before a, although the object's keys sort a first. This shows which order
// counts: the messages carry "TB", the timestamp of the first listed channel.
json device_b_before_a() {
    return json{{"info", {{"serial", "S1"}, {"product", "P"}}},
                {"channel_list", {"b", "a"}},
                {"channels",
                 {{"a", {{"value", {{"timestamp", "TA"}, {"magnitude", 1.5}, {"unit", "°C"}}}}},
                  {"b", {{"value", {{"timestamp", "TB"}, {"magnitude", 2}, {"unit", "Pa"}}}}}}}};
}

TEST(mqtt_messages, four_builders) {
    const auto device = device_b_before_a();
    std::string topic;
    std::string payload;
    device_connected_message(topic, payload, device);
    EXPECT_EQ(topic, "events/S1");
    EXPECT_EQ(payload, R"({"event":"device connected","product":"P","serial":"S1","timestamp":"TB"})");
    device_disconnected_message(topic, payload, device);
    EXPECT_EQ(topic, "events/S1");
    EXPECT_EQ(payload, R"({"event":"device disconnected","product":"P","serial":"S1","timestamp":"TB"})");
    values_message(topic, payload, device);
    EXPECT_EQ(topic, "values/S1");
    // Channel b holds the integer 2 but is published as 2.0, so magnitudes go out as floating
    // point.
    EXPECT_EQ(payload, R"({"a":{"value":1.5},"b":{"value":2.0},"timestamp":"TB"})");
    units_message(topic, payload, device);
    EXPECT_EQ(topic, "meta/S1");
    EXPECT_EQ(payload, "{\"a\":{\"unit\":\"°C\"},\"b\":{\"unit\":\"Pa\"}}") << "UTF-8 kept as it is";
}

TEST(mqtt_messages, missing_values_fall_back) {
    // The channel is listed twice and has an empty value. The duplicate collapses into one key,
    // and the absent magnitude becomes null.
    const json device{{"channel_list", {"a", "a"}}, {"channels", {{"a", {{"value", json::object()}}}}}};
    std::string topic;
    std::string payload;
    values_message(topic, payload, device);
    EXPECT_EQ(topic, "values/");
    EXPECT_EQ(payload, R"({"a":{"value":null},"timestamp":""})") << "a missing value is no 0";
    units_message(topic, payload, device);
    EXPECT_EQ(topic, "meta/");
    EXPECT_EQ(payload, R"({"a":{"unit":""}})");
    device_connected_message(topic, payload, device);
    EXPECT_EQ(topic, "events/");
    EXPECT_EQ(payload, R"({"event":"device connected","product":"","serial":"","timestamp":""})");
}

TEST(mqtt_messages, empty_or_invalid_channel_list_is_rejected) {
    test_support::log_capture log;
    // Five unusable documents: an empty list, no list, a list with a number in it, a plain string,
    // and a device that is not an object.
    for (const json& device :
         {json{{"info", {{"serial", "S1"}}}, {"channel_list", json::array()}}, json{{"info", {{"serial", "S1"}}}},
          json{{"info", {{"serial", "S1"}}}, {"channel_list", {"a", 1}}},
          json{{"info", {{"serial", "S1"}}}, {"channel_list", "a"}}, json::array()}) {
        // The marker text shows that a rejected message leaves its outputs as they were, instead
        // of clearing them.
        std::string topic = "keep";
        std::string payload = "keep";
        device_connected_message(topic, payload, device);
        device_disconnected_message(topic, payload, device);
        values_message(topic, payload, device);
        EXPECT_EQ(topic, "keep");
        EXPECT_EQ(payload, "keep");
        units_message(topic, payload, device);
        EXPECT_EQ(payload, "{}");
    }
    // Three builders reject each of the five documents, which gives 15 entries; the units builder
    // adds none.
    EXPECT_EQ(log.count_containing("invalid device JSON: channels cannot be empty"), 15U);
}

TEST(mqtt_messages, text_that_is_not_utf8_does_not_throw) {
    json device = device_b_before_a();
    // The byte 0xff cannot occur in UTF-8, and nlohmann's dump throws on it by default, so the
    // builder has to deal with it when serialising.
    device["info"]["product"] = std::string{"bad\xff"};
    std::string topic;
    std::string payload;
    EXPECT_NO_THROW(device_connected_message(topic, payload, device));
    EXPECT_EQ(topic, "events/S1");
}

}  // namespace
}  // namespace sorvik::gateway::mqtt::utils
