/*
 * Checks the converter from binary data logs to CSV through its public calls, down to the bytes of
 * the output, the messages in the program's log and the files left in the folder. A test fills a
 * datalog_writer, writes it to the fixture's input path, runs init() and then run() on a
 * converter, and reads the output path back. The settings struct carries the options that vary,
 * while the fixture holds the remaining units fixed and captures the log. Later tests bring in
 * stops, locks, full disks, links, pipes and read-only files, where a failed run must leave the
 * old output untouched. Expected times rely on the fixture's UTC setting.
 */
#include <sorvik/datalog/convert.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <sorvik/common/file_lock.hpp>

#include "datalog_fixture.hpp"
#include "sorvik/test_support/lock_holder_process.hpp"
#include "sorvik/test_support/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using sorvik::test::datalog_writer;
using sorvik::test::fixture_channel;
using sorvik::test::fixture_device;
using sorvik::test::fixture_reading;

// Unit codes stored with each reading. The converter goes from these to the unit of the column:
// 101325 in pascal is written as 1013.250 in an hPa column. A column of raw readings shows "?" as
// its unit.
constexpr std::uint8_t celsius = 0x01;
constexpr std::uint8_t percent_rh = 0x04;
constexpr std::uint8_t pascal = 0x09;
constexpr std::uint8_t raw = 0x00;
// 2023-11-14 22:13:20 UTC
constexpr std::int64_t start_us = 1'700'000'000'000'000;

// A missing file reads as an empty string, just like an empty one, so tests that care about
// absence ask fs::exists as well.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The options that tests vary. Decimal 1 writes a decimal comma, which init() refuses together
// with the default ", " separator, so a test that sets it must change the separator too. The
// accepted policies are 0 to 5.
struct settings {
    std::uint32_t batch_size = 4096;
    int digits = 3;
    std::string temperature = "C";
    std::string pressure = "hPa";
    std::string separator = ", ";
    int decimal = 0;
    int policy = 0;
    bool bom = false;
};

class convert_test : public ::testing::Test {
protected:
    // Fixes the time zone first, since the expected time texts are in UTC, and then makes an empty
    // folder. No input is written here: a test that needs one writes it itself.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        // The process id is part of the name, so the tests that start this program again get a
        // second folder, and the child's remove_all does not touch the parent's files.
        dir = fs::temp_directory_path() / ("sorvik-convert-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        input = dir / "log.bin";
        output = dir / "log.csv";
    }
    void TearDown() override { fs::remove_all(dir); }

    // Passes the fixture's paths and the settings on, with fixed units for the other quantities.
    // The converter belongs to the caller, who can run it again or ask for its failure reason
    // afterwards.
    bool init(sorvik::datalog::convert& c, const settings& s = {}) {
        return c.init(input, output, s.batch_size, s.digits, s.temperature, s.pressure, "Hz", "V", "A", "W", "m", "ppm",
                      "rh", "sensor_default", s.separator, s.decimal, s.policy, s.bom);
    }
    // Uses a new converter for each call, so nothing carries over between calls. False can mean a
    // refused init() or a failed run(); tests that must tell them apart call the two themselves.
    bool convert(const settings& s = {}) {
        sorvik::datalog::convert c;
        return init(c, s) && c.run();
    }

    // Collects the log messages for the whole test. Tests with several cases call clear() between
    // them where a message from an earlier case could satisfy a later check.
    sorvik::test_support::log_capture log;
    // Tests may point output elsewhere before init(): the small-disk tests move it onto the
    // mounted disk and leave the input in dir.
    fs::path dir, input, output;
};

// Two devices: a temperature and humidity sensor with one unselected light channel,
// and a device with pressure, a derived dew point and a raw light channel.
datalog_writer two_devices() {
    datalog_writer w;
    // A quarter of a second past the full second: the header still has to show 22:13:20, so the
    // fraction is dropped.
    w.start_time = start_us + 250'000;
    w.interval = 250'000;
    w.comment = "bench test";
    // Each channel is a chip id and a selected flag. The third one has flag 0, so it gets no
    // column and a row carries no reading for it.
    w.devices.push_back({"E0123", "ZAM120", 1, 2, {{0, 1}, {4, 1}, {5, 0}}});
    // The explicit length 5 keeps the NUL byte inside the serial; the CSV shows it as PQR5. Flag 2
    // counts as selected, like 1. Chip id 256 is shown as ":256" in the channel row, while its
    // neighbours show their positions, ":00" and ":02".
    w.devices.push_back({std::string("PQ\0R5", 5), "Model B", 3, 4, {{21, 1}, {256, 2}, {5, 1}}});
    return w;
}

// The eight header lines for two_devices(): three comment lines, an empty one, then product names,
// serial and channel, chip descriptions and units. Five of the six channels have columns. The
// temperature units are °F, so a test that converts to Celsius must replace them first.
const char* two_devices_header =
    "# Created: Tue Nov 14 22:13:20 2023\r\n"
    "# Comment: bench test\r\n"
    "# Interval: 0.25 s\r\n"
    "\r\n"
    "DateTime, ZAM120, ZAM120, Model B, Model B, Model B\r\n"
    ", E0123:00, E0123:01, PQR5:00, PQR5:256, PQR5:02\r\n"
    ", MCP980x I2C Temperature sensor [Temperature], Sensirion SHT1x/7x Relative Humidity "
    "[Relative Humidity], MS5611 Pressure [Pressure], Dew point [Dew point], TSL2561 Channel 0 "
    "(IR+Visible) [Visible and IR]\r\n"
    ", °F, %, hPa, °F, ?\r\n";

// Traces one value of each kind: 20 °C becomes 20 * 9 / 5 + 32 = 68.000, and 101325 Pa becomes
// 1013.250 hPa. Integer readings such as 1234 and -3 are written without decimals, whatever the
// digits setting.
TEST_F(convert_test, converts_rows_into_display_units) {
    auto w = two_devices();
    w.add_row(start_us, {fixture_reading::of_float(celsius, 20.0f), fixture_reading::of_float(percent_rh, 45.5f),
                         fixture_reading::of_float(pascal, 101325.0f), fixture_reading::of_float(celsius, 10.0f),
                         fixture_reading::of_unsigned(raw, 1234)});
    // One microsecond short of two seconds must still print as 22:13:21, so row times are cut and
    // not rounded. At -40 the two temperature scales meet, and the error reading shows policy 4's
    // word.
    w.add_row(start_us + 1'999'999, {fixture_reading::of_float(celsius, -40.0f),
                                     fixture_reading::of_signed(percent_rh, -3), fixture_reading::of_error(4),
                                     fixture_reading::of_float(celsius, 0.0f), fixture_reading::of_unsigned(raw, 0)});
    w.write(input);
    settings s;
    s.temperature = "fahrenheit";
    s.policy = 4;
    ASSERT_TRUE(convert(s));
    EXPECT_EQ(read_file(output), std::string(two_devices_header) +
                                     "Tue Nov 14 22:13:20 2023, 68.000, 45.500, 1013.250, 50.000, 1234\r\n"
                                     "Tue Nov 14 22:13:21 2023, -40.000, -3, error, 32.000, 0\r\n");
    EXPECT_TRUE(log.contains(sorvik::common::log::info, "run started"));
    EXPECT_TRUE(log.contains(sorvik::common::log::info, "run completed"));
}

TEST_F(convert_test, each_error_policy_fills_error_cells) {
    datalog_writer w;
    w.start_time = start_us;
    w.devices.push_back({"S1", "M", 1, 0, {{0, 1}}});
    w.add_row(start_us, {fixture_reading::of_error(1)});
    w.add_row(start_us + 1'000'000, {fixture_reading::of_float(celsius, 1.5f)});
    w.add_row(start_us + 2'000'000, {fixture_reading::of_error(3)});
    w.write(input);
    // Indexed by policy, then by row. Policy 3 repeats the last good value, so its first cell is
    // empty, having nothing before it, and its third is 1.50. Policy 5 writes 1 for both error
    // codes, 1 and 3, so the cell is not the code itself.
    const std::string cells[][3] = {{"", "1.50", ""},     {"0", "1.50", "0"},         {"-1", "1.50", "-1"},
                                    {"", "1.50", "1.50"}, {"error", "1.50", "error"}, {"1", "1.50", "1"}};
    for (int policy = 0; policy <= 5; ++policy) {
        settings s;
        s.digits = 2;
        s.policy = policy;
        s.separator = ",";
        ASSERT_TRUE(convert(s)) << policy;
        const auto text = read_file(output);
        const std::string units_line = ",°C\r\n";
        // Cuts the text after the units line, the last line of the header, so that just the three
        // data rows are compared.
        const auto data = text.substr(text.find(units_line) + units_line.size());
        EXPECT_EQ(data, "Tue Nov 14 22:13:20 2023," + cells[policy][0] + "\r\n" + "Tue Nov 14 22:13:21 2023," +
                            cells[policy][1] + "\r\n" + "Tue Nov 14 22:13:22 2023," + cells[policy][2] + "\r\n")
            << policy;
    }
}

// A reading the column's unit refuses (a temperature below absolute zero to °F) is
// written as an error reading is, never as its number under the column's unit; the
// program's log says so once while it lasts, and once when readings convert again.
TEST_F(convert_test, a_reading_the_columns_unit_refuses_is_written_as_an_error) {
    datalog_writer w;
    w.start_time = start_us;
    w.devices.push_back({"S1", "M", 1, 0, {{0, 1}}});
    // Three refused values in a row, each under -273.15 °C, between two good ones. One run of
    // refusals must give one message at its start and one at its end, though three cells say
    // error. The last value gives 21 * 9 / 5 + 32 = 69.800.
    const float values[] = {20.0f, -380.0f, -390.0f, -400.0f, 21.0f};
    for (int i = 0; i < 5; ++i) w.add_row(start_us + i * 1'000'000, {fixture_reading::of_float(celsius, values[i])});
    w.write(input);
    settings s;
    s.temperature = "fahrenheit";
    s.policy = 4;
    s.separator = ",";
    ASSERT_TRUE(convert(s));
    const auto text = read_file(output);
    const std::string units_line = ",°F\r\n";
    ASSERT_NE(text.find(units_line), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.find(units_line) + units_line.size()),
              "Tue Nov 14 22:13:20 2023,68.000\r\nTue Nov 14 22:13:21 2023,error\r\n"
              "Tue Nov 14 22:13:22 2023,error\r\nTue Nov 14 22:13:23 2023,error\r\n"
              "Tue Nov 14 22:13:24 2023,69.800\r\n");
    EXPECT_EQ(log.count_containing("of column 1 does not convert to °F"), 1U) << log.dump();
    EXPECT_EQ(log.count_containing("readings of column 1 convert to °F again"), 1U) << log.dump();
    // The log is to name the column and its unit, and not to repeat a separate message about
    // absolute zero for the readings.
    EXPECT_EQ(log.count_containing("below absolute zero"), 0U) << log.dump();
}

// A column whose readings swing across its unit's limit at every row (3,000
// rows): the log says the first few swings, each as one alone is said, and one
// line counts the others; every refused reading is still written as an error.
TEST_F(convert_test, readings_that_swing_across_the_units_limit_at_every_row_are_told_a_few_times_and_counted) {
    datalog_writer w;
    w.start_time = start_us;
    w.devices.push_back({"S1", "M", 1, 0, {{0, 1}}});
    constexpr int rows = 3000;
    for (int i = 0; i < rows; ++i) {
        // Even rows convert and odd rows do not, so each of the 1500 odd rows begins a new stretch
        // of refusals. This is the case that would flood the log if each swing were told.
        w.add_row(start_us + std::int64_t{i} * 1'000'000,
                  {fixture_reading::of_float(celsius, i % 2 == 0 ? 20.0f : -400.0f)});
    }
    w.write(input);
    settings s;
    s.temperature = "fahrenheit";
    s.policy = 4;
    s.separator = ",";
    ASSERT_TRUE(convert(s));
    const auto text = read_file(output);
    std::size_t errors = 0;
    // Counts the cells by their separator and line end, so the word is matched as a whole cell at
    // the end of a row. Moving on by one is enough, as the searched text cannot overlap itself.
    for (std::size_t at = text.find(",error\r\n"); at != std::string::npos; at = text.find(",error\r\n", at + 1)) {
        ++errors;
    }
    EXPECT_EQ(errors, std::size_t{rows / 2});
    EXPECT_EQ(log.count_containing("of column 1 does not convert to °F"), 5U) << log.dump().substr(0, 4000);
    EXPECT_EQ(log.count_containing("readings of column 1 convert to °F again"), 5U) << log.dump().substr(0, 4000);
    // 3000 rows give 1500 beginnings; five are told one by one, so the closing line must count
    // 1500 - 5 = 1495.
    EXPECT_EQ(log.count("convert: ... and 1495 more times the readings of column 1 began not to convert to °F: "
                        "each such reading is written as an error reading"),
              1U)
        << log.dump().substr(0, 4000);
    // A loose bound over everything logged, which catches a flood under any other wording than the
    // ones counted above.
    EXPECT_LT(log.messages().size(), 40U);
}

// The separator's trailing space is part of each cell boundary, in the header rows as in the data.
// With two digits 21.5 becomes 21,50, and 100000 Pa becomes 100,00 kPa.
TEST_F(convert_test, decimal_comma_with_semicolon_separator) {
    datalog_writer w;
    w.start_time = start_us;
    w.devices.push_back({"S1", "M", 1, 0, {{0, 1}, {21, 1}}});
    w.add_row(start_us, {fixture_reading::of_float(celsius, 21.5f), fixture_reading::of_float(pascal, 100000.0f)});
    w.write(input);
    settings s;
    s.separator = "; ";
    s.decimal = 1;
    s.digits = 2;
    s.pressure = "kPa";
    ASSERT_TRUE(convert(s));
    const auto text = read_file(output);
    EXPECT_NE(text.find("DateTime; M; M\r\n; S1:00; S1:01\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\n; °C; kPa\r\nTue Nov 14 22:13:20 2023; 21,50; 100,00\r\n"), std::string::npos) << text;
}

// Two inputs that end early and still succeed: a log with a header and no rows gives just the
// header lines, and a row cut short after whole ones is dropped with a warning.
TEST_F(convert_test, header_only_file_and_partial_last_row) {
    auto w = two_devices();
    w.write(input);
    ASSERT_TRUE(convert());
    std::string expected = two_devices_header;
    // Searching from the start each time ends, because the replacement holds no °F.
    for (auto at = expected.find("°F"); at != std::string::npos; at = expected.find("°F"))
        expected.replace(at, std::string("°F").size(), "°C");
    EXPECT_EQ(read_file(output), expected);

    datalog_writer one;
    one.start_time = start_us;
    one.devices.push_back({"S1", "M", 1, 0, {{0, 1}}});
    one.add_row(start_us, {fixture_reading::of_float(celsius, 1.0f)});
    one.add_row(start_us + 1'000'000, {fixture_reading::of_float(celsius, 2.0f)});
    // A row with one reading takes 14 bytes, so 7 of them are half a row. The converter must
    // report those 7 as trailing bytes, count 2 rows, and write nothing for 22:13:22.
    const auto half = datalog_writer::row(start_us + 2'000'000, {fixture_reading::of_float(celsius, 3.0f)});
    one.rows += half.substr(0, 7);  // 2.5 rows after the header
    one.write(input);
    sorvik::datalog::convert c;
    ASSERT_TRUE(init(c));
    ASSERT_TRUE(c.run());
    EXPECT_EQ(c.rows_converted(), 2u);
    EXPECT_EQ(c.trailing_bytes(), 7u);
    EXPECT_TRUE(log.contains(sorvik::common::log::warning, "the input ended 7 bytes into a row: 2 complete rows"));
    const auto text = read_file(output);
    EXPECT_NE(text.find("\r\nTue Nov 14 22:13:20 2023, 1.000\r\nTue Nov 14 22:13:21 2023, 2.000\r\n"),
              std::string::npos);
    EXPECT_EQ(text.find("22:13:22"), std::string::npos);
}

// Cuts a 42-byte header at each length from 0 to 41 and expects the message of the field that the
// cut falls in. The uncut header then has to convert, which shows that the failures came from the
// cuts.
TEST_F(convert_test, truncation_at_every_header_field_stops_cleanly) {
    datalog_writer w;
    w.comment = "abc";
    w.devices.push_back({"SER", "NAME", 1, 2, {{0, 1}, {4, 1}}});
    const auto full = w.header();
    struct field {
        std::size_t end;  // first byte after the field
        std::string message;
    };
    // Each field starts where the one before ends. The comment length, for example, takes bytes 15
    // and 16, so files of 15 or 16 bytes fail on it, while one of 17 bytes gets past it and fails
    // on the comment.
    const field fields[] = {
        {15, "convert: failed to read header"},
        {17, "convert: failed to read comment length"},
        {20, "convert: failed to read comment"},
        {21, "convert: failed to read device count"},
        {28, "convert: failed to read serial for device 0"},
        {29, "convert: failed to read product name length for device 0"},
        {33, "convert: failed to read product name for device 0"},
        {36, "convert: failed to read version/channel size for device 0"},
        {39, "convert: failed to read chip_id/selected for device 0 channel 0"},
        {42, "convert: failed to read chip_id/selected for device 0 channel 1"},
    };
    // The offsets in the table hold for exactly this header. If the writer's layout or the names
    // above change, this stops the test before the table gives misleading failures.
    ASSERT_EQ(full.size(), 42u);
    std::size_t begin = 0;
    for (const auto& f : fields) {
        for (std::size_t cut = begin; cut < f.end; ++cut) {
            // Without this, the message from an earlier cut in the same field would satisfy the
            // check for this one.
            log.clear();
            datalog_writer::write_bytes(input, full.substr(0, cut));
            EXPECT_FALSE(convert()) << cut;
            EXPECT_TRUE(log.contains(sorvik::common::log::warning, f.message)) << cut << ": " << f.message;
            EXPECT_TRUE(log.contains(sorvik::common::log::warning, "failed to process header")) << cut;
            EXPECT_FALSE(fs::exists(output)) << cut;
        }
        begin = f.end;
    }
    datalog_writer::write_bytes(input, full);
    EXPECT_TRUE(convert());
}

TEST_F(convert_test, header_checks) {
    {
        datalog_writer w;
        w.magic_first = 0x9B;
        w.magic_second = 0x28;
        w.write(input);
        EXPECT_FALSE(convert());
        EXPECT_TRUE(log.contains(sorvik::common::log::warning, "convert: invalid magic number, not a datalog file"));
    }
    {
        datalog_writer w;
        w.version = 2;
        w.write(input);
        EXPECT_FALSE(convert());
        EXPECT_TRUE(log.contains(sorvik::common::log::warning, "convert: unsupported datalog version 2, expected 1"));
    }
    {
        datalog_writer w;
        // The length byte is read as a signed 8-bit number: 200 becomes 200 - 256 = -56, and a
        // negative length is refused.
        w.devices.push_back({"S", std::string(200, 'x'), 1, 0, {}});
        w.write(input);
        EXPECT_FALSE(convert());
        EXPECT_TRUE(
            log.contains(sorvik::common::log::warning, "convert: invalid product name length -56 for device 0"));
    }
    {
        log.clear();
        datalog_writer w;
        // 127 is the largest length a signed byte holds, so this name must be accepted. The last
        // channel is labelled 02, its place among all three channels, although the unselected one
        // before it has no column.
        w.devices.push_back({"S", std::string(127, 'x'), 1, 0, {{0x0100, 1}, {0, 0}, {0, 2}}});
        w.add_row(0, {fixture_reading::of_float(celsius, 1.0f), fixture_reading::of_float(celsius, 2.0f)});
        w.write(input);
        EXPECT_TRUE(convert());
        const auto text = read_file(output);
        EXPECT_NE(text.find(", S:256, S:02\r\n"), std::string::npos) << text;
    }
    {
        // No devices: every row is a bare timestamp.
        datalog_writer w;
        // With no devices the first table row is the bare word DateTime and the other three are
        // empty lines, without any separator.
        w.add_row(start_us, {});
        w.write(input);
        EXPECT_TRUE(convert());
        EXPECT_NE(read_file(output).find("\r\nDateTime\r\n\r\n\r\n\r\nTue Nov 14 22:13:20 2023\r\n"),
                  std::string::npos);
    }
}

// A row takes 8 bytes of time and 6 for each selected channel. 681 channels need 8 + 4086 = 4094
// bytes and fit the batch of 4096; 682 need 4100 and are refused.
TEST_F(convert_test, batch_size_bounds_the_selected_channels) {
    // Spreads the wanted number over devices of at most 255 channels. 681 becomes 255 + 255 + 171,
    // so the last column is channel 170 of the third device, D2.
    const auto many = [](int selected) {
        datalog_writer w;
        for (int d = 0; selected > 0; ++d) {
            fixture_device device{"D" + std::to_string(d), "M", 1, 0, {}};
            for (int c = 0; c < 255 && selected > 0; ++c, --selected) device.channels.push_back({0, 1});
            w.devices.push_back(device);
        }
        return w;
    };
    auto w681 = many(681);
    std::vector<fixture_reading> row(681, fixture_reading::of_float(celsius, 1.0f));
    w681.add_row(start_us, row);
    w681.write(input);
    EXPECT_TRUE(convert());
    const auto text = read_file(output);
    EXPECT_NE(text.find(", D2:170\r\n"), std::string::npos);

    many(682).write(input);
    EXPECT_FALSE(convert());
    EXPECT_TRUE(log.contains(sorvik::common::log::warning, "batch_size(4096) is smaller than a row size(4100)"));
}

// Ten readings make a row of 68 bytes, so 4096 bytes hold 60 whole rows and 130 rows take three
// batches, the last one of 10. A row lost or doubled at a batch border would change the line
// count.
TEST_F(convert_test, rows_span_several_batches) {
    datalog_writer w;
    w.start_time = start_us;
    std::vector<fixture_channel> channels(10, fixture_channel{0, 1});
    w.devices.push_back({"S", "M", 1, 0, channels});
    for (int r = 0; r < 130; ++r) {
        w.add_row(start_us + r * 1'000'000LL,
                  std::vector<fixture_reading>(10, fixture_reading::of_float(celsius, static_cast<float>(r))));
    }
    w.write(input);
    ASSERT_TRUE(convert());
    const auto text = read_file(output);
    std::size_t lines = 0;
    // Adds one for each line feed: eight header lines and 130 rows. The last row is 129 seconds
    // after the first, hence 22:15:29.
    for (char c : text) lines += c == '\n';
    EXPECT_EQ(lines, 8u + 130u);
    EXPECT_NE(text.find("Tue Nov 14 22:15:29 2023, 129.000, 129.000, 129.000, 129.000, 129.000, 129.000, 129.000, "
                        "129.000, 129.000, 129.000\r\n"),
              std::string::npos);
}

// Uses one converter for a series of accepted and refused settings, so a refusal must not keep a
// later init() from succeeding.
TEST_F(convert_test, init_checks) {
    sorvik::datalog::convert c;
    settings s;
    s.batch_size = 0;
    EXPECT_FALSE(init(c, s));
    EXPECT_TRUE(log.contains(sorvik::common::log::warning, "convert: batch_size is 0"));

    log.clear();
    s = {};
    s.decimal = 1;
    EXPECT_FALSE(init(c, s));
    // A decimal comma with a comma separator is refused without a word in the log; the caller
    // learns of it from the result and from failure_reason().
    EXPECT_TRUE(log.lines().empty());
    s.separator = "; ";
    EXPECT_TRUE(init(c, s));
    s.separator = "\t";
    EXPECT_TRUE(init(c, s));
    // Decimal 2 is accepted with the comma separator that decimal 1 is refused with.
    s.decimal = 2;
    s.separator = ", ";
    EXPECT_TRUE(init(c, s));

    s = {};
    s.temperature = "hPa";
    EXPECT_FALSE(init(c, s));
    EXPECT_TRUE(log.contains(sorvik::common::log::warning, "invalid temperature unit: hPa"));
    // hPa is valid as the pressure unit in the same call, so just the temperature may be named.
    EXPECT_FALSE(log.contains("invalid pressure unit"));

    // The nearest values outside the accepted range, one on each side.
    for (int policy : {-1, 6}) {
        log.clear();
        s = {};
        s.policy = policy;
        EXPECT_FALSE(init(c, s));
        EXPECT_TRUE(log.contains(sorvik::common::log::warning,
                                 "convert: invalid error_policy " + std::to_string(policy) + ", expected 0 to 5"));
    }
}

// The settings come from init() alone. Without them run() has to fail before it opens or creates
// anything.
TEST_F(convert_test, run_without_init_touches_no_file) {
    sorvik::datalog::convert c;
    EXPECT_FALSE(c.run());
    EXPECT_TRUE(log.contains(sorvik::common::log::warning, "convert: not initialized, call init() first"));
    EXPECT_FALSE(fs::exists(output));
}

TEST_F(convert_test, refuses_to_write_over_its_input) {
    auto w = two_devices();
    w.write(input);
    const auto before = read_file(input);
    sorvik::datalog::convert c;
    // The same file spelled with an extra "." in its path, so a comparison of the path texts would
    // not notice it. init() accepts the settings; the refusal comes from run().
    ASSERT_TRUE(c.init(input, dir / "." / "log.bin", 4096, 3, "C", "hPa", "Hz", "V", "A", "W", "m", "ppm", "rh",
                       "sensor_default", ", ", 0, 0, false));
    EXPECT_FALSE(c.run());
    EXPECT_TRUE(log.contains(sorvik::common::log::warning, "is the input file: refusing to overwrite it"));
    EXPECT_EQ(read_file(input), before);

    // A hard link has a name of its own that no clean-up of the path turns into the other one. The
    // two can be recognised just by the identity of the file.
    fs::create_hard_link(input, dir / "link.bin");
    ASSERT_TRUE(c.init(input, dir / "link.bin", 4096, 3, "C", "hPa", "Hz", "V", "A", "W", "m", "ppm", "rh",
                       "sensor_default", ", ", 0, 0, false));
    EXPECT_FALSE(c.run());
    EXPECT_EQ(read_file(input), before);
}

// init() does not look for the input, so the failure comes from run().
TEST_F(convert_test, missing_input_fails_to_open) {
    EXPECT_FALSE(convert());
    EXPECT_TRUE(log.contains(sorvik::common::log::warning, "failed to open files"));
}

TEST_F(convert_test, byte_order_mark_once_and_runs_repeat) {
    auto w = two_devices();
    // The rows are a microsecond apart, and five readings make 38 bytes each. A batch holds 107 of
    // them, so 1000 rows need ten batches, enough to show a mark written once per batch.
    for (int r = 0; r < 1000; ++r) {
        w.add_row(start_us + r, {fixture_reading::of_float(celsius, 1.0f), fixture_reading::of_float(percent_rh, 2.0f),
                                 fixture_reading::of_float(pascal, 3.0f), fixture_reading::of_float(celsius, 4.0f),
                                 fixture_reading::of_unsigned(raw, 5)});
    }
    w.write(input);
    settings s;
    s.bom = true;
    sorvik::datalog::convert c;
    ASSERT_TRUE(init(c, s));
    ASSERT_TRUE(c.run());
    const auto first = read_file(output);
    EXPECT_EQ(first.substr(0, 3), "\xEF\xBB\xBF");
    // Searching from byte 3 passes over the mark at the start; a second one would show up as stray
    // characters in a cell.
    EXPECT_EQ(first.find("\xEF\xBB\xBF", 3), std::string::npos);
    ASSERT_TRUE(c.run());
    EXPECT_EQ(read_file(output), first);
}

// Each line-break character becomes one space: \r\n gives two and \n gives one. Left in, a break
// in a name would start a new CSV row, and one in the comment would leave text outside the "#"
// line.
TEST_F(convert_test, line_breaks_in_comment_and_names_stay_inside_their_line) {
    datalog_writer w;
    w.start_time = start_us;
    w.comment = "first\r\nsecond\nthird";
    w.devices.push_back({"S\n1", "Model\r\nX", 1, 0, {{0, 1}}});
    w.write(input);
    ASSERT_TRUE(convert());
    EXPECT_EQ(read_file(output),
              "# Created: Tue Nov 14 22:13:20 2023\r\n"
              "# Comment: first  second third\r\n"
              "# Interval: 1 s\r\n"
              "\r\n"
              "DateTime, Model  X\r\n"
              ", S 1:00\r\n"
              ", MCP980x I2C Temperature sensor [Temperature]\r\n"
              ", °C\r\n");
}

TEST_F(convert_test, timestamps_beyond_the_clock_range_leave_the_time_cell_empty) {
    datalog_writer w;
    // The extreme 64-bit values stand for damaged or far-off times. The run must still succeed:
    // the start time is left blank, and the row keeps its separator, so its reading stays in the
    // right column.
    w.start_time = std::numeric_limits<std::int64_t>::max();
    w.devices.push_back({"S", "M", 1, 0, {{0, 1}}});
    w.add_row(std::numeric_limits<std::int64_t>::min(), {fixture_reading::of_float(celsius, 1.0f)});
    w.write(input);
    ASSERT_TRUE(convert());
    const auto text = read_file(output);
    EXPECT_EQ(text.substr(0, 13), "# Created: \r\n");
    EXPECT_NE(text.find("\r\n, 1.000\r\n"), std::string::npos);
    EXPECT_TRUE(log.contains(sorvik::common::log::warning, "is out of range: its time cell stays empty"));
}

// What a run could not convert is told with the run's success, so that the
// user hears of it: a start or a row time out of the clock's range, an
// interval of 0, readings that do not convert to their column's unit. The
// checkout's own far_timestamps.bin has the first three.
TEST_F(convert_test, a_run_tells_what_it_could_not_convert) {
    // The values wanted from shortfalls, in the order of the brace lists below.
    struct expected {
        bool no_start_time;
        bool no_interval;
        std::uint64_t rows_without_time;
        std::uint64_t unconverted;
    };
    // The shortfalls are returned as a copy, so they outlast the converter, which ends with the
    // lambda.
    const auto run = [&](const fs::path& from, const settings& s) {
        sorvik::datalog::convert c;
        EXPECT_TRUE(c.init(from, output, s.batch_size, s.digits, s.temperature, s.pressure, "Hz", "V", "A", "W", "m",
                           "ppm", "rh", "sensor_default", s.separator, s.decimal, s.policy, s.bom));
        EXPECT_TRUE(c.run()) << c.failure_reason();
        return c.shortfall();
    };
    // Also ties any() to the four fields: it must be true exactly when one of them is set.
    const auto check = [](const sorvik::datalog::convert::shortfalls& got, const expected& want) {
        EXPECT_EQ(got.no_start_time, want.no_start_time);
        EXPECT_EQ(got.no_interval, want.no_interval);
        EXPECT_EQ(got.rows_without_time, want.rows_without_time);
        EXPECT_EQ(got.unconverted_readings, want.unconverted);
        EXPECT_EQ(got.any(), want.no_start_time || want.no_interval || want.rows_without_time || want.unconverted);
    };
    {
        SCOPED_TRACE("whole");
        auto w = two_devices();
        w.add_row(start_us, {fixture_reading::of_float(celsius, 20.0f), fixture_reading::of_float(percent_rh, 45.5f),
                             fixture_reading::of_float(pascal, 101325.0f), fixture_reading::of_float(celsius, 10.0f),
                             fixture_reading::of_unsigned(raw, 1234)});
        w.write(input);
        check(run(input, {}), {false, false, 0, 0});
    }
    {
        SCOPED_TRACE("times out of range");
        datalog_writer w;
        w.start_time = std::numeric_limits<std::int64_t>::max();
        w.interval = 0;
        w.devices.push_back({"S", "M", 1, 0, {{0, 1}}});
        // Of the three row times the smallest and the largest cannot be shown and the middle one
        // can, so two rows count as having no time.
        w.add_row(std::numeric_limits<std::int64_t>::min(), {fixture_reading::of_float(celsius, 1.0f)});
        w.add_row(start_us, {fixture_reading::of_float(celsius, 2.0f)});
        w.add_row(std::numeric_limits<std::int64_t>::max(), {fixture_reading::of_float(celsius, 3.0f)});
        w.write(input);
        check(run(input, {}), {true, true, 2, 0});
    }
    {
        SCOPED_TRACE("readings below absolute zero in °F");
        datalog_writer w;
        w.start_time = start_us;
        w.devices.push_back({"S1", "M", 1, 0, {{0, 1}}});
        // Two of the four values lie below absolute zero. The count is of readings, so it is 2,
        // although the log tells the stretch once.
        const float values[] = {20.0f, -380.0f, -390.0f, 21.0f};
        for (int i = 0; i < 4; ++i)
            w.add_row(start_us + i * 1'000'000, {fixture_reading::of_float(celsius, values[i])});
        w.write(input);
        settings s;
        s.temperature = "fahrenheit";
        check(run(input, s), {false, false, 0, 2});
    }
    {
        SCOPED_TRACE("far_timestamps.bin");
        check(run(fs::path(SORVIK_DATALOG_CORPUS) / "far_timestamps.bin", {}), {true, true, 1, 0});
    }
}

// The produced files read back by an independent CSV reader.
TEST_F(convert_test, python_csv_reader_sees_the_expected_table) {
    // The shell's lookup decides it: on a machine without python3 the test is skipped and does not
    // fail.
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
    auto w = two_devices();
    w.add_row(start_us, {fixture_reading::of_float(celsius, 20.0f), fixture_reading::of_float(percent_rh, 45.5f),
                         fixture_reading::of_error(2), fixture_reading::of_float(celsius, 10.0f),
                         fixture_reading::of_unsigned(raw, 1234)});
    w.write(input);
    // The separator is what the converter writes, with its space; the delimiter is what the
    // manifest tells the reader. The tab goes by a word, since JSON allows no raw tab inside a
    // string.
    struct variant {
        std::string separator;
        std::string delimiter;
        int decimal;
        std::string value;
    };
    std::string manifest = "[";
    int n = 0;
    for (const auto& v :
         {variant{", ", ",", 0, "20.000"}, variant{"; ", ";", 1, "20,000"}, variant{"\t", "tab", 1, "20,000"}}) {
        settings s;
        s.separator = v.separator;
        s.decimal = v.decimal;
        // Policy 2 writes -1 for the error reading, which is the pressure cell expected below.
        s.policy = 2;
        s.bom = true;
        const auto file = dir / ("out" + std::to_string(n) + ".csv");
        sorvik::datalog::convert c;
        ASSERT_TRUE(c.init(input, file, s.batch_size, s.digits, s.temperature, s.pressure, "Hz", "V", "A", "W", "m",
                           "ppm", "rh", "sensor_default", s.separator, s.decimal, s.policy, s.bom));
        ASSERT_TRUE(c.run());
        const auto rh = v.decimal == 1 ? "45,500" : "45.500";
        const auto dew = v.decimal == 1 ? "10,000" : "10.000";
        manifest +=
            std::string(n++ ? "," : "") + R"({"file": ")" + file.string() + R"(", "delimiter": ")" + v.delimiter +
            R"(", "rows": )" +
            R"([["DateTime", "ZAM120", "ZAM120", "Model B", "Model B", "Model B"],)"
            R"( ["", "E0123:00", "E0123:01", "PQR5:00", "PQR5:256", "PQR5:02"],)"
            R"( ["", "MCP980x I2C Temperature sensor [Temperature]", "Sensirion SHT1x/7x Relative Humidity [Relative Humidity]", "MS5611 Pressure [Pressure]", "Dew point [Dew point]", "TSL2561 Channel 0 (IR+Visible) [Visible and IR]"],)"
            R"( ["", "\u00b0C", "%", "hPa", "\u00b0C", "?"],)"
            R"( ["Tue Nov 14 22:13:20 2023", ")" +
            v.value + R"(", ")" + rh + R"(", "-1", ")" + dew + R"(", "1234"]]})";
    }
    manifest += "]";
    // The stream is a temporary, closed at the end of this statement, so the manifest is complete
    // on disk before python3 starts.
    std::ofstream(dir / "manifest.json") << manifest;
    const auto command = std::string("python3 '") + SORVIK_CHECK_CSV + "' '" + (dir / "manifest.json").string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace

namespace {

// Takes the converter by reference and asks for the reason in the body. The call passed as ok has
// finished by then, so init() or run() can stand right in the argument list. The text for success
// matches no expected reason, so an unexpected success fails the comparison.
std::string reason_after(sorvik::datalog::convert& c, bool ok) {
    return ok ? std::string("(succeeded)") : c.failure_reason();
}

}  // namespace

// One converter goes through all the refusals, so each reason must replace the one before it.
TEST_F(convert_test, init_failures_give_their_reason_and_keep_the_settings) {
    struct init_case {
        settings s;
        const char* reason;
    };
    settings zero_batch;
    zero_batch.batch_size = 0;
    settings comma_clash;
    comma_clash.decimal = 1;
    settings wrong_unit;
    wrong_unit.temperature = "hPa";
    settings bad_policy;
    bad_policy.policy = 6;
    const init_case cases[] = {
        {zero_batch, "The batch size is 0."},
        {comma_clash, "A decimal comma cannot be used with a comma as field separator."},
        {wrong_unit, "Unknown temperature unit \"hPa\"."},
        {bad_policy, "The error policy is not one of those offered."},
    };
    sorvik::datalog::convert c;
    EXPECT_EQ(c.failure_reason(), "");
    for (const auto& entry : cases) {
        EXPECT_EQ(reason_after(c, init(c, entry.s)), entry.reason);
    }
    // Success clears the reason; a later refusal keeps the accepted settings.
    ASSERT_TRUE(init(c));
    EXPECT_EQ(c.failure_reason(), "");
    // A refused init() must not wipe the settings accepted before it: the run below still works
    // with them, and its success clears the refusal's reason.
    EXPECT_FALSE(init(c, zero_batch));
    datalog_writer w;
    w.devices.push_back({"S1", "M", 1, 0, {{0, 1}}});
    w.write(input);
    EXPECT_TRUE(c.run());
    EXPECT_EQ(c.failure_reason(), "");
}

// Gives each way a run can fail its own input or output and compares the sentence meant for the
// user. init() has to succeed in each case, so the reason comes from run().
TEST_F(convert_test, run_failures_give_their_reason) {
    datalog_writer good;
    good.devices.push_back({"S1", "M", 1, 0, {{0, 1}}});
    const auto header = good.header();

    datalog_writer old_version = good;
    old_version.version = 2;
    datalog_writer long_name = good;
    // Sets the stored length apart from the real name. As a signed byte 200 is negative, which is
    // told as a damaged header and not as an incomplete one.
    long_name.devices[0].product_name_length = 200;
    // Three devices of 255 channels make 765 columns and a row of 8 + 765 * 6 = 4598 bytes, more
    // than the 4096 of a batch.
    datalog_writer wide;
    for (int d = 0; d < 3; ++d) {
        fixture_device device{"D" + std::to_string(d), "M", 1, 0, {}};
        for (int c = 0; c < 255; ++c) device.channels.push_back({0, 1});
        wide.devices.push_back(device);
    }
    std::string bad_magic = header;
    // Swaps the first two bytes, which belong to the magic number, and keeps the length, so the
    // file is not refused as too short.
    std::swap(bad_magic[0], bad_magic[1]);

    struct run_case {
        const char* name;
        std::string input_bytes;  // empty: no input file at all
        fs::path output;          // empty: the usual output
        const char* reason;
    };
    // The fixed start of a header is 15 bytes long, so 14 are too short to tell what the file is.
    // Cutting 2 bytes off the end falls inside the last channel's entry, after the magic number
    // and version have been accepted.
    const run_case cases[] = {
        {"missing input", "", {}, "The input file does not exist."},
        {"too short", header.substr(0, 14), {}, "The input file is too short to be a data log."},
        {"not a data log", bad_magic, {}, "The input file is not a data log."},
        {"newer version", old_version.header(), {}, "The data log version 2 is not supported."},
        {"cut in the devices", header.substr(0, header.size() - 2), {}, "The data log header is incomplete."},
        {"damaged name length", long_name.header(), {}, "The data log header is damaged."},
        {"too many channels", wide.header(), {}, "The data log has more channels than one batch can hold."},
        {"output folder missing", header, dir / "no-such-folder" / "out.csv",
         "The output file cannot be opened for writing: No such file or directory."},
        {"output is the input", header, input, "The output file is the input file."},
        {"input is a folder", "", dir, "The input is not a file: it is a folder, a pipe or a device."},
        {"input is a pipe", "", dir / "pipe.bin", "The input is not a file: it is a folder, a pipe or a device."},
    };
    // Held open for reading and writing here, so that a converter that opens it
    // does not wait for a writer: it fails, where it would otherwise hang.
    const fs::path pipe = dir / "pipe.bin";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const int pipe_fd = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(pipe_fd, 0);
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Removes the file of the case before, so a case without bytes really has no input.
        fs::remove(input);
        fs::path in = input;
        if (!entry.input_bytes.empty()) datalog_writer::write_bytes(input, entry.input_bytes);
        // The folder and the pipe cannot be made from bytes, so these two cases are picked by
        // name. A change to either name in the table must be made here as well.
        if (std::string(entry.name) == "input is a folder") in = dir;
        if (std::string(entry.name) == "input is a pipe") in = pipe;
        sorvik::datalog::convert c;
        // The folder case falls back to the usual output. The pipe case names the same pipe as
        // input and output, so its expected reason also shows that the input is judged before the
        // output.
        ASSERT_TRUE(c.init(in, entry.output.empty() || in == dir ? output : entry.output, 4096, 3, "C", "hPa", "Hz",
                           "V", "A", "W", "m", "ppm", "rh", "sensor_default", ", ", 0, 0, false));
        EXPECT_EQ(reason_after(c, c.run()), entry.reason);
    }

    ::close(pipe_fd);

    sorvik::datalog::convert never_initialized;
    EXPECT_FALSE(never_initialized.run());
    EXPECT_EQ(never_initialized.failure_reason(), "The converter has no settings.");
}

// Directory order is unspecified, so the names are sorted. The lists they are compared with must
// be in sorted order too.
std::vector<std::string> folder_entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A failed conversion leaves the output as it was, or absent, and nothing beside it.
TEST_F(convert_test, a_failed_run_leaves_the_output_as_it_was) {
    datalog_writer good;
    good.start_time = start_us;
    good.devices.push_back({"S1", "M", 1, 0, {{0, 1}}});
    good.add_row(start_us, {fixture_reading::of_float(celsius, 1.0f)});
    std::string random_bytes;
    // A simple generator with a fixed seed: the bytes look random but are the same on each run.
    // The unsigned product wraps, and the top 8 bits of each state are kept.
    std::uint32_t x = 12345;
    for (int i = 0; i < 805; ++i) random_bytes += static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    const std::string cut_header = good.header().substr(0, 30);

    const std::string old_csv = "a,b\r\n1,2\r\n";
    for (const auto& bytes : {random_bytes, cut_header}) {
        for (const bool exists : {true, false}) {
            SCOPED_TRACE(std::string(bytes == cut_header ? "cut header" : "random bytes") +
                         (exists ? ", over a file" : ", new name"));
            // Also drops the file and the permissions that the round before left, so the "new
            // name" rounds start with no output.
            fs::remove(output);
            if (exists) {
                std::ofstream(output, std::ios::binary) << old_csv;
                // The owner may write here, so the run cannot fail for a read-only output; it has
                // to fail on the input.
                fs::permissions(output, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                                fs::perm_options::replace);
            }
            datalog_writer::write_bytes(input, bytes);
            EXPECT_FALSE(convert());
            if (exists) {
                EXPECT_EQ(read_file(output), old_csv);
            } else {
                EXPECT_FALSE(fs::exists(output));
            }
            // The whole folder is listed, so a temporary file left behind under any name is
            // noticed.
            const std::vector<std::string> expected =
                exists ? std::vector<std::string>{"log.bin", "log.csv"} : std::vector<std::string>{"log.bin"};
            EXPECT_EQ(folder_entries(dir), expected);
        }
    }

    // Success replaces it, keeps its permissions, and leaves nothing else behind.
    std::ofstream(output, std::ios::binary) << old_csv;
    fs::permissions(output, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                    fs::perm_options::replace);
    good.write(input);
    ASSERT_TRUE(convert());
    EXPECT_NE(read_file(output).find("Tue Nov 14 22:13:20 2023, 1.000\r\n"), std::string::npos);
    // The finished CSV takes the old one's place, so it has to be given the old mode: read and
    // write for the owner, read for the group.
    EXPECT_EQ(fs::status(output).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(folder_entries(dir), (std::vector<std::string>{"log.bin", "log.csv"}));
}

// A stop asked from another thread ends the run wherever it comes: before the
// input is opened, between batches (the temporary CSV exists then), or when the
// last batch is written; the output stays as it was, or absent, and nothing is
// left beside it.
TEST_F(convert_test, a_stopped_run_leaves_the_output_as_it_was) {
    datalog_writer w;
    w.start_time = start_us;
    w.devices.push_back({"S1", "M", 1, 0, {{0, 1}}});
    for (int r = 0; r < 40; ++r) w.add_row(start_us + r * 1'000'000LL, {fixture_reading::of_float(celsius, 1.0f)});
    w.write(input);
    // Small batches give a short log many points at which a stop can come: a row takes 14 bytes,
    // and 64 hold four of them with 8 to spare.
    settings small_batches;
    small_batches.batch_size = 64;  // four rows a batch: ten batches

    // How often a whole run asks.
    int asked = 0;
    {
        sorvik::datalog::convert c;
        ASSERT_TRUE(init(c, small_batches));
        c.set_stop_check([&] {
            ++asked;
            return false;
        });
        ASSERT_TRUE(c.run());
        // Makes sure that checks 1, 2, 6 and the last one are four different moments. The count
        // found here is used below to stop at the final check.
        ASSERT_GE(asked, 12);
    }

    const std::string old_csv = "a,b\r\n1,2\r\n";
    for (const int stop_at : {1, 2, 6, asked}) {
        for (const bool exists : {true, false}) {
            SCOPED_TRACE("stopped at check " + std::to_string(stop_at) + (exists ? ", over a file" : ", new name"));
            fs::remove(output);
            if (exists) std::ofstream(output, std::ios::binary) << old_csv;
            sorvik::datalog::convert c;
            ASSERT_TRUE(init(c, small_batches));
            int calls = 0;
            bool temporary_seen = false;
            // Runs inside run(), so it sees the folder as it is during the conversion. With an old
            // CSV there are two entries to begin with, and without one there is one; more than
            // that means a temporary file.
            c.set_stop_check([&] {
                temporary_seen = temporary_seen || folder_entries(dir).size() > (exists ? 2u : 1u);
                return ++calls >= stop_at;
            });
            EXPECT_FALSE(c.run());
            EXPECT_EQ(c.failure_reason(), "The conversion was stopped.");
            // Once the check has said stop, it must not be asked again.
            EXPECT_EQ(calls, stop_at);
            // Past the first check the CSV was being written beside the output.
            EXPECT_EQ(temporary_seen, stop_at > 1);
            if (exists) {
                EXPECT_EQ(read_file(output), old_csv);
            } else {
                EXPECT_FALSE(fs::exists(output));
            }
            const std::vector<std::string> expected =
                exists ? std::vector<std::string>{"log.bin", "log.csv"} : std::vector<std::string>{"log.bin"};
            EXPECT_EQ(folder_entries(dir), expected);
        }
    }
}

// A read-only output is not replaced, though the folder would let the finished
// CSV be renamed over it. Decided by the file's mode, so it holds for root too.
TEST_F(convert_test, a_read_only_output_is_refused_and_kept) {
    datalog_writer good;
    good.start_time = start_us;
    good.devices.push_back({"S1", "M", 1, 0, {{0, 1}}});
    good.add_row(start_us, {fixture_reading::of_float(celsius, 1.0f)});
    good.write(input);
    const std::string old_csv = "a,b\r\n1,2\r\n";
    // For a plain file both paths are the same; for a link they differ, and the mode that counts
    // is that of the file behind it.
    struct refusal_case {
        const char* name;
        fs::path named;  // what the user names as output
        fs::path file;   // the file that holds the old CSV
    };
    const refusal_case cases[] = {
        {"read-only file", output, output},
        {"link to a read-only file", output, dir / "real.csv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing a link takes away the link and not its target, so the target of the round
        // before is removed separately.
        fs::remove(output);
        fs::remove(dir / "real.csv");
        std::ofstream(c.file, std::ios::binary) << old_csv;
        fs::permissions(c.file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                        fs::perm_options::replace);
        if (c.named != c.file) fs::create_symlink(c.file, c.named);
        // The check made ahead of a run gives the bare cause; the run puts the same words into a
        // full sentence.
        EXPECT_EQ(sorvik::datalog::convert::output_refusal(c.named), "it is read-only");
        sorvik::datalog::convert converter;
        ASSERT_TRUE(init(converter));
        EXPECT_FALSE(converter.run());
        EXPECT_EQ(converter.failure_reason(), "The output file cannot be written: it is read-only.");
        EXPECT_EQ(read_file(c.file), old_csv);
        EXPECT_EQ(fs::status(c.file).permissions(),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        // Holds for both cases: the plain file is still no link, and the link has not been
        // replaced by a file.
        EXPECT_EQ(fs::is_symlink(c.named), c.named != c.file);
    }
    // Writable again, it is replaced; a new name has nothing to refuse.
    fs::permissions(dir / "real.csv", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    // The last round left output as a link to real.csv, so this asks about the file that has just
    // been made writable.
    EXPECT_EQ(sorvik::datalog::convert::output_refusal(output), "");
    EXPECT_EQ(sorvik::datalog::convert::output_refusal(dir / "new.csv"), "");
    ASSERT_TRUE(convert());
    // rfind with position 0 can match at the start alone, so 0 means that the text begins with
    // this.
    EXPECT_EQ(read_file(dir / "real.csv").rfind("# Created: ", 0), 0u);
}

TEST_F(convert_test, a_link_as_output_stays_a_link_to_the_new_csv) {
    datalog_writer w;
    w.start_time = start_us;
    w.devices.push_back({"S1", "M", 1, 0, {{0, 1}}});
    w.write(input);
    // The target lies in a folder of its own, so the check at the end shows whether a temporary
    // file was left beside the target and not just beside the link.
    fs::create_directories(dir / "real");
    std::ofstream(dir / "real" / "data.csv") << "old";
    fs::create_symlink(dir / "real" / "data.csv", output);
    ASSERT_TRUE(convert());
    // A rename onto the link's own name would turn it into a plain file and leave the old data in
    // place behind it.
    EXPECT_TRUE(fs::is_symlink(output));
    EXPECT_EQ(read_file(dir / "real" / "data.csv").rfind("# Created: ", 0), 0u);
    EXPECT_EQ(folder_entries(dir / "real"), std::vector<std::string>{"data.csv"});
}

// A filesystem that fills up during the conversion: the old CSV stays whole. The
// test runs itself again in a user and mount namespace with a small tmpfs.
TEST_F(convert_test, a_full_disk_leaves_the_old_output_whole) {
    // The variable tells the two roles apart. Without it this is the outer process, which only
    // starts the child and judges it; with it this is the child, which finds the small disk at
    // that path.
    const char* disk_variable = std::getenv("SORVIK_FULL_DISK");
    if (disk_variable == nullptr) {
        // Tries the namespaces with a command that does nothing. Where the system forbids them the
        // test is skipped.
        if (std::system("unshare -rm true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no user and mount namespaces here";
        const auto disk = dir / "disk";
        fs::create_directories(disk);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The link is resolved here, in the test program itself. Inside the command the same path
        // would name the shell.
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        // The words after the script reach sh as $0, $1 and $2: the folder to mount on, this
        // program and the filter for this one test. The mount exists just in the child's namespace
        // and goes away with it.
        const std::string command = "SORVIK_FULL_DISK='" + disk.string() +
                                    "' unshare -rm sh -c 'mount -t tmpfs -o size=64k tmpfs \"$0\" && exec \"$1\" "
                                    "--gtest_filter=\"$2\"' '" +
                                    disk.string() + "' '" + self + "' '" + info->test_suite_name() + "." +
                                    info->name() + "' > '" + (dir / "child.txt").string() + "' 2>&1";
        const int status = std::system(command.c_str());
        const auto child = read_file(dir / "child.txt");
        EXPECT_EQ(status, 0) << child;
        // The exit status is not enough: a child that skipped the test or matched none would also
        // return 0, but would not report one passed test.
        EXPECT_NE(child.find("[  PASSED  ] 1 test"), std::string::npos) << child;
        return;
    }
    const fs::path disk = disk_variable;
    // Moves the output onto the 64 KiB disk. The old CSV takes about 20,000 bytes of it, and 5000
    // rows of 33 bytes need 165,000, so the new file cannot fit beside it.
    output = disk / "old.csv";
    std::string old_csv;
    while (old_csv.size() < 20'000) old_csv += "an earlier conversion's line\r\n";
    std::ofstream(output, std::ios::binary) << old_csv;
    datalog_writer w;
    w.start_time = start_us;
    w.devices.push_back({"S1", "M", 1, 0, {{0, 1}}});
    for (int r = 0; r < 5000; ++r) w.add_row(start_us + r * 1'000'000LL, {fixture_reading::of_float(celsius, 1.0f)});
    w.write(input);  // outside the small disk
    sorvik::datalog::convert c;
    ASSERT_TRUE(init(c));
    EXPECT_FALSE(c.run());
    EXPECT_EQ(c.failure_reason(), "The output file cannot be written.");
    EXPECT_EQ(read_file(output), old_csv);
    // The unfinished CSV must be gone too; left there, it would keep the disk full.
    EXPECT_EQ(folder_entries(disk), std::vector<std::string>{"old.csv"});
}

// Runs the current test again in a user and mount namespace with a small
// tmpfs at a folder whose path `variable` carries; false when this machine has
// no such namespaces (the test is then skipped).
bool rerun_on_small_disk(const fs::path& dir, const char* variable, std::string& child) {
    if (std::system("unshare -rm true >/dev/null 2>&1") != 0) return false;
    const auto disk = dir / "disk";
    fs::create_directories(disk);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // Hands the disk's path to the child in the named variable, so each test that uses this needs
    // a variable of its own to recognise the child's role.
    const std::string command = std::string(variable) + "='" + disk.string() +
                                "' unshare -rm sh -c 'mount -t tmpfs -o size=64k tmpfs \"$0\" && exec \"$1\" "
                                "--gtest_filter=\"$2\"' '" +
                                disk.string() + "' '" + self + "' '" + info->test_suite_name() + "." + info->name() +
                                "' > '" + (dir / "child.txt").string() + "' 2>&1";
    const int status = std::system(command.c_str());
    child = read_file(dir / "child.txt");
    EXPECT_EQ(status, 0) << child;
    // True means that the child was started, not that it passed. A bad exit status is recorded as
    // a failure above, and the caller looks in the child's text for the passed test.
    return true;
}

// A disk that takes no byte: the failure reaches the caller, with the file
// helper's warning and the batch warning, and nothing is left beside the output.
TEST_F(convert_test, write_failures_are_reported_not_passed_as_success) {
    const char* disk_variable = std::getenv("SORVIK_NO_SPACE_DISK");
    if (disk_variable == nullptr) {
        std::string child;
        if (!rerun_on_small_disk(dir, "SORVIK_NO_SPACE_DISK", child)) GTEST_SKIP() << "no user and mount namespaces";
        EXPECT_NE(child.find("[  PASSED  ] 1 test"), std::string::npos) << child;
        return;
    }
    const fs::path disk = disk_variable;
    {
        // Fill the disk to its last byte.
        std::ofstream filler(disk / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        // The flush sends each block to the disk at once. When one no longer fits, the stream goes
        // bad, the next write reports it, and the loop ends.
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
            filler.flush();
        }
    }
    output = disk / "out.csv";
    datalog_writer w;
    w.start_time = start_us;
    w.devices.push_back({"S1", "M", 1, 0, {{0, 1}}});
    w.write(input);  // outside the small disk
    sorvik::datalog::convert header_only;
    ASSERT_TRUE(init(header_only));
    // The eight header lines fit the stream's buffer: only the final flush meets the full disk.
    EXPECT_FALSE(header_only.run());
    EXPECT_EQ(header_only.failure_reason(), "The output file cannot be written.");
    EXPECT_FALSE(log.contains(sorvik::common::log::info, "run completed"));

    // 2000 rows make about 66,000 bytes, too much to wait in a stream's buffer, so this time the
    // failure comes while the batches are written.
    for (int r = 0; r < 2000; ++r) w.add_row(start_us + r * 1'000'000LL, {fixture_reading::of_float(celsius, 1.0f)});
    w.write(input);
    // The first converter's warnings must not satisfy the checks on the second one.
    log.clear();
    sorvik::datalog::convert rows;
    ASSERT_TRUE(init(rows));
    EXPECT_FALSE(rows.run());
    EXPECT_EQ(rows.failure_reason(), "The output file cannot be written.");
    EXPECT_TRUE(log.contains(sorvik::common::log::warning, "failed to append to file with error: ("));
    EXPECT_TRUE(log.contains(sorvik::common::log::warning, "convert: failed to write "));
    EXPECT_TRUE(log.contains(sorvik::common::log::warning, "failed to proces rows"));
    // The file that fills the disk is all that may be there: neither attempt leaves an output or a
    // temporary file.
    EXPECT_EQ(folder_entries(disk), std::vector<std::string>{"filler"});
}

// A pipe, a device or a folder as output is refused before anything is opened:
// the open of a pipe nobody reads, or of a device, may wait for ever. The pipe
// is held open here, so that a converter that opens it does not hang: it
// would succeed, where it must refuse.
TEST_F(convert_test, an_output_that_is_no_file_is_refused_at_once) {
    datalog_writer w;
    w.start_time = start_us;
    w.devices.push_back({"S1", "M", 1, 0, {{0, 1}}});
    w.add_row(start_us, {fixture_reading::of_float(celsius, 1.0f)});
    w.write(input);
    const fs::path pipe = dir / "pipe.csv";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const int pipe_fd = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(pipe_fd, 0);
    fs::create_directories(dir / "folder.csv");
    // The link itself is no pipe, so the converter has to judge what it leads to.
    fs::create_symlink(pipe, dir / "link-to-pipe.csv");
    std::vector<fs::path> outputs{pipe, dir / "folder.csv", dir / "link-to-pipe.csv"};
    // A device of its own (the null device's numbers) where the system lets
    // one be made: never one under /dev, which a converter that wrongly took
    // it for a file would replace.
    const fs::path device = dir / "device.csv";
    // Making a device needs rights that an ordinary user lacks. If it fails, the case is left out
    // and the other three still run.
    if (::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) outputs.push_back(device);
    for (const fs::path& target : outputs) {
        SCOPED_TRACE(target.string());
        log.clear();
        // Records each step the run announces. An empty list at the end shows that the refusal
        // came before the first of them.
        std::vector<sorvik::datalog::convert::step> steps;
        sorvik::datalog::convert c;
        c.set_step_listener([&](sorvik::datalog::convert::step s) { steps.push_back(s); });
        ASSERT_TRUE(c.init(input, target, 4096, 3, "C", "hPa", "Hz", "V", "A", "W", "m", "ppm", "rh", "sensor_default",
                           ", ", 0, 0, false));
        EXPECT_TRUE(sorvik::datalog::convert::output_not_a_file(target));
        EXPECT_FALSE(c.run());
        EXPECT_EQ(c.failure_reason(), "The output is not a file: it is a folder, a pipe or a device.");
        // The message is built just when the check fails, so back() is not called on an empty
        // list.
        EXPECT_TRUE(steps.empty()) << "the run went as far as step " << static_cast<int>(steps.back());
        EXPECT_TRUE(log.contains(sorvik::common::log::warning, "is not a plain file: not written"));
    }
    char byte = 0;
    // This descriptor is also open for writing, so an empty pipe does not read as ended: the
    // non-blocking read returns -1. Any data from the converter would make it 1.
    EXPECT_EQ(::read(pipe_fd, &byte, 1), -1) << "the pipe got data";
    ::close(pipe_fd);
    std::vector<std::string> expected{"folder.csv", "link-to-pipe.csv", "log.bin", "pipe.csv"};
    // The expected list must stay sorted, and device.csv comes before folder.csv.
    if (fs::exists(device)) expected.insert(expected.begin(), "device.csv");
    EXPECT_EQ(folder_entries(dir), expected);
    if (fs::exists(device)) {
        EXPECT_TRUE(fs::is_character_file(device));
    }
    EXPECT_FALSE(sorvik::datalog::convert::output_not_a_file(output));  // absent: a new file
    EXPECT_FALSE(sorvik::datalog::convert::output_not_a_file(input));   // a plain file
}

// What the dialog checks before it asks to overwrite, in the words a run would use.
TEST_F(convert_test, input_refusal_names_what_a_run_would_fail_on) {
    datalog_writer w;
    w.start_time = start_us;
    w.devices.push_back({"S1", "M", 1, 0, {{0, 1}}});
    w.write(input);
    const fs::path pipe = dir / "pipe.bin";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // One byte, far below the 15 of a header's fixed start. The text in the next file is 16 bytes
    // long, so it passes the length check and fails on its first bytes.
    std::ofstream(dir / "short.bin") << "(";
    std::ofstream(dir / "text.bin") << "not a log at all";
    // The magic is right, the rest of the header is not there or not readable.
    const std::string whole = read_file(input);
    std::ofstream(dir / "cut.bin", std::ios::binary) << whole.substr(0, 24);
    std::string other_version = whole;
    // The third byte, right after the magic number, holds the version.
    other_version[2] = 2;
    std::ofstream(dir / "version.bin", std::ios::binary) << other_version;
    // The header and the first 2 bytes of a row: no row is whole. One byte short
    // of a row is refused the same; a whole row is the control.
    const auto row = datalog_writer::row(start_us, {fixture_reading::of_float(celsius, 1.0f)});
    std::ofstream(dir / "two_bytes.bin", std::ios::binary) << whole + row.substr(0, 2);
    std::ofstream(dir / "almost.bin", std::ios::binary) << whole + row.substr(0, row.size() - 1);
    // One whole row followed by 2 stray bytes is accepted, unlike the same 2 bytes alone: a cut
    // row matters here just when no complete one comes before it.
    std::ofstream(dir / "one_row.bin", std::ios::binary) << whole + row + row.substr(0, 2);
    struct refusal_case {
        fs::path input;
        const char* reason;
    };
    // The first case is a log with a header and no bytes after it. That is accepted, though it has
    // no row either: the refusal is for a first row that was begun and not finished.
    const refusal_case cases[] = {
        {input, ""},
        {fs::path(), "The input file does not exist."},
        {dir / "absent.bin", "The input file does not exist."},
        {dir, "The input is not a file: it is a folder, a pipe or a device."},
        {pipe, "The input is not a file: it is a folder, a pipe or a device."},  // never opened: this would hang
        {dir / "short.bin", "The input file is too short to be a data log."},
        {dir / "text.bin", "The input file is not a data log."},
        {dir / "cut.bin", "The data log header is incomplete."},
        {dir / "version.bin", "The data log version 2 is not supported."},
        {dir / "two_bytes.bin", "The data log holds no complete row: it ends 2 bytes into its first row."},
        {dir / "almost.bin", "The data log holds no complete row: it ends 13 bytes into its first row."},
        {dir / "one_row.bin", ""},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.input.string());
        EXPECT_EQ(sorvik::datalog::convert::input_refusal(c.input), c.reason);
    }
    // A run fails on it with the same words, and the output it would have replaced
    // stays as it was.
    std::ofstream(output, std::ios::binary) << "the user's own CSV\r\n";
    // Puts a refused log in the input's place, to compare the run's reason with the one given
    // ahead of it.
    fs::copy_file(dir / "two_bytes.bin", input, fs::copy_options::overwrite_existing);
    sorvik::datalog::convert c;
    ASSERT_TRUE(init(c));
    EXPECT_FALSE(c.run());
    EXPECT_EQ(c.failure_reason(), "The data log holds no complete row: it ends 2 bytes into its first row.");
    EXPECT_EQ(read_file(output), "the user's own CSV\r\n");
}

// An output that another program writes (a logging run of another copy) is
// refused before the question and by the run, and left as it is; while a
// conversion writes, its output is held, so a run that would start on it is
// refused in turn; once done, the finished file may be taken.
TEST_F(convert_test, an_output_another_program_writes_is_left_as_it_is_and_held_while_converting) {
    datalog_writer w;
    w.start_time = start_us;
    w.devices.push_back({"S1", "M", 1, 0, {{0, 1}}});
    for (int i = 0; i < 3; ++i) w.add_row(start_us + i * 1'000'000, {fixture_reading::of_float(celsius, 1.0f + i)});
    w.write(input);

    const std::string running_log = "# Created: a run of another copy\r\n1,2\r\n";
    std::ofstream(output, std::ios::binary) << running_log;
    {
        // A real second process holds the lock, as a lock taken in this one would be reported as
        // its own. The block ends its hold, and the output must be free again right after.
        sorvik::test_support::lock_holder_process other(output);
        ASSERT_TRUE(other.held());
        // Left open after the process id, because the holder's name follows it and depends on the
        // system. The checks therefore compare just the beginning.
        const std::string expected =
            "Another program is writing the output file (process " + std::to_string(other.pid());
        EXPECT_EQ(sorvik::datalog::convert::output_busy(output).rfind(expected, 0), 0u)
            << sorvik::datalog::convert::output_busy(output);
        sorvik::datalog::convert c;
        ASSERT_TRUE(init(c));
        EXPECT_FALSE(c.run());
        EXPECT_EQ(c.failure_reason().rfind(expected, 0), 0u) << c.failure_reason();
        // One pair of brackets around the holder: "(process N, name)."
        const std::string said = sorvik::datalog::convert::output_busy(output);
        // Searches beyond the expected beginning, so a second "(process" from joining two messages
        // would be found.
        EXPECT_EQ(said.find("(process", expected.size()), std::string::npos) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '('), 1) << said;
        EXPECT_EQ(said.substr(said.size() - 2), ").") << said;
        EXPECT_EQ(read_file(output), running_log);
        EXPECT_EQ(folder_entries(dir), (std::vector<std::string>{"log.bin", "log.csv"}));
    }
    EXPECT_EQ(sorvik::datalog::convert::output_busy(output), "");

    for (const bool exists : {true, false}) {
        SCOPED_TRACE(exists ? "over a file" : "a new name");
        if (!exists) fs::remove(output);
        sorvik::datalog::convert c;
        ASSERT_TRUE(init(c));
        int tries = 0;
        bool refused_every_time = true;
        // The listener is called during run(), which lets the test try the lock while the
        // converter is at work. Other steps are passed over.
        c.set_step_listener([&](sorvik::datalog::convert::step now) {
            if (now != sorvik::datalog::convert::step::writing_output) return;
            ++tries;
            // What a logging run does first: open the file as it is and take its lock.
            const int fd = ::open(output.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            sorvik::common::file_lock::holder by;
            int error = 0;
            // Starts with the earlier result, so one failed refusal is remembered to the end. The
            // holder must be this process, which shows that it is the converter's own lock that
            // was met.
            refused_every_time =
                refused_every_time && fd >= 0 &&
                sorvik::common::file_lock::try_lock(fd, by, error) == sorvik::common::file_lock::outcome::held &&
                by.this_process;
            if (fd >= 0) ::close(fd);
        });
        ASSERT_TRUE(c.run()) << c.failure_reason();
        // Without a single try the flag below would still be true and prove nothing.
        EXPECT_GT(tries, 0);
        EXPECT_TRUE(refused_every_time);
        // The last of the three rows is there, so the attempts to take the file did not disturb
        // the conversion.
        EXPECT_NE(read_file(output).find(", 3.000\r\n"), std::string::npos);
        EXPECT_EQ(sorvik::datalog::convert::output_busy(output), "");
        EXPECT_EQ(folder_entries(dir), (std::vector<std::string>{"log.bin", "log.csv"}));
    }
}
