#pragma once
// Labels whose text the mouse can select, made selectable when first needed.

class QLabel;

namespace sorvik::view::ui {

// The label's text becomes selectable with the mouse once the pointer first
// enters it: a selectable label keeps a text document of its own, which costs
// far more to make, measure and draw than the label, in every row of a table.
// The pointer has to enter a label before it can select in it, so nothing the
// user can do changes.
void select_on_first_hover(QLabel* label);

}  // namespace sorvik::view::ui
