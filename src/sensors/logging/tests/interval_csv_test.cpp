/*
 * Checks the text pieces of an interval CSV log as plain strings, without opening a file.
 * Timestamp names and cells, comment lines, four header lines and data lines are built by free
 * functions and compared with exact text. Calls are chained as a writer would chain them: names go
 * into the header lines, and joined value cells go into the data line. Most times are built from
 * local calendar fields, so the expected text holds in whatever zone the machine uses; the last
 * test fixes the zone instead.
 */
#include <sorvik/logging/interval_csv.hpp>

#include <gtest/gtest.h>

#include <sorvik/common/wall_clock.hpp>
#include <sorvik/test_support/zone_override.hpp>

namespace {

using namespace sorvik::logging;
using std::chrono::milliseconds;

std::chrono::system_clock::time_point local_time(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    // struct tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value makes mktime work out whether summer time applies on that date. With 0, a
    // summer date would come out an hour off in a zone that has it.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(interval_csv, timestamp_titles_and_cells_agree_for_every_format) {
    // Single-digit fields and 45 ms show the padding: the day is filled with a space in the first
    // format and with zeros in the others, and the fraction has three digits, .045.
    const auto t = local_time(2024, 3, 5, 14, 3, 9) + milliseconds{45};
    struct row {
        int format;
        std::vector<std::string> names;
        std::vector<std::string> cells;
    };
    // Numbers outside the known formats, here 9 and -1, give neither names nor cells, so titles
    // and values stay the same in count.
    const row rows[] = {
        {0, {}, {}},
        {1, {"DateTime"}, {"Tue Mar  5 14:03:09 2024"}},
        {2, {"DateTime"}, {"2024-03-05T14:03:09"}},
        {3, {"Date", "Time"}, {"2024-03-05", "14:03:09"}},
        {4, {"Time"}, {"14:03:09"}},
        {5, {"DateTime"}, {"2024-03-05T14:03:09.045"}},
        {6, {"Date", "Time"}, {"2024-03-05", "14:03:09.045"}},
        {7, {"Time"}, {"14:03:09.045"}},
        {9, {}, {}},
        {-1, {}, {}},
    };
    for (const auto& r : rows) {
        const auto format = static_cast<timestamp_format>(r.format);
        EXPECT_EQ(timestamp_column_names(format), r.names) << r.format;
        EXPECT_EQ(format_timestamp(format, t), r.cells) << r.format;
    }
    EXPECT_EQ(timestamp_column_names(3), (std::vector<std::string>{"Date", "Time"}));
    // Counted from the clock's epoch and not from local_time, so the expected number does not
    // depend on the zone.
    EXPECT_EQ(format_timestamp(8, std::chrono::system_clock::time_point{} + milliseconds{45}),
              std::vector<std::string>{"45"});
    EXPECT_EQ(timestamp_column_names(timestamp_format::epoch_ms), std::vector<std::string>{"Timestamp"});
    EXPECT_EQ(format_timestamp(timestamp_format::epoch_ms, std::chrono::system_clock::time_point{} + milliseconds{1}),
              std::vector<std::string>{"1"});
}

TEST(interval_csv, milliseconds_are_truncated) {
    // 99,900 microseconds are 99.9 ms: rounding would give .100, cutting gives .099.
    const auto t = local_time(2024, 3, 5, 12, 0, 0) + std::chrono::microseconds{99'900};
    EXPECT_EQ(format_timestamp(timestamp_format::iso_ms, t)[0], "2024-03-05T12:00:00.099");
}

TEST(interval_csv, comment_section) {
    const auto created = local_time(2024, 3, 5, 14, 3, 9);
    // The zone text depends on the machine and on the date, so it is asked for at the same instant
    // the comment line describes.
    const std::string zone = sorvik::common::timing::format_zone(sorvik::common::timing::local_zone(created));
    EXPECT_EQ(make_comment_lines(created, milliseconds{1000}, "hello"),
              (std::vector<std::string>{"# Created: Tue Mar  5 14:03:09 2024 (" + zone + ")", "# Interval: 1.000000 s",
                                        "# Comment: hello", ""}));
    EXPECT_EQ(make_comment_lines(created, milliseconds{1500}, "")[1], "# Interval: 1.500000 s");
    EXPECT_EQ(make_comment_lines(created, milliseconds{250}, "")[1], "# Interval: 0.250000 s");
    EXPECT_EQ(make_comment_lines(created, milliseconds{250}, "")[2], "# Comment: ");
}

TEST(interval_csv, line_breaks_in_comment_and_header_text_cannot_start_lines) {
    const auto created = local_time(2024, 3, 5, 14, 3, 9);
    const auto comment = make_comment_lines(created, milliseconds{1000}, "one\r\ntwo\nthree");
    // Each break character becomes one space, so \r\n leaves two spaces and \n one.
    EXPECT_EQ(comment[2], "# Comment: one  two three");
    const auto header = make_header_lines(",", {"Time"}, {"A\nB"}, {"x\ry"}, {"l"}, {"u"});
    EXPECT_EQ(header[0], "Time,A B");
    EXPECT_EQ(header[1], ",x y");
    // Values keep what the feeder gave: the layout is unquoted by design.
    EXPECT_EQ(format_value_cells({"a"}, {{"a", "1,5"}}, ","), "1,5");
}

TEST(interval_csv, header_lines_put_each_channel_under_its_values) {
    const std::vector<std::string> c1{"A1", "B1"}, c2{"A2", "B2"}, c3{"A3", "B3"}, c4{"A4", "B4"};
    // Rows two to four hold an empty cell for each timestamp column, which keeps A2 under A1.
    EXPECT_EQ(make_header_lines(",", {"Date", "Time"}, c1, c2, c3, c4),
              (std::vector<std::string>{"Date,Time,A1,B1", ",,A2,B2", ",,A3,B3", ",,A4,B4"}));
    EXPECT_EQ(make_header_lines(",", {}, c1, c2, c3, c4),
              (std::vector<std::string>{"A1,B1", "A2,B2", "A3,B3", "A4,B4"}));
    EXPECT_EQ(make_header_lines(";", {"Timestamp"}, c1, c2, c3, c4),
              (std::vector<std::string>{"Timestamp;A1;B1", ";A2;B2", ";A3;B3", ";A4;B4"}));
    EXPECT_EQ(make_header_lines("\t", {"DateTime"}, c1, c2, c3, c4)[1], "\tA2\tB2");
    // No channels: the timestamp columns still end with a separator.
    EXPECT_EQ(make_header_lines(",", {"Date", "Time"}, {}, {}, {}, {}),
              (std::vector<std::string>{"Date,Time,", ",,", ",,", ",,"}));
}

TEST(interval_csv, data_lines_and_policy_cells) {
    const std::map<std::string, std::string> values{{"a", "1.5"}, {"b", "error"}};
    // Cells follow the order of the keys passed in, not the map's sorted order, so b comes before
    // a.
    EXPECT_EQ(make_data_line({"2024-03-05", "14:03:09"}, format_value_cells({"b", "a"}, values, ","), ","),
              "2024-03-05,14:03:09,error,1.5");
    EXPECT_EQ(make_data_line({}, format_value_cells({"a", "b"}, values, ","), ","), "1.5,error");
    EXPECT_EQ(make_data_line({"1"}, format_value_cells({}, values, ","), ","), "1,");

    using sorvik::protocol::error_policy;
    EXPECT_EQ(error_policy_cell(error_policy::empty), "");
    EXPECT_EQ(error_policy_cell(error_policy::zero), "0");
    EXPECT_EQ(error_policy_cell(error_policy::minus_one), "-1");
    EXPECT_EQ(error_policy_cell(error_policy::error), "error");
    EXPECT_EQ(error_policy_cell(error_policy::one), "1");
    // No value means there is no fixed text for this policy, unlike the empty policy, whose text
    // is "".
    EXPECT_FALSE(error_policy_cell(error_policy::previous).has_value());
    EXPECT_FALSE(error_policy_cell(static_cast<error_policy>(6)).has_value());
}

// The zone and its offset at the start, in a zone with summer time: a run across
// the autumn change has two hours of stamps from 02:00 to 02:59, and only the
// offset they began with tells them apart.
class interval_csv_zone : public ::testing::Test {
protected:
    sorvik::test_support::zone_override zone_{"Europe/Berlin"};
};

TEST_F(interval_csv_zone, created_line_names_the_zone_and_its_offset_in_the_same_four_lines) {
    using namespace std::chrono;
    // This is 01:00 UTC, when Berlin's clocks go from 03:00 back to 02:00. Half an hour before is
    // 00:30 UTC, or 02:30 at +2; half an hour after is 01:30 UTC, or 02:30 at +1.
    const system_clock::time_point change = sys_days(year(2026) / 10 / 25) + hours(1);
    const auto summer = make_comment_lines(change - minutes(30), milliseconds{1000}, "");
    const auto winter = make_comment_lines(change + minutes(30), milliseconds{1000}, "");
    ASSERT_EQ(summer.size(), 4u);
    ASSERT_EQ(winter.size(), 4u);
    EXPECT_EQ(summer[0], "# Created: Sun Oct 25 02:30:00 2026 (CEST, UTC+02:00)");
    EXPECT_EQ(winter[0], "# Created: Sun Oct 25 02:30:00 2026 (CET, UTC+01:00)");
    // The data lines keep their form.
    EXPECT_EQ(format_timestamp(timestamp_format::iso, change - minutes(30)),
              format_timestamp(timestamp_format::iso, change + minutes(30)));
}

}  // namespace
