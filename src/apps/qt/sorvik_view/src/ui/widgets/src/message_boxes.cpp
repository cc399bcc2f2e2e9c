/*
 * Shows question and information boxes through replaceable functions: a call goes to the function
 * set for its kind if there is one, and otherwise to the static QMessageBox call, which blocks
 * until the user answers. A set function gets the same arguments, and what it returns is passed on
 * as the answer.
 */
#include "sorvik/view/ui/message_boxes.hpp"

namespace sorvik::view::ui::message_boxes {

namespace {

// A function-local static is built on first use, so a setter may run during static initialisation
// too.
box_function& question_override() {
    static box_function f;
    return f;
}

box_function& information_override() {
    static box_function f;
    return f;
}

}  // namespace

QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                     QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button) {
    if (question_override()) return question_override()(parent, title, text, buttons, default_button);
    return QMessageBox::question(parent, title, text, buttons, default_button);
}

QMessageBox::StandardButton information(QWidget* parent, const QString& title, const QString& text,
                                        QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton default_button) {
    if (information_override()) {
        return information_override()(parent, title, text, buttons, default_button);
    }
    return QMessageBox::information(parent, title, text, buttons, default_button);
}

// Passing an empty function brings the QMessageBox call back.
void set_question(box_function f) { question_override() = std::move(f); }

void set_information(box_function f) { information_override() = std::move(f); }

}  // namespace sorvik::view::ui::message_boxes
