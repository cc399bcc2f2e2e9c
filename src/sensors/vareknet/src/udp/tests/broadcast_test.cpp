/*
 * Checks the step from interface table to broadcast addresses with fixed tables, then runs the
 * same code on the addresses of the machine at hand.
 */
#include <sorvik/vareknet/udp/broadcast.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sorvik::vareknet::utils::broadcast_addresses_of;
using sorvik::vareknet::utils::ipv4_interface;

// Gives the address in host byte order, as ipv4_interface holds it.
std::uint32_t ip(const char* text) { return asio::ip::make_address_v4(text).to_uint(); }

std::vector<std::string> texts(const std::vector<asio::ip::address_v4>& addresses) {
    std::vector<std::string> out;
    for (const auto& a : addresses) {
        out.push_back(a.to_string());
    }
    return out;
}

struct broadcast_case {
    const char* label;
    std::vector<ipv4_interface> table;
    std::vector<std::string> expected;
};

TEST(vareknet_broadcast, table_of_interfaces) {
    const std::vector<broadcast_case> cases = {
        {"empty table", {}, {}},
        {"only loopback", {{ip("127.0.0.1"), ip("255.0.0.0")}}, {}},
        {"other loopback addresses are kept", {{ip("127.0.0.2"), ip("255.0.0.0")}}, {"127.255.255.255"}},
        {"class C network", {{ip("192.168.1.20"), ip("255.255.255.0")}}, {"192.168.1.255"}},
        {"host mask gives the address itself", {{ip("10.1.2.3"), ip("255.255.255.255")}}, {"10.1.2.3"}},
        {"zero address and mask", {{0, 0}}, {"255.255.255.255"}},
        {"odd mask", {{ip("172.16.5.9"), ip("255.240.0.0")}}, {"172.31.255.255"}},
        {"table order kept, duplicates kept, loopback skipped",
         {{ip("10.0.0.5"), ip("255.255.255.0")},
          {ip("127.0.0.1"), ip("255.0.0.0")},
          {ip("10.0.0.9"), ip("255.255.255.0")},
          {ip("169.254.7.9"), ip("255.255.0.0")}},
         {"10.0.0.255", "10.0.0.255", "169.254.255.255"}},
    };
    for (const auto& c : cases) {
        // The label names the failing row, since all cases share one test.
        EXPECT_EQ(texts(broadcast_addresses_of(c.table)), c.expected) << c.label;
    }
}

TEST(vareknet_broadcast, host_table_never_contains_loopback_itself) {
    // Whatever this machine has, 127.0.0.1 never becomes a destination.
    for (const auto& address : sorvik::vareknet::utils::broadcast_addresses()) {
        EXPECT_NE(address.to_string(), "127.0.0.1");
    }
    // Without a loopback row the loop above would pass with nothing to leave out, so the host must
    // list one.
    const auto rows = sorvik::vareknet::utils::ipv4_interfaces();
    bool has_loopback = false;
    for (const auto& row : rows) {
        has_loopback = has_loopback || row.address == ip("127.0.0.1");
    }
    EXPECT_TRUE(has_loopback) << "getifaddrs should list the loopback interface";
}

}  // namespace
