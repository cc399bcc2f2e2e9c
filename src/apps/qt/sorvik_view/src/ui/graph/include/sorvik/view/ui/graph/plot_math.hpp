#pragma once
// Widget-free rules of the graph view: window lookup, level choice, point
// reduction, runs, log ticks, axis ranges, zoom and the control texts.

#include "sorvik/view/ui/graph/sample_store.hpp"

#include <QPolygonF>
#include <QImage>
#include <QRect>
#include <QRectF>
#include <QString>
#include <QVector>

#include <cfloat>
#include <cstdint>
#include <optional>
#include <vector>

namespace sorvik::view::ui::graph {

struct axis_range {
    double lo = 0.0;
    double hi = 0.0;
    bool operator==(const axis_range&) const = default;
};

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

// Cuts a polygon at its gap markers into runs (markers and empty runs dropped).
// The markers are found by bisection through the gap X list; when that
// misses one, the whole polygon is scanned and `rescanned` is set.
struct split_result {
    std::vector<QPolygonF> runs;
    bool rescanned = false;
};
split_result split_runs(const QPolygonF& polygon, const double* gaps_first, const double* gaps_end);

// Minor ticks of a base-10 log axis: m x 10^p (m = 2..9) strictly inside
// (lo, hi); none when the range spans more than eight decades or is not positive.
QVector<double> decade_minor_ticks(double lo, double hi);

// Labelled ticks of a base-10 log axis over [lo, hi], so a value can be read
// in any range shown: the densest of every multiple 1 to 9 of the powers of
// ten, their 1, 2 and 5 multiples, or the powers alone, that stays within
// ten labels (many decades: every k-th power). A range too narrow for three
// such ticks gets evenly stepped ones (1, 2, 2.5 or 5 x 10^k). None when the
// range is not positive.
QVector<double> log_major_ticks(double lo, double hi);

// Minor ticks of a log axis: the decade minor ticks that are not labelled.
QVector<double> log_minor_ticks(double lo, double hi, const QVector<double>& major);

// A tick label with its power of ten written out in one text: "1e+249" becomes
// "1×10²⁴⁹", "-2.5e-07" "-2.5×10⁻⁷" (and "10²⁴⁹", "10⁻⁷" for a plain power
// when powers_alone, on a log axis). One text, drawn as one: the plot's own
// two-part power labels read as another number. Other texts come back as
// they are. `exponential` is the locale's exponent sign.
QString power_label(const QString& text, const QString& exponential, bool powers_alone);

// The plot's axes take no bound and no span of this magnitude or more (the
// plot silently keeps its old range), nor a span of axis_min_span or less.
inline constexpr double axis_limit = 1e250;
inline constexpr double axis_min_span = 1e-280;
// Auto scale Y follows values up to this magnitude; beyond it the axis stops
// there (with its margin still inside axis_limit) and the curve is clipped.
inline constexpr double value_limit = 1e249;

// X range rule: finite, at least 1 ms and at most 1e13 ms wide.
std::optional<axis_range> x_range_candidate(double a, double b);
// Y range rule, with the log limits applied first while Log Y is on; only
// ranges the plot's axis takes (bounds and span below axis_limit).
std::optional<axis_range> y_range_candidate(double lo, double hi, bool log_y);

// Auto scale Y with hysteresis: the new range when the axis must change.
// Data beyond +-value_limit counts as at the limit.
std::optional<axis_range> y_autoscale(bool log_y, double data_min, double data_max, axis_range current);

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
struct dense_split {
    QVector<QRectF> boxes;
    QVector<QPointF> lines;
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

// The pixels a solid line `width` device pixels wide covers along a polyline
// in device pixels (pixel (i, j) is the square [i, i + 1) x [j, j + 1)), as
// 8-bit coverage: 255 where the pixel's centre lies at least half a pixel
// inside the line, falling linearly to 0 half a pixel outside it, so a
// column across the line sums to its width. Each point is the centre of a
// round join, and a run's ends are round; overlapping segments cover a pixel
// once. Points with a NaN coordinate (breaks) cut the line; a point alone
// between breaks draws nothing (see lone_points). Only pixels inside `clip`
// are computed. The result is cut into strips of at most `strip_columns`
// columns, each only as tall as the line within it, so a caller blends no
// more pixels than the line touches. `boxes` (device pixels too) are covered
// with it, each pixel by the share of it a box overlaps.
struct coverage_strip {
    QRect rect;
    std::vector<std::uint8_t> alpha;  // rect.width() x rect.height(), row after row
};
std::vector<coverage_strip> line_coverage(const QVector<QPointF>& line, double width, const QRect& clip,
                                          int strip_columns = 32, const QVector<QRectF>& boxes = {});

// Paints `strips` into `target` (32-bit premultiplied, or 32-bit without
// alpha) in one colour, `premultiplied`, each pixel at its coverage over what
// is there, as the painter's source-over would, within `bounds` (pixels of
// the target). Pixels of no coverage are not touched.
void blend_coverage(QImage& target, const std::vector<coverage_strip>& strips, QRgb premultiplied,
                    const QRect& bounds);

// Zoom: factor < 1 zooms in; fx / fy are the pointer's place (0..1, fy from the top).
axis_range zoom_x(axis_range current, double fx, double factor);
axis_range zoom_y(axis_range current, double fy, double factor, bool log_y);
// Drag of the Y axis by dy pixels over a canvas of height h, from the range at the press.
axis_range pan_y(axis_range at_press, double dy, double h, bool log_y);

// The window box below the plot.
struct window_box_state {
    bool enabled = true;
    int decimals = 0;
    QString suffix;
    double value = 0.0;
    QString tooltip;
    bool operator==(const window_box_state&) const = default;
};
window_box_state window_box_for(bool live_view, bool auto_scale_x, int live_window_secs, double x_min, double x_max);

// Memory label text for a byte count: "~512 B", "~1.5 KB", "~12.0 MB".
QString memory_text(double bytes);
QString memory_amount(double bytes);

// Live window seconds from the window box: nearest integer, halves away
// from zero, within 1 .. 2,592,000.
int live_window_from_box(double val);

// Legend order: device channels before math channels, then by serial, then by id.
bool legend_less(bool a_math, const QString& a_serial, const QString& a_id, bool b_math, const QString& b_serial,
                 const QString& b_id);

// Resident bytes one counted point really costs: 16 bytes of sample plus the
// queues' overhead (the dropped head a queue keeps until it compacts, the
// capacity it grew into, gap entries). Measured by bm_resident_bytes_per_point
// in steady state under the budget; the memory label still shows 16 bytes a
// point, its tooltip this figure.
inline constexpr double resident_bytes_per_point = 24.0;

// Global point budget across all stores, derived from the machine's memory:
// one sixteenth of the physical memory within 64 MiB .. 1 GiB, at what a
// point really costs (resident_bytes_per_point). SORVIK_VIEW_GRAPH_MEMORY_MB
// (a whole count of MiB, for tests) stands for the machine's memory.
std::uint64_t physical_memory_bytes();
std::size_t default_point_budget(std::uint64_t physical_bytes);

}  // namespace sorvik::view::ui::graph
