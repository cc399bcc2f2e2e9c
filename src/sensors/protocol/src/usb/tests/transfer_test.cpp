// Control transfers: submission, the reply frame and its check, completion statuses.

#include <stdexcept>

#include <libusb.h>

#include "usb_test_support.hpp"

namespace sorvik::protocol::usb::testing {
namespace {

using namespace std::chrono_literals;
using sorvik::usb_sim::fault;
using sorvik::usb_sim::fault_kind;
using bytes = std::vector<std::uint8_t>;

// A valid frame is the echoed request code, the payload, then one check byte that is the XOR of
// the bytes before it. The table fails the echo and the check separately, so a check that tests
// only one of them is caught.
TEST(check_reply, frames) {
    struct row {
        std::uint8_t code;
        bytes frame;
        bool valid;
    };
    // 64 bytes is the largest data stage requested here: one echo, up to 62 payload bytes and one
    // check. The zero payload leaves the XOR equal to the echo.
    bytes full(64, 0);
    full[0] = 0x10;
    full[63] = 0x10;  // XOR of 0x10 and 62 zeros
    // For code 0x02 and payload 0x05 the check is 0x02 ^ 0x05 = 0x07, so 0x08 fails. A frame of
    // one byte has an echo but no check; two bytes are the minimum, and there the check equals the
    // echo.
    const row rows[] = {
        {0x02, {0x02, 0x05, 0x07}, true},   // the echo takes part in the XOR
        {0x02, {0x03, 0x05, 0x06}, false},  // wrong echo, check right for its own bytes
        {0x02, {}, false},
        {0x02, {0x02}, false},
        {0x02, {0x02, 0x02}, true},  // empty payload
        {0x02, {0x02, 0x05, 0x08}, false},
        {0x10, full, true},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(request::check_reply(r.code, r.frame), r.valid) << ::testing::PrintToString(r.frame);
    }
}

// Tests submit through submit(), pump the context once, then read the outcome. Nothing is filled
// in before the pump, because the handler runs inside process_events().
class transfer_test : public usb_fixture {
protected:
    struct outcome {
        int calls = 0;
        bool transfer_ok = false;
        bool reply_valid = false;
        bytes payload;
        // Sampled inside the handler, since the count has already fallen again once
        // process_events() returns.
        std::uint64_t active_during_call = 0;
    };

    // The handler keeps a reference to out, so out must outlive the pass that completes the
    // transfer. A true return means only that the transfer was submitted; the result arrives in
    // out. 0xC0 marks a device-to-host vendor request.
    bool submit(std::uint8_t code, outcome& out, bool log_failures = true, std::uint16_t value = 0) {
        return submit_control_transfer(
            ctx, handle, 50ms, 0xC0, code, value, 0,
            [this, &out](bool ok, bool valid, const bytes& payload) {
                ++out.calls;
                out.transfer_ok = ok;
                out.reply_valid = valid;
                out.payload = payload;
                out.active_during_call = ctx->active_transfers();
            },
            log_failures);
    }
};

TEST_F(transfer_test, setup_packet_and_payload) {
    outcome out;
    // The value 1 selects channel 1, whose raw bytes in the fixture are 0x30 0x40 0x50.
    ASSERT_TRUE(submit(0x10, out, true, 1));
    // Submission alone raises the count and opens the handle; no event has been handled yet.
    EXPECT_EQ(ctx->active_transfers(), 1u);
    EXPECT_EQ(handle->open_count(), 1u);
    ctx->process_events();
    ASSERT_EQ(out.calls, 1);
    EXPECT_TRUE(out.transfer_ok);
    EXPECT_TRUE(out.reply_valid);
    // The handler gets the payload with the echo and check byte already stripped.
    EXPECT_EQ(out.payload, (bytes{0x30, 0x40, 0x50}));
    EXPECT_EQ(out.active_during_call, 1u);  // falls only after the handler returned
    EXPECT_EQ(ctx->active_transfers(), 0u);
    EXPECT_EQ(live_transfers(), 0);
    // Completion does not close the handle from within the callback. It queues one close, which
    // balances the one open made at submission.
    EXPECT_EQ(handle->deferred_closes(), 1u);

    const auto records = sent();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].bm_request_type, 0xC0);
    EXPECT_EQ(records[0].b_request, 0x10);
    EXPECT_EQ(records[0].w_value, 1);
    EXPECT_EQ(records[0].w_index, 0);
    // The full 64 bytes are requested although this reply needs five: echo, three payload bytes,
    // check.
    EXPECT_EQ(records[0].w_length, 64);
    EXPECT_EQ(records[0].timeout_ms, 50u);
}

// The two flags are independent: transfer_ok follows the completion status, reply_valid follows
// the frame. A damaged frame therefore arrives with true and false, a failed transfer with false
// twice, and in both cases the payload is empty so that bad bytes are not passed on.
TEST_F(transfer_test, damaged_replies_reach_the_handler_as_invalid) {
    struct row {
        fault f;
        bool transfer_ok;
    };
    const row rows[] = {
        {fault{fault_kind::corrupt_check}, true},
        {fault{fault_kind::wrong_echo}, true},
        {fault::short_reply(1), true},
        {fault::short_reply(0), true},
        {fault{fault_kind::error}, false},
        {fault{fault_kind::stall}, false},
        {fault{fault_kind::disconnect}, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.f.kind));
        // GoogleTest runs SetUp once per test, so it is called again here to give each row a fresh
        // bus, context and handle. The fault has to be injected afterwards, because SetUp resets
        // the bus.
        SetUp();
        bus().inject(serial, r.f);
        outcome out;
        ASSERT_TRUE(submit(0x10, out));
        ctx->process_events();
        ASSERT_EQ(out.calls, 1);
        EXPECT_EQ(out.transfer_ok, r.transfer_ok);
        EXPECT_FALSE(out.reply_valid);
        EXPECT_TRUE(out.payload.empty());
    }
}

TEST_F(transfer_test, full_data_stage_reaches_the_check_and_overlong_lengths_are_clamped) {
    // 62 payload bytes plus echo and check fill the 64-byte data stage exactly.
    device->config.channels[0].raw = bytes(62, 0xAB);
    outcome out;
    ASSERT_TRUE(submit(0x10, out));
    ctx->process_events();
    EXPECT_TRUE(out.reply_valid);
    EXPECT_EQ(out.payload.size(), 62u);

    // The reported length of 200 is cut to 64, so the frame still passes the check and yields 64 -
    // 2 = 62 payload bytes.
    bus().inject(serial, fault{fault_kind::overlong_length});
    log_capture logs;
    outcome longer;
    ASSERT_TRUE(submit(0x10, longer));
    ctx->process_events();
    ASSERT_EQ(longer.calls, 1);
    EXPECT_TRUE(longer.reply_valid);  // the 64 bytes of the data stage, nothing past them
    EXPECT_EQ(longer.payload.size(), 62u);
    EXPECT_EQ(logs.count(warning, "reply length(200) for b_request(16) is outside 0 to 64: clamped"), 1u);
}

// A device that restarts may never answer, so for code 0xFD these three failures are reported as
// true and true. The other codes do not get this treatment: the same stall on 0x10 is a failed
// transfer.
TEST_F(transfer_test, reset_that_does_not_complete_counts_as_success) {
    for (auto kind : {fault_kind::timeout, fault_kind::stall, fault_kind::disconnect}) {
        SetUp();
        bus().inject(serial, fault{kind});
        log_capture logs;
        outcome out;
        ASSERT_TRUE(submit(0xFD, out, false));
        ctx->process_events();
        ASSERT_EQ(out.calls, 1);
        EXPECT_TRUE(out.transfer_ok);
        EXPECT_TRUE(out.reply_valid);
        // With failure logging off, the excused completion still leaves a trace line but no
        // warning.
        EXPECT_EQ(logs.count_level(trace) >= 1, true);
        EXPECT_EQ(logs.count_level(warning), 0u);
    }
    // A completed reset goes through the check like any other request.
    SetUp();
    bus().inject(serial, fault{fault_kind::corrupt_check});
    outcome out;
    ASSERT_TRUE(submit(0xFD, out));
    ctx->process_events();
    EXPECT_TRUE(out.transfer_ok);
    EXPECT_FALSE(out.reply_valid);
}

TEST_F(transfer_test, stalled_user_calibration_read_is_not_a_transfer_failure) {
    // Without user points the simulated device stalls the 0x20 read.
    device->config.channels[0].user_points.reset();
    log_capture logs;
    outcome out;
    ASSERT_TRUE(submit(0x20, out));
    ctx->process_events();
    // True with an invalid reply lets a caller tell an unsupported read from a broken transfer.
    EXPECT_TRUE(out.transfer_ok);
    EXPECT_FALSE(out.reply_valid);
    EXPECT_EQ(logs.count(trace,
                         "transfer stalled for get_user_calibration_points on bus(1) address(2): not "
                         "supported by device"),
              1u);

    // Only the stall is excused for 0x20; a timeout of the same request remains a failure and is
    // warned about.
    bus().inject(serial, fault{fault_kind::timeout});
    outcome timed_out;
    ASSERT_TRUE(submit(0x20, timed_out));
    ctx->process_events();
    EXPECT_FALSE(timed_out.transfer_ok);
    EXPECT_EQ(logs.count(warning, "Transfer timed out for b_request(32) on bus(1) address(2)"), 1u);
}

TEST_F(transfer_test, log_flag_silences_failed_completions) {
    // The count of 2 makes one injection cover both submissions below, the silenced one and the
    // logged one.
    bus().inject(serial, fault{fault_kind::timeout, std::nullopt, 2});
    {
        log_capture logs;
        outcome out;
        ASSERT_TRUE(submit(0x10, out, false));
        ctx->process_events();
        EXPECT_EQ(out.calls, 1);
        EXPECT_FALSE(out.transfer_ok);
        EXPECT_EQ(logs.count_level(warning), 0u);
    }
    // The first capture ends with its block before this one starts, as both use the process-wide
    // logger slot.
    log_capture logs;
    outcome out;
    ASSERT_TRUE(submit(0x10, out, true));
    ctx->process_events();
    EXPECT_EQ(logs.count(warning, "Transfer timed out for b_request(16) on bus(1) address(2)"), 1u);

    bus().inject(serial, fault{fault_kind::error});
    ASSERT_TRUE(submit(0x10, out, true));
    ctx->process_events();
    EXPECT_EQ(
        logs.count(warning,
                   "Transfer failed with error_name(LIBUSB_TRANSFER_ERROR) for b_request(16) on bus(1) address(2)"),
        1u);
}

// A false return promises that the handler will not run. The one outcome is shared by the refused
// submissions, so a single late call from one of them would show up in the final count.
TEST_F(transfer_test, refused_submissions_call_nothing) {
    log_capture logs;
    // The empty handler is rejected before the device is opened, hence the open count of 0.
    EXPECT_FALSE(submit_control_transfer(ctx, handle, 50ms, 0xC0, 0x10, 0, 0, reply_handler{}, true));
    EXPECT_EQ(logs.count(info, "callback is null: skipping..."), 1u);
    EXPECT_EQ(handle->open_count(), 0u);

    // libusb refuses the transfer: the open is balanced by one deferred close.
    bus().inject(serial, fault{fault_kind::submit_error});
    outcome out;
    EXPECT_FALSE(submit(0x10, out));
    EXPECT_EQ(logs.count(warning, "failed to submit control transfer with error_name(LIBUSB_ERROR_IO)"), 1u);
    EXPECT_EQ(handle->deferred_closes(), 1u);
    EXPECT_EQ(ctx->active_transfers(), 0u);
    EXPECT_EQ(live_transfers(), 0);

    // The device cannot be opened.
    handle->apply_deferred_closes();
    bus().inject(serial, fault{fault_kind::open_error});
    EXPECT_FALSE(submit(0x10, out));
    EXPECT_EQ(logs.count(warning, "failed to open device handle for b_request(16) on bus(1) address(2): skipping..."),
              1u);

    // No transfer can be allocated: the count is unchanged.
    bus().fail_alloc();
    EXPECT_FALSE(submit(0x10, out));
    EXPECT_EQ(ctx->active_transfers(), 0u);
    EXPECT_EQ(handle->deferred_closes(), 1u);

    // A last pass would deliver a completion left behind by a refused submission.
    ctx->process_events();
    EXPECT_EQ(out.calls, 0);
}

// The handler runs beneath libusb's C event loop, which cannot handle a C++ exception. The
// exception is caught and logged, and the cleanup still happens: the count falls, the transfer is
// freed and the close is queued.
TEST_F(transfer_test, throwing_handler_does_not_unwind_into_libusb) {
    log_capture logs;
    ASSERT_TRUE(submit_control_transfer(
        ctx, handle, 50ms, 0xC0, 0x10, 0, 0, [](bool, bool, const bytes&) { throw std::runtime_error("boom"); }, true));
    EXPECT_NO_THROW(ctx->process_events());
    EXPECT_EQ(logs.count(warning, "usb transfer completion threw: boom"), 1u);
    EXPECT_EQ(ctx->active_transfers(), 0u);
    EXPECT_EQ(live_transfers(), 0);
    EXPECT_EQ(handle->deferred_closes(), 1u);
}

}  // namespace
}  // namespace sorvik::protocol::usb::testing
