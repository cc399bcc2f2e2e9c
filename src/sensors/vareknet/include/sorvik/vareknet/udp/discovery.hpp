#pragma once
// Discovery datagrams: the 5-byte request broadcast by the scan and the reply
// a Vareknet server sends back (15-byte header, then the server name).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace sorvik::vareknet {

namespace requests {

#pragma pack(push, 1)
// The hello request frame sent as one datagram: 00 28 9B 01 01 on the wire.
struct discovery_payload {
    std::uint8_t code{0x00};
    std::uint16_t magic{0x289B};
    std::uint8_t first{0x01};
    std::uint8_t second{0x01};

    // Copy with the magic in network order.
    [[nodiscard]] discovery_payload to_network() const;
};
#pragma pack(pop)
static_assert(sizeof(discovery_payload) == 5);

}  // namespace requests

namespace responses {

#pragma pack(push, 1)
struct discovery_payload {
    std::uint16_t magic{0};
    std::array<std::uint8_t, 4> reserved{};  // carried by the reply, not read
    std::uint8_t device_count{0};
    std::array<std::uint8_t, 7> serial{};
    std::uint8_t name_length{0};

    // Copy with the magic in host order (the same swap serves both ways).
    [[nodiscard]] discovery_payload from_network() const;
};
#pragma pack(pop)
static_assert(sizeof(discovery_payload) == 15);

}  // namespace responses

namespace udp {

inline constexpr std::uint16_t discovery_magic = 0x289B;
inline constexpr std::size_t discovery_header_size = sizeof(responses::discovery_payload);
inline constexpr std::size_t discovery_name_capacity = 127;
// The most of one reply that is taken in; longer datagrams are cut.
inline constexpr std::size_t discovery_reply_capacity = discovery_header_size + discovery_name_capacity;

// The request as it goes on the wire.
std::array<std::uint8_t, 5> discovery_request_bytes();

enum class reply_status {
    ok,
    magic_mismatch,  // first two bytes are not 28 9B
    too_short,       // carries the magic but not the whole 15-byte header
};

struct discovery_reply {
    reply_status status{reply_status::magic_mismatch};
    responses::discovery_payload header{};  // host order
    std::string name;                       // the name bytes that arrived (at most 127)
    std::size_t expected_name_length{0};    // as the header says
    std::size_t received_name_length{0};    // bytes after the header
    [[nodiscard]] bool length_mismatch() const { return expected_name_length != received_name_length; }
};

// Decodes one received datagram of `size` bytes (at most the reply capacity
// is looked at). Never reads past `size`; a reply shorter than its header is
// reported as too_short instead of giving a negative name length.
discovery_reply parse_discovery_reply(const std::uint8_t* data, std::size_t size);

}  // namespace udp

}  // namespace sorvik::vareknet
