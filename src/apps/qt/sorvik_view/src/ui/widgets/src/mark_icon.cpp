/*
 * Draws icons from SVG text on request, with the file's accent colour swapped for one that suits
 * the current palette. mark_icon reads the file once and hands its bytes to an engine that the
 * QIcon owns; paint and pixmap requests then meet in pixmap_at, which picks the colour, looks in
 * the engine's cache and renders on a miss. Because the palette is read at each request, an icon
 * made before a palette change takes the new colour the next time it is drawn.
 */
#include "sorvik/view/ui/mark_icon.hpp"

#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include "sorvik/view/core/theme.hpp"

namespace sorvik::view::ui {

namespace {

// The accent as the icon files write it.
constexpr const char* file_accent = "#00AFEC";

class mark_icon_engine final : public QIconEngine {
public:
    explicit mark_icon_engine(QByteArray svg_) : svg(std::move(svg_)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        // The rect is in device-independent pixels, so the drawing is made larger and fitted back:
        // a 16x16 rect at a ratio of 2 gets a 32x32 pixmap.
        const qreal ratio = painter->device() != nullptr ? painter->device()->devicePixelRatioF() : 1.0;
        const QPixmap drawn = pixmap_at(rect.size() * ratio, mode, state);
        painter->drawPixmap(rect, drawn);
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return pixmap_at(size, mode, state);
    }

    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
        QPixmap out = pixmap_at(size * scale, mode, state);
        out.setDevicePixelRatio(scale);
        return out;
    }

    // The copy takes the SVG text only and starts with an empty cache.
    QIconEngine* clone() const override { return new mark_icon_engine(svg); }
    QString key() const override { return QStringLiteral("sorvik_mark_icon"); }

private:
    QPixmap pixmap_at(const QSize& size, QIcon::Mode mode, QIcon::State) {
        if (size.isEmpty()) return {};
        const QPalette palette = QGuiApplication::palette();
        const QColor colour = mode == QIcon::Disabled ? palette.color(QPalette::Disabled, QPalette::ButtonText)
                                                      : mark_icon_colour(palette);
        // Each size and colour drawn once: rows of many cards show one icon.
        const QString cache_key = QStringLiteral("%1x%2:%3").arg(size.width()).arg(size.height()).arg(colour.rgba());
        if (const auto it = drawn.constFind(cache_key); it != drawn.constEnd()) return it.value();
        QByteArray data = svg;
        data.replace(file_accent, colour.name(QColor::HexRgb).toLatin1());
        // The replacement matches byte for byte, so the lower-case spelling needs a pass of its
        // own.
        data.replace(QByteArray(file_accent).toLower(), colour.name(QColor::HexRgb).toLatin1());
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            // The painter has to end before the image is turned into a pixmap, hence the inner
            // scope.
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            QSvgRenderer renderer(data);
            renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
        }
        QPixmap out = QPixmap::fromImage(image);
        // Bounds the cache: at 65 entries it is emptied before the new one goes in, so sizes and
        // colours no longer in use don't pile up.
        if (drawn.size() > 64) drawn.clear();
        drawn.insert(cache_key, out);
        return out;
    }

    QByteArray svg;
    QHash<QString, QPixmap> drawn;
};

}  // namespace

QColor mark_icon_colour(const QPalette& palette) {
    return core::theme::readable(
        core::theme::accent(),
        {palette.color(QPalette::Active, QPalette::Button), palette.color(QPalette::Active, QPalette::Window)},
        core::theme::mark_contrast);
}

QIcon mark_icon(const QString& svg_path) {
    QFile file(svg_path);
    // A file that can't be opened gives a null icon, which callers can tell by isNull().
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QIcon(new mark_icon_engine(file.readAll()));
}

}  // namespace sorvik::view::ui
