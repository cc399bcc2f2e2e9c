// Converting a 100 MB binary data log to CSV, next to plainly copying the same bytes.
// The fixture is generated at run time in a temporary folder and removed at exit.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <sorvik/datalog/convert.hpp>

#include "datalog_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using sorvik::test::datalog_writer;
using sorvik::test::fixture_reading;

constexpr std::uint64_t target_bytes = 100ull * 1000 * 1000;

struct fixture {
  fs::path dir;
  fs::path input;
  std::uint64_t rows = 0;
  std::uint64_t input_bytes = 0;

  fixture() {
    dir = fs::temp_directory_path() / ("sorvik-bench-convert-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    input = dir / "fixture.bin";
    // Two devices with 8 selected channels each: temperatures, humidities and pressures.
    datalog_writer w;
    w.start_time = 1'700'000'000'000'000;
    w.interval = 1'000'000;
    w.comment = "benchmark fixture";
    for (int d = 0; d < 2; ++d) {
      sorvik::test::fixture_device device{"E0" + std::to_string(1234 + d), "ZAM220", 1, 0, {}};
      for (int c = 0; c < 8; ++c) device.channels.push_back({static_cast<std::uint16_t>(c % 3 == 0 ? 0 : c % 3 == 1 ? 4 : 21), 1});
      w.devices.push_back(device);
    }
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    const auto header = w.header();
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    input_bytes = header.size();
    std::vector<fixture_reading> readings(16);
    std::string chunk;
    while (input_bytes < target_bytes) {
      for (int k = 0; k < 16; ++k) {
        const float wave = static_cast<float>(std::sin(static_cast<double>(rows + k) * 0.01));
        const std::uint8_t unit = k % 3 == 0 ? 0x01 : k % 3 == 1 ? 0x04 : 0x09;
        readings[k] = rows % 97 == 5 && k == 3 ? fixture_reading::of_error(4)
                                               : fixture_reading::of_float(unit, 20.0f + wave * (unit == 0x09 ? 100000.0f : 10.0f));
      }
      chunk += datalog_writer::row(w.start_time + static_cast<std::int64_t>(rows) * 1'000'000, readings);
      ++rows;
      if (chunk.size() > (1 << 20)) {
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        input_bytes += chunk.size();
        chunk.clear();
      }
    }
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    input_bytes += chunk.size();
  }
  ~fixture() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

fixture& shared_fixture() {
  static fixture f;
  return f;
}

void bm_convert_100mb(benchmark::State& state) {
  auto& f = shared_fixture();
  const auto output = f.dir / "out.csv";
  std::uint64_t csv_bytes = 0;
  for (auto _ : state) {
    sorvik::datalog::convert c;
    if (!c.init(f.input, output, 4096, 3, "C", "hPa", "Hz", "V", "A", "W", "m", "ppm", "rh",
                "sensor_default", ", ", 0, 0, false) ||
        !c.run()) {
      state.SkipWithError("conversion failed");
      return;
    }
    csv_bytes += fs::file_size(output);
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(f.rows) * iterations, benchmark::Counter::kIsRate);
  state.counters["csv_MB_per_s"] = benchmark::Counter(static_cast<double>(csv_bytes) / 1e6, benchmark::Counter::kIsRate);
  state.counters["input_MB_per_s"] = benchmark::Counter(static_cast<double>(f.input_bytes) * iterations / 1e6, benchmark::Counter::kIsRate);
  state.counters["csv_MB"] = static_cast<double>(csv_bytes) / iterations / 1e6;
  state.counters["rows"] = static_cast<double>(f.rows);
}
BENCHMARK(bm_convert_100mb)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Reading and writing the same number of bytes as the CSV output, without conversion.
void copy_bytes(benchmark::State& state, const fs::path& from, const fs::path& to) {
  std::vector<char> buffer(1 << 16);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      out.write(buffer.data(), in.gcount());
      bytes += static_cast<std::uint64_t>(in.gcount());
    }
  }
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
  state.counters["MB"] = static_cast<double>(bytes) / static_cast<double>(state.iterations()) / 1e6;
}

void bm_copy_csv_bytes(benchmark::State& state) {
  auto& f = shared_fixture();
  const auto csv = f.dir / "out.csv";
  if (!fs::exists(csv)) {
    sorvik::datalog::convert c;
    if (!c.init(f.input, csv, 4096, 3, "C", "hPa", "Hz", "V", "A", "W", "m", "ppm", "rh",
                "sensor_default", ", ", 0, 0, false) ||
        !c.run()) {
      state.SkipWithError("conversion failed");
      return;
    }
  }
  copy_bytes(state, csv, f.dir / "copy.csv");
}
BENCHMARK(bm_copy_csv_bytes)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void bm_copy_input_bytes(benchmark::State& state) {
  auto& f = shared_fixture();
  copy_bytes(state, f.input, f.dir / "copy.bin");
}
BENCHMARK(bm_copy_input_bytes)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
