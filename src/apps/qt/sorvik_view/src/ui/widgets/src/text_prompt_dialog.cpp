/*
 * Asks for one line of text, with OK enabled only while the text holds more than white space. The
 * button is set once from the starting text, because the change signal is connected after that
 * text is in place, and then follows each edit. text() trims in the same way, so what OK accepts
 * is not empty.
 */
#include "sorvik/view/ui/text_prompt_dialog.hpp"
#include "sorvik/view/ui/window_title_fit.hpp"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace sorvik::view::ui {

text_prompt_dialog::text_prompt_dialog(const QString& title, const QString& label, const QString& text, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(title);

    edit = new QLineEdit(text, this);
    // Typing replaces the old text.
    edit->selectAll();

    buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
    ok->setEnabled(!text.trimmed().isEmpty());
    connect(edit, &QLineEdit::textChanged, this,
            [ok](const QString& now) { ok->setEnabled(!now.trimmed().isEmpty()); });
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    auto* caption = new QLabel(label, this);
    // Makes a mnemonic in the label, such as "&Name", move the focus to the field.
    caption->setBuddy(edit);
    layout->addWidget(caption);
    layout->addWidget(edit);
    layout->addWidget(buttons);
    fit_window_title(*this);
}

QString text_prompt_dialog::text() const { return edit->text().trimmed(); }

}  // namespace sorvik::view::ui
