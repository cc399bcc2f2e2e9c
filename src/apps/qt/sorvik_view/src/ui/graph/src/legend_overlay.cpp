/*
 * Shows the plot's legend as a box laid over the canvas that can be dragged, scrolled and
 * double-clicked. New entries or settings go through update_size to reposition, which first has
 * fit_to_canvas choose the width and the rows in view, then places the box inside the canvas.
 * Painting, hit testing and tooltips all read the row window (first_row, visible_rows) left there,
 * and the wheel shifts it. The picture in drawn is a cache: whatever changes the look without
 * changing size or scale must reset it.
 */
#include "sorvik/view/ui/legend_overlay.hpp"

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/ui/fonts.hpp"
#include "sorvik/view/ui/value_text.hpp"

#include <qcustomplot.h>

#include <QFontMetrics>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace sorvik::view::ui {

namespace {
constexpr int margin = 8;
constexpr int row_height = 22;
constexpr int line_x0 = 8;
constexpr int line_x1 = 48;
constexpr int text_x = 54;
// The text start (54) plus the right margin (8): a box this much wider than the widest label has
// exactly that label's width as text room when nothing scrolls.
constexpr int extra_width = 62;
constexpr int drag_threshold = 4;
// Share of the plot area the legend may cover, in each direction (a half),
// but never fewer rows or pixels than these where the plot area has them.
constexpr int least_rows = 3;
constexpr int least_width = 160;
constexpr int scroll_mark_width = 3;
}  // namespace

legend_overlay::legend_overlay(core::app_config* config_, QCustomPlot* plot_, QWidget* parent)
    : QWidget(parent), config(config_), plot(plot_) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFont(QFont(mono_font_family));
    user_positioned = config->has_graph_legend_pos();
    shown = config->graph_legend_visible();
    // Stays hidden until reposition finds entries, the shown flag and a place to put it.
    hide();
}

void legend_overlay::set_entries(QList<legend_entry> list) {
    entries = std::move(list);
    drawn = QPixmap();
    // Minus one means not measured; fit_to_canvas measures the labels again when it next runs.
    // first_row is left alone here and clamped there to the new count.
    widest_label = -1;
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
    reposition();
}

void legend_overlay::fit_to_canvas() {
    if (widest_label < 0) {
        const QFontMetrics fm(font());
        widest_label = 0;
        for (const auto& e : entries) {
            widest_label = std::max(widest_label, fm.horizontalAdvance(e.label));
        }
    }
    const int count = static_cast<int>(entries.size());
    int w = widest_label + extra_width;
    int rows = count;
    if (const QRect r = canvas_rect(); !r.isEmpty()) {
        // A canvas 1000 wide allows 500, one 250 wide allows 160, and one 120 wide allows its full
        // 120.
        const int room_w = std::min(r.width(), std::max(r.width() / 2, least_width));
        const int room_h = std::min(r.height(), std::max(r.height() / 2, row_height * least_rows + 2 * margin));
        w = std::min(w, room_w);
        // A canvas 400 high gives room_h 200, and (200 - 16) / 22 makes 8 rows. At least one row
        // is kept however low the canvas is.
        rows = std::clamp((room_h - 2 * margin) / row_height, 1, std::max(count, 1));
    }
    // Keeps the window full after the list shrinks or the canvas grows: with 20 entries, 8 rows
    // and first_row 15, the first becomes 12.
    const int first = std::clamp(first_row, 0, count - std::min(rows, count));
    if (visible_rows != std::min(rows, count) || first != first_row) {
        // Other entries in view: drawn again (a new size alone redraws too).
        drawn = QPixmap();
        update();
    }
    visible_rows = std::min(rows, count);
    first_row = first;
    const QSize wanted(w, row_height * visible_rows + 2 * margin);
    if (size() != wanted) {
        resize(wanted);
    }
}

int legend_overlay::text_room() const {
    // The scroll mark takes room from the text, so labels may be cut sooner once some entries are
    // out of view.
    const bool scrolls = visible_rows < entries.size();
    return width() - text_x - margin - (scrolls ? scroll_mark_width + 2 : 0);
}

QString legend_overlay::shown_label(int index) const {
    if (index < 0 || index >= entries.size()) {
        return {};
    }
    const QFontMetrics fm(font());
    const legend_entry& entry = entries[index];
    const int room = text_room();
    if (fm.horizontalAdvance(entry.label) <= room) {
        return entry.label;
    }
    // The tail kept whole, the label cut before it, where the cut leaves a
    // letter and the ellipsis beside it; else the whole text is cut.
    if (!entry.tail.isEmpty() && entry.label.endsWith(entry.tail) && entry.label.size() > entry.tail.size()) {
        const QString head = entry.label.chopped(entry.tail.size());
        const int head_room = room - fm.horizontalAdvance(entry.tail);
        if (head_room >= fm.horizontalAdvance(head.left(1) + QChar(0x2026))) {
            return fm.elidedText(head, Qt::ElideRight, head_room) + entry.tail;
        }
    }
    return fm.elidedText(entry.label, Qt::ElideRight, room);
}

int legend_overlay::entry_at(QPoint p) const {
    // With y = 52 the row is (52 - 8) / 22 = 2. The bottom margin falls past visible_rows and hits
    // nothing.
    const int row = (p.y() - margin) / row_height;  // truncates toward zero: the top margin is row 0
    if (p.y() < 0 || row >= visible_rows || first_row + row >= entries.size()) {
        return -1;
    }
    return first_row + row;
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
    // A box wider than the canvas would put the upper bound below the lower one, which std::clamp
    // does not allow; the bound is raised and the box sits at the left edge. The same holds for
    // the height.
    const int hi_x = std::max(std::max(r.left(), r.right()) - width(), lo_x);
    const int lo_y = std::min(r.top(), r.bottom());
    const int hi_y = std::max(std::max(r.top(), r.bottom()) - height(), lo_y);
    return {std::clamp(p.x(), lo_x, hi_x), std::clamp(p.y(), lo_y, hi_y)};
}

void legend_overlay::reposition() {
    // During a drag the pointer alone decides the position; a layout change must not pull the box
    // away from it.
    if (dragging || entries.isEmpty() || !shown) {
        return;
    }
    fit_to_canvas();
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
    // Only the place on screen is clamped, not the stored position, so a box pushed in by a small
    // canvas goes back once the canvas grows.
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
        widest_label = -1;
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
    for (int i = 0; i < visible_rows; ++i) {
        const int index = first_row + i;
        QPen sample = entries[index].pen;
        sample.setWidth(3);
        sample.setCapStyle(Qt::FlatCap);
        painter.setPen(sample);
        // 19 is the top margin plus half a row (8 + 11), so the sample line runs through the
        // middle of its row.
        const int y = row_height * i + 19;
        painter.drawLine(line_x0, y, line_x1, y);
        painter.setPen(palette().color(QPalette::WindowText));
        // Centres the text by its font height: with ascent 12 and descent 4 the baseline is (12 -
        // 4 + 22) / 2 = 15 below the row's top.
        const int baseline = row_height * i + margin + (fm.ascent() - fm.descent() + row_height) / 2;
        painter.drawText(text_x, baseline, shown_label(index));
    }
    const auto count = static_cast<int>(entries.size());
    if (visible_rows < count) {
        // Where the entries in view are among all: a mark along the right edge.
        const int track = height() - 2 * margin;
        const int mark = std::max(track * visible_rows / count, 6);
        // With 8 of 20 entries in view the height is 192, the track 176 and the mark 70. At
        // first_row 12 the top is 8 + 106 = 114, so the mark ends at 184, just at the bottom
        // margin.
        const int top = margin + (track - mark) * first_row / std::max(count - visible_rows, 1);
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette().color(QPalette::Mid));
        painter.drawRoundedRect(QRect(width() - margin / 2 - scroll_mark_width, top, scroll_mark_width, mark), 1.5,
                                1.5);
    }
}

void legend_overlay::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // Global coordinates, because the box moves under the pointer and local ones would shift with
    // it.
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
    // The box follows from the first pixel; the threshold only decides whether the release stores
    // the position. Offsets of 2 and 1 do not count, 3 and 1 do. Once set, moved stays set even if
    // the pointer comes back.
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
        // From now on reposition takes the stored place instead of the default at the left,
        // centred vertically.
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
    // Only the height matters, so a double click on the sample line or beside the text picks the
    // entry too.
    const int index = entry_at(QPoint(0, static_cast<int>(std::lround(event->position().y()))));
    if (index >= 0) {
        emit entry_clicked(index);
    }
    event->accept();
}

void legend_overlay::wheelEvent(QWheelEvent* event) {
    const auto count = static_cast<int>(entries.size());
    // Deltas under a full step of 120 give 0 and are passed on. A positive delta moves the window
    // toward the first entry.
    const int notches = event->angleDelta().y() / 120;
    if (visible_rows >= count || notches == 0) {
        // Nothing to scroll: the wheel zooms the plot as anywhere on it.
        event->ignore();
        return;
    }
    const int first = std::clamp(first_row - notches, 0, count - visible_rows);
    if (first != first_row) {
        first_row = first;
        drawn = QPixmap();
        update();
    }
    // Accepted even at either end of the list, so that scrolling past it does not suddenly zoom
    // the plot.
    event->accept();
}

bool legend_overlay::event(QEvent* event) {
    if (event->type() != QEvent::ToolTip) {
        return QWidget::event(event);
    }
    const auto* help = static_cast<QHelpEvent*>(event);
    QStringList lines;
    const int index = entry_at(help->pos());
    // The full label is offered only where the drawn one was cut.
    if (index >= 0 && shown_label(index) != entries[index].label) {
        lines << entries[index].label;
    }
    if (visible_rows < entries.size()) {
        lines << tr("Entries %1 to %2 of %3: the wheel scrolls them")
                     .arg(first_row + 1)
                     .arg(first_row + visible_rows)
                     .arg(entries.size());
    }
    if (lines.isEmpty()) {
        QToolTip::hideText();
        event->ignore();
    } else {
        QToolTip::showText(help->globalPos(), plain_tooltip(lines.join(QLatin1Char('\n'))), this);
    }
    return true;
}

}  // namespace sorvik::view::ui
