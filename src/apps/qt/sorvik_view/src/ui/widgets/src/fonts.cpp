/*
 * Holds the family name of the monospaced font as a shared constant.
 */
#include "sorvik/view/ui/fonts.hpp"

namespace sorvik::view::ui {

const QString mono_font_family = QStringLiteral("Overpass Mono");

}  // namespace sorvik::view::ui
