// Timestamps of the timed value document on both sides of the epoch.

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sorvik/protocol/definitions.hpp"

namespace sorvik::protocol {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

TEST(ValueDocumentTime, UtcWithMillisecondsFloored) {
    const quantity q(units::celsius, 1.5f);
    EXPECT_EQ(quantity_to_json(q, system_clock::time_point{})["timestamp"], "1970-01-01T00:00:00.000Z");
    // Floored, not rounded: 999.9 ms is still .999.
    const auto late = system_clock::time_point{} + std::chrono::microseconds(1709643789999900);
    EXPECT_EQ(quantity_to_json(q, late)["timestamp"], "2024-03-05T13:03:09.999Z");
    // One millisecond before the epoch belongs to the last second of 1969.
    EXPECT_EQ(quantity_to_json(q, system_clock::time_point{} - milliseconds(1))["timestamp"],
              "1969-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace sorvik::protocol
