// Per-reading cost of the temperature probe arithmetic and the derived-channel updaters.

#include <sorvik/protocol/definitions.hpp>
#include <sorvik/protocol/probe.hpp>
#include <sorvik/protocol/virtual.hpp>

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

namespace {

using namespace sorvik::protocol;

// Above 100 ohm: closed form.
void resistance_to_temperature_above_zero(benchmark::State& state) {
    double ohm = 138.5;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ohm);
        auto t = resistance_to_temperature(ohm);
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK(resistance_to_temperature_above_zero);

// Up to 100 ohm: the staircase search.
void resistance_to_temperature_below_zero(benchmark::State& state) {
    double ohm = 60.26;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ohm);
        auto t = resistance_to_temperature(ohm);
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK(resistance_to_temperature_below_zero);

void decode_pt100_3wire_reading(benchmark::State& state) {
    // About 110 ohm over a 400 ohm reference.
    const std::array<std::uint8_t, 8> raw{0x23, 0x33, 0x33, 0x01, 0x90, 0x00, 0x00, 0x10};
    quantity q;
    for (auto _ : state) {
        benchmark::DoNotOptimize(decode_pt100_3wire(q, raw.data(), static_cast<std::uint8_t>(raw.size())));
        benchmark::DoNotOptimize(q);
    }
}
BENCHMARK(decode_pt100_3wire_reading);

void decode_type_k_reading(benchmark::State& state) {
    // Cold junction near 25 degC at 1 mA, 1 mV of thermocouple voltage at gain 16.
    const std::array<std::uint8_t, 15> raw{0x00, 0x05, 0x9E, 0x88, 0x00, 0x00, 0x07, 0x00,
                                           0x00, 0x00, 0x00, 0xD1, 0xB7, 0x40, 0x00};
    quantity q;
    for (auto _ : state) {
        benchmark::DoNotOptimize(decode_type_k_thermocouple(q, raw.data(), static_cast<std::uint8_t>(raw.size())));
        benchmark::DoNotOptimize(q);
    }
}
BENCHMARK(decode_type_k_reading);

// One refresh of the climate and altitude channels of a barometric climate sensor.
void virtual_channel_updaters(benchmark::State& state) {
    const std::vector<chip_id> ids{190, 189, 188};
    const std::vector<bool> flags(ids.size(), false);
    const std::vector<quantity> values{quantity(units::pascal, 98000.f), quantity(units::celsius, 24.f),
                                       quantity(units::relative_humidity, 45.f)};
    std::vector<chip_id> out_ids;
    std::vector<bool> out_flags;
    std::vector<quantity> out_values;
    std::vector<virtual_updater> updaters;
    init_virtual_channels(ids, flags, values, out_ids, out_flags, out_values, updaters, standard_sea_level_pressure);
    for (auto _ : state) {
        for (auto& update : updaters) update();
        benchmark::DoNotOptimize(out_values.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(updaters.size()));
}
BENCHMARK(virtual_channel_updaters);

}  // namespace
