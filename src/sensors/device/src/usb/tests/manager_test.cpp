// The USB manager end to end: simulated sensors on the fake bus, the manager's
// timers on an io_context run by the test thread, and a real vault whose event
// documents are recorded.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <sorvik/device/usb/manager.hpp>
#include <sorvik/gateway/mqtt/null_manager.hpp>
#include <sorvik/gateway/vault/manager.hpp>
#include <sorvik/gateway/ws/null_manager.hpp>

#include "usb_manager_support.hpp"
#include <sorvik/test_support/time_scale.hpp>

namespace sorvik::device::usb::testing {
namespace {

// Runs a real manager against simulated sensors and judges it by the event documents, log lines
// and sensor state it leaves. Work queued on the shared io_context advances only inside run_for
// and run_until, so a test acts, pumps the executor until a condition holds, then checks. Vault
// documents are appended to one vector in arrival order, which the event helpers filter by type
// and serial. Sensors are usually plugged before the manager starts, and a manager must be
// initialized before it is started. Stopping also needs the executor pumped afterwards, because
// its last steps run there.
class manager_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The bus is one instance shared by the whole process, so sensors left by an earlier test
        // would otherwise be detected here.
        bus().reset();
        ws = std::make_shared<gateway::ws::null_manager>();
        ws->on_message = [this](const json& document) { events.push_back(document); };
        vault = std::make_shared<gateway::vault::manager>(io.get_executor(), "direct", json::object());
        ASSERT_TRUE(vault->init(255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                                std::make_shared<gateway::mqtt::null_manager>(), ws));
    }

    void TearDown() override {
        if (usb) {
            // Stops while the events vector still exists. Members are destroyed in reverse order,
            // so events goes before usb, and the removals published on stop need somewhere to be
            // recorded.
            usb->stop();
            run_for(20ms);
        }
    }

    static sorvik::usb_sim::bus& bus() { return sorvik::usb_sim::bus::instance(); }

    // Short periods keep the test quick; the behaviour does not depend on them.
    std::shared_ptr<manager> make_manager(std::optional<std::uint16_t> guard = std::nullopt, bool zam320 = false) {
        // Polling and detection get the same executor and so interleave on the test thread. Of the
        // periods, 100ms and 50ms are the client timeouts that the first test reads back for the
        // legacy and the newer sensor.
        return std::make_shared<manager>(io.get_executor(), io.get_executor(), 10, 1ms, 3, 20ms, 100ms, 50ms, 10ms, 5ms,
                                         2ms, 20ms, 0us, zam320, 101325.0, guard);
    }

    // Keeps the manager in the fixture so that TearDown can stop it. A failing ASSERT returns from
    // this helper only, not from the calling test.
    void start_manager(std::optional<std::uint16_t> guard = std::nullopt, bool zam320 = false) {
        usb = make_manager(guard, zam320);
        ASSERT_TRUE(usb->init(vault));
        ASSERT_TRUE(usb->start());
    }

    void run_for(std::chrono::milliseconds time) {
        // An io_context that ran out of work stays stopped, and a further run would return at once
        // without this restart.
        io.restart();
        io.run_for(time);
    }

    // Runs the executor until the condition holds (at most 10 s, generous for loaded machines).
    bool run_until(const std::function<bool()>& condition) {
        // The condition is tested before any work runs, so one that already holds returns true
        // without touching the executor. The deadline is checked between slices of 2 ms.
        const auto deadline = std::chrono::steady_clock::now() + sorvik::test_support::scaled(10s);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            run_for(2ms);
        }
        return true;
    }

    // Returns copies, so a result stays valid while further events are appended. Documents must
    // carry both keys, since operator[] on a const json object cannot create a missing one.
    std::vector<json> events_of(const std::string& type, const std::string& serial) const {
        std::vector<json> out;
        for (const auto& e : events) {
            if (e["type"] == type && e["serial"] == serial) {
                out.push_back(e);
            }
        }
        return out;
    }

    // False while the serial has no client yet, so it can be polled before detection has found the
    // sensor.
    bool ready(const std::string& serial) const {
        auto c = usb->find_client(serial);
        return c && c->ready();
    }

    // Declared first and so destroyed last: the vault and the manager hold executors that refer to
    // it.
    asio::io_context io;
    std::shared_ptr<gateway::ws::null_manager> ws;
    std::shared_ptr<gateway::vault::manager> vault;
    std::shared_ptr<manager> usb;
    std::vector<json> events;
};

TEST_F(manager_fixture, plugged_sensors_appear_update_disappear_and_come_back) {
    sorvik::test_support::log_capture log;
    // The reference points at the plugged sensor itself, so a later write to its config changes
    // what the manager reads next.
    auto& weather = bus().plug(weather_sensor("E500001"));
    auto legacy = legacy_sensor("P500002");
    legacy.address = 3;
    bus().plug(legacy);
    start_manager();

    ASSERT_TRUE(run_until(
        [&] { return !events_of("add_event", "E500001").empty() && !events_of("add_event", "P500002").empty(); }));
    // One message naming both serials means that a single scan found them together, which is why
    // both are plugged before the start.
    EXPECT_EQ(count_message(log, "newly seen USB serial numbers({\"E500001\", \"P500002\"})"), 1u);
    const auto add = events_of("add_event", "E500001").front();
    EXPECT_EQ(add["product"], "USB-WEN200");
    // The sensor has only pressure, temperature and humidity channels; dew_point is derived from
    // readings and must still be announced.
    EXPECT_TRUE(add["exhaustive_devices"]["channels"].contains("dew_point"));
    EXPECT_TRUE(add["exhaustive_product"]["channels"].contains("temperature"));
    EXPECT_EQ(vault->usb_devices()["E500001"]["model"], "USB-WEN200/v1");
    EXPECT_EQ(usb->find_client("P500002")->timeout(), 100ms);
    EXPECT_EQ(usb->find_client("E500001")->timeout(), 50ms);

    // Each poll tick gives an update; a changed reading arrives calibrated (+1).
    ASSERT_TRUE(run_until([&] { return events_of("update_value", "E500001").size() >= 3; }));
    // Channel 1 is the temperature. Its single user point maps 25.0 to 26.0, an offset of +1, so a
    // raw 30.0 must arrive as about 31.0. One raw step is 175/65535, about 0.003 degC, which the
    // tolerance of 0.01 covers.
    weather.config.channels[1].raw = sht31_raw(30.0);
    ASSERT_TRUE(run_until([&] {
        const auto updates = events_of("update_value", "E500001");
        const auto& v = updates.back()["exhaustive_devices"]["channels"]["temperature"]["value"]["magnitude"];
        // The type check comes first because get<double> throws on a value that is not a number.
        return v.is_number() && std::abs(v.get<double>() - 31.0) < 1e-2;
    }));
    EXPECT_FALSE(events_of("update_value", "P500002").empty());

    // Holding this pointer keeps the old client alive, so the later comparison cannot succeed
    // merely because a new client got the same address.
    const auto client_before = usb->find_client("E500001");
    bus().unplug("E500001");
    ASSERT_TRUE(run_until([&] { return !events_of("remove_event", "E500001").empty(); }));
    EXPECT_FALSE(vault->usb_devices().contains("E500001"));
    EXPECT_TRUE(vault->usb_devices().contains("P500002"));

    bus().plug(weather_sensor("E500001"));
    ASSERT_TRUE(run_until([&] { return events_of("add_event", "E500001").size() == 2; }));
    EXPECT_EQ(usb->find_client("E500001"), client_before);
    EXPECT_EQ(usb->client_count(), 2u);
    // Still one message: a serial that comes back is not reported as new.
    EXPECT_EQ(log.count_containing("newly seen USB serial numbers"), 1u);
    ASSERT_TRUE(run_until([&] { return ready("E500001"); }));

    usb->stop();
    // Clients are dropped by work queued on the executor, so the counts below hold only after this
    // message.
    ASSERT_TRUE(run_until([&] { return log.count_containing("USB manager executor stopped") == 1; }));
    EXPECT_EQ(usb->client_count(), 0u);
    EXPECT_EQ(events_of("remove_event", "P500002").size(), 1u);
    // Two removals for this serial, one from the unplug and one from the stop; the sensor that
    // stayed plugged has just the latter.
    EXPECT_EQ(events_of("remove_event", "E500001").size(), 2u);
    usb.reset();
}

TEST_F(manager_fixture, zam320_is_skipped_unless_enabled_and_bad_serials_never_get_a_client) {
    sorvik::test_support::log_capture log;
    auto zam320 = zam120_sensor("E500003");
    zam320.product_id = 0x0510;
    zam320.product = "USB-ZAM320";
    bus().plug(zam320);
    auto placeholder = weather_sensor("000001");
    placeholder.address = 4;
    bus().plug(placeholder);
    start_manager();
    // Waiting for two messages shows that the sensor was passed over on repeated detection, not
    // just the first time.
    ASSERT_TRUE(run_until([&] { return log.count_containing("ZAM320 found but not enabled: skipping...") >= 2; }));
    EXPECT_EQ(usb->client_count(), 0u);
    EXPECT_GE(log.count_containing("unable to extract device details"), 2u);
    usb->stop();
    // Both executors must finish before the bus is reset, or leftover work of the first manager
    // could touch the sensors meant for the second.
    ASSERT_TRUE(run_until([&] {
        return log.count_containing("USB manager executor stopped") == 1 &&
               log.count_containing("USB manager detection executor stopped") == 1;
    }));

    usb = nullptr;
    bus().reset();
    bus().plug(zam320);
    // The same sensor is now accepted; only the flag differs from the first run.
    start_manager(std::nullopt, true);
    ASSERT_TRUE(run_until([&] { return !events_of("add_event", "E500003").empty(); }));
}

TEST_F(manager_fixture, lifecycle_misuse_is_refused) {
    sorvik::test_support::log_capture log;
    usb = make_manager();
    EXPECT_FALSE(usb->start());
    EXPECT_EQ(count_message(log, "USB manager is not initialized"), 1u);
    EXPECT_TRUE(usb->init(vault));
    EXPECT_FALSE(usb->init(vault));
    EXPECT_TRUE(usb->start());
    EXPECT_FALSE(usb->start());
    EXPECT_EQ(count_message(log, "USB manager is already running"), 1u);
    usb->stop();
    usb->stop();
    // Checked without running the executor: stop logs this line itself, and the second stop adds
    // nothing.
    EXPECT_EQ(count_message(log, "USB manager stopped"), 1u);
    ASSERT_TRUE(run_until([&] {
        return count_message(log, "USB manager executor stopped") >= 1 &&
               count_message(log, "USB manager detection executor stopped") >= 1;
    }));
    // The wait accepts one or more, so that a duplicate shows up here as a failed count instead of
    // a timeout.
    EXPECT_EQ(count_message(log, "USB manager executor stopped"), 1u);
    EXPECT_EQ(count_message(log, "USB manager detection executor stopped"), 1u);
}

// A manager released while still running tears down without posting (no
// shared_from_this in the destructor) and withdraws its devices.
TEST_F(manager_fixture, releasing_a_running_manager_withdraws_its_devices) {
    bus().plug(weather_sensor("E500004"));
    start_manager();
    ASSERT_TRUE(run_until([&] { return !events_of("add_event", "E500004").empty(); }));
    // Leaves usb null, so TearDown does not stop it again and the wait below must not go through
    // the ready helper.
    usb.reset();
    ASSERT_TRUE(run_until([&] { return !events_of("remove_event", "E500004").empty(); }));
    EXPECT_EQ(events_of("remove_event", "E500004").size(), 1u);
}

TEST_F(manager_fixture, commands_reach_the_sensor_and_show_in_later_patches) {
    sorvik::test_support::log_capture log;
    auto& weather = bus().plug(weather_sensor("E500005"));
    auto zam120 = zam120_sensor("E500006");
    zam120.address = 5;
    auto& co2 = bus().plug(zam120);
    auto zam220 = zam220_sensor("E500007");
    zam220.address = 6;
    auto& kz = bus().plug(zam220);
    start_manager(std::uint16_t{0x5A5A});
    ASSERT_TRUE(run_until([&] { return ready("E500005") && ready("E500006") && ready("E500007"); }));

    // Replaces the sensor's 25.0 to 26.0 point by 25.0 to 24.0, turning the offset from +1 into
    // -1.
    usb->set_user_calibration("E500005", "temperature", json::array({{{"x", 25.0}, {"y", 24.0}}}), 0x01);
    usb->set_asc("E500006", true);
    usb->set_frc("E500006", 1000);
    usb->set_kz("E500007", 5000);
    // The setters only queue their work, so the sensor side has to be awaited. Points are stored
    // as x, y pairs, which makes index 1 the y of the first point.
    ASSERT_TRUE(run_until([&] {
        return weather.config.channels[1].user_points && (*weather.config.channels[1].user_points)[1] == 24.0 &&
               co2.co2.asc_enabled && co2.co2.frc_ppm == 1000 && kz.co2.kz_ppm == 5000;
    }));
    EXPECT_EQ(count_message(log, "set asc enabled(true) for client polling for serial_number(E500006)"), 1u);
    EXPECT_EQ(count_message(log, "set frc value(1000) for client polling for serial_number(E500006)"), 1u);
    EXPECT_EQ(count_message(log, "set kz ppm(5000) for client polling for serial_number(E500007)"), 1u);
    EXPECT_EQ(count_message(log, "set user calibration for channel(temperature) for serial_number(E500005)"), 1u);

    const auto calibrated = [&] {
        const auto updates = events_of("update_value", "E500005");
        if (updates.empty()) {
            return false;
        }
        const auto& t = updates.back()["exhaustive_devices"]["channels"]["temperature"];
        // The calibration is compared first, so the magnitude is read only once the new point
        // shows. Raw 25.0 encodes exactly as 0x6666, hence the tighter tolerance than at 30.0.
        return t["user_calibration"]["points"][0]["y"] == 24.0 &&
               std::abs(t["value"]["magnitude"].get<double>() - 24.0) < 1e-3;
    };
    ASSERT_TRUE(run_until(calibrated));
    ASSERT_TRUE(run_until([&] {
        const auto updates = events_of("update_value", "E500006");
        return !updates.empty() && updates.back()["exhaustive_devices"]["channels"]["co2"]["asc_enabled"] == true;
    }));

    usb->clear_user_calibration("E500005");
    ASSERT_TRUE(run_until([&] {
        const auto updates = events_of("update_value", "E500005");
        const auto& t = updates.back()["exhaustive_devices"]["channels"]["temperature"];
        // With the point cleared its x becomes null and the value falls back to the uncalibrated
        // 25.0.
        return t["user_calibration"]["points"][0]["x"].is_null() &&
               std::abs(t["value"]["magnitude"].get<double>() - 25.0) < 1e-3;
    }));
    EXPECT_EQ(count_message(log, "clear all user calibration for serial_number(E500005)"), 1u);
}

TEST_F(manager_fixture, commands_for_unknown_serials_or_bad_points_are_dropped) {
    sorvik::test_support::log_capture log;
    auto& weather = bus().plug(weather_sensor("E500008"));
    start_manager();
    ASSERT_TRUE(run_until([&] { return ready("E500008"); }));
    // Forgets the start-up traffic, so the request check below sees only transfers made from here
    // on.
    bus().clear_transfers();

    usb->set_frc("E999999", 500);
    // Four shapes to refuse: no points, a point without y, a bare object instead of an array, and
    // four points where the record of six values holds three.
    for (const auto& points :
         {json::array(), json::array({{{"x", 1}}}), json{{"x", 1}, {"y", 2}},
          json::array({{{"x", 1}, {"y", 2}}, {{"x", 2}, {"y", 3}}, {{"x", 3}, {"y", 4}}, {{"x", 4}, {"y", 5}}})}) {
        usb->set_user_calibration("E500008", "temperature", points, 0x01);
    }
    // Wait until every command was handled, then leave a window for any stray write.
    ASSERT_TRUE(run_until([&] {
        return count_message(log, "no client found for serial_number(E999999)") >= 1 &&
               count_message(log, "invalid points format for channel(temperature) for serial_number(E500008)") >= 4;
    }));
    run_for(30ms);
    EXPECT_EQ(count_message(log, "no client found for serial_number(E999999)"), 1u);
    EXPECT_EQ(count_message(log, "invalid points format for channel(temperature) for serial_number(E500008)"), 4u);
    // Polling goes on meanwhile, so the list need not be empty; it just must not contain these two
    // requests.
    for (const auto& t : bus().transfers("E500008")) {
        EXPECT_NE(t.b_request, 0x21);
        EXPECT_NE(t.b_request, 0x23);
    }
    EXPECT_EQ((*weather.config.channels[1].user_points)[1], 26.0);
}

TEST(kz_write_guard_config, reads_only_integers_within_sixteen_bits) {
    sorvik::test_support::log_capture log;
    // Nests the value at the path that the reader looks up.
    const auto with = [](json value) {
        json config;
        config["direct"]["service"]["usb"]["zam_kz_write_guard"] = std::move(value);
        return config;
    };
    EXPECT_EQ(kz_write_guard_from_config(json::object()), std::nullopt);
    // Zero is a real guard value and must stay distinct from no guard at all.
    EXPECT_EQ(kz_write_guard_from_config(with(0)), std::optional<std::uint16_t>(0));
    EXPECT_EQ(kz_write_guard_from_config(with(23130)), std::optional<std::uint16_t>(23130));
    EXPECT_EQ(kz_write_guard_from_config(with(65535)), std::optional<std::uint16_t>(65535));
    // A missing setting is silent; only a present but unusable one is logged.
    EXPECT_EQ(log.messages().size(), 0u);
    // Just below and just above the range, a fraction, a number as text, and an explicit null,
    // which unlike a missing key counts as bad. Each logs once, giving the five messages.
    for (const auto& bad : {json(-1), json(65536), json(1.5), json("23130"), json(nullptr)}) {
        EXPECT_EQ(kz_write_guard_from_config(with(bad)), std::nullopt) << bad;
    }
    EXPECT_EQ(log.count_containing("must be an integer within [0, 65535]: ignored"), 5u);
}

}  // namespace
}  // namespace sorvik::device::usb::testing
