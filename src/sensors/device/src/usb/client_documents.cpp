// The device documents and value patches a USB sensor hands to the vault.

#include <sorvik/device/usb/client.hpp>

#include <cstring>
#include <map>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sorvik/common/json.hpp>
#include <sorvik/common/time.hpp>
#include <sorvik/protocol/api_v1.hpp>
#include <sorvik/protocol/unit.hpp>
#include <sorvik/protocol/utils.hpp>

#include "client_updates.hpp"

namespace sorvik::device::usb {

namespace {

namespace proto = sorvik::protocol;
using json = nlohmann::json;

}  // namespace

// Builds the JSON views of one sensor from its last readings: full device documents, API v1
// documents and patches that carry new values. Each comes as a pair, and in the device documents
// and patches the first leaves out internal channels while the exhaustive one keeps them with more
// fields. Real and virtual channels share one position range, real ones first, and readings pass
// through the vault's default unit before they are written. build_update refreshes earlier patch
// operations in place, helped by prefixes and calibration records kept between calls. A client
// that is not ready yields empty documents.
proto::quantity client::reported(std::size_t position) const {
    if (position < channel_count_) {
        return user_calibration_supported_[position] ? values_[position] : uncalibrated_values_[position];
    }
    // Virtual channels follow the real ones: with 3 real channels, position 4 is virtual index 1.
    // The position must lie below the sum of both counts, as nothing checks it here.
    const std::size_t j = position - channel_count_;
    return virtual_user_calibration_[j] ? virtual_values_[j] : virtual_uncalibrated_values_[j];
}

proto::quantity client::uncalibrated(std::size_t position) const {
    if (position < channel_count_) {
        return uncalibrated_values_[position];
    }
    return virtual_uncalibrated_values_[position - channel_count_];
}

proto::quantity client::shown(const proto::quantity& q) const {
    // The vault may have no default_unit callable, so it is tested before the call; 0xFF is the
    // target then.
    const auto target = vault_.default_unit ? vault_.default_unit(q.unit) : proto::unit{0xFF};
    // A value the default unit refuses passes in its own unit, named so, at every reading:
    // the views say it once, where they convert it for the user.
    return proto::convert_quantity(q, target, true);
}

json client::displayed(const proto::quantity& q, std::chrono::system_clock::time_point time) const {
    return proto::quantity_to_json(shown(q), time);
}

// Takes the points to be in the unit of the channel's calibrated reading. It accepts real channels
// only, and converts on each call, unlike build_update, which can skip unchanged points.
json client::calibration_object(std::size_t channel) const {
    const auto from = values_[channel].unit;
    const auto to = vault_.default_unit ? vault_.default_unit(from) : proto::unit{0xFF};
    return proto::points_to_json(user_calibration_points_[channel], from, to, true);
}

void client::make_device_json(json& device, json& exhaustive_device) const {
    if (!ready_) {
        // Both outputs are overwritten, so a caller that reuses its objects does not keep an older
        // document.
        device = json::object();
        exhaustive_device = json::object();
        return;
    }
    // One time for the whole document, so that all its values carry the same stamp.
    const auto now = std::chrono::system_clock::now();
    json doc = json::object();
    doc["model"] = model_;
    doc["info"] = {{"vendor", manufacturer_},
                   {"product", product_},
                   {"serial", serial_},
                   {"firmware_version_major", firmware_major_},
                   {"firmware_version_minor", firmware_minor_}};
    doc["config"]["protocol"] = {{"usb", true}, {"vcp", proto::is_vcp_product(product_)}};
    // The ids are written as hexadecimal text of at least four digits: 26 becomes "001A".
    doc["connections"]["usb"] = {{"bus", bus_},
                                 {"address", address_},
                                 {"vendor_id", fmt::format("{:04X}", vendor_id_)},
                                 {"product_id", fmt::format("{:04X}", product_id_)}};
    doc["connections"]["vcp"] = nullptr;

    json channels = json::object();
    json all_channels = json::object();
    std::map<std::uint16_t, std::string> visible;
    std::map<std::uint16_t, std::string> all;
    const std::size_t positions = static_cast<std::size_t>(channel_count_) + virtual_channel_count_;
    // A position without an entry in channel_order_ is left out of both documents.
    for (std::size_t p = 0; p < positions && p < channel_order_.size(); ++p) {
        const bool real = p < channel_count_;
        // For a real channel the subtraction would wrap around, being unsigned (1 - 3), so the
        // unused index is set to 0.
        const std::size_t j = real ? 0 : p - channel_count_;
        const std::string& key = real ? channel_names_[p] : virtual_channel_names_[j];
        const bool internal = real ? channel_internal_[p] : virtual_channel_internal_[j];
        json channel = {{"period_ms", static_cast<std::int64_t>(polling_interval_.count())},
                        {"value", displayed(reported(p), now)}};
        // Copied before the extra fields are added, which keeps them out of the ordinary document.
        json full = channel;
        full["uncalibrated_value"] = displayed(uncalibrated(p), now);
        // Testing real first keeps a virtual position from indexing the real channels' array.
        // Virtual and unsupported channels get an explicit null.
        full["user_calibration"] = real && user_calibration_supported_[p] ? calibration_object(p) : json(nullptr);
        // A missing key means the sensor has no ASC support; null means it has, but the state is
        // not known yet.
        if (real && has_asc_support_) {
            full["asc_enabled"] = asc_known_ ? json(asc_enabled_) : json(nullptr);
        }
        all_channels[key] = std::move(full);
        // The map sorts keys by order number: orders 5 and 2 list the second channel first.
        // Numbers must be distinct, because emplace keeps the first key and the other would be
        // missing from the list.
        all.emplace(channel_order_[p], key);
        if (!internal) {
            channels[key] = std::move(channel);
            visible.emplace(channel_order_[p], key);
        }
    }
    auto list = [](const std::map<std::uint16_t, std::string>& ordered) {
        json out = json::array();
        for (const auto& [order, key] : ordered) {
            out.push_back(key);
        }
        return out;
    };
    doc["channels"] = std::move(channels);
    doc["channel_list"] = list(visible);
    // Copy first, then replace the two channel entries; doc is moved away at the end and must not
    // be read after that.
    exhaustive_device = doc;
    exhaustive_device["channels"] = std::move(all_channels);
    exhaustive_device["channel_list"] = list(all);
    device = std::move(doc);
}

void client::make_api_v1_json(json& product, json& exhaustive_product) const {
    if (!ready_) {
        product = json::object();
        exhaustive_product = json::object();
        return;
    }
    // The id and flag lists run in parallel, real channels first, and must keep the same order and
    // length.
    std::vector<proto::chip_id> ids = chip_ids_;
    ids.insert(ids.end(), virtual_chip_ids_.begin(), virtual_chip_ids_.end());
    std::vector<bool> has_user_calibration(user_calibration_supported_.begin(), user_calibration_supported_.end());
    // Two real channels, the first supporting calibration, and one virtual channel give {true,
    // false, false} here. The input list is the reverse case: false for the real channels, then
    // the virtual ones' own flags.
    has_user_calibration.resize(ids.size(), false);
    std::vector<bool> has_user_calibration_input(channel_count_, false);
    has_user_calibration_input.insert(has_user_calibration_input.end(), virtual_user_calibration_.begin(),
                                      virtual_user_calibration_.end());
    const bool vcp = proto::is_vcp_product(product_);
    product = proto::api_v1::device_json(product_, manufacturer_, model_, true, vcp, ids);
    exhaustive_product = proto::api_v1::device_json_with_capabilities(product_, manufacturer_, model_, true, vcp, ids,
                                                                      has_user_calibration, has_user_calibration,
                                                                      has_user_calibration_input);
}

// Created on first use, even from const methods, so calls that reach it for the same client must
// not overlap.
client::update_state& client::updates() const {
    if (!update_state_) {
        update_state_ = std::make_shared<update_state>();
    }
    return *update_state_;
}

// Builds a fresh pair without calibration records, so the points are always converted and the
// records of the kept pair stay valid.
void client::make_update_json(json& patch, json& exhaustive_patch) const {
    patch = json::array();
    exhaustive_patch = json::array();
    build_update(patch, exhaustive_patch, nullptr);
}

// Fills the two arrays for the current readings, one time stamp for all. The
// operations already there are refreshed where they replace the same path;
// `written` (with the client's own pair) remembers what each user-calibration
// value was made from, so an unchanged point set is not converted again.
void client::build_update(json& patch, json& exhaustive_patch, std::vector<calibration_record>* written) const {
    // get_ref throws if the value is not an array, so anything else is replaced first.
    if (!patch.is_array()) {
        patch = json::array();
    }
    if (!exhaustive_patch.is_array()) {
        exhaustive_patch = json::array();
    }
    auto& ops = patch.get_ref<json::array_t&>();
    auto& all = exhaustive_patch.get_ref<json::array_t&>();
    if (!ready_) {
        ops.clear();
        all.clear();
        return;
    }
    auto& prefixes = updates().prefixes;
    // The returned reference points into a vector that a later call may resize, so it is good only
    // until the next call. Each loop pass below makes one call and uses its result at once.
    const auto prefix_of = [&prefixes](std::size_t position, const std::string& key) -> const std::string& {
        if (position >= prefixes.size()) {
            prefixes.resize(position + 1);
        }
        auto& [cached_key, prefix] = prefixes[position];
        // A position can come to stand for another key, so the key is compared before the cached
        // prefix is used.
        if (prefix.empty() || cached_key != key) {
            cached_key = key;
            prefix = fmt::format("/channels/{}/", sorvik::common::json::pointer_token(key));
        }
        return prefix;
    };
    // Sized before the loop, because pointers to its elements are taken there.
    if (written != nullptr && written->size() < channel_count_) {
        written->resize(channel_count_);
    }
    const std::string stamp = sorvik::common::timing::format_utc_iso_ms(std::chrono::system_clock::now());
    // n and m count the operations used so far in the ordinary and exhaustive arrays. Slots match
    // the previous reading only while the operations come in the same order.
    std::size_t n = 0;
    std::size_t m = 0;
    bool reused = false;
    for (std::size_t i = 0; i < channel_count_; ++i) {
        const std::string& prefix = prefix_of(i, channel_names_[i]);
        const proto::quantity value = shown(reported(i));
        proto::assign_quantity_json(proto::replace_slot(all, m++, prefix, "value", reused), value, stamp);
        proto::assign_quantity_json(proto::replace_slot(all, m++, prefix, "uncalibrated_value", reused),
                                    shown(uncalibrated_values_[i]), stamp);
        if (user_calibration_supported_[i]) {
            json& slot = proto::replace_slot(all, m++, prefix, "user_calibration", reused);
            const auto from = values_[i].unit;
            const auto to = vault_.default_unit ? vault_.default_unit(from) : proto::unit{0xFF};
            const auto& points = user_calibration_points_[i];
            calibration_record* record = written != nullptr ? &(*written)[i] : nullptr;
            // Skipping is right only if the slot still holds this path and the points and both
            // units are the same. The comparison is bytewise, so a NaN coordinate matches itself,
            // and a difference in bytes alone costs just one more conversion.
            const bool unchanged = reused && record != nullptr && record->written && record->from == from &&
                                   record->to == to &&
                                   std::memcmp(record->points.data(), points.data(), sizeof points) == 0;
            if (!unchanged) {
                slot = proto::points_to_json(points, from, to, true);
                if (record != nullptr) {
                    *record = calibration_record{true, points, from, to};
                }
            }
        }
        if (has_asc_support_) {
            proto::replace_slot(all, m++, prefix, "asc_enabled", reused) =
                asc_known_ ? json(asc_enabled_) : json(nullptr);
        }
        // The value converted above serves both arrays. A channel with no entry in
        // channel_internal_ stays out of the ordinary patch.
        if (i < channel_internal_.size() && !channel_internal_[i]) {
            proto::assign_quantity_json(proto::replace_slot(ops, n++, prefix, "value", reused), value, stamp);
        }
    }
    for (std::size_t j = 0; j < virtual_channel_count_ && j < virtual_channel_names_.size(); ++j) {
        const std::string& prefix = prefix_of(channel_count_ + j, virtual_channel_names_[j]);
        const proto::quantity value = shown(reported(channel_count_ + j));
        proto::assign_quantity_json(proto::replace_slot(all, m++, prefix, "value", reused), value, stamp);
        proto::assign_quantity_json(proto::replace_slot(all, m++, prefix, "uncalibrated_value", reused),
                                    shown(virtual_uncalibrated_values_[j]), stamp);
        if (j < virtual_channel_internal_.size() && !virtual_channel_internal_[j]) {
            proto::assign_quantity_json(proto::replace_slot(ops, n++, prefix, "value", reused), value, stamp);
        }
    }
    // Cuts operations left over from a longer earlier patch. One visible channel with calibration
    // and ASC support uses 1 operation here and 4 in the exhaustive array.
    ops.resize(n);
    all.resize(m);
}
}  // namespace sorvik::device::usb
