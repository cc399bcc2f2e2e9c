/*
 * Turns a table of interface addresses and masks into broadcast addresses, one for each row kept,
 * in table order and with duplicates.
 */
#include <sorvik/vareknet/udp/broadcast.hpp>

namespace sorvik::vareknet::utils {

namespace {
constexpr std::uint32_t loopback_host = 0x7F000001U;  // 127.0.0.1
}

std::vector<asio::ip::address_v4> broadcast_addresses_of(const std::vector<ipv4_interface>& table) {
    std::vector<asio::ip::address_v4> result;
    result.reserve(table.size());
    for (const auto& row : table) {
        // Only the loopback address itself: other 127.x.x.x rows are kept.
        if (row.address == loopback_host) {
            continue;
        }
        result.emplace_back(row.address | ~row.mask);
    }
    return result;
}

std::vector<asio::ip::address_v4> broadcast_addresses() { return broadcast_addresses_of(ipv4_interfaces()); }

}  // namespace sorvik::vareknet::utils
