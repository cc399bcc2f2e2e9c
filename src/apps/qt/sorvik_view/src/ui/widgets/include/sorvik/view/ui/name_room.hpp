#pragma once
// The room a channel's or a device's name takes where a menu entry or a
// line of a dialog quotes it: an alias may be any length, and the menu or
// the dialog stays well inside the screen. The name is cut at its end; where
// it was cut, the whole name goes with it (a tooltip, a status tip).

#include <QString>

class QFont;
class QScreen;

namespace sorvik::view::ui {

// The width a quoted name may take in font on screen (null: no screen known):
// at most 40 average characters, and at most a third of the screen's width.
int name_room(const QFont& font, const QScreen* screen);

// name cut at its end with an ellipsis to room in font; whole if it fits.
QString fit_name(const QString& name, const QFont& font, int room);

}  // namespace sorvik::view::ui
