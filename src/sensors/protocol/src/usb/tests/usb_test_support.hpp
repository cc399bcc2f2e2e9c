#pragma once
// Shared test helpers: a recording logger and a fixture with a fresh simulated
// bus, a context and one plugged sensor.

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sorvik/test_support/log_capture.hpp>

#include <sorvik/common/log.hpp>
#include <sorvik/protocol/usb/client.hpp>
#include <sorvik/protocol/usb/context.hpp>
#include <sorvik/protocol/usb/requests.hpp>
#include <sorvik/protocol/usb/utils.hpp>

#include "usb_sim.hpp"

namespace sorvik::protocol::usb::testing {

// Puts a recording logger into the process-wide slot while it lives.
using sorvik::test_support::log_capture;
using sorvik::test_support::log_line;

inline constexpr int trace = 0;
inline constexpr int debug = 1;
inline constexpr int info = 2;
inline constexpr int warning = 3;

inline sorvik::usb_sim::channel make_channel(std::uint16_t chip_id, std::vector<std::uint8_t> calibration,
                                             std::vector<std::uint8_t> raw) {
    sorvik::usb_sim::channel c;
    c.chip_id = chip_id;
    c.calibration = std::move(calibration);
    c.raw = std::move(raw);
    return c;
}

// Pumping budget of the test contexts' passes. A pass stops pumping as soon as
// nothing is in flight, so a generous budget costs nothing; a short one lets a
// pass on a loaded machine run out of time before its first libusb call, and
// the test then sees no completion.
inline constexpr std::chrono::milliseconds pass_budget{10000};

// A fresh bus with one sensor, a context (generous passes, 0 us libusb timeout)
// and the sensor's device handle.
class usb_fixture : public ::testing::Test {
protected:
    static constexpr const char* serial = "E012345";

    void SetUp() override {
        bus().reset();
        auto ch0 = make_channel(32, {0x01, 0x02, 0x03}, {0x10, 0x20});
        ch0.user_points = std::array<double, 6>{1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
        auto ch1 = make_channel(25, {0x04}, {0x30, 0x40, 0x50});
        auto ch2 = make_channel(21, {}, {0x60});
        ch2.user_points = std::array<double, 6>{0.5, 0.25, -1.0, -2.0, 10.0, 20.0};
        device = &bus().plug(sorvik::usb_sim::make_sensor(serial, {ch0, ch1, ch2}));
        ctx = std::make_shared<context>(pass_budget, std::chrono::microseconds(0));
        transfers_baseline = bus().live_transfers();
        auto handles = find_devices(ctx, vendor_ids);
        ASSERT_EQ(handles.size(), 1u);
        handle = handles.front();
    }

    void TearDown() override {
        // Leave no transfer behind for the next test.
        for (int i = 0; i < 50 && bus().pending_transfers() > 0; ++i) {
            ctx->process_events();
        }
        // The context keeps the clients registered with it; letting it go
        // here frees them (and libusb) before the next test starts.
        handle.reset();
        ctx.reset();
    }

    static sorvik::usb_sim::bus& bus() { return sorvik::usb_sim::bus::instance(); }

    // Runs passes until nothing is in flight (at most max_passes).
    int pump(int max_passes = 20) {
        int passes = 0;
        do {
            ctx->process_events();
            ++passes;
        } while (ctx->active_transfers() > 0 && passes < max_passes);
        return passes;
    }

    // libusb transfers allocated and not freed since SetUp.
    std::int64_t live_transfers() const { return bus().live_transfers() - transfers_baseline; }

    std::vector<sorvik::usb_sim::transfer_record> sent() { return bus().transfers(serial); }

    sorvik::usb_sim::device_state* device = nullptr;
    std::shared_ptr<context> ctx;
    std::shared_ptr<device_handle> handle;
    std::int64_t transfers_baseline = 0;
};

}  // namespace sorvik::protocol::usb::testing
