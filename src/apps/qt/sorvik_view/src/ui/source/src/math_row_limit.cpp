#include "sorvik/view/ui/math_row_limit.hpp"

#include <algorithm>

#include <QBoxLayout>
#include <QCoreApplication>
#include <QPushButton>
#include <QTimer>

#include "sorvik/view/ui/math_card.hpp"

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
        parts << tr_card(
                     "The settings hold %1 more math channels than the %2 this program handles: they are not "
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

math_row_limit_note* watch_row_limit(math_card& card, QWidget* footer, int left_in_file) {
    auto* note = new math_row_limit_note(math_card::max_channels, card.add(), footer);
    if (auto* row = qobject_cast<QBoxLayout*>(footer->layout())) {
        row->insertWidget(std::max(0, row->count() - 1), note, 1);  // before the row's stretch
    }
    QObject::connect(&card, &math_card::math_channel_defs_changed, note,
                     [note, left_in_file](const QList<core::math_channel_def>& defs) {
                         note->set_counts(static_cast<int>(defs.size()), left_in_file);
                     });
    // The stored rows are read after this: counted once the card is made.
    note->set_counts(0, left_in_file);
    QTimer::singleShot(
        0, note, [note, &card, left_in_file] { note->set_counts(static_cast<int>(card.defs().size()), left_in_file); });
    return note;
}

}  // namespace sorvik::view::ui
