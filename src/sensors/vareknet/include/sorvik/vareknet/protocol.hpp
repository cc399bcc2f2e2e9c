#pragma once
// Vareknet wire records. Every record is packed so that its memory image is
// exactly its bytes on the wire; response records that begin a frame hold the
// header code in their first byte.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace sorvik::vareknet {

inline constexpr std::size_t serial_fixed_length = 7;
inline constexpr std::uint16_t magic = 0x289B;
inline constexpr std::uint16_t default_port = 10395;
inline constexpr std::uint32_t calpoints_flag = 0x10;

// Raw serial bytes as they travel, padded with NUL bytes.
using serial_field = std::array<char, serial_fixed_length>;

namespace codes {
inline constexpr std::uint8_t hello = 0;
inline constexpr std::uint8_t list = 1;
inline constexpr std::uint8_t subscribe = 2;
inline constexpr std::uint8_t unsubscribe = 3;
inline constexpr std::uint8_t data = 4;
inline constexpr std::uint8_t device_connect = 5;
inline constexpr std::uint8_t device_disconnect = 6;
inline constexpr std::uint8_t ping = 7;
inline constexpr std::uint8_t pong = 7;
inline constexpr std::uint8_t last = 7;
}  // namespace codes

// True when every bit of mask is set in value.
constexpr bool has_flags(std::uint32_t value, std::uint32_t mask) { return (value & mask) == mask; }

#pragma pack(push, 1)

namespace requests {

// Hello request payload: magic then two bytes chosen by the caller.
struct hello_payload {
    std::uint16_t magic = vareknet::magic;
    std::uint8_t first = 0;
    std::uint8_t second = 0;
    // Copy with the magic in the other byte order (serves both directions).
    static hello_payload to_network(const hello_payload& host);
};

struct subscribe_payload {
    serial_field serial{};
};

// UDP discovery request: the hello request frame as one datagram.
struct discovery_payload {
    std::uint8_t code = codes::hello;
    std::uint16_t magic = vareknet::magic;
    std::uint8_t first = 1;
    std::uint8_t second = 1;
    static discovery_payload to_network(const discovery_payload& host);
};

}  // namespace requests

namespace responses {

struct hello_payload {
    std::uint8_t code = codes::hello;
    std::uint8_t protocol = 0;
    std::uint8_t version_major = 0;
    std::uint8_t version_minor = 0;
    std::uint8_t version_revision = 0;
    serial_field serial{};
    std::uint8_t name_length = 0;
};

struct list_payload {
    std::uint8_t code = codes::list;
    std::uint8_t device_count = 0;
};

// Device header block, the same layout in list responses and device connects.
// The firmware fields answer to both of the names they are known by.
struct header_block {
    serial_field serial{};
    union {
        std::uint8_t firmware_version_major = 0;
        std::uint8_t firmware_major;
    };
    union {
        std::uint8_t firmware_version_minor = 0;
        std::uint8_t firmware_minor;
    };
    std::uint8_t device_port = 0;
    std::uint32_t flags = 0;
    std::uint8_t channel_count = 0;
    std::uint8_t name_length = 0;
};
using list_device_header_block_payload = header_block;
using device_header_block_payload = header_block;

struct channel_block {
    std::uint16_t chip_id = 0;
};
using list_channel_block_payload = channel_block;
using device_channel_block_payload = channel_block;

struct calpoints_block {
    double x0 = 0;
    double y0 = 0;
    double x1 = 0;
    double y1 = 0;
    double x2 = 0;
    double y2 = 0;
};
using list_calpoints_payload = calpoints_block;
using device_calpoints_payload = calpoints_block;

struct subscribe_payload {
    std::uint8_t code = codes::subscribe;
    std::uint8_t error = 0;
    serial_field serial{};
};

struct unsubscribe_payload {
    std::uint8_t code = codes::unsubscribe;
    std::uint8_t error = 0;
    serial_field serial{};
};

struct data_payload {
    std::uint8_t code = codes::data;
    std::uint64_t timestamp = 0;
};

struct device_connect_payload {
    std::uint8_t code = codes::device_connect;
    std::uint64_t timestamp = 0;
};

struct device_disconnect_payload {
    std::uint8_t code = codes::device_disconnect;
    std::uint64_t timestamp = 0;
    serial_field serial{};
    static device_disconnect_payload from_network(const device_disconnect_payload& wire);
};

struct data_device_block_payload {
    serial_field serial{};
};

// One reading: the image of a measurement quantity (unit, type, 4 value bytes).
struct data_channel_block_payload {
    std::uint8_t unit = 0;
    std::uint8_t type = 0;
    std::uint32_t value = 0;
    static data_channel_block_payload from_network(const data_channel_block_payload& wire);
};

// UDP discovery reply header; the server name follows it.
struct discovery_payload {
    std::uint16_t magic = 0;
    std::array<std::uint8_t, 4> reserved{};
    std::uint8_t device_count = 0;
    serial_field serial{};
    std::uint8_t name_length = 0;
    static discovery_payload from_network(const discovery_payload& wire);
};

header_block header_block_from_network(const header_block& wire);
channel_block channel_block_from_network(const channel_block& wire);
calpoints_block calpoints_from_network(const calpoints_block& wire);
data_payload timestamp_payload_from_network(const data_payload& wire);
device_connect_payload timestamp_payload_from_network(const device_connect_payload& wire);

}  // namespace responses

#pragma pack(pop)

static_assert(sizeof(requests::hello_payload) == 4);
static_assert(sizeof(requests::subscribe_payload) == 7);
static_assert(sizeof(requests::discovery_payload) == 5);
static_assert(sizeof(responses::hello_payload) == 13);
static_assert(sizeof(responses::list_payload) == 2);
static_assert(sizeof(responses::header_block) == 16);
static_assert(offsetof(responses::header_block, flags) == 10);
static_assert(sizeof(responses::channel_block) == 2);
static_assert(sizeof(responses::calpoints_block) == 48);
static_assert(sizeof(responses::subscribe_payload) == 9);
static_assert(sizeof(responses::unsubscribe_payload) == 9);
static_assert(sizeof(responses::data_payload) == 9);
static_assert(sizeof(responses::device_connect_payload) == 9);
static_assert(sizeof(responses::device_disconnect_payload) == 16);
static_assert(sizeof(responses::data_device_block_payload) == 7);
static_assert(sizeof(responses::data_channel_block_payload) == 6);
static_assert(sizeof(responses::discovery_payload) == 15);
static_assert(std::is_trivially_copyable_v<responses::header_block>);

}  // namespace sorvik::vareknet
