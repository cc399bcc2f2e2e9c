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

}  // namespace sorvik::protocol
