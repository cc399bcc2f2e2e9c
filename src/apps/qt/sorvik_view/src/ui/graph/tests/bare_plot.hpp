#pragma once
// The plotting library alone, with its defaults, drawing what the graph panel
// draws in the benchmarks: one graph a channel in the theme's colour cycle,
// times in seconds, gaps as the NaN readings of the channels mark them, and the
// panel's value margin of a tenth on each side.

#include "sorvik/view/core/theme.hpp"

#include <qcustomplot.h>

#include <QPointF>
#include <QVector>

#include <cstddef>

namespace sorvik::view::ui::graph::bench {

// points_of(c) gives channel c's readings (x in ms since the epoch).
template <typename PointsOf>
void fill_bare_plot(QCustomPlot& plot, const core::theme& theme, int channels, PointsOf points_of) {
    for (int c = 0; c < channels; ++c) {
        QCPGraph* graph = plot.addGraph();
        QPen pen = graph->pen();
        pen.setColor(theme.colour_cycle[static_cast<std::size_t>(c) % theme.colour_cycle.size()]);
        graph->setPen(pen);
        const QVector<QPointF> points = points_of(c);
        QVector<QCPGraphData> data;
        data.reserve(points.size());
        for (const QPointF& p : points) {
            data.append(QCPGraphData(p.x() / 1000.0, p.y()));
        }
        graph->data()->set(data, true);
    }
    plot.rescaleAxes();
    plot.yAxis->scaleRange(1.2);
}

}  // namespace sorvik::view::ui::graph::bench
