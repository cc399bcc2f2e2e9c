// The curves: one a shown channel, fed at each render tick with what its
// series holds for the window in view.
// The log header comes first: Qt's `emit` keyword would clash with it.
#include "sorvik/common/log.hpp"

#include "sorvik/view/ui/graph/panel.hpp"
#include "sorvik/view/ui/graph/curve_painter.hpp"
#include "sorvik/view/ui/graph/curve_shape.hpp"
#include "sorvik/view/ui/graph/decimation.hpp"
#include "sorvik/view/ui/graph/view_range.hpp"

#include <qcustomplot.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace sorvik::view::ui {

void graph_panel::add_curve(channel_state& record) {
    record.graph = new graph::curve_painter(plot->xAxis, plot->yAxis);  // the plot owns it
    record.graph->setName(record.name);
    record.graph->setPen(record.pen);
    record.graph->setAntialiased(true);
    // The curve arrives reduced to each pixel column's extremes. The plot's
    // own sampling would bucket it again on its own pixel grid, once it holds
    // more than two points a pixel, and draw a zigzag of its minima and
    // maxima: twice the segments and a line that wobbles half a pixel.
    record.graph->setAdaptiveSampling(false);
}

void graph_panel::remove_curve(channel_state& record) {
    if (record.graph) {
        plot->removeGraph(record.graph);
        record.graph = nullptr;
    }
}

void graph_panel::set_curve_runs(channel_state& record, const std::vector<QPolygonF>& runs) {
    const QPolygonF joined = graph::join_runs(runs);
    QVector<QCPGraphData> data;
    data.reserve(joined.size());
    for (const QPointF& p : joined) {
        data.append(QCPGraphData(p.x() / 1000.0, p.y()));
    }
    record.graph->data()->set(data, true);
}

void graph_panel::append_curve_points(channel_state& record, const QPolygonF& points) {
    auto data = record.graph->data();
    for (const QPointF& p : points) {
        if (std::isnan(p.y())) {
            // A marker starts a new run only after a run with points.
            if (!data->isEmpty() && !std::isnan((data->constEnd() - 1)->value)) {
                data->add(QCPGraphData(p.x() / 1000.0, p.y()));
            }
        } else {
            data->add(QCPGraphData(p.x() / 1000.0, p.y()));
        }
    }
}

int graph_panel::curve_point_count(const QString& id) const {
    const auto it = channels.constFind(id);
    if (it == channels.cend() || !it->graph) {
        return -1;
    }
    int n = 0;
    for (auto d = it->graph->data()->constBegin(); d != it->graph->data()->constEnd(); ++d) {
        n += std::isnan(d->value) ? 0 : 1;
    }
    return n;
}

// ---- render tick -------------------------------------------------------------------

void graph_panel::on_render_tick() {
    if (!isVisible() || !dirty) {
        return;
    }
    dirty = false;
    update_memory_label();
    if (auto_scale_x) {
        fit_x_to_data();
    } else if (live_view) {
        follow_live_x();
    }
    const double x0 = x_min;
    const double x1 = x_max;
    const int width = canvas_rect().width();
    const int target = std::max(width, 100);
    double ymin = DBL_MAX;
    double ymax = -DBL_MAX;
    bool found = false;
    for (auto it = channels.begin(); it != channels.end(); ++it) {
        channel_state& record = *it;
        if (!record.graph) {
            continue;
        }
        auto r = graph::render_channel(record.series, log_y, x0, x1, target, width);
        if (r.y_found) {
            ymin = std::min(ymin, r.y_min);
            ymax = std::max(ymax, r.y_max);
            found = true;
        }
        if (r.rescanned) {
            SORVIK_LOG_WARNING("graph gap lookup missed a marker on channel {}, rescanning", it.key().toStdString());
        }
        if (r.what == graph::render_result::action::full) {
            // Readings a pixel column in view: where the raw queue no longer
            // reaches back to the window's start, its share is scaled to the window.
            const auto& raw = record.series.store(log_y).points;
            const double from = std::max(x0, raw.front().x());
            const double span = std::min(x1, raw.back().x()) - from;
            double readings = static_cast<double>(graph::find_window(raw, x0, x1).count());
            if (span > 0 && from > x0) {
                readings *= (std::min(x1, raw.back().x()) - x0) / span;
            }
            static_cast<graph::curve_painter*>(record.graph)
                ->set_dense(width > 0 && readings >= graph::dense_readings_per_column * width);
        }
        switch (r.what) {
        case graph::render_result::action::full: set_curve_runs(record, r.runs); break;
        case graph::render_result::action::incremental: append_curve_points(record, r.appended); break;
        default: break;
        }
    }
    if (found) {
        // The values in view as auto scale shows them: how far the values' zoom goes out.
        value_fit = graph::y_fit(log_y, ymin, ymax);
    }
    if (auto_scale_y && found) {
        if (const auto next = graph::y_autoscale(log_y, ymin, ymax, {y_min, y_max})) {
            set_y_range(next->lo, next->hi);
        }
    }
    update_off_scale_note(found && (ymax > graph::value_limit || ymin < -graph::value_limit), ymin, ymax);
    update_window_box();
    plot->replot();
}

}  // namespace sorvik::view::ui
