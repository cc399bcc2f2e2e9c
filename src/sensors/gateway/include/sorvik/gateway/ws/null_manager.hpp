#pragma once
// Stands in for a WebSocket server: hands each event document to one callback.

#include <functional>

#include <nlohmann/json_fwd.hpp>

namespace sorvik::gateway::ws {

class null_manager {
public:
    // Calls on_message with a copy of the document when it is set.
    void send(const nlohmann::json& document) const;

    std::function<void(const nlohmann::json& document)> on_message;
};

}  // namespace sorvik::gateway::ws
