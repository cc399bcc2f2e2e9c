#pragma once
// The vault: in-memory registry of devices and products per interface. Device sources
// publish add, update and remove calls (through sorvik::device::vault::handle::manager);
// each change runs on the vault's own executor and becomes WebSocket event documents and
// MQTT messages through the listeners installed by init.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include <sorvik/gateway/mqtt/handle.hpp>
#include <sorvik/gateway/mqtt/null_manager.hpp>
#include <sorvik/gateway/vault/handle.hpp>
#include <sorvik/gateway/ws/handle.hpp>

namespace sorvik::gateway::vault {

// A value with a label and a mutex of its own; every access takes the mutex.
template <class Value>
struct guarded {
    explicit guarded(std::string table_label, Value initial = Value{})
        : label(std::move(table_label)), value(std::move(initial)) {}

    std::string label;
    Value value;
    mutable std::mutex mutex;
};

class manager : public std::enable_shared_from_this<manager> {
public:
    using json = nlohmann::json;
    using count_map = std::map<std::string, std::uint64_t>;
    using text_map = std::map<std::string, std::string>;
    using sink = std::function<void(const json& document)>;

    manager(asio::any_io_executor executor, const std::string& name, json configuration);

    manager(const manager&) = delete;
    manager& operator=(const manager&) = delete;

    const std::string& name() const { return name_; }
    const json& config() const { return configuration_; }

    // Ten default units in category order (temperature, pressure, frequency, voltage,
    // current, power, length, concentration, relative humidity, light intensity), then
    // the MQTT and the WebSocket managers the listeners publish through.
    template <class Mqtt, class Ws>
    bool init(std::uint8_t temperature, std::uint8_t pressure, std::uint8_t frequency, std::uint8_t voltage,
              std::uint8_t current, std::uint8_t power, std::uint8_t length, std::uint8_t concentration,
              std::uint8_t relative_humidity, std::uint8_t light_intensity, std::shared_ptr<Mqtt> mqtt,
              std::shared_ptr<Ws> ws) {
        // Nothing reads what is published through the null manager: the MQTT listeners
        // installed by this call then skip building their messages.
        mqtt_discards_ = std::is_same_v<Mqtt, mqtt::null_manager>;
        return init_impl({temperature, pressure, frequency, voltage, current, power, length, concentration,
                          relative_humidity, light_intensity},
                         mqtt::handle::manager{std::move(mqtt)}, ws::handle::manager{std::move(ws)});
    }

    bool initialized() const { return initialized_.load(); }

    // Default display unit for readings in the given unit: 255 when none is chosen for
    // its category, 254 for a unit of no category. Any thread, never waits.
    std::uint8_t default_unit(std::uint8_t unit) const;

    // Copy of the plain USB (and simulated) device table: serial to device document.
    json usb_devices() const;

    // Change operations: run at once on the vault's thread, queued from any other.
    // A device's update that finds its previous one still waiting for the vault's
    // thread, with the same replacements, takes that one's place: a vault slower
    // than its sources (hundreds of hub sensors on a busy computer) then applies
    // each device's newest readings as fast as it can, where one queued update per
    // reading piled up without bound, in memory and ahead of the stop. An add or a
    // remove of the device closes the waiting update: what comes after it queues
    // anew, so that changes keep their order.
    void add(std::string serial, std::string interface, std::string model, json device, json product,
             json exhaustive_device, json exhaustive_product);
    void remove(std::string serial, std::string interface);
    void update(std::string serial, std::string interface, json patch, json exhaustive_patch);
    // update for callers that keep their patches (the vault handle passes them by
    // const reference): the copies reuse the storage of patches of earlier updates
    // instead of allocating every operation and reading anew.
    void update_copying(const std::string& serial, const std::string& interface, const json& patch,
                        const json& exhaustive_patch);

    // Hands the sink one "add_event" per stored device: USB devices, then hubs, then the
    // sensors behind hubs. No table lock is held while the sink runs.
    void replay(const sink& target) const;

    // Diagnostic copy of every table, keyed by its label.
    json dump() const;

    // Device updates queued and not yet run (at most one per device while each
    // update has the replacements of the one before).
    std::size_t updates_waiting() const;
    // Updates whose readings a newer update of the same device took the place of,
    // since the vault was made. The log says when that begins and, with how many
    // there were, when the vault has caught up.
    std::uint64_t updates_replaced() const;
    // Device updates given to the vault since it was made, replaced ones included.
    std::uint64_t updates_given() const;

private:
    using units = std::array<std::uint8_t, 10>;

    bool init_impl(units defaults, mqtt::handle::manager mqtt, ws::handle::manager ws);

    void add_device(const std::string& serial, const std::string& interface, const std::string& model,
                    const json& device, const json& product, const json& exhaustive_device,
                    const json& exhaustive_product);
    void remove_device(const std::string& serial, const std::string& interface);
    void update_device(const std::string& serial, const std::string& interface, const json& patch,
                       const json& exhaustive_patch);

    // One device's update on its way to the vault's thread; its patches are
    // guarded by waiting_mutex_ until the update runs.
    struct waiting_update {
        json patch;
        json exhaustive_patch;
    };
    using waiting_key = std::pair<std::string, std::string>;  // serial, interface
    // Puts the patches in the device's waiting update when they replace what it
    // replaces; otherwise returns the new waiting update to queue.
    std::shared_ptr<waiting_update> join_waiting(const std::string& serial, const std::string& interface, json& patch,
                                                 json& exhaustive_patch);
    void close_waiting(const std::string& serial);

    // Patches whose update has run, kept for update_copying; any thread.
    json take_spare_patch(const json& source);
    void give_back_patch(json&& patch);

    struct family;
    family usb_family();
    family ostrel_family();
    void release_model(family& tables, const std::string& model);
    void release_hub_model(const std::string& model);

    static void mqtt_on_add(const mqtt::handle::manager& mqtt, const json& device, const json& product);
    static void mqtt_on_remove(const mqtt::handle::manager& mqtt, const json& device);
    static void mqtt_on_update(const mqtt::handle::manager& mqtt, const json& device);
    static void ws_on_add(const ws::handle::manager& ws, const json& exhaustive_device, const json& exhaustive_product);
    static void ws_on_remove(const ws::handle::manager& ws, const json& exhaustive_device);
    // event: the listener's own document, rewritten for each update.
    static void ws_on_update(const ws::handle::manager& ws, const json& exhaustive_device, const json& exhaustive_patch,
                             json& event);

    asio::any_io_executor executor_;
    std::string name_;
    json configuration_;
    std::atomic<bool> initialized_{false};
    // Set by init when the MQTT side is the null manager; read by init_impl only.
    bool mqtt_discards_ = false;

    guarded<json> usb_devices_{"vault usb devices", json::object()};
    guarded<json> ostrel_devices_{"vault ostrel devices", json::object()};
    guarded<json> exhaustive_usb_devices_{"vault exhaustive usb devices", json::object()};
    guarded<json> exhaustive_ostrel_devices_{"vault exhaustive ostrel devices", json::object()};
    guarded<json> usb_products_{"vault usb products", json::object()};
    guarded<json> ostrel_products_{"vault ostrel products", json::object()};
    guarded<json> exhaustive_usb_products_{"vault exhaustive usb products", json::object()};
    guarded<json> exhaustive_ostrel_products_{"vault exhaustive ostrel products", json::object()};
    guarded<json> exhaustive_hub_devices_{"vault exhaustive ostrel hub devices", json::object()};
    guarded<json> exhaustive_hub_products_{"vault exhaustive ostrel hub products", json::object()};
    guarded<count_map> usb_model_count_{"vault usb model count"};
    guarded<count_map> ostrel_model_count_{"vault ostrel model count"};
    guarded<count_map> hub_model_count_{"vault ostrel hub model count"};
    guarded<text_map> serial_to_model_{"vault serial to model"};
    guarded<text_map> device_interface_{"vault device interface"};
    guarded<text_map> exhaustive_device_interface_{"vault exhaustive device interface"};

    std::array<std::atomic<std::uint8_t>, 10> default_units_;

    mutable std::mutex waiting_mutex_;
    std::map<waiting_key, std::shared_ptr<waiting_update>> waiting_;  // guarded by waiting_mutex_
    std::size_t updates_queued_ = 0;                                  // guarded by waiting_mutex_
    std::uint64_t updates_replaced_ = 0;                              // guarded by waiting_mutex_
    std::uint64_t updates_given_ = 0;                                 // guarded by waiting_mutex_
    std::uint64_t replaced_while_behind_ = 0;                         // guarded by waiting_mutex_

    std::mutex spare_patches_mutex_;
    std::vector<json> spare_patches_;  // guarded by spare_patches_mutex_

    std::vector<std::function<void(const json& device, const json& product)>> mqtt_add_;
    std::vector<std::function<void(const json& device)>> mqtt_remove_;
    std::vector<std::function<void(const json& device)>> mqtt_update_;
    std::vector<std::function<void(const json& exhaustive_device, const json& exhaustive_product)>> ws_add_;
    std::vector<std::function<void(const json& exhaustive_device)>> ws_remove_;
    std::vector<std::function<void(const json& exhaustive_device, const json& exhaustive_patch)>> ws_update_;
    std::vector<std::function<void(const sink& target)>> replay_;
};

}  // namespace sorvik::gateway::vault
