#pragma once
// Icons loaded once per run and shared by every widget that shows them.

#include <QIcon>
#include <QString>

namespace sorvik::view::ui {

// The icon of an SVG file (a mark_icon: its accent shaded to stand out from
// the buttons of the theme in force), made the first time it is asked for and kept
// until the application ends. Each icon made from a file reads and parses it
// and draws each size of it anew; rows that each show the same icon take this
// one, drawn once. Without an application, a new icon each time.
QIcon shared_icon(const QString& path);

}  // namespace sorvik::view::ui
