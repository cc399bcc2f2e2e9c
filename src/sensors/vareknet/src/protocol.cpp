/*
 * Converts protocol records between the big-endian order of the wire and the order of the host.
 * Apart from calpoints_from_network(), each function copies the whole record and then replaces one
 * field, so the other bytes pass through as they came. The argument is left untouched and the
 * result is returned by value. A record must be converted exactly once: on a little-endian host a
 * second pass would swap the bytes back.
 */
#include <sorvik/vareknet/protocol.hpp>

#include <sorvik/common/endian.hpp>

namespace sorvik::vareknet {

using common::endian::big_to_host;
using common::endian::host_to_big;

namespace requests {

hello_payload hello_payload::to_network(const hello_payload& host) {
    hello_payload out = host;
    out.magic = host_to_big(host.magic);
    return out;
}

discovery_payload discovery_payload::to_network(const discovery_payload& host) {
    discovery_payload out = host;
    out.magic = host_to_big(host.magic);
    return out;
}

}  // namespace requests

namespace responses {

device_disconnect_payload device_disconnect_payload::from_network(const device_disconnect_payload& wire) {
    device_disconnect_payload out = wire;
    out.timestamp = big_to_host(wire.timestamp);
    return out;
}

data_channel_block_payload data_channel_block_payload::from_network(const data_channel_block_payload& wire) {
    data_channel_block_payload out = wire;
    out.value = big_to_host(wire.value);
    return out;
}

// The wire bytes 28 9B become the number 0x289B, so the magic can be compared as a plain integer.
discovery_payload discovery_payload::from_network(const discovery_payload& wire) {
    discovery_payload out = wire;
    out.magic = big_to_host(wire.magic);
    return out;
}

header_block header_block_from_network(const header_block& wire) {
    header_block out = wire;
    out.flags = big_to_host(wire.flags);
    return out;
}

channel_block channel_block_from_network(const channel_block& wire) {
    channel_block out = wire;
    out.chip_id = big_to_host(wire.chip_id);
    return out;
}

// Each 8-byte value is swapped on its own, so the six keep their places in the record. The record
// has to be 48 bytes long, because both copies use its size against an array of 6 * 8 bytes.
calpoints_block calpoints_from_network(const calpoints_block& wire) {
    // Swapped as integers: a value in the wrong byte order is no valid double.
    std::array<std::uint64_t, 6> values{};
    std::memcpy(values.data(), &wire, sizeof(wire));
    for (auto& v : values) {
        v = big_to_host(v);
    }
    calpoints_block out;
    std::memcpy(static_cast<void*>(&out), values.data(), sizeof(out));
    return out;
}

data_payload timestamp_payload_from_network(const data_payload& wire) {
    data_payload out = wire;
    out.timestamp = big_to_host(wire.timestamp);
    return out;
}

device_connect_payload timestamp_payload_from_network(const device_connect_payload& wire) {
    device_connect_payload out = wire;
    out.timestamp = big_to_host(wire.timestamp);
    return out;
}

}  // namespace responses
}  // namespace sorvik::vareknet
