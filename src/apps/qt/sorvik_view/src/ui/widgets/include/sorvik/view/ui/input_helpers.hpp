#pragma once
// Input conveniences for number and text fields: select everything when the
// field gains focus, and never leave text selected after a value change.

class QDoubleSpinBox;
class QSpinBox;
class QWidget;

namespace sorvik::view::ui {

// On every focus-in, selects the whole text of the widget's first line edit
// (the widget itself or a descendant).
void install_focus_select_all(QWidget* widget);

// After each value change, deselects the spin box's text.
void clear_selection_on_change(QSpinBox* spin);
void clear_selection_on_change_double(QDoubleSpinBox* spin);

}  // namespace sorvik::view::ui
