#include <sorvik/vareknet/udp/discovery.hpp>

#include <sorvik/common/endian.hpp>
#include <sorvik/common/string.hpp>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace sorvik::vareknet::udp {

std::array<std::uint8_t, 5> discovery_request_bytes() {
    const auto wire = requests::discovery_payload::to_network(requests::discovery_payload{});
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
    const auto magic_bytes = common::endian::load_u16_be(data);
    if (magic_bytes != vareknet::magic) {
        reply.status = reply_status::magic_mismatch;
        return reply;
    }
    if (size < discovery_header_size) {
        reply.status = reply_status::too_short;
        return reply;
    }
    responses::discovery_payload wire{};
    std::memcpy(&wire, data, discovery_header_size);
    reply.header = responses::discovery_payload::from_network(wire);
    reply.expected_name_length = reply.header.name_length;
    // The name is what arrived, whatever the header announced. One that fills
    // what is taken in may have been cut there, inside a character of several
    // bytes: it ends on the last whole one (a name is text, shown and logged).
    std::string_view name(reinterpret_cast<const char*>(data + discovery_header_size), size - discovery_header_size);
    if (name.size() == discovery_name_capacity) {
        name = name.substr(0, common::string::whole_utf8_size(name));
    }
    reply.received_name_length = name.size();
    reply.name.assign(name);
    reply.status = reply_status::ok;
    return reply;
}

}  // namespace sorvik::vareknet::udp
