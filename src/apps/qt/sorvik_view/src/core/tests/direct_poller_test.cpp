// The direct poller over the real sensor stack: simulated devices, the USB
// manager (no devices here), the Vareknet manager with the broadcast scan off,
// and a stand-in Vareknet hub on loopback.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <sorvik/gateway/vault/manager.hpp>
#include <test_hub.hpp>

#include "direct_poller_fixture.hpp"
#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/test_support/log_capture.hpp"
#include "test_app.hpp"

namespace sorvik::view::core {

// Declared in the poller's own namespace, because a type in the anonymous namespace below would be
// a different one from any the poller can name. It hands out the vault a poller works with, which
// lets command_table put devices into it without hardware.
struct direct_device_poller_test_access {
    static std::shared_ptr<gateway::vault::manager> vault(const direct_device_poller& p) { return p.vault(); }
};

}  // namespace sorvik::view::core

namespace {

using json = nlohmann::json;
using sorvik::view::core::channel_snapshot;
using sorvik::view::core::device_info;
using sorvik::view::core::direct_device_poller;
using sorvik::view::core::direct_device_poller_test_access;
using sorvik::view::core::testing::direct_options;
using sorvik::view::core::testing::ensure_app;
using sorvik::view::core::testing::make_direct_poller;
using sorvik::view::core::testing::wait_until;

// Everything a direct poller tells, in emission order.
struct recorder {
    // The poller is the context object, so a signal emitted on another thread is queued to the
    // test's thread and the members need no lock. Such signals arrive only while events are
    // processed, which is why the tests wait with wait_until. The lambdas hold this, so the
    // recorder must stay at its address.
    explicit recorder(direct_device_poller& p) {
        QObject::connect(&p, &direct_device_poller::server_connected, &p,
                         [this](QJsonObject c, QJsonObject i, QJsonObject f) {
                             config = c;
                             info = i;
                             features = f;
                             ++connected;
                         });
        QObject::connect(&p, &direct_device_poller::start_failed, &p, [this](QString r) { failures.append(r); });
        // A set of serials: it tells that a device was announced, not how often.
        QObject::connect(&p, &direct_device_poller::device_added, &p,
                         [this](device_info d) { added.insert(d.serial.toStdString()); });
        QObject::connect(&p, &direct_device_poller::channels_updated, &p,
                         [this](QString serial, QList<channel_snapshot> snap) {
                             for (const auto& s : snap) {
                                 // Invalid snapshots are left out, so values holds real readings
                                 // only.
                                 if (s.valid) {
                                     // Being a set, it grows only when a reading differs from all
                                     // earlier ones. Its size therefore proves change, not just
                                     // repeated updates.
                                     values[s.channel_id.toStdString()].insert(s.value);
                                 }
                             }
                             // Noted even if the list held no valid reading.
                             updated.insert(serial.toStdString());
                         });
        // Failures and successes go into one list, told apart by their prefix. run_command can so
        // wait for either by watching a single size.
        QObject::connect(&p, &direct_device_poller::command_failed, &p,
                         [this](QString m) { outcomes.push_back("failed: " + m.toStdString()); });
        QObject::connect(&p, &direct_device_poller::command_succeeded, &p,
                         [this](QString c) { outcomes.push_back("succeeded: " + c.toStdString()); });
        QObject::connect(&p, &direct_device_poller::clients_file_noted, &p,
                         [this](sorvik::view::core::clients_file_notice n) { noted.push_back(n); });
    }

    // A count and not a flag, so that a second announcement would be noticed.
    int connected = 0;
    QJsonObject config, info, features;
    QStringList failures;
    std::set<std::string> added;
    std::set<std::string> updated;
    std::map<std::string, std::set<double>> values;
    // One entry per finished command, in order of arrival. Nothing in an entry ties it to the
    // command sent, so tests send the next command only after the last one has answered.
    std::vector<std::string> outcomes;
    std::vector<sorvik::view::core::clients_file_notice> noted;
};

std::string command_text(const std::string& command, const json& payload) {
    return json{{"command", command}, {"payload", payload}}.dump();
}

// Sends one command and waits for its one outcome. The bound is generous: on a
// loaded machine the poller thread may be slow to get to the command.
std::string run_command(direct_device_poller& p, recorder& r, const std::string& text, int bound_ms = 30000) {
    // Taken before sending, so an outcome that arrives during send_command is counted as well.
    const std::size_t before = r.outcomes.size();
    p.send_command(QString::fromStdString(text));
    if (!wait_until([&] { return r.outcomes.size() > before; }, bound_ms)) {
        // Matches no expected outcome, so a command that never answers shows up as a readable
        // mismatch in the caller's check.
        return "no outcome";
    }
    return r.outcomes.back();
}

class direct_poller_test : public ::testing::Test {
protected:
    // Timers and queued signals need an application object, so it has to exist before a test
    // creates a poller.
    void SetUp() override { ensure_app(); }
};

// Follows a whole start: the three documents of the announcement, then the devices, then readings
// that change.
TEST_F(direct_poller_test, start_with_simulated_devices_announces_and_streams) {
    auto poller = make_direct_poller();
    recorder r(*poller);
    ASSERT_TRUE(poller->start());
    // Checked without waiting: start has to emit server_connected before it returns.
    ASSERT_EQ(r.connected, 1);
    EXPECT_TRUE(r.failures.isEmpty());

    const QJsonObject service = r.config.value("service").toObject();
    const QJsonObject units = service.value("units").toObject().value("default").toObject();
    EXPECT_EQ(units.value("sea_level_pressure").toDouble(), 101325.0);
    EXPECT_EQ(units.value("length").toString(), "sensor_default");
    EXPECT_EQ(service.value("vareknet").toObject().value("clients").toObject().value("file").toString(),
              "sorvik-vareknet-clients-config.json");
    // The fallback is true, so a missing key fails here just as a wrong value does.
    EXPECT_FALSE(service.value("vareknet").toObject().value("enable_udp_scan").toBool(true));
    EXPECT_EQ(service.value("usb").toObject().value("client_polling_interval").toInt(), 100);
    EXPECT_TRUE(service.value("sim").toObject().value("devices").toObject().contains("SIM0002"));
    // The repeat interval is given to the poller, but it must not appear in the service document.
    EXPECT_FALSE(service.contains("repeat_interval"));

    EXPECT_EQ(r.info.value("status").toString(), "ok");
    EXPECT_EQ(r.info.value("service_name").toString(), "direct");
    const QJsonObject version = r.info.value("version").toObject();
    // The four numbers and the tag describe the same version, so they have to be changed together.
    EXPECT_EQ(version.value("major").toInt(), 3);
    EXPECT_EQ(version.value("minor").toInt(), 8);
    EXPECT_EQ(version.value("patch").toInt(), 1);
    EXPECT_EQ(version.value("tweak").toInt(), 0);
    EXPECT_EQ(version.value("tag").toString(), "v3.8.1-r4");

    // The document wraps its flags in an object that is itself called features.
    const QJsonObject features = r.features.value("features").toObject();
    EXPECT_TRUE(features.value("exhaustive_devices").toBool());
    EXPECT_TRUE(features.value("exhaustive_products").toBool());
    EXPECT_TRUE(features.value("user_calibration").toBool());
    // 100 has asc and frc, 200 has kz, 300 has none of the three. command_table expects the same
    // split from its two sensors. The checks for false also pass when a key is absent, since
    // toBool falls back to false.
    const QJsonObject zam = features.value("zam").toObject();
    EXPECT_TRUE(zam.value("100").toObject().value("asc").toBool());
    EXPECT_TRUE(zam.value("100").toObject().value("frc").toBool());
    EXPECT_FALSE(zam.value("100").toObject().value("kz").toBool());
    EXPECT_TRUE(zam.value("200").toObject().value("kz").toBool());
    EXPECT_FALSE(zam.value("200").toObject().value("asc").toBool());
    EXPECT_FALSE(zam.value("300").toObject().value("asc").toBool());
    EXPECT_FALSE(zam.value("300").toObject().value("kz").toBool());
    EXPECT_FALSE(zam.value("300").toObject().value("frc").toBool());

    // Both simulated devices appear, and their values keep changing.
    EXPECT_TRUE(wait_until(
        [&] {
            // Three different readings of the first channel of each device prove that the values
            // move. Indexing a channel not seen yet just creates an empty set, so the condition
            // can be asked from the beginning.
            return r.added.count("SIM0001") && r.added.count("SIM0002") && r.values["SIM0002:00"].size() >= 3 &&
                   r.values["SIM0001:00"].size() >= 3;
        },
        30000));
    // Still one: streaming must not announce the server again.
    EXPECT_EQ(r.connected, 1);
    EXPECT_TRUE(r.failures.isEmpty());

    // A second start is refused and says nothing.
    EXPECT_FALSE(poller->start());
    EXPECT_EQ(r.connected, 1);
    EXPECT_TRUE(r.failures.isEmpty());
}

// Switching the simulation off must not change the announced document, only what runs. The test
// therefore looks at the document, the log and the passing of time separately.
TEST_F(direct_poller_test, simulation_disabled_starts_without_devices) {
    direct_options o;
    o.sim_enable = false;
    // Before the poller: its threads log until it is gone.
    sorvik::test_support::log_capture log;
    auto poller = make_direct_poller(o);
    recorder r(*poller);
    ASSERT_TRUE(poller->start());
    EXPECT_EQ(r.connected, 1);
    // The document still carries the configured devices, but the simulation runs without them.
    EXPECT_TRUE(
        r.config.value("service").toObject().value("sim").toObject().value("devices").toObject().contains("SIM0001"));
    EXPECT_TRUE(log.contains("sim manager: started with 0 configured device(s)")) << log.dump();
    // Repeat ticks covering two sweeps of the simulation and more pass without any device
    // (enabled, both devices show by then: see the test above).
    QTimer* repeat = nullptr;
    // The timer is found by its interval. That works as long as no other timer of the poller runs
    // at 33 ms, a value no other default option uses.
    for (QTimer* t : poller->findChildren<QTimer*>()) {
        if (t->interval() == o.repeat_interval) repeat = t;
    }
    ASSERT_NE(repeat, nullptr);
    int ticks = 0;
    QObject::connect(repeat, &QTimer::timeout, [&ticks] { ++ticks; });
    // 3 x 500 / 33 gives 45 ticks after truncation, or 1485 ms, which is well past two sweeps of
    // 500 ms. Counting ticks and not sleeping makes sure the poller itself really ran for that
    // long, even on a slow machine.
    const int enough = static_cast<int>(3 * o.sim_manager_interval / o.repeat_interval);
    EXPECT_TRUE(wait_until([&] { return ticks >= enough; })) << ticks << " of " << enough << " ticks";
    EXPECT_TRUE(r.added.empty());
}

TEST_F(direct_poller_test, invalid_sim_configuration_fails_the_start) {
    // The settings are checked even when the simulation is off, so both runs must fail in the same
    // way.
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        direct_options o;
        o.sim_enable = enabled;
        o.sim_publish_interval = 30;  // not a multiple of the 25 ms tick
        auto poller = make_direct_poller(o);
        recorder r(*poller);
        sorvik::test_support::log_capture log;
        EXPECT_FALSE(poller->start());
        // Comparing the whole list also proves that the failure was signalled just once.
        EXPECT_EQ(r.failures, QStringList{"sim configuration is invalid"});
        EXPECT_EQ(r.connected, 0);
        // One copy of the list, so that both iterators of the search belong to the same container.
        const auto messages = log.messages();
        EXPECT_NE(std::find(messages.begin(), messages.end(), "direct_device_poller: sim configuration is invalid"),
                  messages.end());

        // Refused again, without a second signal.
        EXPECT_FALSE(poller->start());
        EXPECT_EQ(r.failures.size(), 1);
    }
}

// A unit that does not fit its category must stop the start, and the poller must still answer
// commands afterwards instead of leaving the sender waiting.
TEST_F(direct_poller_test, vault_init_failure_fails_the_start_and_commands_are_refused) {
    // The numbers are positions in direct_options::units.
    for (const auto& [category, name] : std::vector<std::pair<int, std::string>>{{1, "celsius"}, {6, "furlongs"}}) {
        direct_options o;
        o.units[category] = name;  // pressure given a temperature unit; length given a word
        auto poller = make_direct_poller(o);
        recorder r(*poller);
        EXPECT_FALSE(poller->start());
        EXPECT_EQ(r.failures, QStringList{"vault init failed"});
        EXPECT_EQ(r.connected, 0);

        // The start stopped before the USB and Vareknet managers existed.
        EXPECT_EQ(run_command(*poller, r, command_text("clear_all_user_calibration", {{"serial", "SIM0001"}})),
                  "failed: the sensor managers are not running");
        EXPECT_EQ(run_command(*poller, r, command_text("add_vareknet_client", {{"host", "127.0.0.1"}, {"port", 2000}})),
                  "failed: the sensor managers are not running");
    }
}

TEST_F(direct_poller_test, sensor_default_units_are_accepted_for_every_category) {
    direct_options o;
    for (auto& u : o.units) {
        u = "sensor_default";
    }
    // Index 0 is overwritten, so the other nine categories are tried with sensor_default and this
    // one with default.
    o.units[0] = "default";
    auto poller = make_direct_poller(o);
    recorder r(*poller);
    EXPECT_TRUE(poller->start());
    EXPECT_EQ(r.connected, 1);
}

TEST_F(direct_poller_test, commands_before_start_are_refused) {
    auto poller = make_direct_poller();
    recorder r(*poller);
    // Some of these payloads lack required fields, such as the enabled flag of set_zam_asc. They
    // still get the same answer, which shows that the state is checked before the payload.
    for (const auto& text :
         {command_text("set_zam_kz", {{"serial", "X"}, {"ppm", 400}}), command_text("set_zam_asc", {{"serial", "X"}}),
          command_text("set_user_calibration", {{"serial", "X"}}), command_text("clear_all_user_calibration", {}),
          command_text("add_vareknet_client", {{"host", "127.0.0.1"}, {"port", 2000}})}) {
        EXPECT_EQ(run_command(*poller, r, text), "failed: the sensor managers are not running") << text;
    }
    // Unknown names are told as such whatever the state.
    EXPECT_EQ(run_command(*poller, r, command_text("reboot", {})), "failed: unknown command: reboot");
}

// Every validation text of the commands, against a running stack with the
// simulated devices and two CO2 sensors placed in the vault's USB table.
TEST_F(direct_poller_test, command_table) {
    auto poller = make_direct_poller();
    recorder r(*poller);
    ASSERT_TRUE(poller->start());
    // Shares ownership of the vault the running poller uses, so what is added here is what the
    // commands look up.
    auto vault = direct_device_poller_test_access::vault(*poller);
    ASSERT_TRUE(vault);
    // One sensor for each side of the feature split: ZAM0120 takes asc and frc but no kz, ZAM0220
    // takes kz but neither of the others.
    for (const auto& [serial, product] :
         std::vector<std::pair<std::string, std::string>>{{"ZAM0120", "USB-ZAM120"}, {"ZAM0220", "USB-ZAM220"}}) {
        const json device = {{"info", {{"product", product}, {"serial", serial}}}};
        // No hardware stands behind these entries. A row that succeeds shows that the command was
        // accepted, not that a sensor carried it out.
        vault->add(serial, "usbvarek", product, device, json::object(), device, json::object());
    }
    // The simulated devices join after their start-up delay, which a loaded
    // machine stretches well past the default bound.
    ASSERT_TRUE(wait_until(
        [&] {
            // The table is fetched once per attempt, so all four serials are looked up in the same
            // state of it. The rows need them all: a device that has not joined yet would answer
            // that its serial cannot be found.
            const json table = vault->usb_devices();
            return table.contains("ZAM0120") && table.contains("ZAM0220") && table.contains("SIM0001") &&
                   table.contains("SIM0002");
        },
        30000));

    // outcome is the full text as run_command returns it, with the prefix the recorder adds.
    struct row {
        std::string command;
        json payload;
        std::string outcome;
    };
    // A valid point. The calibration rows repeat it to reach the limits: one and three are
    // accepted, none and four are not.
    const json point = {{"x", 1.0}, {"y", 2.0}};
    // The rows also fix the order of the checks, because the first failing one gives the text:
    // serial, then lookup, then support, then value. ZAM0120 with a valid ppm of 400 thus fails on
    // kz support. Calibration goes serial, lookup, channel, points, unit. Limits are tried on both
    // sides, for example 1024 and 65536 for ports and 399 and 2001 for frc. The ppm 4294967696 is
    // 2^32 + 400, which would become a valid 400 if it were cut to 32 bits. An empty channel name
    // is accepted.
    const std::vector<row> rows = {
        // add_vareknet_client: refused before anything is asked of the network
        {"add_vareknet_client", json::object(), "failed: missing or invalid 'host' field"},
        {"add_vareknet_client", {{"host", 5}}, "failed: missing or invalid 'host' field"},
        {"add_vareknet_client", {{"host", ""}}, "failed: empty host provided"},
        {"add_vareknet_client", {{"host", "127.0.0.1"}}, "failed: missing or invalid 'port' field"},
        {"add_vareknet_client", {{"host", "127.0.0.1"}, {"port", "2000"}}, "failed: missing or invalid 'port' field"},
        {"add_vareknet_client",
         {{"host", "127.0.0.1"}, {"port", 1024}},
         "failed: 'port' must be between 1025 and 65535"},
        {"add_vareknet_client",
         {{"host", "127.0.0.1"}, {"port", 65536}},
         "failed: 'port' must be between 1025 and 65535"},
        {"add_vareknet_client", {{"host", "127.0.0.1"}, {"port", -1}}, "failed: 'port' must be between 1025 and 65535"},
        // 2^32 + 1025 must not wrap into range
        {"add_vareknet_client",
         {{"host", "127.0.0.1"}, {"port", 4294968321LL}},
         "failed: 'port' must be between 1025 and 65535"},
        {"add_vareknet_client",
         {{"host", "127.0.0.1"}, {"port", 1e300}},
         "failed: 'port' must be between 1025 and 65535"},
        // serial checks
        {"set_zam_kz", {{"ppm", 400}}, "failed: missing or invalid 'serial' field"},
        {"set_zam_kz", {{"serial", 7}, {"ppm", 400}}, "failed: missing or invalid 'serial' field"},
        {"set_zam_kz", {{"serial", ""}, {"ppm", 400}}, "failed: empty serial provided"},
        {"set_zam_kz", {{"serial", "NOPE"}, {"ppm", 400}}, "failed: unable to find serial(NOPE)"},
        {"set_zam_asc", {{"serial", "NOPE"}, {"enabled", true}}, "failed: unable to find serial(NOPE)"},
        {"set_zam_frc", {{"serial", "NOPE"}, {"value", 400}}, "failed: unable to find serial(NOPE)"},
        // kz
        {"set_zam_kz", {{"serial", "ZAM0120"}, {"ppm", 400}}, "failed: device(ZAM0120) does not support kz"},
        {"set_zam_kz", {{"serial", "SIM0001"}, {"ppm", 400}}, "failed: device(SIM0001) does not support kz"},
        {"set_zam_kz", {{"serial", "ZAM0220"}}, "failed: missing or invalid 'ppm' field"},
        {"set_zam_kz", {{"serial", "ZAM0220"}, {"ppm", true}}, "failed: missing or invalid 'ppm' field"},
        {"set_zam_kz", {{"serial", "ZAM0220"}, {"ppm", -1}}, "failed: 'ppm' must be between 0 and 220000"},
        {"set_zam_kz", {{"serial", "ZAM0220"}, {"ppm", 220001}}, "failed: 'ppm' must be between 0 and 220000"},
        {"set_zam_kz", {{"serial", "ZAM0220"}, {"ppm", 4294967696LL}}, "failed: 'ppm' must be between 0 and 220000"},
        {"set_zam_kz", {{"serial", "ZAM0220"}, {"ppm", 0}}, "succeeded: set_zam_kz"},
        {"set_zam_kz", {{"serial", "ZAM0220"}, {"ppm", 220000}}, "succeeded: set_zam_kz"},
        // asc
        {"set_zam_asc", {{"serial", "ZAM0220"}, {"enabled", true}}, "failed: device(ZAM0220) does not support asc"},
        {"set_zam_asc", {{"serial", "ZAM0120"}}, "failed: missing or invalid 'enabled' field"},
        {"set_zam_asc", {{"serial", "ZAM0120"}, {"enabled", "true"}}, "failed: missing or invalid 'enabled' field"},
        {"set_zam_asc", {{"serial", "ZAM0120"}, {"enabled", false}}, "succeeded: set_zam_asc"},
        // frc
        {"set_zam_frc", {{"serial", "ZAM0220"}, {"value", 400}}, "failed: device(ZAM0220) does not support frc"},
        {"set_zam_frc", {{"serial", "ZAM0120"}}, "failed: missing or invalid 'value' field"},
        {"set_zam_frc", {{"serial", "ZAM0120"}, {"value", 399}}, "failed: 'value' must be between 400 and 2000"},
        {"set_zam_frc", {{"serial", "ZAM0120"}, {"value", 2001}}, "failed: 'value' must be between 400 and 2000"},
        {"set_zam_frc", {{"serial", "ZAM0120"}, {"value", 400}}, "succeeded: set_zam_frc"},
        {"set_zam_frc", {{"serial", "ZAM0120"}, {"value", 2000}}, "succeeded: set_zam_frc"},
        {"set_zam_frc", {{"serial", "ZAM0120"}, {"value", 400.9}}, "succeeded: set_zam_frc"},
        // user calibration
        {"set_user_calibration", json::object(), "failed: missing or invalid 'serial' field"},
        {"set_user_calibration", {{"serial", ""}}, "failed: empty serial provided"},
        {"set_user_calibration",
         {{"serial", "NOPE"}, {"channel", "temperature"}, {"points", {point}}, {"unit", "celsius"}},
         "failed: unable to find serial(NOPE)"},
        {"set_user_calibration", {{"serial", "SIM0001"}}, "failed: missing or invalid 'channel' field"},
        {"set_user_calibration", {{"serial", "SIM0001"}, {"channel", 3}}, "failed: missing or invalid 'channel' field"},
        {"set_user_calibration",
         {{"serial", "SIM0001"}, {"channel", "temperature"}},
         "failed: missing or invalid 'points' field"},
        {"set_user_calibration",
         {{"serial", "SIM0001"}, {"channel", "temperature"}, {"points", point}},
         "failed: missing or invalid 'points' field"},
        {"set_user_calibration",
         {{"serial", "SIM0001"}, {"channel", "temperature"}, {"points", json::array()}},
         "failed: 'points' must contain between 1 and 3 valid entries"},
        {"set_user_calibration",
         {{"serial", "SIM0001"}, {"channel", "temperature"}, {"points", {point, point, point, point}}},
         "failed: 'points' must contain between 1 and 3 valid entries"},
        {"set_user_calibration",
         {{"serial", "SIM0001"}, {"channel", "temperature"}, {"points", {{{"x", 1}}}}},
         "failed: 'points' must contain between 1 and 3 valid entries"},
        {"set_user_calibration",
         {{"serial", "SIM0001"}, {"channel", "temperature"}, {"points", {{{"x", 1}, {"y", "2"}}}}},
         "failed: 'points' must contain between 1 and 3 valid entries"},
        {"set_user_calibration",
         {{"serial", "SIM0001"}, {"channel", "temperature"}, {"points", {5}}},
         "failed: 'points' must contain between 1 and 3 valid entries"},
        {"set_user_calibration",
         {{"serial", "SIM0001"}, {"channel", "temperature"}, {"points", {point}}},
         "failed: missing 'unit' field"},
        {"set_user_calibration",
         {{"serial", "SIM0001"}, {"channel", "temperature"}, {"points", {point}}, {"unit", "furlongs"}},
         "failed: invalid 'unit' value(furlongs)"},
        {"set_user_calibration",
         {{"serial", "SIM0001"}, {"channel", "temperature"}, {"points", {point}}, {"unit", 4}},
         "failed: invalid 'unit' value()"},
        {"set_user_calibration",
         {{"serial", "SIM0001"}, {"channel", "temperature"}, {"points", {point, point, point}}, {"unit", "celsius"}},
         "succeeded: set_user_calibration"},
        {"set_user_calibration",
         {{"serial", "SIM0001"}, {"channel", ""}, {"points", {point}}, {"unit", "celsius"}},
         "succeeded: set_user_calibration"},
        // clear
        {"clear_all_user_calibration", json::object(), "failed: missing or invalid 'serial' field"},
        {"clear_all_user_calibration", {{"serial", ""}}, "failed: empty serial provided"},
        {"clear_all_user_calibration", {{"serial", "NOPE"}}, "failed: unable to find serial(NOPE)"},
        {"clear_all_user_calibration", {{"serial", "SIM0002"}}, "succeeded: clear_all_user_calibration"},
        // names
        {"Set_Zam_Kz", {{"serial", "ZAM0220"}, {"ppm", 0}}, "failed: unknown command: Set_Zam_Kz"},
    };
    // All rows share one running poller, and each waits for its outcome before the next is sent. A
    // mismatch prints the command and the table goes on.
    for (const auto& row : rows) {
        const std::string text = command_text(row.command, row.payload);
        EXPECT_EQ(run_command(*poller, r, text), row.outcome) << text;
    }
    // Not JSON at all: an empty command name.
    EXPECT_EQ(run_command(*poller, r, "not json"), "failed: unknown command: ");
}

TEST_F(direct_poller_test, failures_are_logged_with_the_command) {
    // Before the poller: its threads log until it is gone.
    sorvik::test_support::log_capture log;
    auto poller = make_direct_poller();
    recorder r(*poller);
    ASSERT_TRUE(poller->start());
    // The returned outcomes do not matter here. The calls serve to wait until both commands have
    // been dealt with, and by then their log lines must have been written.
    run_command(*poller, r, command_text("set_zam_kz", {{"serial", ""}}));
    run_command(*poller, r, "not json");
    const auto messages = log.messages();
    // Compares whole messages, so additional text before or after would fail the check.
    auto has = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m) != messages.end(); };
    EXPECT_TRUE(has("direct_device_poller: command(set_zam_kz) failed: empty serial provided"));
    // An unknown name has its own wording, with quotes that keep the empty name visible.
    EXPECT_TRUE(has("direct_device_poller: unknown command ''"));
}

// The command is refused on its unit, yet the channel's calibration must be sent out again, so
// that whoever sent the command gets the state that really applies.
TEST_F(direct_poller_test, calibration_command_failing_on_its_unit_still_refreshes_the_channel) {
    auto poller = make_direct_poller();
    recorder r(*poller);
    ASSERT_TRUE(poller->start());
    // The device has to be known and delivering first, or the command would fail on the serial and
    // not on the unit.
    ASSERT_TRUE(wait_until([&] { return r.updated.count("SIM0001") > 0; }, 30000));
    // The simulated device reports its calibration with every update; a listed
    // channel has its unchanged state emitted once more.
    int refreshed = 0;
    // Connected only after the first update, so the calibration emitted with the device's arrival
    // is less likely to be taken for the refresh.
    QObject::connect(poller.get(), &direct_device_poller::calibration_points_updated, poller.get(),
                     [&](QString serial, QString key, QList<QPointF>, QString) {
                         if (serial == "SIM0001" && key == "temperature") {
                             ++refreshed;
                         }
                     });
    const json point = {{"x", 1.0}, {"y", 2.0}};
    // The unit is the last thing checked, as the table above shows: serial, channel and points are
    // valid here, so the failure comes after the channel is known.
    EXPECT_EQ(run_command(
                  *poller, r,
                  command_text(
                      "set_user_calibration",
                      {{"serial", "SIM0001"}, {"channel", "temperature"}, {"points", {point}}, {"unit", "furlongs"}})),
              "failed: invalid 'unit' value(furlongs)");
    // The refresh may arrive after the outcome, so it is waited for on its own.
    EXPECT_TRUE(wait_until([&] { return refreshed >= 1; }, 10000));
}

TEST_F(direct_poller_test, add_vareknet_client_against_a_hub) {
    auto poller = make_direct_poller();
    recorder r(*poller);
    ASSERT_TRUE(poller->start());

    // Listens on loopback and picks its own port, which the commands below read from it.
    sorvik::vareknet::testing::hub hub;
    sorvik::vareknet::testing::sensor s;
    s.serial = "VK00001";
    s.name = "remote";
    s.chip_ids = {52};
    s.readings = {sorvik::vareknet::testing::reading::of_float(0x01, 21.5f)};
    // Plugged in before the hub's address is given to the poller, so the hub already has a sensor
    // when it is first asked.
    hub.plug(s);

    // Accepted once the hub has answered.
    EXPECT_EQ(run_command(*poller, r, command_text("add_vareknet_client", {{"host", hub.host()}, {"port", hub.port()}}),
                          20000),
              "succeeded: add_vareknet_client");
    // The same address again: the manager knows it and says so at once.
    EXPECT_EQ(run_command(*poller, r, command_text("add_vareknet_client", {{"host", hub.host()}, {"port", hub.port()}}),
                          20000),
              "succeeded: add_vareknet_client");

    // A port nobody listens on: the manager gives up after its time-out.
    std::uint16_t unused = 0;
    {
        // Opening a hub and closing it at the end of the block gives a port that was free a moment
        // ago and that nobody listens on now. A fixed number might be in use on some machine.
        sorvik::vareknet::testing::hub closed;
        unused = closed.port();
    }
    // The port passes the range check, so this failure comes from the connection attempt itself,
    // which is why the wait is longer than for the hub that answers.
    EXPECT_EQ(
        run_command(*poller, r, command_text("add_vareknet_client", {{"host", "127.0.0.1"}, {"port", unused}}), 30000),
        "failed: Unable to connect to Vareknet host");

    // Out of range: refused at once.
    EXPECT_EQ(run_command(*poller, r, command_text("add_vareknet_client", {{"host", "127.0.0.1"}, {"port", 70000}})),
              "failed: 'port' must be between 1025 and 65535");
}

// The clients file's notices reach the poller's own signal: a file cut short
// is noted at start, and an Ostrel added then is noted not kept, with its
// address and why, just before the addition's success.
TEST_F(direct_poller_test, the_clients_files_notices_reach_the_window_through_the_poller) {
    using kind = sorvik::view::core::clients_file_notice::kind;
    // The same temporary directory the poller will use. Asking for it here also redirects the
    // environment before the file is written.
    const QString folder = sorvik::view::core::testing::redirect_data_folders() + QStringLiteral("/Sorvik");
    direct_options o;
    o.sim_enable = false;
    // A name of its own: the directory is shared by the whole process, and the damaged file must
    // not be read by pollers that use the default name.
    o.clients_file = "cut-clients-config.json";
    // No poller need have run yet, so the folder may not exist.
    QDir().mkpath(folder);
    const QString file = folder + QStringLiteral("/cut-clients-config.json");
    {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The text stops in the middle of a key, so the client listed in it cannot be recovered.
        // The stream is closed at the end of the block, before the poller reads the file.
        out.write(R"({"vareknet": {"clients": {"127.0.0.1:2000": {"host": "127.0.0.1", "po)");
    }
    auto poller = make_direct_poller(o);
    recorder r(*poller);
    ASSERT_TRUE(poller->start());
    // The notice about the damaged file comes without any command, so the test waits for it before
    // adding a client. That fixes its place as the first entry.
    ASSERT_TRUE(wait_until([&] { return !r.noted.empty(); }, 30000));
    EXPECT_EQ(r.noted[0].what, kind::unreadable);
    EXPECT_EQ(r.noted[0].file, file);
    EXPECT_TRUE(r.noted[0].primary);
    EXPECT_EQ(r.noted[0].fault.what, sorvik::view::core::file_fault::kind::cut);

    sorvik::vareknet::testing::hub hub;
    // Clients are named by host and port joined with a colon, the same form as the key in the file
    // above.
    const QString address = QStringLiteral("127.0.0.1:%1").arg(hub.port());
    EXPECT_EQ(run_command(*poller, r, command_text("add_vareknet_client", {{"host", hub.host()}, {"port", hub.port()}}),
                          30000),
              "succeeded: add_vareknet_client");
    // No waiting here: the second notice has to be in by the time the success has arrived, which
    // is the promised order. Exactly two also means that the damaged file was not reported twice.
    ASSERT_EQ(r.noted.size(), 2U);
    EXPECT_EQ(r.noted[1].what, kind::not_kept);
    EXPECT_EQ(r.noted[1].address, address);
    EXPECT_EQ(r.noted[1].file, file);
    // The reason gives the bare file name, while the file field above holds the full path.
    EXPECT_EQ(r.noted[1].reason,
              QStringLiteral("the clients file cut-clients-config.json cannot be read (it ends inside a value)"));
    // Removed because the folder outlives this test.
    QFile::remove(file);
}

// The shell reaches the direct poller only through the handle; every member,
// start_failed included, is bound.
TEST_F(direct_poller_test, handle_binds_the_direct_poller) {
    // Runs once with a start that works and once with one that fails, so both start signals are
    // seen through the handle.
    for (const bool valid : {true, false}) {
        direct_options o;
        if (!valid) {
            // A tick of zero makes the simulation settings invalid.
            o.sim_tick_interval = 0;
        }
        auto poller = make_direct_poller(o);
        sorvik::view::core::poller_handle handle(poller.get());
        // The binding can be empty, so it is checked before it is used.
        ASSERT_TRUE(handle.bind_start_failed);
        QStringList failures;
        int connected = 0;
        std::vector<std::string> outcomes;
        // Declared after the variables the lambdas refer to, so it is destroyed first and takes
        // the connections with it while those variables still exist.
        QObject context;
        // Direct, like the next one, so the lambda runs inside start and the results can be
        // checked right after it without processing events.
        handle.connect_start_failed(
            &context, [&](const QString& r) { failures.append(r); }, Qt::DirectConnection);
        handle.connect_server_connected(
            &context, [&](const QJsonObject&, const QJsonObject&, const QJsonObject&) { ++connected; },
            Qt::DirectConnection);
        // Left at the default connection type, so the outcome is waited for below. The text comes
        // without the prefix, which only the recorder adds.
        handle.connect_command_failed(&context, [&](const QString& m) { outcomes.push_back(m.toStdString()); });
        handle.start();
        if (valid) {
            EXPECT_EQ(connected, 1);
            EXPECT_TRUE(failures.isEmpty());
        } else {
            EXPECT_EQ(connected, 0);
            EXPECT_EQ(failures, QStringList{"sim configuration is invalid"});
        }
        // The answer is the same in both runs. Unlike the unit failure tested above, a start
        // refused over the simulation settings still lets a command get as far as looking up its
        // serial.
        handle.send_command(QString::fromStdString(command_text("set_zam_kz", {{"serial", "NOPE"}, {"ppm", 1}})));
        EXPECT_TRUE(wait_until([&] { return !outcomes.empty(); }));
        EXPECT_EQ(outcomes, std::vector<std::string>{"unable to find serial(NOPE)"});
    }
}

// Covers the destructor on its own: with no start, there is nothing running that it could stop or
// wait for.
TEST_F(direct_poller_test, destroying_a_poller_that_never_started) {
    auto poller = make_direct_poller();
    // Destroyed explicitly, so a crash or a hang happens within the test body. Reaching the next
    // line is the whole check.
    poller.reset();
    SUCCEED();
}

}  // namespace
