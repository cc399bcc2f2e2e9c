/*
 * Feeds, trims and draws one graph channel. Each tick goes through sample_channel, which appends a
 * reading or a NaN gap marker and then trims by age and count; enforce_budget limits several
 * channels together. render_channel picks raw points or a coarser level for the window and returns
 * a cache hit, a full set of runs or just the new tail. The caches kept in channel_series link one
 * render to the next, so a change they cannot detect has to go through one of the invalidate
 * methods first.
 */
#include "sorvik/view/ui/graph/channel_series.hpp"

#include <algorithm>

namespace sorvik::view::ui::graph {

// NaN equals no x0, which rules out an incremental draw, and no point count is -1, which rules out
// a cache hit. The next render is therefore a full one.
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

// The positive store receives nothing while log_y is off, so it has to be refilled by
// rebuild_positive when Log Y is switched on.
void append_to_series(channel_series& s, QPointF p, bool log_y, double window_ms) {
    append_sample(s.linear, p, false, window_ms);
    if (log_y) {
        append_sample(s.positive, p, true, window_ms);
    }
}

bool sample_channel(channel_series& s, const std::optional<QPointF>& reading, const sample_tick_params& params,
                    std::int64_t max_count) {
    bool changed = false;
    if (reading) {
        append_to_series(s, *reading, params.log_y, params.window_ms);
        s.has_data = true;
        // Only real readings move this time. Markers leave it alone, so the silence test below
        // stays true on later ticks until a reading arrives.
        s.last_update_ms = static_cast<std::int64_t>(params.now_ms);
        changed = true;
    } else if (s.has_data && static_cast<std::int64_t>(params.now_ms) - s.last_update_ms > params.sample_interval_ms &&
               !s.linear.points.empty()) {
        // Readings stopped: a marker that moves forward at every tick.
        append_to_series(s, QPointF(params.now_ms, std::nan("")), params.log_y, params.window_ms);
        changed = true;
    }
    // Trimming also runs on ticks without a reading, so old samples still leave a silent channel.
    // It does not count as a change in the return value.
    const double cutoff = params.now_ms - params.window_ms;
    trim_samples(s.linear, cutoff, max_count);
    if (params.log_y) {
        trim_samples(s.positive, cutoff, max_count);
    }
    return changed;
}

void mark_removed(channel_series& s, double now_ms, bool log_y, double window_ms) {
    // The empty test must come first, as back() needs a point.
    if (s.linear.points.empty() || std::isnan(s.linear.points.back().y())) {
        return;
    }
    append_to_series(s, QPointF(now_ms, std::nan("")), log_y, window_ms);
}

void clear_series(channel_series& s) {
    clear_samples(s.linear);
    clear_samples(s.positive);
    // With this false, sample_channel adds no gap markers until a new reading comes.
    s.has_data = false;
    s.last_update_ms = 0;
}

void rebuild_positive(channel_series& s, double window_ms) {
    // Cleared first, or the replay would add the same points a second time.
    clear_samples(s.positive);
    for (const QPointF* p = s.linear.points.live_begin(); p != s.linear.points.live_end(); ++p) {
        append_sample(s.positive, *p, true, window_ms);
    }
}

std::size_t enforce_budget(const std::vector<channel_series*>& series, std::size_t budget, std::size_t raw_floor) {
    std::size_t total = 0;
    std::size_t stores = 0;
    for (const auto* s : series) {
        const std::size_t a = s->linear.live_points();
        const std::size_t b = s->positive.live_points();
        total += a + b;
        stores += (a > 0) + (b > 0);
    }
    // The test on stores also guards the division below.
    if (total <= budget || stores == 0) {
        return total;
    }
    // Every non-empty store gets an equal share, and what a small store leaves unused is not
    // passed on. With a budget of 1000 and four stores the share is 250: a store of 100 points is
    // untouched, one of 600 is trimmed.
    const std::size_t share = std::max<std::size_t>(budget / stores, 1);
    // Capped so that the raw samples to keep never exceed the share itself.
    const std::size_t floor = std::min(raw_floor, share);
    for (auto* s : series) {
        for (sample_store* st : {&s->linear, &s->positive}) {
            if (st->live_points() > share) {
                trim_to_budget(*st, share, floor);
            }
        }
    }
    return total;
}

// Runs must not be empty, since last() is called on each one but the final; split_runs drops empty
// ones. Runs of 3 and 2 points give 6 points.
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
    const point_window w = find_window(st.points, x0, x1);
    const auto n = static_cast<std::int64_t>(w.count());
    const QPointF* wfirst = st.points.live_begin() + w.first;
    const QPointF* wend = st.points.live_begin() + w.end;

    // The range starts inverted (DBL_MAX, -DBL_MAX), so a minimum above the maximum means no
    // drawable value was seen and y_found stays false.
    auto fold = [&] {
        if (s.window_y_min <= s.window_y_max) {
            r.y_found = true;
            r.y_min = s.window_y_min;
            r.y_max = s.window_y_max;
        }
    };
    if (x0 == s.window_x_min && x1 == s.window_x_max && n == s.window_count) {
        r.what = render_result::action::cache_hit;
        fold();
        return r;
    }
    s.window_x_min = x0;
    s.window_x_max = x1;
    s.window_count = n;
    s.window_y_min = DBL_MAX;
    s.window_y_max = -DBL_MAX;
    auto scan = [&](const QPointF* from, const QPointF* to) {
        for (const QPointF* p = from; p != to; ++p) {
            const double y = p->y();
            // Tests x itself, so points of the window lying outside [x0, x1] do not widen the Y
            // range.
            if (p->x() >= x0 && p->x() <= x1 && !std::isnan(y) && (!log_y || y > 0.0)) {
                s.window_y_min = std::min(s.window_y_min, y);
                s.window_y_max = std::max(s.window_y_max, y);
            }
        }
    };

    const double span = x1 - x0;
    const int level = choose_level(st.levels, span, target);
    r.source_level = level;
    if (level < 0) {
        scan(wfirst, wend);
        fold();
    }
    QPolygonF polygon;
    const double* gfirst = nullptr;
    const double* gend = nullptr;
    bool full = true;
    bool drawn_raw = false;
    if (level >= 0) {
        const auto& lv = st.levels[static_cast<std::size_t>(level)];
        const point_window lw = find_window(lv.points, x0, x1);
        const QPointF* lf = lv.points.live_begin() + lw.first;
        const QPointF* le = lv.points.live_begin() + lw.end;
        // The Y range follows the drawn level: scanning millions of raw
        // points at every tick would cost far more than the frame.
        scan(lf, le);
        fold();
        polygon = static_cast<int>(lw.count()) > target ? downsample_lttb(lf, le, target, x0, x1) : copy_points(lf, le);
        // Gap positions come from the same source as the polygon, so that split_runs looks up the
        // markers that source holds.
        gfirst = lv.gaps.live_begin();
        gend = lv.gaps.live_end();
    } else {
        gfirst = st.gaps.live_begin();
        gend = st.gaps.live_end();
        // With a width of 800, 800 points are copied as they are and 801 are reduced to target.
        if (n > width) {
            polygon = downsample_lttb(wfirst, wend, target, x0, x1);
        } else {
            drawn_raw = true;
            // Appending works only if the last draw was raw and began at the same left edge, so
            // the points already drawn are the first drawn_count of this window. After 500 drawn
            // points, a window of 520 yields the last 20.
            if (s.drawn_raw && s.drawn_x_min == x0 && s.drawn_count <= n) {
                full = false;
            } else {
                polygon = copy_points(wfirst, wend);
            }
        }
    }
    if (full) {
        auto split = split_runs(polygon, gfirst, gend);
        r.runs = std::move(split.runs);
        r.rescanned = split.rescanned;
        r.what = render_result::action::full;
    } else {
        r.what = render_result::action::incremental;
        r.appended = copy_points(wfirst + s.drawn_count, wend);
    }
    // Recorded for full and incremental draws alike, as the next tail starts at this count. A
    // level or a reduced curve stores drawn_raw as false, which forces a full build next time.
    s.drawn_count = n;
    s.drawn_x_min = x0;
    s.drawn_raw = drawn_raw;
    return r;
}

}  // namespace sorvik::view::ui::graph
