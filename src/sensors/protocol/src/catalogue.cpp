/*
 * Expands the compact rows of catalogue_rows into three constant maps keyed by product name,
 * holding channel details, channel names and SKUs. The first two are built from the same layout
 * rows, so one position means the same channel in both. The maps are filled during static
 * initialization, so static initializers in other source files must not count on them being ready.
 */
#include <sorvik/protocol/catalogue.hpp>

#include <sorvik/protocol/api_v1.hpp>

#include "catalogue_rows.hpp"

namespace sorvik::protocol {
namespace {

product_channel_details_map build_channel_details() {
    product_channel_details_map map;
    const auto products = catalogue_rows::products();
    map.reserve(products.size());
    for (const auto& product : products) {
        const auto rows = catalogue_rows::layout(product.layout);
        channel_details_list list;
        list.reserve(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto& row = rows[i];
            // Each flag is a separate bit, so a channel can carry several at once. The stored
            // index is the row's place in the layout.
            list.push_back(channel_details{
                std::string(row.description),
                std::string(row.type),
                (row.flags & catalogue_rows::internal) != 0,
                (row.flags & catalogue_rows::is_private) != 0,
                (row.flags & catalogue_rows::removable) != 0,
                static_cast<std::uint16_t>(i),
            });
        }
        // emplace keeps the first list should a name ever repeat.
        map.emplace(std::string(product.product), std::move(list));
    }
    return map;
}

product_channel_names_map build_channel_names() {
    product_channel_names_map map;
    const auto products = catalogue_rows::products();
    map.reserve(products.size());
    for (const auto& product : products) {
        const auto rows = catalogue_rows::layout(product.layout);
        channel_name_list list;
        list.reserve(rows.size());
        for (const auto& row : rows) list.emplace_back(row.name);
        // Keeps the first entry for a repeated name, as the other two builders do, so the three
        // maps agree on which row wins.
        map.emplace(std::string(product.product), std::move(list));
    }
    return map;
}

product_skus_map build_product_skus() {
    product_skus_map map;
    const auto products = catalogue_rows::products();
    map.reserve(products.size());
    for (const auto& product : products) map.emplace(std::string(product.product), std::string(product.sku));
    return map;
}

}  // namespace

// All three come from the same rows and are defined in this one file, so each is
// complete before the next starts.
const product_channel_details_map product_channel_details = build_channel_details();
const product_channel_names_map product_channel_names = build_channel_names();
const product_skus_map product_skus = build_product_skus();

// Returns null for an unknown product and for a position past its list: with four rows, position 3
// is the last valid one. The pointer refers into the constant map, so callers must not free it.
const channel_details* find_channel_details(const std::string& product, std::size_t position) noexcept {
    const auto it = product_channel_details.find(product);
    if (it == product_channel_details.end() || position >= it->second.size()) return nullptr;
    return &it->second[position];
}

// Follows the same null and ownership rules as find_channel_details.
const std::string* find_channel_name(const std::string& product, std::size_t position) noexcept {
    const auto it = product_channel_names.find(product);
    if (it == product_channel_names.end() || position >= it->second.size()) return nullptr;
    return &it->second[position];
}

}  // namespace sorvik::protocol
