// The axes: the X and Y ranges in view, their ticks, the log scale and the
// note for values beyond what an axis can show.
// The log header comes first: Qt's `emit` keyword would clash with it.
#include "sorvik/common/log.hpp"

#include "sorvik/view/ui/graph/panel.hpp"
#include "sorvik/view/ui/graph/axis_tickers.hpp"
#include "sorvik/view/ui/graph/view_range.hpp"

#include <qcustomplot.h>

#include <QFontMetrics>
#include <QLocale>

#include <algorithm>
#include <cfloat>

namespace sorvik::view::ui {

bool graph_panel::set_x_range(double a, double b) {
    const auto r = graph::x_range_candidate(a, b);
    if (!r) {
        return false;
    }
    x_min = r->lo;
    x_max = r->hi;
    apply_x_axis();
    return true;
}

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
    // The widest label is measured again only when its font or the day
    // names change, not at every layout.
    const QFont font = plot->xAxis->tickLabelFont();
    const QLocale locale;
    if (widest_x_label.width < 0 || widest_x_label.font != font || widest_x_label.locale != locale) {
        const QFontMetrics fm(font);
        int w = fm.horizontalAdvance(QStringLiteral("hh:mm:ss.zzz"));
        for (int day = 1; day <= 7; ++day) {
            w = std::max(
                w, fm.horizontalAdvance(locale.dayName(day, QLocale::ShortFormat) + QStringLiteral(" dd/MM/yyyy")));
        }
        widest_x_label = {font, locale, w};
    }
    const int c = width / (widest_x_label.width + 32);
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
    if (!off_scale_note) {
        off_scale_note = new QCPItemText(plot);
        off_scale_note->setClipToAxisRect(true);
        off_scale_note->setPositionAlignment(Qt::AlignLeft | Qt::AlignTop);
        off_scale_note->position->setType(QCPItemPosition::ptAxisRectRatio);
        off_scale_note->position->setCoords(0.0, 0.0);
        off_scale_note->setPadding(QMargins(6, 4, 6, 4));
    }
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

void graph_panel::on_log_y_changed(bool checked) {
    log_y = checked;
    // The values' fit is of the other scale until the next render finds them.
    value_fit.reset();
    for (auto& record : channels) {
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
    set_y_range(y_min, y_max);
    dirty = true;
    on_render_tick();
}

}  // namespace sorvik::view::ui
