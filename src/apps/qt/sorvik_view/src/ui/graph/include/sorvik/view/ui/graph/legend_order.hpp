#pragma once
// The order of the legend's entries.

#include <QString>

namespace sorvik::view::ui::graph {

// Legend order: device channels before math channels, then by serial, then by id.
bool legend_less(bool a_math, const QString& a_serial, const QString& a_id, bool b_math, const QString& b_serial,
                 const QString& b_id);

}  // namespace sorvik::view::ui::graph
