#pragma once
// The pixels a wide line covers, as 8-bit coverage in strips, and their
// blend into a 32-bit image in one colour.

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
void blend_coverage(QImage& target, const std::vector<coverage_strip>& strips, QRgb premultiplied, const QRect& bounds);

}  // namespace sorvik::view::ui::graph
