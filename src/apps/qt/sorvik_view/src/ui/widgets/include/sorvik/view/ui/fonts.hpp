#pragma once
// Font families shared by the views.

#include <QString>

namespace sorvik::view::ui {

// The embedded monospaced family of every number font of the views.
extern const QString mono_font_family;

}  // namespace sorvik::view::ui
