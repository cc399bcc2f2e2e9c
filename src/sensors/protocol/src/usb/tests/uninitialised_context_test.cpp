// A context whose libusb initialisation failed: listing and pumping never hand
// libusb the missing context (real libusb would crash on it).

#include <libusb.h>

#include "usb_test_support.hpp"

namespace sorvik::protocol::usb::testing {
namespace {

using namespace std::chrono_literals;

class uninitialised_context_test : public usb_fixture {};

TEST_F(uninitialised_context_test, listing_finds_nothing_without_calling_libusb) {
    bus().fail_init(LIBUSB_ERROR_OTHER);
    auto broken = std::make_shared<context>(20ms, 0us);
    ASSERT_EQ(broken->usb_context(), nullptr);

    log_capture logs;
    const auto [list, count] = create_device_list(broken);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(find_devices(broken, vendor_ids).empty());  // a sensor is plugged all the same
    EXPECT_EQ(logs.count(debug, "no USB device found"), 1u);
    EXPECT_EQ(logs.count_level(warning), 0u);
    EXPECT_EQ(bus().null_context_calls(), 0u);
}

TEST_F(uninitialised_context_test, pumping_fails_without_calling_libusb) {
    bus().fail_init(LIBUSB_ERROR_OTHER);
    auto broken = std::make_shared<context>(20ms, 0us);
    int completions = 0;
    // A handle from a working context, misused with the broken one.
    ASSERT_TRUE(request::raw(broken, handle, 50ms, 0,
                             [&](bool, std::uint8_t, const std::vector<std::uint8_t>&) { ++completions; }));
    log_capture logs;
    EXPECT_FALSE(broken->process_events());
    EXPECT_EQ(bus().null_context_calls(), 0u);
    EXPECT_EQ(logs.count(warning, "libusb_handle_events failed: LIBUSB_ERROR_NOT_FOUND"), 1u);
    EXPECT_EQ(completions, 0);
    // The simulated bus delivers it with the working context's next pump.
    ASSERT_TRUE(request::raw(ctx, handle, 50ms, 0,
                             [&](bool, std::uint8_t, const std::vector<std::uint8_t>&) { ++completions; }));
    ctx->process_events();
    EXPECT_EQ(completions, 2);
    EXPECT_EQ(broken->active_transfers(), 0u);
}

}  // namespace
}  // namespace sorvik::protocol::usb::testing
