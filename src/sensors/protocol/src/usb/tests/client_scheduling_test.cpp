// Protocol client scheduling across clients of one context: a queue sender
// called inside a pass runs the queue's overdue front, not the entry it stored.

#include "usb_test_support.hpp"

namespace sorvik::protocol::usb::testing {
namespace {

using namespace std::chrono_literals;
using sorvik::usb_sim::fault;
using sorvik::usb_sim::fault_kind;
using bytes = std::vector<std::uint8_t>;

TEST_F(usb_fixture, queue_sender_inside_a_pass_runs_the_overdue_front_first) {
    constexpr const char* other_serial = "E054321";
    auto other_config = sorvik::usb_sim::make_sensor(other_serial, {make_channel(32, {}, {0x01})});
    other_config.address = 7;
    bus().plug(other_config);
    const auto handles = find_devices(ctx, vendor_ids);
    ASSERT_EQ(handles.size(), 2u);

    const auto make = [&](const char* s) {
        return ctx->create(
            [s](std::shared_ptr<context> owner) { return std::make_shared<client>(std::move(owner), 50ms, s, 3); });
    };
    auto first = make(serial);  // registered first: its pre step runs first
    auto second = make(other_serial);
    ASSERT_TRUE(first->init(handles[0]));
    ASSERT_TRUE(first->start());
    ASSERT_TRUE(second->init(handles[1]));
    ASSERT_TRUE(second->start());

    // The first client's pre step ends at a chip-id command whose handle does
    // not open, so its raw entry for channel 2 stays pending though it is due.
    first->send_channel_chip_id_command(0, 0ms);
    first->send_channel_raw_command(2, 0ms);
    bus().inject(serial, fault(fault_kind::open_error));

    std::vector<std::uint8_t> raw_channels;
    first->set_channel_raw_sent_callback([&](std::uint8_t ch, bytes) { raw_channels.push_back(ch); });
    // While the first client is inside the pass, a completion of the second
    // asks the first for channel 1.
    second->set_channel_raw_sent_callback([&](std::uint8_t, bytes) {
        EXPECT_TRUE(first->in_event_pass());
        first->send_channel_raw_command(1, 0ms);
    });
    second->send_channel_raw_command(0, 0ms);

    ctx->process_events();
    EXPECT_EQ(first->retry_count(), 0u);  // the at-once execution opened the handle
    EXPECT_EQ(raw_channels, (std::vector<std::uint8_t>{2}));
    auto wire = bus().transfers(serial);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0].b_request, 0x10);
    EXPECT_EQ(wire[0].w_value, 2);

    // The next pass takes the chip id, then the entry stored from the callback.
    ctx->process_events();
    wire = bus().transfers(serial);
    ASSERT_EQ(wire.size(), 3u);
    EXPECT_EQ(wire[1].b_request, 0x01);
    EXPECT_EQ(wire[2].b_request, 0x10);
    EXPECT_EQ(wire[2].w_value, 1);
    EXPECT_EQ(raw_channels, (std::vector<std::uint8_t>{2, 1}));
    EXPECT_TRUE(first->started());
    EXPECT_EQ(bus().open_handles(), 0);
}

}  // namespace
}  // namespace sorvik::protocol::usb::testing
