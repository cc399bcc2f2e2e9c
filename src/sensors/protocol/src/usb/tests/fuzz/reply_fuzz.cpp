// Feeds arbitrary reply frames from a simulated sensor through the protocol
// client's start-up chain and polling: whatever the device answers, the client
// must neither crash nor read out of bounds.
//
// Input: a sequence of [length byte][frame bytes]; each frame answers the next
// transfer in order. A length of 0xFF stalls that transfer instead.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <sorvik/protocol/usb/client.hpp>
#include <sorvik/protocol/usb/context.hpp>
#include <sorvik/protocol/usb/utils.hpp>

#include "usb_sim.hpp"

namespace {

using namespace std::chrono_literals;
using namespace sorvik::protocol::usb;

// Each input is turned into a script of faults for one simulated sensor, and the callbacks wired
// here let the client walk from one request to the next on whatever comes back. The chain runs
// from the channel count through chip ids, calibration, user calibration and raw data to the two
// CO2 requests. The harness outlives a single input, so count and steps must be cleared before
// init and start.
struct harness {
    std::shared_ptr<context> ctx = std::make_shared<context>(1000ms, 0us);
    std::shared_ptr<client> proto = ctx->create(
        [](std::shared_ptr<context> owner) { return std::make_shared<client>(std::move(owner), 50ms, "E012345", 3); });
    unsigned count = 0;
    unsigned steps = 0;

    harness() {
        proto->set_ready_callback([this] { proto->send_number_channels_command(0ms); });
        proto->set_number_channels_sent_callback([this](std::uint8_t n) {
            count = n;
            if (n > 0) {
                proto->send_channel_chip_id_command(0, 0ms);
            }
        });
        proto->set_channel_chip_id_sent_callback([this](std::uint8_t ch, std::uint16_t) {
            // With a count of 3, channels 0 and 1 each ask for the next one and channel 2 moves on
            // to calibration. The step limit ends the walk after 63 follow-up requests even if a
            // reply claims 255 channels.
            if (ch + 1u < count && ++steps < 64) {
                proto->send_channel_chip_id_command(static_cast<std::uint8_t>(ch + 1), 0ms);
            } else {
                proto->send_channel_calibration_command(0, 0ms);
            }
        });
        proto->set_channel_calibration_sent_callback(
            [this](std::uint8_t, std::vector<std::uint8_t>) { proto->send_channel_user_calibration_command(0, 0ms); });
        proto->set_channel_user_calibration_sent_callback(
            [this](std::uint8_t, bool, sorvik::protocol::point_array) { proto->send_channel_raw_command(0, 0ms); });
        proto->set_channel_raw_sent_callback(
            [this](std::uint8_t, std::vector<std::uint8_t>) { proto->send_get_zam120_asc_command(0ms); });
        proto->set_zam120_asc_received_callback([this](bool) { proto->send_set_zam220_kz_command(400, 0x5A5A, 0ms); });
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static harness h;
    auto& bus = sorvik::usb_sim::bus::instance();
    bus.reset();
    auto config = sorvik::usb_sim::make_sensor("E012345", {});
    bus.plug(config);
    for (std::size_t at = 0; at < size;) {
        const std::size_t length = data[at++];
        if (length == 0xFF) {
            bus.inject("E012345", sorvik::usb_sim::fault(sorvik::usb_sim::fault_kind::stall));
            continue;
        }
        // A length byte of 10 with 4 bytes left gives a 4-byte frame, so the copy stays inside the
        // input and the loop ends exactly at size.
        const std::size_t n = std::min(length, size - at);
        bus.inject("E012345", sorvik::usb_sim::fault::with_frame(std::vector<std::uint8_t>(data + at, data + at + n)));
        at += n;
    }
    const auto handles = find_devices(h.ctx, vendor_ids);
    if (handles.empty()) {
        return 0;
    }
    h.count = 0;
    h.steps = 0;
    h.proto->init(handles.front());
    h.proto->start();
    for (int pass = 0; pass < 8 && (h.proto->started() || h.ctx->active_transfers() > 0); ++pass) {
        h.ctx->process_events();
    }
    h.proto->stop();
    // Transfers still pending at the next bus.reset() are dropped without a callback, so they are
    // drained here while the client can still see them complete.
    for (int pass = 0; pass < 8 && h.ctx->active_transfers() > 0; ++pass) {
        h.ctx->process_events();
    }
    return 0;
}
