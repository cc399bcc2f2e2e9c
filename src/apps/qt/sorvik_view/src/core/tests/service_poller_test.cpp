// The service poller against the loopback test service.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>

#include "sorvik/test_support/log_capture.hpp"
#include "poller_fixture.hpp"
#include "sorvik/view/core/service_device_poller.hpp"
#include "test_app.hpp"
#include "test_service.hpp"

namespace core = sorvik::view::core;
using namespace sorvik::view::core::testing;
using sorvik::view::testing::test_service;

namespace {

// Makes inherited members public so that tests can read the poller's stored state directly,
// without waiting for a signal. It overrides nothing, so the behaviour under test is that of the
// base class.
class open_service_poller : public core::service_device_poller {
public:
    using service_device_poller::calibration_refresh_ids;
    using service_device_poller::devices;
    using service_device_poller::gateways;
    using service_device_poller::last_update;
    using service_device_poller::service_device_poller;
};

// Gives each test its own loopback service. Greeting, server info and similar settings must be
// made before the poller starts, because the service speaks first on a new connection. Pollers are
// locals of the test bodies, so they are destroyed before the service they talk to.
class service_poller : public ::testing::Test {
protected:
    // The application object comes first because Qt sockets need one to deliver their events. A
    // failed listen is fatal here, and the test body is then skipped.
    void SetUp() override {
        ensure_app();
        ASSERT_TRUE(service.listen());
    }

    // A poller whose repeat tick is slow enough that tests drive the tick themselves.
    std::unique_ptr<open_service_poller> make_poller(std::int64_t reconnect_ms = 100) {
        // Only the reconnection delay differs between tests. Anything that depends on the repeat
        // tick has to call on_repeat_tick itself.
        return std::make_unique<open_service_poller>(service.ws_url(), 3'600'000, 300, reconnect_ms);
    }

    // Counts the records since the recorder was last cleared, not the connections of the whole
    // test. After a clear, a count of 1 means one new connection; without a clear, the second
    // connection needs a count of 2.
    bool connected(signal_recorder& recorder, std::size_t count = 1) {
        return wait_until([&] { return recorder.named("server_connected").size() >= count; });
    }

    test_service service;
};

}  // namespace

// Follows events through both stages: decoding a message only fills the poller's containers, and
// the repeat tick then turns their content into signals.
TEST_F(service_poller, server_info_then_fixture_events) {
    // The greeting goes out after the server info, so both fixture lists arrive as ordinary
    // events, the gateway before the devices.
    service.set_greeting(test_service::load_fixture("gateway.json") + test_service::load_fixture("add.json"));
    auto poller = make_poller();
    signal_recorder recorder{poller.get()};
    EXPECT_TRUE(poller->is_awaiting_server_info());
    poller->start();
    ASSERT_TRUE(connected(recorder));
    const auto info = recorder.named("server_connected").at(0);
    EXPECT_EQ(info.config, test_service::default_server_info().value("config").toObject());
    EXPECT_EQ(info.features.value("sim").toBool(), true);
    // The events arrive after server_connected, so the stored state has to be complete before the
    // tick. An earlier tick could announce fewer devices.
    ASSERT_TRUE(wait_until([&] { return poller->devices.size() == 2 && poller->gateways.size() == 1; }));

    poller->on_repeat_tick();
    EXPECT_EQ(recorder.named("ostrel_device_added").size(), 1u);
    const auto added = recorder.named("device_added");
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0].device.serial, "SIM0002");
    EXPECT_EQ(added[0].device.channels.size(), 7);

    for (const QJsonObject& update : test_service::load_fixture("update.json")) {
        service.send_json(update);
    }
    // Clearing just before the tick leaves only the signals of that tick to count. At least eight
    // stored entries come out as two channels_updated signals, so a tick groups updates instead of
    // signalling each entry.
    ASSERT_TRUE(wait_until([&] { return poller->last_update.size() >= 8; }));
    recorder.clear();
    poller->on_repeat_tick();
    EXPECT_EQ(recorder.named("channels_updated").size(), 2u);
}

TEST_F(service_poller, replies_and_envelope_errors) {
    auto poller = make_poller();
    signal_recorder recorder{poller.get()};
    poller->start();
    ASSERT_TRUE(connected(recorder));

    struct row {
        QJsonObject message;
        const char* signal;
        QString text;
    };
    // Only a boolean true counts as success: the string "true" gives command_failed. A failure
    // uses the reply's own "message" if it has one, else "Command failed". A success without
    // "command" gives an empty text, and an object with only "message" is a failure as well. The
    // row with both "success" and "type" shows that "success" decides first, so its serial X1
    // never becomes a device.
    const row rows[] = {
        {QJsonObject{{"command", "set_zam_asc"}, {"success", true}}, "command_succeeded", "set_zam_asc"},
        {QJsonObject{{"command", "set_zam_asc"}, {"success", false}}, "command_failed", "Command failed"},
        {QJsonObject{{"command", "set_zam_kz"}, {"success", false}, {"message", "bad kz"}}, "command_failed", "bad kz"},
        {QJsonObject{{"command", "set_zam_frc"}, {"success", "true"}}, "command_failed", "Command failed"},
        {QJsonObject{{"success", true}, {"type", "add_event"}, {"serial", "X1"}}, "command_succeeded", ""},
        {QJsonObject{{"message", "no such command"}}, "command_failed", "no such command"},
    };
    for (const row& r : rows) {
        // Clearing before the send ties the one expected record to this row and not to the
        // connection or the row before.
        recorder.clear();
        service.send_json(r.message);
        ASSERT_TRUE(wait_until([&] { return !recorder.records.empty(); }));
        ASSERT_EQ(recorder.records.size(), 1u);
        EXPECT_EQ(recorder.records[0].name, r.signal);
        EXPECT_EQ(recorder.records[0].text, r.text);
    }
    EXPECT_TRUE(poller->devices.isEmpty()) << "a reply carrying a type is not decoded";
}

// A peer's text in a log line is cut at 4 KiB, whatever the peer sends.
TEST_F(service_poller, log_lines_quote_at_most_4_kib_of_a_message) {
    sorvik::test_support::log_capture capture;
    // This poller is never started. The messages are handed straight to its handler, so no socket
    // is opened and no waiting is needed.
    open_service_poller poller(QStringLiteral("ws://127.0.0.1:1/"), 3'600'000, 300, 100);
    const QString huge(200000, QLatin1Char('x'));
    // The order of these calls matters. While the poller awaits the server info, this message is
    // refused as a wrong first message; the next one has "config" and "info" objects and ends the
    // waiting. Only then can the last three reach the branches for an unknown type, an envelope
    // error and an unknown device.
    poller.on_text_message_received(QJsonDocument(QJsonObject{{"greeting", huge}}).toJson());  // not the server info
    poller.on_text_message_received(
        QJsonDocument(QJsonObject{{"config", QJsonObject{{"blob", huge}}}, {"info", QJsonObject{}}}).toJson());
    poller.on_text_message_received(QJsonDocument(QJsonObject{{"type", huge}}).toJson());
    poller.on_text_message_received(QJsonDocument(QJsonObject{{"message", huge}}).toJson());
    poller.on_text_message_received(
        QJsonDocument(QJsonObject{{"type", "update_value"}, {"serial", huge}, {"exhaustive_devices", QJsonObject{}}})
            .toJson());
    EXPECT_EQ(capture.count_containing("first message is not the server info"), 1u);
    EXPECT_EQ(capture.count_containing("received server info message"), 1u);
    EXPECT_EQ(capture.count_containing("unknown message type"), 1u);
    EXPECT_EQ(capture.count_containing("command envelope error"), 1u);
    // The serial is described by its length and not quoted, so even an identifier sent by the peer
    // can't swell the line.
    EXPECT_EQ(capture.count_containing("update for an unknown device with a serial of 200000 characters"), 1u);
    for (const std::string& m : capture.messages()) {
        // The 200 bytes on top of the 4096 leave room for the fixed words around the quote. The
        // failure text shows only the first 80 characters, to keep the test output short too.
        EXPECT_LT(m.size(), 4096u + 200u) << m.substr(0, 80);
    }
}

// The body of the service's HTTP information page.
TEST(service_info, version_of_the_information_page) {
    struct row {
        const char* body;
        bool ok;
        int major, minor, patch;
    };
    // A non-empty "version" object is enough for a result, and parts that are absent or not whole
    // numbers read as 0. So {"major": 4} gives 4.0.0, and "3" with 8.5 gives 0.0.0, still with a
    // value. An empty or non-object "version", an array at the top, an empty body and broken JSON
    // give no value, and the zeros in those rows are not compared.
    const row rows[] = {
        {R"({"version": {"major": 3, "minor": 8, "patch": 1}})", true, 3, 8, 1},
        {R"({"version": {"major": 4}})", true, 4, 0, 0},
        {R"({"version": {"major": "3", "minor": 8.5}})", true, 0, 0, 0},
        {R"({"version": {}})", false, 0, 0, 0},
        {R"({"version": 3})", false, 0, 0, 0},
        {R"([{"version": {"major": 3}}])", false, 0, 0, 0},
        {"", false, 0, 0, 0},
        {"{", false, 0, 0, 0},
    };
    for (const row& r : rows) {
        const auto v = core::parse_service_info(QByteArray(r.body));
        ASSERT_EQ(v.has_value(), r.ok) << r.body;
        if (v) {
            EXPECT_EQ(v->major, r.major) << r.body;
            EXPECT_EQ(v->minor, r.minor) << r.body;
            EXPECT_EQ(v->patch, r.patch) << r.body;
        }
    }
}

TEST_F(service_poller, first_messages_before_server_info) {
    sorvik::test_support::log_capture capture;
    // With the automatic server info off, the test decides itself what arrives first.
    service.set_send_server_info(false);
    auto poller = make_poller();
    signal_recorder recorder{poller.get()};
    poller->start();
    // server_connected can't be awaited here, because it is raised only once the server info is
    // taken. The client count tells that there is someone to send to.
    ASSERT_TRUE(wait_until([&] { return service.client_count() == 1; }));

    // An envelope error and an event come first: neither is the server information.
    service.send_json(QJsonObject{{"message", "early"}});
    // Dropped and logged, not kept for later: E1 is still absent after the server info has come.
    service.send_json(add_event("E1", {{"t", reading(1, "m"), reading(1, "m")}}));
    service.send_text(QStringLiteral("{not json"));
    // An empty object is logged as invalid JSON just like the broken text before it, which makes
    // the two lines counted below.
    service.send_text(QStringLiteral("{}"));
    QJsonObject info = test_service::default_server_info();
    // "features" is optional. Without it the connection still counts, and the signal carries an
    // empty object.
    info.remove("features");
    service.send_json(info);
    ASSERT_TRUE(connected(recorder));
    EXPECT_EQ(recorder.named("command_failed").size(), 1u);
    EXPECT_FALSE(poller->is_awaiting_server_info());
    EXPECT_TRUE(poller->devices.isEmpty());
    const auto connected_record = recorder.named("server_connected").at(0);
    EXPECT_TRUE(connected_record.features.isEmpty());
    EXPECT_FALSE(connected_record.config.isEmpty());
    EXPECT_EQ(capture.count_containing("before the server info"), 1u);
    EXPECT_EQ(capture.count_containing("service_device_poller: invalid JSON received"), 2u);

    // Later messages are events; an odd letter case is an unknown type.
    service.send_json(QJsonObject{{"type", "Add_Event"}, {"serial", "E2"}});
    // Messages are handled in the order sent, so once E3 is stored the unknown type before it has
    // been handled, and its log line can be checked without a wait of its own.
    service.send_json(add_event("E3", {{"t", reading(1, "m"), reading(1, "m")}}));
    ASSERT_TRUE(wait_until([&] { return poller->devices.contains("E3"); }));
    EXPECT_EQ(capture.count_containing("service_device_poller: unknown message type 'Add_Event'"), 1u);
}

// A first message without the server information's fields is not taken for it:
// it is logged and reported, its events are not decoded, and the server
// information still counts when it comes.
TEST_F(service_poller, a_greeting_without_the_server_info_fields_is_reported_not_taken) {
    sorvik::test_support::log_capture capture;
    // Stands in for the server info and has neither "config" nor "info". Its numbers sit under
    // keys that events use for other things, so it must not be decoded as an event either.
    service.set_server_info(QJsonObject{{"exhaustive_devices", 5}, {"serial", 7}});
    service.set_greeting({add_event("E1", {{"t", reading(1, "m"), reading(1, "m")}})});
    auto poller = make_poller();
    signal_recorder recorder{poller.get()};
    QStringList unexpected;
    QObject::connect(poller.get(), &core::service_device_poller::server_info_unexpected, poller.get(),
                     [&](const QString& text) { unexpected.append(text); });
    poller->start();
    // Waits for either outcome, so that a wrongly accepted message fails on the next line and not
    // by running out of time.
    ASSERT_TRUE(wait_until([&] { return !unexpected.isEmpty() || !recorder.named("server_connected").empty(); }));
    EXPECT_TRUE(recorder.named("server_connected").empty());
    ASSERT_EQ(unexpected.size(), 1);
    EXPECT_EQ(unexpected[0], R"({"exhaustive_devices":5,"serial":7})");
    EXPECT_EQ(capture.count_containing(
                  R"(service_device_poller: first message is not the server info (no "config" and "info" objects), )"
                  R"(ignored: {"exhaustive_devices":5,"serial":7})"),
              1u);
    ASSERT_TRUE(wait_until([&] { return capture.contains("before the server info"); }));
    // The refusal leaves the poller waiting on the same connection, which is why the later
    // messages can be sent without reconnecting.
    EXPECT_TRUE(poller->is_awaiting_server_info());
    EXPECT_TRUE(poller->devices.isEmpty());

    // Other shapes that are not the server information.
    const QJsonObject refused[] = {
        QJsonObject{{"hello", "there"}},
        QJsonObject{{"config", QJsonObject{}}},
        QJsonObject{{"info", QJsonObject{}}, {"features", QJsonObject{}}},
        QJsonObject{{"config", "x"}, {"info", QJsonObject{}}},
        QJsonObject{{"config", QJsonObject{}}, {"info", QJsonArray{}}},
        QJsonObject{{"config", QJsonObject{}}, {"info", QJsonObject{}}, {"features", 1}},
    };
    // Each shape breaks a rule for the server info: "config" and "info" must both be present and
    // be objects, and "features", if present, must be an object too. Empty objects would do, as
    // "info" shows further down.
    for (const QJsonObject& message : refused) {
        service.send_json(message);
    }
    // One report from the first message plus six from this list makes seven, so each refusal is
    // reported, not just the first.
    ASSERT_TRUE(wait_until([&] { return unexpected.size() == 1 + static_cast<qsizetype>(std::size(refused)); }));
    EXPECT_TRUE(recorder.named("server_connected").empty());

    // The server information, without "features", then an event.
    service.send_json(QJsonObject{{"config", QJsonObject{{"a", 1}}}, {"info", QJsonObject{}}});
    ASSERT_TRUE(connected(recorder));
    const auto r = recorder.named("server_connected").at(0);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(r.config, (QJsonObject{{"a", 1}}));
    EXPECT_TRUE(r.info.isEmpty());
    EXPECT_TRUE(r.features.isEmpty());
    service.send_json(add_event("E2", {{"t", reading(1, "m"), reading(1, "m")}}));
    ASSERT_TRUE(wait_until([&] { return poller->devices.contains("E2"); }));
    // The count is unchanged after an accepted server info and an event, so neither was reported
    // as unexpected.
    EXPECT_EQ(unexpected.size(), 1 + static_cast<qsizetype>(std::size(refused)));
}

TEST_F(service_poller, commands_while_disconnected_fail_visibly) {
    sorvik::test_support::log_capture capture;
    auto poller = make_poller();
    signal_recorder recorder{poller.get()};
    // The poller has not been started yet. The failure is signalled before send_command returns,
    // so the check below needs no wait.
    poller->send_command(R"({"command":"set_zam_asc","payload":{"serial":"E1"}})");
    ASSERT_EQ(recorder.named("command_failed").size(), 1u);
    EXPECT_FALSE(recorder.named("command_failed")[0].text.isEmpty());
    EXPECT_EQ(capture.count_containing("service_device_poller: send_command called but WS is not connected"), 1u);

    service.set_refuse(true);
    poller->start();
    // No event loop has run since start, so the socket can't be open yet. The command fails at
    // once and is not queued, and the service receives nothing.
    poller->send_command(R"({"command":"set_zam_asc","payload":{"serial":"E1"}})");  // still connecting
    EXPECT_EQ(recorder.named("command_failed").size(), 2u);
    EXPECT_TRUE(service.received_commands().isEmpty());
}

TEST_F(service_poller, commands_are_sent_unchanged_and_mark_refresh_ids) {
    service.set_greeting(
        {add_event("E1", {{"a", reading(1, "m"), reading(1, "m")}, {"b", reading(2, "m"), reading(2, "m")}})});
    auto poller = make_poller();
    signal_recorder recorder{poller.get()};
    poller->start();
    ASSERT_TRUE(connected(recorder));
    // Marking ids for a calibration refresh relies on the stored device, so E1 must be known
    // before the commands go out.
    ASSERT_TRUE(wait_until([&] { return poller->devices.contains("E1"); }));

    // Only the first command marks an id, "E1:a". The second has an empty channel, the third names
    // an unknown device, and the fourth is no calibration command. All four are still sent, and
    // the odd spacing of the last shows that the text is passed on as given and not written anew
    // from parsed JSON.
    const QStringList commands{
        R"({"command":"set_user_calibration","payload":{"serial":"E1","channel":"a","points":[]}})",
        R"({"command":"set_user_calibration","payload":{"serial":"E1","channel":""}})",
        R"({"command":"clear_all_user_calibration","payload":{"serial":"NOPE"}})",
        R"({ "command" : "set_zam_kz", "payload" : {"serial":"E1","kz":3} })",
    };
    for (const QString& c : commands) {
        poller->send_command(c);
    }
    ASSERT_TRUE(wait_until([&] { return service.received_commands().size() == commands.size(); }));
    EXPECT_EQ(service.received_commands(), commands);
    EXPECT_EQ(poller->calibration_refresh_ids, QSet<QString>{"E1:a"});

    // Clearing names no channel, so it marks each channel the device was added with: a and b. The
    // mark is set at once, without waiting for the reply.
    poller->send_command(R"({"command":"clear_all_user_calibration","payload":{"serial":"E1"}})");
    EXPECT_EQ(poller->calibration_refresh_ids, (QSet<QString>{"E1:a", "E1:b"}));
    // Four commands from the list and the clearing one make five replies.
    ASSERT_TRUE(wait_until([&] { return recorder.named("command_succeeded").size() == 5; }));
}

TEST_F(service_poller, disconnection_withdraws_everything_and_reconnects) {
    service.set_greeting({gateway_add_event("G1", "G1", "127.0.0.1", 1), gateway_add_event("G2", "G2", "127.0.0.1", 2),
                          add_event("D1", {{"t", reading(1, "m"), reading(1, "m")}}),
                          add_event("D2", {{"t", reading(1, "m"), reading(1, "m")}}),
                          add_event("D3", {{"t", reading(1, "m"), reading(1, "m")}}),
                          update_event("D1", {{"t", reading(2, "m"), reading(2, "m")}})});
    auto poller = make_poller(200);
    signal_recorder recorder{poller.get()};
    poller->start();
    ASSERT_TRUE(connected(recorder));
    // The update is the last message of the greeting, so a filled last_update means that the adds
    // before it have been handled too.
    ASSERT_TRUE(wait_until([&] { return poller->devices.size() == 3 && !poller->last_update.isEmpty(); }));
    // This tick announces the gateways and devices. The removals expected below are for things
    // announced here, and the clear leaves only what follows the disconnection.
    poller->on_repeat_tick();
    recorder.clear();

    service.close_clients();
    ASSERT_TRUE(wait_until([&] { return !recorder.named("server_disconnected").empty(); }));
    // The stored state is already empty when the disconnection is seen, but the removal signals
    // wait for the next tick.
    EXPECT_TRUE(poller->devices.isEmpty());
    EXPECT_TRUE(poller->gateways.isEmpty());
    EXPECT_TRUE(poller->last_update.isEmpty());
    EXPECT_TRUE(poller->is_awaiting_server_info());
    poller->on_repeat_tick();
    // The disconnection comes first, then the two gateways, then the three devices. The check runs
    // before the test waits on the event loop again, so the new connection can't add names to the
    // list.
    const std::vector<std::string> expected{"server_disconnected", "ostrel_device_removed", "ostrel_device_removed",
                                            "device_removed",      "device_removed",        "device_removed"};
    EXPECT_EQ(recorder.names(), expected);

    // One new opening per disconnection, after the delay; the service speaks first again.
    ASSERT_TRUE(connected(recorder, 1));
    // The first connection and a single reopening. The greeting is sent again on the new
    // connection, which fills the three devices anew.
    EXPECT_EQ(service.connection_count(), 2);
    ASSERT_TRUE(wait_until([&] { return poller->devices.size() == 3; }));
}

// A message longer than the bound is never held whole: the connection closes
// with one warning, and the poller opens it again and takes what follows.
TEST_F(service_poller, a_message_longer_than_the_bound_closes_the_connection) {
    sorvik::test_support::log_capture capture;
    auto poller = make_poller(100);
    signal_recorder recorder{poller.get()};
    poller->start();
    ASSERT_TRUE(connected(recorder));
    // One character over the bound, and each takes one byte in UTF-8, so the message is 16777217
    // bytes long.
    service.send_text(
        QString(static_cast<qsizetype>(core::service_device_poller::max_message_bytes) + 1, QLatin1Char('x')));
    ASSERT_TRUE(wait_until([&] { return !recorder.named("server_disconnected").empty(); }));
    EXPECT_EQ(capture.count_containing("the service sent a message longer than 16777216 bytes"), 1u);
    // The oversized text never reaches the JSON parser, which would have logged it as invalid.
    EXPECT_EQ(capture.count_containing("invalid JSON received"), 0u);
    // The recorder was not cleared, so the reopened connection is the second record.
    ASSERT_TRUE(connected(recorder, 2));
}

TEST_F(service_poller, failed_openings_are_retried) {
    // A port where nothing listens at first.
    QTcpServer placeholder;
    // Port 0 lets the system choose a free port. Closing the placeholder then leaves a known port
    // where openings fail until the later service takes it.
    ASSERT_TRUE(placeholder.listen(QHostAddress::LocalHost, 0));
    const quint16 port = placeholder.serverPort();
    placeholder.close();

    test_service later;
    open_service_poller poller(QStringLiteral("ws://127.0.0.1:%1/3.8.0/ws/exhaustive").arg(port), 3'600'000, 300, 100);
    signal_recorder recorder{&poller};
    poller.start();
    // A failed opening raises server_disconnected even though no connection was made, and two of
    // them show that the retry repeats itself.
    ASSERT_TRUE(wait_until([&] { return recorder.named("server_disconnected").size() >= 2; }))
        << "each failed opening is followed by another";
    ASSERT_TRUE(later.listen(port));
    // The poller is not started again: one of its own retries finds the service once it listens.
    ASSERT_TRUE(connected(recorder));
}
