// The render and sample ticks of the real panel (offscreen), plot drawing
// included, with 10 shown channels holding long histories; the redraw of
// noisy curves after a change of the X range beside a bare plot of the
// plotting library drawing the same table; the PNG export.
#include "bare_plot.hpp"
#include "noisy_channels.hpp"

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/records.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/graph/panel.hpp"

#include <benchmark/benchmark.h>

#include <qcustomplot.h>

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QFuture>
#include <QTemporaryDir>
#include <QTimeZone>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "private_home.hpp"

#include <sorvik/test_support/bench_figures.hpp>

using namespace sorvik::view;

namespace {

constexpr double day_ms = 86'400'000.0;

QApplication& bench_app() {
    static QTemporaryDir home;
    static QApplication* instance = [] {
        sorvik::view::test::use_private_home(home);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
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
        panel->on_device_added(ui::graph::bench::shown_device(config, serial));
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

// ---- noisy curves after a change of the X range ------------------------------------

// The plot widget's size in these cases, the panel's and the bare plot's.
constexpr int plot_width = 1300;
constexpr int plot_height = 1000;

// The two X ranges the redraws alternate between (milliseconds): the whole
// table with a margin, and the same shifted by a minute.
struct x_ranges {
    double lo = 0;
    double hi = 0;
    std::pair<double, double> at(std::int64_t i) const {
        const double shift = (i % 2) * 60'000.0;
        return {lo + shift, hi + shift};
    }
};

x_ranges ranges_of(double t_end, double span_ms) {
    const double margin = 0.02 * span_ms;
    return {t_end - span_ms - margin, t_end + margin};
}

// The panel with 10 noisy channels over `span_ms` every `step_ms`, its plot
// widget 1300 x 1000, Live view off.
struct noisy_panel {
    core::theme theme;
    core::app_config config;
    std::unique_ptr<ui::graph_panel> panel;
    QString serial = QStringLiteral("NOISY1");
    double t_end = 0;
    x_ranges ranges;

    noisy_panel(double span_ms, double step_ms) {
        panel = std::make_unique<ui::graph_panel>(&config, std::chrono::milliseconds(33), theme);
        panel->on_device_added(ui::graph::bench::shown_device(config, serial));
        t_end = std::floor(static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0) * 1000.0;
        for (int c = 0; c < 10; ++c) {
            core::channel_points cp;
            cp.channel_id = core::make_channel_id(serial, c);
            cp.points = ui::graph::bench::noisy_channel(c, t_end, span_ms, step_ms);
            panel->on_channel_points_batch_added({cp});
        }
        panel->live_view_check()->setChecked(false);
        panel->resize(plot_width + 100, plot_height + 300);
        panel->show();
        QApplication::processEvents();
        // The plot takes the spare room: grow the panel by what it lacks.
        const QSize lack = QSize(plot_width, plot_height) - panel->plot_widget()->size();
        panel->resize(panel->size() + lack);
        QApplication::processEvents();
        ranges = ranges_of(t_end, span_ms);
        redraw(0);
    }

    void redraw(std::int64_t i) {
        const auto [a, b] = ranges.at(i);
        panel->set_x_range_ms(a, b);
        panel->on_render_tick();
    }

    int curve_points() const {
        int n = 0;
        for (int c = 0; c < 10; ++c) {
            n += std::max(0, panel->curve_point_count(core::make_channel_id(serial, c)));
        }
        return n;
    }
};

// A bare plot of the plotting library with the same table and size: one
// graph a channel with the library's defaults (its pen width, antialiasing
// and adaptive sampling), only the colours taken from the theme; keys in
// seconds as the panel's, a gap a NaN value.
struct bare_plot {
    QCustomPlot plot;
    x_ranges ranges;

    bare_plot(double span_ms, double step_ms, double t_end) {
        const core::theme theme;
        ui::graph::bench::fill_bare_plot(
            plot, theme, 10, [&](int c) { return ui::graph::bench::noisy_channel(c, t_end, span_ms, step_ms); });
        plot.resize(plot_width, plot_height);
        plot.show();
        QApplication::processEvents();
        ranges = ranges_of(t_end, span_ms);
        redraw(0);
    }

    void redraw(std::int64_t i) {
        const auto [a, b] = ranges.at(i);
        plot.xAxis->setRange(a / 1000.0, b / 1000.0);
        plot.replot();
    }
};

struct noisy_case {
    noisy_panel* panel;
    bare_plot* bare;
};

noisy_case& noisy_24h_1hz() {
    static noisy_case c = [] {
        bench_app();
        auto* p = new noisy_panel(day_ms, 1000);
        return noisy_case{p, new bare_plot(day_ms, 1000, p->t_end)};
    }();
    return c;
}

noisy_case& noisy_2d_100ms() {
    static noisy_case c = [] {
        bench_app();
        auto* p = new noisy_panel(2 * day_ms, 100);
        return noisy_case{p, new bare_plot(2 * day_ms, 100, p->t_end)};
    }();
    return c;
}

template <typename T>
void redraws(benchmark::State& state, T& target) {
    std::int64_t i = 0;
    for (auto _ : state) {
        target.redraw(++i);
    }
}

void bm_redraw_noisy_24h_1hz_panel(benchmark::State& state) {
    auto& c = noisy_24h_1hz();
    redraws(state, *c.panel);
    state.counters["curve_points"] = c.panel->curve_points();
}
BENCHMARK(bm_redraw_noisy_24h_1hz_panel)->Unit(benchmark::kMillisecond);

void bm_redraw_noisy_24h_1hz_bare_plot(benchmark::State& state) { redraws(state, *noisy_24h_1hz().bare); }
BENCHMARK(bm_redraw_noisy_24h_1hz_bare_plot)->Unit(benchmark::kMillisecond);

void bm_redraw_noisy_2d_100ms_panel(benchmark::State& state) {
    auto& c = noisy_2d_100ms();
    redraws(state, *c.panel);
    state.counters["curve_points"] = c.panel->curve_points();
}
BENCHMARK(bm_redraw_noisy_2d_100ms_panel)->Unit(benchmark::kMillisecond);

void bm_redraw_noisy_2d_100ms_bare_plot(benchmark::State& state) { redraws(state, *noisy_2d_100ms().bare); }
BENCHMARK(bm_redraw_noisy_2d_100ms_bare_plot)->Unit(benchmark::kMillisecond);

// The panel's redraw over the bare plot's, side by side: `range(0)` rounds of
// 40 redraws each, the panel first in odd rounds and the bare plot first in
// even ones; each round gives the ratio of the two medians. Counters: the
// ratio's min, median and max over the rounds, and the medians in ms.
template <typename T>
double median_redraw_ms(T& target, int count) {
    std::vector<double> ms;
    ms.reserve(static_cast<std::size_t>(count));
    for (int i = 1; i <= count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        target.redraw(i);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return sorvik::test_support::median(std::move(ms));
}

void ratio_rounds(benchmark::State& state, noisy_case& c) {
    const int rounds = static_cast<int>(state.range(0));
    std::vector<double> ratios;
    std::vector<double> panel_ms;
    std::vector<double> bare_ms;
    for (auto _ : state) {
        for (int r = 0; r < rounds; ++r) {
            double p = 0;
            double b = 0;
            if (r % 2 == 0) {
                p = median_redraw_ms(*c.panel, 40);
                b = median_redraw_ms(*c.bare, 40);
            } else {
                b = median_redraw_ms(*c.bare, 40);
                p = median_redraw_ms(*c.panel, 40);
            }
            panel_ms.push_back(p);
            bare_ms.push_back(b);
            ratios.push_back(p / b);
        }
    }
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_median"] = sorvik::test_support::median(ratios);
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["panel_ms"] = sorvik::test_support::median(panel_ms);
    state.counters["bare_plot_ms"] = sorvik::test_support::median(bare_ms);
    state.counters["curve_points"] = c.panel->curve_points();
}

void bm_redraw_noisy_24h_1hz_ratio(benchmark::State& state) { ratio_rounds(state, noisy_24h_1hz()); }
BENCHMARK(bm_redraw_noisy_24h_1hz_ratio)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond);

void bm_redraw_noisy_2d_100ms_ratio(benchmark::State& state) { ratio_rounds(state, noisy_2d_100ms()); }
BENCHMARK(bm_redraw_noisy_2d_100ms_ratio)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond);

// The PNG export of the noisy plot as shown: the grab on this thread, the
// encoding and writing on the pool, waited for.
void bm_export_png_noisy_24h_1hz(benchmark::State& state) {
    auto& c = noisy_24h_1hz();
    static QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/graph.png");
    for (auto _ : state) {
        QFuture<bool> done = c.panel->panel->export_png(path);
        done.waitForFinished();
        QApplication::processEvents();  // the outcome told in the window
    }
}
BENCHMARK(bm_export_png_noisy_24h_1hz)->Unit(benchmark::kMillisecond);

}  // namespace
