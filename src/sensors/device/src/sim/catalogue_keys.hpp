#pragma once
// Channel keys of a product from the catalogue.

#include <string>
#include <vector>

#include <sorvik/protocol/catalogue.hpp>

namespace sorvik::device::sim::detail {

// The model's keys in catalogue order; empty when the catalogue has no row for it.
inline std::vector<std::string> catalogue_keys(const std::string& model) {
    auto it = protocol::product_channel_names.find(model);
    return it == protocol::product_channel_names.end() ? std::vector<std::string>{} : it->second;
}

// The model's keys; throws std::out_of_range when the catalogue has no row for it.
inline const std::vector<std::string>& catalogue_keys_at(const std::string& model) {
    return protocol::product_channel_names.at(model);
}

}  // namespace sorvik::device::sim::detail
