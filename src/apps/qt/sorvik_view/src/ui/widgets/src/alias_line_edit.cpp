#include "sorvik/view/ui/alias_line_edit.hpp"

#include <QFocusEvent>
#include <QFont>
#include <QTimer>

#include "sorvik/view/ui/fonts.hpp"

namespace sorvik::view::ui {

alias_line_edit::alias_line_edit(const QString& text, QWidget* parent) : QLineEdit(text, parent) {
    QFont value_font = font();
    value_font.setFamily(mono_font_family);
    setFont(value_font);
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setCursorPosition(0);
}

void alias_line_edit::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    QTimer::singleShot(0, this, [this] { selectAll(); });
}

void alias_line_edit::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    if (event->reason() != Qt::PopupFocusReason) setCursorPosition(0);
}

}  // namespace sorvik::view::ui
