/*
 * Runs the two checked functions on tables of values at, inside and beyond their limits, and
 * counts the captured warnings. Each group uses its own key so that the counts stay apart.
 */
#include "sorvik/view/duration_limits.hpp"

#include <gtest/gtest.h>

#include "sorvik/test_support/log_capture.hpp"

namespace {

using namespace std::chrono;
using sorvik::view::checked_ms;
using sorvik::view::checked_us;

TEST(duration_limits, clamps_and_warns_once_per_key) {
    sorvik::test_support::log_capture capture;
    // The set of warned keys lasts for the whole process, so it is cleared before counting.
    sorvik::view::reset_duration_warnings();
    struct row {
        long long in;
        long long out;
    };
    const row ms_rows[] = {
        {0, 1}, {1, 1}, {33, 33}, {4294967295LL, 2147483647LL}, {-5, 1}, {2147483647LL, 2147483647LL}};
    for (const auto& r : ms_rows) {
        EXPECT_EQ(checked_ms(milliseconds(r.in), "/a").count(), r.out) << r.in;
    }
    // 0, 4294967295 and -5 were out of range, yet the key gives one line.
    EXPECT_EQ(capture.count_containing("config value /a"), 1U);
    EXPECT_EQ(checked_ms(milliseconds(0), "/b").count(), 1);
    EXPECT_EQ(capture.count_containing("config value /b = 0 ms is out of range 1..2147483647 ms: using 1 ms"), 1U);

    const row us_rows[] = {{0, 0}, {1000000, 1000000}, {4294967295LL, 1000000}, {-1, 0}};
    for (const auto& r : us_rows) {
        EXPECT_EQ(checked_us(microseconds(r.in), "/u").count(), r.out) << r.in;
    }
    EXPECT_EQ(capture.count_containing("config value /u"), 1U);
}

}  // namespace
