#pragma once
// The vault handle: the only way device sources (USB, network, simulated) reach the
// vault. A value of four callables and a type-erased shared owner, so the code that
// holds it never names the vault class. Include this header to code against the vault;
// include <sorvik/gateway/vault/manager.hpp> only where a handle is built from a vault.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace sorvik::device::vault::handle {

class manager {
public:
    using default_unit_function = std::function<std::uint8_t(std::uint8_t unit)>;
    using remove_function = std::function<void(const std::string& serial, const std::string& interface)>;
    using add_function =
        std::function<void(const std::string& serial, const std::string& interface, const std::string& model,
                           const nlohmann::json& device, const nlohmann::json& product,
                           const nlohmann::json& exhaustive_device, const nlohmann::json& exhaustive_product)>;
    using update_function = std::function<void(const std::string& serial, const std::string& interface,
                                               const nlohmann::json& patch, const nlohmann::json& exhaustive_patch)>;

    // Empty handle: every callable is empty and calling one throws std::bad_function_call.
    manager() = default;

    // Binds every callable to the object of the same-named operations; each callable and
    // the owner hold their own shared reference, so any copy keeps the target alive.
    template <class Target>
    explicit manager(std::shared_ptr<Target> target)
        : default_unit{[t = target](std::uint8_t unit) -> std::uint8_t { return t->default_unit(unit); }},
          remove{
              [t = target](const std::string& serial, const std::string& interface) { t->remove(serial, interface); }},
          add{[t = target](const std::string& serial, const std::string& interface, const std::string& model,
                           const nlohmann::json& device, const nlohmann::json& product,
                           const nlohmann::json& exhaustive_device, const nlohmann::json& exhaustive_product) {
              t->add(serial, interface, model, device, product, exhaustive_device, exhaustive_product);
          }},
          update{[t = target](const std::string& serial, const std::string& interface, const nlohmann::json& patch,
                              const nlohmann::json& exhaustive_patch) {
              // A target that can copy the caller's patches more cheaply than a
              // plain copy (the vault) does so.
              if constexpr (requires(const std::string& s, const nlohmann::json& j) {
                                t->update_copying(s, s, j, j);
                            }) {
                  t->update_copying(serial, interface, patch, exhaustive_patch);
              } else {
                  t->update(serial, interface, patch, exhaustive_patch);
              }
          }},
          owner{std::move(target)} {}

    manager(const manager&) = default;

    manager(manager&& other) noexcept
        : default_unit{std::exchange(other.default_unit, nullptr)},
          remove{std::exchange(other.remove, nullptr)},
          add{std::exchange(other.add, nullptr)},
          update{std::exchange(other.update, nullptr)},
          owner{std::exchange(other.owner, nullptr)} {}

    manager& operator=(const manager& other) {
        if (this != &other) {
            manager copy{other};
            *this = std::move(copy);
        }
        return *this;
    }

    manager& operator=(manager&& other) noexcept {
        if (this == &other) {
            return *this;
        }
        default_unit = std::exchange(other.default_unit, nullptr);
        remove = std::exchange(other.remove, nullptr);
        add = std::exchange(other.add, nullptr);
        update = std::exchange(other.update, nullptr);
        owner = std::exchange(other.owner, nullptr);
        return *this;
    }

    // Owner first, then the callables in reverse member order.
    ~manager() {
        owner.reset();
        update = nullptr;
        add = nullptr;
        remove = nullptr;
        default_unit = nullptr;
    }

    // True when the handle is bound to a target.
    explicit operator bool() const noexcept { return static_cast<bool>(owner); }

    default_unit_function default_unit;
    remove_function remove;
    add_function add;
    update_function update;
    std::shared_ptr<void> owner;
};

}  // namespace sorvik::device::vault::handle
