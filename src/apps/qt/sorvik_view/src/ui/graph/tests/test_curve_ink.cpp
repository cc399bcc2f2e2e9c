// The ink of a curve as the curve painter draws it beside the plotting
// library's own stroke of the same points with the same pen: a sparse table's
// channel, a half-hour view at about one and a half readings a column, a
// zigzag, views of two, six and 24 hours of a quiet day (about 5, 16 and 66
// readings a column), and a day of a banded and of a noisy channel, reduced
// to the columns and covered column by column as the panel draws them, in
// both themes, at one and one and a half device pixels a pixel.
#include "noisy_channels.hpp"
#include "view_test_env.hpp"

#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/graph/channel_series.hpp"
#include "sorvik/view/ui/graph/curve_painter.hpp"
#include "sorvik/view/ui/graph/curve_shape.hpp"
#include "sorvik/view/ui/graph/decimation.hpp"
#include "sorvik/view/ui/graph/image_plot.hpp"

#include <gtest/gtest.h>
#include <qcustomplot.h>

#include <QImage>
#include <QPalette>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace sorvik::view;

namespace {

constexpr int plot_width = 1300;
constexpr int plot_height = 1000;
constexpr double t_end = 1.8e12;

// A plot whose buffers are read as drawn, at a chosen device pixel ratio:
// the picture a screen of that scale shows.
template <typename Plot>
class buffered_plot : public Plot {
public:
    buffered_plot() {
        this->resize(plot_width, plot_height);
        this->setPlottingHint(QCP::phFastPolylines, true);
        this->xAxis->grid()->setVisible(false);
        this->yAxis->grid()->setVisible(false);
        // A plot never shown gets no resize event: its viewport is set
        // here, and laid out, so that the canvas has its width before the
        // first picture.
        this->setViewport(this->rect());
        this->replot();
    }

    QImage picture(double ratio, const QColor& background) {
        this->setBufferDevicePixelRatio(ratio);
        this->replot();
        QImage image(this->size() * ratio, QImage::Format_RGB32);
        image.setDevicePixelRatio(ratio);
        image.fill(background);
        QCPPainter painter(&image);
        for (const auto& buffer : this->mPaintBuffers) {
            buffer->draw(&painter);
        }
        return image;
    }
};

struct curve {
    std::string name;
    QVector<QPointF> points;  // x in seconds
    QCPRange x;
    QCPRange y;
    int lone_readings = 0;
    // Drawn as the panel draws it: the readings reduced to the canvas's
    // columns, a curve of many readings a column filled column by column.
    bool as_panel = false;
};

QVector<QPointF> in_seconds(const QVector<QPointF>& ms) {
    QVector<QPointF> out;
    out.reserve(ms.size());
    for (const QPointF& p : ms) {
        out.append(QPointF(p.x() / 1000.0, p.y()));
    }
    return out;
}

QCPRange x_of(const QVector<QPointF>& points) {
    const double span = points.last().x() - points.first().x();
    return {points.first().x() - 0.02 * span, points.last().x() + 0.02 * span};
}

std::vector<curve> curves() {
    std::vector<curve> out;
    // Channels of the sparse table: ten minutes at 1 Hz, noise of about ten
    // pixels, gaps and a lone reading, on the table's value axis.
    const ui::graph::bench::channel_shape sparse{0.35, 1.0 / 30.0, 0.8};
    for (const int c : {0, 4, 9}) {
        const QVector<QPointF> points =
            in_seconds(ui::graph::bench::noisy_channel(c, t_end, 600'000.0, 1000.0, sparse));
        // The first channel has a lone reading in a gap (see noisy_channel).
        out.push_back(
            {"sparse table channel " + std::to_string(c), points, x_of(points), {18.2, 42.0}, c == 0 ? 1 : 0});
    }
    // Half an hour at 1 Hz: about one and a half readings a pixel column.
    const QVector<QPointF> half_hour =
        in_seconds(ui::graph::bench::noisy_channel(2, t_end, 1'800'000.0, 1000.0, {0.35, 1.0, 0.8}));
    out.push_back({"half-hour view", half_hour, x_of(half_hour), {18.2, 42.0}});
    // A zigzag of half a unit, a reading every four columns.
    QVector<QPointF> zigzag;
    for (int i = 0; i < 300; ++i) {
        zigzag.append(QPointF(1000.0 + i, 20.0 + (i % 2 ? 0.25 : -0.25)));
    }
    out.push_back({"zigzag", zigzag, x_of(zigzag), {5.0, 35.0}});
    // The benchmarks' quiet day (noise of one to two pixels on the slow
    // sine): its last two and six hours, with no gap in them, and the whole
    // day with its three gaps.
    const QVector<QPointF> day =
        in_seconds(ui::graph::bench::noisy_channel(3, t_end, 86'400'000.0, 1000.0, {0.05, 1.0, 0.0}));
    for (const int hours : {2, 6, 24}) {
        const QVector<QPointF> view = hours == 24 ? day : QVector<QPointF>(day.end() - hours * 3600, day.end());
        out.push_back({std::to_string(hours) + " h view of a quiet day", view, x_of(view), {18.2, 32.0}, 0, true});
    }
    // A day of the banded and the noisy tables: a band a few pixels high,
    // and noise of several pixels on it.
    for (const auto& [name, shape] : {std::pair{"banded", ui::graph::bench::channel_shape{0.05, 1.0, 0.8}},
                                      std::pair{"noisy", ui::graph::bench::channel_shape{0.35, 1.0, 0.8}}}) {
        const QVector<QPointF> noisy_day = in_seconds(ui::graph::bench::noisy_channel(3, t_end, 86'400'000.0, 1000.0, shape));
        out.push_back({std::string("24 h view of a ") + name + " day", noisy_day, x_of(noisy_day), {18.2, 32.0}, 0, true});
    }
    return out;
}

// What the panel hands its curve painter for `c` on a canvas `width`
// columns wide: the readings reduced to the columns (at most four a column,
// each standing for many readings), and whether the curve is dense there.
// The library strokes the same points.
QVector<QPointF> as_panel_draws(const curve& c, int width, bool& dense) {
    ui::graph::channel_series series;
    for (const QPointF& p : c.points) {
        ui::graph::append_to_series(series, QPointF(p.x() * 1000.0, p.y()), false, 2.0 * 86'400'000.0);
    }
    const double x0 = c.x.lower * 1000.0;
    const double x1 = c.x.upper * 1000.0;
    const ui::graph::render_result r = ui::graph::render_channel(series, false, x0, x1, std::max(width, 100), width);
    const auto readings = static_cast<double>(ui::graph::find_window(series.linear.points, x0, x1).count());
    dense = readings >= ui::graph::dense_readings_per_column * width;
    QVector<QPointF> out;
    for (const QPointF& p : ui::graph::join_runs(r.runs)) {
        out.append(QPointF(p.x() / 1000.0, p.y()));
    }
    return out;
}

// The ink a curve adds to a picture, in pixels of its full colour: each
// pixel's move from the picture without it toward the colour.
double ink(const QImage& with, const QImage& without, const QColor& colour, const QColor& background) {
    const int full = std::abs(colour.red() - background.red()) + std::abs(colour.green() - background.green()) +
                     std::abs(colour.blue() - background.blue());
    double sum = 0.0;
    for (int y = 0; y < with.height(); ++y) {
        const auto* a = reinterpret_cast<const QRgb*>(with.constScanLine(y));
        const auto* b = reinterpret_cast<const QRgb*>(without.constScanLine(y));
        for (int x = 0; x < with.width(); ++x) {
            sum += std::abs(qRed(a[x]) - qRed(b[x])) + std::abs(qGreen(a[x]) - qGreen(b[x])) +
                   std::abs(qBlue(a[x]) - qBlue(b[x]));
        }
    }
    return sum / full;
}

// Each column's first and last row where the curve moves a pixel at least
// `share` of the way to its colour (-1 where it does not).
struct extent {
    std::vector<int> top;
    std::vector<int> bottom;
};

extent extent_of(const QImage& with, const QImage& without, const QColor& colour, const QColor& background,
                 double share) {
    const int full = std::abs(colour.red() - background.red()) + std::abs(colour.green() - background.green()) +
                     std::abs(colour.blue() - background.blue());
    extent e;
    e.top.assign(static_cast<std::size_t>(with.width()), -1);
    e.bottom.assign(static_cast<std::size_t>(with.width()), -1);
    for (int y = 0; y < with.height(); ++y) {
        const auto* a = reinterpret_cast<const QRgb*>(with.constScanLine(y));
        const auto* b = reinterpret_cast<const QRgb*>(without.constScanLine(y));
        for (int x = 0; x < with.width(); ++x) {
            const int moved = std::abs(qRed(a[x]) - qRed(b[x])) + std::abs(qGreen(a[x]) - qGreen(b[x])) +
                              std::abs(qBlue(a[x]) - qBlue(b[x]));
            if (moved >= share * full) {
                const auto ux = static_cast<std::size_t>(x);
                e.top[ux] = e.top[ux] < 0 ? y : e.top[ux];
                e.bottom[ux] = y;
            }
        }
    }
    return e;
}

struct drawn {
    double ink = 0.0;
    extent faint;    // an eighth of the way to the colour
    extent quarter;  // a quarter
    extent half;     // half
};

// The curve drawn in `plot` by `graph` with `pen`, over `background`.
template <typename Plot>
drawn draw(Plot& plot, QCPGraph* graph, const curve& c, const QVector<QPointF>& points, const QPen& pen,
           const QColor& background, double ratio) {
    plot.setBackground(background);
    QVector<QCPGraphData> data;
    for (const QPointF& p : points) {
        data.append(QCPGraphData(p.x(), p.y()));
    }
    graph->data()->set(data, true);
    graph->setPen(pen);
    graph->setAntialiased(true);
    graph->setAdaptiveSampling(false);
    plot.xAxis->setRange(c.x);
    plot.yAxis->setRange(c.y);
    graph->setVisible(true);
    drawn out;
    const QImage with = plot.picture(ratio, background);
    graph->setVisible(false);
    const QImage without = plot.picture(ratio, background);
    out.ink = ink(with, without, pen.color(), background);
    out.faint = extent_of(with, without, pen.color(), background, 0.125);
    out.quarter = extent_of(with, without, pen.color(), background, 0.25);
    out.half = extent_of(with, without, pen.color(), background, 0.5);
    return out;
}

}  // namespace

TEST(graph_curve_ink, a_line_carries_the_ink_of_the_librarys_stroke) {
    test::app();
    buffered_plot<QCustomPlot> library;
    QCPGraph* stroked = library.addGraph();
    buffered_plot<ui::graph::image_plot> painted;
    auto* covered = new ui::graph::curve_painter(painted.xAxis, painted.yAxis);
    for (const bool dark : {false, true}) {
        const core::theme theme;
        const QColor background = (dark ? theme.dark_palette() : theme.light_palette()).color(QPalette::Window);
        for (const double ratio : {1.0, 1.5}) {
            int k = 0;
            for (const curve& c : curves()) {
                const QPen pen(theme.colour_cycle[static_cast<std::size_t>(k++) % theme.colour_cycle.size()], 1.5);
                bool dense = false;
                const QVector<QPointF> points =
                    c.as_panel ? as_panel_draws(c, painted.axisRect()->width(), dense) : c.points;
                const drawn want = draw(library, stroked, c, points, pen, background, ratio);
                covered->set_dense(dense);
                const drawn got = draw(painted, covered, c, points, pen, background, ratio);
                const std::string where =
                    c.name + (dark ? ", dark" : ", light") + ", scale " + std::to_string(ratio).substr(0, 3);
                ASSERT_GT(want.ink, 100.0) << where;
                EXPECT_NEAR(got.ink / want.ink, 1.0, 0.01) << where << ": " << got.ink << " against " << want.ink;
                // The same columns inked (but for a lone reading's dot, which
                // the library does not draw), each reaching as far: where the
                // curve shows a quarter of its colour, the library's shows at
                // least an eighth, and where the library's shows half, the
                // curve shows a quarter (a pixel given for rounding).
                int extra = 0;
                for (std::size_t x = 0; x < want.quarter.top.size(); ++x) {
                    if (want.faint.top[x] < 0) {
                        extra += got.quarter.top[x] >= 0 ? 1 : 0;
                        continue;
                    }
                    if (want.half.top[x] >= 0) {
                        ASSERT_GE(got.quarter.top[x], 0) << where << ": a gap at column " << x;
                        EXPECT_LE(got.quarter.top[x], want.half.top[x] + 1) << where << ", column " << x;
                        EXPECT_GE(got.quarter.bottom[x], want.half.bottom[x] - 1) << where << ", column " << x;
                    }
                    if (got.quarter.top[x] >= 0) {
                        EXPECT_GE(got.quarter.top[x], want.faint.top[x] - 1) << where << ", column " << x;
                        EXPECT_LE(got.quarter.bottom[x], want.faint.bottom[x] + 1) << where << ", column " << x;
                    }
                }
                const double dot = ui::graph::lone_point_diameter(pen.widthF()) * ratio + 2.0;
                EXPECT_LE(extra, c.lone_readings * dot) << where;
                EXPECT_GE(extra, c.lone_readings * (dot - 4.0)) << where;
            }
        }
    }
}
