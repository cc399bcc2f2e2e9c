// Feeds arbitrary datagrams, as any host on the network may send them, to the
// discovery reply decoder and the text helpers the discovery client applies to
// what it decoded. Nothing may read past the datagram or crash.

#include <sorvik/vareknet/udp/discovery.hpp>
#include <sorvik/vareknet/utils.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {
void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace udp = sorvik::vareknet::udp;
    // An exact-size copy, so a read past the datagram is caught.
    const std::vector<std::uint8_t> datagram(data, data + size);
    const auto reply = udp::parse_discovery_reply(datagram.data(), datagram.size());
    if (reply.status != udp::reply_status::ok) {
        require(reply.name.empty());
        return 0;
    }
    require(size >= udp::discovery_header_size);
    require(reply.name.size() == reply.received_name_length);
    require(reply.received_name_length <= udp::discovery_name_capacity);
    require(reply.received_name_length <= size - udp::discovery_header_size);
    const std::string serial = sorvik::vareknet::utils::serial_from_field(reply.header.serial);
    require(serial.size() <= sorvik::vareknet::serial_fixed_length);
    (void)sorvik::vareknet::utils::printable(reply.name);
    (void)sorvik::vareknet::utils::printable(serial);
    return 0;
}
