// Setup packets of every single-transfer request on the wire, the simulated
// firmware's refusal of malformed requests, and the callback setters' refusals.

#include <functional>

#include "usb_test_support.hpp"

namespace sorvik::protocol::usb::testing {
namespace {

using namespace std::chrono_literals;
using bytes = std::vector<std::uint8_t>;

// Uses the plain fixture: tests send requests to its simulated sensor, pump the context and
// compare what the bus recorded or how the device answered.
class wire_test : public usb_fixture {};

TEST_F(wire_test, every_single_transfer_request_sends_its_own_setup_packet) {
    struct row {
        const char* name;
        // Returns whether the request was submitted. The lambdas ignore the reported results and
        // count calls only, so a row checks the setup packet and that its handler ran once, not
        // the reply's content.
        std::function<bool(int&)> send;  // counts completions in the int
        std::uint8_t code;
        // Carries the channel or the setting, such as channel 2 or an frc value of 2000; the index
        // stays 0 in these rows.
        std::uint16_t value;
        std::uint16_t index;
    };
    // Differs from the 50 ms used in the other tests, so a fixed or default timeout would be
    // noticed on the wire.
    const auto timeout = 75ms;
    // wValue has 16 bits, so 70000 goes out as 70000 - 65536 = 4464.
    const row rows[] = {
        {"number_channels",
         [&](int& n) { return request::number_channels(ctx, handle, timeout, [&n](bool, std::uint8_t) { ++n; }); },
         0x02, 0, 0},
        {"chip_id",
         [&](int& n) {
             return request::chip_id(ctx, handle, timeout, 2, [&n](bool, std::uint8_t, std::uint16_t) { ++n; });
         },
         0x01, 2, 0},
        {"calibration",
         [&](int& n) {
             return request::calibration(ctx, handle, timeout, 2, [&n](bool, std::uint8_t, const bytes&) { ++n; });
         },
         0x11, 2, 0},
        {"user_calibration",
         [&](int& n) {
             return request::user_calibration(ctx, handle, timeout, 2,
                                              [&n](bool, bool, std::uint8_t, const point_array&) { ++n; });
         },
         0x20, 2, 0},
        {"raw",
         [&](int& n) { return request::raw(ctx, handle, timeout, 1, [&n](bool, std::uint8_t, const bytes&) { ++n; }); },
         0x10, 1, 0},
        {"get_zam120_asc",
         [&](int& n) { return request::get_zam120_asc(ctx, handle, timeout, [&n](bool, bool) { ++n; }); }, 0x32, 0, 0},
        {"set_zam120_asc on",
         [&](int& n) { return request::set_zam120_asc(ctx, handle, timeout, true, [&n](bool, bool) { ++n; }); }, 0x31,
         1, 0},
        {"set_zam120_asc off",
         [&](int& n) { return request::set_zam120_asc(ctx, handle, timeout, false, [&n](bool, bool) { ++n; }); }, 0x31,
         0, 0},
        {"set_zam120_frc 2000",
         [&](int& n) { return request::set_zam120_frc(ctx, handle, timeout, 2000, [&n](bool, int) { ++n; }); }, 0x30,
         2000, 0},
        {"set_zam120_frc beyond 16 bits",
         [&](int& n) { return request::set_zam120_frc(ctx, handle, timeout, 70000, [&n](bool, int) { ++n; }); }, 0x30,
         static_cast<std::uint16_t>(70000 & 0xFFFF), 0},
        {"set_protocol_vcp",
         [&](int& n) { return request::set_protocol_vcp(ctx, handle, timeout, [&n](bool) { ++n; }); }, 0xFB, 2, 0},
        {"reset", [&](int& n) { return request::reset(ctx, handle, timeout, [&n](bool) { ++n; }); }, 0xFD, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The rows share one bus, so earlier records are dropped; otherwise wire.size() would grow
        // with each row and wire[0] would stay the first request.
        bus().clear_transfers();
        int completions = 0;
        ASSERT_TRUE(r.send(completions));
        // One pass is enough, because a pass pumps until nothing is in flight.
        ctx->process_events();
        EXPECT_EQ(completions, 1);
        const auto wire = sent();
        ASSERT_EQ(wire.size(), 1u);
        EXPECT_EQ(wire[0].bm_request_type, 0xC0);
        EXPECT_EQ(wire[0].b_request, r.code);
        EXPECT_EQ(wire[0].w_value, r.value);
        EXPECT_EQ(wire[0].w_index, r.index);
        EXPECT_EQ(wire[0].w_length, 64);
        EXPECT_EQ(wire[0].timeout_ms, 75u);  // passed on unchanged, no minimum
    }
}

// Checks the simulator itself: if it answered malformed requests, the other tests could pass with
// wrong setup packets.
TEST_F(wire_test, firmware_refuses_requests_outside_the_protocol) {
    struct row {
        const char* name;
        std::uint8_t type;
        std::uint8_t code;
        std::uint16_t value;
        std::uint16_t index;
        bool answered;
    };
    // Refused rows mostly change one field of a good request, so the refusal can be pinned to that
    // field. 0x40 lacks the device-to-host bit and 0x80 the vendor bits of 0xC0; the guard row has
    // the right value and fails on its index of 1. Codes 0xFD and 0x20 are absent because some of
    // their failures are reported as success.
    const row rows[] = {
        {"raw as specified", 0xC0, 0x10, 0, 0, true},
        {"host-to-device vendor request", 0x40, 0x10, 0, 0, false},
        {"standard request type", 0x80, 0x10, 0, 0, false},
        {"channel in wIndex", 0xC0, 0x10, 0, 1, false},
        {"vcp with another wValue", 0xC0, 0xFB, 1, 0, false},
        {"vcp as specified", 0xC0, 0xFB, 2, 0, true},
        {"asc switch beyond 1", 0xC0, 0x31, 2, 0, false},
        {"guard with a wIndex", 0xC0, 0xFE, device->config.kz_write_guard, 1, false},
        {"unknown code", 0xC0, 0x55, 0, 0, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        int calls = 0;
        bool ok = false;
        bool valid = false;
        // Calls the low-level function so that type, code, value and index can be chosen freely.
        // Submission succeeds even for a malformed request; the refusal appears only at
        // completion.
        ASSERT_TRUE(submit_control_transfer(
            ctx, handle, 50ms, r.type, r.code, r.value, r.index,
            [&](bool o, bool v, const bytes&) {
                ++calls;
                ok = o;
                valid = v;
            },
            false));
        ctx->process_events();
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(ok, r.answered);
        EXPECT_EQ(valid, r.answered);
    }
}

// A kz write takes two requests: 0xFE with the guard value unlocks it, then 0xFA carries the value
// in wValue and a multiplier in wIndex. The multiplier is needed because 220000 does not fit in 16
// bits.
TEST_F(wire_test, kz_value_needs_a_power_of_ten_multiplier) {
    const auto guard = device->config.kz_write_guard;
    // Pumps before returning, so the handler's reference to the local ok is still good. The result
    // stays false if no completion arrives, and needs both a completed transfer and a valid reply
    // to become true.
    const auto send = [&](std::uint8_t code, std::uint16_t value, std::uint16_t index) {
        bool ok = false;
        EXPECT_TRUE(submit_control_transfer(
            ctx, handle, 50ms, 0xC0, code, value, index, [&](bool o, bool v, const bytes&) { ok = o && v; }, false));
        ctx->process_events();
        return ok;
    };
    EXPECT_TRUE(send(0xFE, guard, 0));
    // 3 is not a power of ten, so the value is refused and, as the next line checks, nothing is
    // stored.
    EXPECT_FALSE(send(0xFA, 100, 3));
    EXPECT_FALSE(device->co2.kz_ppm.has_value());
    // This pair is well formed and fails only because the refused attempt used up the unlock; the
    // guard has to be sent again before the next write.
    EXPECT_FALSE(send(0xFA, 100, 10));  // the refused value locked it again
    EXPECT_TRUE(send(0xFE, guard, 0));
    EXPECT_TRUE(send(0xFA, 22000, 10));
    // 22000 * 10 = 220000 ppm.
    EXPECT_EQ(device->co2.kz_ppm, 220000);
}

// Every setter refuses an empty function with its own text and keeps what was set.
TEST_F(wire_test, every_callback_setter_refuses_an_empty_function) {
    client c(ctx, 50ms, serial, 3);
    struct row {
        std::function<void()> set_empty;
        // The part of the warning that differs between setters; "ready" gives "unable to set ready
        // callback: callback is nullptr".
        const char* text;
    };
    const row rows[] = {
        {[&] { c.set_ready_callback({}); }, "ready"},
        {[&] { c.set_unavailable_callback({}); }, "unavailable"},
        {[&] { c.set_number_channels_sent_callback({}); }, "number channels sent"},
        {[&] { c.set_channel_chip_id_sent_callback({}); }, "channel chip id sent"},
        {[&] { c.set_channel_calibration_sent_callback({}); }, "channel calibration sent"},
        {[&] { c.set_channel_user_calibration_sent_callback({}); }, "channel user calibration sent"},
        {[&] { c.set_channel_raw_sent_callback({}); }, "channel raw sent"},
        {[&] { c.set_legacy_user_calibration_sent_callback({}); }, "legacy user calibration sent"},
        {[&] { c.set_user_calibration_points_sent_callback({}); }, "user calibration points sent"},
        {[&] { c.set_user_calibration_coeffs_sent_callback({}); }, "user calibration coeffs sent"},
        {[&] { c.set_zam120_asc_received_callback({}); }, "zam120 asc received"},
        {[&] { c.set_zam120_asc_sent_callback({}); }, "zam120 asc sent"},
        {[&] { c.set_zam120_frc_sent_callback({}); }, "zam120 frc sent"},
        {[&] { c.set_zam220_kz_sent_callback({}); }, "zam220 kz sent"},
    };
    for (const auto& r : rows) {
        const std::string expected = std::string("unable to set ") + r.text + " callback: callback is nullptr";
        // A new capture for each setter keeps the counts separate. It must exist before
        // set_empty() runs, or the warning would be missed.
        log_capture logs;
        r.set_empty();
        EXPECT_EQ(logs.count(warning, expected), 1u) << expected;
        // Exactly one line at any level, so a setter that also logs something else fails here.
        EXPECT_EQ(logs.lines().size(), 1u) << expected;
    }

    // The callbacks set before an empty one still fire.
    std::vector<int> kz;
    int unavailable = 0;
    // Real callbacks go in first and empty ones after them, so a setter that stored the empty
    // function would lose the call expected below.
    c.set_zam220_kz_sent_callback([&](int ppm) { kz.push_back(ppm); });
    c.set_unavailable_callback([&] { ++unavailable; });
    c.set_zam220_kz_sent_callback({});
    c.set_unavailable_callback({});
    ASSERT_TRUE(c.init(handle));
    ASSERT_TRUE(c.start());
    c.send_set_zam220_kz_command(400, device->config.kz_write_guard, 0ms);
    // The client is not registered with the context: run its steps around a pass.
    c.pre_process_events();
    // The device accepts a kz value only after the guard request, so the command takes more than
    // one transfer. Two passes are run before the client's closing step.
    ctx->process_events();
    ctx->process_events();
    c.post_process_events();
    // The callback reports the value in ppm, as it was given to the command, and fires once.
    EXPECT_EQ(kz, (std::vector<int>{400}));
    // Stopping makes the client report itself unavailable. It happens here while kz and
    // unavailable are alive: both are declared after c, so they are destroyed before it, and the
    // callbacks hold references to them.
    c.stop();
    EXPECT_EQ(unavailable, 1);
}

}  // namespace
}  // namespace sorvik::protocol::usb::testing
