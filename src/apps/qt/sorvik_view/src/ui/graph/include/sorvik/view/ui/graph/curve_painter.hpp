#pragma once
// The painter of a graph's curve: its line cut to a band just beyond the
// canvas, merged where points add nothing, dense columns filled as boxes, a
// wide line written as the coverage of its pixels, and lone readings as dots.

#include <qcustomplot.h>

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QVector>

#include <cstdint>

namespace sorvik::view::ui::graph {

// A graph's curve as the panel paints it. Its line is cut just beyond the
// canvas before it is painted: a finite value far off the axis range (1e300
// on an axis from 46 to 48) is millions of pixels away, which the painter
// turns into nothing or a solid block; the visible part of the line is the
// same either way. A solid line on a raster is then painted as the coverage
// of its pixels, a dense one column by column, and a reading alone between
// breaks as a dot.
class curve_painter : public QCPGraph {
public:
    using QCPGraph::QCPGraph;

    static constexpr double merge_tolerance_px = 1.0 / 64.0;
    static constexpr double box_edge_px = 1.5;

    // The curve in view holds many readings a pixel column (see
    // graph::dense_readings_per_column): its columns are filled as boxes.
    void set_dense(bool on) { dense = on; }

protected:
    void drawLinePlot(QCPPainter* painter, const QVector<QPointF>& lines) const override;

private:
    bool dense = false;

    // A solid line wider than a device pixel on a raster, painted as the
    // coverage of its pixels: the painter strokes such a pen segment by
    // segment at a cost many times that of a one-pixel line, where the
    // coverage costs about the pixels it touches. It covers the pixels the
    // pen covers, with round joins and ends; an overlap is covered once.
    // False, with nothing painted, where the painter's transform is more than
    // a scale and a shift or nothing clips it; the pen then strokes the line.
    // `boxes` and `dense`, a polyline of many points a pixel column (in the
    // plot's pixels), are covered with the line, in its colour; with them, any
    // width of line is taken.
    bool stroke_as_coverage(QCPPainter* painter, const QVector<QPointF>& line, const QVector<QRectF>& boxes = {},
                            const QVector<QPointF>& dense = {}) const;

    // The image the painter paints on where its pixels may be written
    // directly: a 32-bit image that shares its pixels with no other, painted
    // on at full opacity over what is there, clipped to one rectangle.
    static QImage* writable_image(QCPPainter* painter);

    // A premultiplied colour at `alpha` / 255 of its coverage.
    static QRgb at_coverage(QRgb premultiplied, std::uint8_t alpha);

    // An opaque solid line of a dense curve: where it brings two or more
    // points a pixel column (a curve reduced per column brings up to four,
    // each standing for many readings), the pen's pixels in those columns are
    // covered a device pixel column at a time, each once however many
    // segments cross it, and only the other segments are stroked. Stroking an
    // antialiased pen wider than a pixel costs per segment; a column's span
    // costs a fraction, and covers the pixels the pen covers, every spike and
    // dip included. Where the painter takes no coverage, each column is
    // filled as the box the pen covers there. Overlaps do not show as the
    // colour is opaque.
    void draw_dense_as_boxes(QCPPainter* painter, const QVector<QPointF>& line) const;

    // A reading alone between breaks (a device's first, or one between two
    // breaks) is a point a line cannot draw: it gets a dot in the line's
    // colour, sized by its width. Runs of two or more look as they did.
    static void draw_lone_points(QCPPainter* painter, const QVector<QPointF>& line);
};

}  // namespace sorvik::view::ui::graph
