// Shows the Graph View with extreme data and saves a picture of it:
//   graph_extremes_demo [--dark] [--out file.png] [--width N] [--fixed-y] spikes|huge
// spikes: two days at 1 Hz around 20 degrees with a spike to +100 and a dip
//         to -100 ten seconds apart, the whole range in view.
// huge:   a channel with one reading of 1e300 and one with -2e300 beside a
//         normal one, the whole range in view.
// --fixed-y: the Y range is first fitted to the data before the huge values,
//            then auto scale Y is switched off, as a user zoomed in would have it.
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/records.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/graph/panel.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "private_home.hpp"

using namespace sorvik::view;

int main(int argc, char** argv) {
    bool dark = false;
    QString out = QStringLiteral("graph_extremes.png");
    QString what = QStringLiteral("spikes");
    int width = 1000;
    bool fixed_y = false;
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        if (a == QLatin1String("--dark")) {
            dark = true;
        } else if (a == QLatin1String("--out") && i + 1 < argc) {
            out = QString::fromLocal8Bit(argv[++i]);
        } else if (a == QLatin1String("--fixed-y")) {
            fixed_y = true;
        } else if (a == QLatin1String("--width") && i + 1 < argc) {
            width = std::max(300, QString::fromLocal8Bit(argv[++i]).toInt());
        } else {
            what = a;
        }
    }
    QTemporaryDir home;
    sorvik::view::test::use_private_home(home);

    QApplication app(argc, argv);
    core::register_meta_types();
    core::theme theme;
    theme.apply(dark);
    core::app_config config;
    config.set_graph_y_axis_label(QStringLiteral("Readings"));

    const bool huge = what == QLatin1String("huge");
    config.set_graph_title(huge ? QStringLiteral("Huge values") : QStringLiteral("Two days with a spike and a dip"));
    const QString serial = QStringLiteral("DEMO1");
    const int n_channels = huge ? 3 : 1;
    core::device_info info;
    info.serial = serial;
    for (int c = 0; c < n_channels; ++c) {
        core::channel_info ch;
        ch.id = core::make_channel_id(serial, c);
        ch.description = huge ? QStringList{QStringLiteral("normal"), QStringLiteral("reaches 1e300"),
                                            QStringLiteral("reaches -2e300")}[c]
                              : QStringLiteral("temperature");
        info.channels << ch;
        config.set_graph_checked(ch.id, true);
    }

    ui::graph_panel panel(&config, std::chrono::milliseconds(33), theme);
    panel.resize(width, 700);
    panel.setWindowTitle(QStringLiteral("Graph View"));
    panel.on_device_added(info);

    const double now = static_cast<double>(QDateTime::currentMSecsSinceEpoch());
    QList<core::channel_points> batch(n_channels);
    for (int c = 0; c < n_channels; ++c) {
        batch[c].channel_id = core::make_channel_id(serial, c);
    }
    if (huge) {
        for (int i = 0; i < 600; ++i) {
            const double t = now - (600 - i) * 1000.0;
            batch[0].points << QPointF(t, 47.3 + 0.7 * std::sin(i / 20.0));
            batch[1].points << QPointF(t, i == 400 ? 1e300 : 60.0 + std::sin(i / 30.0));
            batch[2].points << QPointF(t, i == 450 ? -2e300 : 35.0 + std::cos(i / 25.0));
        }
    } else {
        const int samples = 2 * 86'400;
        for (int i = 0; i < samples; ++i) {
            const double t = now - (samples - i) * 1000.0;
            double y = 20.0 + 0.3 * std::sin(i / 5000.0) + 0.3 * ((i * 7919) % 13) / 13.0;
            y = i == 100'000 ? 100.0 : i == 100'010 ? -100.0 : y;
            batch[0].points << QPointF(t, y);
        }
    }
    panel.on_channel_points_batch_added(batch);
    panel.show();
    QApplication::processEvents();
    if (fixed_y) {
        panel.live_view_check()->setChecked(false);
        panel.set_x_range_ms(now - 600'000, now - 250'000);
        panel.on_render_tick();
        panel.auto_scale_y_check()->setChecked(false);
    }
    panel.auto_scale_x_check()->setChecked(true);
    panel.on_sample_tick();
    panel.on_render_tick();
    QApplication::processEvents();
    panel.on_render_tick();
    const QImage image = panel.grab().toImage();
    const bool ok = image.save(out, "PNG");
    std::fprintf(stderr, "%s %s\n", ok ? "saved" : "failed to save", qPrintable(out));
    return ok ? 0 : 1;
}
