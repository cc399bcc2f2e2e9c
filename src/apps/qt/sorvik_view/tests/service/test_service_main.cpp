// sorvik_test_service: the loopback test service as a program. Prints its port, serves
// the fixture devices and stops by itself after --seconds.

#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include "test_service.hpp"

namespace {

// Flushed at once so that a program that starts this one through a pipe can read the port line
// while the service runs.
void say(const QString& line) {
    std::fprintf(stdout, "sorvik_test_service: %s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

}  // namespace

// Returns 2 for an option value it refuses and 1 when the port cannot be bound; otherwise the
// event loop's exit code.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Loopback stand-in for the local sensor service."));
    parser.addHelpOption();
    const QCommandLineOption seconds_opt(QStringLiteral("seconds"), QStringLiteral("Run time (1-3600, default 10)."),
                                         QStringLiteral("N"), QStringLiteral("10"));
    const QCommandLineOption port_opt(QStringLiteral("port"), QStringLiteral("Port on 127.0.0.1 (default: any free)."),
                                      QStringLiteral("P"), QStringLiteral("0"));
    const QCommandLineOption version_opt(QStringLiteral("version"), QStringLiteral("Reported version (default 3.8.0)."),
                                         QStringLiteral("X.Y.Z"), QStringLiteral("3.8.0"));
    const QCommandLineOption silent_opt(QStringLiteral("silent"), QStringLiteral("Keep the WebSocket silent."));
    const QCommandLineOption refuse_opt(QStringLiteral("refuse"), QStringLiteral("Refuse every connection."));
    const QCommandLineOption close_opt(QStringLiteral("close-after-ms"),
                                       QStringLiteral("Close the WebSocket clients once after M ms (0: never)."),
                                       QStringLiteral("M"), QStringLiteral("0"));
    const QCommandLineOption updates_opt(QStringLiteral("updates-ms"),
                                         QStringLiteral("Send fixture updates every M ms (0: never, default 500)."),
                                         QStringLiteral("M"), QStringLiteral("500"));
    const QCommandLineOption long_texts_opt(
        QStringLiteral("long-texts-ms"),
        QStringLiteral("Every M ms send a fixture update whose unit texts are a new 128 KiB text and an update "
                       "for a new unknown device with a 128 KiB serial (0: never, the default)."),
        QStringLiteral("M"), QStringLiteral("0"));
    const QCommandLineOption server_info_opt(
        QStringLiteral("server-info"),
        QStringLiteral("JSON object sent first on each WebSocket connection (default: a server information)."),
        QStringLiteral("JSON"));
    const QCommandLineOption fixtures_opt(QStringLiteral("fixtures"), QStringLiteral("Fixture folder."),
                                          QStringLiteral("DIR"));
    const QCommandLineOption info_until_close_opt(
        QStringLiteral("server-info-until-close"),
        QStringLiteral("Send the --server-info object only until the clients are closed (--close-after-ms), "
                       "a server information from then on."));
    parser.addOptions({seconds_opt, port_opt, version_opt, silent_opt, refuse_opt, close_opt, updates_opt,
                       long_texts_opt, server_info_opt, info_until_close_opt, fixtures_opt});
    parser.process(app);

    bool ok = false;
    const int seconds = parser.value(seconds_opt).toInt(&ok);
    if (!ok || seconds < 1 || seconds > 3600) {
        say(QStringLiteral("--seconds must be 1 to 3600"));
        return 2;
    }
    // ok is needed here because 0 is a valid port: without it, text that is no number would also
    // read as 0 and silently pick a free port. The limit of 65535 makes the later cast to quint16
    // lossless.
    const uint port = parser.value(port_opt).toUInt(&ok);
    if (!ok || port > 65535) {
        say(QStringLiteral("--port must be 0 to 65535"));
        return 2;
    }
    const QStringList version = parser.value(version_opt).split(QLatin1Char('.'));
    // Only the number of parts is checked, so "3.8" is refused. A part that is no number becomes 0
    // in set_version() below.
    if (version.size() != 3) {
        say(QStringLiteral("--version must read X.Y.Z"));
        return 2;
    }
    // These three are not checked: text that is no number reads as 0, which means "never" for each
    // of them.
    const int close_after = parser.value(close_opt).toInt();
    const int updates_ms = parser.value(updates_opt).toInt();
    const int long_texts_ms = parser.value(long_texts_opt).toInt();

    const QString folder =
        parser.isSet(fixtures_opt) ? parser.value(fixtures_opt) : sorvik::view::testing::test_service::fixture_folder();
    // Gives an empty list when the file is missing or is not valid JSON, so a wrong folder does
    // not stop the program; it then serves no device documents.
    auto fixture = [&](const char* name) {
        return sorvik::view::testing::test_service::load_fixture(folder + QLatin1Char('/') + QLatin1String(name));
    };

    // Declared after app and so destroyed before it, which lets its sockets and timer go while the
    // application object still exists.
    sorvik::view::testing::test_service service;
    service.set_version(version[0].toInt(), version[1].toInt(), version[2].toInt());
    service.set_silent(parser.isSet(silent_opt));
    service.set_refuse(parser.isSet(refuse_opt));
    if (parser.isSet(server_info_opt)) {
        const QJsonDocument info = QJsonDocument::fromJson(parser.value(server_info_opt).toUtf8());
        // An array, a plain value and invalid JSON all end here, since none of them parses to an
        // object.
        if (!info.isObject()) {
            say(QStringLiteral("--server-info must be a JSON object"));
            return 2;
        }
        service.set_server_info(info.object());
    }
    // The order matters to the client: every document from gateway.json is sent before the first
    // one from add.json, and both come after the server info.
    service.set_greeting(fixture("gateway.json") + fixture("add.json"));
    // An interval of 0 leaves the timer stopped. Otherwise it starts now, but its ticks arrive
    // only once app.exec() runs.
    service.set_periodic(fixture("update.json"), updates_ms);
    // Connections made from now on wait until the event loop starts, so none is handled before the
    // signals below are connected.
    if (!service.listen(static_cast<quint16>(port))) {
        say(QStringLiteral("cannot listen on 127.0.0.1:%1").arg(port));
        return 1;
    }
    // Asked from the service and not taken from the option, because with the default of 0 the
    // system has only now chosen the port.
    say(QStringLiteral("port %1").arg(service.port()));
    say(QStringLiteral("ws %1").arg(service.ws_url()));

    QObject::connect(&service, &sorvik::view::testing::test_service::client_connected, &app,
                     [&] { say(QStringLiteral("client connected (%1 so far)").arg(service.connection_count())); });
    QObject::connect(&service, &sorvik::view::testing::test_service::client_disconnected, &app,
                     [] { say(QStringLiteral("client disconnected")); });
    QObject::connect(&service, &sorvik::view::testing::test_service::command_received, &app,
                     [](const QString& text) { say(QStringLiteral("command %1").arg(text)); });
    QObject::connect(&service, &sorvik::view::testing::test_service::info_requested, &app,
                     [] { say(QStringLiteral("service info requested")); });
    if (close_after > 0) {
        // Fires once. Clients that connect again afterwards stay connected.
        QTimer::singleShot(close_after, &app, [&] {
            say(QStringLiteral("closing the WebSocket clients"));
            // Changed before the clients are closed, so that one which reconnects at once already
            // gets the default object. Without --close-after-ms this never runs and the
            // --server-info object stays in use.
            if (parser.isSet(info_until_close_opt)) {
                service.set_server_info(sorvik::view::testing::test_service::default_server_info());
            }
            service.close_clients();
        });
    }
    // A peer that sends ever new long texts: what a reader must not keep.
    QTimer long_texts;
    // The timer's lambda holds this and the base documents by reference; both live in main until
    // exec() has returned.
    int long_text_count = 0;
    const QList<QJsonObject> long_text_base = fixture("update.json");
    if (long_texts_ms > 0 && !long_text_base.isEmpty()) {
        QObject::connect(&long_texts, &QTimer::timeout, &app, [&] {
            const QString tail(128 * 1024, QLatin1Char('x'));
            // The running number in front makes each text differ from all earlier ones, so a
            // reader cannot fold them into one stored copy. The first is "1" followed by 131072
            // letters, 131073 characters in all.
            const QString text = QString::number(++long_text_count) + tail;
            QJsonObject update = long_text_base.first();
            // toObject() returns a copy, so a change inside a channel reaches the update only by
            // being put back level by level: value into channel, channel into channels, channels
            // into device, device into update. Leaving out one step would send the old unit texts.
            QJsonObject device = update.value(QLatin1String("exhaustive_devices")).toObject();
            QJsonObject channels = device.value(QLatin1String("channels")).toObject();
            for (auto it = channels.begin(); it != channels.end(); ++it) {
                QJsonObject channel = it->toObject();
                for (const QLatin1String member : {QLatin1String("value"), QLatin1String("uncalibrated_value")}) {
                    // If the member is absent this is an empty object, and the channel then gets
                    // one that holds only the unit.
                    QJsonObject value = channel.value(member).toObject();
                    value.insert(QLatin1String("unit"), text);
                    channel.insert(member, value);
                }
                *it = channel;
            }
            device.insert(QLatin1String("channels"), channels);
            update.insert(QLatin1String("exhaustive_devices"), device);
            service.send_json(update);
            // Starts again from the unchanged base document, so only the serial is long here.
            // Since the text is new on each tick, so is the serial, and every tick sends two
            // messages.
            QJsonObject stray = long_text_base.first();
            stray.insert(QLatin1String("serial"), text);
            service.send_json(stray);
        });
        long_texts.start(long_texts_ms);
    }
    // At the upper limit of 3600 the product is 3600000 ms, which still fits an int. Leaving main
    // then destroys the service, which aborts the clients that are still connected.
    QTimer::singleShot(seconds * 1000, &app, [&] {
        say(QStringLiteral("stopping after %1 s").arg(seconds));
        app.quit();
    });
    return app.exec();
}
