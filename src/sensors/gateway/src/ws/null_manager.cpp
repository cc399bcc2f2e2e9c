/*
 * Hands each document to on_message, and drops it when no callback is set.
 */
#include <sorvik/gateway/ws/null_manager.hpp>

#include <nlohmann/json.hpp>

namespace sorvik::gateway::ws {

void null_manager::send(const nlohmann::json& document) const {
    if (on_message) {
        on_message(document);
    }
}

}  // namespace sorvik::gateway::ws
