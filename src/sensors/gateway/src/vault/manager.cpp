/*
 * Applies device adds, removes and updates to JSON tables kept per kind of interface, and tells
 * the installed listeners. The public calls dispatch a job to the executor; updates first pass
 * through a map of waiting ones, where newer readings may take the place of those not yet applied.
 * The job checks which interface the serial is bound to, changes the tables and calls the
 * listeners with the table's lock held. Counts per model decide when a product document can go.
 * replay and dump read the same tables under the same locks.
 */
#include <sorvik/gateway/vault/manager.hpp>

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/dispatch.hpp>

#include <sorvik/common/json.hpp>
#include <sorvik/common/log.hpp>
#include <sorvik/gateway/json_assign.hpp>
#include <sorvik/gateway/mqtt/utils.hpp>
#include <sorvik/gateway/ws/utils.hpp>
#include <sorvik/protocol/unit.hpp>

namespace sorvik::gateway::vault {

namespace {

using json = nlohmann::json;

// usb devices use the usb tables, vareknet ones (sensors behind hubs) the ostrel tables, and
// ostrel ones (the hubs themselves) the hub tables. Adds, removes and updates for an unknown
// interface are ignored.
enum class interface_class { usb, vareknet, ostrel, unknown };

interface_class classify(const std::string& interface) {
    if (mqtt::utils::is_usb_interface(interface)) {
        return interface_class::usb;
    }
    if (mqtt::utils::is_vareknet_interface(interface)) {
        return interface_class::vareknet;
    }
    if (mqtt::utils::is_ostrel_interface(interface)) {
        return interface_class::ostrel;
    }
    return interface_class::unknown;
}

// Entry i names category i + 1, the same shift init_impl and default_unit use.
constexpr std::array<const char*, 10> category_names{
    "temperature", "pressure", "frequency",     "voltage",           "current",
    "power",       "length",   "concentration", "relative humidity", "light intensity"};

// A missing key gives an empty value, so callers read an empty text as "not known". The result is
// a copy because the lock ends with the call.
template <class Map>
typename Map::mapped_type find_or(const guarded<Map>& table, const std::string& key) {
    std::lock_guard lock{table.mutex};
    auto it = table.value.find(key);
    return it == table.value.end() ? typename Map::mapped_type{} : it->second;
}

template <class Map>
void assign(guarded<Map>& table, const std::string& key, typename Map::mapped_type value) {
    std::lock_guard lock{table.mutex};
    table.value[key] = std::move(value);
}

template <class Map>
void erase(guarded<Map>& table, const std::string& key) {
    std::lock_guard lock{table.mutex};
    table.value.erase(key);
}

// Serves the JSON tables. The document under the key is replaced whole, not merged, and a missing
// key is added.
void assign(guarded<json>& table, const std::string& key, const json& value) {
    std::lock_guard lock{table.mutex};
    table.value[key] = value;
}

// Erased by key: a serial holding "/" or "~" must not be read as a JSON pointer.
void erase(guarded<json>& table, const std::string& key) {
    std::lock_guard lock{table.mutex};
    if (table.value.is_object()) {
        table.value.erase(key);
    }
}

json copy_of(const guarded<json>& table) {
    std::lock_guard lock{table.mutex};
    return table.value;
}

// The location a JSON pointer names, found without building a pointer object: the
// patches of readings name the same few object members again and again. Returns null
// when the text is not a plain walk through object members (escapes, arrays, missing
// members, no leading "/"), and the caller asks the JSON library instead.
json* walk_members(json& document, const std::string& text) {
    // An empty text names the whole document, as in JSON Pointer. "/channels/t1" goes to
    // "channels", then "t1"; "/a/" goes to "a", then to the member with the empty name.
    json* at = &document;
    std::size_t begin = 0;
    while (begin < text.size()) {
        if (text[begin] != '/' || !at->is_object()) {
            return nullptr;
        }
        ++begin;
        std::size_t end = text.find('/', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string_view token{text.data() + begin, end - begin};
        // "~0" and "~1" stand for "~" and "/" in a pointer, so the raw token would be looked up
        // under the wrong name.
        if (token.find('~') != std::string_view::npos) {
            return nullptr;
        }
        auto& members = at->get_ref<json::object_t&>();
        const auto it = members.find(token);
        if (it == members.end()) {
            return nullptr;
        }
        at = &it->second;
        begin = end;
    }
    return at;
}

// Applies a patch of "replace" operations where the document is, instead of building
// a patched copy of the whole document: readings arrive many times a second and only
// touch a few leaves. Returns false, with the document untouched, for any patch this
// cannot apply with the same result as the copying path (other operations, missing
// locations, one location inside another); the caller then takes that path.
bool replace_in_place(json& document, const json& patch) {
    if (!patch.is_array() || patch.empty()) {
        return false;
    }
    // Pointers borrowed from the document and the patch. They hold because nothing is written
    // before all operations are resolved, and the overlap test below keeps one write from
    // destroying another's target.
    struct slot {
        json* target;
        const json* value;
        const std::string* path;
    };
    // Readings patches have a few dozen operations at most; no allocation for those.
    constexpr std::size_t inline_slots = 32;
    std::array<slot, inline_slots> fixed{};
    std::vector<slot> spilled;
    const std::size_t count = patch.size();
    if (count > inline_slots) {
        spilled.resize(count);
    }
    slot* const slots = count > inline_slots ? spilled.data() : fixed.data();
    try {
        std::size_t n = 0;
        for (const auto& operation : patch) {
            if (!operation.is_object()) {
                return false;
            }
            const auto op = operation.find("op");
            const auto path = operation.find("path");
            const auto value = operation.find("value");
            if (op == operation.end() || !op->is_string() || op->get_ref<const std::string&>() != "replace" ||
                path == operation.end() || !path->is_string() || value == operation.end()) {
                return false;
            }
            const auto& text = path->get_ref<const std::string&>();
            json* target = walk_members(document, text);
            if (target == nullptr) {
                // at throws for a missing location, where the subscript operator could create one;
                // the catch below turns that into false with the document unchanged.
                target = &document.at(json::json_pointer(text));
            }
            slots[n++] = {target, &*value, &text};
        }
    } catch (...) {
        return false;  // not a valid pointer, or no such location
    }
    // A replacement inside another one's location would see the document as the
    // earlier replacement left it.
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t j = 0; j < count; ++j) {
            const auto& a = *slots[i].path;
            const auto& b = *slots[j].path;
            // The separator test first: it settles almost every pair without a compare.
            if (b.size() > a.size() && b[a.size()] == '/' && b.compare(0, a.size(), a) == 0) {
                // With a = "/t", b = "/t/value" has "/" at index 2 and starts with a, so it lies
                // inside; "/t2" has "2" there and passes. The same path twice passes too, and the
                // later value wins, as when the operations run one by one.
                return false;
            }
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        // The target keeps its place in the tree. Matching shapes also keep their storage, so
        // replacing a number with a number allocates nothing.
        assign_reusing(*slots[i].target, *slots[i].value);
    }
    return true;
}

// Runs the listeners in the order they were installed and skips empty ones. add_device,
// remove_device and update_device call it with a table's mutex held, and std::mutex is not
// recursive, so a listener must not read the same table, through dump for instance.
template <class List, class... Args>
void call_all(const List& listeners, const Args&... args) {
    for (const auto& listener : listeners) {
        if (listener) {
            listener(args...);
        }
    }
}

}  // namespace

// The tables one interface class uses for devices.
struct manager::family {
    // References into the vault, so changes made through a family land in its own tables and a
    // family must not outlive the vault.
    guarded<json>& devices;
    guarded<json>& exhaustive_devices;
    guarded<json>& products;
    guarded<json>& exhaustive_products;
    guarded<count_map>& counts;
    const char* kind;  // "usb" or "ostrel", as the messages name the class
};

manager::family manager::usb_family() {
    return family{usb_devices_, exhaustive_usb_devices_, usb_products_, exhaustive_usb_products_, usb_model_count_,
                  "usb"};
}

// Serves the vareknet interfaces, whose devices are sensors behind hubs. The hubs, on ostrel
// interfaces, have tables of their own and no family.
manager::family manager::ostrel_family() {
    return family{ostrel_devices_,     exhaustive_ostrel_devices_,
                  ostrel_products_,    exhaustive_ostrel_products_,
                  ostrel_model_count_, "ostrel"};
}

// configuration_ is initialized with parentheses because braces can make nlohmann::json wrap the
// value in an array of one. Until init sets the defaults, 255 means that no unit is chosen in any
// category.
manager::manager(asio::any_io_executor executor, const std::string& name, json configuration)
    : executor_{std::move(executor)}, name_{name}, configuration_(std::move(configuration)) {
    for (auto& unit : default_units_) {
        unit.store(255);
    }
}

bool manager::init_impl(units defaults, mqtt::handle::manager mqtt, ws::handle::manager ws) {
    if (initialized_.load()) {
        SORVIK_LOG_WARNING("vault manager is already initialized");
        return false;
    }
    for (std::size_t i = 0; i < defaults.size(); ++i) {
        const auto unit = defaults[i];
        // Entry i must belong to category i + 1: the pressure unit, at i = 1, needs category 2.
        // 255 skips the test, as it means no choice. All ten are checked before the loop below
        // stores the first, so a refused set leaves the defaults as they were.
        if (unit != 255 && static_cast<std::size_t>(protocol::category_of_unit(unit)) != i + 1) {
            SORVIK_LOG_WARNING("default {} is not of the right category", category_names[i]);
            return false;
        }
    }
    for (std::size_t i = 0; i < defaults.size(); ++i) {
        default_units_[i].store(defaults[i]);
    }

    // Messages for a publisher that drops them are not built: the values message of
    // every reading would be made and thrown away.
    const bool quiet = mqtt_discards_;
    mqtt_add_.emplace_back([mqtt, quiet](const json& device, const json& product) {
        if (!quiet) {
            mqtt_on_add(mqtt, device, product);
        }
    });
    mqtt_remove_.emplace_back([mqtt, quiet](const json& device) {
        if (!quiet) {
            mqtt_on_remove(mqtt, device);
        }
    });
    mqtt_update_.emplace_back([mqtt, quiet](const json& device) {
        if (!quiet) {
            mqtt_on_update(mqtt, device);
        }
    });
    // The listener holds a copy of the handle, and with it a shared reference: the WebSocket
    // target lives at least as long as the vault keeps the listener.
    ws_add_.emplace_back([ws](const json& device, const json& product) { ws_on_add(ws, device, product); });
    // Refers to the vault without owning it: the vault owns the list.
    replay_.emplace_back([this](const sink& target) { replay(target); });
    ws_remove_.emplace_back([ws](const json& device) { ws_on_remove(ws, device); });
    // The listener keeps its document and rewrites it for every reading.
    ws_update_.emplace_back([ws, event = json()](const json& device, const json& patch) mutable {
        ws_on_update(ws, device, patch, event);
    });

    for (auto* table : {&usb_devices_, &ostrel_devices_, &exhaustive_usb_devices_, &exhaustive_ostrel_devices_,
                        &usb_products_, &ostrel_products_, &exhaustive_usb_products_, &exhaustive_ostrel_products_,
                        &exhaustive_hub_devices_, &exhaustive_hub_products_}) {
        std::lock_guard lock{table->mutex};
        table->value = json::object();
    }
    for (auto* table : {&usb_model_count_, &ostrel_model_count_, &hub_model_count_}) {
        std::lock_guard lock{table->mutex};
        table->value.clear();
    }
    // Set last, so a thread that sees initialized() return true finds the default units and the
    // listeners in place.
    initialized_.store(true);
    return true;
}

std::uint8_t manager::default_unit(std::uint8_t unit) const {
    const auto category = static_cast<int>(protocol::category_of_unit(unit));
    // Categories 1 to 10 map to indexes 0 to 9; a unit of category 3 reads entry 2. The range test
    // also keeps the index within the array.
    if (category >= 1 && category <= 10) {
        return default_units_[static_cast<std::size_t>(category - 1)].load();
    }
    return 254;
}

manager::json manager::usb_devices() const { return copy_of(usb_devices_); }

void manager::add(std::string serial, std::string interface, std::string model, json device, json product,
                  json exhaustive_device, json exhaustive_product) {
    // Done before the job is queued. Take an update, an add and a second update: if the first were
    // still open, the second's values would join it, run ahead of the add and be overwritten by
    // the added document.
    close_waiting(serial);
    // The job owns its arguments and a shared reference to the vault, so neither can go before it
    // has run. shared_from_this needs the vault to be owned by a shared_ptr.
    asio::dispatch(executor_, [self = shared_from_this(), serial = std::move(serial), interface = std::move(interface),
                               model = std::move(model), device = std::move(device), product = std::move(product),
                               exhaustive_device = std::move(exhaustive_device),
                               exhaustive_product = std::move(exhaustive_product)]() {
        self->add_device(serial, interface, model, device, product, exhaustive_device, exhaustive_product);
    });
}

void manager::remove(std::string serial, std::string interface) {
    close_waiting(serial);
    asio::dispatch(executor_, [self = shared_from_this(), serial = std::move(serial),
                               interface = std::move(interface)]() { self->remove_device(serial, interface); });
}

void manager::update(std::string serial, std::string interface, json patch, json exhaustive_patch) {
    // Null means the patches went into an update already queued, whose job will take them along.
    auto waiting = join_waiting(serial, interface, patch, exhaustive_patch);
    if (!waiting) {
        return;
    }
    asio::dispatch(executor_, [self = shared_from_this(), serial = std::move(serial), interface = std::move(interface),
                               waiting = std::move(waiting)]() mutable {
        json patch;
        json exhaustive_patch;
        {
            // From here on the next update of the device queues anew.
            std::lock_guard lock{self->waiting_mutex_};
            const auto it = self->waiting_.find(waiting_key{serial, interface});
            // The entry may be gone, closed by an add or a remove, or belong to a later update
            // with other replacements. Only this job's own entry is taken out, so that a later one
            // stays open for joining.
            if (it != self->waiting_.end() && it->second == waiting) {
                self->waiting_.erase(it);
            }
            --self->updates_queued_;
            // Moved out under the lock, since joining swaps these same patches. The table work
            // below then runs without this lock and does not hold up join_waiting.
            patch = std::move(waiting->patch);
            exhaustive_patch = std::move(waiting->exhaustive_patch);
            if (self->updates_queued_ == 0 && self->replaced_while_behind_ > 0) {
                SORVIK_LOG_WARNING(
                    "the device registry has caught up with its sources: {} device updates were taken over by "
                    "newer ones of the same device while it was behind, their readings not shown nor logged",
                    std::exchange(self->replaced_while_behind_, 0));
            }
        }
        self->update_device(serial, interface, patch, exhaustive_patch);
        self->give_back_patch(std::move(patch));
        self->give_back_patch(std::move(exhaustive_patch));
    });
}

namespace {
// True when applying `later` alone gives what applying `earlier` and then `later`
// gives: both replace the same locations, in the same order, and nothing else.
bool replaces_the_same(const json& earlier, const json& later) {
    if (!earlier.is_array() || !later.is_array() || earlier.size() != later.size() || later.empty()) {
        return false;
    }
    for (std::size_t i = 0; i < later.size(); ++i) {
        const json& a = earlier[i];
        const json& b = later[i];
        if (!a.is_object() || !b.is_object()) {
            return false;
        }
        const auto op_a = a.find("op");
        const auto op_b = b.find("op");
        const auto path_a = a.find("path");
        const auto path_b = b.find("path");
        // Values are not compared, only required. "/t" = 20 followed by "/t" = 21 matches; "/t"
        // and "/u" followed by "/t" alone does not, since joining would lose the new "/u".
        if (op_a == a.end() || op_b == b.end() || path_a == a.end() || path_b == b.end() || *op_a != "replace" ||
            *op_b != "replace" || !path_a->is_string() || *path_a != *path_b || !b.contains("value")) {
            return false;
        }
    }
    return true;
}
}  // namespace

// Decides under one lock whether an update joins or queues, so the job cannot take the waiting
// patches away between the check and the swap. patch and exhaustive_patch are consumed either way:
// swapped for the older ones, which go to the spares, or moved into the new waiting update.
std::shared_ptr<manager::waiting_update> manager::join_waiting(const std::string& serial, const std::string& interface,
                                                               json& patch, json& exhaustive_patch) {
    std::unique_lock lock{waiting_mutex_};
    ++updates_given_;
    const auto it = waiting_.find(waiting_key{serial, interface});
    // Both patches have to match, because they go to two different documents and are swapped
    // together.
    if (it != waiting_.end() && replaces_the_same(it->second->patch, patch) &&
        replaces_the_same(it->second->exhaustive_patch, exhaustive_patch)) {
        // The waiting update takes the newer values; the patches it held go back
        // to the spares once the lock is left.
        std::swap(it->second->patch, patch);
        std::swap(it->second->exhaustive_patch, exhaustive_patch);
        ++updates_replaced_;
        // Only the first takeover of a backlog warns; the count goes back to 0 in the job that
        // empties the queue.
        if (replaced_while_behind_++ == 0) {
            SORVIK_LOG_WARNING(
                "the device registry is behind its sources: device {}'s newer readings take the place of those "
                "still waiting, which are not shown nor logged, until it has caught up",
                serial);
        }
        lock.unlock();
        give_back_patch(std::move(patch));
        give_back_patch(std::move(exhaustive_patch));
        return nullptr;
    }
    auto waiting = std::make_shared<waiting_update>(waiting_update{std::move(patch), std::move(exhaustive_patch)});
    ++updates_queued_;
    if (it != waiting_.end()) {
        it->second = waiting;  // the earlier one still runs first, as it is
    } else {
        waiting_.emplace(waiting_key{serial, interface}, waiting);
    }
    return waiting;
}

void manager::close_waiting(const std::string& serial) {
    std::lock_guard lock{waiting_mutex_};
    // Keys sort by serial, then interface, and the empty interface sorts first, so lower_bound
    // lands on the serial's first entry whatever its interface. Dropping an entry only ends
    // joining: the queued job holds its own shared pointer and still runs.
    for (auto it = waiting_.lower_bound(waiting_key{serial, std::string{}});
         it != waiting_.end() && it->first.first == serial;) {
        it = waiting_.erase(it);
    }
}

// Read from the counter and not from the map's size, which misses updates that were closed or
// displaced but have not run yet.
std::size_t manager::updates_waiting() const {
    std::lock_guard lock{waiting_mutex_};
    return updates_queued_;
}

std::uint64_t manager::updates_replaced() const {
    std::lock_guard lock{waiting_mutex_};
    return updates_replaced_;
}

std::uint64_t manager::updates_given() const {
    std::lock_guard lock{waiting_mutex_};
    return updates_given_;
}

void manager::update_copying(const std::string& serial, const std::string& interface, const json& patch,
                             const json& exhaustive_patch) {
    update(serial, interface, take_spare_patch(patch), take_spare_patch(exhaustive_patch));
}

namespace {
// Enough for every device of a busy computer to have an update in flight.
constexpr std::size_t max_spare_patches = 64;
}  // namespace

json manager::take_spare_patch(const json& source) {
    json copy;
    if (source.is_array()) {
        // A spare of the same length matches operation for operation as a rule:
        // patches of one device, or of devices of one model.
        std::lock_guard lock{spare_patches_mutex_};
        // Newest spare first. Equal length is only a hint: assign_reusing copies afresh wherever
        // the contents do not line up.
        for (auto it = spare_patches_.rbegin(); it != spare_patches_.rend(); ++it) {
            if (it->size() == source.size()) {
                copy = std::move(*it);
                // erase needs a forward iterator, and base() points one past the element a reverse
                // iterator names: with three spares and it at the last, it.base() is the end and
                // std::next(it).base() is index 2.
                spare_patches_.erase(std::next(it).base());
                break;
            }
        }
    }
    // Outside the lock, so threads copy side by side. Without a spare, copy is still null and gets
    // a plain copy of the source.
    assign_reusing(copy, source);
    return copy;
}

void manager::give_back_patch(json&& patch) {
    if (!patch.is_array() || patch.empty()) {
        return;
    }
    std::lock_guard lock{spare_patches_mutex_};
    // Beyond the limit the patch is left with the caller and freed there, which bounds the number
    // of spares held.
    if (spare_patches_.size() < max_spare_patches) {
        spare_patches_.push_back(std::move(patch));
    }
}

// The count is read and lowered under its own lock and acted on after the lock is left, so this
// function holds one table lock at a time. 2 becomes 1 and the products stay; 1 becomes 0 and they
// are erased; 0 is only reported, as the unsigned count would wrap.
void manager::release_model(family& tables, const std::string& model) {
    std::uint64_t count = 0;
    {
        std::lock_guard lock{tables.counts.mutex};
        auto it = tables.counts.value.find(model);
        count = it == tables.counts.value.end() ? 0 : it->second;
        if (count > 0) {
            tables.counts.value[model] = count - 1;
        }
    }
    if (count == 1) {
        erase(tables.products, model);
        erase(tables.exhaustive_products, model);
        SORVIK_LOG_INFO("removed {} product model({})", tables.kind, model);
    } else if (count == 0) {
        SORVIK_LOG_WARNING("unable to remove model({}) {} count is already zero", model, tables.kind);
    }
}

// Follows release_model, but hubs have one product table, the exhaustive one.
void manager::release_hub_model(const std::string& model) {
    std::uint64_t count = 0;
    {
        std::lock_guard lock{hub_model_count_.mutex};
        auto it = hub_model_count_.value.find(model);
        count = it == hub_model_count_.value.end() ? 0 : it->second;
        if (count > 0) {
            hub_model_count_.value[model] = count - 1;
        }
    }
    if (count == 1) {
        erase(exhaustive_hub_products_, model);
        SORVIK_LOG_INFO("removed ostrel hub product model({})", model);
    } else if (count == 0) {
        SORVIK_LOG_WARNING("unable to remove model({}) ostrel hub count is already zero", model);
    }
}

void manager::add_device(const std::string& serial, const std::string& interface, const std::string& model,
                         const json& device, const json& product, const json& exhaustive_device,
                         const json& exhaustive_product) {
    const auto kind = classify(interface);
    if (kind == interface_class::unknown) {
        SORVIK_LOG_WARNING("unknown interface({}), ignoring", interface);
        return;
    }
    const auto bound = find_or(device_interface_, serial);
    bool already_bound = bound == interface;
    if (!bound.empty() && !already_bound) {
        SORVIK_LOG_INFO("device({}) re-appearing on interface({}), evicting from interface({})", serial, interface,
                        bound);
        // Given the bound interface, not the new one, or remove_device would refuse. The old
        // entry's model count is given back and the listeners hear of the removal before the add
        // below.
        remove_device(serial, bound);
    }
    if (already_bound) {
        // The same serial now reports another model: give back the old model's count
        // (and its products when it was the last) so counts stay consistent.
        const auto previous_model = find_or(serial_to_model_, serial);
        if (previous_model != model) {
            if (kind == interface_class::ostrel) {
                release_hub_model(previous_model);
            } else {
                auto tables = kind == interface_class::usb ? usb_family() : ostrel_family();
                release_model(tables, previous_model);
            }
            // Makes the counting below treat the device as new to its model. If it was the only
            // one of model A and returns as B, A goes from 1 to 0 and loses its products, and B
            // goes up by 1.
            already_bound = false;
        }
    }

    // device_interface_ decides which interface later removes and updates must name, and
    // serial_to_model_ which model a removal releases.
    assign(device_interface_, serial, interface);
    assign(serial_to_model_, serial, model);
    assign(exhaustive_device_interface_, serial, interface);
    SORVIK_LOG_INFO("added device({}) on interface({})", serial, interface);

    if (kind == interface_class::ostrel) {
        std::uint64_t count = 0;
        {
            std::lock_guard lock{hub_model_count_.mutex};
            auto it = hub_model_count_.value.find(model);
            count = it == hub_model_count_.value.end() ? 0 : it->second;
            // A repeated add of the same model and interface replaces the documents and runs the
            // listeners again, but is counted once.
            if (!already_bound) {
                hub_model_count_.value[model] = count + 1;
            }
        }
        assign(exhaustive_hub_products_, model, exhaustive_product);
        if (count == 0) {
            SORVIK_LOG_INFO("added ostrel hub product model({})", model);
        }
        // The lock covers the listener call as well, so a replay cannot copy the hub before its
        // add event has been handed to the listeners. Hubs have no plain document and no MQTT
        // messages.
        std::lock_guard lock{exhaustive_hub_devices_.mutex};
        exhaustive_hub_devices_.value[serial] = exhaustive_device;
        call_all(ws_add_, exhaustive_device, exhaustive_product);
        return;
    }

    auto tables = kind == interface_class::usb ? usb_family() : ostrel_family();
    std::uint64_t count = 0;
    {
        std::lock_guard lock{tables.counts.mutex};
        auto it = tables.counts.value.find(model);
        count = it == tables.counts.value.end() ? 0 : it->second;
        if (!already_bound) {
            tables.counts.value[model] = count + 1;
        }
    }
    assign(tables.products, model, product);
    assign(tables.exhaustive_products, model, exhaustive_product);
    if (count == 0) {
        SORVIK_LOG_INFO("added {} product model({})", tables.kind, model);
    }
    {
        // MQTT listeners get the plain documents and WebSocket listeners the exhaustive ones, each
        // under the lock of the table just changed.
        std::lock_guard lock{tables.devices.mutex};
        tables.devices.value[serial] = device;
        call_all(mqtt_add_, device, product);
    }
    {
        std::lock_guard lock{tables.exhaustive_devices.mutex};
        tables.exhaustive_devices.value[serial] = exhaustive_device;
        call_all(ws_add_, exhaustive_device, exhaustive_product);
    }
}

void manager::remove_device(const std::string& serial, const std::string& interface) {
    const auto bound = find_or(device_interface_, serial);
    if (bound.empty()) {
        SORVIK_LOG_TRACE("cannot remove: device({}): current interface not found", serial);
        return;
    }
    // Stops a late removal: once a device has moved from "vareknet:H1" to "vareknet:H2", a remove
    // for "vareknet:H1" must not drop the new entry.
    if (bound != interface) {
        SORVIK_LOG_INFO("cannot remove: device({}) with interface({}): current interface({}) has precedence", serial,
                        interface, bound);
        return;
    }
    const auto kind = classify(interface);
    if (kind == interface_class::unknown) {
        SORVIK_LOG_WARNING("unknown interface({}), ignoring", interface);
        return;
    }

    if (kind == interface_class::ostrel) {
        {
            std::lock_guard lock{exhaustive_hub_devices_.mutex};
            auto& table = exhaustive_hub_devices_.value;
            auto it = table.find(serial);
            if (it == table.end()) {
                SORVIK_LOG_TRACE("cannot remove: device({}) not found", serial);
                return;
            }
            // Called before the erase, because the listeners read the stored document.
            call_all(ws_remove_, *it);
            table.erase(it);
            SORVIK_LOG_INFO("removed exhaustive ostrel hub device({}) on interface({})", serial, interface);
        }
        release_hub_model(find_or(serial_to_model_, serial));
    } else {
        auto tables = kind == interface_class::usb ? usb_family() : ostrel_family();
        {
            std::lock_guard lock{tables.devices.mutex};
            auto& table = tables.devices.value;
            auto it = table.find(serial);
            if (it == table.end()) {
                SORVIK_LOG_TRACE("cannot remove: device({}) not found", serial);
                return;
            }
            call_all(mqtt_remove_, *it);
            table.erase(it);
            SORVIK_LOG_INFO("removed device({}) on interface({})", serial, interface);
        }
        {
            std::lock_guard lock{tables.exhaustive_devices.mutex};
            auto& table = tables.exhaustive_devices.value;
            auto it = table.find(serial);
            if (it == table.end()) {
                SORVIK_LOG_TRACE("cannot remove: device({}) not found", serial);
                return;
            }
            call_all(ws_remove_, *it);
            table.erase(it);
            SORVIK_LOG_INFO("removed exhaustive device({}) on interface({})", serial, interface);
        }
        // Needs the serial's model, so it comes before the mappings are erased.
        release_model(tables, find_or(serial_to_model_, serial));
    }

    // Once these are gone the serial counts as unknown, and an update still queued for it ends at
    // the bound-interface test.
    erase(serial_to_model_, serial);
    erase(device_interface_, serial);
    erase(exhaustive_device_interface_, serial);
}

void manager::update_device(const std::string& serial, const std::string& interface, const json& patch,
                            const json& exhaustive_patch) {
    const auto bound = find_or(device_interface_, serial);
    if (bound.empty()) {
        SORVIK_LOG_TRACE("unable to update device({}) with interface({}): no bound interface", serial, interface);
        return;
    }
    if (bound != interface) {
        SORVIK_LOG_INFO("unable to update device({}) with interface({}): current interface({}) has precedence", serial,
                        interface, bound);
        return;
    }
    const auto kind = classify(interface);
    if (kind == interface_class::unknown) {
        SORVIK_LOG_WARNING("unknown interface({}), ignoring", interface);
        return;
    }
    if (kind == interface_class::ostrel) {
        return;  // hubs carry no readings
    }
    auto tables = kind == interface_class::usb ? usb_family() : ostrel_family();
    {
        std::lock_guard lock{tables.devices.mutex};
        auto& table = tables.devices.value;
        auto it = table.find(serial);
        if (it == table.end()) {
            SORVIK_LOG_TRACE("cannot update: device({}) not found", serial);
            return;
        }
        // On false the document is unchanged, so the copying path starts from the same state.
        if (!replace_in_place(*it, patch)) {
            *it = common::json::apply_patch(*it, patch, false);
        }
        // Listeners get the whole patched document, not the patch.
        call_all(mqtt_update_, *it);
    }
    {
        std::lock_guard lock{tables.exhaustive_devices.mutex};
        auto& table = tables.exhaustive_devices.value;
        auto it = table.find(serial);
        if (it != table.end()) {
            if (!replace_in_place(*it, exhaustive_patch)) {
                *it = common::json::apply_patch(*it, exhaustive_patch, false);
            }
            call_all(ws_update_, *it, exhaustive_patch);
        }
    }
    SORVIK_LOG_TRACE("updated device({}) on interface({})", serial, interface);
}

void manager::replay(const sink& target) const {
    // One time for the whole replay, so its events carry the same moment.
    const auto now = std::chrono::system_clock::now();
    struct pass {
        const guarded<json>& devices;
        const guarded<json>& products;
        const char* warning;
    };
    const pass passes[] = {
        {exhaustive_usb_devices_, exhaustive_usb_products_, "usb device"},
        {exhaustive_hub_devices_, exhaustive_hub_products_, "ostrel hub"},
        {exhaustive_ostrel_devices_, exhaustive_ostrel_products_, "ostrel device"},
    };
    for (const auto& p : passes) {
        // Copied in turn, each under its own lock, so the sink is free to call the vault. A
        // product removed between the two copies leads to the warning below instead of an event.
        const auto devices = copy_of(p.devices);
        const auto products = copy_of(p.products);
        if (!devices.is_object()) {
            continue;
        }
        for (const auto& [serial, device] : devices.items()) {
            auto model = common::json::string_or(device, "/model", "");
            if (!products.is_object() || !products.contains(model)) {
                // Device documents name their model path ("X/v1") while products are
                // filed under the model the device was added with: fall back to that.
                model = find_or(serial_to_model_, serial);
            }
            if (products.is_object() && products.contains(model)) {
                target(ws::utils::add_event(now, device, products.at(model)));
            } else {
                SORVIK_LOG_WARNING("replay: skipping {}({}) - no product for model({})", p.warning, serial,
                                   common::json::string_or(device, "/model", ""));
            }
        }
    }
}

// Each table is locked by itself in turn, so tables may come from different moments while changes
// run. Maps become JSON objects, with counts as numbers.
manager::json manager::dump() const {
    json result = json::object();
    for (const auto* table : {&usb_devices_, &ostrel_devices_, &exhaustive_usb_devices_, &exhaustive_ostrel_devices_,
                              &usb_products_, &ostrel_products_, &exhaustive_usb_products_,
                              &exhaustive_ostrel_products_, &exhaustive_hub_devices_, &exhaustive_hub_products_}) {
        std::lock_guard lock{table->mutex};
        result[table->label] = table->value;
    }
    for (const auto* table : {&usb_model_count_, &ostrel_model_count_, &hub_model_count_}) {
        std::lock_guard lock{table->mutex};
        result[table->label] = table->value;
    }
    for (const auto* table : {&serial_to_model_, &device_interface_, &exhaustive_device_interface_}) {
        std::lock_guard lock{table->mutex};
        result[table->label] = table->value;
    }
    return result;
}

// Units are published only here; mqtt_on_update sends values alone.
void manager::mqtt_on_add(const mqtt::handle::manager& mqtt, const json& device, const json& /*product*/) {
    std::string topic;
    std::string payload;
    mqtt::utils::device_connected_message(topic, payload, device);
    mqtt.publish(topic, payload);
    mqtt::utils::units_message(topic, payload, device);
    mqtt.publish(topic, payload);
    mqtt::utils::values_message(topic, payload, device);
    mqtt.publish(topic, payload);
}

void manager::mqtt_on_remove(const mqtt::handle::manager& mqtt, const json& device) {
    std::string topic;
    std::string payload;
    mqtt::utils::device_disconnected_message(topic, payload, device);
    mqtt.publish(topic, payload);
}

void manager::mqtt_on_update(const mqtt::handle::manager& mqtt, const json& device) {
    std::string topic;
    std::string payload;
    mqtt::utils::values_message(topic, payload, device);
    mqtt.publish(topic, payload);
}

void manager::ws_on_add(const ws::handle::manager& ws, const json& exhaustive_device, const json& exhaustive_product) {
    ws.send(ws::utils::add_event(std::chrono::system_clock::now(), exhaustive_device, exhaustive_product));
}

void manager::ws_on_remove(const ws::handle::manager& ws, const json& exhaustive_device) {
    ws.send(ws::utils::remove_event(std::chrono::system_clock::now(), exhaustive_device));
}

void manager::ws_on_update(const ws::handle::manager& ws, const json& exhaustive_device,
                           const json& /*exhaustive_patch*/, json& event) {
    // The listener's document is rewritten in place at the next update, so a target that needs it
    // after send returns has to copy it.
    ws::utils::update_value_into(event, std::chrono::system_clock::now(), exhaustive_device);
    ws.send(event);
}

}  // namespace sorvik::gateway::vault
