// Pictures of the Graph View with the noisy channels of the redraw
// benchmark (10 channels, 24 h at 1 Hz, gaps and one lone reading), the plot
// 1300 x 1000: the whole day, two hours, and half an hour around the lone
// reading.
//   graph_noisy_demo [--dark] [--width W] [--out prefix]
// writes prefix-day.png, prefix-2h.png and prefix-lone.png; --width gives
// every line that width, as the line style dialog would.
#include "noisy_channels.hpp"

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/records.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/graph/panel.hpp"

#include <qcustomplot.h>

#include <QApplication>
#include <QCheckBox>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

#include "private_home.hpp"

using namespace sorvik::view;

int main(int argc, char** argv) {
    bool dark = false;
    double width = -1.0;
    QString out = QStringLiteral("graph-noisy");
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        if (a == QLatin1String("--dark")) {
            dark = true;
        } else if (a == QLatin1String("--width") && i + 1 < argc) {
            width = QString::fromLocal8Bit(argv[++i]).toDouble();
        } else if (a == QLatin1String("--out") && i + 1 < argc) {
            out = QString::fromLocal8Bit(argv[++i]);
        }
    }
    // Preferences of this run stay in a temporary folder.
    QTemporaryDir home;
    sorvik::view::test::use_private_home(home);

    QApplication app(argc, argv);
    core::theme theme;
    theme.apply(dark);
    core::app_config config;
    config.set_graph_title(QStringLiteral("Noisy channels"));

    const QString serial = QStringLiteral("NOISY1");
    const core::device_info info = ui::graph::bench::shown_device(config, serial);
    if (width >= 0) {
        for (const auto& ch : info.channels) {
            config.set_graph_line_width(ch.id, width);
        }
    }
    ui::graph_panel panel(&config, std::chrono::milliseconds(33), theme);
    panel.on_device_added(info);
    // A fixed day, so that pictures of two builds show the same readings.
    const double day = 86'400'000.0;
    const double t_end = 1.8e12;
    for (int c = 0; c < 10; ++c) {
        core::channel_points cp;
        cp.channel_id = core::make_channel_id(serial, c);
        cp.points = ui::graph::bench::noisy_channel(c, t_end, day, 1000);
        panel.on_channel_points_batch_added({cp});
    }
    panel.live_view_check()->setChecked(false);
    panel.legend_check()->setChecked(false);
    panel.resize(1400, 1300);
    panel.show();
    QApplication::processEvents();
    const QSize lack = QSize(1300, 1000) - panel.plot_widget()->size();
    panel.resize(panel.size() + lack);
    QApplication::processEvents();

    // Channel 0's second gap holds the lone reading (see noisy_channels.hpp).
    const double gap = t_end - day + day * (0.2 + 0.27);
    struct shot {
        const char* name;
        double lo;
        double hi;
    };
    const shot shots[] = {
        {"day", t_end - day * 1.02, t_end + day * 0.02},
        {"2h", gap - 3'600'000.0, gap + 3'600'000.0},
        {"lone", gap - 600'000.0, gap + 1'200'000.0},
    };
    bool ok = true;
    for (const shot& s : shots) {
        panel.set_x_range_ms(s.lo, s.hi);
        panel.on_render_tick();
        QApplication::processEvents();
        const QString file = out + QLatin1Char('-') + QLatin1String(s.name) + QStringLiteral(".png");
        const bool saved = panel.plot_widget()->grab().toImage().save(file, "PNG");
        std::fprintf(stderr, "%s %s\n", saved ? "saved" : "failed to save", qPrintable(file));
        ok = ok && saved;
    }
    return ok ? 0 : 1;
}
