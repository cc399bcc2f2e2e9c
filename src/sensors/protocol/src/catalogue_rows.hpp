#pragma once
// Constant rows behind the catalogue maps (private to the library).

#include <cstdint>
#include <span>
#include <string_view>

namespace sorvik::protocol::catalogue_rows {

enum flag : std::uint8_t { none = 0, internal = 1, is_private = 2, removable = 4 };

struct channel_row {
    std::string_view name;
    std::string_view description;
    std::string_view type;
    std::uint8_t flags;
};

struct product_row {
    std::string_view product;
    std::uint8_t layout;   // 0: no channels
    std::string_view sku;  // six-digit part code
};

// Layouts 1 to 24; element 0 is the empty list.
std::span<const channel_row> layout(std::uint8_t number) noexcept;
inline constexpr std::uint8_t layout_count = 24;

// Every product name with its layout number and part code.
std::span<const product_row> products() noexcept;

}  // namespace sorvik::protocol::catalogue_rows
