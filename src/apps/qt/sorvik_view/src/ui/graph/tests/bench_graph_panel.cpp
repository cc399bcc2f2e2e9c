// The render and sample ticks of the real panel (offscreen), plot drawing
// included, with 10 shown channels holding long histories.
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/records.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/graph/panel.hpp"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimeZone>

#include <cmath>
#include <cstdlib>
#include <memory>

using namespace sorvik::view;

namespace {

constexpr double day_ms = 86'400'000.0;

QApplication& bench_app() {
    static QTemporaryDir home;
    static QApplication* instance = [] {
        const QByteArray path = home.path().toUtf8();
        ::setenv("HOME", path.constData(), 1);
        ::setenv("XDG_CONFIG_HOME", path.constData(), 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        QStandardPaths::setTestModeEnabled(true);
        static int argc = 1;
        static char name[] = "bench_graph_panel";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *instance;
}

// Fixtures live until the process ends: destroying a widget from an exit
// handler, after Qt's thread data is gone, crashes.
struct panel_fixture {
    core::theme theme;
    core::app_config config;
    std::unique_ptr<ui::graph_panel> panel;
    QString serial = QStringLiteral("BENCH1");
    double now = 0;
    double step = 1000;

    panel_fixture(double span_ms, double step_ms, int width = 1700) : step(step_ms) {
        panel = std::make_unique<ui::graph_panel>(&config, std::chrono::milliseconds(33), theme);
        panel->resize(width, 900);
        core::device_info info;
        info.serial = serial;
        for (int c = 0; c < 10; ++c) {
            core::channel_info ch;
            ch.id = core::make_channel_id(serial, c);
            ch.description = QStringLiteral("Channel %1").arg(c);
            info.channels << ch;
            config.set_graph_checked(ch.id, true);
        }
        panel->on_device_added(info);
        now = static_cast<double>(QDateTime::currentMSecsSinceEpoch());
        QList<core::channel_points> batch;
        for (int c = 0; c < 10; ++c) {
            core::channel_points cp;
            cp.channel_id = core::make_channel_id(serial, c);
            cp.points.reserve(static_cast<qsizetype>(span_ms / step_ms) + 1);
            for (double t = now - span_ms; t <= now; t += step_ms) {
                cp.points << QPointF(t, 20.0 + c + std::sin(t / 6e6));
            }
            batch << cp;
        }
        panel->on_channel_points_batch_added(batch);
        panel->auto_scale_x_check()->setChecked(true);  // the whole history is shown
        panel->show();
        panel->on_render_tick();
    }

    void new_readings() {
        now += step;
        QList<core::channel_snapshot> snaps;
        for (int c = 0; c < 10; ++c) {
            core::channel_snapshot s;
            s.channel_id = core::make_channel_id(serial, c);
            s.timestamp = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(now), QTimeZone::utc());
            s.value = 21.0 + c;
            s.valid = true;
            snaps << s;
        }
        panel->on_channels_updated(serial, snaps);
    }
};

// One frame: new readings, the sample tick, then the render tick with replot.
void render_frame(benchmark::State& state, panel_fixture& f) {
    for (auto _ : state) {
        f.new_readings();
        f.panel->on_sample_tick();
        f.panel->on_render_tick();
    }
}

// The sample tick alone (intake of 10 readings included).
void sample_only(benchmark::State& state, panel_fixture& f) {
    for (auto _ : state) {
        f.new_readings();
        f.panel->on_sample_tick();
    }
}

void bm_panel_frame_10ch_24h_1hz(benchmark::State& state) {
    bench_app();
    static auto& f = *new panel_fixture(day_ms, 1000);
    render_frame(state, f);
}
BENCHMARK(bm_panel_frame_10ch_24h_1hz)->Unit(benchmark::kMillisecond);

panel_fixture& two_days_at_100ms() {
    static auto& f = *new panel_fixture(2 * day_ms, 100);
    return f;
}

void bm_panel_frame_10ch_2d_100ms(benchmark::State& state) {
    bench_app();
    render_frame(state, two_days_at_100ms());
}
BENCHMARK(bm_panel_frame_10ch_2d_100ms)->Unit(benchmark::kMillisecond);

// Two days at 1 Hz in a window 1,000 px wide: the canvas is narrower than
// any level, so the curves are reduced per pixel column.
void bm_panel_frame_10ch_2d_1hz_narrow(benchmark::State& state) {
    bench_app();
    static auto& f = *new panel_fixture(2 * day_ms, 1000, 1000);
    render_frame(state, f);
}
BENCHMARK(bm_panel_frame_10ch_2d_1hz_narrow)->Unit(benchmark::kMillisecond);

void bm_panel_sample_tick_10ch_2d_100ms(benchmark::State& state) {
    bench_app();
    sample_only(state, two_days_at_100ms());
}
BENCHMARK(bm_panel_sample_tick_10ch_2d_100ms)->Unit(benchmark::kMicrosecond);

}  // namespace
