/*
 * Wraps whatever object takes the vault's event documents in one callable and a type-erased owner,
 * so the vault's code needs no server type.
 */
#pragma once
// The WebSocket side of the vault: every event document goes through send.

#include <functional>
#include <memory>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace sorvik::gateway::ws::handle {

class manager {
public:
    using send_function = std::function<void(const nlohmann::json& document)>;

    manager() = default;

    template <class Target>
    explicit manager(std::shared_ptr<Target> target)
        : send{[t = target](const nlohmann::json& document) { t->send(document); }}, owner{std::move(target)} {}

    manager(const manager&) = default;
    manager(manager&&) noexcept = default;
    manager& operator=(const manager&) = default;
    manager& operator=(manager&&) noexcept = default;

    ~manager() {
        // send still holds its own reference to the target, so the target can be destroyed only
        // once send is cleared too.
        owner.reset();
        send = nullptr;
    }

    send_function send;
    std::shared_ptr<void> owner;
};

}  // namespace sorvik::gateway::ws::handle
