// sorvik_poller_probe: a headless service poller that prints every signal it emits.
// Connects only to loopback addresses.

#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QTimer>
#include <QUrl>

#include <sorvik/view/core/poller_handle.hpp>
#include <sorvik/view/core/service_device_poller.hpp>

namespace core = sorvik::view::core;

namespace {

// Flushes after each line because stdout is block-buffered when it goes to a pipe, and a watching
// process would otherwise see nothing until the probe ends.
void say(const QString& line) {
    std::fprintf(stdout, "probe: %s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// Compact JSON has no line breaks, and those inside strings are escaped, so each reported signal
// stays on one output line.
QString compact(const QJsonObject& object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Done before any connection is made, since Qt can queue a signal across threads only when its
    // argument types are registered.
    core::register_meta_types();
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption url_opt(QStringLiteral("url"), QStringLiteral("WebSocket address on 127.0.0.0/8."),
                                     QStringLiteral("URL"));
    const QCommandLineOption seconds_opt(QStringLiteral("seconds"), QStringLiteral("Run time (1-600, default 8)."),
                                         QStringLiteral("N"), QStringLiteral("8"));
    const QCommandLineOption repeat_opt(QStringLiteral("repeat-ms"), QStringLiteral("Repeat tick (default 500)."),
                                        QStringLiteral("M"), QStringLiteral("500"));
    const QCommandLineOption reconnect_opt(QStringLiteral("reconnect-ms"),
                                           QStringLiteral("Reconnect delay (default 1000)."), QStringLiteral("M"),
                                           QStringLiteral("1000"));
    parser.addOptions({url_opt, seconds_opt, repeat_opt, reconnect_opt});
    // Prints the help or an error and exits by itself on --help or an unknown option, so the code
    // below runs only with options that parsed.
    parser.process(app);

    const QUrl url(parser.value(url_opt));
    // A plain text test on the host, with no name lookup: "localhost" is refused even where it
    // resolves to loopback. Leaving out --url gives an empty and therefore invalid QUrl, which
    // ends here too.
    if (!url.isValid() || !url.host().startsWith(QLatin1String("127."))) {
        say(QStringLiteral("--url must be a ws:// address on 127.0.0.0/8"));
        return 2;
    }
    // toInt() gives 0 for text that is no number, so "abc" fails the range test like a real 0
    // does. The upper limit also keeps the later product in milliseconds small, at most 600000.
    const int seconds = parser.value(seconds_opt).toInt();
    if (seconds < 1 || seconds > 600) {
        say(QStringLiteral("--seconds must be 1 to 600"));
        return 2;
    }

    // Has no parent object, so main owns it and deletes it after the event loop has ended.
    auto* poller = new core::service_device_poller(url.toString(), parser.value(repeat_opt).toLongLong(), 3000,
                                                   parser.value(reconnect_opt).toLongLong());
    const core::poller_handle handle(poller);
    handle.connect_server_connected(
        &app,
        [&](const QJsonObject& config, const QJsonObject& info, const QJsonObject& features) {
            // The three-string form of arg() fills all places in one pass, so a "%1" or "%2"
            // inside the JSON text is printed as it is and not replaced.
            say(QStringLiteral("server_connected config=%1 info=%2 features=%3")
                    .arg(compact(config), compact(info), compact(features)));
            // One command to show its reply.
            handle.send_command(QStringLiteral(
                R"({"command":"set_zam_asc","payload":{"serial":"SIM0001","channel":"co2","enable":true}})"));
        },
        Qt::AutoConnection);
    handle.connect_server_disconnected(
        &app,
        [&] {
            // The lambda captures by reference, which holds because handle lives in main until
            // after exec() has returned.
            say(QStringLiteral("server_disconnected"));
            // Sent while disconnected: reported as failed.
            handle.send_command(QStringLiteral(R"({"command":"clear_all_user_calibration","payload":{}})"));
        },
        Qt::AutoConnection);
    handle.connect_device_added(&app, [](const core::device_info& info) {
        // The first arg() fills %1 and %2 together; the count then goes to the lowest place left,
        // %3.
        say(QStringLiteral("device_added %1 product=%2 channels=%3")
                .arg(info.serial, info.product)
                .arg(info.channels.size()));
    });
    handle.connect_device_removed(&app,
                                  [](const QString& serial) { say(QStringLiteral("device_removed %1").arg(serial)); });
    handle.connect_ostrel_device_added(&app, [](const core::ostrel_device_info& info) {
        say(QStringLiteral("ostrel_device_added %1 %2:%3").arg(info.serial, info.host).arg(info.port));
    });
    handle.connect_ostrel_device_removed(
        &app, [](const QString& serial) { say(QStringLiteral("ostrel_device_removed %1").arg(serial)); });
    handle.connect_channels_updated(
        &app,
        [](const QString& serial, const QList<core::channel_snapshot>& snap) {
            // Stays empty when there are no snapshots, so the line then ends at "snapshots=0" and
            // snap[0] is never read from an empty list.
            QString first;
            if (!snap.isEmpty()) {
                first = QStringLiteral(" first=%1 %2 %3").arg(snap[0].channel_id).arg(snap[0].value).arg(snap[0].unit);
            }
            say(QStringLiteral("channels_updated %1 snapshots=%2%3").arg(serial).arg(snap.size()).arg(first));
        },
        Qt::AutoConnection);
    handle.connect_calibration_points_updated(
        &app, [](const QString& serial, const QString& key, const QList<QPointF>& points, const QString& unit) {
            say(QStringLiteral("calibration_points_updated %1 %2 points=%3 unit=%4")
                    .arg(serial, key)
                    .arg(points.size())
                    .arg(unit));
        });
    handle.connect_asc_enabled_updated(&app, [](const QString& serial, const QString& key, bool known, bool enabled) {
        // Both flags print as numbers, for example "known=1 enabled=0".
        say(QStringLiteral("asc_enabled_updated %1 %2 known=%3 enabled=%4").arg(serial, key).arg(known).arg(enabled));
    });
    handle.connect_command_succeeded(
        &app, [](const QString& command) { say(QStringLiteral("command_succeeded %1").arg(command)); });
    handle.connect_command_failed(&app,
                                  [](const QString& text) { say(QStringLiteral("command_failed %1").arg(text)); });

    // Started only after every connection above is in place, so that no early signal goes
    // unprinted.
    handle.start();
    // Counts from here but can fire only inside app.exec(). With --seconds 8 it quits after 8000
    // ms.
    QTimer::singleShot(seconds * 1000, &app, [&] {
        say(QStringLiteral("stopping after %1 s").arg(seconds));
        app.quit();
    });
    // The exit code is kept in a variable so that the poller can be deleted first, while the
    // application object still exists.
    const int result = app.exec();
    delete poller;
    return result;
}
