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

std::optional<axis_range> y_autoscale(bool log_y, double data_min, double data_max, axis_range current) {
    data_min = std::clamp(data_min, -value_limit, value_limit);
    data_max = std::clamp(data_max, -value_limit, value_limit);
    if (log_y) {
        const double lo = std::max(data_min * 0.5, 1e-10);
        const double hi = data_max * 2.0;
        const bool grow = lo < current.lo || current.hi < hi;
        const bool shrink =
            current.lo > 0.0 && current.hi > 0.0 && std::log10(current.hi / current.lo) > 2.0 * std::log10(hi / lo);
        if (grow || shrink) {
            return axis_range{lo, hi};
        }
        return std::nullopt;
    }
    // Flat data gets a margin of 1, or more where 1 is below the axis' resolution.
    const double pad = data_min < data_max ? 0.1 * (data_max - data_min) : std::max(1.0, 1e-6 * std::abs(data_min));
    const double lo = data_min - pad;
    const double hi = data_max + pad;
    const double span = current.hi - current.lo;
    if (lo < current.lo || hi > current.hi || (span > 0.0 && hi - lo < span / 2.0)) {
        return axis_range{lo, hi};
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

}  // namespace sorvik::view::ui::graph
