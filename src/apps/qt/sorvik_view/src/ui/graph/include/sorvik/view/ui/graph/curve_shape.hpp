#pragma once
// The shape of a curve in pixels before it is painted: runs and breaks, the
// band it is cut to, points merged, dense columns as boxes, lone points.

#include <QPolygonF>
#include <QRect>
#include <QRectF>
#include <QVector>

#include <vector>

namespace sorvik::view::ui::graph {

// Cuts a polygon at its gap markers into runs (markers and empty runs dropped).
// The markers are found by bisection through the gap X list; when that
// misses one, the whole polygon is scanned and `rescanned` is set.
struct split_result {
    std::vector<QPolygonF> runs;
    bool rescanned = false;
};
split_result split_runs(const QPolygonF& polygon, const double* gaps_first, const double* gaps_end);

// Cuts a polyline in pixels to the horizontal band top <= Y <= bottom: a
// segment leaving the band ends where it crosses the edge and one coming
// back starts there, the stretch between runs along the edge. Points with a
// NaN coordinate (breaks) stay. The painter cannot draw points millions of
// pixels off the canvas (a value of 1e300 on an axis two units tall); set
// the band beyond the canvas and the visible part is drawn unchanged.
QVector<QPointF> clip_to_band(const QVector<QPointF>& line, double top, double bottom);

// Drops the points of a polyline in pixels that lie within `tolerance`
// pixels of the segment drawn in their place, so a pen draws the same
// pixels with fewer segments (stroking an antialiased pen costs per
// segment, and a curve reduced per pixel column brings two or more points a
// column). Every point kept or dropped stays within `tolerance` of the
// result: a spike or dip is never cut. Each run's first and last point and
// points with a NaN coordinate (breaks) stay. With `give_up_above` >= 0 the
// result is empty as soon as it would keep more points than that: the work
// stops there, for a caller that only wants a line that merges well.
QVector<QPointF> merge_near_collinear(const QVector<QPointF>& line, double tolerance, qsizetype give_up_above = -1);

// A polyline in pixels split for drawing with a solid pen `width` pixels
// wide. A pixel column holding `min_points` or more points is a box: the
// bounding box of its points and of its joins with the neighbouring columns
// (half of a join with another box, the whole join from a column of fewer
// points), grown by half the width on every side, the pixels the pen covers
// there. Filling the boxes draws what the pen draws, spikes and dips
// included, at a fraction of the cost of stroking the short segments, where
// each point of a column stands for many readings (a curve reduced per
// column brings a column's first, lowest, highest and last; a level brings
// each bucket's extremes). Where the points are the readings themselves, a
// column of two is a slope that a box would draw wider than the pen. The
// other segments stay in `lines`, each run of them a polyline, with a break
// (NaN point) between runs. A point alone between breaks is in neither (see
// lone_points). Breaks in the input cut runs: no box and no line crosses them.
// `dense` holds the segments the boxes stand for (inside their columns, and
// the joins into them from the column before), each stretch of adjacent
// boxes a polyline, with a break between stretches: with them the pen's
// own pixels in those columns can be covered instead of the boxes.
struct dense_split {
    QVector<QRectF> boxes;
    QVector<QPointF> lines;
    QVector<QPointF> dense;
};
dense_split split_dense_columns(const QVector<QPointF>& line, double width, int min_points);

// A curve is dense where the window holds at least this many readings a
// pixel column on average: its columns are drawn as boxes.
inline constexpr double dense_readings_per_column = 3.0;

// Boxes split for a cheap fill on a raster: a box taller than two `edge`
// strips is its top and bottom strips, filled antialiased, and an integer
// core of whole pixels between them, filled without (the cost of an
// antialiased fill grows with its height). Coordinates are the plot's
// antialiased ones, half a pixel off the pixel grid; `cores` are pixel
// indices for a painter without antialiasing; a box narrower than a pixel
// that holds no pixel centre gets the column nearest its middle. Boxes of
// at most `whole` (at least two edges) stay whole.
struct box_fill {
    QVector<QRectF> edges;
    QVector<QRect> cores;
};
box_fill split_box_fill(const QVector<QRectF>& boxes, double edge, double whole = 0.0);

// The points of a polyline in pixels that stand alone between breaks (points
// with a NaN coordinate) or the line's ends: a run of one point, such as a
// device's first reading or one reading between two breaks, which a line
// cannot draw. A run whose points all fall on one pixel position counts as
// one point.
QVector<QPointF> lone_points(const QVector<QPointF>& line);

// Diameter in pixels of the dot a lone point is drawn as, for a line of
// `line_width` pixels (0 is a one-pixel cosmetic line): wide enough to be
// seen beside the line, growing with it.
constexpr double lone_point_diameter(double line_width) { return 2.0 * (line_width > 1.0 ? line_width : 1.0) + 3.0; }

}  // namespace sorvik::view::ui::graph
