#include "sorvik/view/ui/source_boxes.hpp"

#include <QMessageBox>

namespace sorvik::view::ui::source_boxes {

namespace {

warning_function& warning_hook() {
    static warning_function f;
    return f;
}

confirm_function& confirm_hook() {
    static confirm_function f;
    return f;
}

}  // namespace

void warning(QWidget* parent, const QString& title, const QString& text) {
    if (warning_hook()) {
        warning_hook()(parent, title, text);
        return;
    }
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

bool confirm(QWidget* parent, const QString& title, const QString& text) {
    if (confirm_hook()) return confirm_hook()(parent, title, text);
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(QMessageBox::No);
    box.setTextFormat(Qt::PlainText);
    return box.exec() == QMessageBox::Yes;
}

void set_warning(warning_function f) { warning_hook() = std::move(f); }

void set_confirm(confirm_function f) { confirm_hook() = std::move(f); }

}  // namespace sorvik::view::ui::source_boxes
