#pragma once
// The message boxes of the views go through these two calls, so that tests
// can answer them without a person.

#include <functional>

#include <QMessageBox>
#include <QString>

namespace sorvik::view::ui::message_boxes {

using box_function = std::function<QMessageBox::StandardButton(
    QWidget* parent, const QString& title, const QString& text, QMessageBox::StandardButtons buttons,
    QMessageBox::StandardButton default_button)>;

// QMessageBox::question unless a test installed its own answer.
QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                     QMessageBox::StandardButtons buttons,
                                     QMessageBox::StandardButton default_button = QMessageBox::NoButton);

// QMessageBox::information unless a test installed its own answer.
QMessageBox::StandardButton information(QWidget* parent, const QString& title, const QString& text,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                        QMessageBox::StandardButton default_button = QMessageBox::NoButton);

// Replace the real boxes (GUI thread only); an empty function restores them.
void set_question(box_function f);
void set_information(box_function f);

}  // namespace sorvik::view::ui::message_boxes
