#include "sorvik/view/ui/status_label.hpp"

#include <algorithm>

#include <QEvent>
#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>
#include <QToolTip>

namespace sorvik::view::ui {

status_label::status_label(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    QSizePolicy policy = sizePolicy();
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QStringList status_label::lines_for(int width) const {
    const QString whole = text();
    // What the size hint promises fits on one line (the layout below measures
    // in fractions of a pixel and could break it).
    if (whole.isEmpty() || width <= 0 || fontMetrics().horizontalAdvance(whole) <= width) return {whole};
    // Measured on this widget: without a device the layout takes the screen's
    // resolution, which a scale factor makes larger than the widget's own.
    QTextLayout layout(whole, font(), const_cast<status_label*>(this));
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(layoutDirection());
    layout.setTextOption(option);
    QStringList out;
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        if (out.size() == max_lines - 1) {
            // The last line that shows takes the rest, cut at its end.
            const QString rest = whole.mid(line.textStart());
            out << fontMetrics().elidedText(rest, Qt::ElideRight, width);
            break;
        }
        out << whole.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return out;
}

QSize status_label::sizeHint() const {
    // One line of the whole text, when the row has the room.
    const QMargins m = contentsMargins();
    return {fontMetrics().horizontalAdvance(text()) + m.left() + m.right(),
            fontMetrics().height() + m.top() + m.bottom()};
}

QSize status_label::minimumSizeHint() const {
    // As narrow as its elision mark; the height follows the width (heightForWidth).
    const QMargins m = contentsMargins();
    return {fontMetrics().horizontalAdvance(QStringLiteral("\u2026")) + m.left() + m.right(),
            fontMetrics().height() + m.top() + m.bottom()};
}

int status_label::heightForWidth(int width) const {
    const QMargins m = contentsMargins();
    const auto lines = static_cast<int>(lines_for(width - m.left() - m.right()).size());
    return std::max(lines, 1) * fontMetrics().lineSpacing() - fontMetrics().leading() + m.top() + m.bottom();
}

QString status_label::shown_text() const { return lines_for(contentsRect().width()).join(QLatin1Char('\n')); }

void status_label::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect room = contentsRect();
    const QStringList lines = lines_for(room.width());
    const int spacing = fontMetrics().lineSpacing();
    const int height = static_cast<int>(lines.size()) * spacing - fontMetrics().leading();
    int top = room.top() + std::max(0, (room.height() - height) / 2);
    const int horizontal = static_cast<int>(alignment() & Qt::AlignHorizontal_Mask);
    for (const QString& line : lines) {
        const QRect r(room.left(), top, room.width(), fontMetrics().height());
        style()->drawItemText(&painter, r, horizontal | Qt::AlignVCenter, palette(), isEnabled(), line,
                              foregroundRole());
        top += spacing;
    }
}

bool status_label::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
        if (!text().isEmpty()) {
            QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), text(), this);
        } else {
            QToolTip::hideText();
        }
        return true;
    }
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) updateGeometry();
    return QLabel::event(event);
}

}  // namespace sorvik::view::ui
