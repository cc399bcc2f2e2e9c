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

// The range auto scale Y shows values from data_min to data_max in: a tenth
// of their spread beyond each (flat data 1, or more where 1 is below the
// axis' resolution); on a log axis from half the lowest to twice the highest.
// Data beyond +-value_limit counts as at the limit.
axis_range y_fit(bool log_y, double data_min, double data_max);

// Auto scale Y with hysteresis: the new range (y_fit's) when the axis must change.
std::optional<axis_range> y_autoscale(bool log_y, double data_min, double data_max, axis_range current);

// Zoom: factor < 1 zooms in; fx / fy are the pointer's place (0..1, fy from the top).
axis_range zoom_x(axis_range current, double fx, double factor);
axis_range zoom_y(axis_range current, double fy, double factor, bool log_y);
// Drag of the Y axis by dy pixels over a canvas of height h, from the range at the press.
axis_range pan_y(axis_range at_press, double dy, double h, bool log_y);

// The narrowest time span a zoom reaches: the labels count milliseconds, and
// at up to eight ticks a step of whole milliseconds stays readable down to it.
inline constexpr double min_zoom_span_ms = 50.0;
// The narrowest value span a zoom of a linear axis reaches, relative to the
// largest value in view: tick labels carry six significant digits, and five
// ticks over this span are still told apart.
inline constexpr double min_zoom_span_relative = 1e-4;
// The fewest pixel rows the values in view keep when the values are zoomed out.
inline constexpr int zoom_out_rows = 10;

// The bounded zooms of the keys and the wheel: a zoom by `factor` that keeps
// the place under fx (0 left, 1 right) or fy (0 top, 1 bottom) where it is,
// its span kept between two bounds. A step past a bound stops at it; none
// when the span is at the bound already. The time axis goes from
// min_zoom_span_ms to `longest_ms` (the buffer's length). The value axis
// goes in to min_zoom_span_relative on a linear axis (the axis's own limits
// on a log one) and out to the span at which the values in view, shown as
// `fit` (see y_fit), would fill zoom_out_rows of the canvas's `rows` pixel
// rows: still a curve, not a flat line, with room to see where it lies.
std::optional<axis_range> zoom_x_within(axis_range current, double fx, double factor, double longest_ms);
std::optional<axis_range> zoom_y_within(axis_range current, double fy, double factor, bool log_y, axis_range fit,
                                        int rows);

}  // namespace sorvik::view::ui::graph
