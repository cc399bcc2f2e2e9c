#pragma once
// The Window field below the plot: what it shows for the view, and the live
// window it gives.

#include <QString>

namespace sorvik::view::ui::graph {

// The window box below the plot.
struct window_box_state {
    bool enabled = true;
    int decimals = 0;
    QString suffix;
    double value = 0.0;
    QString tooltip;
    bool operator==(const window_box_state&) const = default;
};
window_box_state window_box_for(bool live_view, bool auto_scale_x, int live_window_secs, double x_min, double x_max);

// Live window seconds from the window box: nearest integer, halves away
// from zero, within 1 .. 2,592,000.
int live_window_from_box(double val);

}  // namespace sorvik::view::ui::graph
