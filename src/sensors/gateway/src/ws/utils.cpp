#include <sorvik/gateway/ws/utils.hpp>

#include <nlohmann/json.hpp>

#include <sorvik/common/json.hpp>
#include <sorvik/common/time.hpp>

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

json update_value(time_point time, const json& exhaustive_device) {
    json event = json::object();
    event["type"] = "update_value";
    event["timestamp"] = common::timing::format_utc_iso_ms(time);
    event["serial"] = common::json::string_or(exhaustive_device, "/info/serial", "");
    event["exhaustive_devices"] = json::object();
    event["exhaustive_devices"]["channels"] = common::json::object_or(exhaustive_device, "/channels", json::object());
    return event;
}

}  // namespace sorvik::gateway::ws::utils
