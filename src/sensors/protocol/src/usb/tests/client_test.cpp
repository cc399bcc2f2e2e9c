// Protocol client: start-up chain, scheduling, retries, stopping and callbacks,
// all through the real completion path of the simulated bus.

#include <cmath>
#include <map>
#include <thread>

#include <libusb.h>

#include <sorvik/test_support/time_scale.hpp>

#include "usb_test_support.hpp"

namespace sorvik::protocol::usb::testing {
namespace {

using namespace std::chrono_literals;
using sorvik::usb_sim::fault;
using sorvik::usb_sim::fault_kind;
using bytes = std::vector<std::uint8_t>;

// Runs one client, named after the simulated device's serial, against the shared fixture's context
// and bus. Commands sent outside a pass are only stored, so a test drives them with
// ctx->process_events() and then reads three things: the requests on the wire, the captured log
// and the events list, which the client's unavailable callback fills. That callback marks the end
// of a stop, so tests compare it with started() to see when a stop took effect.
class client_test : public usb_fixture {
protected:
    // Some tests call this again in the middle of their body to get a fresh client. The list must
    // be cleared here, or the "unavailable" of the client before would be counted for the new one.
    void SetUp() override {
        usb_fixture::SetUp();
        events.clear();
        proto = make_client(3);
    }

    // The clients' callbacks write into this fixture: release them (through
    // the context that keeps them) while it is still whole.
    void TearDown() override {
        proto.reset();
        usb_fixture::TearDown();
    }

    // The context made by the fixture keeps each client created here, so a client outlives the
    // shared_ptr that a test drops.
    std::shared_ptr<client> make_client(std::uint32_t max_retries) {
        auto c = ctx->create([&](std::shared_ptr<context> owner) {
            return std::make_shared<client>(std::move(owner), 50ms, serial, max_retries);
        });
        // The callback is stored in the client itself, so it captures a raw pointer; a shared_ptr
        // here would make the client own itself and never be destroyed.
        c->set_unavailable_callback([this, raw = c.get()] {
            events.push_back("unavailable");
            unavailable_in_pass = raw->in_event_pass();
        });
        return c;
    }

    // A failed ASSERT returns from this helper only, not from the test that called it. The handle
    // is the fixture's, and the same one can be used to start a client again after a stop.
    void start(const std::shared_ptr<client>& c) {
        ASSERT_TRUE(c->init(handle));
        ASSERT_TRUE(c->start());
    }

    // Lets a test check for exactly one stop without caring about other entries, such as the "raw"
    // that one test adds to the same list.
    std::size_t count(const std::string& event) const {
        return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
    }

    std::shared_ptr<client> proto;
    std::vector<std::string> events;
    bool unavailable_in_pass = false;
};

// Drives the start-up chain the way the USB device client does: each callback
// sends the next command with delay 0.
struct startup_driver {
    std::shared_ptr<client> c;
    std::uint8_t count = 0;
    std::map<std::uint8_t, std::uint16_t> chips;
    std::map<std::uint8_t, bytes> calibrations;
    std::map<std::uint8_t, bool> supported;
    std::map<std::uint8_t, sorvik::protocol::point_array> points;
    std::map<std::uint8_t, bytes> raws;
    bool ready = false;

    // Must be called before start(), because the ready callback runs inside start() and sends the
    // first command. The callbacks capture this, so the driver has to stay alive and in place
    // while passes run.
    void wire() {
        c->set_ready_callback([this] {
            ready = true;
            c->send_number_channels_command(0ms);
        });
        c->set_number_channels_sent_callback([this](std::uint8_t n) {
            count = n;
            // Channel 0 is asked for whatever the count is. With a count of 0 each later stage
            // would still visit channel 0 once, since the comparison with count comes only after a
            // reply.
            c->send_channel_chip_id_command(0, 0ms);
        });
        c->set_channel_chip_id_sent_callback([this](std::uint8_t ch, std::uint16_t chip) {
            chips[ch] = chip;
            // The sum is computed as int, so channel 255 cannot wrap to 0 here. With three
            // channels, 0 and 1 lead to the next chip id, and 2 fails 3 < 3 and moves on to the
            // calibrations.
            if (ch + 1 < count) {
                c->send_channel_chip_id_command(static_cast<std::uint8_t>(ch + 1), 0ms);
            } else {
                c->send_channel_calibration_command(0, 0ms);
            }
        });
        c->set_channel_calibration_sent_callback([this](std::uint8_t ch, bytes data) {
            calibrations[ch] = std::move(data);
            if (ch + 1 < count) {
                c->send_channel_calibration_command(static_cast<std::uint8_t>(ch + 1), 0ms);
            } else {
                c->send_channel_user_calibration_command(0, 0ms);
            }
        });
        c->set_channel_user_calibration_sent_callback([this](std::uint8_t ch, bool s, sorvik::protocol::point_array p) {
            supported[ch] = s;
            points[ch] = p;
            if (ch + 1 < count) {
                c->send_channel_user_calibration_command(static_cast<std::uint8_t>(ch + 1), 0ms);
            } else {
                c->send_channel_raw_command(0, 0ms);
            }
        });
        c->set_channel_raw_sent_callback([this](std::uint8_t ch, bytes data) {
            raws[ch] = std::move(data);
            // This stage has no else branch: the last channel's raw data ends the chain, so the
            // pass can run out of work.
            if (ch + 1 < count) {
                c->send_channel_raw_command(static_cast<std::uint8_t>(ch + 1), 0ms);
            }
        });
    }
};

// A command sent with delay 0 from a completion is executed in the same pass, so one
// process_events() call carries the whole chain. If any link waited for a later pre step, the maps
// would be only partly filled after that call.
TEST_F(client_test, startup_chain_of_a_three_channel_sensor_runs_in_one_pass) {
    startup_driver d;
    d.c = proto;
    d.wire();
    start(proto);
    EXPECT_TRUE(d.ready);
    EXPECT_TRUE(sent().empty());  // the ready callback only stored the command

    EXPECT_TRUE(ctx->process_events());
    EXPECT_EQ(d.count, 3);
    EXPECT_EQ(d.chips, (std::map<std::uint8_t, std::uint16_t>{{0, 32}, {1, 25}, {2, 21}}));
    EXPECT_EQ(d.calibrations[0], (bytes{0x01, 0x02, 0x03}));
    EXPECT_EQ(d.calibrations[1], (bytes{0x04}));
    EXPECT_TRUE(d.calibrations[2].empty());
    EXPECT_EQ(d.supported, (std::map<std::uint8_t, bool>{{0, true}, {1, false}, {2, true}}));
    EXPECT_EQ(d.points[0][2].y, 6.0);
    // Channel 1 reports user calibration as unsupported and its point holds NaN. NaN is unequal
    // even to itself, so this needs isnan rather than a comparison.
    EXPECT_TRUE(std::isnan(d.points[1][0].x));
    EXPECT_EQ(d.points[2][1].x, -1.0);
    EXPECT_EQ(d.raws[0], (bytes{0x10, 0x20}));
    EXPECT_EQ(d.raws[1], (bytes{0x30, 0x40, 0x50}));
    EXPECT_EQ(d.raws[2], (bytes{0x60}));

    std::vector<std::uint8_t> codes;
    for (const auto& r : sent()) {
        codes.push_back(r.b_request);
    }
    // The order shows that each stage finishes all channels before the next begins: one channel
    // count, then three each of chip id, calibration, user calibration and raw, 13 requests in
    // all.
    EXPECT_EQ(codes, (std::vector<std::uint8_t>{0x02, 0x01, 0x01, 0x01, 0x11, 0x11, 0x11, 0x20, 0x20, 0x20, 0x10, 0x10,
                                                0x10}));
    EXPECT_TRUE(proto->started());
    EXPECT_EQ(ctx->active_transfers(), 0u);
    // Every open of the pass was balanced by the post step.
    EXPECT_EQ(handle->open_count(), 0u);
    EXPECT_EQ(bus().open_handles(), 0);
    EXPECT_TRUE(events.empty());
}

// Walks the wrong calls in an order where each refusal must leave the state as it was: the failed
// start and the null handle must not keep the later init from succeeding. Each refusal logs one
// warning, and the repeated start adds no second "started" line.
TEST_F(client_test, lifecycle_refusals) {
    log_capture logs;
    EXPECT_FALSE(proto->start());
    EXPECT_FALSE(proto->init(nullptr));
    EXPECT_TRUE(proto->init(handle));
    EXPECT_FALSE(proto->init(handle));
    EXPECT_TRUE(proto->start());
    EXPECT_FALSE(proto->start());
    EXPECT_EQ(logs.count(warning, "client with serial_number(E012345) is not initialized"), 1u);
    EXPECT_EQ(logs.count(warning, "unable to init client with serial_number(E012345): handle is nullptr"), 1u);
    EXPECT_EQ(logs.count(warning, "client with serial_number(E012345) is already initialized: skipping..."), 1u);
    EXPECT_EQ(logs.count(warning, "client with serial_number(E012345) is already started: skipping..."), 1u);
    EXPECT_EQ(logs.count(info, "client with serial_number(E012345) started"), 1u);
}

// A failure to open the handle is the one failure here that keeps the command: each failed pass
// adds one to the retry count, and a pass that opens the handle sets it back to 0.
TEST_F(client_test, retries_while_the_device_cannot_be_opened) {
    start(proto);
    // The last argument is how many times the fault strikes, so passes one and two fail and the
    // third gets through.
    bus().inject(serial, fault(fault_kind::open_error, std::nullopt, 2));
    proto->send_channel_raw_command(0, 0ms);
    log_capture logs;
    ctx->process_events();
    ctx->process_events();
    EXPECT_EQ(proto->retry_count(), 2u);
    EXPECT_EQ(logs.count(trace, "retry(1/3) for client(E012345)"), 1u);
    EXPECT_EQ(logs.count(trace, "retry(2/3) for client(E012345)"), 1u);
    EXPECT_TRUE(sent().empty());
    ctx->process_events();  // the command stayed pending
    EXPECT_EQ(proto->retry_count(), 0u);
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_TRUE(proto->started());

    // Three failures in a row stop the client after the pass.
    bus().inject(serial, fault(fault_kind::open_error, std::nullopt, 3));
    // The successful open has reset the count, so these failures count 1, 2 and 3 from the start
    // again. Without that reset the first of them would already reach the limit of 3.
    proto->send_channel_raw_command(0, 0ms);
    ctx->process_events();
    ctx->process_events();
    EXPECT_TRUE(events.empty());
    ctx->process_events();
    EXPECT_EQ(logs.count(warning, "max number of retries(3) has been reached for client(E012345)"), 1u);
    EXPECT_EQ(events, (std::vector<std::string>{"unavailable"}));
    EXPECT_FALSE(proto->started());
    EXPECT_FALSE(proto->initialized());
}

// With a limit of 0 the first failed open already reaches it, so no retry is made. The fixture's
// own client is never started here, so the single "unavailable" comes from the strict one.
TEST_F(client_test, zero_retries_stop_at_the_first_failure) {
    auto strict = make_client(0);
    start(strict);
    bus().inject(serial, fault(fault_kind::open_error));
    strict->send_number_channels_command(0ms);
    log_capture logs;
    ctx->process_events();
    EXPECT_EQ(logs.count(warning, "max number of retries(0) has been reached for client(E012345)"), 1u);
    EXPECT_EQ(count("unavailable"), 1u);
}

// Unlike a failed open, a transfer that fails once it is under way is not retried: one pass is
// enough to log the failure and stop the client, although three retries are allowed.
TEST_F(client_test, failures_stop_the_client_after_the_pass) {
    struct row {
        fault f;
        std::string message;
    };
    const row rows[] = {
        {fault(fault_kind::corrupt_check), "unable to get raw for channel(1) for client with serial_number(E012345)"},
        {fault(fault_kind::stall), "unable to get raw for channel(1) for client with serial_number(E012345)"},
        {fault(fault_kind::wrong_echo), "unable to get raw for channel(1) for client with serial_number(E012345)"},
        {fault(fault_kind::disconnect), "unable to get raw for channel(1) for client with serial_number(E012345)"},
        {fault(fault_kind::timeout), "unable to get raw for channel(1) for client with serial_number(E012345)"},
    };
    for (const auto& r : rows) {
        // The rows share one message, so the number of the fault kind is what tells them apart in
        // a failure report.
        SCOPED_TRACE(r.message + std::to_string(static_cast<int>(r.f.kind)));
        SetUp();
        start(proto);
        int raws = 0;
        proto->set_channel_raw_sent_callback([&](std::uint8_t, bytes) { ++raws; });
        bus().inject(serial, r.f);
        proto->send_channel_raw_command(1, 0ms);
        log_capture logs;
        ctx->process_events();
        EXPECT_EQ(raws, 0);
        EXPECT_EQ(logs.count(warning, r.message), 1u);
        EXPECT_EQ(events, (std::vector<std::string>{"unavailable"}));
        EXPECT_FALSE(proto->started());
        EXPECT_EQ(logs.count(info, "client with serial_number(E012345) stopped"), 1u);
        // Nothing more goes out once stopped.
        proto->send_channel_raw_command(1, 0ms);
        const auto before = sent().size();
        ctx->process_events();
        EXPECT_EQ(sent().size(), before);
    }
}

TEST_F(client_test, unplugged_device) {
    startup_driver d;
    d.c = proto;
    d.wire();
    start(proto);
    ctx->process_events();
    ASSERT_EQ(d.raws.size(), 3u);

    // Unplugged between passes: the handle cannot be opened any more.
    bus().unplug(serial);
    proto->send_channel_raw_command(0, 0ms);
    // Each pass fails to open the handle and uses up one retry, so it takes all three passes to
    // reach the limit of 3 and stop.
    for (int i = 0; i < 3; ++i) {
        ctx->process_events();
    }
    EXPECT_EQ(count("unavailable"), 1u);
    EXPECT_FALSE(proto->started());
}

// The loss shows up in the completion of a submitted transfer, not in an open, so the client stops
// in that one pass without going through its retries.
TEST_F(client_test, unplugged_while_a_read_is_in_flight) {
    start(proto);
    proto->send_channel_raw_command(0, 0ms);
    // Makes event handling return early for one pass, which leaves the submitted read without its
    // completion until the next pass.
    bus().fail_handle_events(LIBUSB_ERROR_INTERRUPTED);
    ctx->process_events();  // submitted, not delivered
    ASSERT_EQ(ctx->active_transfers(), 1u);
    bus().unplug(serial);
    log_capture logs;
    ctx->process_events();
    // The log prints the request in decimal: 16 is 0x10, the raw read.
    EXPECT_EQ(logs.count(warning,
                         "Transfer failed with error_name(LIBUSB_TRANSFER_NO_DEVICE) for b_request(16) on "
                         "bus(1) address(2)"),
              1u);
    EXPECT_EQ(count("unavailable"), 1u);
    EXPECT_EQ(ctx->active_transfers(), 0u);
}

TEST_F(client_test, stop_inside_a_pass_waits_for_the_post_step) {
    start(proto);
    bool stopped_in_callback = false;
    proto->set_channel_raw_sent_callback([&](std::uint8_t ch, bytes) {
        // Only channel 0 stops and sends again. Without this test the completion of channel 1
        // would send another command in turn and the pass would keep feeding itself.
        if (ch == 0) {
            proto->stop();
            // Holds started() right after stop(), so true means that the client was still running
            // at that point.
            stopped_in_callback = proto->started();
            proto->send_channel_raw_command(1, 0ms);  // still accepted until the post step
        }
    });
    proto->send_channel_raw_command(0, 0ms);
    ctx->process_events();
    EXPECT_TRUE(stopped_in_callback);
    EXPECT_EQ(sent().size(), 2u);
    EXPECT_EQ(events, (std::vector<std::string>{"unavailable"}));
    // The unavailable callback runs after the pass has been left, so an owner may be told of the
    // stop while no completion is on the stack.
    EXPECT_FALSE(unavailable_in_pass);
    EXPECT_FALSE(proto->started());
}

// A stop with a read in flight is only a request. The next pass delivers the read to its callback
// first and then finishes the stop, hence "raw" before "unavailable".
TEST_F(client_test, stop_outside_a_pass_waits_for_transfers_in_flight) {
    start(proto);
    int raws = 0;
    proto->set_channel_raw_sent_callback([&](std::uint8_t, bytes) {
        ++raws;
        events.push_back("raw");
    });
    proto->send_channel_raw_command(0, 0ms);
    bus().fail_handle_events(LIBUSB_ERROR_INTERRUPTED);
    ctx->process_events();
    proto->stop();
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(proto->started());
    ctx->process_events();
    EXPECT_EQ(events, (std::vector<std::string>{"raw", "unavailable"}));
    EXPECT_FALSE(proto->started());
}

TEST_F(client_test, scheduling_by_due_time_and_slots) {
    start(proto);
    // Later due time runs later, whatever the order of sending.
    using steady = std::chrono::steady_clock;
    // Taken before the commands are sent, so the delayed one falls due no earlier than 30 ms after
    // this moment. A pass that ends before then cannot have found it due.
    const auto sent_at = steady::now();
    proto->send_channel_chip_id_command(0, 30ms);
    proto->send_channel_chip_id_command(1, 0ms);
    proto->send_number_channels_command(0ms);
    // A pass that ends before the delay has passed must not send the delayed
    // command; a loaded machine may stall the thread past it, so that is
    // checked on every pass that does end early enough.
    auto pass_before_due = [&] {
        // The clock is read after the pass: a reading taken before it could call a pass early that
        // had in fact run past the due time.
        ctx->process_events();
        return steady::now() - sent_at < 30ms;
    };
    const bool early = pass_before_due();
    auto wire = sent();
    // A slow first pass may already have sent all three commands, so the exact count of 2 is
    // required only when the pass ended early. The first two entries are the same either way, as
    // channel 1 falls due before channel 0.
    ASSERT_GE(wire.size(), 2u);
    if (early) {
        EXPECT_EQ(wire.size(), 2u);
    }
    EXPECT_EQ(wire[0].b_request, 0x02);  // number channels is visited first
    EXPECT_EQ(wire[1].b_request, 0x01);
    EXPECT_EQ(wire[1].w_value, 1);
    // Bounds the wait so that a command that never goes out fails the size check below instead of
    // hanging the test.
    const auto limit = steady::now() + sorvik::test_support::scaled(10s);
    while (sent().size() < 3u && steady::now() < limit) {
        std::this_thread::sleep_for(1ms);
        if (pass_before_due()) {
            EXPECT_EQ(sent().size(), 2u);
        }
    }
    wire = sent();
    ASSERT_EQ(wire.size(), 3u);
    EXPECT_EQ(wire[2].b_request, 0x01);
    EXPECT_EQ(wire[2].w_value, 0);

    // A slot keeps only the latest value.
    std::vector<int> frc;
    proto->set_zam120_frc_sent_callback([&](int ppm) { frc.push_back(ppm); });
    proto->send_set_zam120_frc_command(400, 0ms);
    // Both values are sent before any pass runs, so 450 replaces 400 in the slot. One write goes
    // out and the callback runs once.
    proto->send_set_zam120_frc_command(450, 0ms);
    ctx->process_events();
    EXPECT_EQ(frc, (std::vector<int>{450}));
    EXPECT_EQ(device->co2.frc_ppm, 450);
}

TEST_F(client_test, commands_sent_inside_a_pass) {
    start(proto);
    bool asc_seen = false;
    proto->set_zam120_asc_received_callback([&](bool) { asc_seen = true; });
    proto->set_channel_raw_sent_callback([&](std::uint8_t, bytes) {
        proto->send_set_zam120_frc_command(800, 0ms);  // at once
        proto->send_get_zam120_asc_command(5ms);       // waits for a later pre step
    });
    proto->send_channel_raw_command(0, 0ms);
    ctx->process_events();
    EXPECT_EQ(device->co2.frc_ppm, 800);
    EXPECT_FALSE(asc_seen);
    // Longer than the 5 ms delay, so the pre step of the next pass finds the stored command due.
    std::this_thread::sleep_for(6ms);
    ctx->process_events();
    EXPECT_TRUE(asc_seen);
}

// The set and the get are sent together, and the get reads back "on" because the set reaches the
// sensor first within the same pass.
TEST_F(client_test, co2_settings) {
    start(proto);
    std::vector<std::string> seen;
    proto->set_zam120_asc_sent_callback([&](bool e) { seen.push_back(e ? "asc on" : "asc off"); });
    proto->set_zam120_asc_received_callback([&](bool e) { seen.push_back(e ? "asc is on" : "asc is off"); });
    proto->set_zam220_kz_sent_callback([&](int ppm) { seen.push_back("kz " + std::to_string(ppm)); });
    proto->send_set_zam120_asc_command(true, 0ms);
    proto->send_get_zam120_asc_command(0ms);
    proto->send_set_zam220_kz_command(220000, device->config.kz_write_guard, 0ms);
    ctx->process_events();
    // Set before get, as the pre step visits them.
    EXPECT_EQ(seen, (std::vector<std::string>{"asc on", "asc is on", "kz 220000"}));
    EXPECT_EQ(device->co2.kz_ppm, 220000);

    // A kz write with the wrong guard is refused by the sensor.
    log_capture logs;
    proto->send_set_zam220_kz_command(1000, 0x0001, 0ms);
    ctx->process_events();
    EXPECT_EQ(logs.count(warning, "unable to set zam220 kz for client with serial_number(E012345)"), 1u);
    EXPECT_EQ(count("unavailable"), 1u);
}

// This write reports failure through its callback's ok argument and leaves the client running, so
// the callback can send the replacement command. With delay 0 that runs in the same pass, which
// gives both entries after one process_events().
TEST_F(client_test, legacy_write_failure_keeps_the_client_and_falls_back) {
    start(proto);
    std::vector<std::string> seen;
    proto->set_legacy_user_calibration_sent_callback([&](bool ok, std::uint8_t ch, std::uint8_t point) {
        seen.push_back("legacy " + std::to_string(ok) + " " + std::to_string(ch) + " " + std::to_string(point));
        if (!ok) {
            proto->send_set_user_calibration_points_command(ch, point, 1.0, 2.0, 0ms);
        }
    });
    proto->set_user_calibration_points_sent_callback([&](bool ok, std::uint8_t ch, std::uint8_t point) {
        seen.push_back("points " + std::to_string(ok) + " " + std::to_string(ch) + " " + std::to_string(point));
    });
    // The fault is tied to request 0x21, the legacy write, which the log prints as 33.
    bus().inject(serial, fault(fault_kind::timeout, 0x21));
    log_capture logs;
    proto->send_set_legacy_user_calibration_command(2, 1, 1.0, 2.0, 0ms);
    ctx->process_events();
    EXPECT_EQ(seen, (std::vector<std::string>{"legacy 0 2 1", "points 1 2 1"}));
    EXPECT_TRUE(proto->started());
    // The first legacy write went out with its transfer messages silenced.
    EXPECT_EQ(logs.count(warning, "Transfer timed out for b_request(33) on bus(1) address(2)"), 0u);

    // Later legacy writes log them.
    bus().inject(serial, fault(fault_kind::timeout, 0x21));
    proto->send_set_legacy_user_calibration_command(2, 1, 1.0, 2.0, 0ms);
    ctx->process_events();
    EXPECT_EQ(logs.count(warning, "Transfer timed out for b_request(33) on bus(1) address(2)"), 1u);
}

// A failed coefficient write stops the client, in contrast to the legacy write. The value 0.25 has
// an exact binary form, so it can be compared with == after the trip to the device.
TEST_F(client_test, coefficient_write_and_its_failure) {
    start(proto);
    std::vector<std::pair<int, int>> coeffs;
    proto->set_user_calibration_coeffs_sent_callback(
        [&](std::uint8_t ch, std::uint8_t index) { coeffs.emplace_back(ch, index); });
    proto->send_set_user_calibration_coeffs_command(1, 2, 0.25, 0ms);
    ctx->process_events();
    EXPECT_EQ(coeffs, (std::vector<std::pair<int, int>>{{1, 2}}));
    EXPECT_EQ(device->config.channels[1].coeffs[2], 0.25);

    bus().inject(serial, fault(fault_kind::stall, 0x23));
    log_capture logs;
    proto->send_set_user_calibration_coeffs_command(1, 0, 0.25, 0ms);
    ctx->process_events();
    EXPECT_EQ(logs.count(warning,
                         "unable to set user calibration coeffs for channel(1) for client with "
                         "serial_number(E012345)"),
              1u);
    EXPECT_EQ(count("unavailable"), 1u);
}

// A transfer that cannot be submitted is not treated like a failed open: the first refusal stops
// the client, with no retry.
TEST_F(client_test, refused_request_stops_the_client_silently) {
    start(proto);
    bus().inject(serial, fault(fault_kind::submit_error));
    proto->send_channel_raw_command(0, 0ms);
    ctx->process_events();
    EXPECT_EQ(count("unavailable"), 1u);

    // An index the write refuses also ends in a stop.
    SetUp();
    start(proto);
    proto->send_set_user_calibration_points_command(0, 3, 1.0, 2.0, 0ms);
    ctx->process_events();
    EXPECT_EQ(count("unavailable"), 1u);
}

// The device drops off the bus as part of the reset, yet the command counts as sent: its callback
// runs first, and the stop follows in the same pass.
TEST_F(client_test, reset_succeeds_then_stops) {
    start(proto);
    std::vector<std::string> order;
    proto->set_reset_sent_callback([&] { order.push_back("reset sent"); });
    // Replaces the callback set by make_client, so both steps land in one list and their order can
    // be compared.
    proto->set_unavailable_callback([&] { order.push_back("unavailable"); });
    device->config.reset_disconnects = true;
    proto->send_reset_command(0ms);
    ctx->process_events();
    EXPECT_EQ(order, (std::vector<std::string>{"reset sent", "unavailable"}));
    EXPECT_EQ(device->resets, 1u);
}

TEST_F(client_test, restart_after_shutdown_keeps_callbacks) {
    int raws = 0;
    proto->set_channel_raw_sent_callback([&](std::uint8_t, bytes) { ++raws; });
    start(proto);
    proto->stop();
    // With no pass running and nothing in flight, stop() finishes before it returns, so no
    // process_events() is needed first.
    EXPECT_EQ(count("unavailable"), 1u);
    proto->send_channel_raw_command(0, 0ms);  // ignored while shut down
    ctx->process_events();
    EXPECT_TRUE(sent().empty());
    start(proto);
    proto->send_channel_raw_command(0, 0ms);
    ctx->process_events();
    EXPECT_EQ(raws, 1);
}

TEST_F(client_test, destroying_a_started_client_shuts_it_down_once) {
    int unavailable = 0;
    {
        // Made directly rather than through ctx->create, so the context does not keep it and the
        // reset below drops the last reference and runs the destructor.
        auto lone = std::make_shared<client>(ctx, 50ms, "F000001", 3);
        lone->set_unavailable_callback([&] { ++unavailable; });
        ASSERT_TRUE(lone->init(handle));
        ASSERT_TRUE(lone->start());
        log_capture logs;
        lone.reset();
        EXPECT_EQ(logs.count(info, "client with serial_number(F000001) stopped"), 1u);
    }
    EXPECT_EQ(unavailable, 1);
}

// A refused empty callback must leave the one set before in place, which is why ready still counts
// 1 after the start.
TEST_F(client_test, empty_callbacks_are_refused) {
    int ready = 0;
    proto->set_ready_callback([&] { ++ready; });
    log_capture logs;
    proto->set_ready_callback({});
    proto->set_zam220_kz_sent_callback({});
    proto->set_channel_raw_sent_callback({});
    EXPECT_EQ(logs.count(warning, "unable to set ready callback: callback is nullptr"), 1u);
    EXPECT_EQ(logs.count(warning, "unable to set zam220 kz sent callback: callback is nullptr"), 1u);
    EXPECT_EQ(logs.count(warning, "unable to set channel raw sent callback: callback is nullptr"), 1u);
    start(proto);
    EXPECT_EQ(ready, 1);
}

}  // namespace
}  // namespace sorvik::protocol::usb::testing
