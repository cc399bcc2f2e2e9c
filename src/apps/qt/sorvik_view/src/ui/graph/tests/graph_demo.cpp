// Shows the Graph View fed with simulated channels (one with a gap), the
// legend and log Y on, and saves a picture of it.
//   graph_demo [--dark] [--out file.png]
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/records.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/graph/panel.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <cstdlib>

using namespace sorvik::view;

namespace {

core::device_info sim_device(const QString& serial, const QStringList& descriptions) {
    core::device_info info;
    info.serial = serial;
    info.product = QStringLiteral("Simulated");
    for (int i = 0; i < descriptions.size(); ++i) {
        core::channel_info ch;
        ch.id = core::make_channel_id(serial, i);
        ch.description = descriptions[i];
        info.channels << ch;
    }
    return info;
}

double value_of(int channel, double t_s) {
    switch (channel) {
    case 0:
        return 21.5 + 1.5 * std::sin(t_s / 90.0) + 0.2 * std::sin(t_s / 7.0);  // temperature
    case 1:
        return 45.0 + 8.0 * std::sin(t_s / 150.0 + 1.0);  // humidity
    case 2:
        return 650.0 + 400.0 * std::sin(t_s / 200.0) + 150.0 * std::sin(t_s / 23.0);  // CO2
    default:
        return 1.0 + 1.8 * std::sin(t_s / 60.0);  // light; the offset of the sensor goes below zero
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool dark = false;
    QString out = QStringLiteral("graph.png");
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        if (a == QLatin1String("--dark")) {
            dark = true;
        } else if (a == QLatin1String("--out") && i + 1 < argc) {
            out = QString::fromLocal8Bit(argv[++i]);
        }
    }
    // Preferences and data folders of this run stay in a temporary folder.
    QTemporaryDir home;
    const QByteArray home_path = home.path().toUtf8();
    ::setenv("HOME", home_path.constData(), 1);
    ::setenv("XDG_CONFIG_HOME", home_path.constData(), 1);
    ::setenv("APPDATA", home_path.constData(), 1);
    QStandardPaths::setTestModeEnabled(true);

    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("SorvikDemo"));
    QCoreApplication::setApplicationName(QStringLiteral("graph-demo"));

    core::theme theme;
    theme.apply(dark);

    core::app_config config;
    config.set_graph_title(QStringLiteral("Simulated sensors"));
    config.set_live_window_secs(900);

    ui::graph_panel panel(&config, std::chrono::milliseconds(33), theme);
    panel.resize(1360, 860);
    panel.setWindowTitle(QStringLiteral("Graph View"));

    const QString serial = QStringLiteral("SIM4711");
    const QStringList descriptions = {QStringLiteral("Temperature [°C]"), QStringLiteral("Humidity [%RH]"),
                                      QStringLiteral("CO2 [ppm]"), QStringLiteral("Light [klx]")};
    for (int i = 0; i < descriptions.size(); ++i) {
        config.set_graph_checked(core::make_channel_id(serial, i), true);
    }
    panel.on_device_added(sim_device(serial, descriptions));

    // Fifteen minutes of history at 1 s; the CO2 channel lost its sensor
    // for two minutes in the middle, which shows as a gap.
    const double now = static_cast<double>(QDateTime::currentMSecsSinceEpoch());
    const double start = now - 900'000.0;
    QList<core::channel_points> batch;
    for (int c = 0; c < descriptions.size(); ++c) {
        core::channel_points cp;
        cp.channel_id = core::make_channel_id(serial, c);
        bool in_gap = false;
        for (double t = start; t <= now; t += 1000.0) {
            const double rel = (t - start) / 1000.0;
            if (c == 2 && rel >= 380 && rel < 500) {
                if (!in_gap) {
                    cp.points << QPointF(t, std::nan(""));
                    in_gap = true;
                }
                continue;
            }
            cp.points << QPointF(t, value_of(c, t / 1000.0));
        }
        batch << cp;
    }
    panel.on_log_y_changed(true);
    {
        QSignalBlocker block(panel.log_y_check());
        panel.log_y_check()->setChecked(true);
    }
    panel.on_channel_points_batch_added(batch);

    panel.show();
    int ticks = 0;
    QTimer live;
    QObject::connect(&live, &QTimer::timeout, [&] {
        // Live readings arrive as from a poller.
        const double t = static_cast<double>(QDateTime::currentMSecsSinceEpoch());
        QList<core::channel_snapshot> snaps;
        for (int c = 0; c < descriptions.size(); ++c) {
            core::channel_snapshot s;
            s.channel_id = core::make_channel_id(serial, c);
            s.timestamp = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(t), QTimeZone::utc());
            s.value = value_of(c, t / 1000.0);
            s.valid = true;
            snaps << s;
        }
        panel.on_channels_updated(serial, snaps);
        panel.on_sample_tick();
        if (++ticks == 5) {
            panel.on_render_tick();
            const QImage image = panel.grab().toImage();
            const bool ok = image.save(out, "PNG");
            std::fprintf(stderr, "%s %s\n", ok ? "saved" : "failed to save", qPrintable(out));
            app.exit(ok ? 0 : 1);
        }
    });
    live.start(100);
    return app.exec();
}
