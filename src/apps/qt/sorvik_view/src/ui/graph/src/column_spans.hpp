#pragma once
// A dense stretch of a line as its pen covers it, a device pixel column at a
// time: one span of rows a column, with the share of each pixel covered.

#include <QPointF>
#include <QRect>
#include <QVector>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sorvik::view::ui::graph {

// The rows `top` to `bottom` of pixel column `x`, of which `full_top` to
// `full_bottom` are covered whole (none where full_bottom < full_top); the
// coverages of the others, those above and then those below, from `offset`
// on in the coverage of the spans they belong to.
struct column_span {
    int x = 0;
    int top = 0;
    int bottom = -1;
    int full_top = 0;
    int full_bottom = -1;
    std::size_t offset = 0;
};

struct column_spans {
    std::vector<column_span> spans;
    std::vector<std::uint8_t> coverage;  // each span's rows, top to bottom
};

// The pixels a solid pen `width` device pixels wide covers along a polyline
// in device pixels that goes left to right (pixel (i, j) is the square
// [i, i + 1) x [j, j + 1)), for a stretch of many points a column: each
// segment a rectangle with square ends, and in each column the rows between
// the highest and the lowest place any segment's pen reaches there, taken at
// four places across the column. A pixel's coverage is the share of it
// between those places on average, so a column sums to the height the pen
// covers in it; the pixels of several segments are computed once, not joined.
// Breaks (NaN points) cut the line. Only pixels inside `clip` are computed.
column_spans column_spans_of(const QVector<QPointF>& line, double width, const QRect& clip);

}  // namespace sorvik::view::ui::graph
