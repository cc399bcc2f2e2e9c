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
// segment a rectangle with square ends, and in each column the rows whose
// pixels' centres any segment's pen reaches. The rows the pens cover whole
// at each of four places across the column are covered whole; each other
// pixel as the segments that reach the column cover it (see line_coverage),
// joined as painted one over the other, computed once for the pixel however
// many segments cross it. Breaks (NaN points) cut the line. Only pixels
// inside `clip` are computed.
column_spans column_spans_of(const QVector<QPointF>& line, double width, const QRect& clip);

// The same columns handed to `use` one at a time as they are computed, each
// span with the coverages of its rows not covered whole, those above and
// then those below (valid during the call only; the span's offset unused).
class column_use {
public:
    virtual void column(const column_span& span, const std::uint8_t* edges) = 0;

protected:
    ~column_use() = default;
};
void cover_columns(const QVector<QPointF>& line, double width, const QRect& clip, column_use& use);

}  // namespace sorvik::view::ui::graph
