/*
 * Draws a border over its widget while marked; setting the same mark again schedules no repaint.
 */
#include "sorvik/view/ui/graph/focus_frame.hpp"

#include "sorvik/view/core/theme.hpp"

#include <QPainter>
#include <QPen>

namespace sorvik::view::ui::graph {

void plot_focus_frame::set_marked(bool on) {
    if (marked != on) {
        marked = on;
        update();
    }
}

void plot_focus_frame::paintEvent(QPaintEvent*) {
    if (!marked) {
        return;
    }
    QPainter painter(this);
    painter.setPen(QPen(core::theme::focus_mark(palette()), 2));
    painter.setBrush(Qt::NoBrush);
    // The two-pixel pen straddles the rectangle's edge, so one pixel of inset keeps it inside.
    painter.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
}

}  // namespace sorvik::view::ui::graph
