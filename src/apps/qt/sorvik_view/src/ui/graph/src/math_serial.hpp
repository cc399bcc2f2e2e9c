#pragma once
// The serial the graph panel files math channels under: no device has it.

#include <QString>

namespace sorvik::view::ui {

inline const QString math_serial = QStringLiteral("__math__");

}  // namespace sorvik::view::ui
