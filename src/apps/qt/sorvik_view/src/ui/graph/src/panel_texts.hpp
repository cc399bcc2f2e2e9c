#pragma once
// The panel's texts made outside its class, translated in its context.

#include <QCoreApplication>
#include <QString>

namespace sorvik::view::ui::graph {

inline QString tr_panel(const char* text) { return QCoreApplication::translate("sorvik::view::ui::graph_panel", text); }

}  // namespace sorvik::view::ui::graph
