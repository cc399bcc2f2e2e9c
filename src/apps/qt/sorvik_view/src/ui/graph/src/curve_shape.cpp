#include "sorvik/view/ui/graph/curve_shape.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace sorvik::view::ui::graph {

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
    // The dense stretches' segments, each stretch a polyline: `dense_to` is
    // the index of the point the last one ends at.
    qsizetype dense_to = -1;
    auto dense_segment = [&](qsizetype i) {
        if (dense_to != i - 1) {
            if (!out.dense.isEmpty()) {
                out.dense.append(QPointF(std::nan(""), std::nan("")));
            }
            out.dense.append(line[i - 1]);
        }
        out.dense.append(line[i]);
        dense_to = i;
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
                // The same segments: the join in from the column before
                // whole, and those inside the column.
                for (qsizetype i = joined ? g : g + 1; i < g_end; ++i) {
                    dense_segment(i);
                }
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

}  // namespace sorvik::view::ui::graph
