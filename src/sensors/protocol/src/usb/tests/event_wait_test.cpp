// Waiting for libusb instead of polling it: the descriptors libusb reports, the
// pass that never waits, the passes that wait for completions, cancellation,
// and the due times that tell an owner when the next pass has work.

#include <poll.h>

#include <libusb.h>

#include "usb_test_support.hpp"

namespace sorvik::protocol::usb::testing {
namespace {

using namespace std::chrono_literals;
using sorvik::usb_sim::fault;
using sorvik::usb_sim::fault_kind;
using bytes = std::vector<std::uint8_t>;

// Whether any of the sources is ready within the wait.
bool ready(const std::vector<event_source>& sources, std::chrono::milliseconds wait) {
    std::vector<pollfd> fds;
    for (const auto& s : sources) {
        fds.push_back(pollfd{s.fd, static_cast<short>(s.write ? POLLOUT : POLLIN), 0});
    }
    return ::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) > 0;
}

class event_wait_test : public usb_fixture {
protected:
    bool read_raw(int& completions, bool& ok) {
        return request::raw(ctx, handle, 50ms, 0, [&](bool result, std::uint8_t, const bytes&) {
            ++completions;
            ok = result;
        });
    }
};

TEST_F(event_wait_test, descriptors_turn_ready_when_a_completion_can_be_delivered) {
    const auto sources = ctx->event_sources();
    ASSERT_FALSE(sources.empty());
    EXPECT_TRUE(ctx->event_sources_handle_timeouts());
    EXPECT_FALSE(ready(sources, 0ms));  // nothing in flight

    bus().set_latency(30ms);
    int completions = 0;
    bool ok = false;
    ASSERT_TRUE(read_raw(completions, ok));
    // The pass that never waits delivers nothing before the device answers.
    EXPECT_TRUE(ctx->process_ready_events());
    EXPECT_EQ(completions, 0);
    EXPECT_EQ(ctx->active_transfers(), 1u);

    ASSERT_TRUE(ready(sources, 5000ms));
    EXPECT_TRUE(ctx->process_ready_events());
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(ok);
    EXPECT_EQ(ctx->active_transfers(), 0u);
    EXPECT_FALSE(ready(sources, 0ms));  // drained
}

TEST_F(event_wait_test, pass_without_transfers_makes_no_libusb_call) {
    EXPECT_TRUE(ctx->process_ready_events());
    EXPECT_EQ(bus().handle_events_calls(), 0u);
    EXPECT_TRUE(ctx->finish_transfers(1000ms));
    EXPECT_EQ(bus().handle_events_calls(), 0u);
}

TEST_F(event_wait_test, finishing_waits_in_libusb_instead_of_polling) {
    bus().set_latency(20ms);
    int completions = 0;
    bool ok = false;
    ASSERT_TRUE(read_raw(completions, ok));
    EXPECT_TRUE(ctx->finish_transfers(10000ms));
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(ok);
    // One blocking call covers the wait (a second one may follow a spurious wake).
    EXPECT_LE(bus().handle_events_calls(), 2u);
    EXPECT_GE(bus().last_events_timeout().first * 1'000'000 + bus().last_events_timeout().second, 1);
}

TEST_F(event_wait_test, finishing_gives_up_after_its_wait_and_cancelling_ends_the_transfer) {
    bus().inject(serial, fault(fault_kind::hang));
    int completions = 0;
    bool ok = true;
    ASSERT_TRUE(read_raw(completions, ok));
    EXPECT_FALSE(ctx->finish_transfers(30ms));
    EXPECT_EQ(completions, 0);

    EXPECT_EQ(ctx->cancel_transfers(), 1u);
    EXPECT_EQ(ctx->cancel_transfers(), 0u);  // already cancelled: libusb says not found
    EXPECT_TRUE(ctx->finish_transfers(10000ms));
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(ok);
    const auto wire = sent();
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0].status, LIBUSB_TRANSFER_CANCELLED);
    EXPECT_EQ(live_transfers(), 0);
    EXPECT_EQ(ctx->cancel_transfers(), 0u);  // nothing in flight any more
}

TEST_F(event_wait_test, a_pass_that_fails_in_libusb_still_runs_post_steps) {
    auto c = ctx->create(
        [&](std::shared_ptr<context> owner) { return std::make_shared<client>(std::move(owner), 50ms, serial, 3); });
    ASSERT_TRUE(c->init(handle));
    ASSERT_TRUE(c->start());
    c->send_channel_raw_command(0, 0ms);
    bus().fail_handle_events(LIBUSB_ERROR_IO);
    log_capture logs;
    EXPECT_FALSE(ctx->process_ready_events());  // the pre step submitted the read
    EXPECT_FALSE(c->in_event_pass());
    EXPECT_EQ(logs.count(warning, "libusb_handle_events failed: LIBUSB_ERROR_IO"), 1u);
    EXPECT_TRUE(ctx->process_ready_events());
    EXPECT_EQ(ctx->active_transfers(), 0u);
    c->stop();
}

// A clock the test moves by hand.
struct manual_clock {
    std::chrono::steady_clock::time_point now{std::chrono::steady_clock::time_point{} + 1000s};
    client::clock_function function() {
        return [this] { return now; };
    }
};

class due_time_test : public usb_fixture {
protected:
    void SetUp() override {
        usb_fixture::SetUp();
        c = ctx->create([&](std::shared_ptr<context> owner) {
            return std::make_shared<client>(std::move(owner), 50ms, serial, 3);
        });
        c->set_clock(clock.function());
        ASSERT_TRUE(c->init(handle));
        ASSERT_TRUE(c->start());
    }
    void TearDown() override {
        c.reset();
        usb_fixture::TearDown();
    }

    // Channels of the raw reads and chip-id reads sent so far, in wire order.
    std::vector<std::pair<int, int>> wire() {
        std::vector<std::pair<int, int>> out;
        for (const auto& t : sent()) {
            out.emplace_back(t.b_request, t.w_value);
        }
        return out;
    }

    manual_clock clock;
    std::shared_ptr<client> c;
};

TEST_F(due_time_test, equal_due_times_run_in_reverse_order_of_sending) {
    c->send_channel_raw_command(0, 0ms);
    c->send_channel_raw_command(1, 0ms);
    c->send_channel_raw_command(2, 0ms);
    pump();
    EXPECT_EQ(wire(), (std::vector<std::pair<int, int>>{{0x10, 2}, {0x10, 1}, {0x10, 0}}));
}

TEST_F(due_time_test, equal_due_times_from_different_delays_also_go_in_front) {
    c->send_channel_raw_command(0, 10ms);
    clock.now += 5ms;
    c->send_channel_raw_command(1, 5ms);  // due at the same instant as channel 0
    c->send_channel_raw_command(2, 1ms);  // due earlier
    clock.now += 5ms;
    pump();
    EXPECT_EQ(wire(), (std::vector<std::pair<int, int>>{{0x10, 2}, {0x10, 1}, {0x10, 0}}));
}

TEST_F(due_time_test, a_command_is_due_at_its_due_time_not_before) {
    EXPECT_FALSE(c->time_until_due().has_value());
    EXPECT_FALSE(ctx->time_until_due().has_value());
    c->send_channel_raw_command(1, 50ms);
    c->send_channel_chip_id_command(0, 80ms);
    EXPECT_EQ(c->time_until_due(), std::chrono::nanoseconds(50ms));
    EXPECT_EQ(ctx->time_until_due(), std::chrono::nanoseconds(50ms));

    clock.now += 49ms;
    pump();
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(c->time_until_due(), std::chrono::nanoseconds(1ms));

    clock.now += 1ms;  // exactly due
    pump();
    EXPECT_EQ(wire(), (std::vector<std::pair<int, int>>{{0x10, 1}}));
    EXPECT_EQ(c->time_until_due(), std::chrono::nanoseconds(30ms));

    clock.now += 40ms;  // overdue: reported as negative
    EXPECT_EQ(c->time_until_due(), std::chrono::nanoseconds(-10ms));
    pump();
    EXPECT_EQ(wire(), (std::vector<std::pair<int, int>>{{0x10, 1}, {0x01, 0}}));
    EXPECT_FALSE(c->time_until_due().has_value());
}

TEST_F(due_time_test, slots_count_and_a_stopped_client_has_nothing_due) {
    c->send_get_zam120_asc_command(20ms);
    c->send_number_channels_command(10ms);
    EXPECT_EQ(c->time_until_due(), std::chrono::nanoseconds(10ms));
    c->stop();
    EXPECT_FALSE(c->time_until_due().has_value());
    EXPECT_FALSE(ctx->time_until_due().has_value());
}

}  // namespace
}  // namespace sorvik::protocol::usb::testing
