/*
 * Exercises the vareknet utils: address classification and ordering, retry delays, UTF-8 repair
 * and the clients file path. Four of the tests walk a table, and the address and delay tables
 * stream their inputs into the failure message so that a failing row can be found. The loopback
 * test depends on the operating system's routing, and the clients file test changes the process
 * environment around a single call.
 */
#include <sorvik/device/vareknet/utils.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include <sorvik/common/string.hpp>
#include <sorvik/test_support/log_capture.hpp>
#include <sorvik/test_support/temp_folder.hpp>

namespace {

namespace u = sorvik::device::vareknet::utils;
using std::chrono::milliseconds;

TEST(vareknet_address, link_local_and_direct_links) {
    EXPECT_TRUE(u::is_link_local("169.254.7.9"));
    EXPECT_TRUE(u::is_link_local("fe80::1"));
    // febf is the last first group inside fe80::/10 and fec0 the first one outside, so this pair
    // pins the mask: 0xBF & 0xC0 is 0x80, while 0xC0 & 0xC0 is 0xC0.
    EXPECT_TRUE(u::is_link_local("febf::1"));
    EXPECT_FALSE(u::is_link_local("fec0::1"));
    EXPECT_FALSE(u::is_link_local("169.253.1.1"));
    EXPECT_FALSE(u::is_link_local("hub.local"));
    EXPECT_FALSE(u::is_link_local(""));

    EXPECT_TRUE(u::is_direct_link("169.254.7.9", "169.254.1.1"));
    // The two ends may be of different families, because each one is tested for link-local by
    // itself.
    EXPECT_TRUE(u::is_direct_link("fe80::2", "169.254.1.1"));
    EXPECT_FALSE(u::is_direct_link("169.254.7.9", "192.168.1.5"));
    // An empty local address is what local_address_for returns on failure, so an unknown local end
    // must not count as direct.
    EXPECT_FALSE(u::is_direct_link("169.254.7.9", ""));
    EXPECT_FALSE(u::is_direct_link("host", "169.254.1.1"));
}

TEST(vareknet_address, tiers) {
    struct c {
        const char* address;
        bool direct;
        int tier;
    };
    const std::vector<c> cases = {
        {"169.254.7.9", true, 0},   {"169.254.7.9", false, 2}, {"fe80::1", true, 0},
        {"192.168.1.20", false, 1}, {"192.168.1.20", true, 1}, {"::1", false, 1},
        {"hub.example", false, 3},  {"hub.example", true, 3},  {"", false, 3},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(u::address_tier(k.address, k.direct), k.tier) << k.address << " direct " << k.direct;
    }
}

TEST(vareknet_address, preference_order) {
    struct c {
        const char* a;
        bool a_direct;
        const char* b;
        bool b_direct;
        bool preferred;
    };
    const std::vector<c> cases = {
        {"169.254.7.9", true, "192.168.1.20", false, true},  // tier 0 over tier 1
        {"192.168.1.20", false, "169.254.7.9", true, false},
        {"192.168.1.20", false, "169.254.7.9", false, true},  // routable over non-direct link-local
        {"10.0.0.2", false, "10.0.0.10", false, true},        // numeric, not text order
        {"10.0.0.10", false, "10.0.0.2", false, false},
        {"10.0.0.2", false, "10.0.0.2", false, false},        // equal: false both ways
        {"192.168.1.20", false, "2001:db8::1", false, true},  // IPv4 before IPv6
        {"2001:db8::1", false, "192.168.1.20", false, false},
        {"2001:db8::1", false, "2001:db8::2", false, true},
        {"fe80::1%1", true, "fe80::1%2", true, true},    // scope id breaks the tie
        {"255.255.255.255", false, "hub", false, true},  // any IP before a host name
        {"alpha", false, "beta", false, true},
        {"hub", false, "hub2", false, true},  // prefix first
        {"hub", false, "hub", false, false},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(u::is_preferred(k.a, k.a_direct, k.b, k.b_direct), k.preferred) << k.a << " vs " << k.b;
    }
}

TEST(vareknet_address, local_address_on_loopback) {
    // No listener is needed on the port: connecting a UDP socket sends nothing and only makes the
    // system choose a source address.
    EXPECT_EQ(u::local_address_for("127.0.0.1", 10395), "127.0.0.1");
    EXPECT_EQ(u::local_address_for("not an address", 10395), "");
    EXPECT_FALSE(u::would_be_direct("127.0.0.1", 10395));
    EXPECT_FALSE(u::would_be_direct("hub", 10395));
}

TEST(vareknet_backoff, delays) {
    struct c {
        std::uint64_t n;
        long interval;
        std::uint32_t factor;
        long max;
        long expected;
    };
    // 1000 doubled 8 times is 256000, still under the cap; a ninth doubling would give 512000 and
    // is cut to 300000. The n of 1000000 checks that the loop leaves at the cap, and the last row
    // checks that a factor near 2^32 cannot overflow 64 bits.
    const std::vector<c> cases = {
        {0, 1000, 2, 300000, 1000},
        {1, 1000, 2, 300000, 2000},
        {2, 1000, 2, 300000, 4000},
        {8, 1000, 2, 300000, 256000},
        {9, 1000, 2, 300000, 300000},
        {1000000, 1000, 2, 300000, 300000},
        {5, 1000, 1, 300000, 1000},
        {5, 1000, 0, 300000, 1000},
        {3, 400000, 2, 300000, 300000},
        {0, 300000, 3, 300000, 300000},
        {2, 1000, 10, 300000, 100000},
        {3, 1000, 10, 300000, 300000},
        {60, 1, 4294967295U, 9223372036854775807L, 9223372036854775807L},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(u::backoff_delay(k.n, milliseconds(k.interval), k.factor, milliseconds(k.max)).count(), k.expected)
            << "n " << k.n << " interval " << k.interval << " factor " << k.factor;
    }
}

TEST(vareknet_utf8, invalid_sequences_are_replaced) {
    const std::string mark = "\xEF\xBF\xBD";
    struct c {
        std::string in;
        std::string out;
    };
    // The number of marks matters as well as their place. ED A0 80 gives three, since A0 is
    // refused after ED and then A0 and 80 are each stray bytes, while E2 82 is a valid beginning
    // and gives one.
    const std::vector<c> cases = {
        {"plain", "plain"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xFF", mark},
        {"a\x80z", "a" + mark + "z"},
        {"\xC0\xAF", mark + mark},             // overlong
        {"\xED\xA0\x80", mark + mark + mark},  // surrogate
        {"\xE2\x82", mark},                    // cut at the end
        {"\xE2\x82z", mark + "z"},
        {"\xF4\x90\x80\x80", mark + mark + mark + mark},  // above U+10FFFF
    };
    for (const auto& k : cases) {
        const auto cleaned = u::valid_utf8(k.in);
        EXPECT_EQ(cleaned, k.out);
        EXPECT_NO_THROW((void)nlohmann::json(cleaned).dump());
    }
    // Shows that dump does throw on a bad byte, without which the no-throw check above would prove
    // nothing.
    EXPECT_THROW((void)nlohmann::json(std::string("\xFF")).dump(), nlohmann::json::type_error);
}

// The clients file's name comes from the configuration: the log quotes it as
// values are quoted, while the file keeps the name it was given.
TEST(vareknet_clients_file, a_huge_name_is_quoted_in_the_log) {
    sorvik::test_support::temp_folder dir;
    const char* previous = std::getenv("APPDATA");
    // Copied before setenv, which may invalidate the text getenv points to; afterwards the pointer
    // serves only to tell whether the variable was set.
    const std::string kept = previous != nullptr ? previous : "";
    ::setenv("APPDATA", dir.path().c_str(), 1);
    const std::string name(1 << 20, 'c');
    sorvik::test_support::log_capture capture;
    // With create false the path is only composed, so a name of 1048576 bytes does not reach the
    // file system.
    const auto path = u::clients_file_path(name, false, false);
    // A variable that was unset is removed again rather than left empty, so later tests in the
    // process find the environment as it was.
    previous != nullptr ? ::setenv("APPDATA", kept.c_str(), 1) : ::unsetenv("APPDATA");
    EXPECT_EQ(path.filename().string(), name);
    EXPECT_EQ(capture.count_containing("using vareknet clients file("), 1U);
    for (const auto& line : capture.lines()) {
        // Twice the quoting limit leaves room for the words around the clipped path, and substr
        // keeps a failure from printing a megabyte.
        EXPECT_LT(line.text.size(), 2 * sorvik::common::string::max_quoted_bytes) << line.text.substr(0, 200);
    }
}

}  // namespace
