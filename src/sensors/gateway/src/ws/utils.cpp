/*
 * Builds the JSON documents that announce a device as connected, disconnected or updated. The
 * connect and disconnect events are built from scratch, while an update can also be written over
 * an earlier one to reuse its storage. update_value runs that same rewrite on a null document, so
 * both ways give equal results. A missing or non-text serial becomes an empty string instead of an
 * error.
 */
#include <sorvik/gateway/ws/utils.hpp>

#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

#include <sorvik/common/json.hpp>
#include <sorvik/common/time.hpp>
#include <sorvik/gateway/json_assign.hpp>

namespace sorvik::gateway::ws::utils {

using json = nlohmann::json;

json add_event(time_point time, const json& exhaustive_device, const json& exhaustive_product) {
    json event = json::object();
    event["type"] = "add_event";
    event["timestamp"] = common::timing::format_utc_iso_ms(time);
    event["serial"] = common::json::string_or(exhaustive_device, "/info/serial", "");
    event["product"] = common::json::string_or(exhaustive_device, "/info/product", "");
    event["event"] = "device connected";
    event["exhaustive_devices"] = exhaustive_device;
    event["exhaustive_product"] = exhaustive_product;
    return event;
}

json remove_event(time_point time, const json& exhaustive_device) {
    json event = json::object();
    event["type"] = "remove_event";
    event["timestamp"] = common::timing::format_utc_iso_ms(time);
    event["serial"] = common::json::string_or(exhaustive_device, "/info/serial", "");
    event["product"] = common::json::string_or(exhaustive_device, "/info/product", "");
    event["event"] = "device disconnected";
    return event;
}

namespace {

// The member of an object, or null; no pointer object is built.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Assigning into an existing string lets it keep its buffer; a null or other value is replaced.
void set_text(json& target, const std::string& text) {
    if (target.is_string()) {
        target.get_ref<std::string&>() = text;
    } else {
        target = text;
    }
}

// True only when the keys match exactly, given distinct keys: equal size plus every key found
// leaves no room for extras. Five members against four keys fails at once.
bool has_members(const json& object, std::initializer_list<const char*> keys) {
    if (!object.is_object() || object.size() != keys.size()) {
        return false;
    }
    for (const char* key : keys) {
        if (!object.contains(key)) {
            return false;
        }
    }
    return true;
}

}  // namespace

json update_value(time_point time, const json& exhaustive_device) {
    json event;
    update_value_into(event, time, exhaustive_device);
    return event;
}

// The event may hold anything on entry, but must not be part of exhaustive_device, since it can be
// reset before the device is read.
void update_value_into(json& event, time_point time, const json& exhaustive_device) {
    if (!has_members(event, {"exhaustive_devices", "serial", "timestamp", "type"})) {
        event = json::object();
    }
    set_text(event["type"], "update_value");
    set_text(event["timestamp"], common::timing::format_utc_iso_ms(time));
    // "/info/serial" and "/channels", read as string_or and object_or would read them.
    const json* info = member(exhaustive_device, "info");
    const json* serial = info != nullptr ? member(*info, "serial") : nullptr;
    set_text(event["serial"],
             serial != nullptr && serial->is_string() ? serial->get_ref<const std::string&>() : std::string());
    // The outer check says nothing about the inside of this member, so it gets its own; on a fresh
    // event it is null here and becomes an object.
    json& holder = event["exhaustive_devices"];
    if (!has_members(holder, {"channels"})) {
        holder = json::object();
    }
    const json* channels = member(exhaustive_device, "channels");
    if (channels != nullptr && channels->is_object()) {
        assign_reusing(holder["channels"], *channels);
    } else {
        // Clears channels left by the previous device, and keeps the member an object when the
        // device has none or holds an array.
        holder["channels"] = json::object();
    }
}

}  // namespace sorvik::gateway::ws::utils
