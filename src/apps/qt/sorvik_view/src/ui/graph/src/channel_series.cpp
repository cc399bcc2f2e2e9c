#include "sorvik/view/ui/graph/channel_series.hpp"
#include "sorvik/view/ui/graph/curve_shape.hpp"
#include "sorvik/view/ui/graph/decimation.hpp"

#include <algorithm>
#include <utility>

namespace sorvik::view::ui::graph {

void channel_series::invalidate_for_show() {
    drawn_count = 0;
    drawn_x_min = std::nan("");
    window_count = -1;
}

void channel_series::invalidate_caches() {
    window_count = -1;
    drawn_raw = false;
}

std::size_t channel_series::counted_points() const { return linear.live_points() + positive.live_points(); }

void append_to_series(channel_series& s, QPointF p, bool log_y, double window_ms) {
    append_sample(s.linear, p, false, window_ms);
    if (log_y) {
        append_sample(s.positive, p, true, window_ms);
    }
}

bool sample_channel(channel_series& s, const tick_reading& in, const sample_tick_params& params,
                    std::int64_t max_count) {
    bool changed = false;
    const bool had_points = !s.linear.points.empty();
    const bool new_reading = in.reading && in.reading->x() > s.last_reading_ms;
    if (new_reading) {
        const bool new_series = in.series != s.series;
        s.series = in.series;
        if (s.has_data && had_points && (in.late_before || (new_series && !std::isnan(s.linear.points.back().y())))) {
            // Late, then back, or values of another meaning: the curve breaks
            // just ahead of the new reading.
            append_to_series(s, QPointF(in.reading->x(), std::nan("")), params.log_y, params.window_ms);
        }
        append_to_series(s, *in.reading, params.log_y, params.window_ms);
        s.last_reading_ms = in.reading->x();
        s.has_data = true;
        s.last_update_ms = static_cast<std::int64_t>(params.now_ms);
        s.late = false;
        changed = true;
    }
    if (in.late_after || (in.late_before && !new_reading)) {
        s.late = s.has_data;
    }
    if (s.late && !s.linear.points.empty()) {
        // Late: a marker that moves forward at every tick until readings resume.
        append_to_series(s, QPointF(params.now_ms, std::nan("")), params.log_y, params.window_ms);
        changed = true;
    }
    const double cutoff = params.now_ms - params.window_ms;
    trim_samples(s.linear, cutoff, max_count);
    if (params.log_y) {
        trim_samples(s.positive, cutoff, max_count);
    }
    return changed;
}

bool sample_channel(channel_series& s, const std::optional<QPointF>& reading, const sample_tick_params& params,
                    std::int64_t max_count) {
    tick_reading in;
    in.reading = reading;
    return sample_channel(s, in, params, max_count);
}

namespace {

bool every_value_converts(const point_queue& q, const std::function<bool(double)>& converts) {
    for (std::size_t i = q.head; i < q.items.size(); ++i) {
        const double y = q.items[i].y();
        if (!std::isnan(y) && !converts(y)) return false;
    }
    return true;
}

}  // namespace

bool every_value_converts(const sample_store& store, const std::function<bool(double)>& converts) {
    if (!every_value_converts(store.points, converts)) return false;
    for (const auto& level : store.levels) {
        if (!every_value_converts(level.points, converts)) return false;
        if (level.count > 0 && !(converts(level.low.y()) && converts(level.high.y()))) return false;
    }
    return true;
}

unit_change note_unit(channel_series& s, const QString& new_unit, const unit_conversion& convert, bool log_y,
                      double window_ms) {
    if (new_unit.isEmpty() || new_unit == s.unit) {
        return unit_change::none;
    }
    const QString old_unit = std::exchange(s.unit, new_unit);
    if (old_unit.isEmpty() || (s.linear.live_points() == 0 && s.positive.live_points() == 0)) {
        return unit_change::none;
    }
    // Converted only when every value converts: one that does not (a temperature
    // below absolute zero) would stay in the old unit under the new one.
    const auto converts = [&](double v) { return convert(v, old_unit, new_unit).has_value(); };
    if (convert && every_value_converts(s.linear, converts)) {
        convert_series(
            s, [&](double v) { return convert(v, old_unit, new_unit).value_or(v); }, log_y, window_ms);
        return unit_change::converted;
    }
    const bool had_data = s.has_data;
    clear_samples(s.linear);
    clear_samples(s.positive);
    s.has_data = had_data;
    s.invalidate_for_show();
    s.invalidate_caches();
    return unit_change::cleared;
}

namespace {

void convert_queue(point_queue& q, const std::function<double(double)>& convert) {
    for (std::size_t i = q.head; i < q.items.size(); ++i) {
        QPointF& p = q.items[i];
        if (!std::isnan(p.y())) {
            p.setY(convert(p.y()));
        }
    }
}

}  // namespace

void convert_series(channel_series& s, const std::function<double(double)>& convert, bool log_y, double window_ms) {
    convert_queue(s.linear.points, convert);
    for (auto& level : s.linear.levels) {
        convert_queue(level.points, convert);
        if (level.count > 0) {
            level.low.setY(convert(level.low.y()));
            level.high.setY(convert(level.high.y()));
            if (level.low.y() > level.high.y()) {
                std::swap(level.low, level.high);
            }
        }
    }
    // What is positive changes with the unit (a Celsius history below zero is
    // all positive in kelvin).
    clear_samples(s.positive);
    if (log_y) {
        rebuild_positive(s, window_ms);
    }
    s.invalidate_for_show();
    s.invalidate_caches();
}

void mark_removed(channel_series& s, double now_ms, bool log_y, double window_ms) {
    if (s.linear.points.empty() || std::isnan(s.linear.points.back().y())) {
        return;
    }
    append_to_series(s, QPointF(now_ms, std::nan("")), log_y, window_ms);
}

void clear_series(channel_series& s) {
    clear_samples(s.linear);
    clear_samples(s.positive);
    s.has_data = false;
    s.last_update_ms = 0;
    s.last_reading_ms = -DBL_MAX;
    s.late = false;
}

void rebuild_positive(channel_series& s, double window_ms) {
    clear_samples(s.positive);
    for (const QPointF* p = s.linear.points.live_begin(); p != s.linear.points.live_end(); ++p) {
        append_sample(s.positive, *p, true, window_ms);
    }
}

namespace {

// Removes `excess` points from the fronts of the given queues, always from
// the queue whose front is oldest, never taking a queue below `floor`.
// Returns what is still to remove.
std::size_t drop_oldest(const std::vector<std::pair<point_queue*, gap_queue*>>& queues, std::size_t excess,
                        std::size_t floor) {
    while (excess > 0) {
        std::pair<point_queue*, gap_queue*> oldest{nullptr, nullptr};
        double next_x = DBL_MAX;  // front of the second oldest queue
        for (const auto& q : queues) {
            if (q.first->size() <= floor) {
                continue;
            }
            const double x = q.first->front().x();
            if (!oldest.first || x < oldest.first->front().x()) {
                if (oldest.first) {
                    next_x = std::min(next_x, oldest.first->front().x());
                }
                oldest = q;
            } else {
                next_x = std::min(next_x, x);
            }
        }
        if (!oldest.first) {
            break;
        }
        // Everything of this queue older than every other queue's front goes
        // in one run (at least one point).
        const QPointF* b = oldest.first->live_begin();
        const QPointF* run_end =
            std::upper_bound(b, oldest.first->live_end(), next_x, [](double x, const QPointF& p) { return x < p.x(); });
        std::size_t n = std::max<std::size_t>(static_cast<std::size_t>(run_end - b), 1);
        n = std::min({n, excess, oldest.first->size() - floor});
        for (std::size_t i = 0; i < n; ++i) {
            remove_front(*oldest.first, *oldest.second);
        }
        excess -= n;
    }
    return excess;
}

// Every store, an emptied one too, gives back what its queues no longer use.
void release_spare(const std::vector<channel_series*>& series) {
    for (auto* s : series) {
        for (sample_store* st : {&s->linear, &s->positive}) {
            st->points.shrink_if_sparse();
            st->gaps.shrink_if_sparse();
            for (auto& l : st->levels) {
                l.points.shrink_if_sparse();
                l.gaps.shrink_if_sparse();
            }
        }
    }
}

}  // namespace

std::size_t enforce_budget(const std::vector<channel_series*>& series, std::size_t budget, std::size_t raw_floor) {
    std::size_t total = 0;
    std::vector<sample_store*> stores;
    for (auto* s : series) {
        for (sample_store* st : {&s->linear, &s->positive}) {
            const std::size_t n = st->live_points();
            total += n;
            if (n > 0) {
                stores.push_back(st);
            }
        }
    }
    if (total <= budget) {
        return total;
    }
    // Only what is needed goes: the oldest raw samples across all stores
    // (each store keeps `raw_floor` of them), then the oldest level points,
    // finest level first, then the last raw samples.
    std::size_t excess = total - budget;
    std::vector<std::pair<point_queue*, gap_queue*>> raw;
    raw.reserve(stores.size());
    for (auto* st : stores) {
        raw.emplace_back(&st->points, &st->gaps);
    }
    excess = drop_oldest(raw, excess, raw_floor);
    for (int level = 0; level < level_count && excess > 0; ++level) {
        std::vector<std::pair<point_queue*, gap_queue*>> lq;
        for (auto* st : stores) {
            auto& l = st->levels[static_cast<std::size_t>(level)];
            lq.emplace_back(&l.points, &l.gaps);
        }
        excess = drop_oldest(lq, excess, 0);
    }
    if (excess > 0) {
        drop_oldest(raw, excess, 0);
    }
    release_spare(series);
    return total;
}

QPolygonF join_runs(const std::vector<QPolygonF>& runs) {
    QPolygonF out;
    qsizetype n = 0;
    for (const auto& r : runs) {
        n += r.size() + 1;
    }
    out.reserve(n);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (i > 0) {
            // The break sits just after the run's last point.
            out.append(QPointF(runs[i - 1].last().x(), std::nan("")));
        }
        out.append(runs[i]);
    }
    return out;
}

render_result render_channel(channel_series& s, bool log_y, double x0, double x1, int target, int width) {
    render_result r;
    const sample_store& st = s.store(log_y);
    if (st.points.empty()) {
        return r;
    }
    const source_choice source = choose_source(st, x0, x1, target, width);
    const point_queue& q = source.level < 0 ? st.points : st.levels[static_cast<std::size_t>(source.level)].points;
    const gap_queue& gq = source.level < 0 ? st.gaps : st.levels[static_cast<std::size_t>(source.level)].gaps;
    const auto n = static_cast<std::int64_t>(source.window.count());
    const QPointF* wfirst = q.live_begin() + source.window.first;
    const QPointF* wend = q.live_begin() + source.window.end;
    r.source_level = source.level;

    auto fold = [&] {
        if (s.window_y_min <= s.window_y_max) {
            r.y_found = true;
            r.y_min = s.window_y_min;
            r.y_max = s.window_y_max;
        }
    };
    // A level lags the raw queue by its open bucket: when the window reaches
    // the level's end, the open bucket's extremes and the newest sample
    // follow, so the curve ends where the data ends.
    QPolygonF tail;
    if (source.level >= 0 && source.window.end == q.size()) {
        const auto& lv = st.levels[static_cast<std::size_t>(source.level)];
        double after = wend[-1].x();
        auto add = [&](QPointF p) {
            if (p.x() > after && !std::isnan(p.y())) {
                tail.append(p);
                after = p.x();
            }
        };
        if (lv.count > 0) {
            add(lv.low.x() <= lv.high.x() ? lv.low : lv.high);
            add(lv.low.x() <= lv.high.x() ? lv.high : lv.low);
        }
        add(st.points.back());
    }
    // The window's first and last points are part of the key: when trimming
    // removes as many points as arrive, the count alone stays the same while
    // the curve has moved on. So are the canvas width and the column count:
    // a resize with the same data and source needs the new columns.
    const double first_x = wfirst->x();
    const double last_x = tail.isEmpty() ? wend[-1].x() : tail.last().x();
    if (x0 == s.window_x_min && x1 == s.window_x_max && n == s.window_count && source.level == s.window_level &&
        first_x == s.window_first_x && last_x == s.window_last_x && target == s.window_target &&
        width == s.window_width) {
        r.what = render_result::action::cache_hit;
        fold();
        return r;
    }
    s.window_x_min = x0;
    s.window_x_max = x1;
    s.window_count = n;
    s.window_level = source.level;
    s.window_first_x = first_x;
    s.window_last_x = last_x;
    s.window_target = target;
    s.window_width = width;
    // The Y range follows the drawn source; the levels keep each bucket's
    // extremes, so it covers every sample in view. (The positive store holds
    // no value <= 0.) A reduction finds it on the way.
    y_extent extent;
    extent.add(tail.constData(), tail.constData() + tail.size(), x0, x1);
    QPolygonF polygon;
    bool full = true;
    bool drawn_raw = false;
    // A source with more points than the canvas keeps each pixel column's
    // extremes, so every spike and dip in view is drawn.
    if (!source.fits) {
        polygon = downsample_minmax(wfirst, wend, target, x0, x1, &extent);
    } else {
        extent.add(wfirst, wend, x0, x1);
        if (source.level >= 0) {
            // One copy with room for the tail.
            polygon.resize(n + tail.size());
            std::copy(wfirst, wend, polygon.data());
            std::copy(tail.cbegin(), tail.cend(), polygon.data() + n);
            tail.clear();
        } else {
            drawn_raw = true;
            if (s.drawn_raw && s.drawn_x_min == x0 && s.drawn_first_x == first_x && s.drawn_count <= n) {
                full = false;
            } else {
                polygon = copy_points(wfirst, wend);
            }
        }
    }
    polygon.append(tail);
    s.window_y_min = extent.lo;
    s.window_y_max = extent.hi;
    fold();

    if (full) {
        auto split = split_runs(polygon, gq.live_begin(), gq.live_end());
        r.runs = std::move(split.runs);
        r.rescanned = split.rescanned;
        r.what = render_result::action::full;
    } else {
        r.what = render_result::action::incremental;
        r.appended = copy_points(wfirst + s.drawn_count, wend);
    }
    s.drawn_count = n;
    s.drawn_x_min = x0;
    s.drawn_first_x = first_x;
    s.drawn_raw = drawn_raw;
    return r;
}

}  // namespace sorvik::view::ui::graph
