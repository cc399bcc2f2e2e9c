// Device client: sensor records, hub and sensor documents, value patches and
// what goes into the vault.
#include <sorvik/device/vareknet/client.hpp>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sorvik/common/json.hpp>
#include <sorvik/common/log.hpp>
#include <sorvik/common/time.hpp>
#include <sorvik/gateway/mqtt/utils.hpp>
#include <sorvik/protocol/api_v1.hpp>
#include <sorvik/protocol/calibration.hpp>
#include <sorvik/protocol/conversion.hpp>
#include <sorvik/protocol/unit.hpp>
#include <sorvik/protocol/utils.hpp>
#include <sorvik/protocol/virtual.hpp>
#include <sorvik/vareknet/utils.hpp>

#include <sorvik/device/vareknet/utils.hpp>

namespace sorvik::device::vareknet {

using sorvik::vareknet::utils::printable;

namespace responses = sorvik::vareknet::responses;

namespace {

constexpr const char* vendor = "Sorvik technologies inc.";
constexpr const char* hub_product = "OSTREL";
// Catalogue number of the gateway, as the hub product document reports it.
constexpr const char* hub_sku = "290320";
constexpr std::uint32_t calpoints_flag = 0x10;

// Tests this one bit and ignores the others: flags 0x13 give true, 0x0F give false.
bool has_calpoints(const responses::device_header_block_payload& header) {
    return (header.flags & calpoints_flag) == calpoints_flag;
}

// What the documents need to know of a channel. The key names it in paths and channel maps, order
// sorts the channel lists, and internal keeps it out of the plain documents, leaving it in the
// exhaustive ones.
struct channel_info {
    std::string key;
    std::string description;
    std::string type;
    bool internal{false};
    bool is_private{false};
    bool removable{false};
    std::uint16_t order{0};
};

// The index is the channel's position in the sensor, physical channels first and virtual ones
// after them. Each caller must count the same way, or the same channel would get different keys in
// the documents and the patches.
channel_info channel_of(const std::string& product, std::uint8_t index, std::uint16_t chip_id) {
    channel_info info;
    info.key = utils::valid_utf8(protocol::api_v1::channel_name(product, index, chip_id));
    protocol::api_v1::channel_details(product, index, chip_id, info.description, info.type, info.internal,
                                      info.is_private, info.removable, info.order);
    return info;
}

// An error quantity that still carries its unit, so a channel without data can be shown in the
// unit its readings will have.
protocol::quantity no_reading(std::uint8_t unit) {
    return protocol::quantity::from_error(unit, protocol::quantity_error::no_data);
}

// The 0.0F is only a placeholder. The type and the raw value from the block replace it
// unconverted, so the type decides how the value is read.
protocol::quantity quantity_of(const responses::data_channel_block_payload& block) {
    protocol::quantity q(block.unit, 0.0F);
    q.type = block.type;
    q.value.u = block.value;
    return q;
}

}  // namespace

// Defined where nlohmann::json is a complete type, which deleting the patches held by unique_ptr
// requires.
client::device_record::~device_record() = default;

nlohmann::json client::value_json(const protocol::quantity& value, std::chrono::system_clock::time_point now) const {
    const std::uint8_t target = vault_handle_.default_unit(value.unit);
    // A value the default unit refuses passes in its own unit, named so, at every reading:
    // the views say it once, where they convert it for the user.
    return protocol::quantity_to_json(protocol::convert_quantity(value, target, true), now);
}

// Builds the sensor's record in full, stores it, then makes the documents from it. A sensor that
// connects again gets a fresh record, so its old readings, calibration and patches go with the old
// one.
void client::on_device_connect(const responses::device_connect_payload&,
                               const responses::device_header_block_payload& header, const std::string& name,
                               const std::vector<responses::device_channel_block_payload>& channels,
                               const std::vector<responses::device_calpoints_payload>& calpoints) {
    if (!running_) {
        return;
    }
    const std::string serial = sorvik::vareknet::utils::serial_from_field(header.serial);
    SORVIK_LOG_INFO("vareknet client({}): device connected serial({}) name({})", name_, printable(serial),
                    printable(name));
    // The limit applies to new serials only; a known one replaces its record and does not make the
    // map grow.
    if (devices_.count(serial) == 0 && devices_.size() >= max_devices) {
        SORVIK_LOG_WARNING("vareknet client({}): hub announces more than {} sensors - ignoring serial({})", name_,
                           max_devices, printable(serial));
        return;
    }
    connected_serials_[serial] = true;
    // Lets a problem with this sensor's data be logged once more after a new connection.
    warned_serials_.erase(serial);

    auto record = std::make_unique<device_record>();
    const std::size_t n = channels.size();
    record->product_name = name;
    record->chip_ids.reserve(n);
    for (const auto& channel : channels) {
        record->chip_ids.push_back(channel.chip_id);
    }
    // Until the hub's first data the sensor has no reading: each channel says so,
    // in the unit its readings come in, rather than hold a value it never had.
    record->values.reserve(n);
    for (const std::uint16_t chip_id : record->chip_ids) {
        record->values.push_back(no_reading(protocol::default_unit(chip_id)));
    }
    // Both sets start equal. They part only when on_data_response applies a calibration to the
    // first and leaves the second as the hub sent it.
    record->uncalibrated_values = record->values;
    // Each block holds the three points of one channel, and its position is the channel index that
    // on_data_response and device_json look up.
    for (const auto& block : calpoints) {
        record->user_calibration_points.push_back({protocol::point(block.x0, block.y0),
                                                   protocol::point(block.x1, block.y1),
                                                   protocol::point(block.x2, block.y2)});
    }
    // The points are kept in either case for device_json, but the calibrations that change
    // readings are made only if the header flag is set.
    if (has_calpoints(header)) {
        for (const auto& points : record->user_calibration_points) {
            record->user_calibrations.emplace_back(points);
        }
    }
    // Kept for later: on_data_response reads the calibration flag from it, and device_json the
    // firmware version and device port.
    record->header = header;

    // The hub gives one flag for the whole sensor, while init_virtual_channels takes one per
    // channel, so it is repeated n times.
    const std::vector<bool> flags(n, has_calpoints(header));
    std::vector<bool> virtual_flags;
    std::vector<std::uint16_t> unused_chip_ids;
    // Sets up the virtual channels on the calibrated values. The updaters take no arguments and
    // work on the record's own vectors, which is why on_data_response later writes into existing
    // elements and does not resize them.
    protocol::init_virtual_channels(record->chip_ids, flags, record->values, record->virtual_chip_ids, virtual_flags,
                                    record->virtual_values, record->virtual_updaters, sea_level_pressure_);
    // The same again for the uncalibrated values, with updaters of their own. The chip ids from
    // this pass are dropped, as the record has them from the first.
    protocol::init_virtual_channels(record->chip_ids, flags, record->uncalibrated_values, unused_chip_ids,
                                    virtual_flags, record->virtual_uncalibrated_values,
                                    record->virtual_uncalibrated_updaters, sea_level_pressure_);
    // Whatever the set-up put into the virtual channels does not come from a reading, so each is
    // reset to no data and keeps only its unit.
    for (auto* derived : {&record->virtual_values, &record->virtual_uncalibrated_values}) {
        for (protocol::quantity& q : *derived) {
            q = no_reading(q.unit);
        }
    }
    const std::size_t channels_in_all = record->chip_ids.size() + record->virtual_chip_ids.size();
    for (std::size_t i = 0; i < channels_in_all; ++i) {
        // Physical channels take indexes 0 to n-1 and virtual ones follow. With three physical and
        // two virtual channels, index 4 is virtual_chip_ids[1]. values_patch, device_json and
        // product_json count the same way.
        const std::uint16_t chip_id = i < n ? record->chip_ids[i] : record->virtual_chip_ids[i - n];
        const channel_info channel = channel_of(record->product_name, static_cast<std::uint8_t>(i), chip_id);
        // Worked out once per connection because write_values_patch needs it for every reading.
        // The key goes through pointer_token, since a raw slash in it would add a level to the
        // path.
        record->patch_prefixes.push_back(fmt::format("/channels/{}/", common::json::pointer_token(channel.key)));
        record->internal.push_back(channel.internal);
    }
    // The record lives on the heap, so its updaters stay valid wherever the map moves it.
    devices_[serial] = std::move(record);

    nlohmann::json device;
    nlohmann::json product;
    nlohmann::json exhaustive_device;
    nlohmann::json exhaustive_product;
    // Both calls look the sensor up in devices_, so the record must be stored before them.
    device_json(serial, device, exhaustive_device);
    product_json(serial, product, exhaustive_product);
    // A standby keeps the record but puts nothing into the vault.
    if (publishing_) {
        const std::string model = common::json::string_or(device, "/model", "");
        vault_handle_.add(utils::valid_utf8(serial), sensor_interface(), model, device, product, exhaustive_device,
                          exhaustive_product);
    }
}

// Marks the sensor as gone and withdraws it from the vault. Its record stays in devices_ until the
// sensor connects again or stop clears the map, so device still finds it.
void client::on_device_disconnect(const responses::device_disconnect_payload& payload) {
    if (!running_) {
        return;
    }
    const std::string serial = sorvik::vareknet::utils::serial_from_field(payload.serial);
    SORVIK_LOG_INFO("vareknet client({}): device disconnected serial({})", name_, printable(serial));
    const auto it = connected_serials_.find(serial);
    // An unknown serial is recorded as disconnected, but only below the limit, so that the map
    // cannot grow without bound.
    if (it != connected_serials_.end()) {
        it->second = false;
    } else if (connected_serials_.size() < max_devices) {
        connected_serials_.emplace(serial, false);
    }
    if (publishing_) {
        vault_handle_.remove(utils::valid_utf8(serial), sensor_interface());
    }
}

// Takes two parallel lists, where channels[i] holds the readings of devices[i]. For each known
// sensor it stores the readings, brings the virtual channels up to date, then sends the result to
// the vault as patches.
void client::on_data_response(const responses::data_payload&,
                              const std::vector<responses::data_device_block_payload>& devices,
                              const std::vector<std::vector<responses::data_channel_block_payload>>& channels) {
    // Cleared before the checks, so a response that is then dropped still lets the next tick ask
    // again.
    data_requested_ = false;
    // A standby drops the readings here, so the values in its records stay at no data.
    if (!running_ || !ready_ || !publishing_) {
        return;
    }
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const std::string serial = sorvik::vareknet::utils::serial_from_field(devices[i].serial);
        const auto it = devices_.find(serial);
        if (it == devices_.end()) {
            // insert reports true only the first time, so a sensor is logged once and not at every
            // response. The warning about the number of readings shares this set, and a new
            // connection or stop re-arms both.
            if (warned_serials_.insert(serial).second) {
                SORVIK_LOG_WARNING("vareknet client({}): data for serial({}) without a device record - skipping", name_,
                                   printable(serial));
            }
            continue;
        }
        device_record& record = *it->second;
        // Gives the reference below something lasting to bind to when channels is shorter than
        // devices; the sensor then has no readings in this response.
        static const std::vector<responses::data_channel_block_payload> none;
        const auto& readings = i < channels.size() ? channels[i] : none;
        const std::size_t n = record.values.size();
        if (readings.size() != n && warned_serials_.insert(serial).second) {
            SORVIK_LOG_WARNING(
                "vareknet client({}): data for serial({}) holds {} readings for {} channels - using the first {}",
                name_, printable(serial), readings.size(), n, std::min(n, readings.size()));
        }
        const bool calibrated = has_calpoints(record.header);
        // Uses only what both sides have. With 4 channels, a fifth reading is ignored; with 3
        // readings, the last channel keeps its earlier value.
        const std::size_t count = std::min(n, readings.size());
        for (std::size_t j = 0; j < count; ++j) {
            const protocol::quantity q = quantity_of(readings[j]);
            record.uncalibrated_values[j] = q;
            record.values[j] = q;
            // A channel beyond the calibration blocks the hub sent keeps the plain reading in both
            // vectors.
            if (calibrated && j < record.user_calibrations.size()) {
                record.values[j] = record.user_calibrations[j].apply(q);
            }
        }
        // Runs after the loop above, since a virtual channel can depend on several physical ones
        // and must see them all from the same response.
        for (const auto& update : record.virtual_uncalibrated_updaters) {
            update();
        }
        for (const auto& update : record.virtual_updaters) {
            update();
        }
        // The vault copies the patches into its own, reusing their buffers.
        if (!record.patch) {
            // Made at the first data and then kept with the record, so that values_patch can
            // overwrite the same operations at each response instead of building them anew.
            record.patch = std::make_unique<json>(json::array());
            record.exhaustive_patch = std::make_unique<json>(json::array());
        }
        values_patch(serial, *record.patch, *record.exhaustive_patch);
        vault_handle_.update(utils::valid_utf8(serial), sensor_interface(), *record.patch, *record.exhaustive_patch);
    }
}

// Refreshes the operations already in the patches where they replace the same
// path, with one time stamp for every value of the response.
void client::values_patch(const std::string& serial, json& patch, json& exhaustive_patch) const {
    // With no record, both patches are left as they were.
    const auto it = devices_.find(serial);
    if (it == devices_.end()) {
        SORVIK_LOG_WARNING("reference is missing serial({})", printable(serial));
        return;
    }
    const device_record& record = *it->second;
    // get_ref below throws if the value is not an array, so anything else is replaced by an empty
    // one.
    if (!patch.is_array()) {
        patch = json::array();
    }
    if (!exhaustive_patch.is_array()) {
        exhaustive_patch = json::array();
    }
    // The cursor refers to the arrays inside the two patches, so neither patch may be reassigned
    // while it is in use. n counts the operations written to the plain patch and m those in the
    // exhaustive one.
    patch_cursor cursor{patch.get_ref<json::array_t&>(), exhaustive_patch.get_ref<json::array_t&>()};
    const std::string stamp = common::timing::format_utc_iso_ms(std::chrono::system_clock::now());
    const std::size_t n = record.chip_ids.size();
    for (std::size_t j = 0; j < n && j < record.values.size(); ++j) {
        write_values_patch(record, static_cast<std::uint8_t>(j), record.chip_ids[j], record.values[j],
                           record.uncalibrated_values[j], cursor, stamp);
    }
    for (std::size_t k = 0; k < record.virtual_chip_ids.size(); ++k) {
        if (k >= record.virtual_values.size() || k >= record.virtual_uncalibrated_values.size()) {
            break;
        }
        // n + k must match the order in which on_device_connect pushed the prefixes, or a virtual
        // value would be written under another channel's path.
        write_values_patch(record, static_cast<std::uint8_t>(n + k), record.virtual_chip_ids[k],
                           record.virtual_values[k], record.virtual_uncalibrated_values[k], cursor, stamp);
    }
    // Drops operations left from an earlier, longer patch. Five channels, one of them internal,
    // give m = 10, two for each channel, and n = 4, one for each visible channel.
    cursor.ops.resize(cursor.n);
    cursor.all.resize(cursor.m);
}

// Writes one channel at the cursor: value and uncalibrated_value into the exhaustive patch, and
// value into the plain patch unless the channel is internal. The fixed order gives each slot the
// same path at every response, which lets its operation be reused.
void client::write_values_patch(const device_record& record, std::uint8_t index, std::uint16_t chip_id,
                                const protocol::quantity& value, const protocol::quantity& uncalibrated_value,
                                patch_cursor& cursor, const std::string& stamp) const {
    // The prefix looked up when the sensor connected, not copied at each reading.
    std::string made;
    // Points at the local string until a stored prefix is found. The fallback below fills that
    // same string, so the pointer holds in both cases.
    const std::string* prefix = &made;
    bool internal = false;
    if (index < record.patch_prefixes.size() && index < record.internal.size()) {
        prefix = &record.patch_prefixes[index];
        internal = record.internal[index];
    } else {
        const channel_info channel = channel_of(record.product_name, index, chip_id);
        made = fmt::format("/channels/{}/", common::json::pointer_token(channel.key));
        internal = channel.internal;
    }
    // A value the default unit refuses passes in its own unit, named so, at every reading:
    // the views say it once, where they convert it for the user.
    const auto shown = [this](const protocol::quantity& q) {
        return protocol::convert_quantity(q, vault_handle_.default_unit(q.unit), true);
    };
    // Converted once, because a visible channel writes it to both patches.
    const protocol::quantity converted = shown(value);
    bool reused = false;
    protocol::assign_quantity_json(protocol::replace_slot(cursor.all, cursor.m++, *prefix, "value", reused), converted,
                                   stamp);
    protocol::assign_quantity_json(protocol::replace_slot(cursor.all, cursor.m++, *prefix, "uncalibrated_value", reused),
                                   shown(uncalibrated_value), stamp);
    if (!internal) {
        protocol::assign_quantity_json(protocol::replace_slot(cursor.ops, cursor.n++, *prefix, "value", reused),
                                       converted, stamp);
    }
}

// Builds the sensor's document twice: a plain one with the visible channels, and an exhaustive one
// that also has internal channels, uncalibrated values and calibration points. For an unknown
// serial neither output is touched.
void client::device_json(const std::string& serial, json& device, json& exhaustive_device) const {
    const auto it = devices_.find(serial);
    if (it == devices_.end()) {
        SORVIK_LOG_WARNING("reference is missing serial({})", printable(serial));
        return;
    }
    const device_record& record = *it->second;
    // Taken once, so that all values in the document carry the same time.
    const auto now = std::chrono::system_clock::now();
    const std::string& p = record.product_name;
    // The cleaned name goes into the document, while the protocol look-ups take the name as the
    // hub sent it.
    const std::string product = utils::valid_utf8(p);
    const bool cal = protocol::is_cal_product(p);

    device = json::object();
    exhaustive_device = json::object();
    device["model"] = product + "/v1";
    device["info"] = {{"vendor", vendor},
                      {"product", product},
                      {"serial", utils::valid_utf8(serial)},
                      {"firmware_version_major", record.header.firmware_major},
                      {"firmware_version_minor", record.header.firmware_minor}};
    device["config"] = {{"protocol", {{"usb", true}, {"vcp", protocol::is_vcp_product(p)}}}};
    device["connections"] = {{"ostrel",
                              {{"host", utils::valid_utf8(host_)},
                               {"port", port_},
                               {"device_port", record.header.device_port},
                               {"serial", utils::valid_utf8(hub_serial_)}}}};

    json channels = json::object();
    json exhaustive_channels = json::object();
    // Keyed by order, so the lists come out sorted whatever the sequence of the channels: orders 3
    // for a and 1 for b give b, a. Orders must differ within a sensor, because emplace keeps the
    // first key and ignores a second.
    std::map<std::uint16_t, std::string> visible_list;
    std::map<std::uint16_t, std::string> full_list;
    const std::size_t n = record.chip_ids.size();
    const auto add_channel = [&](std::size_t index, std::uint16_t chip_id, const protocol::quantity& value,
                                 const protocol::quantity& uncalibrated, json user_calibration) {
        const channel_info channel = channel_of(p, static_cast<std::uint8_t>(index), chip_id);
        json entry = {{"period_ms", 100}, {"value", value_json(value, now)}};
        // Copied here, before the plain entry is moved from below.
        json exhaustive = entry;
        exhaustive["uncalibrated_value"] = value_json(uncalibrated, now);
        exhaustive["user_calibration"] = std::move(user_calibration);
        exhaustive_channels[channel.key] = std::move(exhaustive);
        full_list.emplace(channel.order, channel.key);
        if (!channel.internal) {
            channels[channel.key] = std::move(entry);
            visible_list.emplace(channel.order, channel.key);
        }
    };
    for (std::size_t j = 0; j < n && j < record.values.size(); ++j) {
        const std::uint16_t chip_id = record.chip_ids[j];
        // Stays null in the document unless the product, the channel and the stored points all
        // provide a calibration.
        json user_calibration = nullptr;
        if (cal && j < record.user_calibration_points.size() && protocol::channel_has_user_calibration(true, chip_id)) {
            // The points are in the chip's own default unit, so they are converted to the vault's
            // default unit, the one the channel's value is shown in.
            const std::uint8_t source = protocol::default_unit(chip_id);
            user_calibration = protocol::points_to_json(record.user_calibration_points[j], source,
                                                        vault_handle_.default_unit(source), true);
        }
        add_channel(j, chip_id, record.values[j], record.uncalibrated_values[j], std::move(user_calibration));
    }
    for (std::size_t k = 0; k < record.virtual_chip_ids.size(); ++k) {
        if (k >= record.virtual_values.size() || k >= record.virtual_uncalibrated_values.size()) {
            break;
        }
        // Virtual channels have no calibration points of their own, hence the null.
        add_channel(n + k, record.virtual_chip_ids[k], record.virtual_values[k], record.virtual_uncalibrated_values[k],
                    nullptr);
    }
    const auto keys_of = [](const std::map<std::uint16_t, std::string>& list) {
        json keys = json::array();
        for (const auto& [order, key] : list) {
            keys.push_back(key);
        }
        return keys;
    };
    device["channels"] = std::move(channels);
    device["channel_list"] = keys_of(visible_list);
    // Copied once everything the two documents share is in place; only the channels and their list
    // are then replaced. A field added to device after this line would be missing from the
    // exhaustive document.
    exhaustive_device = device;
    exhaustive_device["channels"] = std::move(exhaustive_channels);
    exhaustive_device["channel_list"] = keys_of(full_list);
}

// Describes what the product can do and not its current values, so it reads only the name and chip
// ids from the record. An unknown serial leaves both outputs untouched.
void client::product_json(const std::string& serial, json& product, json& exhaustive_product) const {
    const auto it = devices_.find(serial);
    if (it == devices_.end()) {
        SORVIK_LOG_WARNING("reference is missing serial({})", printable(serial));
        return;
    }
    const device_record& record = *it->second;
    const std::string& p = record.product_name;
    const bool cal = protocol::is_cal_product(p);
    // Physical ids first, then virtual ones, so the position in this vector is again the channel
    // index.
    std::vector<std::uint16_t> chip_ids = record.chip_ids;
    chip_ids.insert(chip_ids.end(), record.virtual_chip_ids.begin(), record.virtual_chip_ids.end());

    std::vector<bool> has_user_calibration;
    std::vector<bool> has_set_user_calibration(chip_ids.size(), false);
    std::vector<bool> has_user_calibration_input;
    // Fills both vectors to the length of chip_ids. In a calibration product with two physical
    // channels that can be calibrated, the second internal, and one virtual channel,
    // has_user_calibration is true, true, false and has_user_calibration_input is true, false,
    // true.
    for (std::size_t i = 0; i < chip_ids.size(); ++i) {
        if (i < record.chip_ids.size()) {
            const bool has = protocol::channel_has_user_calibration(cal, chip_ids[i]);
            const channel_info channel = channel_of(p, static_cast<std::uint8_t>(i), chip_ids[i]);
            has_user_calibration.push_back(has);
            has_user_calibration_input.push_back(has && !channel.internal);
        } else {
            has_user_calibration.push_back(false);
            has_user_calibration_input.push_back(cal);
        }
    }
    const std::string name = utils::valid_utf8(p);
    const std::string model = name + "/v1";
    const bool vcp = protocol::is_vcp_product(p);
    product = protocol::api_v1::device_json(name, vendor, model, true, vcp, chip_ids);
    exhaustive_product =
        protocol::api_v1::device_json_with_capabilities(name, vendor, model, true, vcp, chip_ids, has_user_calibration,
                                                        has_set_user_calibration, has_user_calibration_input);
}

// Needs the hello response, which supplies the serial and the version. The hub has no channels of
// its own, so both documents are the same, with an empty list and an empty map.
void client::hub_device_json(json& device, json& exhaustive_device) const {
    const std::string host = utils::valid_utf8(host_);
    device = json::object();
    device["model"] = std::string(hub_product) + "/v1";
    device["info"] = {{"vendor", vendor},
                      {"product", hub_product},
                      {"serial", utils::valid_utf8(hub_serial_)},
                      {"firmware_version_major", version_major_},
                      {"firmware_version_minor", version_minor_}};
    device["config"] = {{"protocol", {{"udp", true}, {"tcp", true}}}};
    // Both entries repeat the host and port this client was created with.
    device["connections"] = {{"udp", {{"host", host}, {"port", port_}}}, {"tcp", {{"host", host}, {"port", port_}}}};
    device["channel_list"] = json::array();
    device["channels"] = json::object();
    exhaustive_device = device;
}

// Made from constants alone, so it is the same for every hub and needs no session.
void client::hub_product_json(json& product, json& exhaustive_product) const {
    product = json::object();
    product["model"] = std::string(hub_product) + "/v1";
    product["info"] = {{"vendor", vendor},
                       {"name", hub_product},
                       {"sku", hub_sku},
                       {"interfaces", {{"udp", "ostrel"}, {"tcp", "ostrel"}}}};
    product["channels"] = json::object();
    exhaustive_product = product;
}

// Runs once per session, from subscribe_next, when no subscription is left to send. It puts in the
// hub first and then the sensors connected so far; later ones are added by on_device_connect.
void client::publish_hub() {
    json device;
    json product;
    json exhaustive_device;
    json exhaustive_product;
    hub_device_json(device, exhaustive_device);
    hub_product_json(product, exhaustive_product);
    const std::string interface = hub_interface();
    // The dump is compact, and the replace handler swaps invalid UTF-8 for a substitute character,
    // where the default would throw and stop the publishing.
    SORVIK_LOG_DEBUG("vareknet client({}): publishing hub({}) on interface({}) - {}", name_, printable(hub_serial_),
                     interface, exhaustive_device.dump(-1, ' ', false, json::error_handler_t::replace));
    // stop removes the hub by this same serial and interface, so the two calls must be changed
    // together.
    vault_handle_.add(utils::valid_utf8(hub_serial_), interface, common::json::string_or(device, "/model", ""), device,
                      product, exhaustive_device, exhaustive_product);
    for (const auto& [serial, connected] : connected_serials_) {
        // Both tests count: a disconnected sensor keeps its record, and without a record there is
        // nothing to build a document from.
        if (!connected || devices_.count(serial) == 0) {
            continue;
        }
        json sensor;
        json sensor_product;
        json exhaustive_sensor;
        json exhaustive_sensor_product;
        device_json(serial, sensor, exhaustive_sensor);
        product_json(serial, sensor_product, exhaustive_sensor_product);
        vault_handle_.add(utils::valid_utf8(serial), sensor_interface(), common::json::string_or(sensor, "/model", ""),
                          sensor, sensor_product, exhaustive_sensor, exhaustive_sensor_product);
    }
}

}  // namespace sorvik::device::vareknet
