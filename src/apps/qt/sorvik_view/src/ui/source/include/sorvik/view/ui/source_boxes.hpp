#pragma once
// The warning and confirmation boxes of the source cards' dialogs go through
// here, so that tests can answer them without a person.

#include <functional>

#include <QString>

class QWidget;

namespace sorvik::view::ui::source_boxes {

using warning_function = std::function<void(QWidget* parent, const QString& title, const QString& text)>;
using confirm_function = std::function<bool(QWidget* parent, const QString& title, const QString& text)>;

// A modal warning box with an OK button.
void warning(QWidget* parent, const QString& title, const QString& text);
// A modal Yes/No question; true for Yes. No is the default answer.
bool confirm(QWidget* parent, const QString& title, const QString& text);

// Replace the real boxes (GUI thread only); an empty function restores them.
void set_warning(warning_function f);
void set_confirm(confirm_function f);

}  // namespace sorvik::view::ui::source_boxes
