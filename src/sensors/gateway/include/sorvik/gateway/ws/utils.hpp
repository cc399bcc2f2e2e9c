#pragma once
// Vault event documents: "add_event", "update_value" and "remove_event".

#include <chrono>

#include <nlohmann/json_fwd.hpp>

namespace sorvik::gateway::ws {
// An event document of the vault.
using event = nlohmann::json;
}  // namespace sorvik::gateway::ws

namespace sorvik::gateway::ws::utils {

using time_point = std::chrono::system_clock::time_point;

nlohmann::json add_event(time_point time, const nlohmann::json& exhaustive_device,
                         const nlohmann::json& exhaustive_product);
nlohmann::json remove_event(time_point time, const nlohmann::json& exhaustive_device);
nlohmann::json update_value(time_point time, const nlohmann::json& exhaustive_device);
// Makes event the document update_value gives, reusing what event already holds: the
// vault's update listener keeps one document and rewrites it for every reading.
void update_value_into(nlohmann::json& event, time_point time, const nlohmann::json& exhaustive_device);

}  // namespace sorvik::gateway::ws::utils
