#pragma once
// What a screen reader hears for a combo box. Qt's own accessible interface
// of QComboBox on Linux gives the current item as the box's name (the row and
// field a "°C" belongs to are lost), whatever name the code set. Once
// installed, a combo box with an accessible name of its own is named by it,
// and its current item is its value; one without keeps Qt's behaviour.

namespace sorvik::view::ui {

// Installs the accessible interface for combo boxes, once for the process;
// later calls do nothing. GUI thread, with the application made.
void install_accessible_names();

}  // namespace sorvik::view::ui
