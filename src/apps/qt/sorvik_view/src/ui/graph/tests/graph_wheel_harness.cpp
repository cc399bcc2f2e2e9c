// The Graph View beside a minimal program of the plotting library, as a user
// moves them: each redraw is a wheel step on the plot (zooming the time in,
// then out again) and lasts until the widget is painted, events included.
// It knows the panel only from its public face (readings in, the widget out)
// and builds its own table and its own minimal program, apart from the
// benchmarks' helpers.
//   graph_wheel_harness [--rounds N] [--redraws M] [--channels C] [--minutes T] [--only program|minimal]
// The table: C channels (default 10) of T minutes (default 10) at 1 Hz, a
// random walk with noise of about ten pixels and a gap or two a channel. The
// minimal program is a plain plot with one graph a channel, the library's
// defaults, and a wheel zoom of its own. Rounds alternate which goes first; each
// gives the median of M redraws of both and their ratio, and the summary
// min / median / max over the rounds, with the load average before and after.
// --only times one of them (for a profile; the ratios are then meaningless).
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/records.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/graph/panel.hpp"

#include <qcustomplot.h>

#include <QApplication>
#include <QCheckBox>
#include <QTemporaryDir>
#include <QWheelEvent>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "private_home.hpp"

#include <sorvik/test_support/bench_figures.hpp>

using namespace sorvik::view;

namespace {

constexpr int plot_width = 1300;
constexpr int plot_height = 1000;

// Channel c: one reading a second for `minutes` up to `end_ms`, a slow
// random walk around its own level with noise of a third of a unit (about
// ten pixels) on each reading, and a gap of 20 to 60 s (a NaN value, then no
// readings) at a place of its own.
QVector<QPointF> channel(int c, double end_ms, int minutes) {
    std::mt19937 random(77u + static_cast<unsigned>(c) * 1009u);
    std::normal_distribution<double> step(0.0, 0.1);
    std::normal_distribution<double> noise(0.0, 0.35);
    std::uniform_int_distribution<int> gap_length(20, 60);
    const int count = minutes * 60;
    const int gap_at = count / 5 + (c * 37) % (count / 2);
    const int gap_end = gap_at + gap_length(random);
    QVector<QPointF> out;
    double level = 20.0 + 1.7 * c;
    for (int i = 0; i <= count; ++i) {
        const double t = end_ms - (count - i) * 1000.0;
        if (i >= gap_at && i < gap_end) {
            if (i == gap_at) {
                out << QPointF(t, std::nan(""));
            }
            continue;
        }
        level += step(random) - 0.02 * (level - 20.0 - 1.7 * c);
        out << QPointF(t, level + noise(random));
    }
    return out;
}

// A wheel step on the middle of `w`: in (delta > 0) or out.
void wheel(QWidget* w, QPoint at, int delta) {
    QWheelEvent e(QPointF(at), w->mapToGlobal(QPointF(at)), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &e);
}

// What is measured: a wheel step, the events it leaves, the redraw and the
// widget's paint.
class side {
public:
    virtual ~side() = default;
    virtual QWidget* plot() = 0;
    virtual QPoint middle() = 0;
    virtual void redraw() = 0;

    double step(int delta) {
        using clock = std::chrono::steady_clock;
        const auto start = clock::now();
        wheel(plot(), middle(), delta);
        QApplication::processEvents();
        redraw();
        plot()->repaint();
        return std::chrono::duration<double, std::milli>(clock::now() - start).count();
    }
};

// The program's Graph View, fed the table as a batch of history.
class program : public side {
public:
    program(const std::vector<QVector<QPointF>>& table) {
        theme.apply(false);
        core::device_info info;
        info.serial = QStringLiteral("WHEEL1");
        for (std::size_t c = 0; c < table.size(); ++c) {
            core::channel_info ch;
            ch.id = core::make_channel_id(info.serial, static_cast<int>(c));
            ch.description = QStringLiteral("Channel %1").arg(c);
            info.channels << ch;
            config.set_graph_checked(ch.id, true);
        }
        panel = std::make_unique<ui::graph_panel>(&config, std::chrono::milliseconds(33), theme);
        panel->on_device_added(info);
        QList<core::channel_points> batch;
        for (std::size_t c = 0; c < table.size(); ++c) {
            core::channel_points points;
            points.channel_id = info.channels[static_cast<qsizetype>(c)].id;
            points.points = table[c];
            batch << points;
        }
        panel->on_channel_points_batch_added(batch);
        panel->live_view_check()->setChecked(false);
        panel->auto_scale_x_check()->setChecked(true);
        panel->resize(plot_width + 100, plot_height + 300);
        panel->show();
        QApplication::processEvents();
        panel->resize(panel->size() + (QSize(plot_width, plot_height) - panel->plot_widget()->size()));
        QApplication::processEvents();
        panel->on_render_tick();
        // From here on the wheel moves the view; auto scale X lets go of it.
        panel->plot_widget()->repaint();
    }

    QWidget* plot() override { return panel->plot_widget(); }
    QPoint middle() override { return panel->plot_widget()->axisRect()->rect().center(); }
    // What the panel's render timer runs.
    void redraw() override { panel->on_render_tick(); }

private:
    core::theme theme;
    core::app_config config;
    std::unique_ptr<ui::graph_panel> panel;
};

// The minimal program: a plot, a graph a channel with the library's
// defaults, and a wheel that zooms the time axis about the pointer by the
// panel's step and replots (the library's own wheel zoom first looks for the
// curve under the pointer, a search through every point the panel does not
// make).
class minimal : public side, public QObject {
public:
    minimal(const std::vector<QVector<QPointF>>& table) {
        for (const QVector<QPointF>& points : table) {
            QCPGraph* graph = plot_.addGraph();
            QVector<QCPGraphData> data;
            for (const QPointF& p : points) {
                data.append(QCPGraphData(p.x() / 1000.0, p.y()));
            }
            graph->data()->set(data, true);
        }
        plot_.rescaleAxes();
        plot_.yAxis->scaleRange(1.2);
        plot_.xAxis->scaleRange(1.04);
        plot_.installEventFilter(this);
        plot_.resize(plot_width, plot_height);
        plot_.show();
        QApplication::processEvents();
        plot_.replot();
        plot_.repaint();
    }

    QWidget* plot() override { return &plot_; }
    QPoint middle() override { return plot_.axisRect()->rect().center(); }
    // The wheel replotted already.
    void redraw() override {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != &plot_ || event->type() != QEvent::Wheel) {
            return false;
        }
        const auto* e = static_cast<QWheelEvent*>(event);
        plot_.xAxis->scaleRange(e->angleDelta().y() > 0 ? 0.8 : 1.25, plot_.xAxis->pixelToCoord(e->position().x()));
        plot_.replot();
        return true;
    }

private:
    QCustomPlot plot_;
};

// The median of `count` wheel steps, in and out by turns.
double round_of(side& s, int count) {
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        ms.push_back(s.step(i % 2 == 0 ? 120 : -120));
    }
    return sorvik::test_support::median(std::move(ms));
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    int redraws = 30;
    int channels = 10;
    int minutes = 10;
    QString only;
    for (int i = 1; i + 1 < argc; i += 2) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        const int v = std::max(1, QString::fromLocal8Bit(argv[i + 1]).toInt());
        if (a == QLatin1String("--only")) {
            only = QString::fromLocal8Bit(argv[i + 1]);
        } else if (a == QLatin1String("--rounds")) {
            rounds = v;
        } else if (a == QLatin1String("--redraws")) {
            redraws = v;
        } else if (a == QLatin1String("--channels")) {
            channels = v;
        } else if (a == QLatin1String("--minutes")) {
            minutes = v;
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

    std::vector<QVector<QPointF>> table;
    for (int c = 0; c < channels; ++c) {
        table.push_back(channel(c, 1.8e12, minutes));
    }
    program panel(table);
    minimal bare(table);
    const std::string load_before = sorvik::test_support::load_averages();
    std::vector<double> panel_ms;
    std::vector<double> bare_ms;
    std::vector<double> ratio;
    for (int r = 0; r < rounds; ++r) {
        double p = 0.0;
        double b = 0.0;
        const bool with_program = only != QLatin1String("minimal");
        const bool with_minimal = only != QLatin1String("program");
        if (r % 2 == 0) {
            p = with_program ? round_of(panel, redraws) : 1.0;
            b = with_minimal ? round_of(bare, redraws) : 1.0;
        } else {
            b = with_minimal ? round_of(bare, redraws) : 1.0;
            p = with_program ? round_of(panel, redraws) : 1.0;
        }
        panel_ms.push_back(p);
        bare_ms.push_back(b);
        ratio.push_back(p / b);
        std::printf("round %d (%s first): program %.3f ms, minimal %.3f ms, ratio %.3f\n", r + 1,
                    r % 2 == 0 ? "program" : "minimal", p, b, p / b);
    }
    const auto spread = [](const std::vector<double>& v) {
        return std::array<double, 3>{*std::min_element(v.begin(), v.end()), sorvik::test_support::median(v),
                                     *std::max_element(v.begin(), v.end())};
    };
    const auto ps = spread(panel_ms);
    const auto bs = spread(bare_ms);
    const auto rs = spread(ratio);
    std::printf(
        "program ms %.3f / %.3f / %.3f  minimal ms %.3f / %.3f / %.3f  ratio %.3f / %.3f / %.3f "
        "(min / median / max of %d rounds of %d wheel steps); load average %s -> %s\n",
        ps[0], ps[1], ps[2], bs[0], bs[1], bs[2], rs[0], rs[1], rs[2], rounds, redraws, load_before.c_str(),
        sorvik::test_support::load_averages().c_str());
    return 0;
}
