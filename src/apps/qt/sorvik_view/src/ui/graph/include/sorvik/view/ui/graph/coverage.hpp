#pragma once
// The pixels a wide line covers, as 8-bit coverage in strips or painted
// straight into a 32-bit image, and the blend of strips into one in one colour.

#include <QImage>
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QVector>

#include <cstdint>
#include <vector>

namespace sorvik::view::ui::graph {

// The pixels a solid line `width` device pixels wide covers along a polyline
// in device pixels (pixel (i, j) is the square [i, i + 1) x [j, j + 1)), as
// 8-bit coverage, stroked as the painter strokes such a line a segment at a
// time: each segment is a rectangle with square ends, half the width beyond
// each of its points, and where segments overlap their coverage joins as
// shapes painted one over the other. A pixel's coverage from one segment is
// the product of its shares along and across it, each 1 where the pixel's
// centre lies at least half a pixel inside that edge and falling linearly to
// 0 half a pixel outside it, so a column across a segment sums to its width.
// Points with a NaN coordinate (breaks) cut the line; a point alone between
// breaks draws nothing (see lone_points). Only pixels inside `clip` are
// computed. The result is cut into strips of at most `strip_columns`
// columns, each only as tall as the line within it, so a caller blends no
// more pixels than the line touches. `boxes` (device pixels too) are covered
// with it, each pixel by the share of it a box overlaps, and so is `dense`, a
// polyline of many points a pixel column, a column at a time (see
// column_spans_of): its pen's pixels computed once, however many of its
// segments cross them.
struct coverage_strip {
    QRect rect;
    std::vector<std::uint8_t> alpha;  // rect.width() x rect.height(), row after row
};
std::vector<coverage_strip> line_coverage(const QVector<QPointF>& line, double width, const QRect& clip,
                                          int strip_columns = 32, const QVector<QRectF>& boxes = {},
                                          const QVector<QPointF>& dense = {});

// The way blend_coverage passes its pixels: four at once with SSE2 where the
// compiler has it, or one at a time; both give the same picture.
enum class blend_path { fastest, plain };

// Paints `strips` into `target` (32-bit premultiplied, or 32-bit without
// alpha) in one colour, `premultiplied`, each pixel at its coverage over what
// is there, as the painter's source-over would, within `bounds` (pixels of
// the target). Pixels of no coverage are not touched.
void blend_coverage(QImage& target, const std::vector<coverage_strip>& strips, QRgb premultiplied, const QRect& bounds,
                    blend_path path = blend_path::fastest);

// The line's coverage (see line_coverage) painted into `target` (32-bit
// premultiplied, or 32-bit without alpha) within `clip`, as blend_coverage
// would paint it: an opaque colour segment by segment straight into the
// picture, a translucent one through strips.
void paint_coverage(QImage& target, const QVector<QPointF>& line, double width, const QRect& clip, QRgb premultiplied,
                    const QVector<QRectF>& boxes = {}, const QVector<QPointF>& dense = {});

}  // namespace sorvik::view::ui::graph
