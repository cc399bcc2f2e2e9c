#pragma once
// Decoding of discovery replies: a 15-byte header, then the server name.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <sorvik/vareknet/protocol.hpp>

namespace sorvik::vareknet::udp {

inline constexpr std::size_t discovery_header_size = sizeof(responses::discovery_payload);
inline constexpr std::size_t discovery_name_capacity = 127;
// The most of one reply that is taken in; longer datagrams are cut.
inline constexpr std::size_t discovery_reply_capacity = discovery_header_size + discovery_name_capacity;

// The request as it goes on the wire: 00 28 9B 01 01.
std::array<std::uint8_t, 5> discovery_request_bytes();

enum class reply_status {
    ok,
    magic_mismatch,  // first two bytes are not 28 9B
    too_short,       // carries the magic but not the whole 15-byte header
};

struct discovery_reply {
    reply_status status{reply_status::magic_mismatch};
    responses::discovery_payload header{};  // host order
    std::string name;                       // the name bytes that arrived (at most 127, whole characters)
    std::size_t expected_name_length{0};    // as the header says
    std::size_t received_name_length{0};    // the bytes of name (a character cut at 127 left out)
    [[nodiscard]] bool length_mismatch() const { return expected_name_length != received_name_length; }
};

// Decodes one received datagram of `size` bytes (at most the reply capacity
// is looked at). Never reads past `size`; a reply shorter than its header is
// reported as too_short instead of giving a negative name length.
discovery_reply parse_discovery_reply(const std::uint8_t* data, std::size_t size);

}  // namespace sorvik::vareknet::udp
