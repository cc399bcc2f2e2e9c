// The platform call behind ipv4_interfaces(): getifaddrs on POSIX systems,
// the IPv4 address table on Windows.
#include <sorvik/vareknet/udp/broadcast.hpp>

#if defined(_WIN32)
#include <winsock2.h>
#include <iphlpapi.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace sorvik::vareknet::utils {

#if defined(_WIN32)

std::vector<ipv4_interface> ipv4_interfaces() {
    std::vector<ipv4_interface> rows;
    ULONG size = 0;
    if (GetIpAddrTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER) {
        return rows;
    }
    std::vector<unsigned char> buffer(size);
    auto* table = reinterpret_cast<PMIB_IPADDRTABLE>(buffer.data());
    if (GetIpAddrTable(table, &size, FALSE) != NO_ERROR) {
        return rows;
    }
    rows.reserve(table->dwNumEntries);
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        // The table stores both values in network order.
        rows.push_back({ntohl(table->table[i].dwAddr), ntohl(table->table[i].dwMask)});
    }
    return rows;
}

#else

std::vector<ipv4_interface> ipv4_interfaces() {
    std::vector<ipv4_interface> rows;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return rows;
    }
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const auto* address = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        // Without a mask the address is its own broadcast address.
        std::uint32_t mask = 0xFFFFFFFFU;
        if (it->ifa_netmask != nullptr && it->ifa_netmask->sa_family == AF_INET) {
            mask = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr);
        }
        rows.push_back({ntohl(address->sin_addr.s_addr), mask});
    }
    freeifaddrs(list);
    return rows;
}

#endif

}  // namespace sorvik::vareknet::utils
