// The log header comes first: Qt's `emit` keyword would clash with it.
#include "sorvik/common/log.hpp"
#include "sorvik/common/string.hpp"

#include "sorvik/view/ui/graph/panel.hpp"
#include "math_serial.hpp"
#include "sorvik/view/ui/graph/axis_tickers.hpp"
#include "sorvik/view/ui/graph/curve_painter.hpp"
#include "sorvik/view/ui/graph/curve_shape.hpp"
#include "sorvik/view/ui/graph/decimation.hpp"
#include "sorvik/view/ui/graph/legend_order.hpp"
#include "sorvik/view/ui/graph/view_range.hpp"

#include "sorvik/view/core/app_config.hpp"

#include <qcustomplot.h>

#include <QFontMetrics>
#include <QLocale>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace sorvik::view::ui {

// ---- curves ----------------------------------------------------------------------

void graph_panel::add_curve(channel_state& record) {
    // The record must not hold a curve yet, as its pointer is overwritten here without removing an
    // earlier one.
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

// Removing the graph from the plot also deletes it, so the pointer is cleared at once. A null
// pointer is how the rest of the panel knows that a channel is not shown, and it makes a second
// call harmless.
void graph_panel::remove_curve(channel_state& record) {
    if (record.graph) {
        plot->removeGraph(record.graph);
        record.graph = nullptr;
    }
}

// Replaces the whole curve, where append_curve_points only extends it. Sample times are in
// milliseconds and the plot's keys in seconds, so 1500 becomes 1.5. The true passed to set says
// the points are already sorted by key, which skips the plot's own sort: the runs must come in
// time order.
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
        // A NaN value breaks the drawn line. It is dropped when the curve is empty or already ends
        // in one, so values 1, NaN, NaN, 2 are stored as 1, NaN, 2.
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

// Gives -1 for an unknown id or a channel without a curve, and 0 for a curve that has no points
// yet. The NaN gap markers are not counted.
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

void graph_panel::legend_soon() {
    legend_stale = true;
    if (!legend_timer.isActive()) legend_timer.start();
}

// Brings the legend up to date before it is read; without pending changes it costs only the flag
// test.
void graph_panel::flush_legend() const {
    if (legend_stale) const_cast<graph_panel*>(this)->rebuild_legend();
}

legend_overlay* graph_panel::legend_widget() const {
    flush_legend();
    return legend;
}

QStringList graph_panel::legend_channel_ids() const {
    flush_legend();
    return legend_ids;
}

// Works in three passes: collect and sort the shown channels, measure the id column, then build
// the entries. The measuring has to finish first because each default label is padded to the
// widest id.
void graph_panel::rebuild_legend() {
    legend_stale = false;
    legend_timer.stop();
    ++legend_builds;
    struct item {
        bool math;
        QString id;
        QString serial;
    };
    std::vector<item> items;
    for (auto it = channels.cbegin(); it != channels.cend(); ++it) {
        if (it->graph) {
            items.push_back({it->serial == math_serial, it.key(), it->serial});
        }
    }
    std::sort(items.begin(), items.end(), [](const item& a, const item& b) {
        return graph::legend_less(a.math, a.serial, a.id, b.math, b.serial, b.id);
    });
    int width = 0;
    for (const auto& e : items) {
        // The ids were just taken from this container, so the lookup by operator[] finds each one
        // and inserts nothing.
        const auto& record = channels[e.id];
        if (record.name == record.default_label) {
            width = std::max(width, static_cast<int>(e.id.size()));
        }
    }
    legend_ids.clear();
    QList<legend_entry> entries;
    for (const auto& e : items) {
        const auto& record = channels[e.id];
        QString label = record.name;
        // A name equal to the default label is taken apart and padded so the descriptions line up;
        // any other name is shown as it stands.
        if (record.name == record.default_label) {
            const QString description = record.default_label.mid(e.id.size() + 4);
            label = core::app_config::padded_label(e.id, description, width, QStringLiteral(" -- "));
        }
        // The unit goes into the label and is also handed over separately, with its leading space
        // and brackets; it stays empty for a channel without one.
        QString unit;
        if (!record.series.unit.isEmpty()) {
            unit = QStringLiteral(" [%1]").arg(record.series.unit);
            label += unit;
        }
        entries.append({record.pen, label, unit});
        legend_ids << e.id;
    }
    legend->set_entries(std::move(entries));
}

// ---- axes ----------------------------------------------------------------------------

bool graph_panel::set_x_range(double a, double b) {
    // A rejected pair leaves both the stored range and the axis as they were.
    const auto r = graph::x_range_candidate(a, b);
    if (!r) {
        return false;
    }
    x_min = r->lo;
    x_max = r->hi;
    apply_x_axis();
    return true;
}

// Marks the panel for rendering, which set_x_range leaves to its caller: the render tick itself
// calls set_x_range while following data, and setting the flag there would make every such tick
// ask for another.
void graph_panel::set_x_range_ms(double a, double b) {
    if (set_x_range(a, b)) {
        dirty = true;
    }
}

bool graph_panel::set_y_range(double lo, double hi) {
    const auto r = graph::y_range_candidate(lo, hi, log_y);
    if (!r) {
        return false;
    }
    // The axis is set before y_min and y_max, because QCustomPlot can ignore or adjust a range it
    // finds invalid. The result is read back, and on any difference the last accepted range is put
    // back and the members stay unchanged.
    apply_y_axis(r->lo, r->hi);
    // Only what the axis took counts, so auto scale keeps trying to follow.
    const QCPRange shown = plot->yAxis->range();
    if (shown.lower != r->lo || shown.upper != r->hi) {
        SORVIK_LOG_WARNING("graph Y axis refused the range {} .. {}", r->lo, r->hi);
        apply_y_axis(y_min, y_max);
        return false;
    }
    y_min = r->lo;
    y_max = r->hi;
    return true;
}

void graph_panel::apply_x_axis() { plot->xAxis->setRange(x_min / 1000.0, x_max / 1000.0); }

void graph_panel::apply_y_axis(double lo, double hi) { plot->yAxis->setRange(lo, hi); }

// Fits the time axis to the channels that have a curve, with 2% added on each side: data from 1000
// to 2000 ms gives 980 to 2020. With no points, or all at one time, lo is not below hi and the
// range stays.
void graph_panel::fit_x_to_data() {
    double lo = DBL_MAX;
    double hi = -DBL_MAX;
    for (const auto& record : std::as_const(channels)) {
        const auto& st = record.series.linear;
        if (record.graph && !st.points.empty()) {
            // The levels may hold history the raw queue no longer has.
            lo = std::min(lo, st.oldest_x());
            hi = std::max(hi, st.points.back().x());
        }
    }
    if (lo < hi) {
        const double margin = 0.02 * (hi - lo);
        set_x_range(lo - margin, hi + margin);
    }
}

// The right edge is the later of the newest sample and live_edge_ms, so the view can move on while
// no data arrives. With a newest sample at 90000, an edge at 100000 and a 30 s window, it shows
// 70000 to 100000. Channels without a curve count here too.
void graph_panel::follow_live_x() {
    double hi = -DBL_MAX;
    bool any = false;
    for (const auto& record : std::as_const(channels)) {
        const auto& q = record.series.linear.points;
        if (!q.empty()) {
            hi = std::max(hi, q.back().x());
            any = true;
        }
    }
    if (any) {
        hi = std::max(hi, live_edge_ms);
        set_x_range(hi - live_window_secs * 1000.0, hi);
    }
}

void graph_panel::update_x_tick_count(int width) {
    if (width <= 0) {
        return;
    }
    const QFontMetrics fm(plot->xAxis->tickLabelFont());
    // The label width is the widest of the time format and the date format with each of the seven
    // short day names, since these vary with locale and font.
    int w = fm.horizontalAdvance(QStringLiteral("hh:mm:ss.zzz"));
    const QLocale locale;
    for (int day = 1; day <= 7; ++day) {
        w = std::max(w,
                     fm.horizontalAdvance(locale.dayName(day, QLocale::ShortFormat) + QStringLiteral(" dd/MM/yyyy")));
    }
    // Each label gets 32 pixels of spacing. At a width of 800 and labels of 118, c is 800 / 150 =
    // 5 and the count asked for is 5 / 2 + 1 = 3.
    const int c = width / (w + 32);
    // The ticker rounds its step to a readable one, which can almost double the
    // count asked for: ask for half of what fits so the labels never overlap.
    const int ticks = std::clamp(c / 2 + 1, 2, 8);
    auto ticker = plot->xAxis->ticker();
    if (ticker && ticker->tickCount() != ticks) {
        ticker->setTickCount(ticks);
    }
}

// Values beyond what any axis can show are drawn clipped at the canvas edge;
// the note in the plot's corner says so and gives the values in view.
void graph_panel::update_off_scale_note(bool shown, double lo, double hi) {
    if (!shown) {
        if (off_scale_note) {
            off_scale_note->setVisible(false);
        }
        return;
    }
    // Created on first need and then only shown or hidden. Its position is a ratio of the axis
    // rect, so (0, 0) with top left alignment keeps it in that corner through zooming and
    // resizing.
    if (!off_scale_note) {
        off_scale_note = new QCPItemText(plot);
        off_scale_note->setClipToAxisRect(true);
        off_scale_note->setPositionAlignment(Qt::AlignLeft | Qt::AlignTop);
        off_scale_note->position->setType(QCPItemPosition::ptAxisRectRatio);
        off_scale_note->position->setCoords(0.0, 0.0);
        off_scale_note->setPadding(QMargins(6, 4, 6, 4));
    }
    // Colours are read from the palette at each update, so the note follows a palette change at
    // the next render that shows it.
    const QPalette pal = palette();
    off_scale_note->setColor(pal.color(QPalette::WindowText));
    off_scale_note->setBrush(QBrush(pal.color(QPalette::Window)));
    off_scale_note->setPen(QPen(pal.color(QPalette::WindowText)));
    const QLocale locale;
    off_scale_note->setText(
        tr("Off scale: values in view from %1 to %2; an axis shows at most \u00b1%3, curves beyond are "
           "clipped")
            .arg(locale.toString(lo, 'g', 4), locale.toString(hi, 'g', 4),
                 locale.toString(graph::value_limit, 'g', 4)));
    off_scale_note->setVisible(true);
}

QString graph_panel::off_scale_text() const {
    return off_scale_note && off_scale_note->visible() ? off_scale_note->text() : QString();
}

// ---- render tick -------------------------------------------------------------------

void graph_panel::on_render_tick() {
    // While the panel is hidden the dirty flag is kept, so the pending render happens at the first
    // tick after it becomes visible.
    if (!isVisible() || !dirty) {
        return;
    }
    dirty = false;
    update_memory_label();
    // The time range is settled before any channel is rendered, as it decides which samples are in
    // view. Auto scale takes precedence over the live view.
    if (auto_scale_x) {
        fit_x_to_data();
    } else if (live_view) {
        follow_live_x();
    }
    const double x0 = x_min;
    const double x1 = x_max;
    const int width = canvas_rect().width();
    // The reduction works with at least 100 columns even if the canvas is narrower or has no size
    // yet; the true width is passed along separately.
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
            // For a window of 0 to 100 where the raw queue covers only 60 to 100 and holds 400
            // readings, the span is 40 and the estimate becomes 400 * 100 / 40 = 1000. The span
            // test also keeps the division away from zero.
            const double from = std::max(x0, raw.front().x());
            const double span = std::min(x1, raw.back().x()) - from;
            double readings = static_cast<double>(graph::find_window(raw, x0, x1).count());
            if (span > 0 && from > x0) {
                readings *= (std::min(x1, raw.back().x()) - x0) / span;
            }
            // The cast relies on add_curve creating each curve as a curve_painter.
            static_cast<graph::curve_painter*>(record.graph)
                ->set_dense(width > 0 && readings >= graph::dense_readings_per_column * width);
        }
        // A full result replaces the curve's points and an incremental one extends them; otherwise
        // the curve keeps what it has.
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
    // Runs after all channels have added to ymin and ymax. An empty result from y_autoscale means
    // the current value range stays.
    if (auto_scale_y && found) {
        if (const auto next = graph::y_autoscale(log_y, ymin, ymax, {y_min, y_max})) {
            set_y_range(next->lo, next->hi);
        }
    }
    update_off_scale_note(found && (ymax > graph::value_limit || ymin < -graph::value_limit), ymin, ymax);
    update_window_box();
    plot->replot();
}

void graph_panel::on_log_y_changed(bool checked) {
    // Set first, because the rebuild of the positive samples, the range check in set_y_range and
    // the render below all read it.
    log_y = checked;
    // The values' fit is of the other scale until the next render finds them.
    value_fit.reset();
    for (auto& record : channels) {
        // Cached results belong to the old scale. The positive samples are cleared in both
        // directions but rebuilt only for the logarithmic scale, so they take no space on a linear
        // axis.
        record.series.invalidate_caches();
        graph::clear_samples(record.series.positive);
        if (log_y) {
            graph::rebuild_positive(record.series, window_ms());
        }
    }
    if (checked) {
        plot->yAxis->setScaleType(QCPAxis::stLogarithmic);
        plot->yAxis->setTicker(QSharedPointer<graph::decade_log_ticker>::create());
    } else {
        plot->yAxis->setScaleType(QCPAxis::stLinear);
        plot->yAxis->setTicker(QSharedPointer<graph::power_label_ticker>::create());
    }
    plot->yAxis->setSubTicks(checked);
    plot->yAxis->grid()->setSubGridVisible(checked);
    // Passes the current range through the check again, since a range that suits a linear axis,
    // such as one reaching zero or below, cannot be shown on a logarithmic one.
    set_y_range(y_min, y_max);
    // The flag must be set before the direct call, which would otherwise return without drawing.
    dirty = true;
    on_render_tick();
}

}  // namespace sorvik::view::ui
