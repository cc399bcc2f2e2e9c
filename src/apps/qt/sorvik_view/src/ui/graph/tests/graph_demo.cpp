// Shows the Graph View fed by the synthetic test source (a day of history,
// then live readings with one pause that shows as a gap), with the legend
// and log Y on, and saves a picture of it.
//   graph_demo [--dark] [--out file.png] [--live-seconds N] [--unit-change] [--hold-seconds N]
// --unit-change: two thirds of the way in, the temperature channel's display
// unit becomes Fahrenheit (readings converted as the poller does), to show
// the curve ending and going on in the new unit.
// --hold-seconds: keeps the window open that long after the picture, for a
// grab of the whole screen.
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/core/records.hpp"
#include "sorvik/view/core/test_device_poller.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/graph/panel.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "private_home.hpp"

using namespace sorvik::view;

int main(int argc, char** argv) {
    bool dark = false;
    QString out = QStringLiteral("graph.png");
    int live_seconds = 40;
    bool unit_change = false;
    int hold_seconds = 0;
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        if (a == QLatin1String("--dark")) {
            dark = true;
        } else if (a == QLatin1String("--out") && i + 1 < argc) {
            out = QString::fromLocal8Bit(argv[++i]);
        } else if (a == QLatin1String("--unit-change")) {
            unit_change = true;
        } else if (a == QLatin1String("--hold-seconds") && i + 1 < argc) {
            hold_seconds = std::max(0, QString::fromLocal8Bit(argv[++i]).toInt());
        } else if (a == QLatin1String("--live-seconds") && i + 1 < argc) {
            live_seconds = std::max(12, QString::fromLocal8Bit(argv[++i]).toInt());
        }
    }
    // Preferences and data folders of this run stay in a temporary folder.
    QTemporaryDir home;
    sorvik::view::test::use_private_home(home);

    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("SorvikDemo"));
    QCoreApplication::setApplicationName(QStringLiteral("graph-demo"));
    core::register_meta_types();

    core::theme theme;
    theme.apply(dark);

    core::app_config config;
    config.set_graph_title(QStringLiteral("Test source"));
    config.set_live_window_secs(120);
    config.set_graph_y_axis_label(QStringLiteral("Readings"));

    core::test_config source;
    source.channels = {
        {QStringLiteral("temperature"), QStringLiteral("\u00B0C"), 15.0, 35.0, 22.0, 0.3},
        {QStringLiteral("humidity"), QStringLiteral("%RH"), 30.0, 80.0, 50.0, 0.8},
        {QStringLiteral("co2"), QStringLiteral("ppm"), 400.0, 2000.0, 800.0, 15.0},
        // An offset sensor that crosses zero: its values <= 0 break the log curve.
        {QStringLiteral("light"), QStringLiteral("klx"), -1.0, 3.0, 0.5, 0.4},
    };
    source.sample_interval_ms = 1000;
    source.history_days = 1;
    core::test_device_poller poller(source);
    for (int i = 0; i < source.channels.size(); ++i) {
        config.set_graph_checked(core::make_channel_id(poller.serial, i), true);
    }

    ui::graph_panel panel(&config, std::chrono::milliseconds(33), theme);
    panel.resize(1360, 860);
    panel.setWindowTitle(QStringLiteral("Graph View"));
    panel.set_test_serial(poller.serial);
    panel.log_y_check()->setChecked(true);

    // The poller's readings reach the panel through the handle, as in the
    // program; the demo can hold them back for a while to make a gap.
    std::atomic<bool> paused{false};
    std::atomic<bool> fahrenheit{false};
    const QString temperature_id = core::make_channel_id(poller.serial, 0);
    core::poller_handle handle(&poller);
    auto bind = handle.bind_channels_updated;
    handle.bind_channels_updated = [bind, &paused, &fahrenheit, temperature_id](
                                       QObject* context, core::poller_handle::channels_updated_fn fn,
                                       Qt::ConnectionType type) {
        bind(
            context,
            [fn, &paused, &fahrenheit, temperature_id](const QString& serial,
                                                       const QList<core::channel_snapshot>& snap) {
                if (paused) {
                    return;
                }
                if (!fahrenheit) {
                    fn(serial, snap);
                    return;
                }
                // The display unit of temperatures is now Fahrenheit.
                QList<core::channel_snapshot> converted = snap;
                for (auto& s : converted) {
                    if (s.channel_id == temperature_id && s.valid) {
                        s.value = s.value * 1.8 + 32.0;
                        s.unit = QStringLiteral("\u00B0F");
                    }
                }
                fn(serial, converted);
            },
            type);
    };
    panel.connect_poller(handle);
    // The history comes in batches; live readings come through the handle.
    // (The source also sends each live sample as a one-point batch; taking
    // both would store every sample twice with different times.)
    const auto history = QObject::connect(&poller, &core::test_device_poller::channel_points_batch_added, &panel,
                                          &ui::graph_panel::on_channel_points_batch_added);

    panel.show();
    QElapsedTimer live_clock;
    QTimer script;
    QObject::connect(&poller, &core::test_device_poller::fill_complete, &panel, [&] {
        QObject::disconnect(history);
        std::fprintf(stderr, "history filled; live readings for %d s\n", live_seconds);
        live_clock.start();
        script.start(250);
    });
    QObject::connect(&script, &QTimer::timeout, &panel, [&] {
        const qint64 s = live_clock.elapsed() / 1000;
        // A pause of eight seconds a third of the way in.
        paused = s >= live_seconds / 3 && s < live_seconds / 3 + 8;
        if (unit_change && s >= 2 * live_seconds / 3 && !fahrenheit) {
            fahrenheit = true;
            std::fprintf(stderr, "temperature now in degrees Fahrenheit\n");
        }
        if (s >= live_seconds) {
            script.stop();
            panel.on_render_tick();
            const QImage image = panel.grab().toImage();
            const bool ok = image.save(out, "PNG");
            std::fprintf(stderr, "%s %s\n", ok ? "saved" : "failed to save", qPrintable(out));
            poller.stop();
            if (hold_seconds > 0) {
                std::fprintf(stderr, "holding the window for %d s\n", hold_seconds);
            }
            QTimer::singleShot(hold_seconds * 1000, &app, [&app, ok] { app.exit(ok ? 0 : 1); });
        }
    });
    poller.start();
    return app.exec();
}
