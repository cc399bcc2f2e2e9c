/*
 * Lays items out from left to right and starts a new line when the next one would pass the right
 * edge. arrange breaks the lines and returns the height they need; setGeometry calls it with apply
 * set, so the items are moved too. Items that report themselves empty take no room in the hints or
 * in the lines.
 */
#include "sorvik/view/ui/wrapping_row.hpp"

#include <algorithm>

namespace sorvik::view::ui {

wrapping_row::wrapping_row(int h_spacing, int v_spacing) : h_gap(h_spacing), v_gap(v_spacing) {
    setContentsMargins(0, 0, 0, 0);
}

// The row owns its items. takeAt unlinks each before it is deleted, and its null on an empty list
// ends the loop.
wrapping_row::~wrapping_row() {
    while (QLayoutItem* item = takeAt(0)) {
        delete item;
    }
}

QLayoutItem* wrapping_row::takeAt(int index) {
    return index >= 0 && index < items.size() ? items.takeAt(index) : nullptr;
}

void wrapping_row::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

QSize wrapping_row::sizeHint() const {
    // Everything on one line.
    int w = 0;
    int h = 0;
    for (const QLayoutItem* item : items) {
        if (item->isEmpty()) {
            continue;
        }
        // The gap goes between items, not before the first: widths 30 and 50 with a gap of 6 give
        // 86.
        w += (w > 0 ? h_gap : 0) + item->sizeHint().width();
        h = std::max(h, item->sizeHint().height());
    }
    const QMargins m = contentsMargins();
    return {w + m.left() + m.right(), h + m.top() + m.bottom()};
}

QSize wrapping_row::minimumSize() const {
    // The widest item alone on its line.
    QSize size;
    for (const QLayoutItem* item : items) {
        if (!item->isEmpty()) {
            size = size.expandedTo(item->sizeHint());
        }
    }
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

int wrapping_row::arrange(const QRect& rect, bool apply) const {
    const QMargins m = contentsMargins();
    const QRect area = rect.marginsRemoved(m);
    int y = area.y();
    QList<QLayoutItem*> line;
    int line_width = 0;
    int line_height = 0;
    auto close_line = [&] {
        if (apply) {
            int x = area.x();
            for (QLayoutItem* item : line) {
                const QSize hint = item->sizeHint();
                // Centres the item in its line: a hint 20 high in a line of 30 starts 5 lower.
                item->setGeometry(QRect(QPoint(x, y + (line_height - hint.height()) / 2), hint));
                x += hint.width() + h_gap;
            }
        }
        y += line_height + v_gap;
        line.clear();
        line_width = 0;
        line_height = 0;
    };
    for (QLayoutItem* item : items) {
        if (item->isEmpty()) {
            continue;
        }
        const QSize hint = item->sizeHint();
        // A line's first item is placed even when wider than the area, so no empty line is closed.
        // In a width of 100 with a gap of 10, items of 40 and 50 just fit.
        if (!line.isEmpty() && line_width + h_gap + hint.width() > area.width()) {
            close_line();
        }
        line_width += (line.isEmpty() ? 0 : h_gap) + hint.width();
        line_height = std::max(line_height, hint.height());
        line.append(item);
    }
    if (!line.isEmpty()) {
        close_line();
    }
    // close_line adds a gap after the last line too, which is taken off here. Without items y
    // never moved, and the max stops the height from falling by that gap.
    return std::max(y - v_gap, area.y()) - rect.y() + m.bottom();
}

}  // namespace sorvik::view::ui
