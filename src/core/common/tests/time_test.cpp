/*
 * Checks the text forms of a time point: local and UTC, with and without milliseconds, and as a
 * count since the epoch. The fixture builds its inputs from UTC calendar fields and holds the
 * process in a fixed zone, so the expected local texts do not depend on the machine. Two tests
 * switch to another zone midway to show which forms follow it.
 */
#include "sorvik/common/time.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <sorvik/test_support/zone_override.hpp>

namespace {

namespace st = sorvik::common::timing;
using namespace std::chrono;

// Runs the tests in a fixed zone one hour ahead of UTC (no daylight saving).
class TimeTexts : public ::testing::Test {
protected:
    // The fields are read as UTC, so in the fixture's zone the local texts come out one hour later
    // than the numbers passed in.
    static st::time_point at(int y, int mo, int d, int h, int mi, int s, microseconds extra = {}) {
        return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + extra;
    }
    // POSIX zone strings count hours west of Greenwich as positive, so "UTC-1" is one hour ahead
    // of UTC.
    sorvik::test_support::zone_override zone_{"UTC-1"};
};

TEST_F(TimeTexts, Forms) {
    const auto t = at(2024, 3, 5, 13, 3, 9, milliseconds(45));
    EXPECT_EQ(st::format_local_iso(t), "2024-03-05T14:03:09");
    EXPECT_EQ(st::format_local_iso_ms(t), "2024-03-05T14:03:09.045");
    EXPECT_EQ(st::format_local_date_time(t), std::make_pair(std::string("2024-03-05"), std::string("14:03:09")));
    EXPECT_EQ(st::format_local_date_time_ms(t), std::make_pair(std::string("2024-03-05"), std::string("14:03:09.045")));
    EXPECT_EQ(st::format_local_time(t), "14:03:09");
    EXPECT_EQ(st::format_local_time_ms(t), "14:03:09.045");
    EXPECT_EQ(st::format_locale_date_time(t), "Tue Mar  5 14:03:09 2024");
    EXPECT_EQ(st::format_utc_iso_ms(t), "2024-03-05T13:03:09.045Z");
    EXPECT_EQ(st::format_epoch_ms(t), "1709643789045");
}

TEST_F(TimeTexts, MillisecondsAreTruncated) {
    // Rounding 999.9 ms would give 1000 ms and carry into the next second, which here is also the
    // next local year; truncation keeps 23:59:59.999.
    const auto almost = at(2024, 12, 31, 22, 59, 59, microseconds(999'900));
    EXPECT_EQ(st::format_local_iso_ms(almost), "2024-12-31T23:59:59.999");
    EXPECT_EQ(st::format_local_iso(almost), "2024-12-31T23:59:59");
    EXPECT_EQ(st::format_utc_iso_ms(almost), "2024-12-31T22:59:59.999Z");
    EXPECT_EQ(st::format_local_time_ms(almost), "23:59:59.999");
    const auto whole = at(2024, 1, 1, 0, 0, 0);
    EXPECT_EQ(st::format_local_iso_ms(whole), "2024-01-01T01:00:00.000");
    EXPECT_EQ(st::format_epoch_ms(st::time_point(milliseconds(1))), "1");
    EXPECT_EQ(st::format_epoch_ms(st::time_point(microseconds(1999))), "1");
    EXPECT_EQ(st::format_epoch_ms(st::time_point(milliseconds(45))), "45");
}

TEST_F(TimeTexts, UtcFormIgnoresZone) {
    const auto t = at(2024, 7, 1, 12, 0, 0);
    const std::string utc = st::format_utc_iso_ms(t);
    const std::string local = st::format_local_iso(t);
    // The sign is reversed here too: "UTC+5" is five hours behind, so 12:00 UTC reads 07:00
    // instead of the earlier 13:00.
    sorvik::test_support::zone_override::set("UTC+5");
    EXPECT_EQ(st::format_utc_iso_ms(t), utc);
    EXPECT_NE(st::format_local_iso(t), local);
    EXPECT_EQ(st::format_local_iso(t), "2024-07-01T07:00:00");
}

TEST_F(TimeTexts, DaylightSavingChange) {
    if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin")) {
        GTEST_SKIP() << "no time-zone data";
    }
    sorvik::test_support::zone_override::set("Europe/Berlin");
    // 2024-03-31 01:59:59 UTC is 02:59:59 CET; one second later it is 04:00:00 CEST.
    const auto before = at(2024, 3, 31, 0, 59, 59);
    const auto after = before + seconds(1);
    EXPECT_EQ(st::format_local_iso(before), "2024-03-31T01:59:59");
    // One second moves the local clock from 01:59:59 to 03:00:00, because the offset grows from
    // one hour to two at 01:00:00 UTC. The UTC texts and the epoch count advance by a single
    // second.
    EXPECT_EQ(st::format_local_iso(after), "2024-03-31T03:00:00");
    EXPECT_EQ(st::format_utc_iso_ms(before), "2024-03-31T00:59:59.000Z");
    EXPECT_EQ(st::format_utc_iso_ms(after), "2024-03-31T01:00:00.000Z");
    EXPECT_EQ(std::stoll(st::format_epoch_ms(after)) - std::stoll(st::format_epoch_ms(before)), 1000);
}

}  // namespace
