#include "sorvik/view/ui/graph/plot_math.hpp"

#include <QCoreApplication>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace sorvik::view::ui::graph {

namespace {

QString tr_panel(const char* text) { return QCoreApplication::translate("sorvik::view::ui::graph_panel", text); }

bool is_gap(const QPointF& p) { return std::isnan(p.y()); }

}  // namespace

point_window find_window(const point_queue& q, double x0, double x1) {
    const QPointF* begin = q.live_begin();
    const QPointF* end = q.live_end();
    const QPointF* at_x0 = std::lower_bound(begin, end, x0, [](const QPointF& p, double x) { return p.x() < x; });
    const QPointF* first = at_x0 > begin ? at_x0 - 1 : begin;
    const QPointF* after = std::upper_bound(first, end, x1, [](double x, const QPointF& p) { return x < p.x(); });
    const QPointF* last_end = after != end ? after + 1 : end;
    point_window w;
    w.first = static_cast<std::size_t>(first - begin);
    w.end = static_cast<std::size_t>(last_end - begin);
    if (w.end <= w.first) {
        w.end = w.first + 1;
    }
    return w;
}

source_choice choose_source(const sample_store& st, double x0, double x1, int target, int raw_fit) {
    const double need_from = std::max(x0, st.oldest_x());
    auto holds = [&](const point_queue& q, double slack) { return !q.empty() && q.front().x() <= need_from + slack; };
    const bool raw_holds = holds(st.points, 0.0);
    point_window raw_window;
    if (raw_holds) {
        raw_window = find_window(st.points, x0, x1);
        if (raw_window.count() <= static_cast<std::size_t>(std::max(raw_fit, 0))) {
            return {-1, raw_window, true};
        }
    }
    // The coarsest level with at least one bucket a column: its buckets are
    // no wider than a pixel column, so reducing it per column keeps each
    // column's own extremes. A coarser bucket spans columns and gives only
    // one of them its extremes.
    const double column = (x1 - x0) / std::max(target, 1);
    int wanted = level_count - 1;
    if (std::isfinite(column) && column > 0.0) {
        while (wanted >= 0 && level_bucket_ms(wanted) > column) {
            --wanted;
        }
    }
    if (wanted < 0 && raw_holds) {
        return {-1, raw_window, false};
    }
    // A coarser level when the budget cut the one wanted (the finest go first).
    for (int level = std::max(wanted, 0); level < level_count; ++level) {
        const auto& q = st.levels[static_cast<std::size_t>(level)].points;
        // A level's first point may sit up to one bucket after the data it stands for.
        if (holds(q, level_bucket_ms(level))) {
            const point_window w = find_window(q, x0, x1);
            return {level, w, w.count() <= static_cast<std::size_t>(std::max(target, 0))};
        }
    }
    if (raw_holds) {
        return {-1, raw_window, false};
    }
    source_choice fallback;
    fallback.fits = false;
    if (!st.points.empty()) {
        fallback.window = find_window(st.points, x0, x1);
    }
    return fallback;
}

// One block copy: appending point by point cost a third of the render step.
QPolygonF copy_points(const QPointF* first, const QPointF* end) { return QPolygonF(first, end); }

QPolygonF downsample_lttb(const QPointF* first, const QPointF* end, int target, double x_lo, double x_hi) {
    const std::ptrdiff_t n = end - first;
    if (target < 2 || target >= n) {
        return copy_points(first, end);
    }
    if (std::any_of(first, end, is_gap)) {
        QPolygonF out;
        const QPointF* stretch = first;
        auto reduce_stretch = [&](const QPointF* stop) {
            const std::ptrdiff_t m = stop - stretch;
            if (m > 0) {
                const int t = std::max(static_cast<int>(static_cast<std::int64_t>(target) * m / n), 2);
                out.append(downsample_lttb(stretch, stop, t, x_lo, x_hi));
            }
        };
        for (const QPointF* p = first; p != end; ++p) {
            if (is_gap(*p)) {
                reduce_stretch(p);
                out.append(*p);
                stretch = p + 1;
            }
        }
        reduce_stretch(end);
        return out;
    }
    if (!(x_hi - x_lo > 0.0)) {
        return copy_points(first, end);
    }
    const int b = target - 2;
    if (b <= 0) {
        QPolygonF out;
        out << first[0] << end[-1];
        return out;
    }
    const double d = (x_hi - x_lo) / b;

    // The first and the last point are always output; the buckets share
    // the points between them. Points are sorted by X, so each bucket is
    // one contiguous index range.
    std::vector<std::ptrdiff_t> bucket_begin(static_cast<std::size_t>(b), -1);
    std::vector<std::ptrdiff_t> bucket_end(static_cast<std::size_t>(b), -1);
    std::vector<double> avg_x(static_cast<std::size_t>(b), 0.0);
    std::vector<double> avg_y(static_cast<std::size_t>(b), 0.0);
    for (std::ptrdiff_t i = 1; i < n - 1; ++i) {
        const double x = first[i].x();
        if (!(x >= x_lo && x < x_hi)) {
            continue;
        }
        auto j = static_cast<std::ptrdiff_t>(std::floor((x - x_lo) / d));
        j = std::clamp<std::ptrdiff_t>(j, 0, b - 1);
        const auto uj = static_cast<std::size_t>(j);
        if (bucket_begin[uj] < 0) {
            bucket_begin[uj] = i;
        }
        bucket_end[uj] = i + 1;
        avg_x[uj] += x;
        avg_y[uj] += first[i].y();
    }
    // Next non-empty bucket after each bucket, -1 when none.
    std::vector<std::ptrdiff_t> next_filled(static_cast<std::size_t>(b), -1);
    std::ptrdiff_t seen = -1;
    for (std::ptrdiff_t j = b - 1; j >= 0; --j) {
        const auto uj = static_cast<std::size_t>(j);
        next_filled[uj] = seen;
        if (bucket_begin[uj] >= 0) {
            const double cnt = static_cast<double>(bucket_end[uj] - bucket_begin[uj]);
            avg_x[uj] /= cnt;
            avg_y[uj] /= cnt;
            seen = j;
        }
    }

    QPolygonF out;
    out.reserve(target);
    out.append(first[0]);
    QPointF a = first[0];
    const QPointF last = end[-1];
    for (std::ptrdiff_t j = 0; j < b; ++j) {
        const auto uj = static_cast<std::size_t>(j);
        if (bucket_begin[uj] < 0) {
            continue;
        }
        // C: the average of the next bucket that holds points, else the last point.
        QPointF c = last;
        if (next_filled[uj] >= 0) {
            const auto k = static_cast<std::size_t>(next_filled[uj]);
            c = QPointF(avg_x[k], avg_y[k]);
        }
        double best_area = -1.0;
        QPointF best;
        for (std::ptrdiff_t i = bucket_begin[uj]; i < bucket_end[uj]; ++i) {
            const QPointF& p = first[i];
            const double area = std::abs((a.x() - p.x()) * (a.y() - c.y()) + (p.y() - a.y()) * (a.x() - c.x()));
            if (area > best_area) {
                best_area = area;
                best = p;
            }
        }
        out.append(best);
        a = best;
    }
    out.append(last);
    return out;
}

void y_extent::add(const QPointF* first, const QPointF* end, double x_lo, double x_hi) {
    // The points are sorted by X: only the ends can lie outside the range.
    while (first != end && !(first->x() >= x_lo)) {
        ++first;
    }
    while (end != first && !(end[-1].x() <= x_hi)) {
        --end;
    }
    // Four independent minima and maxima: one pair waits on each compare.
    // A NaN compares false and changes nothing.
    double l[4] = {lo, lo, lo, lo};
    double h[4] = {hi, hi, hi, hi};
    const std::ptrdiff_t n = end - first;
    std::ptrdiff_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (int k = 0; k < 4; ++k) {
            const double y = first[i + k].y();
            l[k] = y < l[k] ? y : l[k];
            h[k] = y > h[k] ? y : h[k];
        }
    }
    for (; i < n; ++i) {
        const double y = first[i].y();
        l[0] = y < l[0] ? y : l[0];
        h[0] = y > h[0] ? y : h[0];
    }
    lo = std::min({l[0], l[1], l[2], l[3]});
    hi = std::max({h[0], h[1], h[2], h[3]});
}

QPolygonF downsample_minmax(const QPointF* first, const QPointF* end, int columns, double x_lo, double x_hi,
                            y_extent* extent) {
    const std::ptrdiff_t n = end - first;
    if (columns < 1 || n <= 4 || !(x_hi > x_lo) || !std::isfinite(x_hi - x_lo)) {
        if (extent) {
            extent->add(first, end, x_lo, x_hi);
        }
        return copy_points(first, end);
    }
    const double per_x = columns / (x_hi - x_lo);
    const double column_width = (x_hi - x_lo) / columns;
    // Column of a point: -1 left of the range, `columns` right of it; X = x_hi
    // belongs to the last column, as the right edge pixel draws it.
    auto column_of = [&](double x) -> std::int64_t {
        if (x < x_lo) {
            return -1;
        }
        if (x > x_hi) {
            return columns;
        }
        return std::min<std::int64_t>(static_cast<std::int64_t>((x - x_lo) * per_x), columns - 1);
    };
    // Below this X a point is surely in column c: the computed edge less a
    // margin far above its rounding error. Points past it are placed by
    // column_of, so the result is the same as placing every point by it.
    const double margin = 1e-12 * (std::abs(x_lo) + std::abs(x_hi)) + 1e-9 * column_width;
    auto surely_below = [&](std::int64_t c) {
        if (c < 0) {
            return x_lo;
        }
        if (c >= columns) {
            return std::numeric_limits<double>::infinity();
        }
        return std::min(x_lo + static_cast<double>(c + 1) * column_width, x_hi) - margin;
    };
    // Written through a pointer: appending point by point cost more than the
    // reduction itself. Grows only when gap markers cut many columns.
    QPolygonF out;
    qsizetype cap = static_cast<qsizetype>(std::min<std::int64_t>(n, 4 * static_cast<std::int64_t>(columns) + 16));
    out.resize(cap);
    QPointF* o = out.data();
    qsizetype used = 0;
    auto room_for = [&](qsizetype k) {
        if (cap - used < k) {
            cap = std::max(2 * cap, used + k);
            out.resize(cap);
            o = out.data();
        }
    };
    const QPointF* group = nullptr;  // first point of the open column
    const QPointF* low = nullptr;
    const QPointF* high = nullptr;
    const QPointF* last = nullptr;
    std::int64_t group_column = 0;
    double group_below = 0.0;
    auto flush = [&] {
        if (!group) {
            return;
        }
        if (extent && group_column >= 0 && group_column < columns) {
            extent->lo = std::min(extent->lo, low->y());
            extent->hi = std::max(extent->hi, high->y());
        }
        // The four kept points in X order (the queue is sorted), each once:
        // written always, counted when new (no branch per point).
        room_for(4);
        const QPointF* a = std::min(low, high);
        const QPointF* b = std::max(low, high);
        o[used] = *group;
        ++used;
        o[used] = *a;
        used += a != group ? 1 : 0;
        o[used] = *b;
        used += b != a ? 1 : 0;
        o[used] = *last;
        used += last != b ? 1 : 0;
        group = nullptr;
    };
    for (const QPointF* p = first; p != end; ++p) {
        if (is_gap(*p)) {
            flush();
            room_for(1);
            o[used++] = *p;
            continue;
        }
        const double x = p->x();
        if (group && (x < group_below || column_of(x) == group_column)) {
            // Ties keep the earlier point.
            if (p->y() < low->y()) {
                low = p;
            }
            if (p->y() > high->y()) {
                high = p;
            }
            last = p;
            continue;
        }
        flush();
        group = low = high = last = p;
        group_column = column_of(x);
        group_below = surely_below(group_column);
    }
    flush();
    out.resize(used);
    return out;
}

split_result split_runs(const QPolygonF& polygon, const double* gaps_first, const double* gaps_end) {
    split_result result;
    if (polygon.isEmpty()) {
        return result;
    }
    const double pf = polygon.first().x();
    const double pl = polygon.last().x();
    std::vector<qsizetype> markers;
    std::size_t expected = 0;
    for (const double* g = std::lower_bound(gaps_first, gaps_end, pf); g != gaps_end && *g <= pl; ++g) {
        ++expected;
        const auto it =
            std::lower_bound(polygon.begin(), polygon.end(), *g, [](const QPointF& p, double x) { return p.x() < x; });
        if (it != polygon.end() && it->x() == *g && std::isnan(it->y())) {
            markers.push_back(it - polygon.begin());
        }
    }
    if (markers.size() != expected) {
        result.rescanned = true;
        markers.clear();
        for (qsizetype i = 0; i < polygon.size(); ++i) {
            if (std::isnan(polygon[i].y())) {
                markers.push_back(i);
            }
        }
    }
    qsizetype start = 0;
    auto cut = [&](qsizetype stop) {
        if (stop > start) {
            result.runs.push_back(polygon.mid(start, stop - start));
        }
    };
    for (const qsizetype m : markers) {
        cut(m);
        start = m + 1;
    }
    cut(polygon.size());
    return result;
}

QVector<QPointF> clip_to_band(const QVector<QPointF>& line, double top, double bottom) {
    // A line wholly inside the band, with no point twice in a row, is its own
    // result, shared rather than copied.
    const auto inside = [top, bottom](const QPointF& p) {
        return std::isnan(p.x()) || std::isnan(p.y()) || (p.y() >= top && p.y() <= bottom);
    };
    bool as_is = true;
    for (qsizetype i = 0; i < line.size() && as_is; ++i) {
        as_is = inside(line[i]) && (i == 0 || line[i] != line[i - 1]);
    }
    if (as_is) {
        return line;
    }
    QVector<QPointF> out;
    out.reserve(line.size());
    auto add = [&](QPointF p) {
        if (out.isEmpty() || out.last() != p) {
            out.append(p);
        }
    };
    auto clamped = [&](const QPointF& p) { return QPointF(p.x(), std::clamp(p.y(), top, bottom)); };
    const QPointF* prev = nullptr;
    for (const QPointF& q : line) {
        if (std::isnan(q.x()) || std::isnan(q.y())) {
            out.append(q);
            prev = nullptr;
            continue;
        }
        if (prev) {
            // Band edges this segment crosses, in the order it crosses them.
            const double y0 = prev->y();
            const double y1 = q.y();
            double t[2];
            double edge[2];
            int n = 0;
            for (const double e : {top, bottom}) {
                if ((y0 < e && e < y1) || (y1 < e && e < y0)) {
                    // An infinite end is crossed at its own X.
                    double f = std::isinf(y0) ? 1.0 : (e - y0) / (y1 - y0);
                    f = std::isnan(f) ? 0.5 : f;
                    t[n] = f;
                    edge[n] = e;
                    ++n;
                }
            }
            if (n == 2 && t[1] < t[0]) {
                std::swap(t[0], t[1]);
                std::swap(edge[0], edge[1]);
            }
            for (int i = 0; i < n; ++i) {
                add(QPointF(prev->x() + t[i] * (q.x() - prev->x()), edge[i]));
            }
        }
        add(clamped(q));
        prev = &q;
    }
    return out;
}

namespace {

bool is_break(const QPointF& p) { return std::isnan(p.x()) || std::isnan(p.y()); }

// Calls `fn(start, end)` for each run [start, end) of a polyline between breaks.
template <typename F>
void for_each_run(const QVector<QPointF>& line, F&& fn) {
    const qsizetype n = line.size();
    qsizetype start = 0;
    while (start < n) {
        if (is_break(line[start])) {
            ++start;
            continue;
        }
        qsizetype end = start + 1;
        while (end < n && !is_break(line[end])) {
            ++end;
        }
        fn(start, end);
        start = end;
    }
}

}  // namespace

QVector<QPointF> merge_near_collinear(const QVector<QPointF>& line, double tolerance, qsizetype give_up_above) {
    const qsizetype n = line.size();
    if (give_up_above >= 0 && n > give_up_above && (n < 3 || !(tolerance > 0.0))) {
        return {};
    }
    if (n < 3 || !(tolerance > 0.0)) {
        return line;
    }
    // Past this many kept points the caller has no use for the result.
    const qsizetype limit = give_up_above >= 0 ? give_up_above : n;
    auto cross = [](const QPointF& a, const QPointF& b) { return a.x() * b.y() - a.y() * b.x(); };
    QVector<QPointF> out;
    out.reserve(n);
    const QPointF* p = line.constData();
    // From an anchor, the directions of a segment passing within `tolerance`
    // of every point since form a wedge from `lo` to `hi` (each point far
    // from the anchor allows the directions within asin(tolerance / d) of
    // its own). A point whose direction lies in the wedge and that reaches at
    // least as far as the farthest point passed (so those project onto the
    // segment) extends the segment; else the point before it is kept and
    // becomes the anchor.
    QPointF anchor;
    QPointF lo;
    QPointF hi;
    bool has_wedge = false;
    double reach = 0.0;
    bool open = false;  // a run is being drawn from `anchor`
    const QPointF* prev = nullptr;
    auto restart = [&](const QPointF& a) {
        anchor = a;
        out.append(a);
        has_wedge = false;
        reach = 0.0;
    };
    for (qsizetype j = 0; j < n; ++j) {
        if (out.size() > limit) {
            return {};
        }
        const QPointF& q = p[j];
        if (is_break(q)) {
            if (open && prev && *prev != out.last()) {
                out.append(*prev);
            }
            out.append(q);
            open = false;
            prev = nullptr;
            continue;
        }
        if (!open) {
            restart(q);
            open = true;
            prev = &q;
            continue;
        }
        // Pixel coordinates within the clip band: no overflow to guard.
        QPointF v = q - anchor;
        double d = std::sqrt(v.x() * v.x() + v.y() * v.y());
        const bool fits = !has_wedge ? d >= reach : (cross(lo, v) >= 0.0 && cross(v, hi) >= 0.0 && d >= reach);
        if (!fits) {
            restart(*prev);
            v = q - anchor;
            d = std::sqrt(v.x() * v.x() + v.y() * v.y());
        }
        // q is passed from here on: narrow the wedge to directions near it.
        if (d > tolerance) {
            const double s = tolerance / d;
            const double c = std::sqrt(1.0 - s * s);
            const QPointF to_lo(v.x() * c + v.y() * s, v.y() * c - v.x() * s);
            const QPointF to_hi(v.x() * c - v.y() * s, v.y() * c + v.x() * s);
            if (!has_wedge) {
                lo = to_lo;
                hi = to_hi;
                has_wedge = true;
            } else {
                // Both wedges hold v, so the narrower bound is the one inside.
                if (cross(lo, to_lo) > 0.0) {
                    lo = to_lo;
                }
                if (cross(to_hi, hi) > 0.0) {
                    hi = to_hi;
                }
            }
            reach = std::max(reach, d);
        }
        prev = &q;
    }
    if (open && prev && *prev != out.last()) {
        out.append(*prev);
    }
    if (out.size() > limit) {
        return {};
    }
    return out;
}

dense_split split_dense_columns(const QVector<QPointF>& line, double width, int min_points) {
    dense_split out;
    // A column of two or more points makes a box: at most half the points.
    out.boxes.reserve(line.size() / 2 + 1);
    const double half = width / 2.0;
    auto line_break = [&] {
        if (!out.lines.isEmpty() && !is_break(out.lines.constLast())) {
            out.lines.append(QPointF(std::nan(""), std::nan("")));
        }
    };
    for_each_run(line, [&](qsizetype start, qsizetype end) {
        // The run [start, end), column by column: [g, g_end) is one column.
        bool last_in_lines = false;  // line[g - 1] ends the polyline being built
        bool prev_box = false;       // the previous column is a box
        // The segment from line[i - 1] to line[i], stroked.
        auto stroke_segment = [&](qsizetype i) {
            if (!last_in_lines) {
                line_break();
                out.lines.append(line[i - 1]);
            }
            out.lines.append(line[i]);
        };
        auto column_end = [&](qsizetype g) {
            const double col = std::floor(line[g].x());
            qsizetype e = g + 1;
            while (e < end && std::floor(line[e].x()) == col) {
                ++e;
            }
            return e;
        };
        for (qsizetype g = start; g < end;) {
            const double col = std::floor(line[g].x());
            const qsizetype g_end = column_end(g);
            const bool joined = g > start && std::abs(col - std::floor(line[g - 1].x())) == 1.0;
            if (g_end - g >= min_points) {
                // Dense: one box over the column's points and its joins.
                double x_lo = line[g].x();
                double x_hi = x_lo;
                double y_lo = line[g].y();
                double y_hi = y_lo;
                for (qsizetype i = g; i < g_end; ++i) {
                    x_lo = std::min(x_lo, line[i].x());
                    x_hi = std::max(x_hi, line[i].x());
                    y_lo = std::min(y_lo, line[i].y());
                    y_hi = std::max(y_hi, line[i].y());
                }
                auto take = [&](const QPointF& p) {
                    x_lo = std::min(x_lo, p.x());
                    x_hi = std::max(x_hi, p.x());
                    y_lo = std::min(y_lo, p.y());
                    y_hi = std::max(y_hi, p.y());
                };
                // The joins with the neighbouring columns: from a column of one
                // point the whole join, between two boxes half of it each.
                if (joined) {
                    take(prev_box ? (line[g - 1] + line[g]) / 2.0 : line[g - 1]);
                }
                if (g_end < end && std::abs(std::floor(line[g_end].x()) - col) == 1.0 &&
                    column_end(g_end) - g_end >= min_points) {
                    take((line[g_end - 1] + line[g_end]) / 2.0);
                }
                out.boxes.append(QRectF(QPointF(x_lo - half, y_lo - half), QPointF(x_hi + half, y_hi + half)));
                if (g > start && !joined) {
                    // A long segment into the column.
                    stroke_segment(g);
                }
                last_in_lines = false;
                prev_box = true;
            } else {
                // A point or two: the segments into and inside the column are stroked.
                for (qsizetype i = std::max(g, start + 1); i < g_end; ++i) {
                    stroke_segment(i);
                    last_in_lines = true;
                }
                prev_box = false;
            }
            g = g_end;
        }
        line_break();
    });
    if (!out.lines.isEmpty() && is_break(out.lines.constLast())) {
        out.lines.removeLast();
    }
    return out;
}

box_fill split_box_fill(const QVector<QRectF>& boxes, double edge, double whole) {
    box_fill out;
    out.edges.reserve(boxes.size() * 2);
    out.cores.reserve(boxes.size());
    whole = std::max(whole, 2.0 * edge);
    for (const QRectF& b : boxes) {
        if (b.height() <= whole) {
            out.edges.append(b);
            continue;
        }
        // Antialiased, the plot draws half a pixel down and right, so pixel
        // (i, j) is [i - 0.5, i + 0.5) x [j - 0.5, j + 0.5) here and its
        // centre is (i, j). The core takes the columns whose centre the box
        // holds and the rows wholly inside it; the strips overlap it.
        int left = static_cast<int>(std::ceil(b.left()));
        int right = static_cast<int>(std::floor(b.right()));
        const int top = static_cast<int>(std::ceil(b.top() + 0.5));
        const int bottom = static_cast<int>(std::floor(b.bottom() - 0.5));
        if (right < left) {
            // A box narrower than a pixel between two column centres (a pen
            // under a pixel wide): the column nearest its middle, so the
            // readings between its strips are painted too.
            left = right = static_cast<int>(std::lround(b.center().x()));
        }
        if (bottom < top) {
            out.edges.append(b);
            continue;
        }
        out.edges.append(QRectF(b.left(), b.top(), b.width(), edge));
        out.edges.append(QRectF(b.left(), b.bottom() - edge, b.width(), edge));
        out.cores.append(QRect(QPoint(left, top), QPoint(right, bottom)));
    }
    return out;
}

QVector<QPointF> lone_points(const QVector<QPointF>& line) {
    QVector<QPointF> out;
    for_each_run(line, [&](qsizetype start, qsizetype end) {
        if (std::all_of(line.cbegin() + start + 1, line.cbegin() + end,
                        [&](const QPointF& p) { return p == line[start]; })) {
            out.append(line[start]);
        }
    });
    return out;
}

std::vector<coverage_strip> line_coverage(const QVector<QPointF>& line, double width, const QRect& clip,
                                          int strip_columns, const QVector<QRectF>& boxes) {
    std::vector<coverage_strip> strips;
    const double reach = std::max(width, 0.0) / 2.0 + 0.5;  // coverage ends this far from the line
    if (clip.isEmpty() || strip_columns < 1 || !(reach > 0.5)) {
        return strips;
    }
    // The segments to draw: both ends finite, at least one pixel's worth apart or not.
    struct segment {
        QPointF a;
        QPointF b;
    };
    std::vector<segment> segments;
    segments.reserve(static_cast<std::size_t>(line.size()));
    for (qsizetype i = 1; i < line.size(); ++i) {
        const QPointF& a = line[i - 1];
        const QPointF& b = line[i];
        if (std::isfinite(a.x()) && std::isfinite(a.y()) && std::isfinite(b.x()) && std::isfinite(b.y())) {
            segments.push_back({a, b});
        }
    }
    if (segments.empty() && boxes.isEmpty()) {
        return strips;
    }
    // Each strip's rows: those of the segments' boxes that reach into it.
    // Strips count from the clip's left edge; columns passed lie inside it.
    const int first_column = clip.left();
    // The strip of each column of the clip, looked up: a division for each
    // row of each segment would cost more than the row's coverage.
    std::vector<int> strip_at(static_cast<std::size_t>(clip.width()));
    for (int c = 0; c < clip.width(); ++c) {
        strip_at[static_cast<std::size_t>(c)] = c / strip_columns;
    }
    auto strip_of = [&](int column) { return strip_at[static_cast<std::size_t>(column - first_column)]; };
    // Rounding of values inside the clip, without a library call.
    auto floor_of = [](double v) {
        const int i = static_cast<int>(v);
        return i - (v < i ? 1 : 0);
    };
    auto ceil_of = [](double v) {
        const int i = static_cast<int>(v);
        return i + (v > i ? 1 : 0);
    };
    // The pixels a box overlaps, within the clip (left, top, right, bottom;
    // empty when right < left).
    struct pixel_span {
        int left = 0;
        int top = 0;
        int right = -1;
        int bottom = -1;
    };
    auto pixels_of = [&](const QRectF& b) {
        pixel_span px;
        const double l = std::max(b.left(), clip.left() - 1.0);
        const double r = std::min(b.right(), clip.right() + 2.0);
        const double t = std::max(b.top(), clip.top() - 1.0);
        const double d = std::min(b.bottom(), clip.bottom() + 2.0);
        if (!(l < r) || !(t < d)) {  // NaN too
            return px;
        }
        px.left = std::max(floor_of(l), clip.left());
        px.top = std::max(floor_of(t), clip.top());
        px.right = std::min(ceil_of(r) - 1, clip.right());
        px.bottom = std::min(ceil_of(d) - 1, clip.bottom());
        if (px.bottom < px.top) {
            px.right = px.left - 1;
        }
        return px;
    };
    std::vector<pixel_span> box_pixels;
    box_pixels.reserve(static_cast<std::size_t>(boxes.size()));
    for (const QRectF& b : boxes) {
        box_pixels.push_back(pixels_of(b));
    }
    const int strip_count = strip_of(clip.right()) + 1;
    std::vector<int> top(static_cast<std::size_t>(strip_count), std::numeric_limits<int>::max());
    std::vector<int> bottom(static_cast<std::size_t>(strip_count), std::numeric_limits<int>::min());
    auto box_of = [&](const segment& s) {
        const double x0 = std::min(s.a.x(), s.b.x()) - reach;
        const double x1 = std::max(s.a.x(), s.b.x()) + reach;
        const double y0 = std::min(s.a.y(), s.b.y()) - reach;
        const double y1 = std::max(s.a.y(), s.b.y()) + reach;
        // Pixels whose centre lies inside, within the clip.
        const int l = std::max(clip.left(), ceil_of(std::max(x0, clip.left() - 1.0) - 0.5));
        const int r = std::min(clip.right(), floor_of(std::min(x1, clip.right() + 2.0) - 0.5));
        const int t = std::max(clip.top(), ceil_of(std::max(y0, clip.top() - 1.0) - 0.5));
        const int b = std::min(clip.bottom(), floor_of(std::min(y1, clip.bottom() + 2.0) - 0.5));
        return QRect(QPoint(l, t), QPoint(r, b));
    };
    auto reach_into_strips = [&](const QRect& box) {
        if (box.isEmpty()) {
            return;
        }
        for (int k = strip_of(box.left()); k <= strip_of(box.right()); ++k) {
            top[static_cast<std::size_t>(k)] = std::min(top[static_cast<std::size_t>(k)], box.top());
            bottom[static_cast<std::size_t>(k)] = std::max(bottom[static_cast<std::size_t>(k)], box.bottom());
        }
    };
    // Each segment's pixels, found once.
    std::vector<QRect> segment_boxes;
    segment_boxes.reserve(segments.size());
    for (const segment& s : segments) {
        segment_boxes.push_back(box_of(s));
        reach_into_strips(segment_boxes.back());
    }
    for (const pixel_span& px : box_pixels) {
        if (px.right >= px.left) {
            reach_into_strips(QRect(QPoint(px.left, px.top), QPoint(px.right, px.bottom)));
        }
    }
    std::vector<int> index(static_cast<std::size_t>(strip_count), -1);
    for (int k = 0; k < strip_count; ++k) {
        const auto uk = static_cast<std::size_t>(k);
        if (top[uk] > bottom[uk]) {
            continue;
        }
        const int left = first_column + k * strip_columns;
        const int right = std::min(clip.right(), left + strip_columns - 1);
        coverage_strip strip;
        strip.rect = QRect(QPoint(left, top[uk]), QPoint(right, bottom[uk]));
        strip.alpha.assign(static_cast<std::size_t>(strip.rect.width()) * static_cast<std::size_t>(strip.rect.height()),
                           0);
        index[uk] = static_cast<int>(strips.size());
        strips.push_back(std::move(strip));
    }
    for (std::size_t n = 0; n < segments.size(); ++n) {
        const segment& s = segments[n];
        const QRect& box = segment_boxes[n];
        if (box.isEmpty()) {
            continue;
        }
        const double dx = s.b.x() - s.a.x();
        const double dy = s.b.y() - s.a.y();
        const double len2 = dx * dx + dy * dy;
        const double inv_len = len2 > 0.0 ? 1.0 / std::sqrt(len2) : 0.0;
        const double inv_len2 = len2 > 0.0 ? 1.0 / len2 : 0.0;
        // Across a row the segment's line moves by dx / dy per row.
        const double half = dy != 0.0 ? reach * std::sqrt(len2) / std::abs(dy) : 0.0;
        const double x_per_row = dy != 0.0 ? dx / dy : 0.0;
        // Rows wholly beside the segment (`beside_top` to `beside_bottom`):
        // the place along it of every pixel centre in such a row's span
        // stays between its ends (it strays from that of the line's own
        // point by at most `stray`), so the distance there is that from the
        // line, |x - on_line| times `slant`, with no test a pixel.
        int beside_top = 0;
        int beside_bottom = -1;
        const double slant = std::abs(dy) * inv_len;
        if (dy != 0.0) {
            const double stray = (half + 0.5) * std::abs(dx) * inv_len2;
            if (stray < 0.5) {
                const double y0 = s.a.y() + stray * dy;
                const double y1 = s.a.y() + (1.0 - stray) * dy;
                // Rows whose centre lies strictly between y0 and y1.
                beside_top = std::max(box.top(), floor_of(std::min(y0, y1) - 0.5) + 1);
                beside_bottom = std::min(box.bottom(), ceil_of(std::max(y0, y1) - 0.5) - 1);
            }
        }
        for (int j = box.top(); j <= box.bottom(); ++j) {
            const double cy = j + 0.5;
            // The row's pixel centres that can lie within `reach`: inside the
            // box, and for a slanted segment within the band along its line.
            double lo = box.left() + 0.5;
            double hi = box.right() + 0.5;
            const double on_line = s.a.x() + (cy - s.a.y()) * x_per_row;
            if (dy != 0.0) {
                lo = std::max(lo, on_line - half);
                hi = std::min(hi, on_line + half);
            }
            if (!(lo <= hi)) {
                continue;
            }
            const int i0 = std::max(box.left(), ceil_of(lo - 0.5));
            const int i1 = std::min(box.right(), floor_of(hi - 0.5));
            if (j >= beside_top && j <= beside_bottom) {
                double from_line = i0 + 0.5 - on_line;
                for (int i = i0; i <= i1;) {
                    coverage_strip& in = strips[static_cast<std::size_t>(index[static_cast<std::size_t>(strip_of(i))])];
                    std::uint8_t* const out = in.alpha.data() +
                                              static_cast<std::size_t>(j - in.rect.top()) *
                                                  static_cast<std::size_t>(in.rect.width()) -
                                              in.rect.left();
                    for (const int last = std::min(i1, in.rect.right()); i <= last; ++i, from_line += 1.0) {
                        const double cover = std::clamp(reach - std::abs(from_line) * slant, 0.0, 1.0);
                        const auto value = static_cast<std::uint8_t>(cover * 255.0 + 0.5);
                        out[i] = std::max(out[i], value);
                    }
                }
                continue;
            }
            coverage_strip* strip = nullptr;
            std::uint8_t* row = nullptr;  // the row's pixels in `strip`, from its left edge
            int strip_left = 0;
            int strip_right = 0;
            const double ry = cy - s.a.y();
            // Both the place along the segment (0 at a, 1 at b) and the
            // distance from its line grow by a step from one pixel to the next.
            const double rx0 = i0 + 0.5 - s.a.x();
            double along = (rx0 * dx + ry * dy) * inv_len2;
            double across = (rx0 * dy - ry * dx) * inv_len;
            const double along_step = dx * inv_len2;
            const double across_step = dy * inv_len;
            for (int i = i0; i <= i1; ++i, along += along_step, across += across_step) {
                // Distance from the pixel's centre to the segment: to its line
                // beside it, else to the nearer end.
                double dist = 0.0;
                if (along > 0.0 && along < 1.0) {
                    dist = std::abs(across);
                } else {
                    const double rx = i + 0.5 - s.a.x();
                    const double ex = along <= 0.0 ? rx : rx - dx;
                    const double ey = along <= 0.0 ? ry : ry - dy;
                    dist = std::sqrt(ex * ex + ey * ey);
                }
                const double cover = reach - dist;
                if (cover <= 0.0) {
                    continue;
                }
                if (!strip || i > strip_right) {
                    strip = &strips[static_cast<std::size_t>(index[static_cast<std::size_t>(strip_of(i))])];
                    row = strip->alpha.data() + static_cast<std::size_t>(j - strip->rect.top()) *
                                                    static_cast<std::size_t>(strip->rect.width());
                    strip_left = strip->rect.left();
                    strip_right = strip->rect.right();
                }
                const auto value = static_cast<std::uint8_t>(cover >= 1.0 ? 255.0 : cover * 255.0 + 0.5);
                std::uint8_t& a = row[i - strip_left];
                a = std::max(a, value);
            }
        }
    }
    // A box covers each pixel by the share of the pixel it overlaps.
    std::vector<double> column_share;
    for (qsizetype n = 0; n < boxes.size(); ++n) {
        const QRectF& b = boxes[n];
        const pixel_span& px = box_pixels[static_cast<std::size_t>(n)];
        if (px.right < px.left) {
            continue;
        }
        const double bl = b.left();
        const double br = b.right();
        // The share of each column the box overlaps, the same in every row.
        column_share.resize(static_cast<std::size_t>(px.right - px.left + 1));
        for (int i = px.left; i <= px.right; ++i) {
            const double ox = std::min(br, i + 1.0) - std::max(bl, static_cast<double>(i));
            column_share[static_cast<std::size_t>(i - px.left)] = (ox >= 1.0 ? 1.0 : ox) * 255.0;
        }
        for (int j = px.top; j <= px.bottom; ++j) {
            const double oy =
                std::clamp(std::min(b.bottom(), j + 1.0) - std::max(b.top(), static_cast<double>(j)), 0.0, 1.0);
            for (int i = px.left; i <= px.right;) {
                coverage_strip& strip = strips[static_cast<std::size_t>(index[static_cast<std::size_t>(strip_of(i))])];
                std::uint8_t* row = strip.alpha.data() + static_cast<std::size_t>(j - strip.rect.top()) *
                                                             static_cast<std::size_t>(strip.rect.width());
                const int strip_left = strip.rect.left();
                const int last = std::min(px.right, strip.rect.right());
                for (; i <= last; ++i) {
                    const auto value =
                        static_cast<std::uint8_t>(column_share[static_cast<std::size_t>(i - px.left)] * oy + 0.5);
                    std::uint8_t& a = row[i - strip_left];
                    a = a > value ? a : value;
                }
            }
        }
    }
    return strips;
}

namespace {

// Each of the four bytes of `x` times `a` / 255, rounded.
inline std::uint32_t bytes_times(std::uint32_t x, std::uint32_t a) {
    std::uint32_t even = (x & 0x00ff00ffu) * a;
    even = ((even + ((even >> 8) & 0x00ff00ffu) + 0x00800080u) >> 8) & 0x00ff00ffu;
    std::uint32_t odd = ((x >> 8) & 0x00ff00ffu) * a;
    odd = (odd + ((odd >> 8) & 0x00ff00ffu) + 0x00800080u) & 0xff00ff00u;
    return odd | even;
}

#if defined(__SSE2__)
// Four pixels at once: each byte of out[k] times keep[in[k]] / 255, rounded
// as bytes_times does, plus shade[in[k]]. `keep_four` holds each keep four
// times over, as the multiplier of one pixel's four bytes.
inline void put_four(const std::uint8_t* in, std::uint32_t* out, const std::uint32_t* shade,
                     const std::uint64_t* keep_four) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i half = _mm_set1_epi16(0x80);
    const __m128i dst = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out));
    const auto times = [&](__m128i v, __m128i k) {
        __m128i t = _mm_mullo_epi16(v, k);
        t = _mm_add_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), half);
        return _mm_srli_epi16(t, 8);
    };
    const auto pair = [&](int first) {
        return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(keep_four + in[first])),
                                  _mm_loadl_epi64(reinterpret_cast<const __m128i*>(keep_four + in[first + 1])));
    };
    const __m128i low = times(_mm_unpacklo_epi8(dst, zero), pair(0));
    const __m128i high = times(_mm_unpackhi_epi8(dst, zero), pair(2));
    const __m128i src = _mm_set_epi32(static_cast<int>(shade[in[3]]), static_cast<int>(shade[in[2]]),
                                      static_cast<int>(shade[in[1]]), static_cast<int>(shade[in[0]]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_adds_epu8(_mm_packus_epi16(low, high), src));
}
#endif

constexpr int prefetch_rows = 6;

inline void prefetch_for_write(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p, 1, 3);
#else
    (void)p;
#endif
}

}  // namespace

void blend_coverage(QImage& target, const std::vector<coverage_strip>& strips, QRgb premultiplied,
                    const QRect& bounds) {
    const QImage::Format format = target.format();
    if (format != QImage::Format_ARGB32_Premultiplied && format != QImage::Format_RGB32) {
        return;
    }
    const QRect area = bounds.intersected(target.rect());
    if (area.isEmpty() || strips.empty()) {
        return;
    }
    // The colour at each coverage, and what is left of the pixel under it.
    std::uint32_t shade[256];
    std::uint32_t keep[256];
    std::uint64_t keep_four[256];
    for (std::uint32_t a = 0; a < 256; ++a) {
        const auto at = [a](std::uint32_t v) { return (v * a + 127u) / 255u; };
        shade[a] = (at(premultiplied >> 24) << 24) | (at((premultiplied >> 16) & 0xffu) << 16) |
                   (at((premultiplied >> 8) & 0xffu) << 8) | at(premultiplied & 0xffu);
        keep[a] = 255u - (shade[a] >> 24);
        keep_four[a] = std::uint64_t{keep[a]} * 0x0001000100010001u;
    }
    uchar* bits = target.bits();
    const qsizetype stride = target.bytesPerLine();
    for (const coverage_strip& strip : strips) {
        const QRect r = strip.rect.intersected(area);
        if (r.isEmpty()) {
            continue;
        }
        const auto w = static_cast<std::size_t>(strip.rect.width());
        for (int y = r.top(); y <= r.bottom(); ++y) {
            // A strip goes down the image a row at a time, a stride no
            // hardware prefetcher follows across pages: the row a few ahead
            // is asked for now.
            if (y + prefetch_rows <= r.bottom()) {
                prefetch_for_write(bits + (y + prefetch_rows) * stride + r.left() * 4);
            }
            const std::uint8_t* in = strip.alpha.data() + static_cast<std::size_t>(y - strip.rect.top()) * w +
                                     static_cast<std::size_t>(r.left() - strip.rect.left());
            auto* out = reinterpret_cast<std::uint32_t*>(bits + y * stride) + r.left();
            const int n = r.width();
            // A bare pixel keeps its value (its shade is 0 and all of it is
            // kept), so runs of pixels are painted without a test each; runs
            // of eight bare ones, common in a strip, are passed.
            const auto put = [&](int x) {
                const std::uint8_t a = in[x];
                out[x] = shade[a] + bytes_times(out[x], keep[a]);
            };
            int x = 0;
            for (; x + 8 <= n; x += 8) {
                std::uint64_t eight = 0;
                std::memcpy(&eight, in + x, sizeof eight);
                if (eight != 0) {
#if defined(__SSE2__)
                    if ((eight & 0xffffffffu) != 0 || std::endian::native != std::endian::little) {
                        put_four(in + x, out + x, shade, keep_four);
                    }
                    if ((eight >> 32) != 0 || std::endian::native != std::endian::little) {
                        put_four(in + x + 4, out + x + 4, shade, keep_four);
                    }
#else
                    for (int i = x; i < x + 8; ++i) {
                        put(i);
                    }
#endif
                }
            }
            for (; x < n; ++x) {
                put(x);
            }
        }
    }
}

QVector<double> decade_minor_ticks(double lo, double hi) {
    QVector<double> ticks;
    if (!(lo > 0.0) || !(hi > lo)) {
        return ticks;
    }
    const int p0 = static_cast<int>(std::floor(std::log10(lo)));
    const int p1 = static_cast<int>(std::ceil(std::log10(hi)));
    if (p1 - p0 > 8) {
        return ticks;
    }
    for (int p = p0; p <= p1; ++p) {
        const double b = std::pow(10.0, p);
        for (int m = 2; m <= 9; ++m) {
            const double v = m * b;
            if (lo < v && v < hi) {
                ticks.append(v);
            }
        }
    }
    return ticks;
}

QString power_label(const QString& text, const QString& exponential, bool powers_alone) {
    const qsizetype e = exponential.isEmpty() ? -1 : text.indexOf(exponential, 0, Qt::CaseInsensitive);
    if (e <= 0 || !text.at(e - 1).isDigit()) {
        return text;
    }
    QString power = text.mid(e + exponential.size());
    bool negative = false;
    if (power.startsWith(QLatin1Char('+')) || power.startsWith(QLatin1Char('-'))) {
        negative = power.startsWith(QLatin1Char('-'));
        power.remove(0, 1);
    }
    if (power.isEmpty()) {
        return text;
    }
    while (power.size() > 1 && power.startsWith(QLatin1Char('0'))) {
        power.remove(0, 1);
    }
    static const char16_t superscript_digits[] = {u'\u2070', u'\u00b9', u'\u00b2', u'\u00b3', u'\u2074',
                                                  u'\u2075', u'\u2076', u'\u2077', u'\u2078', u'\u2079'};
    QString raised = negative ? QString(QChar(u'\u207b')) : QString();
    for (const QChar c : std::as_const(power)) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return text;
        }
        raised += QChar(superscript_digits[c.unicode() - u'0']);
    }
    const QString base = text.left(e);
    const QString ten = QStringLiteral("10") + raised;
    return powers_alone && base == QLatin1String("1") ? ten : base + QChar(u'\u00d7') + ten;
}

QVector<double> log_major_ticks(double lo, double hi) {
    QVector<double> ticks;
    if (!(lo > 0.0) || !(hi > lo) || !std::isfinite(hi)) {
        return ticks;
    }
    // A hair of slack so bounds that are exact ticks stay in.
    const double a = lo * (1.0 - 1e-9);
    const double b = hi * (1.0 + 1e-9);
    const int p0 = static_cast<int>(std::floor(std::log10(lo)));
    const int p1 = static_cast<int>(std::ceil(std::log10(hi)));
    constexpr int max_labels = 10;
    // Densest first: every multiple 1..9, then 1, 2 and 5, then powers of ten.
    const int mult_sets[3][10] = {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 5}, {1}};
    for (const auto& set : mult_sets) {
        ticks.clear();
        for (int p = p0; p <= p1; ++p) {
            for (const int m : set) {
                if (m == 0) {
                    break;
                }
                // 3 x 10^-1 as 3 / 10 keeps the tick exact where it can be.
                const double v = p >= 0 ? m * std::pow(10.0, p) : m / std::pow(10.0, -p);
                if (v >= a && v <= b) {
                    ticks.append(v);
                }
            }
        }
        if (ticks.size() <= max_labels) {
            if (ticks.size() >= 3) {
                return ticks;
            }
            break;  // too narrow for multiples: linear steps below
        }
        if (set[1] == 0) {
            // Powers of ten only and still too many: keep every k-th decade.
            const int k = static_cast<int>((ticks.size() + max_labels - 1) / max_labels);
            QVector<double> kept;
            for (const double v : ticks) {
                const int p = static_cast<int>(std::lround(std::log10(v)));
                if (p % k == 0) {
                    kept.append(v);
                }
            }
            return kept;
        }
    }
    // Too narrow for that: linear steps of a readable size, at most a third
    // of the range (each step choice is at most twice the next smaller one).
    const double raw = (hi - lo) / 6.0;
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    double step = 10.0 * mag;
    for (const double f : {1.0, 2.0, 2.5, 5.0}) {
        if (f * mag >= raw) {
            step = f * mag;
            break;
        }
    }
    ticks.clear();
    for (auto k = static_cast<std::int64_t>(std::ceil(lo / step - 1e-9)); k * step <= hi + step * 1e-9; ++k) {
        ticks.append(static_cast<double>(k) * step);
    }
    return ticks;
}

QVector<double> log_minor_ticks(double lo, double hi, const QVector<double>& major) {
    QVector<double> out;
    for (const double v : decade_minor_ticks(lo, hi)) {
        const bool labelled =
            std::any_of(major.begin(), major.end(), [v](double m) { return std::abs(m - v) <= 1e-9 * v; });
        if (!labelled) {
            out.append(v);
        }
    }
    return out;
}

std::optional<axis_range> x_range_candidate(double a, double b) {
    if (!std::isfinite(a) || !std::isfinite(b)) {
        return std::nullopt;
    }
    const double w = b - a;
    if (!(w <= 1e13) || !(w >= 1.0)) {
        return std::nullopt;
    }
    return axis_range{a, b};
}

std::optional<axis_range> y_range_candidate(double lo, double hi, bool log_y) {
    if (log_y) {
        lo = std::max(lo, 1e-10);
        hi = std::max(hi, lo * 1.0001);
    }
    if (!std::isfinite(lo) || !std::isfinite(hi)) {
        return std::nullopt;
    }
    const double need = std::max(0.001, std::max(std::abs(lo), std::abs(hi))) * 1e-9;
    if (!(hi - lo >= need)) {
        return std::nullopt;
    }
    // What the axis would refuse must not be taken as applied.
    if (!(std::abs(lo) < axis_limit && std::abs(hi) < axis_limit && hi - lo < axis_limit && hi - lo > axis_min_span)) {
        return std::nullopt;
    }
    return axis_range{lo, hi};
}

std::optional<axis_range> y_autoscale(bool log_y, double data_min, double data_max, axis_range current) {
    data_min = std::clamp(data_min, -value_limit, value_limit);
    data_max = std::clamp(data_max, -value_limit, value_limit);
    if (log_y) {
        const double lo = std::max(data_min * 0.5, 1e-10);
        const double hi = data_max * 2.0;
        const bool grow = lo < current.lo || current.hi < hi;
        const bool shrink =
            current.lo > 0.0 && current.hi > 0.0 && std::log10(current.hi / current.lo) > 2.0 * std::log10(hi / lo);
        if (grow || shrink) {
            return axis_range{lo, hi};
        }
        return std::nullopt;
    }
    // Flat data gets a margin of 1, or more where 1 is below the axis' resolution.
    const double pad = data_min < data_max ? 0.1 * (data_max - data_min) : std::max(1.0, 1e-6 * std::abs(data_min));
    const double lo = data_min - pad;
    const double hi = data_max + pad;
    const double span = current.hi - current.lo;
    if (lo < current.lo || hi > current.hi || (span > 0.0 && hi - lo < span / 2.0)) {
        return axis_range{lo, hi};
    }
    return std::nullopt;
}

axis_range zoom_x(axis_range current, double fx, double factor) {
    fx = std::clamp(fx, 0.0, 1.0);
    const double span = current.hi - current.lo;
    const double lo = current.lo + fx * span * (1.0 - factor);
    return axis_range{lo, lo + span * factor};
}

axis_range zoom_y(axis_range current, double fy, double factor, bool log_y) {
    fy = std::clamp(fy, 0.0, 1.0);
    const double lo = log_y ? std::log10(current.lo) : current.lo;
    const double hi = log_y ? std::log10(current.hi) : current.hi;
    const double span = hi - lo;
    const double anchor = hi - fy * span;
    const double new_hi = anchor + fy * factor * span;
    const double new_lo = new_hi - factor * span;
    if (log_y) {
        return axis_range{std::pow(10.0, new_lo), std::pow(10.0, new_hi)};
    }
    return axis_range{new_lo, new_hi};
}

axis_range pan_y(axis_range at_press, double dy, double h, bool log_y) {
    if (log_y) {
        const double f = std::log10(at_press.lo);
        const double g = std::log10(at_press.hi);
        const double s = dy * (g - f) / h;
        return axis_range{std::pow(10.0, f + s), std::pow(10.0, g + s)};
    }
    const double s = dy * (at_press.hi - at_press.lo) / h;
    return axis_range{at_press.lo + s, at_press.hi + s};
}

window_box_state window_box_for(bool live_view, bool auto_scale_x, int live_window_secs, double x_min, double x_max) {
    window_box_state s;
    if (live_view && !auto_scale_x) {
        s.enabled = true;
        s.decimals = 0;
        s.tooltip = tr_panel("Duration of the X window shown in play mode (editable)");
        s.suffix = tr_panel(" s");
        s.value = live_window_secs;
        return s;
    }
    s.enabled = false;
    s.tooltip = tr_panel("Current width of the visible X range (read-only)");
    const double w = (x_max - x_min) / 1000.0;
    if (w >= 86400.0) {
        s.decimals = 2;
        s.suffix = tr_panel(" d");
        s.value = w / 86400.0;
    } else if (w >= 3600.0) {
        s.decimals = 2;
        s.suffix = tr_panel(" h");
        s.value = w / 3600.0;
    } else if (w >= 60.0) {
        s.decimals = 2;
        s.suffix = tr_panel(" min");
        s.value = w / 60.0;
    } else {
        s.decimals = 0;
        s.suffix = tr_panel(" s");
        s.value = std::max(w, 1.0);
    }
    return s;
}

QString memory_amount(double bytes) {
    if (bytes < 1024.0) {
        return tr_panel("%1 B").arg(static_cast<qint64>(bytes));
    }
    if (bytes < 1048576.0) {
        return tr_panel("%1 KB").arg(bytes / 1024.0, 0, 'f', 1);
    }
    return tr_panel("%1 MB").arg(bytes / 1048576.0, 0, 'f', 1);
}

QString memory_text(double bytes) { return tr_panel("~%1").arg(memory_amount(bytes)); }

int live_window_from_box(double val) {
    if (!std::isfinite(val)) {
        return 1;
    }
    const double clamped = std::clamp(val, 1.0, 2'592'000.0);
    return std::max(1, static_cast<int>(std::lround(clamped)));
}

bool legend_less(bool a_math, const QString& a_serial, const QString& a_id, bool b_math, const QString& b_serial,
                 const QString& b_id) {
    if (a_math != b_math) {
        return !a_math;
    }
    const int by_serial = QString::compare(a_serial, b_serial, Qt::CaseSensitive);
    if (by_serial != 0) {
        return by_serial < 0;
    }
    return QString::compare(a_id, b_id, Qt::CaseSensitive) < 0;
}

std::uint64_t physical_memory_bytes() {
    // A test stands for a smaller (or larger) machine with a count of MiB.
    bool ok = false;
    const qulonglong test_mib = qEnvironmentVariable("SORVIK_VIEW_GRAPH_MEMORY_MB").toULongLong(&ok);
    if (ok && test_mib > 0 && test_mib <= (1ull << 30)) {
        return static_cast<std::uint64_t>(test_mib) << 20;
    }
#ifdef _WIN32
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    if (GlobalMemoryStatusEx(&status)) {
        return status.ullTotalPhys;
    }
    return 0;
#else
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
#endif
}

std::size_t default_point_budget(std::uint64_t physical_bytes) {
    constexpr std::uint64_t min_bytes = 64ull << 20;
    constexpr std::uint64_t max_bytes = 1ull << 30;
    constexpr std::uint64_t unknown_bytes = 256ull << 20;
    const std::uint64_t bytes =
        physical_bytes == 0 ? unknown_bytes : std::clamp(physical_bytes / 16, min_bytes, max_bytes);
    return static_cast<std::size_t>(static_cast<double>(bytes) / resident_bytes_per_point);
}

}  // namespace sorvik::view::ui::graph
