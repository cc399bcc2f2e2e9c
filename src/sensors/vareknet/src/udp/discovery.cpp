#include <sorvik/vareknet/udp/discovery.hpp>

#include <algorithm>
#include <bit>
#include <cstring>

namespace sorvik::vareknet {

namespace {
// The same swap turns host order into network order and back.
constexpr std::uint16_t swap_network(std::uint16_t value) {
    if constexpr (std::endian::native == std::endian::big) {
        return value;
    } else {
        return static_cast<std::uint16_t>((value >> 8) | (value << 8));
    }
}
}  // namespace

requests::discovery_payload requests::discovery_payload::to_network() const {
    discovery_payload copy = *this;
    copy.magic = swap_network(magic);
    return copy;
}

responses::discovery_payload responses::discovery_payload::from_network() const {
    discovery_payload copy = *this;
    copy.magic = swap_network(magic);
    return copy;
}

namespace udp {

std::array<std::uint8_t, 5> discovery_request_bytes() {
    const auto wire = requests::discovery_payload{}.to_network();
    std::array<std::uint8_t, 5> bytes{};
    std::memcpy(bytes.data(), &wire, bytes.size());
    return bytes;
}

discovery_reply parse_discovery_reply(const std::uint8_t* data, std::size_t size) {
    discovery_reply reply;
    size = std::min(size, discovery_reply_capacity);
    if (data == nullptr || size < 2) {
        reply.status = reply_status::magic_mismatch;
        return reply;
    }
    const std::uint16_t magic = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
    if (magic != discovery_magic) {
        reply.status = reply_status::magic_mismatch;
        return reply;
    }
    if (size < discovery_header_size) {
        reply.status = reply_status::too_short;
        reply.received_name_length = 0;
        return reply;
    }
    responses::discovery_payload wire{};
    std::memcpy(&wire, data, discovery_header_size);
    reply.header = wire.from_network();
    reply.expected_name_length = reply.header.name_length;
    reply.received_name_length = size - discovery_header_size;
    // The name is what arrived, whatever the header announced.
    reply.name.assign(reinterpret_cast<const char*>(data + discovery_header_size), reply.received_name_length);
    reply.status = reply_status::ok;
    return reply;
}

}  // namespace udp

}  // namespace sorvik::vareknet
