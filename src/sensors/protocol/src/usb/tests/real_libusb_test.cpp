// Against the real libusb: a context starts and the device list can be read on
// a machine without sensors (no device is a valid answer).

#include <gtest/gtest.h>

#include <sorvik/protocol/usb/context.hpp>
#include <sorvik/protocol/usb/utils.hpp>

namespace sorvik::protocol::usb {
namespace {

using namespace std::chrono_literals;

TEST(real_libusb, context_starts_and_lists_devices) {
    auto ctx = std::make_shared<context>(20ms, 0us);
    // Machines without a USB file system refuse initialisation; the context
    // still exists and every call on it stays harmless.
    const auto handles = find_devices(ctx, vendor_ids);
    for (const auto& h : handles) {  // zero handles is the usual answer
        EXPECT_NE(h->device(), nullptr);
        EXPECT_EQ(h->open_count(), 0u);
    }
    EXPECT_TRUE(ctx->process_events());
    EXPECT_EQ(ctx->active_transfers(), 0u);
}

TEST(real_libusb, event_timeout_of_seconds_is_accepted) {
    auto ctx = std::make_shared<context>(20ms, 1'500'000us);
    EXPECT_TRUE(ctx->process_events());  // nothing in flight: no libusb call, no error
}

}  // namespace
}  // namespace sorvik::protocol::usb
