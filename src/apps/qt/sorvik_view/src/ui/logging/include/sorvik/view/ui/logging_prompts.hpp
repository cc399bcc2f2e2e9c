#pragma once
// Message boxes and file dialogs of the Logging tab and the conversion dialog go
// through these calls, so that tests can answer them without a person.

#include <functional>

#include <QMessageBox>
#include <QString>

class QWidget;

namespace sorvik::view::ui::logging_prompts {

using critical_function = std::function<void(QWidget* parent, const QString& title, const QString& text)>;
using question_function = std::function<QMessageBox::StandardButton(
    QWidget* parent, const QString& title, const QString& text, QMessageBox::StandardButton default_button)>;
using file_function =
    std::function<QString(QWidget* parent, const QString& caption, const QString& dir, const QString& filter)>;

// QMessageBox::critical with an OK button.
void critical(QWidget* parent, const QString& title, const QString& text);
// QMessageBox::question with Yes and No; Enter answers `default_button`
// (No for a question whose Yes loses the user's data).
QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                     QMessageBox::StandardButton default_button = QMessageBox::Yes);
// QFileDialog::getSaveFileName without its own overwrite question: the caller
// completes the name first and checks the complete name.
QString save_file_name(QWidget* parent, const QString& caption, const QString& dir, const QString& filter);
// QFileDialog::getOpenFileName.
QString open_file_name(QWidget* parent, const QString& caption, const QString& dir, const QString& filter);

// Replace the real ones (GUI thread only); an empty function restores them.
void set_critical(critical_function f);
void set_question(question_function f);
void set_save_file_name(file_function f);
void set_open_file_name(file_function f);

}  // namespace sorvik::view::ui::logging_prompts
