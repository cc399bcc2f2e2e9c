/*
 * Turns device documents into MQTT topics and payloads, and builds and recognises the interface
 * texts that say how a device is reached. The message builders read the channel keys first, look
 * each channel's value object up by key, and take single members from it through helpers that
 * accept a null object, so a missing channel yields an empty text or null instead of an error.
 * Each payload is serialized by one function that copes with broken UTF-8.
 */
#include <sorvik/gateway/mqtt/utils.hpp>

#include <cmath>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sorvik/common/json.hpp>
#include <sorvik/common/log.hpp>

namespace sorvik::gateway::mqtt::utils {

namespace {

using json = nlohmann::json;

constexpr std::string_view vareknet_word = "vareknet";
constexpr std::string_view ostrel_word = "ostrel";

// The channel keys at "/channel_list": counted only when every element is a string.
std::vector<std::string> channel_list(const json& device) {
    std::vector<std::string> keys;
    if (!device.is_object()) {
        return keys;
    }
    auto it = device.find("channel_list");
    if (it == device.end() || !it->is_array()) {
        return keys;
    }
    for (const auto& key : *it) {
        if (!key.is_string()) {
            // One wrong element voids the whole list: ["t1", 5] gives no keys, and not just "t1".
            return {};
        }
        keys.push_back(key.get<std::string>());
    }
    return keys;
}

// The object at "/channels/<key>/value", looked up by key so that any key text works.
const json* channel_value(const json& device, const std::string& key) {
    if (!device.is_object()) {
        return nullptr;
    }
    auto channels = device.find("channels");
    if (channels == device.end() || !channels->is_object()) {
        return nullptr;
    }
    auto channel = channels->find(key);
    if (channel == channels->end() || !channel->is_object()) {
        return nullptr;
    }
    auto value = channel->find("value");
    if (value == channel->end() || !value->is_object()) {
        return nullptr;
    }
    // Points into the device document, so it holds only while that document lives and stays
    // unchanged.
    return &*value;
}

// object is null or a JSON object, as channel_value returns it. A missing member and one that is
// not a string both come out as an empty text.
std::string string_member(const json* object, const char* name) {
    if (object == nullptr) {
        return {};
    }
    auto it = object->find(name);
    return it != object->end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// A member that is not a finite number stays null: a missing value is never 0.
json number_member(const json* object, const char* name) {
    if (object == nullptr) {
        return nullptr;
    }
    auto it = object->find(name);
    // isfinite keeps NaN and infinity out, which JSON cannot express. Integers pass and leave as
    // double, so 5 is written as 5.0.
    if (it == object->end() || !it->is_number() || !std::isfinite(it->get<double>())) {
        return nullptr;
    }
    return it->get<double>();
}

// Compact and UTF-8 as it is; bytes that are not UTF-8 (texts from network peers) are
// replaced rather than thrown on.
std::string compact(const json& payload) { return payload.dump(-1, ' ', false, json::error_handler_t::replace); }

bool event_message(std::string& topic, std::string& payload, const json& device, const char* event) {
    const auto keys = channel_list(device);
    if (keys.empty()) {
        SORVIK_LOG_WARNING("invalid device JSON: channels cannot be empty");
        return false;
    }
    const auto serial = common::json::string_or(device, "/info/serial", "");
    json body = json::object();
    // The first listed channel's timestamp stands for the whole device.
    body["timestamp"] = string_member(channel_value(device, keys.front()), "timestamp");
    body["serial"] = serial;
    body["product"] = common::json::string_or(device, "/info/product", "");
    body["event"] = event;
    topic = "events/" + serial;
    payload = compact(body);
    return true;
}

}  // namespace

// An empty serial gives the bare word; "H1" gives "vareknet:H1".
std::string vareknet_interface(const std::string& hub_serial) {
    return hub_serial.empty() ? std::string{vareknet_word} : fmt::format("{}:{}", vareknet_word, hub_serial);
}

bool is_vareknet_interface(const std::string& text) {
    if (text == vareknet_word) {
        return true;
    }
    // The colon is required after the word, so "vareknet:H1" passes and "vareknet2" does not. The
    // size test comes first so that the index is within the text.
    return text.size() > vareknet_word.size() && text.compare(0, vareknet_word.size(), vareknet_word) == 0 &&
           text[vareknet_word.size()] == ':';
}

// Without a host the port is dropped as well; host "hub" and port 80 give "ostrel:hub:80".
std::string ostrel_interface(const std::string& host, std::uint16_t port) {
    return host.empty() ? std::string{ostrel_word} : fmt::format("{}:{}:{}", ostrel_word, host, port);
}

bool is_ostrel_interface(const std::string& text) {
    if (text == ostrel_word) {
        return true;
    }
    return text.size() > ostrel_word.size() && text.compare(0, ostrel_word.size(), ostrel_word) == 0 &&
           text[ostrel_word.size()] == ':';
}

bool is_usb_interface(const std::string& text) { return text == usb_interface; }

void device_connected_message(std::string& topic, std::string& payload, const json& device) {
    event_message(topic, payload, device, "device connected");
}

void device_disconnected_message(std::string& topic, std::string& payload, const json& device) {
    event_message(topic, payload, device, "device disconnected");
}

void values_message(std::string& topic, std::string& payload, const json& device) {
    const auto keys = channel_list(device);
    if (keys.empty()) {
        SORVIK_LOG_WARNING("invalid device JSON: channels cannot be empty");
        return;
    }
    json body = json::object();
    body["timestamp"] = string_member(channel_value(device, keys.front()), "timestamp");
    for (const auto& key : keys) {
        // Every listed channel gets an entry, with null for a missing magnitude: {"t1": {"value":
        // 21.5}, "t2": {"value": null}}.
        body[key] = json{{"value", number_member(channel_value(device, key), "magnitude")}};
    }
    topic = "values/" + common::json::string_or(device, "/info/serial", "");
    payload = compact(body);
}

// Without channel keys the payload is an empty object; the event and values messages refuse such a
// device instead.
void units_message(std::string& topic, std::string& payload, const json& device) {
    json body = json::object();
    for (const auto& key : channel_list(device)) {
        body[key] = json{{"unit", string_member(channel_value(device, key), "unit")}};
    }
    topic = "meta/" + common::json::string_or(device, "/info/serial", "");
    payload = compact(body);
}

}  // namespace sorvik::gateway::mqtt::utils
