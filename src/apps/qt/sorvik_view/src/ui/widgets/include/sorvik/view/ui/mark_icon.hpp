#pragma once
// Icons whose marks stand out from the buttons they are drawn on. The icon
// files draw in the accent colour, which reads on the dark theme's buttons
// but stands only about 2.2:1 against the light theme's: an icon of this kind
// draws its accent in the shade nearest to it that stands 3:1 against the
// button and window colours of the application's palette at the time it is
// drawn, so it follows a change of theme. Any other colour of the file is
// drawn as it is.

#include <QColor>
#include <QIcon>
#include <QPalette>
#include <QString>

namespace sorvik::view::ui {

// The icon of an SVG file, drawn so (a null icon when the file cannot be read).
QIcon mark_icon(const QString& svg_path);

// The colour the accent of such an icon takes on `palette`.
QColor mark_icon_colour(const QPalette& palette);

}  // namespace sorvik::view::ui
