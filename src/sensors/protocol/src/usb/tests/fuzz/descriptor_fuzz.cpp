// Feeds arbitrary USB descriptors through enumeration and device details: the
// device descriptor's ids and version, raw string descriptors (any length and
// type byte, odd byte counts, bad UTF-16) and port paths of any length.
// Whatever a device reports, nothing may crash or read out of bounds.
//
// Input: [vendor choice][product id hi][lo][bcd hi][lo][port count]
// [ports...] then up to four string descriptors as [length][bytes], for the
// indexes 0 (languages), 1 (manufacturer), 2 (product) and 3 (serial).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sorvik/protocol/usb/context.hpp>
#include <sorvik/protocol/usb/utils.hpp>

#include "usb_sim.hpp"

namespace {

using namespace std::chrono_literals;
using namespace sorvik::protocol::usb;

struct reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::vector<std::uint8_t> bytes(std::size_t n) {
        n = std::min(n, size - at);
        std::vector<std::uint8_t> out(data + at, data + at + n);
        at += n;
        return out;
    }
    bool done() const { return at >= size; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static auto ctx = std::make_shared<context>(20ms, 0us);
    auto& bus = sorvik::usb_sim::bus::instance();
    bus.reset();

    reader in{data, size};
    auto config = sorvik::usb_sim::make_sensor("E012345", {});
    const std::uint8_t vendor = in.byte();
    config.vendor_id = vendor % 3 == 0 ? 0x289B : vendor % 3 == 1 ? 0x1781 : static_cast<std::uint16_t>(vendor << 8);
    config.product_id = static_cast<std::uint16_t>(in.byte() << 8 | in.byte());
    config.bcd_device = static_cast<std::uint16_t>(in.byte() << 8 | in.byte());
    config.port_numbers = in.bytes(in.byte() % 10);
    for (std::uint8_t index = 0; index < 4 && !in.done(); ++index) {
        config.string_overrides[index] = in.bytes(in.byte());
    }
    bus.plug(config);

    for (const auto& handle : find_devices(ctx, vendor_ids)) {
        device_details(handle, {},
                       [](std::uint8_t, std::uint8_t, std::uint8_t, const std::vector<std::uint8_t>& path,
                          std::uint16_t, std::uint16_t, const std::string& manufacturer, const std::string& product,
                          std::uint8_t, std::uint8_t, const std::string& serial, std::shared_ptr<device_handle> h) {
                           // Touch everything the callback receives.
                           volatile std::size_t sink =
                               path.size() + manufacturer.size() + product.size() + serial.size();
                           (void)sink;
                           if (!h || h->open_count() == 0) {
                               __builtin_trap();  // the details are read from an open handle
                           }
                       });
        if (handle->open_count() != 0) {
            __builtin_trap();  // every open is balanced
        }
    }
    return 0;
}
