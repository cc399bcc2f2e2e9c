#pragma once

// The binary data log behind the converter's reference CSV files: three devices,
// thirteen columns, 300 rows of readings that stress number formatting. Shared by
// every test that compares a conversion with those files.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include "datalog_fixture.hpp"

namespace sorvik::test::golden {

namespace fs = std::filesystem;

constexpr std::uint8_t celsius = 0x01;
constexpr std::uint8_t percent_rh = 0x04;
constexpr std::uint8_t pascal = 0x09;
constexpr std::uint8_t raw = 0x00;

// A small deterministic generator, so the fixture is the same on every machine.
struct mixer {
    std::uint64_t state;
    std::uint32_t next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(state >> 33);
    }
};

inline float float_of_bits(std::uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Readings that stress number formatting: ordinary sensor values, values that round
// at every digit count, huge and tiny magnitudes, subnormals, signed zero, infinities
// and NaN, integers of both signs and error readings.
inline fixture_reading reading_for(mixer& m, int row, int column) {
    const std::uint8_t units[] = {celsius, percent_rh, pascal, celsius,    raw,     celsius,
                                  pascal,  celsius,    raw,    percent_rh, celsius, pascal};
    const std::uint8_t unit = units[column % 12];
    const int kind = static_cast<int>(m.next() % 16);
    switch (kind) {
    case 0: return fixture_reading::of_error(static_cast<std::int32_t>(m.next() % 12));
    case 1: return fixture_reading::of_unsigned(unit, m.next());
    case 2: return fixture_reading::of_signed(unit, static_cast<std::int32_t>(m.next()));
    case 3: {
        // Any bit pattern at all: NaN payloads, infinities, subnormals.
        return fixture_reading::of_float(unit, float_of_bits(m.next()));
    }
    case 4: {
        const float specials[] = {0.0f,
                                  -0.0f,
                                  std::numeric_limits<float>::infinity(),
                                  -std::numeric_limits<float>::infinity(),
                                  std::numeric_limits<float>::quiet_NaN(),
                                  -std::numeric_limits<float>::quiet_NaN(),
                                  std::numeric_limits<float>::max(),
                                  std::numeric_limits<float>::denorm_min(),
                                  0.5f,
                                  0.05f,
                                  0.005f,
                                  0.00005f,
                                  2.5f,
                                  -2.5f,
                                  1e-5f,
                                  9.99995f};
        return fixture_reading::of_float(unit, specials[m.next() % 16]);
    }
    case 5:
        // Halves and quarters land exactly on rounding ties.
        return fixture_reading::of_float(unit, static_cast<float>(static_cast<int>(m.next() % 4001) - 2000) / 8.0f);
    case 6: return fixture_reading::of_float(unit, static_cast<float>(m.next()) * 1e-3f);
    default: {
        const double wave = std::sin((row + 1) * 0.37 + column);
        const float scale = unit == pascal ? 101325.0f : unit == percent_rh ? 50.0f : 30.0f;
        return fixture_reading::of_float(unit, scale + static_cast<float>(wave) * scale * 0.2f);
    }
    }
}

// Three devices, thirteen selected columns of every unit category the converter
// touches, one unselected channel and one derived channel.
inline void write_fixture(const fs::path& path) {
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

}  // namespace sorvik::test::golden
