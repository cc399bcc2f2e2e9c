#include "sorvik/view/ui/legend_overlay.hpp"

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/ui/fonts.hpp"

#include <qcustomplot.h>

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace sorvik::view::ui {

namespace {
constexpr int margin = 8;
constexpr int row_height = 22;
constexpr int line_x0 = 8;
constexpr int line_x1 = 48;
constexpr int text_x = 54;
constexpr int extra_width = 62;
constexpr int drag_threshold = 4;
}  // namespace

legend_overlay::legend_overlay(core::app_config* config_, QCustomPlot* plot_, QWidget* parent)
    : QWidget(parent), config(config_), plot(plot_) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFont(QFont(mono_font_family));
    user_positioned = config->has_graph_legend_pos();
    shown = config->graph_legend_visible();
    hide();
}

void legend_overlay::set_entries(QList<legend_entry> list) {
    entries = std::move(list);
    drawn = QPixmap();
    update_size();
    update();
}

void legend_overlay::set_shown(bool v) {
    if (v == shown) {
        return;
    }
    shown = v;
    update_size();
}

void legend_overlay::reload_from_config() {
    user_positioned = config->has_graph_legend_pos();
    shown = config->graph_legend_visible();
    update_size();
}

void legend_overlay::update_size() {
    if (entries.isEmpty() || !shown) {
        hide();
        return;
    }
    const QFontMetrics fm(font());
    int widest = 0;
    for (const auto& e : entries) {
        widest = std::max(widest, fm.horizontalAdvance(e.label));
    }
    resize(widest + extra_width, row_height * static_cast<int>(entries.size()) + 2 * margin);
    reposition();
}

QRect legend_overlay::canvas_rect() const {
    if (!plot || !plot->axisRect()) {
        return {};
    }
    return plot->axisRect()->rect();
}

QPoint legend_overlay::clamp_to_canvas(QPoint p) const {
    const QRect r = canvas_rect();
    if (r.isEmpty()) {
        return p;
    }
    const int lo_x = std::min(r.left(), r.right());
    const int hi_x = std::max(std::max(r.left(), r.right()) - width(), lo_x);
    const int lo_y = std::min(r.top(), r.bottom());
    const int hi_y = std::max(std::max(r.top(), r.bottom()) - height(), lo_y);
    return {std::clamp(p.x(), lo_x, hi_x), std::clamp(p.y(), lo_y, hi_y)};
}

void legend_overlay::reposition() {
    if (dragging || entries.isEmpty() || !shown) {
        return;
    }
    QPoint wanted;
    if (user_positioned) {
        wanted = config->graph_legend_pos();
    } else {
        const QRect r = canvas_rect();
        if (r.isEmpty()) {
            hide();
            return;
        }
        wanted = QPoint(r.left() + margin, r.top() + (r.bottom() - r.top() - height()) / 2);
    }
    move(clamp_to_canvas(wanted));
    if (!isVisible()) {
        show();
    }
}

void legend_overlay::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    switch (event->type()) {
    case QEvent::PaletteChange:
    case QEvent::FontChange:
    case QEvent::StyleChange:
        drawn = QPixmap();
        update();
        break;
    default: break;
    }
}

// The plot is redrawn whenever its data or range changes, and the legend over
// it with it: the box and its texts are drawn once into a picture kept until
// the entries, the size, the scale, the palette or the font change.
void legend_overlay::paintEvent(QPaintEvent*) {
    const qreal dpr = devicePixelRatioF();
    if (drawn.isNull() || drawn.deviceIndependentSize() != QSizeF(size()) || drawn.devicePixelRatio() != dpr) {
        drawn = QPixmap((QSizeF(size()) * dpr).toSize());
        drawn.setDevicePixelRatio(dpr);
        drawn.fill(Qt::transparent);
        QPainter into(&drawn);
        draw_content(into);
    }
    QPainter painter(this);
    painter.drawPixmap(0, 0, drawn);
}

void legend_overlay::draw_content(QPainter& painter) const {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setFont(font());
    QColor fill = palette().color(QPalette::Window);
    fill.setAlpha(220);
    painter.setBrush(fill);
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawRoundedRect(rect().adjusted(0, 0, -1, -1), 4, 4, Qt::AbsoluteSize);

    const QFontMetrics fm(font());
    for (int i = 0; i < entries.size(); ++i) {
        QPen sample = entries[i].pen;
        sample.setWidth(3);
        sample.setCapStyle(Qt::FlatCap);
        painter.setPen(sample);
        const int y = row_height * i + 19;
        painter.drawLine(line_x0, y, line_x1, y);
        painter.setPen(palette().color(QPalette::WindowText));
        const int baseline = row_height * i + margin + (fm.ascent() - fm.descent() + row_height) / 2;
        painter.drawText(text_x, baseline, entries[i].label);
    }
}

void legend_overlay::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    press_global = event->globalPosition().toPoint();
    press_pos = pos();
    moved = false;
    dragging = true;
    setCursor(Qt::SizeAllCursor);
    event->accept();
}

void legend_overlay::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    const QPoint delta = event->globalPosition().toPoint() - press_global;
    if (std::abs(delta.x()) + std::abs(delta.y()) >= drag_threshold) {
        moved = true;
    }
    move(clamp_to_canvas(press_pos + delta));
    event->accept();
}

void legend_overlay::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    setCursor(Qt::ArrowCursor);
    dragging = false;
    if (moved) {
        user_positioned = true;
        config->set_graph_legend_pos(clamp_to_canvas(pos()));
    }
    event->accept();
}

void legend_overlay::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseDoubleClickEvent(event);
        return;
    }
    const int y = static_cast<int>(std::lround(event->position().y()));
    const int row = (y - margin) / row_height;  // truncates toward zero: the top margin is row 0
    if (row >= 0 && row < entries.size()) {
        emit entry_clicked(row);
    }
    event->accept();
}

}  // namespace sorvik::view::ui
