// A device client driving whole simulated sensors: the initialisation chain,
// the first add with its four documents, update patches, conversion and user
// calibration of readings, unplugging, restarting and malformed sensors.

#include <cmath>

#include <gtest/gtest.h>

#include <sorvik/protocol/definitions.hpp>

#include "usb_manager_support.hpp"

namespace sorvik::device::usb::testing {
namespace {

namespace units = sorvik::protocol::units;

using client_lifecycle = client_fixture;

// The vault stands in for the receiver: it records adds, updates and removes, so the test can
// follow one sensor from the single add through three polls without a second add.
TEST_F(client_lifecycle, weather_sensor_is_added_with_its_documents_and_updated_by_each_poll) {
    bus().plug(weather_sensor("E100001"));
    auto c = ready_client("E100001");

    ASSERT_EQ(vault->adds.size(), 1u);
    const auto& add = vault->adds.front();
    EXPECT_EQ(add.serial, "E100001");
    EXPECT_EQ(add.interface, "usbvarek");
    EXPECT_EQ(add.model, "USB-WEN200/v1");
    EXPECT_EQ(add.device["info"]["vendor"], "Sorvik technologies inc.");
    EXPECT_EQ(add.device["connections"]["usb"]["vendor_id"], "289B");
    EXPECT_EQ(add.device["connections"]["usb"]["product_id"], "0420");
    EXPECT_EQ(add.device["config"]["protocol"]["usb"], true);
    EXPECT_EQ(add.device["config"]["protocol"]["vcp"], false);
    EXPECT_TRUE(add.device["connections"]["vcp"].is_null());
    // The order matters as well as the names. The first three are measured by the sensor, and the
    // last four are the virtual channels computed from them, which agrees with the three values
    // and four virtual channels counted in later tests.
    EXPECT_EQ(add.device["channel_list"], (json{"atmospheric_pressure", "temperature", "relative_humidity", "dew_point",
                                                "humidex", "heat_index", "altitude"}));
    EXPECT_TRUE(add.product.contains("channels"));
    EXPECT_EQ(add.exhaustive_product["channels"]["temperature"]["details"]["has_user_calibration"], true);
    EXPECT_EQ(add.exhaustive_product["channels"]["atmospheric_pressure"]["details"]["has_user_calibration"], false);

    const auto& channels = add.exhaustive_device["channels"];
    // MS5611 with the datasheet's words; the pressure channel has no user calibration.
    EXPECT_EQ(channels["atmospheric_pressure"]["value"]["magnitude"], 100009);
    // A channel that cannot be user calibrated carries an explicit null instead of leaving the key
    // out, and the virtual dew point below follows the same rule.
    EXPECT_TRUE(channels["atmospheric_pressure"]["user_calibration"].is_null());
    // One user point (25 -> 26) lifts the reading by one degree.
    EXPECT_NEAR(channels["temperature"]["uncalibrated_value"]["magnitude"].get<double>(), 25.0, 1e-3);
    EXPECT_NEAR(channels["temperature"]["value"]["magnitude"].get<double>(), 26.0, 1e-3);
    EXPECT_EQ(channels["temperature"]["user_calibration"]["points"][0], (json{{"x", 25.0}, {"y", 26.0}}));
    EXPECT_EQ(channels["temperature"]["period_ms"], 100);
    EXPECT_FALSE(channels["temperature"].contains("asc_enabled"));
    EXPECT_TRUE(channels["dew_point"]["user_calibration"].is_null());
    // Dew point is computed, so a range is checked rather than one number: at 50 %RH it is about
    // 13.9 degC for a 25 degC reading and about 14.8 degC for 26 degC, and both fall inside.
    EXPECT_GT(channels["dew_point"]["value"]["magnitude"].get<double>(), 13.0);
    EXPECT_LT(channels["dew_point"]["value"]["magnitude"].get<double>(), 15.0);
    EXPECT_GT(channels["altitude"]["value"]["magnitude"].get<double>(), 100.0);

    for (int i = 0; i < 3; ++i) {
        poll(*c);
    }
    // One update per poll is expected even though the simulated raw readings have not been changed
    // since the add.
    ASSERT_EQ(vault->updates.size(), 3u);
    for (const auto& u : vault->updates) {
        EXPECT_EQ(u.serial, "E100001");
        EXPECT_EQ(u.interface, "usbvarek");
        for (const auto& op : u.exhaustive_patch) {
            // After the add, the shape of the document is fixed. An add or remove operation here
            // would mean that a poll had changed the set of keys.
            EXPECT_EQ(op["op"], "replace");
        }
    }
    // The patches applied to the stored documents (the recorder throws otherwise).
    EXPECT_NEAR(vault->stored["E100001"]["channels"]["temperature"]["value"]["magnitude"].get<double>(), 26.0, 1e-3);
    EXPECT_TRUE(vault->removes.empty());
}

TEST_F(client_lifecycle, a_changed_reading_arrives_converted_and_calibrated) {
    // The reference returned by plug is kept because changing its config is how the test alters
    // what the running sensor answers.
    auto& sensor = bus().plug(weather_sensor("E100002"));
    auto c = ready_client("E100002");
    // The table is indexed by the category of a unit, not by the unit itself, so this one entry
    // switches every temperature. It is set after the client is ready, so the next poll has to
    // pick it up.
    vault->user_units[static_cast<int>(sorvik::protocol::category_of_unit(units::celsius))] = units::fahrenheit;

    sensor.config.channels[1].raw = sht31_raw(30.0);
    poll(*c);
    ASSERT_FALSE(vault->updates.empty());
    const auto& stored = vault->stored_exhaustive["E100002"]["channels"]["temperature"];
    // 30 degC read, +1 by the user point, shown in degF.
    EXPECT_NEAR(stored["uncalibrated_value"]["magnitude"].get<double>(), 86.0, 1e-2);
    // Calibration comes before conversion: 30 + 1 = 31 degC, and 31 * 9 / 5 + 32 = 87.8. Adding
    // the one degree after conversion would give 86 + 1 = 87.0 and fail.
    EXPECT_NEAR(stored["value"]["magnitude"].get<double>(), 87.8, 1e-2);
    EXPECT_EQ(stored["value"]["unit"], "°F");
    // One set point: the unset ones defeat the conversion, so the points stay in degC.
    EXPECT_EQ(stored["user_calibration"]["points"][0]["x"], 25.0);
    EXPECT_EQ(stored["user_calibration"]["unit"], "°C");

    // The shorter patch is checked on its own, since the stored document above is the exhaustive
    // one. The operation replaces the whole value object, so the magnitude is read from inside it.
    const auto& patch = vault->updates.back().patch;
    const auto op = std::find_if(patch.begin(), patch.end(),
                                 [](const json& o) { return o["path"] == "/channels/temperature/value"; });
    // This has to stop the test, because the next line dereferences the iterator.
    ASSERT_NE(op, patch.end());
    EXPECT_NEAR((*op)["value"]["magnitude"].get<double>(), 87.8, 1e-2);
}

TEST_F(client_lifecycle, each_point_set_is_fitted_once_and_one_that_cannot_be_fitted_is_warned_about_once) {
    // The device reports its points on every poll; the fit is redone only
    // when they change. Two points with one x give no finite correction: the
    // reading stays uncalibrated, with one warning per such set, not per poll.
    struct step {
        // Three calibration points laid flat as x0, y0, x1, y1, x2, y2, with NaN in both places of
        // a point that is not set.
        std::array<double, 6> points;
        double expected;  // degC, for a 30 degC reading
    };
    // Worked for a reading of 30: one point gives an offset, 30 + 1 = 31. Points (20, 21) and (30,
    // 32) give a slope of 1.1 and 21 + 1.1 * 10 = 32. The identity set gives 30. The two sets with
    // x = 25 twice cannot be fitted and also give 30. The last step repeats the second after other
    // sets came between, so it must be warned about again.
    const std::vector<step> steps{
        {{25.0, 26.0, nan, nan, nan, nan}, 31.0},   {{25.0, 26.0, 25.0, 27.0, nan, nan}, 30.0},
        {{20.0, 21.0, 30.0, 32.0, nan, nan}, 32.0}, {{10.0, 10.0, 20.0, 20.0, 40.0, 40.0}, 30.0},
        {{25.0, 26.0, 25.0, 27.0, nan, nan}, 30.0},
    };
    // More than one poll per step is what tells the two behaviours apart: a warning on each poll
    // would count six per bad set instead of one.
    constexpr int polls_per_step = 6;
    auto& sensor = bus().plug(weather_sensor("E100009"));
    sensor.config.channels[1].raw = sht31_raw(30.0);
    sorvik::test_support::log_capture log;
    auto c = ready_client("E100009");
    const auto degenerate = [&log] { return log.count_containing("no finite correction"); };
    const auto same_x = [&log] { return log.count_containing("x1 and x0 are nearly identical"); };
    std::size_t bad_sets = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        sensor.config.channels[1].user_points = steps[i].points;
        // Indexes 0 and 2 are the x values of the first two points. Only the second and the fifth
        // step have them set and equal.
        bad_sets += std::isfinite(steps[i].points[2]) && steps[i].points[0] == steps[i].points[2] ? 1 : 0;
        for (int p = 0; p < polls_per_step; ++p) {
            poll(*c);
            // Checked before index 1, the temperature channel, is read below.
            ASSERT_EQ(c->values().size(), 3u);
            EXPECT_NEAR(c->values()[1].to_double(), steps[i].expected, 1e-2);
            // The raw side must stay at 30 whatever points are set, so a calibration applied to
            // the wrong table would show here.
            EXPECT_NEAR(c->uncalibrated_values()[1].to_double(), 30.0, 1e-2);
        }
        // Compared after all six polls of the step, so over the five steps the count must run 0,
        // 1, 1, 1, 2.
        EXPECT_EQ(degenerate(), bad_sets);
        EXPECT_EQ(same_x(), bad_sets);
    }
    // Guards the table itself: if an edit removed the degenerate sets, the comparisons above would
    // still pass with zero warnings.
    EXPECT_EQ(bad_sets, 2u);
}

TEST_F(client_lifecycle, unplug_removes_the_device_and_replug_brings_the_same_serial_back) {
    sorvik::test_support::log_capture log;
    bus().plug(weather_sensor("E100003"));
    auto c = ready_client("E100003");

    bus().unplug("E100003");
    // The client learns of the unplug only by polling, and how many polls that takes is left open.
    // The loop ends once it has stopped, and the limit of five keeps a client that never stops
    // from hanging the test.
    for (int i = 0; i < 5 && c->started(); ++i) {
        poll(*c);
    }
    EXPECT_FALSE(c->started());
    EXPECT_FALSE(c->ready());
    ASSERT_EQ(vault->removes.size(), 1u);
    EXPECT_EQ(vault->removes[0], (std::pair<std::string, std::string>{"E100003", "usbvarek"}));
    // Logged by the protocol client and by the device client.
    EXPECT_EQ(count_message(log, "client with serial_number(E100003) stopped"), 2u);

    bus().plug(weather_sensor("E100003"));
    // The same client object is started again, so whatever the first run left in it must not
    // disturb the second initialisation.
    ASSERT_TRUE(start(*c, "E100003"));
    pump();
    EXPECT_TRUE(c->ready());
    ASSERT_EQ(vault->adds.size(), 2u);
    EXPECT_EQ(vault->adds[1].serial, "E100003");
    EXPECT_EQ(vault->adds[1].device["channel_list"], vault->adds[0].device["channel_list"]);
    poll(*c);
    // The total is one for the whole test: the polls made while the sensor was unplugged must not
    // have published an update.
    EXPECT_EQ(vault->updates.size(), 1u);
}

// The virtual-channel updaters refer to the client's value tables; a restart
// empties and refills them. Run under ASan once to catch stale references.
TEST_F(client_lifecycle, restart_rebuilds_virtual_channels_on_stable_tables) {
    auto& sensor = bus().plug(weather_sensor("E100004"));
    auto c = ready_client("E100004");
    ASSERT_EQ(c->virtual_channel_count(), 4);
    for (int round = 0; round < 3; ++round) {
        // The order is stop, check that the tables are empty, change the reading, then start.
        // Changing it while stopped means that the new value can only come from the refilled
        // tables.
        c->stop();
        EXPECT_EQ(c->virtual_channel_count(), 0);
        EXPECT_TRUE(c->values().empty());
        sensor.config.channels[1].raw = sht31_raw(20.0 + round);
        ASSERT_TRUE(start(*c, "E100004"));
        pump();
        ASSERT_TRUE(c->ready());
        poll(*c);
        ASSERT_EQ(c->virtual_channel_count(), 4);
        // Dew point follows the new temperature (50 %RH: about 9.3 to 11.1 degC).
        const double dew = c->virtual_values()[0].as_float();
        // The window moves up one degree per round, ending at 11.0 to 13.5. A value kept from the
        // first start at 25 degC, about 13.9, lies outside all three windows, so a stale result
        // fails.
        EXPECT_GT(dew, 9.0 + round);
        EXPECT_LT(dew, 11.5 + round);
    }
    // One add from ready_client and one per round make four. There is one remove fewer because the
    // client is still running after the last round.
    EXPECT_EQ(vault->adds.size(), 4u);
    EXPECT_EQ(vault->removes.size(), 3u);
}

TEST_F(client_lifecycle, start_twice_and_stop_when_stopped_change_nothing) {
    sorvik::test_support::log_capture log;
    bus().plug(weather_sensor("E100005"));
    auto c = ready_client("E100005");
    // A refused start returns false and leaves the running client ready.
    EXPECT_FALSE(start(*c, "E100005"));
    EXPECT_EQ(count_message(log, "client with serial_number(E100005) is already started: skipping..."), 1u);
    EXPECT_TRUE(c->ready());
    c->stop();
    c->stop();
    // Only the first stop reaches the vault. The second one logs that it was skipped and sends no
    // further remove.
    EXPECT_EQ(vault->removes.size(), 1u);
    EXPECT_EQ(count_message(log, "client with serial_number(E100005) is not started: skipping..."), 1u);
}

TEST_F(client_lifecycle, polls_are_skipped_before_ready_and_while_a_pass_runs) {
    sorvik::test_support::log_capture log;
    bus().plug(weather_sensor("E100006"));
    // make_client is used instead of ready_client because the test needs the gap between a
    // successful start and the pump that completes the initialisation.
    auto c = make_client("E100006");
    ASSERT_TRUE(start(*c, "E100006"));
    c->get_data();
    EXPECT_EQ(count_message(log, "client with serial_number(E100006) is not ready: skipping..."), 1u);
    pump();
    ASSERT_TRUE(c->ready());
    // No events are pumped between these two calls, so the first pass is still open when the
    // second arrives. The second is dropped, not queued, which is why a single update follows.
    c->get_data();
    c->get_data();
    EXPECT_EQ(count_message(log, "client with serial_number(E100006) is already getting data: skipping..."), 1u);
    pump();
    EXPECT_EQ(vault->updates.size(), 1u);
}

TEST_F(client_lifecycle, legacy_sensor_gets_published_and_skips_double_polls_quietly) {
    sorvik::test_support::log_capture log;
    bus().plug(legacy_sensor("P000123"));
    auto c = ready_client("P000123", std::nullopt, true);
    ASSERT_EQ(vault->adds.size(), 1u);
    EXPECT_EQ(vault->adds[0].device["connections"]["usb"]["vendor_id"], "1781");
    EXPECT_EQ(vault->adds[0].device["connections"]["usb"]["product_id"], "0A98");
    EXPECT_NEAR(vault->adds[0].device["channels"]["temperature"]["value"]["magnitude"].get<double>(), 21.0, 1e-2);
    // The same double poll as for the weather sensor, with the same single update, but here the
    // skipped call must not be logged.
    c->get_data();
    c->get_data();
    EXPECT_EQ(count_message(log, "client with serial_number(P000123) is already getting data: skipping..."), 0u);
    pump();
    EXPECT_EQ(vault->updates.size(), 1u);
}

TEST_F(client_lifecycle, stop_during_initialisation_withdraws_and_ignores_late_replies) {
    bus().plug(weather_sensor("E100009"));
    // The chip-id reply stays in flight until its timeout.
    bus().inject("E100009", sorvik::usb_sim::fault(sorvik::usb_sim::fault_kind::hang, 0x01));
    auto c = make_client("E100009");
    ASSERT_TRUE(start(*c, "E100009"));
    // Runs the events without the full pump, so the chain halts at the hung request and exactly
    // one transfer is left outstanding when stop is called.
    ctx->process_events();
    ASSERT_FALSE(c->ready());
    ASSERT_EQ(bus().pending_transfers(), 1u);
    c->stop();
    // The remove is sent although no add was ever published, so a receiver must accept a remove
    // for a serial it does not know.
    EXPECT_EQ(vault->removes.size(), 1u);
    // Simulated time is moved on so that the hung transfer ends after the stop. Its completion
    // then reaches a stopped client, which must neither store chip ids nor publish.
    bus().advance(100ms);
    pump();
    EXPECT_EQ(bus().pending_transfers(), 0u);
    EXPECT_FALSE(c->started());
    EXPECT_TRUE(vault->adds.empty());
    EXPECT_TRUE(c->chip_ids().empty());
}

TEST_F(client_lifecycle, a_sensor_without_user_calibration_polls_raw_values_only) {
    sorvik::test_support::log_capture log;
    bus().plug(legacy_sensor("P000124"));
    auto c = ready_client("P000124", std::nullopt, true);
    EXPECT_EQ(count_message(log, "client with serial_number(P000124) has no user calibration"), 1u);
    // Drops the transfers recorded during initialisation, so the counts below cover the one poll
    // only.
    bus().clear_transfers();
    poll(*c);
    EXPECT_TRUE(sent("P000124", 0x20).empty());
    EXPECT_EQ(sent("P000124", 0x10).size(), 1u);
    EXPECT_TRUE(vault->adds[0].exhaustive_device["channels"]["temperature"]["user_calibration"].is_null());
}

TEST_F(client_lifecycle, channels_without_chip_are_dropped) {
    sorvik::test_support::log_capture log;
    // Chip id 255 marks a channel with nothing behind it. The sensor has three channels but the
    // client keeps two, in their original order.
    auto config = sorvik::usb_sim::make_sensor(
        "E100007", {sim_channel(24, {0x10, 0x00}), sim_channel(23, {0x20, 0x00}), sim_channel(255, {})});
    bus().plug(config);
    auto c = ready_client("E100007");
    EXPECT_EQ(c->channel_count(), 2);
    EXPECT_EQ(c->chip_ids(), (std::vector<std::uint16_t>{24, 23}));
    EXPECT_EQ(count_message(log, "client with serial_number(E100007) has chip_ids none for at least one channel"), 1u);
    // Initialisation reads each kept channel once, so two requests show that the dropped channel
    // is not read at all.
    EXPECT_EQ(sent("E100007", 0x10).size(), 2u);
}

TEST_F(client_lifecycle, pt100_and_ms5611_channels_get_their_calibration_blocks) {
    // Each MS5611 channel holds only half of the calibration, six bytes, while the PT100 block of
    // two bytes is complete in itself.
    auto pt100 = sim_channel(18, {0x00, 0x00}, {0xAA, 0xBB});
    auto pressure = sim_channel(21, {0, 0, 0, 0, 0, 0}, {1, 2, 3, 4, 5, 6});
    auto temperature = sim_channel(22, {0, 0, 0}, {7, 8, 9, 10, 11, 12});
    bus().plug(sorvik::usb_sim::make_sensor("E100008", {pt100, pressure, temperature}));
    auto c = ready_client("E100008");
    const auto calibrations = sent("E100008", 0x11);
    ASSERT_EQ(calibrations.size(), 3u);
    // One request per channel, with the channel index in w_value, sent in channel order.
    for (std::uint16_t i = 0; i < 3; ++i) {
        EXPECT_EQ(calibrations[i].w_value, i);
    }
    EXPECT_EQ(c->calibration_data()[0], (std::vector<std::uint8_t>{0xAA, 0xBB}));
    const std::vector<std::uint8_t> twelve{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // The halves are joined pressure first, and both MS5611 channels receive the same twelve
    // bytes, since either reading needs the whole set.
    EXPECT_EQ(c->calibration_data()[1], twelve);
    EXPECT_EQ(c->calibration_data()[2], twelve);
}

// Sensors whose answers do not fit their own channel tables are stopped with a
// warning and never reach the vault.
struct malformed_case {
    // Becomes the suffix of the test name, so it must be unique in the suite and use only letters,
    // digits and underscores.
    const char* name;
    // A function, so that the sensor is built when its test runs and not while the suite is being
    // registered.
    std::function<sorvik::usb_sim::device_config()> config;
    const char* warning;
};

class client_malformed : public client_fixture, public ::testing::WithParamInterface<malformed_case> {};

TEST_P(client_malformed, is_not_published) {
    sorvik::test_support::log_capture log;
    bus().plug(GetParam().config());
    // The serial is fixed here, so each case must build its sensor as E200001. make_client fits
    // because these sensors are expected never to become ready.
    auto c = make_client("E200001");
    // The result is not checked: the verdict is taken after the pump, once the initialisation has
    // run into the malformed answer.
    start(*c, "E200001");
    pump();
    EXPECT_FALSE(c->ready());
    EXPECT_FALSE(c->started());
    EXPECT_TRUE(vault->adds.empty());
    EXPECT_EQ(count_message(log, GetParam().warning), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    sensors, client_malformed,
    ::testing::Values(
        malformed_case{"no_channel",
                       [] {
                           auto config = sorvik::usb_sim::make_sensor("E200001", {sim_channel(32, {0, 0})});
                           // The sensor does have a channel, but its reported count says none, and
                           // the client goes by the reported count.
                           config.reported_channel_count = 0;
                           return config;
                       },
                       "client with serial_number(E200001) reports no channel: stopping without publishing"},
        malformed_case{"only_unconfigured_channels",
                       [] {
                           // Here the count is two, but both channels are dropped for lack of a
                           // chip. Nothing is left to publish, and the warning differs from the
                           // one for a zero count.
                           return sorvik::usb_sim::make_sensor("E200001", {sim_channel(255, {}), sim_channel(255, {})});
                       },
                       "client with serial_number(E200001) reports no configured channel: stopping without "
                       "publishing"},
        malformed_case{"short_calibration_block",
                       [] {
                           // The pressure half is two bytes short, so the pair joins to 4 + 6 = 10
                           // bytes instead of the 12 an MS5611 needs.
                           return sorvik::usb_sim::make_sensor("E200001",
                                                               {sim_channel(21, {0, 0, 0, 0, 0, 0}, {1, 2, 3, 4}),
                                                                sim_channel(22, {0, 0, 0}, {1, 2, 3, 4, 5, 6})});
                       },
                       "client with serial_number(E200001) has calibration blocks that do not match its channels: "
                       "stopping without publishing"},
        malformed_case{"blocks_beyond_the_fetched_ones",
                       [] {
                           // A PT100 first makes three blocks for two channels; the
                           // sensor cannot serve the third and the client stops.
                           return sorvik::usb_sim::make_sensor(
                               "E200001", {sim_channel(18, {0, 0}, {1, 2}),
                                           sim_channel(21, {0, 0, 0, 0, 0, 0}, {1, 2, 3, 4, 5, 6})});
                       },
                       "unable to get calibration for channel(2) for client with serial_number(E200001)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorvik::device::usb::testing
