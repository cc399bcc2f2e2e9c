// Device commands on whole simulated sensors: user-calibration writes as the
// sensor receives them and as later patches show them, and the CO2 sensor
// settings with their range and support checks and the kz write guard.

#include <gtest/gtest.h>

#include <sorvik/protocol/definitions.hpp>

#include "usb_manager_support.hpp"

namespace sorvik::device::usb::testing {
namespace {

namespace units = sorvik::protocol::units;
using sorvik::protocol::point;

// (channel, point) of every committed point write; coefficient commits carry 0x80 | index.
std::vector<std::pair<int, int>> commits(const std::vector<sorvik::usb_sim::transfer_record>& records) {
    std::vector<std::pair<int, int>> out;
    for (const auto& r : records) {
        // A commit is recognised by its index 0xFFFF; transfers with another index are left out.
        // The high byte of the value is the channel and the low byte the point, so 0x0182 becomes
        // {1, 0x82}, the third coefficient of channel 1. Order is kept, which lets the tests check
        // write order as well as content.
        if (r.w_index == 0xFFFF) {
            out.emplace_back(r.w_value >> 8, r.w_value & 0xFF);
        }
    }
    return out;
}

// Gives each test a started weather sensor client with an empty transfer record. Tests drive the
// client through c and check the result on two sides: the simulated sensor's own state, and the
// documents held by the vault.
class user_calibration : public client_fixture {
protected:
    void SetUp() override {
        client_fixture::SetUp();
        // plug returns a reference to the simulated sensor; it is kept as a pointer because a
        // reference member could not be bound this late. Tests see through it what the device has
        // really stored.
        sensor = &bus().plug(weather_sensor(serial));
        c = ready_client(serial);
        // Becoming ready causes traffic of its own. Without this the checks on sent requests would
        // also count what startup sent.
        bus().clear_transfers();
    }

    // Index 1 here is the same channel number that shows up as the first half of the commit pairs
    // for temperature.
    sorvik::usb_sim::channel& temperature() { return sensor->config.channels[1]; }

    static constexpr const char* serial = "E300001";
    sorvik::usb_sim::device_state* sensor = nullptr;
    std::shared_ptr<client> c;
};

TEST_F(user_calibration, one_point_is_written_with_the_legacy_request_and_read_back_by_the_next_poll) {
    // A true result means the request was accepted, not that the sensor has it: the write is still
    // in progress until pump has run the transfers.
    ASSERT_TRUE(c->set_user_calibration_one_point("temperature", units::celsius, {point(20.0, 22.0)}));
    EXPECT_TRUE(c->user_calibration_write_in_progress());
    pump();
    EXPECT_FALSE(c->user_calibration_write_in_progress());
    // One point was given, yet all three point slots are committed. The unused ones are written as
    // NaN, so points left from an earlier calibration cannot stay active.
    EXPECT_EQ(commits(sent(serial, 0x21)), (std::vector<std::pair<int, int>>{{1, 0}, {1, 1}, {1, 2}}));
    EXPECT_TRUE(sent(serial, 0x23).empty());
    // The six values are x and y pairs in point order: [0] and [1] are the first point, [2] to [5]
    // the two unset ones.
    const auto& stored = *temperature().user_points;
    EXPECT_EQ(stored[0], 20.0);
    EXPECT_EQ(stored[1], 22.0);
    EXPECT_TRUE(std::isnan(stored[2]) && std::isnan(stored[5]));

    poll(*c);
    const auto& channel = vault->stored_exhaustive[serial]["channels"]["temperature"];
    EXPECT_EQ(channel["user_calibration"]["points"][0], (json{{"x", 20.0}, {"y", 22.0}}));
    // The uncalibrated reading is 25.0 and the single point shifts by y - x = 22 - 20 = 2, which
    // gives 27.0.
    EXPECT_NEAR(channel["value"]["magnitude"].get<double>(), 27.0, 1e-3);
}

TEST_F(user_calibration, a_sensor_refusing_the_legacy_request_gets_points_and_coefficients) {
    // The stall makes the sensor refuse request 0x21, which is what moves the client over to 0x23.
    bus().inject(serial, sorvik::usb_sim::fault(sorvik::usb_sim::fault_kind::stall, 0x21));
    ASSERT_TRUE(
        c->set_user_calibration_two_points("temperature", units::celsius, {point(20.0, 21.0), point(30.0, 33.0)}));
    pump();
    // The refusal is remembered as a change of write style and is not treated as a lost device, so
    // the client stays started.
    EXPECT_FALSE(c->use_legacy_write());
    EXPECT_TRUE(c->started());
    // The newer request commits the three points first and then three coefficients, whose point
    // byte has the top bit set: 0x80, 0x81, 0x82.
    EXPECT_EQ(commits(sent(serial, 0x23)),
              (std::vector<std::pair<int, int>>{{1, 0}, {1, 1}, {1, 2}, {1, 0x80}, {1, 0x81}, {1, 0x82}}));
    // Line through (20, 21) and (30, 33): y = -3 + 1.2 x.
    EXPECT_NEAR(*temperature().coeffs[0], -3.0, 1e-9);
    EXPECT_NEAR(*temperature().coeffs[1], 1.2, 1e-9);
    // Two points fix a straight line, so the coefficient of the squared term has to be zero.
    EXPECT_NEAR(*temperature().coeffs[2], 0.0, 1e-9);

    // Later writes keep the newer requests.
    bus().clear_transfers();
    ASSERT_TRUE(c->set_user_calibration_one_point("temperature", units::celsius, {point(20.0, 22.0)}));
    pump();
    EXPECT_TRUE(sent(serial, 0x21).empty());
    // One point gives a pure offset: y = 2 + 1 x, from 22 - 20 = 2 with the slope held at 1. These
    // values also replace the -3 and 1.2 of the previous fit.
    EXPECT_NEAR(*temperature().coeffs[0], 2.0, 1e-9);
    EXPECT_NEAR(*temperature().coeffs[1], 1.0, 1e-9);
}

TEST_F(user_calibration, clear_writes_unset_points_on_every_supporting_channel) {
    // No channel is named, so the client picks the channels itself: 1 and 2 are written and the
    // others are left alone.
    ASSERT_TRUE(c->clear_user_calibration());
    pump();
    EXPECT_EQ(commits(sent(serial, 0x21)),
              (std::vector<std::pair<int, int>>{{1, 0}, {1, 1}, {1, 2}, {2, 0}, {2, 1}, {2, 2}}));
    for (const double v : *temperature().user_points) {
        EXPECT_TRUE(std::isnan(v));
    }
    poll(*c);
    const auto& channel = vault->stored_exhaustive[serial]["channels"]["temperature"];
    // JSON has no NaN, so an unset point appears as null in the document.
    EXPECT_TRUE(channel["user_calibration"]["points"][0]["x"].is_null());
    EXPECT_NEAR(channel["value"]["magnitude"].get<double>(), 25.0, 1e-3);
}

TEST_F(user_calibration, points_in_another_unit_of_the_category_are_converted_before_writing) {
    // The channel works in Celsius: (68.0 - 32) * 5 / 9 = 20 and (71.6 - 32) * 5 / 9 = 22. Both x
    // and y must be converted, or the offset would be wrong.
    ASSERT_TRUE(c->set_user_calibration_one_point("temperature", units::fahrenheit, {point(68.0, 71.6)}));
    pump();
    EXPECT_NEAR((*temperature().user_points)[0], 20.0, 1e-9);
    EXPECT_NEAR((*temperature().user_points)[1], 22.0, 1e-9);
}

TEST_F(user_calibration, refused_requests_write_nothing) {
    sorvik::test_support::log_capture log;
    struct refusal {
        std::function<bool()> request;
        std::string warning;
    };
    // The cases cover a unit of another category, an unknown name, a channel without calibration
    // support, and points that cannot be fitted. Note that dew_point gets the same "not found"
    // warning as a made-up name, although a pressure channel gets the more specific one.
    const std::vector<refusal> cases{
        {[&] { return c->set_user_calibration_one_point("temperature", units::pascal, {point(1.0, 2.0)}); },
         "client with serial_number(E300001) failed to convert point 0 for channel_name(temperature)"},
        {[&] { return c->set_user_calibration_one_point("nonexistent", units::celsius, {point(1.0, 2.0)}); },
         "client with serial_number(E300001) channel_name(nonexistent) not found: skipping..."},
        {[&] { return c->set_user_calibration_one_point("dew_point", units::celsius, {point(1.0, 2.0)}); },
         "client with serial_number(E300001) channel_name(dew_point) not found: skipping..."},
        {[&] { return c->set_user_calibration_one_point("atmospheric_pressure", units::pascal, {point(1.0, 2.0)}); },
         "client with serial_number(E300001) channel_name(atmospheric_pressure) does not support user calibration: "
         "skipping..."},
        // Two points with the same x give no finite line.
        {[&] {
             // The slope would be (25 - 21) / (20 - 20), a division by zero.
             return c->set_user_calibration_two_points("temperature", units::celsius,
                                                       {point(20.0, 21.0), point(20.0, 25.0)});
         },
         "client with serial_number(E300001) user calibration points for channel_name(temperature) give no finite "
         "fit: skipping..."},
        {[&] {
             // With an infinite x the offset 1 - infinity is not finite either, so the fit check
             // also covers a single point.
             return c->set_user_calibration_one_point("temperature", units::celsius,
                                                      {point(std::numeric_limits<double>::infinity(), 1.0)});
         },
         "client with serial_number(E300001) user calibration points for channel_name(temperature) give no finite "
         "fit: skipping..."},
    };
    for (const auto& one : cases) {
        // The log keeps growing and the last two cases share one warning text, so the check is on
        // the increase and not on the total.
        const auto before = count_message(log, one.warning);
        EXPECT_FALSE(one.request()) << one.warning;
        EXPECT_EQ(count_message(log, one.warning), before + 1) << one.warning;
    }
    // Gives a write that was queued in spite of the false result the chance to reach the bus, so
    // that the empty checks below mean something.
    pump();
    EXPECT_TRUE(sent(serial, 0x21).empty());
    EXPECT_TRUE(sent(serial, 0x23).empty());
    EXPECT_FALSE(c->user_calibration_write_in_progress());
}

TEST_F(user_calibration, requests_wait_for_the_running_pass_and_polls_wait_for_the_writes) {
    sorvik::test_support::log_capture log;
    // Without a pump the pass stays in flight, which is the state the next two requests have to
    // wait behind.
    c->get_data();
    ASSERT_TRUE(c->getting_data());
    ASSERT_TRUE(c->set_user_calibration_one_point("temperature", units::celsius, {point(20.0, 21.0)}));
    // There is one pending slot per channel: this request replaces the one before it. Both calls
    // return true, so true does not promise that those points are ever written.
    ASSERT_TRUE(c->set_user_calibration_one_point("temperature", units::celsius, {point(20.0, 23.0)}));
    EXPECT_EQ(count_message(log,
                            "client with serial_number(E300001) discarding previous pending set_user_calibration "
                            "for channel_name(temperature)"),
              1u);
    EXPECT_FALSE(c->user_calibration_write_in_progress());
    EXPECT_TRUE(sent(serial, 0x21).empty());

    const auto updates_before = vault->updates.size();
    pump();
    // The pass ended, then only the second request was written.
    EXPECT_EQ(vault->updates.size(), updates_before + 1);
    // Three commits are one request's three point slots; writing both requests would give six.
    EXPECT_EQ(commits(sent(serial, 0x21)).size(), 3u);
    EXPECT_EQ((*temperature().user_points)[1], 23.0);

    // While idle a request starts writing at once; a poll meanwhile runs after it.
    ASSERT_TRUE(c->set_user_calibration_one_point("temperature", units::celsius, {point(20.0, 21.0)}));
    ASSERT_TRUE(c->user_calibration_write_in_progress());
    // The poll is put off, not refused: no update arrives until pump has finished the writes.
    c->get_data();
    EXPECT_EQ(count_message(log,
                            "client with serial_number(E300001) set_user_calibration is in progress: requesting "
                            "get_data after..."),
              1u);
    EXPECT_EQ(vault->updates.size(), updates_before + 1);
    pump();
    // The record was not cleared in between, so this is 3 from the first write plus 3 from the
    // second.
    EXPECT_EQ(commits(sent(serial, 0x21)).size(), 6u);
    EXPECT_EQ(vault->updates.size(), updates_before + 2);
    // 25 + (21 - 20) = 26. A poll that ran before the write would still show the old offset of 3,
    // that is 28.
    EXPECT_NEAR(vault->stored[serial]["channels"]["temperature"]["value"]["magnitude"].get<double>(), 26.0, 1e-3);
}

TEST_F(user_calibration, writes_dropped_by_a_reset_leave_a_warning) {
    sorvik::test_support::log_capture log;
    c->get_data();
    ASSERT_TRUE(c->set_user_calibration_one_point("temperature", units::celsius, {point(20.0, 21.0)}));
    // The request is still waiting behind the running pass here, so stop has to discard it, and
    // the warning is the trace that it was lost.
    c->stop();
    EXPECT_EQ(count_message(log,
                            "client with serial_number(E300001) dropping unwritten user calibration for "
                            "channels(temperature)"),
              1u);
    pump();
    EXPECT_TRUE(sent(serial, 0x21).empty());
}

// ---------------------------------------------------------------------------
// CO2 sensor settings
// ---------------------------------------------------------------------------

using co2_settings = client_fixture;

TEST_F(co2_settings, zam120_asc_is_null_until_read_and_follows_the_sensor) {
    sorvik::test_support::log_capture log;
    auto& sensor = bus().plug(zam120_sensor("E400001"));
    auto c = ready_client("E400001");
    const auto& added = vault->adds.at(0).exhaustive_device["channels"]["co2"];
    // The member exists from the start, as null, because a later patch can replace a value only at
    // a path the added document already has.
    ASSERT_TRUE(added.contains("asc_enabled"));
    EXPECT_TRUE(added["asc_enabled"].is_null());
    EXPECT_FALSE(vault->adds.at(0).device["channels"]["co2"].contains("asc_enabled"));

    poll(*c);  // reads asc (off)
    poll(*c);  // publishes it
    EXPECT_EQ(vault->stored_exhaustive["E400001"]["channels"]["co2"]["asc_enabled"], false);

    c->set_asc(true);
    pump();
    EXPECT_TRUE(sensor.co2.asc_enabled);
    EXPECT_EQ(count_message(log, "zam120 asc(true) has been set for serial(E400001)"), 1u);
    // Two polls again: the first reads the setting back from the sensor, the second publishes what
    // was read.
    poll(*c);
    poll(*c);
    EXPECT_EQ(vault->stored_exhaustive["E400001"]["channels"]["co2"]["asc_enabled"], true);

    // Re-plugged: unknown again until the first read.
    c->stop();
    // The sensor itself still has asc on, so the null below shows that the client forgets its
    // cached value and does not carry it into the new add.
    ASSERT_TRUE(start(*c, "E400001"));
    pump();
    EXPECT_TRUE(vault->adds.back().exhaustive_device["channels"]["co2"]["asc_enabled"].is_null());
}

TEST_F(co2_settings, frc_is_sent_only_within_its_range) {
    sorvik::test_support::log_capture log;
    auto& sensor = bus().plug(zam120_sensor("E400002"));
    auto c = ready_client("E400002");
    // Both limits and their outer neighbours, so an off-by-one in either comparison is caught.
    for (const int ppm : {399, 400, 2000, 2001}) {
        // Without the reset, the refused 2001 would still find the 2000 stored by the round before
        // it.
        sensor.co2.frc_ppm.reset();
        c->set_frc(ppm);
        pump();
        const bool in_range = ppm >= 400 && ppm <= 2000;
        EXPECT_EQ(sensor.co2.frc_ppm.has_value(), in_range) << ppm;
        if (in_range) {
            EXPECT_EQ(*sensor.co2.frc_ppm, ppm);
            EXPECT_EQ(count_message(log, fmt::format("zam120 frc({}) has been set for serial(E400002)", ppm)), 1u);
        } else {
            EXPECT_EQ(count_message(log, fmt::format("client with serial_number(E400002) frc value({}) out of range "
                                                     "[400, 2000]: skipping...",
                                                     ppm)),
                      1u);
        }
    }
}

TEST_F(co2_settings, kz_is_sent_behind_the_configured_write_guard_and_within_its_range) {
    sorvik::test_support::log_capture log;
    auto& sensor = bus().plug(zam220_sensor("E400003"));
    auto c = ready_client("E400003", std::uint16_t{0x5A5A});
    // 220000 does not fit in 16 bits: cut to its low 16 bits it would arrive as 23392, and the
    // stored value below would not match.
    for (const int ppm : {-1, 0, 1000, 220000, 220001}) {
        sensor.co2.kz_ppm.reset();
        c->set_kz(ppm);
        pump();
        const bool in_range = ppm >= 0 && ppm <= 220000;
        EXPECT_EQ(sensor.co2.kz_ppm.has_value(), in_range) << ppm;
        if (in_range) {
            EXPECT_EQ(*sensor.co2.kz_ppm, ppm);
            EXPECT_EQ(count_message(log, fmt::format("zam220 kz({}) has been set for serial(E400003)", ppm)), 1u);
        } else {
            EXPECT_EQ(count_message(log, fmt::format("client with serial_number(E400003) kz ppm({}) out of range "
                                                     "[0, 220000]: skipping...",
                                                     ppm)),
                      1u);
        }
    }
    // Neither the refusals nor the guarded writes may end the client.
    EXPECT_TRUE(c->started());
}

TEST_F(co2_settings, kz_without_a_configured_write_guard_sends_nothing) {
    sorvik::test_support::log_capture log;
    auto& sensor = bus().plug(zam220_sensor("E400004"));
    auto c = ready_client("E400004");
    // Drops the startup traffic, so the two request checks below see just what set_kz caused.
    bus().clear_transfers();
    c->set_kz(1000);
    pump();
    EXPECT_EQ(count_message(log, "kz write guard is not configured"), 1u);
    EXPECT_TRUE(sent("E400004", 0xFE).empty());
    EXPECT_TRUE(sent("E400004", 0xFA).empty());
    EXPECT_FALSE(sensor.co2.kz_ppm.has_value());
    EXPECT_TRUE(c->started());
    // Polling goes on as usual after the refused setting and publishes one update.
    poll(*c);
    EXPECT_EQ(vault->updates.size(), 1u);
}

TEST_F(co2_settings, settings_a_model_lacks_are_refused) {
    sorvik::test_support::log_capture log;
    bus().plug(zam120_sensor("E400005"));
    bus().plug(zam220_sensor("E400006"));
    // Both clients get a write guard, so the kz refusal comes from the model's missing support and
    // not from a missing guard.
    auto zam120 = ready_client("E400005", std::uint16_t{0x5A5A});
    auto zam220 = ready_client("E400006", std::uint16_t{0x5A5A});
    bus().clear_transfers();
    zam220->set_asc(true);
    zam220->set_frc(500);
    zam120->set_kz(1000);
    zam220->request_asc();
    pump();
    // Two warnings, one from set_asc and one from request_asc: reading the setting is checked like
    // writing it.
    EXPECT_EQ(count_message(log, "client with serial_number(E400006) has no asc support: skipping..."), 2u);
    EXPECT_EQ(count_message(log, "client with serial_number(E400006) has no frc support: skipping..."), 1u);
    EXPECT_EQ(count_message(log, "client with serial_number(E400005) has no kz support: skipping..."), 1u);
    EXPECT_TRUE(bus().transfers().empty());
    // The ZAM220's internal channels are kept out of the plain document.
    const auto& plain = vault->adds.at(1).device;
    EXPECT_FALSE(plain["channels"].contains("internal_temperature"));
    EXPECT_TRUE(vault->adds.at(1).exhaustive_device["channels"].contains("internal_temperature"));
    // The list is compared whole, so an extra channel or a different order fails too.
    EXPECT_EQ(plain["channel_list"], (json{"co2_filtered", "co2_instant"}));
}

TEST_F(co2_settings, settings_before_ready_are_dropped) {
    auto& sensor = bus().plug(zam120_sensor("E400007"));
    // make_client is used instead of ready_client because the settings must be sent after start
    // but before any pump, while the client is not ready yet.
    auto c = make_client("E400007");
    ASSERT_TRUE(start(*c, "E400007"));
    c->set_frc(500);
    c->set_asc(true);
    pump();
    EXPECT_TRUE(c->ready());
    // Becoming ready does not bring the settings back: they were dropped and not queued, unlike a
    // calibration request made during a pass.
    EXPECT_FALSE(sensor.co2.frc_ppm.has_value());
    EXPECT_FALSE(sensor.co2.asc_enabled);
}

}  // namespace
}  // namespace sorvik::device::usb::testing
