/*
 * Decides what the window-length box shows and turns its input back into whole seconds. The box is
 * editable only in live view without X autoscaling; otherwise it reports the visible width in a
 * fitting unit.
 */
#include "sorvik/view/ui/graph/window_field.hpp"

#include "panel_texts.hpp"

#include <algorithm>
#include <cmath>

namespace sorvik::view::ui::graph {

window_box_state window_box_for(bool live_view, bool auto_scale_x, int live_window_secs, double x_min, double x_max) {
    window_box_state s;
    if (live_view && !auto_scale_x) {
        s.enabled = true;
        s.decimals = 0;
        s.tooltip = tr_panel("Duration of the X window shown in play mode (editable)");
        s.suffix = tr_panel(" s");
        s.value = live_window_secs;
        return s;
    }
    s.enabled = false;
    s.tooltip = tr_panel("Current width of the visible X range (read-only)");
    // The range is in milliseconds: a width of 5,400,000 is 5400 s and shows as 1.50 h.
    const double w = (x_max - x_min) / 1000.0;
    if (w >= 86400.0) {
        s.decimals = 2;
        s.suffix = tr_panel(" d");
        s.value = w / 86400.0;
    } else if (w >= 3600.0) {
        s.decimals = 2;
        s.suffix = tr_panel(" h");
        s.value = w / 3600.0;
    } else if (w >= 60.0) {
        s.decimals = 2;
        s.suffix = tr_panel(" min");
        s.value = w / 60.0;
    } else {
        s.decimals = 0;
        s.suffix = tr_panel(" s");
        // Widths under a second show as 1 s.
        s.value = std::max(w, 1.0);
    }
    return s;
}

int live_window_from_box(double val) {
    if (!std::isfinite(val)) {
        return 1;
    }
    // Clamping to 30 days before rounding keeps the cast to int in range; 0.4 becomes 1.
    const double clamped = std::clamp(val, 1.0, 2'592'000.0);
    return std::max(1, static_cast<int>(std::lround(clamped)));
}

}  // namespace sorvik::view::ui::graph
