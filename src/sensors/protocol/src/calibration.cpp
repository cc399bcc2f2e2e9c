/*
 * Fits a curve y = c0 + c1*x + c2*x*x through the set calibration points and applies it to
 * readings. The number of set points picks the degree: none gives the identity, one an offset, two
 * a line and three a parabola. apply_calibration refits on each call, while fitted_calibration
 * fits once on construction and reuses the result. Both return error readings, and readings whose
 * fit is not finite, unchanged.
 */
#include "sorvik/protocol/calibration.hpp"

#include <cmath>

#include "protocol_log.hpp"

namespace sorvik::protocol {

namespace {
constexpr double epsilon = 1e-6;

bool finite(const calibration_coefficients& c) noexcept {
    return std::isfinite(c.c0) && std::isfinite(c.c1) && std::isfinite(c.c2);
}
}  // namespace

// Returns the count of set points, now at the front in their old order. Set, unset, set becomes
// set, set, unset and returns 2.
std::uint8_t partition_valid_points(point_array& points) {
    // Stable compaction in place: std::stable_partition would take a heap buffer on every reading.
    std::size_t n = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (points[i].is_set()) {
            if (i != n) points[n] = points[i];
            ++n;
        }
    }
    for (std::size_t i = n; i < points.size(); ++i) points[i].reset();
    return static_cast<std::uint8_t>(n);
}

std::uint8_t fit_calibration(const point_array& points, double& c0, double& c1, double& c2) {
    // Packs a copy, so the caller's points keep their slots.
    point_array p = points;
    const std::uint8_t n = partition_valid_points(p);
    switch (n) {
    case 0:
        c0 = 0.0;
        c1 = 1.0;
        c2 = 0.0;
        break;
    case 1:
        // One point shifts the reading: x 20 and y 21.5 give c0 = 1.5.
        c0 = p[0].y - p[0].x;
        c1 = 1.0;
        c2 = 0.0;
        if (std::fabs(c0) <= epsilon) {
            SORVIK_LOG_WARNING("Calibration with 1 point: a is approximately zero: {} with epsilon 1e-6", c0);
        }
        break;
    case 2: {
        const double x0 = p[0].x, y0 = p[0].y, x1 = p[1].x, y1 = p[1].y;
        if (std::fabs(x1 - x0) <= epsilon) {
            SORVIK_LOG_WARNING("Calibration with 2 points: x1 and x0 are nearly identical with epsilon 1e-6");
        }
        // The warning does not stop the fit. Equal x values divide by zero, and the infinity or
        // NaN is caught later by finite().
        const double s = (y1 - y0) / (x1 - x0);
        c0 = y0 - x0 * s;
        c1 = s;
        c2 = 0.0;
        break;
    }
    default: {
        const double x0 = p[0].x, y0 = p[0].y, x1 = p[1].x, y1 = p[1].y, x2 = p[2].x, y2 = p[2].y;
        // Zero when two x values coincide. Points (0,0), (1,1), (2,4) give d = -2 and the
        // coefficients 0, 0, 1.
        const double d = ((x0 - x2) * (x0 - x1)) * (x1 - x2);
        if (std::fabs(d) <= epsilon) {
            SORVIK_LOG_WARNING("Calibration with 3 points: denom is approximately zero with epsilon 1e-6");
        }
        const double r = 1.0 / d;
        c0 = (y0 * (x1 * x2) * (x1 - x2) + y1 * (x0 * x2) * (x2 - x0) + y2 * (x0 * x1) * (x0 - x1)) * r;
        c1 = (x2 * x2 * (y1 - y0) + x1 * x1 * (y0 - y2) + x0 * x0 * (y2 - y1)) * (-r);
        c2 = ((y1 - y0) * x2 + (y0 - y2) * x1 + (y2 - y1) * x0) * r;
        break;
    }
    }
    return n;
}

calibration_coefficients fit_calibration(const point_array& points) {
    calibration_coefficients c;
    fit_calibration(points, c.c0, c.c1, c.c2);
    return c;
}

namespace {
quantity corrected(const quantity& q, const calibration_coefficients& c) noexcept {
    const double x = q.to_double();
    return quantity(q.unit, static_cast<float>((c.c2 * x + c.c1) * x + c.c0));
}
}  // namespace

quantity apply_calibration(const quantity& q, const point_array& points) {
    if (q.is_error()) return q;
    const calibration_coefficients c = fit_calibration(points);
    // Degenerate point sets (two equal x) give no usable correction: keep the reading as it is
    // rather than publishing a non-finite value.
    if (!finite(c)) return q;
    return corrected(q, c);
}

// usable_ is computed from coefficients_, so the class must declare coefficients_ first.
fitted_calibration::fitted_calibration(const point_array& points)
    : points_(points), coefficients_(fit_calibration(points)), usable_(finite(coefficients_)) {
    if (!usable_) SORVIK_LOG_WARNING("Calibration points give no finite correction: readings stay uncalibrated");
}

quantity fitted_calibration::apply(const quantity& q) const noexcept {
    if (q.is_error() || !usable_) return q;
    return corrected(q, coefficients_);
}

}  // namespace sorvik::protocol
