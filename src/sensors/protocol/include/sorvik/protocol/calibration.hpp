#pragma once
// User calibration: up to three reference points give a correction polynomial.

#include <cstdint>

#include "sorvik/protocol/definitions.hpp"

namespace sorvik::protocol {

// y = c0 + c1*x + c2*x^2; the identity is (0, 1, 0).
struct calibration_coefficients {
    double c0 = 0.0;
    double c1 = 1.0;
    double c2 = 0.0;
};

// Moves the set points to the front (keeping their order), resets the rest; returns their number.
std::uint8_t partition_valid_points(point_array& points);
// The polynomial through the set points: offset, line or parabola.
calibration_coefficients fit_calibration(const point_array& points);
// The same, written into three doubles; returns the number of set points used.
std::uint8_t fit_calibration(const point_array& points, double& c0, double& c1, double& c2);
// The corrected reading as a float quantity in the reading's unit. Error quantities pass
// unchanged, and so does every reading when the points give no finite correction.
quantity apply_calibration(const quantity& q, const point_array& points);

// One channel's point set, fitted once. Readings apply the stored coefficients, so a point
// set that cannot be fitted is warned about once, when it is fitted, not on every reading.
class fitted_calibration {
public:
    fitted_calibration() = default;
    explicit fitted_calibration(const point_array& points);

    const point_array& points() const noexcept { return points_; }
    const calibration_coefficients& coefficients() const noexcept { return coefficients_; }
    // False when the points give no finite correction; readings then pass unchanged.
    bool usable() const noexcept { return usable_; }
    // The same result as apply_calibration(q, points()).
    quantity apply(const quantity& q) const noexcept;

private:
    point_array points_{};
    calibration_coefficients coefficients_{};
    bool usable_ = true;
};

}  // namespace sorvik::protocol
