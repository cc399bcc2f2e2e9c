#include "sorvik/view/ui/graph/view_range.hpp"

#include <algorithm>
#include <cmath>

namespace sorvik::view::ui::graph {

std::optional<axis_range> x_range_candidate(double a, double b) {
    if (!std::isfinite(a) || !std::isfinite(b)) {
        return std::nullopt;
    }
    const double w = b - a;
    if (!(w <= 1e13) || !(w >= 1.0)) {
        return std::nullopt;
    }
    return axis_range{a, b};
}

std::optional<axis_range> y_range_candidate(double lo, double hi, bool log_y) {
    if (log_y) {
        lo = std::max(lo, 1e-10);
        hi = std::max(hi, lo * 1.0001);
    }
    if (!std::isfinite(lo) || !std::isfinite(hi)) {
        return std::nullopt;
    }
    const double need = std::max(0.001, std::max(std::abs(lo), std::abs(hi))) * 1e-9;
    if (!(hi - lo >= need)) {
        return std::nullopt;
    }
    // What the axis would refuse must not be taken as applied.
    if (!(std::abs(lo) < axis_limit && std::abs(hi) < axis_limit && hi - lo < axis_limit && hi - lo > axis_min_span)) {
        return std::nullopt;
    }
    return axis_range{lo, hi};
}

axis_range y_fit(bool log_y, double data_min, double data_max) {
    data_min = std::clamp(data_min, -value_limit, value_limit);
    data_max = std::clamp(data_max, -value_limit, value_limit);
    if (log_y) {
        return {std::max(data_min * 0.5, 1e-10), data_max * 2.0};
    }
    // Flat data gets a margin of 1, or more where 1 is below the axis' resolution.
    const double pad = data_min < data_max ? 0.1 * (data_max - data_min) : std::max(1.0, 1e-6 * std::abs(data_min));
    return {data_min - pad, data_max + pad};
}

std::optional<axis_range> y_autoscale(bool log_y, double data_min, double data_max, axis_range current) {
    const axis_range fit = y_fit(log_y, data_min, data_max);
    if (log_y) {
        const bool grow = fit.lo < current.lo || current.hi < fit.hi;
        const bool shrink = current.lo > 0.0 && current.hi > 0.0 &&
                            std::log10(current.hi / current.lo) > 2.0 * std::log10(fit.hi / fit.lo);
        if (grow || shrink) {
            return fit;
        }
        return std::nullopt;
    }
    const double span = current.hi - current.lo;
    if (fit.lo < current.lo || fit.hi > current.hi || (span > 0.0 && fit.hi - fit.lo < span / 2.0)) {
        return fit;
    }
    return std::nullopt;
}

axis_range zoom_x(axis_range current, double fx, double factor) {
    fx = std::clamp(fx, 0.0, 1.0);
    const double span = current.hi - current.lo;
    const double lo = current.lo + fx * span * (1.0 - factor);
    return axis_range{lo, lo + span * factor};
}

axis_range zoom_y(axis_range current, double fy, double factor, bool log_y) {
    fy = std::clamp(fy, 0.0, 1.0);
    const double lo = log_y ? std::log10(current.lo) : current.lo;
    const double hi = log_y ? std::log10(current.hi) : current.hi;
    const double span = hi - lo;
    const double anchor = hi - fy * span;
    const double new_hi = anchor + fy * factor * span;
    const double new_lo = new_hi - factor * span;
    if (log_y) {
        return axis_range{std::pow(10.0, new_lo), std::pow(10.0, new_hi)};
    }
    return axis_range{new_lo, new_hi};
}

axis_range pan_y(axis_range at_press, double dy, double h, bool log_y) {
    if (log_y) {
        const double f = std::log10(at_press.lo);
        const double g = std::log10(at_press.hi);
        const double s = dy * (g - f) / h;
        return axis_range{std::pow(10.0, f + s), std::pow(10.0, g + s)};
    }
    const double s = dy * (at_press.hi - at_press.lo) / h;
    return axis_range{at_press.lo + s, at_press.hi + s};
}

namespace {

// The span a zoom by `factor` gives `span`, kept within [narrowest, widest]:
// a step in stops at the narrowest, a step out at the widest, and a span
// already past a bound does not move further past it.
double bounded_span(double span, double factor, double narrowest, double widest) {
    const double next = span * factor;
    if (factor < 1.0) {
        return std::min(span, std::max(next, narrowest));
    }
    return std::max(span, std::min(next, widest));
}

}  // namespace

std::optional<axis_range> zoom_x_within(axis_range current, double fx, double factor, double longest_ms) {
    const double span = current.hi - current.lo;
    const double next = bounded_span(span, factor, min_zoom_span_ms, longest_ms);
    if (!(span > 0.0) || next == span) {
        return std::nullopt;
    }
    return zoom_x(current, fx, next / span);
}

std::optional<axis_range> zoom_y_within(axis_range current, double fy, double factor, bool log_y, axis_range fit,
                                        int rows) {
    const auto span_of = [log_y](axis_range r) { return log_y ? std::log10(r.hi / r.lo) : r.hi - r.lo; };
    const double span = span_of(current);
    // Linear ticks carry six significant digits: a span narrower than this
    // share of the largest value in view no longer has ticks told apart. On
    // a log axis the axis's own limits bound the zoom in.
    const double narrowest =
        log_y ? 0.0 : std::max(std::abs(current.lo), std::abs(current.hi)) * min_zoom_span_relative;
    const double widest = span_of(fit) * std::max(rows, zoom_out_rows) / zoom_out_rows;
    const double next = bounded_span(span, factor, narrowest, widest);
    if (!(span > 0.0) || !std::isfinite(next) || next == span) {
        return std::nullopt;
    }
    return zoom_y(current, fy, next / span, log_y);
}

}  // namespace sorvik::view::ui::graph
