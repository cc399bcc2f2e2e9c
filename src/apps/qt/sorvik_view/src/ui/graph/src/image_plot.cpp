/*
 * Lets the plot paint into QImage buffers and, when its background is one opaque colour, keep that
 * colour in the bottom buffer. Before each replot use_image_buffers swaps in the image buffers and
 * passes the bottom one its fill; the replot draws into them, and paintEvent copies them to the
 * widget in order.
 */
#include "sorvik/view/ui/graph/image_plot.hpp"

#include <algorithm>

namespace sorvik::view::ui::graph {

image_paint_buffer::image_paint_buffer(const QSize& size, double ratio) : QCPAbstractPaintBuffer(size, ratio) {
    image_paint_buffer::reallocateBuffer();
}

// The caller owns the painter and must delete it before the image is drawn or replaced.
QCPPainter* image_paint_buffer::startPainting() { return new QCPPainter(&image); }

void image_paint_buffer::draw(QCPPainter* painter) const {
    if (painter != nullptr && painter->isActive()) {
        painter->drawImage(QPointF(0, 0), image);
    }
}

void image_paint_buffer::clear(const QColor& color) { image.fill(background_fill.isValid() ? background_fill : color); }

void image_paint_buffer::set_background_fill(const QColor& colour) {
    // A translucent colour counts as no fill, since RGB32 keeps no alpha; the buffer then stays
    // ARGB and clears to the colour asked for.
    const QColor next = colour.isValid() && colour.alpha() == 255 ? colour : QColor();
    if (next != background_fill) {
        background_fill = next;
        reallocateBuffer();
    }
}

void image_paint_buffer::reallocateBuffer() {
    // The new image has no defined content, so the buffer is marked for redrawing first.
    setInvalidated();
    image = QImage(mSize * mDevicePixelRatio,
                   background_fill.isValid() ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(mDevicePixelRatio);
}

image_plot::image_plot(QWidget* parent) : QCustomPlot(parent) {
    connect(this, &QCustomPlot::beforeReplot, this, [this] { use_image_buffers(); });
}

void image_plot::set_image_buffers(bool on) {
    if (on != images) {
        images = on;
        // The next replot makes the buffers of the kind chosen.
        mPaintBuffers.clear();
    }
}

void image_plot::use_image_buffers() {
    if (!images || openGl()) {
        return;
    }
    const auto is_image = [](const QSharedPointer<QCPAbstractPaintBuffer>& b) {
        return dynamic_cast<image_paint_buffer*>(b.data()) != nullptr;
    };
    if (mPaintBuffers.isEmpty() || !std::all_of(mPaintBuffers.cbegin(), mPaintBuffers.cend(), is_image)) {
        setupPaintBuffers();
        for (QSharedPointer<QCPAbstractPaintBuffer>& b : mPaintBuffers) {
            if (!is_image(b)) {
                b.reset(new image_paint_buffer(b->size(), b->devicePixelRatio()));
            }
        }
    }
    const bool plain = mBackgroundPixmap.isNull() && mBackgroundBrush.style() == Qt::SolidPattern;
    // Only the bottom buffer may be filled: an opaque one above it would hide the layers below.
    for (qsizetype i = 0; i < mPaintBuffers.size(); ++i) {
        static_cast<image_paint_buffer*>(mPaintBuffers[i].data())
            ->set_background_fill(i == 0 && plain ? mBackgroundBrush.color() : QColor());
    }
}

// With an opaque bottom buffer the background is in it: the buffers are
// drawn without filling the widget first.
void image_plot::paintEvent(QPaintEvent* event) {
    const auto* bottom =
        mPaintBuffers.isEmpty() ? nullptr : dynamic_cast<const image_paint_buffer*>(mPaintBuffers.first().data());
    // An invalidated buffer has nothing valid to show yet, so the base class handles that paint
    // too.
    if (bottom == nullptr || !bottom->opaque() || mPaintBuffers.first()->invalidated()) {
        QCustomPlot::paintEvent(event);
        return;
    }
    QCPPainter painter(this);
    if (painter.isActive()) {
        for (const QSharedPointer<QCPAbstractPaintBuffer>& b : mPaintBuffers) {
            b->draw(&painter);
        }
    }
}

}  // namespace sorvik::view::ui::graph
