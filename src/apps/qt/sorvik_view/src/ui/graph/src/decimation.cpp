#include "sorvik/view/ui/graph/decimation.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace sorvik::view::ui::graph {

namespace {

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

}  // namespace sorvik::view::ui::graph
