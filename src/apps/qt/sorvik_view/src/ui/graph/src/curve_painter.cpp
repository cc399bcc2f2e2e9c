#include "sorvik/view/ui/graph/curve_painter.hpp"

#include "sorvik/view/ui/graph/coverage.hpp"
#include "sorvik/view/ui/graph/curve_shape.hpp"

#include <QImage>
#include <QPainter>
#include <QTransform>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace sorvik::view::ui::graph {

void curve_painter::drawLinePlot(QCPPainter* painter, const QVector<QPointF>& lines) const {
    const QRect r = valueAxis() && valueAxis()->axisRect() ? valueAxis()->axisRect()->rect() : QRect();
    if (r.isEmpty()) {
        QCPGraph::drawLinePlot(painter, lines);
        draw_lone_points(painter, lines);
        return;
    }
    const double margin = r.height() + 100.0 + pen().widthF();
    QVector<QPointF> band = graph::clip_to_band(lines, r.top() - margin, r.bottom() + margin);
    const QPen pen = painter->pen();
    const bool raster_solid = pen.style() == Qt::SolidLine && !painter->modes().testFlag(QCPPainter::pmVectorized);
    if (!raster_solid) {
        // A dashed pen keeps its segments, as each one restarts the dash pattern.
        QCPGraph::drawLinePlot(painter, band);
        draw_lone_points(painter, band);
        return;
    }
    // A solid line on a raster: points that move the line by less than
    // the rasterizer's own rounding (it places edges in 1/64 pixel) are
    // left out. A smooth curve keeps few points and is stroked; a dense
    // noisy one keeps most of them (more than a quarter) and is filled
    // column by column, which then costs less.
    // The merge gives up as soon as a dense curve keeps more than that
    // quarter: its result would not be drawn.
    const bool boxes_may_pay = dense && pen.color().alpha() == 255;
    const QVector<QPointF> merged =
        graph::merge_near_collinear(band, merge_tolerance_px, boxes_may_pay ? band.size() / 4 : -1);
    if (boxes_may_pay && merged.isEmpty() && !band.isEmpty()) {
        draw_dense_as_boxes(painter, band);
    } else if (!stroke_as_coverage(painter, merged)) {
        QCPGraph::drawLinePlot(painter, merged);
    }
    draw_lone_points(painter, band);
}

bool curve_painter::stroke_as_coverage(QCPPainter* painter, const QVector<QPointF>& line, const QVector<QRectF>& boxes,
                                       const QVector<QPointF>& dense) const {
    if (painter->pen().style() == Qt::NoPen || painter->pen().color().alpha() == 0) {
        return true;
    }
    applyDefaultAntialiasingHint(painter);
    const QPen pen = painter->pen();
    const QTransform to_device = painter->deviceTransform();
    if (!painter->antialiasing() || !painter->hasClipping() || to_device.type() > QTransform::TxScale ||
        to_device.m11() != to_device.m22() || !(to_device.m11() > 0.0)) {
        return false;
    }
    const double scale = to_device.m11();
    const double width = pen.isCosmetic() ? pen.widthF() : pen.widthF() * scale;
    // A line of a pixel or less the painter draws at about the same cost.
    if (!(width > 1.0) && boxes.isEmpty() && dense.isEmpty()) {
        return false;
    }
    QVector<QPointF> device = line;
    for (QPointF& p : device) {
        p = to_device.map(p);
    }
    QVector<QPointF> device_dense = dense;
    for (QPointF& p : device_dense) {
        p = to_device.map(p);
    }
    QVector<QRectF> device_boxes;
    device_boxes.reserve(boxes.size());
    for (const QRectF& b : boxes) {
        device_boxes.append(to_device.mapRect(b));
    }
    QImage* target = writable_image(painter);
    const QRectF device_clip = to_device.mapRect(painter->clipBoundingRect());
    // Written straight into the image, the clip is the painter's own, whose
    // edges it rounds to the nearest pixel; drawn as an image, the image is
    // clipped by the painter.
    const QRect clip = target ? device_clip.toRect().intersected(target->rect()) : device_clip.toAlignedRect();
    const QRgb premultiplied = qPremultiply(pen.color().rgba());
    if (target) {
        graph::paint_coverage(*target, device, std::max(width, 1.0), clip, premultiplied, device_boxes, device_dense);
        return true;
    }
    const std::vector<graph::coverage_strip> strips =
        graph::line_coverage(device, std::max(width, 1.0), clip, 16, device_boxes, device_dense);
    const double dpr = scale / painter->transform().m11();
    painter->save();
    // Pixels are placed in device pixels: only the screen's scale is left.
    painter->setWorldTransform(QTransform());
    QRgb shade[256];
    for (int a = 0; a < 256; ++a) {
        shade[a] = at_coverage(premultiplied, static_cast<std::uint8_t>(a));
    }
    for (const graph::coverage_strip& strip : strips) {
        QImage image(strip.rect.size(), QImage::Format_ARGB32_Premultiplied);
        const int w = strip.rect.width();
        uchar* bits = image.bits();
        const qsizetype stride = image.bytesPerLine();
        for (int y = 0; y < strip.rect.height(); ++y) {
            auto* out = reinterpret_cast<QRgb*>(bits + y * stride);
            const std::uint8_t* in = strip.alpha.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
            for (int x = 0; x < w; ++x) {
                out[x] = shade[in[x]];
            }
        }
        image.setDevicePixelRatio(dpr);
        painter->drawImage(QPointF(strip.rect.left() / dpr, strip.rect.top() / dpr), image);
    }
    painter->restore();
    return true;
}

QImage* curve_painter::writable_image(QCPPainter* painter) {
    QPaintDevice* device = painter->device();
    if (device == nullptr || device->devType() != QInternal::Image) {
        return nullptr;
    }
    auto* image = static_cast<QImage*>(device);
    const QImage::Format format = image->format();
    if ((format != QImage::Format_ARGB32_Premultiplied && format != QImage::Format_RGB32) || !image->isDetached() ||
        painter->compositionMode() != QPainter::CompositionMode_SourceOver || painter->opacity() != 1.0 ||
        painter->clipRegion().rectCount() != 1) {
        return nullptr;
    }
    return image;
}

QRgb curve_painter::at_coverage(QRgb premultiplied, std::uint8_t alpha) {
    const auto mul = [alpha](unsigned v) { return (v * alpha + 127) / 255; };
    return qRgba(static_cast<int>(mul(qRed(premultiplied))), static_cast<int>(mul(qGreen(premultiplied))),
                 static_cast<int>(mul(qBlue(premultiplied))), static_cast<int>(mul(qAlpha(premultiplied))));
}

void curve_painter::draw_dense_as_boxes(QCPPainter* painter, const QVector<QPointF>& line) const {
    const QPen pen = painter->pen();
    applyDefaultAntialiasingHint(painter);
    // The pen's width in the plot's pixels: a cosmetic pen's is in device
    // pixels, and a width of 0 is one device pixel.
    const double scale = std::max(painter->deviceTransform().m11(), 1e-6);
    const double width = pen.isCosmetic() || pen.widthF() == 0.0 ? std::max(pen.widthF(), 1.0) / scale : pen.widthF();
    const graph::dense_split split = graph::split_dense_columns(line, width, 2);
    const QVector<QPointF> lines =
        split.lines.isEmpty() ? split.lines : graph::merge_near_collinear(split.lines, merge_tolerance_px);
    // Where the painter allows it, the dense columns are covered as the pen
    // covers them, a device pixel column at a time, with the stroked
    // segments as one coverage.
    if (stroke_as_coverage(painter, lines, {}, split.dense)) {
        return;
    }
    // Else the boxes are filled: only their upper and lower edges are
    // antialiased, which is where a line's smoothness shows, and a box's
    // cost grows with the antialiased height.
    const graph::box_fill fill = graph::split_box_fill(split.boxes, box_edge_px);
    if (!fill.edges.isEmpty()) {
        painter->save();
        painter->setPen(Qt::NoPen);
        painter->setBrush(pen.color());
        painter->drawRects(fill.edges);
        if (!fill.cores.isEmpty()) {
            painter->setAntialiasing(false);
            painter->drawRects(fill.cores);
        }
        painter->restore();
    }
    if (!lines.isEmpty()) {
        drawPolyline(painter, lines);
    }
}

void curve_painter::draw_lone_points(QCPPainter* painter, const QVector<QPointF>& line) {
    const QPen pen = painter->pen();
    if (pen.style() == Qt::NoPen || pen.color().alpha() == 0) {
        return;
    }
    const QVector<QPointF> lone = graph::lone_points(line);
    if (lone.isEmpty()) {
        return;
    }
    const double radius = graph::lone_point_diameter(pen.widthF()) / 2.0;
    painter->save();
    painter->setPen(Qt::NoPen);
    painter->setBrush(pen.color());
    for (const QPointF& p : lone) {
        painter->drawEllipse(p, radius, radius);
    }
    painter->restore();
}

}  // namespace sorvik::view::ui::graph
