/*
 * Turns the raw bytes of a sensor, with factory calibration bytes where needed, into a quantity
 * that holds a unit, a type tag and a value. convert_raw picks a decoder by chip id; the decoders
 * defined here first run a begin helper, which sets the unit and checks lengths and pointers, and
 * then finish through a deliver or fail helper. A failure is thus reported twice, as a false
 * return and as an error code inside the quantity. The functions at the top work on lists of chip
 * ids instead and describe how calibration data is laid out for them. No mutable state is kept
 * between calls.
 */
#include "sorvik/protocol/conversion.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include <sorvik/common/endian.hpp>

#include "protocol_log.hpp"

namespace sorvik::protocol {

// ---------------------------------------------------------------------------
// Factory calibration data layout
// ---------------------------------------------------------------------------

std::vector<calibration_layout> make_calibration_layouts(const std::vector<chip_id>& chip_ids, bool simple) {
    // The result has one entry per chip id in the same order, so an index into chip_ids is also an
    // index into the layouts.
    std::vector<calibration_layout> layouts;
    // Must come before the front() calls below, which are undefined on an empty vector.
    if (chip_ids.empty()) {
        SORVIK_LOG_INFO("no chip ids provided: skipping...");
        return layouts;
    }
    layouts.reserve(chip_ids.size());
    for (const chip_id id : chip_ids) {
        calibration_layout l;
        l.chip_id = id;
        layouts.push_back(l);
    }
    // In simple mode the entries carry nothing but their chip id; the block fields keep their
    // default values.
    if (simple) return layouts;

    // Both stay 0 unless a PT100 leads the list; they are copied into the entries of the pressure
    // and temperature chips below.
    std::uint8_t pt100_first = 0;
    std::uint8_t first_block = 0;
    // A leading PT100 takes the first place, which moves the data of the others. For {pt100,
    // ms5611_pressure, ms5611_temperature} entry 0 gets one block of size 2, and entries 1 and 2
    // both get two blocks of size 6 with pt100_first 1 and first_block 2.
    if (chip_ids.front() == chips::pt100) {
        layouts.front().block_count = 1;
        layouts.front().block_size = 2;
        pt100_first = 1;
        first_block = 2;
    }
    for (std::size_t i = 0; i < layouts.size(); ++i) {
        auto& l = layouts[i];
        switch (l.chip_id) {
        case chips::pt100:
            // A PT100 at index 0 was set up before the loop. One found later is only logged: its
            // block fields stay at their defaults and the other entries are not shifted for it.
            if (i > 0) SORVIK_LOG_INFO("PT100_HOB chip found at index({}) (expected at index 0)", i);
            break;
        case chips::ms5611_pressure:
        case chips::ms5611_temperature:
        case chips::atmospheric_pressure:
        case chips::temperature_191:
            // Pressure and temperature chips point at the same blocks because both use one
            // coefficient set; 2 blocks of 6 match the 12 calibration bytes the MS5611 decoders
            // require.
            l.block_count = 2;
            l.block_size = 6;
            l.pt100_first = pt100_first;
            l.first_block = first_block;
            break;
        default: break;
        }
    }
    return layouts;
}

bool has_simple_calibration(const std::vector<chip_id>& chip_ids) {
    // Guards front() below; an empty list counts as not simple.
    if (chip_ids.empty()) {
        SORVIK_LOG_INFO("no chip ids provided: skipping...");
        return false;
    }
    // Only the first id decides, so order matters: a list with the CO2 chip in second place yields
    // false.
    return chip_ids.front() == chips::co2_concentration;
}

bool is_simple_calibration_chip(chip_id id) noexcept {
    // atmospheric_pressure is also given a block layout in make_calibration_layouts, so a true
    // result for one id does not tell which scheme a whole list uses; has_simple_calibration
    // answers that.
    return id == chips::pressure_factor || id == chips::temperature_factor || id == chips::humidity_factor ||
           id == chips::atmospheric_pressure;
}

// ---------------------------------------------------------------------------
// Decoders
// ---------------------------------------------------------------------------

namespace {

// The error code travels in value.i, so a reader must check the type before using the value. The
// unit is left as the begin helper set it. Returning false lets a decoder end with a single return
// statement.
bool fail(quantity& out, quantity_error code) noexcept {
    out.type = to_byte(quantity_type::error);
    out.value.i = static_cast<std::int32_t>(code);
    return false;
}

// Writes only the type and the value; the unit must have been set by a begin helper before.
bool deliver(quantity& out, float v) noexcept {
    out.type = to_byte(quantity_type::float_value);
    out.value.f = v;
    return true;
}

// Lets a decoder calculate in double and round to float once, at the very end.
bool deliver_double(quantity& out, double v) noexcept { return deliver(out, static_cast<float>(v)); }

// Keeps full 32-bit precision, which a float would lose above 2^24.
bool deliver_unsigned(quantity& out, std::uint32_t v) noexcept {
    out.type = to_byte(quantity_type::unsigned_value);
    out.value.u = v;
    return true;
}

bool deliver_signed(quantity& out, std::int32_t v) noexcept {
    out.type = to_byte(quantity_type::signed_value);
    out.value.i = v;
    return true;
}

// Steps shared by the uncalibrated decoders: unit first, then length and pointer checks.
bool begin(quantity& out, unit u, const std::uint8_t* raw, std::uint8_t raw_count, std::uint8_t min_count) {
    // Set before the checks so that even a failed reading carries its unit.
    out.unit = u;
    // This is a minimum: surplus bytes are accepted and ignored.
    if (raw_count < min_count) {
        SORVIK_LOG_TRACE("invalid raw data length: raw({}), expected raw({})", static_cast<unsigned>(raw_count),
                         static_cast<unsigned>(min_count));
        return fail(out, quantity_error::invalid_data);
    }
    // A sufficient count does not prove there is a buffer, so the pointer is tested separately
    // before a decoder reads through it.
    if (raw == nullptr) {
        SORVIK_LOG_TRACE("raw_data is null");
        return fail(out, quantity_error::invalid_data);
    }
    return true;
}

// Same for the decoders that take exactly `count` raw bytes.
bool begin_exact(quantity& out, unit u, const std::uint8_t* raw, std::uint8_t raw_count, std::uint8_t count) {
    out.unit = u;
    // Longer input is refused as well: 5 bytes for a 4-byte format fail here but would pass
    // begin().
    if (raw_count != count) {
        SORVIK_LOG_TRACE("invalid raw data length: raw({}), expected raw({})", static_cast<unsigned>(raw_count),
                         static_cast<unsigned>(count));
        return fail(out, quantity_error::invalid_data);
    }
    if (raw == nullptr) {
        SORVIK_LOG_TRACE("raw_data is null");
        return fail(out, quantity_error::invalid_data);
    }
    return true;
}

// Same for the decoders that also read calibration bytes.
bool begin_calibrated(quantity& out, unit u, const std::uint8_t* raw, std::uint8_t raw_count, std::uint8_t min_raw,
                      const std::uint8_t* cal, std::uint8_t cal_count, std::uint8_t min_cal) {
    out.unit = u;
    // Both lengths are tested together so that the log line shows the two counts side by side.
    // After a true return the decoder may read min_raw and min_cal bytes without further checks.
    if (raw_count < min_raw || cal_count < min_cal) {
        SORVIK_LOG_TRACE("invalid raw or calibration data length: raw({}) cal({}), expected raw({}) cal({})",
                         static_cast<unsigned>(raw_count), static_cast<unsigned>(cal_count),
                         static_cast<unsigned>(min_raw), static_cast<unsigned>(min_cal));
        return fail(out, quantity_error::invalid_data);
    }
    if (raw == nullptr) {
        SORVIK_LOG_TRACE("raw_data is null");
        return fail(out, quantity_error::invalid_data);
    }
    if (cal == nullptr) {
        SORVIK_LOG_TRACE("cal_data is null");
        return fail(out, quantity_error::invalid_data);
    }
    return true;
}

using common::endian::load_u16_be;
using common::endian::load_u16_le;

// The cast to 16 bits makes the top bit a sign before widening: FF F0 loads as 65520 and becomes
// -16.
std::int32_t s16_be(const std::uint8_t* p) noexcept { return static_cast<std::int16_t>(load_u16_be(p)); }
// Reinterprets the four bytes as an IEEE 754 float rather than converting a number: 41 20 00 00
// gives 10.0.
float f32_be(const std::uint8_t* p) noexcept { return std::bit_cast<float>(common::endian::load_u32_be(p)); }
// The same value in the opposite byte order, 00 00 20 41 for 10.0. decode_factor uses it for the
// measurement and the coefficients alike.
float f32_le(const std::uint8_t* p) noexcept { return std::bit_cast<float>(common::endian::load_u32_le(p)); }

bool decode_be_float(quantity& out, unit u, const std::uint8_t* raw, std::uint8_t raw_count) {
    if (!begin(out, u, raw, raw_count, 4)) return false;
    return deliver(out, f32_be(raw));
}

bool decode_counts16(quantity& out, unit u, const std::uint8_t* raw, std::uint8_t raw_count) {
    // The low byte comes first: 34 12 gives 0x1234 = 4660, delivered as a plain count without
    // scaling.
    if (!begin(out, u, raw, raw_count, 2)) return false;
    return deliver_unsigned(out, load_u16_le(raw));
}

bool decode_ccs811(quantity& out, unit u, const std::uint8_t* raw, std::uint8_t raw_count) {
    if (!begin(out, u, raw, raw_count, 4)) return false;
    // Byte 0 is a validity flag, and any non-zero value passes. Without this test the bytes of an
    // unready measurement would be delivered as a real concentration.
    if (raw[0] == 0) {
        SORVIK_LOG_TRACE("invalid data flag in raw data");
        return fail(out, quantity_error::invalid_data);
    }
    // The value follows the flag with its high byte first: 01 90 gives 400.
    return deliver_unsigned(out, load_u16_be(raw + 1));
}

// MS5611 first-order compensation terms (data-sheet integer arithmetic).
struct ms5611_terms {
    // Raw temperature minus the reference c5 * 256; negative when it is colder than the reference.
    std::int64_t dt;
    // Hundredths of a degree Celsius, so 2038 means 20.38.
    std::int64_t temp;
    // Pressure offset at the measured temperature.
    std::int64_t off;
    // Pressure sensitivity at the measured temperature.
    std::int64_t sens;
};

// Needs 12 calibration bytes, six little-endian words. With c5 = 32768, c6 = 28000 and d2 =
// 8400000, dt is 8400000 - 8388608 = 11392 and temp is 2000 + 38 = 2038. The products need 64
// bits, since c4 * dt can pass 10^12. Dividing, unlike shifting, rounds negative terms toward
// zero.
ms5611_terms ms5611_compensate(std::int64_t d2, const std::uint8_t* cal) noexcept {
    const std::int64_t c1 = load_u16_le(cal + 0);
    const std::int64_t c2 = load_u16_le(cal + 2);
    const std::int64_t c3 = load_u16_le(cal + 4);
    const std::int64_t c4 = load_u16_le(cal + 6);
    const std::int64_t c5 = load_u16_le(cal + 8);
    const std::int64_t c6 = load_u16_le(cal + 10);
    ms5611_terms t{};
    t.dt = d2 - c5 * 256;
    t.temp = 2000 + c6 * t.dt / (std::int64_t{1} << 23);
    t.off = c2 * 65536 + c4 * t.dt / 128;
    t.sens = c1 * 32768 + c3 * t.dt / 256;
    return t;
}

// Erased calibration memory reads as all zeros or all ones; its coefficients would turn
// any reading into a plausible 20.00 degC and 0 Pa.
bool ms5611_calibration_blank(const std::uint8_t* cal) noexcept {
    // Both flags start true and one differing byte clears them, so only twelve identical 0x00 or
    // 0xFF bytes count as blank. Twelve bytes are read without a check, so the length must be
    // verified first.
    bool zeros = true;
    bool ones = true;
    for (int i = 0; i < 12; ++i) {
        zeros = zeros && cal[i] == 0x00;
        ones = ones && cal[i] == 0xFF;
    }
    return zeros || ones;
}

// A broken bus or a missing chip reads a conversion as all zeros or all ones (24-bit
// full scale); the compensation would turn either into a plausible-looking number.
bool ms5611_raw_saturated(std::int64_t raw) noexcept { return raw == 0 || raw == 0xFFFFFF; }

// The barometer's operating range: 10 to 1,200 mbar and -40 to 85 degC.
constexpr std::int64_t ms5611_min_pa = 1000;
// One mbar is 100 Pa, so 1,200 mbar is 120000.
constexpr std::int64_t ms5611_max_pa = 120000;
// Whole degrees, whereas ms5611_terms::temp is in hundredths; compare only after dividing by 100.
constexpr double ms5611_min_celsius = -40.0;
constexpr double ms5611_max_celsius = 85.0;

// Uses sensor_error so that blank memory can be told apart from a reading that is merely out of
// range.
bool fail_blank_calibration(quantity& out) noexcept {
    SORVIK_LOG_TRACE("sensor error: blank calibration memory");
    return fail(out, quantity_error::sensor_error);
}

// Compensation factor y = (k2*x + k1)*x + k0 from a measured condition inside [lo, hi].
bool decode_factor(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count, const std::uint8_t* cal,
                   std::uint8_t cal_count, float lo, float hi) {
    // The coefficients start at offset 4, so 16 calibration bytes are needed for three 4-byte
    // floats.
    if (!begin_calibrated(out, units::arbitrary, raw, raw_count, 4, cal, cal_count, 16)) return false;
    const float x = f32_le(raw);
    // Both limits are inclusive. A NaN passes this test, since comparisons with it are false, and
    // is caught by the check on y below.
    if (x < lo || x > hi) return fail(out, quantity_error::out_of_range);
    const float k0 = f32_le(cal + 4);
    const float k1 = f32_le(cal + 8);
    const float k2 = f32_le(cal + 12);
    // Erased memory of all 0xFF bytes reads as NaN and ends here as no_data.
    if (!std::isfinite(k0) || !std::isfinite(k1) || !std::isfinite(k2)) return fail(out, quantity_error::no_data);
    // Nested form of k2*x^2 + k1*x + k0. With k0 = 1, k1 = 0.01, k2 = 0.001 and x = 20 it gives
    // (0.02 + 0.01) * 20 + 1 = 1.6.
    const float y = (k2 * x + k1) * x + k0;
    // Finite coefficients can still overflow, and a NaN measurement makes y NaN, so the result
    // needs its own check.
    if (!std::isfinite(y)) return fail(out, quantity_error::no_data);
    return deliver(out, y);
}

}  // namespace

bool decode_mcp980x_temperature(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count) {
    if (!begin(out, units::celsius, raw, raw_count, 2)) return false;
    // Joins a 12-bit number from the first byte and the upper half of the second: 19 10 gives 25 *
    // 16 + 1 = 401, or 25.0625 degC.
    int v = raw[0] * 16 + (raw[1] >> 4);
    // Undoes two's complement for negative readings: FF F0 gives 4095, then -1, or -0.0625 degC.
    if ((raw[0] & 0x80) != 0) v -= 4096;
    return deliver_double(out, v * 0.0625);
}

bool decode_tsl2561_counts(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count) {
    return decode_counts16(out, units::raw, raw, raw_count);
}

bool decode_tsl2568_counts(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count) {
    return decode_counts16(out, units::raw, raw, raw_count);
}

bool decode_ms5611_pressure(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count, const std::uint8_t* cal,
                            std::uint8_t cal_count) {
    // Six raw bytes, because pressure can only be compensated with a temperature conversion taken
    // alongside: d1 is the pressure, d2 the temperature.
    if (!begin_calibrated(out, units::pascal, raw, raw_count, 6, cal, cal_count, 12)) return false;
    if (ms5611_calibration_blank(cal)) return fail_blank_calibration(out);
    const std::int64_t d1 = common::endian::load_u24_le(raw);
    const std::int64_t d2 = common::endian::load_u24_le(raw + 3);
    // A saturated temperature spoils the result as much as a saturated pressure, so either one
    // rejects the reading.
    if (ms5611_raw_saturated(d1) || ms5611_raw_saturated(d2)) return fail(out, quantity_error::out_of_range);
    ms5611_terms t = ms5611_compensate(d2, cal);
    // Second-order correction below 20 degC. At temp = 1000 (10 degC) low is 1000000, off2 2500000
    // and sens2 1250000.
    if (t.temp < 2000) {
        const std::int64_t low = (t.temp - 2000) * (t.temp - 2000);
        std::int64_t off2 = 5 * low / 2;
        std::int64_t sens2 = 5 * low / 4;
        // A further term below -15 degC. At temp = -2000 very_low is 250000, which adds 1750000 to
        // off2 and 1375000 to sens2.
        if (t.temp < -1500) {
            const std::int64_t very_low = (t.temp + 1500) * (t.temp + 1500);
            off2 += 7 * very_low;
            sens2 += 11 * very_low / 2;
        }
        t.off -= off2;
        t.sens -= sens2;
    }
    // Multiplying before dividing keeps the low bits; d1 has 24 bits, so the product still fits in
    // 64. The corrected off and sens must already be in place here.
    const std::int64_t p = (d1 * t.sens / (std::int64_t{1} << 21) - t.off) / (std::int64_t{1} << 15);
    // The range check also guarantees that the narrowing cast below loses nothing.
    if (p < ms5611_min_pa || p > ms5611_max_pa) return fail(out, quantity_error::out_of_range);
    return deliver_signed(out, static_cast<std::int32_t>(p));
}

bool decode_ms5611_temperature(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count, const std::uint8_t* cal,
                               std::uint8_t cal_count) {
    // Only the temperature conversion is passed in, so d2 sits at offset 0 here and not at offset
    // 3 as in the pressure decoder.
    if (!begin_calibrated(out, units::celsius, raw, raw_count, 3, cal, cal_count, 12)) return false;
    if (ms5611_calibration_blank(cal)) return fail_blank_calibration(out);
    const std::int64_t d2 = common::endian::load_u24_le(raw);
    if (ms5611_raw_saturated(d2)) return fail(out, quantity_error::out_of_range);
    const ms5611_terms t = ms5611_compensate(d2, cal);
    // Second-order correction, used only below 20 degC. With dt = -1000000 it is 10^12 / 2^31 =
    // 465, which lowers the result by 4.65 degC.
    const std::int64_t t2 = t.temp < 2000 ? t.dt * t.dt / (std::int64_t{1} << 31) : 0;
    const double celsius = static_cast<double>(t.temp - t2) / 100.0;
    if (celsius < ms5611_min_celsius || celsius > ms5611_max_celsius) return fail(out, quantity_error::out_of_range);
    return deliver_double(out, celsius);
}

bool decode_cc2_humidity(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count) {
    if (!begin(out, units::relative_humidity, raw, raw_count, 2)) return false;
    // The mask drops the top two bits, which are not part of the 14-bit reading: 20 00 gives 8192
    // of 16384, or 50 %.
    const int r = (raw[0] & 0x3F) * 256 + raw[1];
    return deliver_double(out, r * std::ldexp(1.0, -14) * 100.0);
}

bool decode_cc2_temperature(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count) {
    if (!begin(out, units::celsius, raw, raw_count, 2)) return false;
    // Here the 14 bits are left-aligned, so the two lowest bits of the second byte are dropped. 80
    // 00 gives 8192, and 0.5 * 165 - 40 = 42.5 degC.
    const int r = raw[0] * 64 + (raw[1] >> 2);
    return deliver_double(out, r * std::ldexp(1.0, -14) * 165.0 - 40.0);
}

bool decode_sht31_humidity(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count) {
    if (!begin(out, units::relative_humidity, raw, raw_count, 2)) return false;
    const std::uint32_t r = load_u16_be(raw);
    // The floating-point divisor avoids integer division; full scale FF FF gives exactly 100 %.
    return deliver_double(out, r / 65535.0 * 100.0);
}

bool decode_sht31_temperature(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count) {
    if (!begin(out, units::celsius, raw, raw_count, 2)) return false;
    const std::uint32_t r = load_u16_be(raw);
    // The largest product, 65535 * 175, is about 11.5 million and cannot overflow. The result runs
    // from -45 degC at 0 to 130 degC at full scale.
    return deliver_double(out, (r * 175u) / 65535.0 - 45.0);
}

bool decode_junction_temperature(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count) {
    if (!begin(out, units::celsius, raw, raw_count, 2)) return false;
    // Signed steps of 1/16 degree: 01 90 gives 400, or 25 degC, and FF F0 gives -1 degC.
    return deliver_double(out, s16_be(raw) * 0.0625);
}

bool decode_ambient_light(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count) {
    // Bytes 0 and 1 are the counts; bytes 2 and 3 hold the gain and integration settings the
    // counts were taken with.
    if (!begin(out, units::lux, raw, raw_count, 4)) return false;
    const std::uint32_t counts = load_u16_le(raw);
    int gain;
    // The codes do not rise with the factor, so a table is needed rather than a formula. An
    // unknown code returns at once, so gain is never used unset.
    switch (raw[2]) {
    case 0: gain = 2; break;
    case 1: gain = 1; break;
    case 2: gain = 16; break;
    case 3: gain = 8; break;
    default: SORVIK_LOG_TRACE("invalid gain factor data"); return fail(out, quantity_error::invalid_data);
    }
    int it;
    // Codes 0 to 3 halve the factor from 8 to 1, but 8 and 12 continue upward to 16 and 32, so the
    // gap from 4 to 7 must stay an error.
    switch (raw[3]) {
    case 0: it = 8; break;
    case 1: it = 4; break;
    case 2: it = 2; break;
    case 3: it = 1; break;
    case 8: it = 16; break;
    case 12: it = 32; break;
    default: SORVIK_LOG_TRACE("invalid it factor data"); return fail(out, quantity_error::invalid_data);
    }
    constexpr float min_step = 0.0042f;
    // Gain and integration scale the lux per count: 1000 counts with gain 2 and it 8 give 1000 *
    // 0.0672 = 67.2 lux.
    const float lux = static_cast<float>(counts) * ((min_step * static_cast<float>(gain)) * static_cast<float>(it));
    SORVIK_LOG_DEBUG("gain: {}, it: {}, steps: {}, minstep: {} and value: {}", gain, it, counts, min_step, lux);
    return deliver(out, lux);
}

bool decode_uva(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count) {
    if (!begin(out, units::microwatt_per_square_centimeter, raw, raw_count, 2)) return false;
    return deliver_double(out, load_u16_le(raw) * 0.93);
}

bool decode_uvb(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count) {
    if (!begin(out, units::microwatt_per_square_centimeter, raw, raw_count, 2)) return false;
    return deliver_double(out, load_u16_le(raw) * 2.1);
}

bool decode_white_intensity(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count) {
    // Plain counts like the TSL decoders, but labelled arbitrary instead of raw.
    return decode_counts16(out, units::arbitrary, raw, raw_count);
}

bool decode_ccs811_tvoc(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count) {
    return decode_ccs811(out, units::ppb, raw, raw_count);
}

bool decode_ccs811_eco2(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count) {
    return decode_ccs811(out, units::ppm, raw, raw_count);
}

bool decode_colour_intensity(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count) {
    if (!begin(out, units::arbitrary, raw, raw_count, 3)) return false;
    // Three bytes, lowest first: 01 02 00 gives 513.
    return deliver_unsigned(out, common::endian::load_u24_le(raw));
}

bool decode_scd30_co2(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count) {
    return decode_be_float(out, units::ppm, raw, raw_count);
}

bool decode_scd30_temperature(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count) {
    return decode_be_float(out, units::celsius, raw, raw_count);
}

bool decode_scd30_humidity(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count) {
    return decode_be_float(out, units::relative_humidity, raw, raw_count);
}

bool decode_mass_concentration(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count) {
    return decode_be_float(out, units::microgram_per_cubic_meter, raw, raw_count);
}

bool decode_number_concentration(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count) {
    return decode_be_float(out, units::count_per_cubic_centimeter, raw, raw_count);
}

bool decode_typical_particle_size(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count) {
    return decode_be_float(out, units::micrometer, raw, raw_count);
}

bool decode_co2_concentration(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count) {
    if (!begin(out, units::percent, raw, raw_count, 5)) return false;
    // Only status 1 is accepted; other values are a sensor fault, not a malformed message, hence
    // sensor_error.
    if (raw[0] != 1) {
        SORVIK_LOG_TRACE("sensor error: invalid status");
        return fail(out, quantity_error::sensor_error);
    }
    const std::uint32_t multiplier = load_u16_be(raw + 3);
    // A zero multiplier would turn any reading into a believable 0 %.
    if (multiplier == 0) {
        SORVIK_LOG_TRACE("sensor error: invalid multiplier");
        return fail(out, quantity_error::sensor_error);
    }
    // The largest product, 65535 * 65535 = 4294836225, just fits in 32 unsigned bits.
    const std::uint32_t scaled = load_u16_be(raw + 1) * multiplier;
    // Scales parts per million to percent: a value of 40 with multiplier 10 is 400, or 0.04 %.
    return deliver_double(out, scaled / 10000.0);
}

bool decode_pressure_factor(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count, const std::uint8_t* cal,
                            std::uint8_t cal_count) {
    return decode_factor(out, raw, raw_count, cal, cal_count, 90000.0f, 115000.0f);
}

bool decode_temperature_factor(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count, const std::uint8_t* cal,
                               std::uint8_t cal_count) {
    return decode_factor(out, raw, raw_count, cal, cal_count, 0.0f, 50.0f);
}

bool decode_humidity_factor(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count, const std::uint8_t* cal,
                            std::uint8_t cal_count) {
    return decode_factor(out, raw, raw_count, cal, cal_count, 0.0f, 100.0f);
}

bool decode_differential_pressure(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count) {
    if (!begin_exact(out, units::pascal, raw, raw_count, 4)) return false;
    const float v = static_cast<float>(s16_be(raw));
    // The span arrives as a whole part in byte 2 and hundredths in byte 3: 2 and 50 mean 2.5.
    const float span = static_cast<float>(raw[3]) / 100.0f + static_cast<float>(raw[2]);
    // The divisor is 90 % of 32768, so a count near 29491 equals one full span; with span 2.5 that
    // gives about 622 Pa. The sign of v carries through.
    return deliver(out, (v / 29491.2f) * span * 248.84f);
}

bool decode_differential_temperature(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count) {
    if (!begin_exact(out, units::celsius, raw, raw_count, 2)) return false;
    // Only the high byte is signed, and the fraction in 1/256 steps is added upward: 80 FF gives
    // -1 + 0.5 = -0.5 degC.
    const float whole = static_cast<float>(static_cast<std::int8_t>(raw[1]));
    return deliver(out, whole + static_cast<float>(raw[0]) * 0.00390625f);
}

// ---------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------

bool convert_raw(quantity& out, chip_id id, const std::uint8_t* raw, std::uint8_t raw_count, const std::uint8_t* cal,
                 std::uint8_t cal_count) {
    // Several ids may share a decoder when their raw format is the same. Calibration arguments are
    // passed on only to decoders that take them, and the others ignore them.
    switch (id) {
    case 0: return decode_mcp980x_temperature(out, raw, raw_count);
    case 5:
    case 6:
    case 9:
    case 10: return decode_tsl2561_counts(out, raw, raw_count);
    case 11:
    case 12:
    case 13:
    case 14: return decode_tsl2568_counts(out, raw, raw_count);
    // This PT100 variant takes calibration bytes, unlike the 2-wire and 3-wire ones further down.
    case 18: return decode_pt100(out, raw, raw_count, cal, cal_count);
    case 21:
    case 190: return decode_ms5611_pressure(out, raw, raw_count, cal, cal_count);
    case 22:
    case 191: return decode_ms5611_temperature(out, raw, raw_count, cal, cal_count);
    case 23: return decode_cc2_humidity(out, raw, raw_count);
    case 24: return decode_cc2_temperature(out, raw, raw_count);
    case 25:
    case 177:
    case 188: return decode_sht31_humidity(out, raw, raw_count);
    case 28:
    case 29:
    case 33:
    case 34:
    case 35:
    case 36:
    case 37:
    case 38:
    case 39:
    case 40: return decode_junction_temperature(out, raw, raw_count);
    case 32:
    case 176:
    case 189: return decode_sht31_temperature(out, raw, raw_count);
    case 41:
    case 46: return decode_ambient_light(out, raw, raw_count);
    case 42: return decode_uva(out, raw, raw_count);
    case 43: return decode_uvb(out, raw, raw_count);
    case 47: return decode_white_intensity(out, raw, raw_count);
    case 52:
    case 184: return decode_pt100_3wire(out, raw, raw_count);
    case 53: return decode_pt100_2wire(out, raw, raw_count);
    case 54: return decode_pt1000_3wire(out, raw, raw_count);
    case 55: return decode_cold_junction(out, raw, raw_count);
    case 56: return decode_type_k_thermocouple(out, raw, raw_count);
    case 57: return decode_type_j_thermocouple(out, raw, raw_count);
    case 58: return decode_type_n_thermocouple(out, raw, raw_count);
    case 59: return decode_type_e_thermocouple(out, raw, raw_count);
    case 60: return decode_type_t_thermocouple(out, raw, raw_count);
    case 65: return decode_ccs811_tvoc(out, raw, raw_count);
    case 66: return decode_ccs811_eco2(out, raw, raw_count);
    case 67:
    case 68:
    case 69:
    case 70: return decode_colour_intensity(out, raw, raw_count);
    case 71:
    case 74: return decode_scd30_co2(out, raw, raw_count);
    case 72: return decode_scd30_temperature(out, raw, raw_count);
    case 73: return decode_scd30_humidity(out, raw, raw_count);
    case 80:
    case 81:
    case 82:
    case 83: return decode_mass_concentration(out, raw, raw_count);
    case 84:
    case 85:
    case 86:
    case 87:
    case 88: return decode_number_concentration(out, raw, raw_count);
    case 89: return decode_typical_particle_size(out, raw, raw_count);
    case 90:
    case 91:
    case 106:
    case 107: return decode_co2_concentration(out, raw, raw_count);
    case 108: return decode_pressure_factor(out, raw, raw_count, cal, cal_count);
    case 109: return decode_temperature_factor(out, raw, raw_count, cal, cal_count);
    case 110: return decode_humidity_factor(out, raw, raw_count, cal, cal_count);
    case 161: return decode_differential_pressure(out, raw, raw_count);
    case 162: return decode_differential_temperature(out, raw, raw_count);
    // An unknown id leaves out untouched, with no error code written, so after a false return the
    // contents of out are meaningful only if a decoder ran.
    default: return false;
    }
}

}  // namespace sorvik::protocol
