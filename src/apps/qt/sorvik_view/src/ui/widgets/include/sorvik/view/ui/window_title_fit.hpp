#pragma once
// Room for a dialog's whole title: a window manager cuts a title that is
// wider than its title bar, and a small dialog's own content may be narrower
// than its title.

class QWidget;

namespace sorvik::view::ui {

// The width a window needs for its title bar to show the whole title: the
// title in a bold font of the window's size, and room for the icon and
// buttons a window manager puts beside it.
int window_title_width(const QWidget& window);

// Widens the window's minimum to window_title_width (never narrows it), so
// that the title shows whole; call again after the title changes.
void fit_window_title(QWidget& window);

}  // namespace sorvik::view::ui
