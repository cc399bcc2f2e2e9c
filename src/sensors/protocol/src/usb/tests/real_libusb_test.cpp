// Against the real libusb: a context starts, the device list can be read on a
// machine without sensors (no device is a valid answer), and libusb answers the
// calls the event passes make.

#include <gtest/gtest.h>

#include <libusb.h>

#include <sorvik/protocol/usb/context.hpp>
#include <sorvik/protocol/usb/utils.hpp>

namespace sorvik::protocol::usb {
namespace {

using namespace std::chrono_literals;

TEST(real_libusb, context_starts_and_lists_devices) {
    auto ctx = std::make_shared<context>(20ms, 0us);
    // A context whose libusb initialisation failed would make every later
    // check here pass without a single libusb call.
    ASSERT_NE(ctx->usb_context(), nullptr) << "libusb_init failed on this machine";

    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(ctx->usb_context().get(), &list);
    ASSERT_GE(count, 0) << libusb_error_name(static_cast<int>(count));
    libusb_free_device_list(list, 1);

    const auto handles = find_devices(ctx, vendor_ids);
    EXPECT_LE(handles.size(), static_cast<std::size_t>(count));
    for (const auto& h : handles) {  // zero handles is the usual answer
        EXPECT_NE(h->device(), nullptr);
        EXPECT_EQ(h->open_count(), 0u);
    }
    EXPECT_TRUE(ctx->process_events());
    EXPECT_EQ(ctx->active_transfers(), 0u);
}

TEST(real_libusb, event_handling_answers_with_and_without_a_wait) {
    auto ctx = std::make_shared<context>(20ms, 1'500'000us);
    ASSERT_NE(ctx->usb_context(), nullptr) << "libusb_init failed on this machine";
    // A poll and a short wait, as the passes hand them to libusb.
    for (timeval tv : {timeval{0, 0}, timeval{0, 1000}}) {
        EXPECT_EQ(libusb_handle_events_timeout(ctx->usb_context().get(), &tv), 0);
    }
    EXPECT_TRUE(ctx->process_events());  // nothing in flight: no libusb call, no error
    EXPECT_TRUE(ctx->process_ready_events());
    EXPECT_TRUE(ctx->finish_transfers(10ms));
    EXPECT_EQ(ctx->cancel_transfers(), 0u);
}

TEST(real_libusb, reports_descriptors_to_watch) {
    auto ctx = std::make_shared<context>(20ms, 0us);
    ASSERT_NE(ctx->usb_context(), nullptr) << "libusb_init failed on this machine";
#if defined(__linux__)
    // Linux libusb has pollable descriptors that also carry transfer timeouts.
    const auto sources = ctx->event_sources();
    EXPECT_FALSE(sources.empty());
    for (const auto& s : sources) {
        EXPECT_GE(s.fd, 0);
    }
    EXPECT_TRUE(ctx->event_sources_handle_timeouts());
#else
    (void)ctx->event_sources();
#endif
}

}  // namespace
}  // namespace sorvik::protocol::usb
