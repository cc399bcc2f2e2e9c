#pragma once

#include <qcustomplot.h>

#include <QColor>
#include <QImage>

namespace sorvik::view::ui::graph {

// The plot's drawing buffer as an image in memory, so that a curve can write
// its pixels into it; the plotting library's own buffer is a pixmap, whose
// pixels only its painter reaches. The bottom buffer of a plot with an
// opaque background starts each replot filled with that background colour
// rather than clear: it is then opaque, and is copied onto the widget rather
// than blended.
class image_paint_buffer : public QCPAbstractPaintBuffer {
public:
    image_paint_buffer(const QSize& size, double ratio);

    QCPPainter* startPainting() override;
    void draw(QCPPainter* painter) const override;
    void clear(const QColor& color) override;

    // The colour the buffer is filled with at each replot in place of the
    // plot's clear; an invalid or translucent colour is none, and the buffer
    // is cleared as the plot asks.
    void set_background_fill(const QColor& colour);
    bool opaque() const { return background_fill.isValid(); }

protected:
    void reallocateBuffer() override;

private:
    QImage image;
    QColor background_fill;
};

// The plot, drawn into image buffers. The library makes its buffers when a
// replot finds them missing or short; before each replot any buffer that is
// not an image is replaced by one of the same size, and the replot then
// keeps it. Without image buffers (set_image_buffers(false)) the plot draws
// as the library alone does.
class image_plot : public QCustomPlot {
public:
    explicit image_plot(QWidget* parent = nullptr);

    void set_image_buffers(bool on);
    bool image_buffers() const { return images; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void use_image_buffers();

    bool images = true;
};

}  // namespace sorvik::view::ui::graph
