#pragma once
// The alias field of a channel row: monospaced, shows the beginning of a long
// alias and selects everything when it gains focus. Where the field is too
// narrow for its alias, it shows the alias cut with an ellipsis while it does
// not have the focus, and the whole alias in its tooltip; editing shows and
// scrolls the whole text as any line edit does.

#include <QLineEdit>

namespace sorvik::view::ui {

class alias_line_edit : public QLineEdit {
public:
    alias_line_edit(const QString& text, QWidget* parent = nullptr);

    // The alias does not fit the field: it is shown cut while the field has no focus.
    bool text_cut() const;

protected:
    void focusInEvent(QFocusEvent* event) override;
    // Leaving the field returns to the start of the alias, which names it best.
    void focusOutEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The part of the field the text is drawn in.
    QRect text_area() const;
    void update_tooltip();
};

}  // namespace sorvik::view::ui
