#pragma once
// The ranges the plot's axes show: the rules a range must meet, auto scale Y,
// and the arithmetic of zoom and pan.

#include <cfloat>
#include <optional>

namespace sorvik::view::ui::graph {

struct axis_range {
    double lo = 0.0;
    double hi = 0.0;
    bool operator==(const axis_range&) const = default;
};

// The plot's axes take no bound and no span of this magnitude or more (the
// plot silently keeps its old range), nor a span of axis_min_span or less.
inline constexpr double axis_limit = 1e250;
inline constexpr double axis_min_span = 1e-280;
// Auto scale Y follows values up to this magnitude; beyond it the axis stops
// there (with its margin still inside axis_limit) and the curve is clipped.
inline constexpr double value_limit = 1e249;

// X range rule: finite, at least 1 ms and at most 1e13 ms wide.
std::optional<axis_range> x_range_candidate(double a, double b);
// Y range rule, with the log limits applied first while Log Y is on; only
// ranges the plot's axis takes (bounds and span below axis_limit).
std::optional<axis_range> y_range_candidate(double lo, double hi, bool log_y);

// Auto scale Y with hysteresis: the new range when the axis must change.
// Data beyond +-value_limit counts as at the limit.
std::optional<axis_range> y_autoscale(bool log_y, double data_min, double data_max, axis_range current);

// Zoom: factor < 1 zooms in; fx / fy are the pointer's place (0..1, fy from the top).
axis_range zoom_x(axis_range current, double fx, double factor);
axis_range zoom_y(axis_range current, double fy, double factor, bool log_y);
// Drag of the Y axis by dy pixels over a canvas of height h, from the range at the press.
axis_range pan_y(axis_range at_press, double dy, double h, bool log_y);

}  // namespace sorvik::view::ui::graph
