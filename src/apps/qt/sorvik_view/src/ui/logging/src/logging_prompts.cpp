/*
 * Shows the logging message boxes and file pickers through free functions, each of which can be
 * replaced at run time. A call first looks at its own override slot: if a callable is stored there
 * it gets the same arguments and its result is the answer, otherwise the Qt dialog opens and
 * blocks until the user closes it. The slots are shared by the whole process and have no lock, so
 * a replacement lasts until the next set call.
 */
#include "sorvik/view/ui/logging_prompts.hpp"

#include <QFileDialog>

namespace sorvik::view::ui::logging_prompts {

namespace {

// The function-local static is built on first use, so a setter may run during static
// initialisation of another source file.
critical_function& critical_override() {
    static critical_function f;
    return f;
}
question_function& question_override() {
    static question_function f;
    return f;
}
file_function& save_override() {
    static file_function f;
    return f;
}
file_function& open_override() {
    static file_function f;
    return f;
}

}  // namespace

void critical(QWidget* parent, const QString& title, const QString& text) {
    if (critical_override()) {
        critical_override()(parent, title, text);
        return;
    }
    QMessageBox::critical(parent, title, text, QMessageBox::Ok);
}

QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                     QMessageBox::StandardButton default_button) {
    if (question_override()) {
        return question_override()(parent, title, text, default_button);
    }
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, default_button);
}

QString save_file_name(QWidget* parent, const QString& caption, const QString& dir, const QString& filter) {
    if (save_override()) {
        return save_override()(parent, caption, dir, filter);
    }
    // DontConfirmOverwrite stops the dialog asking about an existing file, so a returned path may
    // name one; cancelling returns a null string.
    return QFileDialog::getSaveFileName(parent, caption, dir, filter, nullptr, QFileDialog::DontConfirmOverwrite);
}

QString open_file_name(QWidget* parent, const QString& caption, const QString& dir, const QString& filter) {
    if (open_override()) {
        return open_override()(parent, caption, dir, filter);
    }
    return QFileDialog::getOpenFileName(parent, caption, dir, filter);
}

// Storing an empty function brings the Qt dialog back, since the callers test the slot first.
void set_critical(critical_function f) { critical_override() = std::move(f); }
void set_question(question_function f) { question_override() = std::move(f); }
void set_save_file_name(file_function f) { save_override() = std::move(f); }
void set_open_file_name(file_function f) { open_override() = std::move(f); }

}  // namespace sorvik::view::ui::logging_prompts
