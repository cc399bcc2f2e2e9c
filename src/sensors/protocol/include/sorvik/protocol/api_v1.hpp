#pragma once
// API v1 device description: the JSON document that describes a product and its channels,
// and the per-channel lookups behind it.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <sorvik/protocol/definitions.hpp>

namespace sorvik::protocol {

using product_skus_map = std::unordered_map<std::string, std::string>;

// Product name (exact, case-sensitive) to its six-digit part code, built from the
// catalogue's own product rows. Built during static initialisation, never changed afterwards.
extern const product_skus_map product_skus;

namespace api_v1 {

// Generic description of a chip id; "unknown" for undefined ids and above 265.
std::string chip_description(chip_id id);

// The catalogue's channel name at the index, or (with a warning) the chip's full name.
std::string channel_name(const std::string& product_name, std::uint8_t channel_index, chip_id id);

// The catalogue's record at the index, or the generic description of the chip (internal for
// chips 176, 177 and 264 only). Fills every output.
void channel_details(const std::string& product_name, std::uint8_t channel_index, chip_id id, std::string& description,
                     std::string& type, bool& internal, bool& is_private, bool& removable, std::uint16_t& index);

// Part code of the product, or (with a warning) the empty text.
std::string sku(const std::string& product_name);

// Plain document: channels without the internal ones, details hold "virtual" only.
nlohmann::json device_json(const std::string& product_name, const std::string& vendor, const std::string& model,
                           bool usb, bool vcp, const std::vector<chip_id>& chip_ids);

// Exhaustive document: every channel with its flags and capabilities. The flag lists are
// indexed by channel position; a missing entry counts as false.
nlohmann::json device_json_with_capabilities(const std::string& product_name, const std::string& vendor,
                                             const std::string& model, bool usb, bool vcp,
                                             const std::vector<chip_id>& chip_ids,
                                             const std::vector<bool>& has_user_calibration,
                                             const std::vector<bool>& has_set_user_calibration,
                                             const std::vector<bool>& has_user_calibration_input);

}  // namespace api_v1
}  // namespace sorvik::protocol
