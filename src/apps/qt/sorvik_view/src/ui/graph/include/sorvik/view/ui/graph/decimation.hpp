#pragma once
// What a curve is drawn from: the window of a queue, the choice of raw
// samples or a level, and the reduction of its points to the canvas.

#include "sorvik/view/ui/graph/sample_store.hpp"

#include <QPolygonF>

#include <cfloat>
#include <cstddef>

namespace sorvik::view::ui::graph {

// Live indexes [first, end) of the points drawn for the window [x0, x1]:
// the nearest point before x0 and the first point after x1 are included,
// so a line crosses a window that holds no sample. The queue must not be empty.
struct point_window {
    std::size_t first = 0;
    std::size_t end = 0;
    std::size_t count() const { return end - first; }
};
point_window find_window(const point_queue& q, double x0, double x1);

// What a curve is drawn from for the window [x0, x1] cut into `target` pixel
// columns: the raw queue when its points in view fit `raw_fit` (the canvas
// width), else the coarsest level whose buckets are no wider than a column
// (raw samples when even level 0 is wider), so that reducing it per column
// gives every column its own extremes. A source qualifies only when it holds
// the history the store has inside the window (the raw queue may have been
// cut by the memory budget while the levels still reach further back); when
// the level wanted does not, the next coarser one that does. `fits` tells
// whether the points in view are at most `raw_fit` (raw) or `target` (level),
// so they are drawn as they are.
struct source_choice {
    int level = -1;  // -1 raw
    point_window window;
    bool fits = true;
};
source_choice choose_source(const sample_store& st, double x0, double x1, int target, int raw_fit);

// Largest-triangle-three-buckets reduction with buckets over [x_lo, x_hi).
// Gap markers (NaN) cut the range; each stretch is reduced on its own.
QPolygonF downsample_lttb(const QPointF* first, const QPointF* end, int target, double x_lo, double x_hi);
QPolygonF copy_points(const QPointF* first, const QPointF* end);

// Lowest and highest Y found in a window.
struct y_extent {
    double lo = DBL_MAX;
    double hi = -DBL_MAX;
    bool found() const { return lo <= hi; }
    // Takes in the points of [first, end) inside [x_lo, x_hi], markers aside.
    void add(const QPointF* first, const QPointF* end, double x_lo, double x_hi);
};

// Per-column extremes: [x_lo, x_hi] is cut into `columns` equal columns (one
// per canvas pixel) and each column keeps its first, lowest, highest and last
// point, in X order, so a line through the result covers exactly the pixels
// the full data covers: no spike or dip is lost. Points left of x_lo and
// right of x_hi form a column each. Gap markers (NaN) are kept and close the
// column they fall in. At most four points a column and the markers.
// When `extent` is given, the lowest and highest Y of the points inside
// [x_lo, x_hi] join it.
QPolygonF downsample_minmax(const QPointF* first, const QPointF* end, int columns, double x_lo, double x_hi,
                            y_extent* extent = nullptr);

}  // namespace sorvik::view::ui::graph
