// Feeds arbitrary sensor replies through a USB device client: channel counts,
// chip ids, calibration blocks, user-calibration points and raw readings all
// come from the input, wrapped in frames that pass the reply check, so they
// reach conversion, virtual channels and the documents. Whatever the sensor
// says, nothing may crash, and every update patch must apply to the document
// that the add published.
//
// Input: [product choice] then a sequence of [length][payload bytes]; each
// payload answers the next transfer in order. A length of 0xFF stalls that
// transfer instead.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <sorvik/device/usb/client.hpp>
#include <sorvik/protocol/usb/context.hpp>
#include <sorvik/protocol/usb/utils.hpp>

#include "usb_sim.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Keeps the documents the client publishes and applies its patches to them.
struct checking_vault {
    std::uint8_t default_unit(std::uint8_t unit) const { return unit % 3 == 0 ? 255 : unit; }
    void add(const std::string&, const std::string&, const std::string&, const json& device, const json&,
             const json& exhaustive_device, const json&) {
        stored = device;
        stored_exhaustive = exhaustive_device;
        added = true;
    }
    void update(const std::string&, const std::string&, const json& patch, const json& exhaustive_patch) {
        if (!added) {
            __builtin_trap();  // an update before the add
        }
        // Throws (and so fails the run) when a patch names a member the add
        // did not create.
        stored = stored.patch(patch);
        stored_exhaustive = stored_exhaustive.patch(exhaustive_patch);
    }
    void remove(const std::string&, const std::string&) { added = false; }

    json stored;
    json stored_exhaustive;
    bool added = false;
};

const char* const products[] = {"USB-WEN200", "USB-ZAM120",   "USB-ZAM220",     "USB-HOB300",
                                "USBVarek",   "USB-UNLISTED", "VCP-WEN420-CAL", "USB-MOQ200"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    auto& bus = sorvik::usb_sim::bus::instance();
    bus.reset();
    auto config = sorvik::usb_sim::make_sensor("E012345", {});
    config.product = products[data[0] % (sizeof products / sizeof products[0])];
    bus.plug(config);
    for (std::size_t at = 1; at < size;) {
        const std::size_t length = data[at++];
        if (length == 0xFF) {
            bus.inject("E012345", sorvik::usb_sim::fault(sorvik::usb_sim::fault_kind::stall));
            continue;
        }
        const std::size_t n = std::min(length, size - at);
        bus.inject("E012345",
                   sorvik::usb_sim::fault::with_payload(std::vector<std::uint8_t>(data + at, data + at + n)));
        at += n;
    }

    auto ctx = std::make_shared<sorvik::protocol::usb::context>(1000ms, 0us);
    auto vault = std::make_shared<checking_vault>();
    auto c = std::make_shared<sorvik::device::usb::client>(sorvik::device::vault::handle::manager{vault}, ctx, 50ms,
                                                           100ms, "E012345", false, 3, 101325.0, 0x5A5A);
    for (const auto& handle : sorvik::protocol::usb::find_devices(ctx, sorvik::protocol::usb::vendor_ids)) {
        sorvik::protocol::usb::device_details(
            handle, {},
            [&](std::uint8_t bus_number, std::uint8_t address, std::uint8_t port, const std::vector<std::uint8_t>& path,
                std::uint16_t vendor, std::uint16_t product_id, const std::string& manufacturer,
                const std::string& product, std::uint8_t major, std::uint8_t minor, const std::string&,
                std::shared_ptr<sorvik::protocol::usb::device_handle> h) {
                c->start(std::move(h), bus_number, address, port, path, vendor, product_id, manufacturer, product,
                         major, minor);
            });
    }
    const auto pump = [&] {
        for (int pass = 0; pass < 16 && ctx->active_transfers() > 0; ++pass) {
            ctx->process_events();
        }
    };
    ctx->process_events();
    pump();
    for (int poll = 0; poll < 3 && c->ready(); ++poll) {
        c->get_data();
        c->request_asc();
        ctx->process_events();
        pump();
    }
    c->stop();
    pump();
    return 0;
}
