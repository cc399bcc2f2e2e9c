// Vendor requests: single-transfer reads and settings, the kz write and the
// user-calibration writes, checked on the wire and through their completions.

#include <cmath>
#include <limits>

#include <gmock/gmock.h>

#include "usb_test_support.hpp"

namespace sorvik::protocol::usb::testing {
namespace {

using namespace std::chrono_literals;
using sorvik::usb_sim::fault;
using sorvik::usb_sim::fault_kind;
using bytes = std::vector<std::uint8_t>;

// Each test issues one vendor request, drives the context until the simulated sensor has answered,
// and then checks both the completion's arguments and the recorded setup packets. Faults are
// injected before the request because the simulation picks them when a transfer is submitted.
// Multi-transfer requests, the kz write and the calibration writes, are also checked for where
// their chain stops when one step fails. A common rule runs through the tests: a request that
// returns false has not called its completion, and one that returns true reports through it.
class requests_test : public usb_fixture {};

TEST_F(requests_test, number_channels_and_chip_id) {
    int calls = 0;
    bool ok = false;
    std::uint8_t count = 99;
    ASSERT_TRUE(request::number_channels(ctx, handle, 50ms, [&](bool o, std::uint8_t c) {
        ++calls;
        ok = o;
        count = c;
    }));
    ctx->process_events();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(ok);
    EXPECT_EQ(count, 3);

    // The frame [0x02, 0x05, 0x07] reports five channels.
    bus().inject(serial, fault::with_frame({0x02, 0x05, 0x07}));
    // The last byte is the XOR of those before it, 0x02 ^ 0x05 = 0x07, so this frame passes the
    // check.
    ASSERT_TRUE(request::number_channels(ctx, handle, 50ms, [&](bool o, std::uint8_t c) {
        ok = o;
        count = c;
    }));
    ctx->process_events();
    EXPECT_TRUE(ok);
    EXPECT_EQ(count, 5);

    // A valid frame without payload.
    bus().inject(serial, fault::with_frame({0x02, 0x02}));
    ASSERT_TRUE(request::number_channels(ctx, handle, 50ms, [&](bool o, std::uint8_t c) {
        ok = o;
        count = c;
    }));
    ctx->process_events();
    // The check byte is right (0x02 after 0x02), but there is no byte to take a count from, so the
    // read fails and the count is reported as 0.
    EXPECT_FALSE(ok);
    EXPECT_EQ(count, 0);

    std::uint8_t channel = 0;
    std::uint16_t chip = 0;
    const auto on_chip = [&](bool o, std::uint8_t ch, std::uint16_t id) {
        ok = o;
        channel = ch;
        chip = id;
    };
    ASSERT_TRUE(request::chip_id(ctx, handle, 50ms, 1, on_chip));
    ctx->process_events();
    EXPECT_TRUE(ok);
    EXPECT_EQ(channel, 1);
    EXPECT_EQ(chip, 25);
    // The channel travels in wValue; the firmware refuses a read that puts anything in wIndex.
    EXPECT_EQ(sent().back().w_value, 1);

    bus().inject(serial, fault::with_payload({0xFE, 0x01}));  // only the first byte counts
    ASSERT_TRUE(request::chip_id(ctx, handle, 50ms, 2, on_chip));
    ctx->process_events();
    EXPECT_TRUE(ok);
    EXPECT_EQ(chip, 0xFE);

    bus().inject(serial, fault::with_payload({}));
    ASSERT_TRUE(request::chip_id(ctx, handle, 50ms, 2, on_chip));
    ctx->process_events();
    EXPECT_FALSE(ok);
    // A failed read still names the channel that was asked for, so a caller can tell which request
    // failed.
    EXPECT_EQ(channel, 2);
    EXPECT_EQ(chip, 0);
}

TEST_F(requests_test, calibration_and_raw_pass_the_payload_on) {
    struct row {
        bool raw;
        std::uint8_t channel;
        std::optional<fault> f;
        bool ok;
        bytes data;
    };
    // The two raw rows with faults mark the boundary: an empty payload in a valid frame is a
    // success with no data, while a wrong check byte is a failure with no data.
    const row rows[] = {
        {false, 0, std::nullopt, true, {0x01, 0x02, 0x03}}, {true, 1, std::nullopt, true, {0x30, 0x40, 0x50}},
        {true, 0, fault::with_payload({}), true, {}},       {true, 0, fault(fault_kind::corrupt_check), false, {}},
        {false, 0, fault(fault_kind::timeout), false, {}},
    };
    for (const auto& r : rows) {
        if (r.f) {
            bus().inject(serial, *r.f);
        }
        int calls = 0;
        // Starting from the opposite of the expected result, and from a dummy byte in data, makes
        // the row fail if the completion does not write its arguments.
        bool ok = !r.ok;
        bytes data{0xEE};
        std::uint8_t channel = 0xFF;
        const auto done = [&](bool o, std::uint8_t ch, const bytes& d) {
            ++calls;
            ok = o;
            channel = ch;
            data = d;
        };
        ASSERT_TRUE(r.raw ? request::raw(ctx, handle, 50ms, r.channel, done)
                          : request::calibration(ctx, handle, 50ms, r.channel, done));
        ctx->process_events();
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(ok, r.ok);
        EXPECT_EQ(channel, r.channel);
        EXPECT_EQ(data, r.data);
        EXPECT_EQ(sent().back().b_request, r.raw ? 0x10 : 0x11);
    }
}

TEST_F(requests_test, user_calibration_outcomes) {
    // ok says whether the question was answered, supported whether the sensor delivered usable
    // points; x0 is the expected x of the first point.
    struct row {
        std::uint8_t channel;
        std::optional<fault> f;
        bool ok;
        bool supported;
        double x0;  // NaN: unset
        std::size_t size_warnings;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A stall, a payload of the wrong size and a bad check byte all count as an answered request
    // without user calibration, with every point NaN. The timeout differs: ok is false and the
    // first x is 0.0, so callers can tell a silent sensor from one without the feature.
    const row rows[] = {
        {0, std::nullopt, true, true, 1.0, 0},
        {2, std::nullopt, true, true, 0.5, 0},
        {1, std::nullopt, true, false, nan, 0},  // channel 1 stalls: not supported
        {0, fault::with_payload(bytes(47, 0)), true, false, nan, 1},
        {0, fault::with_payload(bytes(49, 0)), true, false, nan, 1},
        {0, fault(fault_kind::corrupt_check), true, false, nan, 0},
        {0, fault(fault_kind::timeout), false, false, 0.0, 0},
    };
    for (const auto& r : rows) {
        if (r.f) {
            bus().inject(serial, *r.f);
        }
        log_capture logs;
        int calls = 0;
        bool ok = !r.ok;
        bool supported = !r.supported;
        sorvik::protocol::point_array points{};
        ASSERT_TRUE(request::user_calibration(ctx, handle, 50ms, r.channel,
                                              [&](bool o, bool s, std::uint8_t ch, const auto& p) {
                                                  ++calls;
                                                  ok = o;
                                                  supported = s;
                                                  points = p;
                                                  EXPECT_EQ(ch, r.channel);
                                              }));
        ctx->process_events();
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(ok, r.ok);
        EXPECT_EQ(supported, r.supported);
        if (std::isnan(r.x0)) {
            // NaN compares unequal to itself, so unset points need isnan rather than EXPECT_EQ.
            for (const auto& p : points) {
                EXPECT_TRUE(std::isnan(p.x) && std::isnan(p.y));
            }
        } else {
            EXPECT_EQ(points[0].x, r.x0);
        }
        // The 47-byte and 49-byte rows log different texts; adding both counts lets one expected
        // number serve every row.
        const std::size_t size_warnings = logs.count(warning, "invalid data size(47) for points. Expected exactly 48") +
                                          logs.count(warning, "invalid data size(49) for points. Expected exactly 48");
        EXPECT_EQ(size_warnings, r.size_warnings);
    }
    // A full read of channel 2.
    sorvik::protocol::point_array points{};
    ASSERT_TRUE(
        request::user_calibration(ctx, handle, 50ms, 2, [&](bool, bool, std::uint8_t, const auto& p) { points = p; }));
    ctx->process_events();
    // The sensor sends six little-endian doubles, 48 bytes, as x and y pairs, so point 1 comes
    // from bytes 16 to 31.
    EXPECT_EQ(points[1].x, -1.0);
    EXPECT_EQ(points[1].y, -2.0);
    EXPECT_EQ(points[2].y, 20.0);
}

TEST_F(requests_test, zam120_asc_and_frc) {
    struct row {
        std::optional<fault> f;
        bool ok;
        bool enabled;
    };
    // The first row has no fault and reads this value from the firmware, so it must be true before
    // the loop starts.
    device->co2.asc_enabled = true;
    // One payload byte is required and any non-zero value means enabled, as 0x07 shows. Two bytes
    // are refused even though the first is 0x01, and a failed read reports enabled as false.
    const row rows[] = {
        {std::nullopt, true, true},
        {fault::with_payload({0x00}), true, false},
        {fault::with_payload({0x07}), true, true},
        {fault::with_payload({0x01, 0x00}), false, false},
        {fault(fault_kind::corrupt_check), false, false},
    };
    for (const auto& r : rows) {
        if (r.f) {
            bus().inject(serial, *r.f);
        }
        bool ok = !r.ok;
        bool enabled = !r.enabled;
        ASSERT_TRUE(request::get_zam120_asc(ctx, handle, 50ms, [&](bool o, bool e) {
            ok = o;
            enabled = e;
        }));
        ctx->process_events();
        EXPECT_EQ(ok, r.ok);
        EXPECT_EQ(enabled, r.enabled);
    }

    bool ok = false;
    bool enabled = true;
    ASSERT_TRUE(request::set_zam120_asc(ctx, handle, 50ms, false, [&](bool o, bool e) {
        ok = o;
        enabled = e;
    }));
    ctx->process_events();
    EXPECT_TRUE(ok);
    EXPECT_FALSE(enabled);
    EXPECT_FALSE(device->co2.asc_enabled);
    // The switch travels in wValue as 0 or 1; the firmware stalls on anything above 1.
    EXPECT_EQ(sent().back().w_value, 0);

    int ppm = 0;
    ASSERT_TRUE(request::set_zam120_frc(ctx, handle, 50ms, 400, [&](bool o, int p) {
        ok = o;
        ppm = p;
    }));
    ctx->process_events();
    EXPECT_TRUE(ok);
    EXPECT_EQ(ppm, 400);
    EXPECT_EQ(sent().back().b_request, 0x30);
    // The ppm value is sent unscaled in wValue, unlike the kz value, which needs a multiplier in
    // wIndex.
    EXPECT_EQ(sent().back().w_value, 400);
    EXPECT_EQ(device->co2.frc_ppm, 400);

    // A failed setting reports the value that was requested.
    bus().inject(serial, fault(fault_kind::corrupt_check));
    ASSERT_TRUE(request::set_zam120_asc(ctx, handle, 50ms, true, [&](bool o, bool e) {
        ok = o;
        enabled = e;
    }));
    ctx->process_events();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(enabled);
}

TEST_F(requests_test, vcp_and_reset) {
    bool ok = false;
    ASSERT_TRUE(request::set_protocol_vcp(ctx, handle, 50ms, [&](bool o) { ok = o; }));
    ctx->process_events();
    EXPECT_TRUE(ok);
    EXPECT_EQ(sent().back().b_request, 0xFB);
    EXPECT_EQ(sent().back().w_value, 2);
    EXPECT_EQ(device->vcp_switches, 1u);

    // A resetting sensor may drop off the bus before it replies, so a timeout, a stall and a lost
    // device all count as success. The disconnect has to stay last because it unplugs the sensor
    // and later requests would have no device to go to.
    for (auto kind : {fault_kind::timeout, fault_kind::stall, fault_kind::disconnect}) {
        ok = false;
        bus().inject(serial, fault(kind));
        ASSERT_TRUE(request::reset(ctx, handle, 50ms, [&](bool o) { ok = o; }));
        ctx->process_events();
        EXPECT_TRUE(ok);
        if (kind == fault_kind::disconnect) {
            break;
        }
    }
}

// Both refusals happen before anything is in flight, one when the device is opened and one at
// submission. The false return is then the sole report, and a completion on top of it would make
// the caller handle the same failure twice.
TEST_F(requests_test, refused_submission_never_completes) {
    int calls = 0;
    bus().inject(serial, fault(fault_kind::open_error));
    EXPECT_FALSE(request::raw(ctx, handle, 50ms, 0, [&](bool, std::uint8_t, const bytes&) { ++calls; }));
    bus().inject(serial, fault(fault_kind::submit_error));
    EXPECT_FALSE(request::number_channels(ctx, handle, 50ms, [&](bool, std::uint8_t) { ++calls; }));
    ctx->process_events();
    EXPECT_EQ(calls, 0);
}

// ---------------------------------------------------------------------------
// kz
// ---------------------------------------------------------------------------

TEST(zam220_kz_split, mantissa_and_multiplier) {
    struct row {
        int kz;
        std::uint16_t mantissa;
        std::uint16_t multiplier;
    };
    // The multiplier is the smallest power of ten that brings the value down to 16 bits, and the
    // division truncates. 65536 becomes 6553 x 10 and loses its last digit; 655360 / 10 is still
    // 65536, one too many, so it becomes 6553 x 100.
    const row rows[] = {
        {0, 0, 1},           {400, 400, 1},       {65535, 65535, 1},   {65536, 6553, 10},         {123456, 12345, 10},
        {220000, 22000, 10}, {655359, 65535, 10}, {655360, 6553, 100}, {655359999, 65535, 10000},
    };
    for (const auto& r : rows) {
        std::uint16_t m = 0;
        std::uint16_t k = 0;
        EXPECT_TRUE(request::split_zam220_kz(r.kz, m, k)) << r.kz;
        EXPECT_EQ(m, r.mantissa) << r.kz;
        EXPECT_EQ(k, r.multiplier) << r.kz;
    }
    std::uint16_t m = 0;
    std::uint16_t k = 0;
    EXPECT_FALSE(request::split_zam220_kz(-1, m, k));
    // 655360000 / 10000 is 65536, which no longer fits the mantissa at the largest multiplier, so
    // 655359999 is the upper limit.
    EXPECT_FALSE(request::split_zam220_kz(655360000, m, k));
}

class zam220_kz_test : public usb_fixture {
protected:
    static constexpr std::uint16_t guard = 0x5A5A;  // the simulated sensor's unlock code
    int calls = 0;
    bool ok = false;
    int reported = 0;

    // Returns whether the request was accepted; the outcome lands in calls, ok and reported once
    // events are processed. Tests set calls back to 0 between writes because the counter adds up.
    bool write(int kz, std::uint16_t write_guard = guard, std::chrono::milliseconds timeout = 50ms) {
        return request::set_zam220_kz(ctx, handle, timeout, kz, write_guard, [this](bool o, int v) {
            ++calls;
            ok = o;
            reported = v;
        });
    }
};

TEST_F(zam220_kz_test, guard_then_value_in_one_pass) {
    struct row {
        int kz;
        std::uint16_t mantissa;
        std::uint16_t multiplier;
    };
    for (const row r : {row{400, 400, 1}, row{220000, 22000, 10}, row{123456, 12345, 10}}) {
        // Clearing the records makes wire[0] and wire[1] below the guard and the value of this row
        // alone.
        bus().clear_transfers();
        calls = 0;
        ASSERT_TRUE(write(r.kz, guard, 75ms));
        // A single call must carry both transfers, although the value is not sent until the guard
        // has been accepted.
        ctx->process_events();
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(ok);
        // The completion repeats the requested value, not the one the sensor stores: for 123456 it
        // reports 123456 while the pair on the wire amounts to 12345 x 10 = 123450.
        EXPECT_EQ(reported, r.kz);
        const auto wire = sent();
        ASSERT_EQ(wire.size(), 2u);
        EXPECT_EQ(wire[0].b_request, 0xFE);
        EXPECT_EQ(wire[0].w_value, guard);
        EXPECT_EQ(wire[0].w_index, 0);
        EXPECT_EQ(wire[1].b_request, 0xFA);
        EXPECT_EQ(wire[1].w_value, r.mantissa);
        EXPECT_EQ(wire[1].w_index, r.multiplier);
        EXPECT_EQ(wire[0].timeout_ms, 75u);
        EXPECT_EQ(wire[1].timeout_ms, 75u);
        EXPECT_EQ(device->co2.kz_ppm, r.mantissa * r.multiplier);
    }
}

TEST_F(zam220_kz_test, failures_report_once_with_the_requested_value) {
    // The guard's reply fails the check: no value transfer.
    bus().inject(serial, fault(fault_kind::corrupt_check, 0xFE));
    ASSERT_TRUE(write(400));
    ctx->process_events();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(ok);
    EXPECT_EQ(reported, 400);
    EXPECT_EQ(sent().size(), 1u);

    // A wrong guard: the sensor refuses it.
    calls = 0;
    // The firmware stalls the guard request itself, so the chain ends before the value transfer.
    ASSERT_TRUE(write(400, 0x1111));
    ctx->process_events();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(ok);

    // The value transfer times out.
    calls = 0;
    // The fault is tied to request 0xFA, so the guard goes through untouched and the second
    // transfer is the one hit.
    bus().inject(serial, fault(fault_kind::timeout, 0xFA));
    ASSERT_TRUE(write(220000));
    ctx->process_events();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(ok);
    EXPECT_EQ(reported, 220000);

    // The value transfer cannot be submitted.
    calls = 0;
    bus().inject(serial, fault(fault_kind::submit_error, 0xFA));
    // The call still returns true because the guard was already submitted; the failure of the
    // second submission has to arrive through the completion.
    ASSERT_TRUE(write(220000));
    ctx->process_events();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(ok);

    // Nothing is sent for a value the pair cannot carry.
    calls = 0;
    bus().clear_transfers();
    log_capture logs;
    // The range is checked before the guard is sent, so a value that cannot be written leaves no
    // unlocked sensor behind.
    EXPECT_FALSE(write(-5));
    EXPECT_FALSE(write(655360000));
    ctx->process_events();
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(logs.count(warning, "invalid kz(-5) for set_zam220_kz: it must be between 0 and 655359999"), 1u);
}

// ---------------------------------------------------------------------------
// User-calibration writes
// ---------------------------------------------------------------------------

struct wire_step {
    // Request code, wValue and wIndex of one transfer. In a calibration write, value holds two
    // data bytes and index their offset, except in the commit, where index is 0xFFFF.
    std::uint8_t code;
    std::uint16_t value;
    std::uint16_t index;
};

// Reduces the records to the three fields the chains differ in, keeping submission order, so whole
// sequences can be compared with ElementsAre.
std::vector<wire_step> steps_of(const std::vector<sorvik::usb_sim::transfer_record>& records) {
    std::vector<wire_step> out;
    for (const auto& r : records) {
        out.push_back({r.b_request, r.w_value, r.w_index});
    }
    return out;
}

MATCHER_P3(step_is, code, value, index, "") { return arg.code == code && arg.value == value && arg.index == index; }

class calibration_write_test : public usb_fixture {
protected:
    int calls = 0;
    bool result = false;
    // The returned completion writes through this, so it must not run after the fixture is gone.
    // Each call adds to calls, which lets a test catch a chain that reports twice.
    request::ok_completion done() {
        return [this](bool ok) {
            ++calls;
            result = ok;
        };
    }
};

TEST_F(calibration_write_test, point_write_worked_example) {
    for (int legacy = 0; legacy < 2; ++legacy) {
        SCOPED_TRACE(legacy);
        bus().clear_transfers();
        calls = 0;
        // Both variants send the same chunks and commit; the request code is what tells them apart
        // on the wire.
        const std::uint8_t code = legacy ? 0x21 : 0x23;
        ASSERT_TRUE(legacy ? request::set_legacy_user_calibration(ctx, handle, 50ms, 2, 1, 1.0, 2.0, done(), true)
                           : request::set_user_calibration_points(ctx, handle, 50ms, 2, 1, 1.0, 2.0, done()));
        EXPECT_EQ(bus().pending_transfers(), 1u);  // never two at once
        ctx->process_events();
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(result);
        // 1.0 is 00 00 00 00 00 00 F0 3F in little-endian order and 2.0 ends in 00 40. Each chunk
        // puts the byte at the lower offset into the high half of wValue, hence 0xF03F at offset 6
        // and 0x0040 at 14. The commit 0x0201 is channel 2 in the high byte and point 1 in the low
        // byte.
        EXPECT_THAT(steps_of(sent()),
                    ::testing::ElementsAre(step_is(code, 0x0000, 0), step_is(code, 0x0000, 2), step_is(code, 0x0000, 4),
                                           step_is(code, 0xF03F, 6), step_is(code, 0x0000, 8),
                                           step_is(code, 0x0000, 10), step_is(code, 0x0000, 12),
                                           step_is(code, 0x0040, 14), step_is(code, 0x0201, 0xFFFF)));
        for (const auto& r : sent()) {
            // The request was given 50ms; calibration writes raise shorter timeouts to one second
            // on each transfer.
            EXPECT_EQ(r.timeout_ms, 1000u);
            EXPECT_EQ(r.bm_request_type, 0xC0);
        }
        // The simulated sensor stored the point.
        ASSERT_TRUE(device->config.channels[2].user_points);
        // Point 1 occupies slots 2 and 3 of the six doubles, x before y.
        EXPECT_EQ((*device->config.channels[2].user_points)[2], 1.0);
        EXPECT_EQ((*device->config.channels[2].user_points)[3], 2.0);
    }
}

TEST_F(calibration_write_test, coefficient_write_worked_example) {
    ASSERT_TRUE(request::set_user_calibration_coeffs(ctx, handle, 50ms, 2, 1, -0.5, done()));
    ctx->process_events();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(result);
    // -0.5 ends in E0 BF, so the fourth chunk is 0xE0BF. One double needs four chunks instead of
    // eight, and bit 7 in the low byte of the commit marks a coefficient: 0x0281 is channel 2,
    // 0x80 | 1.
    EXPECT_THAT(steps_of(sent()),
                ::testing::ElementsAre(step_is(0x23, 0x0000, 0), step_is(0x23, 0x0000, 2), step_is(0x23, 0x0000, 4),
                                       step_is(0x23, 0xE0BF, 6), step_is(0x23, 0x0281, 0xFFFF)));
    EXPECT_EQ(device->config.channels[2].coeffs[1], -0.5);

    bus().clear_transfers();
    ASSERT_TRUE(request::set_user_calibration_coeffs(ctx, handle, 50ms, 0, 0, 0.0, done()));
    ASSERT_TRUE(request::set_user_calibration_points(ctx, handle, 50ms, 0, 0, 0.0, 0.0, done()));
    pump();
    // Both writes were started before pumping, so their transfers may mix in the records; picking
    // out index 0xFFFF leaves the commits. The coefficient write started first and has four chunks
    // against eight, so its commit comes first.
    std::vector<std::uint16_t> commits;
    for (const auto& r : sent()) {
        if (r.w_index == 0xFFFF) {
            commits.push_back(r.w_value);
        }
    }
    EXPECT_EQ(commits, (std::vector<std::uint16_t>{0x0080, 0x0000}));
}

TEST_F(calibration_write_test, index_and_timeout_rules) {
    log_capture logs;
    // Valid indexes are 0 to 2 for points and coefficients alike. They are checked before the
    // first chunk, so a bad index sends nothing.
    EXPECT_FALSE(request::set_user_calibration_points(ctx, handle, 50ms, 0, 3, 1.0, 2.0, done()));
    EXPECT_FALSE(request::set_legacy_user_calibration(ctx, handle, 50ms, 0, 255, 1.0, 2.0, done(), true));
    EXPECT_FALSE(request::set_user_calibration_coeffs(ctx, handle, 50ms, 0, 3, 1.0, done()));
    EXPECT_EQ(logs.count(warning, "invalid point index(3) for set_user_calibration_points"), 1u);
    // The legacy write reports a bad index at debug level even with its log flag set, while the
    // other two use a warning.
    EXPECT_EQ(logs.count(debug, "invalid point index(255) for set_legacy_user_calibration"), 1u);
    EXPECT_EQ(logs.count(warning, "invalid coeff index(3) for set_user_calibration_coeffs"), 1u);
    EXPECT_TRUE(sent().empty());

    struct row {
        std::chrono::milliseconds given;
        unsigned used;
    };
    // The timeout used is the larger of the given one and 1000ms: 0 and 50 become 1000, 1001 stays
    // 1001.
    for (const row r : {row{0ms, 1000}, row{50ms, 1000}, row{1000ms, 1000}, row{1001ms, 1001}, row{5000ms, 5000}}) {
        bus().clear_transfers();
        ASSERT_TRUE(request::set_user_calibration_coeffs(ctx, handle, r.given, 0, 2, 1.0, done()));
        pump();
        for (const auto& rec : sent()) {
            EXPECT_EQ(rec.timeout_ms, r.used) << r.given.count();
        }
    }
}

TEST_F(calibration_write_test, nan_is_sent_bit_for_bit) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    ASSERT_TRUE(request::set_user_calibration_coeffs(ctx, handle, 50ms, 1, 0, nan, done()));
    ctx->process_events();
    EXPECT_TRUE(result);
    EXPECT_EQ(sent()[3].w_value, 0xF87F);  // 00 00 00 00 00 00 F8 7F
    // The firmware rebuilds the double from the chunks, so this shows that NaN survives the whole
    // way and is not turned into a zero or refused.
    EXPECT_TRUE(std::isnan(*device->config.channels[1].coeffs[0]));
}

TEST_F(calibration_write_test, bad_chunk_reply_ends_the_chain) {
    // The last argument lets three matching transfers pass, those for offsets 0, 2 and 4, before
    // the fault strikes.
    bus().inject(serial, fault(fault_kind::corrupt_check, 0x23, 1, 3));  // the chunk at offset 6
    log_capture logs;
    ASSERT_TRUE(request::set_user_calibration_points(ctx, handle, 50ms, 2, 1, 1.0, 2.0, done()));
    pump();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(result);
    const auto wire = sent();
    ASSERT_EQ(wire.size(), 4u);  // no chunk at offset 8, no commit
    EXPECT_EQ(wire.back().w_index, 6);
    // Two messages are expected in this order: the chunk that failed first, then the write as a
    // whole with its channel and point.
    const int chunk = logs.index_of("unable to send coeff user calibration points for i(6)");
    const int save = logs.index_of("unable to save user coeff calibration points for channel(2) and point_index(1)");
    ASSERT_GE(chunk, 0);
    EXPECT_GT(save, chunk);
}

TEST_F(calibration_write_test, later_chunk_or_commit_that_cannot_be_submitted) {
    // The second chunk is refused by libusb: the call has returned true, the
    // completion receives false, and the chunk message names the first offset.
    bus().inject(serial, fault(fault_kind::submit_error, 0x23, 1, 1));
    log_capture logs;
    // Skipping one transfer lets the first chunk through, so the request counts as accepted and
    // the later failure may not change the return value.
    ASSERT_TRUE(request::set_user_calibration_coeffs(ctx, handle, 50ms, 2, 1, -0.5, done()));
    pump();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(result);
    EXPECT_EQ(logs.count(warning, "unable to send user calibration coeff for channel(2) and coeff_id(1)"), 1u);
    EXPECT_EQ(logs.count(warning, "unable to save user calibration coeff for channel(2) and coeff_id(1)"), 1u);

    // The first chunk cannot be submitted: false, no completion.
    calls = 0;
    bus().inject(serial, fault(fault_kind::submit_error, 0x23));
    EXPECT_FALSE(request::set_user_calibration_coeffs(ctx, handle, 50ms, 2, 1, -0.5, done()));
    pump();
    EXPECT_EQ(calls, 0);

    // The commit fails.
    bus().inject(serial, fault(fault_kind::stall, 0x23, 1, 4));
    // Four transfers are skipped, which are the four chunks of a coefficient, so the stall hits
    // the commit. The data has then reached the sensor's buffer but has not been stored.
    ASSERT_TRUE(request::set_user_calibration_coeffs(ctx, handle, 50ms, 2, 1, -0.5, done()));
    pump();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(result);
}

TEST_F(calibration_write_test, legacy_log_flag_silences_transfer_messages_only) {
    bus().inject(serial, fault(fault_kind::timeout, 0x21));
    log_capture logs;
    // The flag moves the messages from warning to debug level; the completion must still receive
    // false.
    ASSERT_TRUE(request::set_legacy_user_calibration(ctx, handle, 50ms, 0, 0, 1.0, 2.0, done(), false));
    pump();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(result);
    EXPECT_EQ(logs.count_level(warning), 0u);
    EXPECT_EQ(logs.count(debug, "unable to send user calibration points for i(0)"), 1u);
    EXPECT_EQ(logs.count(debug, "unable to save user calibration points for channel(0) and point_index(0)"), 1u);
}

}  // namespace
}  // namespace sorvik::protocol::usb::testing
