/*
 * Checks the bytes of the discovery request and what the parser makes of replies that are exact,
 * carry a wrong name length, have the wrong magic or stop too early. No socket is involved:
 * reply() builds a datagram in memory and the tests hand it to udp::parse_discovery_reply,
 * sometimes with a smaller size than was built.
 */
#include <sorvik/vareknet/udp/discovery.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace sorvik::vareknet;
namespace udp = sorvik::vareknet::udp;

// The announced name length is a parameter of its own, so a test can make it disagree with the
// name that is appended.
std::vector<std::uint8_t> reply(std::uint8_t devices, const std::string& serial, std::uint8_t name_length,
                                const std::string& name, std::uint16_t magic = 0x289B) {
    // The magic goes out high byte first: 0x289B becomes 28 9B.
    std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(magic >> 8),
                                       static_cast<std::uint8_t>(magic & 0xFF),
                                       0xAA,
                                       0xBB,
                                       0xCC,
                                       0xDD,
                                       devices};
    for (std::size_t i = 0; i < 7; ++i) {
        bytes.push_back(i < serial.size() ? static_cast<std::uint8_t>(serial[i]) : 0);
    }
    bytes.push_back(name_length);
    bytes.insert(bytes.end(), name.begin(), name.end());
    return bytes;
}

TEST(vareknet_discovery, request_is_the_hello_frame) {
    const auto bytes = udp::discovery_request_bytes();
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
              (std::vector<std::uint8_t>{0x00, 0x28, 0x9B, 0x01, 0x01}));
}

TEST(vareknet_discovery, exact_reply) {
    const auto bytes = reply(3, "OST123", 5, "hub-a");
    const auto r = udp::parse_discovery_reply(bytes.data(), bytes.size());
    ASSERT_EQ(r.status, udp::reply_status::ok);
    EXPECT_EQ(r.header.magic, 0x289B);
    EXPECT_EQ(r.header.device_count, 3);
    EXPECT_EQ(r.name, "hub-a");
    EXPECT_FALSE(r.length_mismatch());
    // The serial field holds seven bytes, so only the six that were set are compared and the zero
    // after them is left out.
    EXPECT_EQ(std::string(r.header.serial.data(), 6), "OST123");
}

TEST(vareknet_discovery, name_lengths_that_disagree_use_what_arrived) {
    struct c {
        const char* label;
        std::uint8_t announced;
        std::string sent;
        std::string expected;
        bool mismatch;
    };
    const std::string long_name(200, 'x');
    // At most 127 name bytes are kept, which with the 15 header bytes gives the 142 of the label.
    // In the character cases, 125 + 3 bytes make 128, and a cut at 127 would leave two bytes of
    // the last character, so the name falls back to 125; 124 + 3 is exactly 127 and stays whole.
    const std::vector<c> cases = {
        {"bytes after the name", 3, "abcdef", "abcdef", true},
        {"fewer bytes than announced", 9, "abc", "abc", true},
        {"empty name", 0, "", "", false},
        {"longer than 142 bytes is cut", 200, long_name, std::string(127, 'x'), true},
        {"exactly 127", 127, std::string(127, 'y'), std::string(127, 'y'), false},
        // A cut inside a character of several bytes: the name ends on the last
        // whole one. At 127 bytes exactly, a name ending in a whole one stays.
        {"cut inside a character", 130, std::string(125, 'z') + "\xe2\x82\xac", std::string(125, 'z'), true},
        {"cut after a whole character", 129, std::string(124, 'z') + "\xe2\x82\xac" + "zz",
         std::string(124, 'z') + "\xe2\x82\xac", true},
        {"127 ending in a whole character", 127, std::string(125, 'z') + "\xc3\xa9", std::string(125, 'z') + "\xc3\xa9",
         false},
    };
    for (const auto& k : cases) {
        const auto bytes = reply(0, "S", k.announced, k.sent);
        const auto r = udp::parse_discovery_reply(bytes.data(), bytes.size());
        ASSERT_EQ(r.status, udp::reply_status::ok) << k.label;
        EXPECT_EQ(r.name, k.expected) << k.label;
        EXPECT_EQ(r.length_mismatch(), k.mismatch) << k.label;
        // The announced length is reported as sent, even above the limit, while the received
        // length counts the bytes kept: 200 and 127 for the long name.
        EXPECT_EQ(r.expected_name_length, k.announced) << k.label;
        EXPECT_EQ(r.received_name_length, k.expected.size()) << k.label;
    }
}

TEST(vareknet_discovery, wrong_magic_and_short_datagrams_are_refused) {
    auto wrong = reply(1, "S", 1, "n", 0x1234);
    EXPECT_EQ(udp::parse_discovery_reply(wrong.data(), wrong.size()).status, udp::reply_status::magic_mismatch);

    const auto good = reply(1, "S", 1, "n");
    for (std::size_t size = 0; size < udp::discovery_header_size; ++size) {
        const auto r = udp::parse_discovery_reply(good.data(), size);
        // The magic is judged before the length: with 0 or 1 bytes it cannot be read and counts as
        // a mismatch, while 2 to 14 bytes have the right magic but an incomplete header.
        const auto expected = size < 2 ? udp::reply_status::magic_mismatch : udp::reply_status::too_short;
        EXPECT_EQ(r.status, expected) << size << " bytes";
        EXPECT_TRUE(r.name.empty());
    }
    // Exactly the header: an empty name where one byte was announced.
    const auto r = udp::parse_discovery_reply(good.data(), udp::discovery_header_size);
    EXPECT_EQ(r.status, udp::reply_status::ok);
    EXPECT_EQ(r.received_name_length, 0U);
    EXPECT_TRUE(r.length_mismatch());
    // A null pointer must be refused even when the size claims 40 bytes.
    EXPECT_EQ(udp::parse_discovery_reply(nullptr, 40).status, udp::reply_status::magic_mismatch);
}

}  // namespace
