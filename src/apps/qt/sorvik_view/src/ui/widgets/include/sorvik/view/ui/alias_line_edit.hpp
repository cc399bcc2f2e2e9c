#pragma once
// The alias field of a channel row: monospaced, shows the beginning of a long
// alias and selects everything when it gains focus.

#include <QLineEdit>

namespace sorvik::view::ui {

class alias_line_edit : public QLineEdit {
public:
    alias_line_edit(const QString& text, QWidget* parent = nullptr);

protected:
    void focusInEvent(QFocusEvent* event) override;
    // Leaving the field returns to the start of the alias, which names it best.
    void focusOutEvent(QFocusEvent* event) override;
};

}  // namespace sorvik::view::ui
