#pragma once
// Broadcast addresses of the local IPv4 interfaces, for the discovery scan.

#include <cstdint>
#include <vector>

#include <asio/ip/address_v4.hpp>

namespace sorvik::vareknet::utils {

// One row of the host's IPv4 address table, both values in host byte order.
struct ipv4_interface {
    std::uint32_t address{0};
    std::uint32_t mask{0};
};

// The broadcast address of every row, in table order: the address OR the
// complement of its mask. The row whose address is exactly 127.0.0.1 is
// skipped; nothing is sorted or de-duplicated.
std::vector<asio::ip::address_v4> broadcast_addresses_of(const std::vector<ipv4_interface>& table);

// The host's IPv4 address table in the order the system reports it; empty
// when it cannot be read.
std::vector<ipv4_interface> ipv4_interfaces();

// broadcast_addresses_of(ipv4_interfaces()).
std::vector<asio::ip::address_v4> broadcast_addresses();

}  // namespace sorvik::vareknet::utils
