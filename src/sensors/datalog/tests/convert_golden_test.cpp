// Byte-for-byte comparison of converter output with reference CSV files, over a
// table of option combinations. The reference files were produced by the converter
// before its row formatting was rewritten for speed; any change in a single byte of
// any cell, time text, separator or line end shows up here.
//
// To regenerate after a deliberate format change, run with SORVIK_WRITE_GOLDEN=1.
#include <sorvik/datalog/convert.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

#include "datalog_fixture.hpp"
#include "golden_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using sorvik::test::datalog_writer;
using sorvik::test::fixture_reading;
using sorvik::test::golden::write_fixture;

// Binary mode keeps each \r\n as it stands, which a byte comparison needs. A file that cannot be
// opened reads as an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One row of the option table. The name serves twice, as the reference file's stem and as the
// test's suffix, so it must be unique and hold just letters, digits and underscores.
struct combination {
    const char* name;
    int digits;
    const char* temperature;
    const char* pressure;
    const char* separator;
    int decimal;
    int policy;
    bool bom;
    std::uint32_t batch_size;
    const char* tz;
};

const char* const utc = "UTC0";
// A zone rule written out in full: one hour ahead of UTC, with summer time from the last Sunday of
// March to the last Sunday of October. No zone database on the machine is needed for it.
const char* const cet = "CET-1CEST,M3.5.0,M10.5.0/3";

const combination combinations[] = {
    {"comma_point_4_p0", 4, "C", "hPa", ", ", 0, 0, false, 4096, utc},
    {"semicolon_comma_4_p1_bom", 4, "C", "hPa", "; ", 1, 1, true, 4096, utc},
    {"tab_comma_2_p2", 2, "fahrenheit", "Pa", "\t", 1, 2, false, 4096, cet},
    {"tab_point_0_p3", 0, "K", "kPa", "\t", 0, 3, false, 4096, utc},
    {"comma_point_3_p4_cet", 3, "C", "hPa", ", ", 0, 4, false, 4096, cet},
    {"semicolon_point_7_p5", 7, "fahrenheit", "hPa", "; ", 0, 5, true, 4096, utc},
    {"plain_comma_1_p3", 1, "C", "Pa", ",", 0, 3, false, 100, cet},
    {"semicolon_comma_12_p4", 12, "K", "kPa", ";", 1, 4, false, 200, utc},
    {"decimal2_comma_sep_5_p0", 5, "C", "hPa", ", ", 2, 0, true, 4096, utc},
    {"default_units_6_p3", 6, "sensor_default", "default", ", ", 0, 3, false, 4096, cet},
};

class convert_golden_test : public ::testing::TestWithParam<combination> {
protected:
    void SetUp() override {
        // The process id and the case name keep cases that run at the same time in folders of
        // their own.
        dir =
            fs::temp_directory_path() / ("sorvik-convert-golden-" + std::to_string(::getpid()) + "-" + GetParam().name);
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        fs::remove_all(dir);
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    fs::path dir;
};

// Sets the case's time zone before the converter runs, since the time text in the CSV depends on
// it, and compares the whole output with the reference.
TEST_P(convert_golden_test, output_matches_reference_bytes) {
    const auto& c = GetParam();
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    const auto input = dir / "log.bin";
    const auto output = dir / "log.csv";
    write_fixture(input);

    sorvik::datalog::convert converter;
    ASSERT_TRUE(converter.init(input, output, c.batch_size, c.digits, c.temperature, c.pressure, "Hz", "V", "A", "W",
                               "m", "ppm", "rh", "sensor_default", c.separator, c.decimal, c.policy, c.bom));
    ASSERT_TRUE(converter.run());
    const auto produced = read_file(output);

    const fs::path reference = fs::path(SORVIK_GOLDEN_DIR) / (std::string(c.name) + ".csv");
    // In write mode the new bytes become the reference and the case counts as skipped, so a
    // regenerating run cannot be mistaken for a passed comparison.
    if (const char* write = std::getenv("SORVIK_WRITE_GOLDEN"); write && std::string(write) == "1") {
        datalog_writer::write_bytes(reference, produced);
        GTEST_SKIP() << "wrote " << reference;
    }
    ASSERT_TRUE(fs::exists(reference)) << reference;
    const auto expected = read_file(reference);
    // Equal sizes are settled first, because the search below bounds its index by the produced
    // text alone and reads both strings with it.
    ASSERT_EQ(produced.size(), expected.size());
    if (produced != expected) {
        std::size_t at = 0;
        while (at < produced.size() && produced[at] == expected[at]) ++at;
        // No line end before the difference means that it lies in the first line, which starts at
        // 0.
        const auto line_start = expected.rfind('\n', at);
        const auto from = line_start == std::string::npos ? 0 : line_start + 1;
        FAIL() << "first difference at byte " << at
               << "\nexpected line: " << expected.substr(from, expected.find('\n', at) - from)
               << "\nproduced line: " << produced.substr(from, produced.find('\n', at) - from);
    }

    // A second run of the same converter gives the same bytes.
    ASSERT_TRUE(converter.run());
    // The second run must replace the file: if it appended, the text would be twice as long.
    EXPECT_EQ(read_file(output), expected);
}

INSTANTIATE_TEST_SUITE_P(options, convert_golden_test, ::testing::ValuesIn(combinations),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
