/*
 * Hides any object with a publish(topic, payload) method behind a std::function, while owner
 * shares in keeping that object alive.
 */
#pragma once
// The MQTT side of the vault: topic and payload texts go through publish.

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace sorvik::gateway::mqtt::handle {

class manager {
public:
    using publish_function = std::function<void(const std::string& topic, const std::string& payload)>;

    // Leaves publish empty; calling it then throws std::bad_function_call.
    manager() = default;

    template <class Target>
    explicit manager(std::shared_ptr<Target> target)
        : publish{[t = target](const std::string& topic, const std::string& payload) { t->publish(topic, payload); }},
          owner{std::move(target)} {}

    manager(const manager&) = default;
    manager(manager&&) noexcept = default;
    manager& operator=(const manager&) = default;
    manager& operator=(manager&&) noexcept = default;

    ~manager() {
        owner.reset();
        publish = nullptr;
    }

    // Must stay declared before owner: the constructor copies target into the lambda first, then
    // moves it away.
    publish_function publish;
    std::shared_ptr<void> owner;
};

}  // namespace sorvik::gateway::mqtt::handle
