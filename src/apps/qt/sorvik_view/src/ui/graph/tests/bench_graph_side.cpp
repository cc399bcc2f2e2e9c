// The graph panel's redraw after a change of the X range beside a minimal
// program that draws the same table with the plotting library alone and its
// defaults, in one process, their redraws interleaved.
//   bench_graph_side [--case quiet|banded|noisy|sparse|all] [--rounds N] [--redraws M]
//                    [--only panel|bare] [--shots PREFIX] [--dark]
// quiet: 10 channels x 24 h at 1 Hz, noise of one to two pixels, three gaps a
// channel; banded: the same with a fast sine that a day shows as a band;
// noisy: that with noise of about ten pixels; sparse: 10 channels x 10 min at
// 1 Hz. The plot widget is 1300 x 1000 in every case. Each round
// times M redraws of each (the range change, the replot and the widget's
// paint), one of each in turn, so that both meet the machine's load of the
// same moments, and prints their medians; the summary gives min / median /
// max over the rounds of both and of their ratio, with the load average
// before and after. --only runs one of them (for an instruction count under callgrind:
// --collect-atstart=no --toggle-collect='*timed_redraws*'). --shots saves
// the panel's plot as PNGs (PREFIX-CASE.png) instead of timing.
#include "bare_plot.hpp"
#include "noisy_channels.hpp"

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/records.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/graph/panel.hpp"

#include <qcustomplot.h>

#include <QApplication>
#include <QCheckBox>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "private_home.hpp"

#include <sorvik/test_support/bench_figures.hpp>

using namespace sorvik::view;

namespace {

constexpr int plot_width = 1300;
constexpr int plot_height = 1000;
constexpr double minute_ms = 60'000.0;
constexpr double day_ms = 86'400'000.0;
// A fixed end, so that two builds draw the same readings.
constexpr double t_end = 1.8e12;

struct table {
    const char* name;
    double span_ms;
    double step_ms;
    ui::graph::bench::channel_shape shape;
};

const table tables[] = {
    // Noise of one to two pixels on the slow sine alone.
    {"quiet", day_ms, 1000.0, {0.05, 1.0, 0.0}},
    // The same with the fast sine, a band a few pixels high.
    {"banded", day_ms, 1000.0, {0.05, 1.0, 0.8}},
    {"noisy", day_ms, 1000.0, {0.35, 1.0, 0.8}},
    // Gaps of 10 to 30 s in ten minutes.
    {"sparse", 10.0 * minute_ms, 1000.0, {0.35, 1.0 / 30.0, 0.8}},
};

QVector<QPointF> channel_of(const table& t, int c) {
    return ui::graph::bench::noisy_channel(c, t_end, t.span_ms, t.step_ms, t.shape);
}

// The two X ranges the redraws alternate between: the whole table with a
// margin of 2 %, and the same shifted by 1/1440 of it (a minute of a day).
std::pair<double, double> range_of(const table& t, int i) {
    const double margin = 0.02 * t.span_ms;
    const double shift = (i % 2) * t.span_ms / 1440.0;
    return {t_end - t.span_ms - margin + shift, t_end + margin + shift};
}

// The program's graph panel with the table, Live view off, its plot widget 1300 x 1000.
struct panel_target {
    core::theme theme;
    core::app_config config;
    std::unique_ptr<ui::graph_panel> panel;
    const table& t;

    panel_target(const table& tab, bool dark) : t(tab) {
        theme.apply(dark);
        const QString serial = QStringLiteral("SIDE1");
        const core::device_info info = ui::graph::bench::shown_device(config, serial);
        panel = std::make_unique<ui::graph_panel>(&config, std::chrono::milliseconds(33), theme);
        panel->on_device_added(info);
        for (int c = 0; c < 10; ++c) {
            core::channel_points cp;
            cp.channel_id = core::make_channel_id(serial, c);
            cp.points = channel_of(t, c);
            panel->on_channel_points_batch_added({cp});
        }
        panel->live_view_check()->setChecked(false);
        panel->resize(plot_width + 100, plot_height + 300);
        panel->show();
        QApplication::processEvents();
        const QSize lack = QSize(plot_width, plot_height) - panel->plot_widget()->size();
        panel->resize(panel->size() + lack);
        QApplication::processEvents();
        replot(0);
        widget()->repaint();
    }

    QWidget* widget() const { return panel->plot_widget(); }

    void replot(int i) {
        const auto [a, b] = range_of(t, i);
        panel->set_x_range_ms(a, b);
        panel->on_render_tick();
    }
};

// The minimal program: a plain plot with one graph a channel and the
// library's defaults (pen, antialiasing, adaptive sampling); only the colours
// are the theme's. Keys in seconds as the panel's, a gap a NaN value.
struct bare_target {
    QCustomPlot plot;
    const table& t;

    bare_target(const table& tab, bool dark) : t(tab) {
        core::theme theme;
        theme.apply(dark);
        ui::graph::bench::fill_bare_plot(plot, theme, 10, [&](int c) { return channel_of(t, c); });
        plot.resize(plot_width, plot_height);
        plot.show();
        QApplication::processEvents();
        replot(0);
        widget()->repaint();
    }

    QWidget* widget() { return &plot; }

    void replot(int i) {
        const auto [a, b] = range_of(t, i);
        plot.xAxis->setRange(a / 1000.0, b / 1000.0);
        plot.replot();
    }
};

// The times of redraws, in ms: the replot (the range change and the
// drawing into the plot's buffers) and the whole redraw (with the widget's
// paint, the buffers put on the window and the child widgets drawn over
// them).
struct redraw_times {
    std::vector<double> replot;
    std::vector<double> redraw;
};

// Kept out of line under this name, which callgrind's --toggle-collect picks.
template <typename T>
[[gnu::noinline]] void timed_redraws(T& target, int count, int& counter, redraw_times& times) {
    for (int i = 0; i < count; ++i) {
        using clock = std::chrono::steady_clock;
        const auto start = clock::now();
        target.replot(++counter);
        const auto drawn = clock::now();
        target.widget()->repaint();
        const auto shown = clock::now();
        times.replot.push_back(std::chrono::duration<double, std::milli>(drawn - start).count());
        times.redraw.push_back(std::chrono::duration<double, std::milli>(shown - start).count());
    }
}

// A round's medians, in ms.
struct round_ms {
    double replot = 0.0;
    double redraw = 0.0;
};

struct spread {
    double min;
    double median;
    double max;
};

spread spread_of(const std::vector<double>& v) {
    return {*std::min_element(v.begin(), v.end()), sorvik::test_support::median(v),
            *std::max_element(v.begin(), v.end())};
}

void run_case(const table& t, int rounds, int redraws, const QString& only, bool dark) {
    const bool with_panel = only.isEmpty() || only == QLatin1String("panel");
    const bool with_bare = only.isEmpty() || only == QLatin1String("bare");
    std::unique_ptr<panel_target> panel = with_panel ? std::make_unique<panel_target>(t, dark) : nullptr;
    std::unique_ptr<bare_target> bare = with_bare ? std::make_unique<bare_target>(t, dark) : nullptr;
    const std::string load_before = sorvik::test_support::load_averages();
    // [0] replot, [1] redraw: the panel's, the bare plot's, their ratios.
    std::vector<double> panel_ms[2];
    std::vector<double> bare_ms[2];
    std::vector<double> ratios[2];
    int panel_counter = 0;
    int bare_counter = 0;
    for (int r = 0; r < rounds; ++r) {
        // One redraw of each after the other, the first of each pair taking
        // turns.
        redraw_times pt;
        redraw_times bt;
        for (int i = 0; i < redraws; ++i) {
            const bool panel_first = (r + i) % 2 == 0;
            for (int side = 0; side < 2; ++side) {
                if ((side == 0) == panel_first) {
                    if (panel) {
                        timed_redraws(*panel, 1, panel_counter, pt);
                    }
                } else if (bare) {
                    timed_redraws(*bare, 1, bare_counter, bt);
                }
            }
        }
        const auto median_of = [](std::vector<double>& v) {
            return v.empty() ? 0.0 : sorvik::test_support::median(std::move(v));
        };
        const round_ms p{median_of(pt.replot), median_of(pt.redraw)};
        const round_ms b{median_of(bt.replot), median_of(bt.redraw)};
        const double pv[2] = {p.replot, p.redraw};
        const double bv[2] = {b.replot, b.redraw};
        for (int k = 0; k < 2; ++k) {
            panel_ms[k].push_back(pv[k]);
            bare_ms[k].push_back(bv[k]);
            ratios[k].push_back(bv[k] > 0.0 ? pv[k] / bv[k] : 0.0);
        }
        std::printf(
            "%-6s round %d: replot panel %.3f bare %.3f ratio %.3f | with paint panel %.3f bare %.3f ratio %.3f\n",
            t.name, r + 1, p.replot, b.replot, ratios[0].back(), p.redraw, b.redraw, ratios[1].back());
    }
    const char* what[2] = {"replot", "with paint"};
    for (int k = 0; k < 2; ++k) {
        const spread ps = spread_of(panel_ms[k]);
        const spread bs = spread_of(bare_ms[k]);
        const spread rs = spread_of(ratios[k]);
        std::printf(
            "%-6s %-10s panel ms %.3f / %.3f / %.3f  bare ms %.3f / %.3f / %.3f  ratio %.3f / %.3f / %.3f "
            "(min / median / max)\n",
            t.name, what[k], ps.min, ps.median, ps.max, bs.min, bs.median, bs.max, rs.min, rs.median, rs.max);
    }
    std::printf("%-6s %d rounds of %d redraws; load average %s -> %s\n", t.name, rounds, redraws, load_before.c_str(),
                sorvik::test_support::load_averages().c_str());
    std::fflush(stdout);
}

// The panel's plot as shown, at the cases' X ranges and at a narrower one
// around channel 0's lone reading (see noisy_channels.hpp).
bool save_shots(const table& t, const QString& prefix, bool dark) {
    panel_target panel(t, dark);
    bool ok = true;
    auto shoot = [&](const QString& name) {
        QApplication::processEvents();
        const QString file = prefix + QLatin1Char('-') + name + QStringLiteral(".png");
        const bool saved = panel.widget()->grab().toImage().save(file, "PNG");
        std::fprintf(stderr, "%s %s\n", saved ? "saved" : "failed to save", qPrintable(file));
        ok = ok && saved;
    };
    shoot(QString::fromLatin1(t.name));
    const double gap = t_end - t.span_ms + t.span_ms * (0.2 + 0.27);
    const double around = t.span_ms / 48.0;
    panel.panel->set_x_range_ms(gap - around, gap + 2.0 * around);
    panel.panel->on_render_tick();
    shoot(QString::fromLatin1(t.name) + QStringLiteral("-lone"));
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    QString which = QStringLiteral("all");
    QString only;
    QString shots;
    bool dark = false;
    int rounds = 7;
    int redraws = 30;
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        const bool has_value = i + 1 < argc;
        if (a == QLatin1String("--case") && has_value) {
            which = QString::fromLocal8Bit(argv[++i]);
        } else if (a == QLatin1String("--rounds") && has_value) {
            rounds = std::max(1, QString::fromLocal8Bit(argv[++i]).toInt());
        } else if (a == QLatin1String("--redraws") && has_value) {
            redraws = std::max(1, QString::fromLocal8Bit(argv[++i]).toInt());
        } else if (a == QLatin1String("--only") && has_value) {
            only = QString::fromLocal8Bit(argv[++i]);
        } else if (a == QLatin1String("--shots") && has_value) {
            shots = QString::fromLocal8Bit(argv[++i]);
        } else if (a == QLatin1String("--dark")) {
            dark = true;
        } else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    // Preferences of this run stay in a temporary folder.
    QTemporaryDir home;
    sorvik::view::test::use_private_home(home);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);

    bool ok = true;
    bool any = false;
    for (const table& t : tables) {
        if (which != QLatin1String("all") && which != QLatin1String(t.name)) {
            continue;
        }
        any = true;
        if (!shots.isEmpty()) {
            ok = save_shots(t, shots, dark) && ok;
        } else {
            run_case(t, rounds, redraws, only, dark);
        }
    }
    if (!any) {
        std::fprintf(stderr, "unknown case %s\n", qPrintable(which));
        return 2;
    }
    return ok ? 0 : 1;
}
