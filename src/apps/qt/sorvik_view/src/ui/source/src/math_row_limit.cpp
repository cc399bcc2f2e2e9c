#include "sorvik/view/ui/math_row_limit.hpp"

#include <QCoreApplication>
#include <QPushButton>

namespace sorvik::view::ui {

namespace {
QString tr_card(const char* text) { return QCoreApplication::translate("sorvik::view::ui::math_card", text); }
}  // namespace

math_row_limit_note::math_row_limit_note(int limit_, QPushButton* add, QWidget* parent)
    : QLabel(parent), limit(limit_), add_button(add) {
    setObjectName(QStringLiteral("math_row_limit_note"));
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    if (add != nullptr) add_tooltip = add->toolTip();
    hide();
}

QString math_row_limit_note::text_for(int limit, int rows, int left_in_file) {
    QStringList parts;
    if (left_in_file > 0) {
        parts << tr_card("The settings hold %1 more math channels than the %2 this program handles: they are not "
                         "loaded, and stay in the settings file untouched.")
                     .arg(left_in_file)
                     .arg(limit);
    }
    if (rows >= limit) {
        parts << tr_card("%1 math channels are the most there can be: delete one to add another.").arg(limit);
    }
    return parts.join(QLatin1Char(' '));
}

void math_row_limit_note::set_counts(int rows, int left_in_file) {
    const QString text = text_for(limit, rows, left_in_file);
    if (text != this->text()) setText(text);
    setVisible(!text.isEmpty());
    if (add_button == nullptr) return;
    const bool full = rows >= limit;
    const QString why = full ? text_for(limit, rows, 0) : QString();
    add_button->setToolTip(full ? why : add_tooltip);
    add_button->setAccessibleDescription(why);
}

}  // namespace sorvik::view::ui
