// Per-reading hot path of every USB device: raw conversion, then user calibration.
// Each benchmark also reports heap allocations per call (expected: 0).

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>

#include "sorvik/protocol/calibration.hpp"
#include "sorvik/protocol/conversion.hpp"
#include "sorvik/protocol/unit.hpp"

namespace {
// Counts calls of operator new in the whole process, static initialisation included, so the
// benchmarks work with differences.
std::atomic<std::size_t> allocations{0};
}  // namespace

// Counting replacements of the global allocation functions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    // Relaxed order is enough, as the counter guards no other data.
    allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure here, while operator new must
    // return a valid pointer even for size 0.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace sorvik::protocol;

// `cal` stays empty for chips that need no calibration words; the conversion then gets size 0.
struct raw_reading {
    chip_id id;
    std::vector<std::uint8_t> raw;
    std::vector<std::uint8_t> cal;
};

// MS5611 data-sheet example: D1, D2 (24-bit little-endian) and PROM words C1..C6.
const std::vector<std::uint8_t> ms5611_raw = {0x1A, 0xA2, 0x8A, 0x3E, 0xC0, 0x82};
const std::vector<std::uint8_t> ms5611_cal = {0xBF, 0x9C, 0x3C, 0x90, 0x15, 0x5B, 0xF2, 0x5A, 0xB8, 0x82, 0x98, 0x6E};

// Built from the two vectors above, which must come first because objects in a file are
// initialised in order. The temperature entry takes just the last three bytes of ms5611_raw, with
// the same calibration words.
const raw_reading readings[] = {
    {chips::sht31_temperature, {0x66, 0x66}, {}},     {chips::sht31_humidity, {0x66, 0x66}, {}},
    {chips::ms5611_pressure, ms5611_raw, ms5611_cal}, {chips::ms5611_temperature, {0x3E, 0xC0, 0x82}, ms5611_cal},
    {chips::scd30_co2, {0x44, 0x4B, 0x20, 0x00}, {}}, {chips::co2_concentration, {1, 0x13, 0x88, 0x00, 0x0A}, {}},
    {chips::ambient_light, {0xE8, 0x03, 1, 3}, {}},
};

// kAvgIterations divides the difference by the iterations: 500 allocations in 1000 iterations give
// 0.5.
void report_allocations(benchmark::State& state, std::size_t before) {
    state.counters["allocs_per_call"] =
        benchmark::Counter(static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
}

void bm_convert_raw(benchmark::State& state) {
    const raw_reading& r = readings[state.range(0)];
    state.SetLabel(chip_name(r.id));
    quantity out;
    // Read after the label is set, so that memory taken for the label is not charged to the
    // conversion.
    const std::size_t before = allocations.load();
    for (auto _ : state) {
        const bool ok = convert_raw(out, r.id, r.raw.data(), static_cast<std::uint8_t>(r.raw.size()), r.cal.data(),
                                    static_cast<std::uint8_t>(r.cal.size()));
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out);
    }
    report_allocations(state, before);
}
// DenseRange includes its upper end, hence the -1: seven readings give the indices 0 to 6.
BENCHMARK(bm_convert_raw)->DenseRange(0, static_cast<int>(std::size(readings)) - 1);

void bm_apply_calibration(benchmark::State& state) {
    point_array points;
    const int n = static_cast<int>(state.range(0));
    const point all[] = {point(10, 10.4), point(20, 20.1), point(30, 30.9)};
    // Fills the first n points and leaves the rest as constructed, so the runs compare calibration
    // with 0 to 3 points.
    for (int i = 0; i < n; ++i) points[i] = all[i];
    quantity q(units::celsius, 21.5f);
    const std::size_t before = allocations.load();
    for (auto _ : state) {
        // Makes the compiler assume that q may have changed, so it cannot compute the result once
        // and move it out of the loop.
        benchmark::DoNotOptimize(q);
        quantity c = apply_calibration(q, points);
        benchmark::DoNotOptimize(c);
    }
    report_allocations(state, before);
}
BENCHMARK(bm_apply_calibration)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

void bm_convert_quantity(benchmark::State& state) {
    const quantity q(units::celsius, 21.5f);
    const std::size_t before = allocations.load();
    for (auto _ : state) {
        quantity c = convert_quantity(q, units::fahrenheit, true);
        // Keeps the unused result, and with it the conversion, from being optimised away.
        benchmark::DoNotOptimize(c);
    }
    report_allocations(state, before);
}
BENCHMARK(bm_convert_quantity);

}  // namespace
