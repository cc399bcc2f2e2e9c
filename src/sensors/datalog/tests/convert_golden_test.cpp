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

namespace {

namespace fs = std::filesystem;
using sorvik::test::datalog_writer;
using sorvik::test::fixture_reading;

constexpr std::uint8_t celsius = 0x01;
constexpr std::uint8_t percent_rh = 0x04;
constexpr std::uint8_t pascal = 0x09;
constexpr std::uint8_t raw = 0x00;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A small deterministic generator, so the fixture is the same on every machine.
struct mixer {
  std::uint64_t state;
  std::uint32_t next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state >> 33);
  }
};

float float_of_bits(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Readings that stress number formatting: ordinary sensor values, values that round
// at every digit count, huge and tiny magnitudes, subnormals, signed zero, infinities
// and NaN, integers of both signs and error readings.
fixture_reading reading_for(mixer& m, int row, int column) {
  const std::uint8_t units[] = {celsius, percent_rh, pascal, celsius, raw, celsius,
                                pascal,  celsius,    raw,    percent_rh, celsius, pascal};
  const std::uint8_t unit = units[column % 12];
  const int kind = static_cast<int>(m.next() % 16);
  switch (kind) {
    case 0:
      return fixture_reading::of_error(static_cast<std::int32_t>(m.next() % 12));
    case 1:
      return fixture_reading::of_unsigned(unit, m.next());
    case 2:
      return fixture_reading::of_signed(unit, static_cast<std::int32_t>(m.next()));
    case 3: {
      // Any bit pattern at all: NaN payloads, infinities, subnormals.
      return fixture_reading::of_float(unit, float_of_bits(m.next()));
    }
    case 4: {
      const float specials[] = {0.0f, -0.0f, std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity(),
                                std::numeric_limits<float>::quiet_NaN(),
                                -std::numeric_limits<float>::quiet_NaN(),
                                std::numeric_limits<float>::max(),
                                std::numeric_limits<float>::denorm_min(),
                                0.5f, 0.05f, 0.005f, 0.00005f, 2.5f, -2.5f, 1e-5f, 9.99995f};
      return fixture_reading::of_float(unit, specials[m.next() % 16]);
    }
    case 5:
      // Halves and quarters land exactly on rounding ties.
      return fixture_reading::of_float(unit, static_cast<float>(static_cast<int>(m.next() % 4001) - 2000) / 8.0f);
    case 6:
      return fixture_reading::of_float(unit, static_cast<float>(m.next()) * 1e-3f);
    default: {
      const double wave = std::sin((row + 1) * 0.37 + column);
      const float scale = unit == pascal ? 101325.0f : unit == percent_rh ? 50.0f : 30.0f;
      return fixture_reading::of_float(unit, scale + static_cast<float>(wave) * scale * 0.2f);
    }
  }
}

// Three devices, thirteen selected columns of every unit category the converter
// touches, one unselected channel and one derived channel.
void write_fixture(const fs::path& path) {
  datalog_writer w;
  w.start_time = 1'711'846'790'250'000;  // 2024-03-31 00:59:50.25 UTC, before a DST change
  w.interval = 500'000;
  w.comment = "golden, fixture; with separators";
  w.devices.push_back({"E0123", "ZAM120", 1, 2, {{0, 1}, {4, 1}, {21, 1}, {5, 0}}});
  w.devices.push_back({"PQR5", "Model B", 3, 4, {{0, 1}, {5, 1}, {0, 1}, {21, 1}}});
  w.devices.push_back({"X9", "Third", 1, 0, {{0, 1}, {5, 1}, {4, 1}, {256, 1}, {0, 1}, {21, 1}}});
  mixer m{0x5eedULL};
  std::int64_t ts = w.start_time;
  for (int row = 0; row < 300; ++row) {
    std::vector<fixture_reading> readings;
    for (int column = 0; column < 13; ++column) readings.push_back(reading_for(m, row, column));
    w.add_row(ts, readings);
    // Mostly half-second steps, now and then a repeated or backward stamp or a jump.
    const auto step = m.next() % 10;
    ts += step == 0 ? 0 : step == 1 ? -1'500'000 : step == 2 ? 3'600'000'000 : 500'000;
  }
  w.write(path);
}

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
    dir = fs::temp_directory_path() /
          ("sorvik-convert-golden-" + std::to_string(::getpid()) + "-" + GetParam().name);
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

TEST_P(convert_golden_test, output_matches_reference_bytes) {
  const auto& c = GetParam();
  ::setenv("TZ", c.tz, 1);
  ::tzset();
  const auto input = dir / "log.bin";
  const auto output = dir / "log.csv";
  write_fixture(input);

  sorvik::datalog::convert converter;
  ASSERT_TRUE(converter.init(input, output, c.batch_size, c.digits, c.temperature, c.pressure,
                             "Hz", "V", "A", "W", "m", "ppm", "rh", "sensor_default",
                             c.separator, c.decimal, c.policy, c.bom));
  ASSERT_TRUE(converter.run());
  const auto produced = read_file(output);

  const fs::path reference = fs::path(SORVIK_GOLDEN_DIR) / (std::string(c.name) + ".csv");
  if (const char* write = std::getenv("SORVIK_WRITE_GOLDEN"); write && std::string(write) == "1") {
    datalog_writer::write_bytes(reference, produced);
    GTEST_SKIP() << "wrote " << reference;
  }
  ASSERT_TRUE(fs::exists(reference)) << reference;
  const auto expected = read_file(reference);
  ASSERT_EQ(produced.size(), expected.size());
  if (produced != expected) {
    std::size_t at = 0;
    while (at < produced.size() && produced[at] == expected[at]) ++at;
    const auto line_start = expected.rfind('\n', at);
    const auto from = line_start == std::string::npos ? 0 : line_start + 1;
    FAIL() << "first difference at byte " << at << "\nexpected line: "
           << expected.substr(from, expected.find('\n', at) - from)
           << "\nproduced line: " << produced.substr(from, produced.find('\n', at) - from);
  }

  // A second run of the same converter gives the same bytes.
  ASSERT_TRUE(converter.run());
  EXPECT_EQ(read_file(output), expected);
}

INSTANTIATE_TEST_SUITE_P(options, convert_golden_test, ::testing::ValuesIn(combinations),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
