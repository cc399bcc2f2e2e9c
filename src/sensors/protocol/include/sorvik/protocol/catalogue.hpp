#pragma once
// Product catalogue: for every product name a device reports, its channels in device
// channel order (own channels first, then the derived ones).

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace sorvik::protocol {

// Display record of one channel of a product.
struct channel_details {
    std::string description;  // display text, shown as stored
    std::string type;         // one of the ten measurement type texts
    bool internal = false;
    bool is_private = false;  // "private" in documents; private is a keyword
    bool removable = false;
    std::uint16_t index = 0;  // position in the product's list

    bool operator==(const channel_details&) const = default;
};

using channel_details_list = std::vector<channel_details>;
using channel_name_list = std::vector<std::string>;
using product_channel_details_map = std::unordered_map<std::string, channel_details_list>;
using product_channel_names_map = std::unordered_map<std::string, channel_name_list>;

// Product name (exact, case-sensitive) to its channel records. Built during static
// initialisation, never changed afterwards; safe to read from any thread after main starts.
extern const product_channel_details_map product_channel_details;

// Product name to its channel names (the channel keys of device documents and API v1 labels),
// parallel to product_channel_details.
extern const product_channel_names_map product_channel_names;

// Lookups that miss quietly: null when the product is unknown or the position is beyond
// its list.
const channel_details* find_channel_details(const std::string& product, std::size_t position) noexcept;
const std::string* find_channel_name(const std::string& product, std::size_t position) noexcept;

}  // namespace sorvik::protocol
