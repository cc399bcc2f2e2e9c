/*
 * Shows a text that may be longer than its field: without focus, a cut text is painted with an
 * ellipsis and given whole in a tooltip; with focus, the field edits as usual, its text selected
 * on entry. Tooltip and painting both rest on text_cut, which measures the text against text_area.
 * The tooltip is refreshed when the text, size, font or style changes, while painting measures
 * afresh.
 */
#include "sorvik/view/ui/alias_line_edit.hpp"

#include <algorithm>

#include <QFocusEvent>
#include <QFontMetrics>
#include <QFont>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTimer>

#include "sorvik/view/ui/fonts.hpp"
#include "sorvik/view/ui/value_text.hpp"

namespace sorvik::view::ui {

namespace {

// The room a line edit keeps between its frame's inside and its text.
constexpr int line_edit_margin = 2;

}  // namespace

alias_line_edit::alias_line_edit(const QString& text, QWidget* parent) : QLineEdit(text, parent) {
    QFont value_font = font();
    value_font.setFamily(mono_font_family);
    setFont(value_font);
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setCursorPosition(0);
    connect(this, &QLineEdit::textChanged, this, [this] { update_tooltip(); });
    // The base constructor set the text before the connection existed, so the first tooltip needs
    // its own call.
    update_tooltip();
}

// With contents 100 pixels wide and no text margins, 96 remain: a text of 96 pixels fits, one of
// 97 is cut.
QRect alias_line_edit::text_area() const {
    QStyleOptionFrame option;
    initStyleOption(&option);
    const QRect contents = style()->subElementRect(QStyle::SE_LineEditContents, &option, this);
    return contents.marginsRemoved(textMargins()).adjusted(line_edit_margin, 0, -line_edit_margin, 0);
}

bool alias_line_edit::text_cut() const { return fontMetrics().horizontalAdvance(text()) > text_area().width(); }

void alias_line_edit::update_tooltip() {
    const QString tip = text_cut() ? plain_tooltip(text()) : QString();
    if (toolTip() != tip) setToolTip(tip);
}

void alias_line_edit::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    // Waits for the next event-loop turn, since the mouse press that brought the focus is handled
    // after this event and would clear a selection made now.
    QTimer::singleShot(0, this, [this] { selectAll(); });
}

void alias_line_edit::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    // Moving the cursor shows the text's start again but drops the selection, which a context
    // menu's copy or cut still needs.
    if (event->reason() != Qt::PopupFocusReason) setCursorPosition(0);
}

void alias_line_edit::resizeEvent(QResizeEvent* event) {
    QLineEdit::resizeEvent(event);
    update_tooltip();
}

void alias_line_edit::changeEvent(QEvent* event) {
    QLineEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) update_tooltip();
}

void alias_line_edit::paintEvent(QPaintEvent* event) {
    // The painting below draws no cursor or selection, so a focused field is left to the base
    // class.
    if (hasFocus() || !text_cut()) {
        QLineEdit::paintEvent(event);
        return;
    }
    // The field as the style draws it, then its text cut to fit with an ellipsis,
    // on the line where a line edit puts its text.
    QPainter painter(this);
    QStyleOptionFrame option;
    initStyleOption(&option);
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, this);
    const QRect contents =
        style()->subElementRect(QStyle::SE_LineEditContents, &option, this).marginsRemoved(textMargins());
    // Set only after the panel is drawn, or the frame would be clipped too.
    painter.setClipRect(contents);
    const QFontMetrics metrics = fontMetrics();
    const QRect area = text_area();
    const QString shown = metrics.elidedText(text(), Qt::ElideRight, area.width());
    const int line_height = std::max(metrics.boundingRect(shown).height(), metrics.height());
    // An odd remainder rounds up: 5 spare pixels put 3 above the text, 4 put 2.
    const int top = contents.y() + (contents.height() - line_height + 1) / 2;
    painter.setFont(font());
    painter.setPen(palette().color(QPalette::Text));
    painter.drawText(QRect(area.x(), top, area.width(), line_height), Qt::AlignLeft | Qt::AlignTop, shown);
}

}  // namespace sorvik::view::ui
