#pragma once
// No MQTT client is part of the program: publishing through this manager does nothing.

#include <string>

namespace sorvik::gateway::mqtt {

class null_manager {
public:
    void publish(const std::string& /*topic*/, const std::string& /*payload*/) const {}
};

}  // namespace sorvik::gateway::mqtt
