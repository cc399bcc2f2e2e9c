#pragma once
// The reference page of the math expression language, in a modal dialog.

#include <QString>

class QDialog;
class QPalette;
class QWidget;

namespace sorvik::view::core {
class theme;
}

namespace sorvik::view::ui {

// The page's HTML with the code background and value font filled in.
QString math_channel_help_html(const QPalette& palette, const core::theme* theme);

// Builds the dialog (a child of parent, deleted when closed) without running it.
QDialog* make_math_channel_help(QWidget* parent, const core::theme* theme);

// Builds the dialog and runs it modally.
void show_math_channel_help(QWidget* parent, const core::theme* theme);

}  // namespace sorvik::view::ui
