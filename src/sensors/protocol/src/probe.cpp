/*
 * Decodes the raw bytes of resistance probes and thermocouples into Celsius quantities. The
 * resistance decoders compute ohms from ADC codes and pass them to resistance_to_temperature,
 * which inverts the platinum curve. The thermocouple decoders first solve the cold junction from
 * the probe record at the start of the same bytes, turn that temperature into a voltage, add the
 * measured voltage and invert the sum. Every decoder returns true with a value, or false with an
 * error quantity in out. There is no mutable state; only the byte checks must come before the
 * reads.
 */
#include <sorvik/protocol/probe.hpp>

#include <sorvik/protocol/definitions.hpp>

#include <sorvik/common/endian.hpp>

#include <cmath>
#include <limits>

#include "protocol_log.hpp"

namespace sorvik::protocol {
namespace {

// ---------------------------------------------------------------------------
// Platinum resistance thermometer (R0 = 100 ohm), Callendar-Van Dusen.
// ---------------------------------------------------------------------------
constexpr double cvd_a = 3.908e-3;
// The quadratic and quartic coefficients of the curve. A change to cvd_a or cvd_b has to be
// carried into the precomputed products below by hand, because those are separate literals and
// only the branch above 0 degC uses them.
constexpr double cvd_b = -5.8019e-7;
constexpr double cvd_c = -4.2735e-12;
// The same constants precomputed for the closed form above 0 degC: A^2, -4B and 2B.
constexpr double cvd_a_squared = 1.5272464e-05;
constexpr double cvd_minus_4b = 2.32076e-06;
constexpr double cvd_2b = -1.16038e-06;

constexpr double cvd_r0 = 100.0;
// Starting point of the search, well under the valid range: the model gives about -14.7 ohm here,
// less than any accepted resistance, so the search always begins below its target.
constexpr double search_start = -274.0;
constexpr double search_limit = 1000.0;
constexpr double search_first_step = 100.0;
// The step shrinks by ten per pass from 100 and the search ends once it is smaller than this, so
// the result lies on a grid of about 1e-5 degC.
constexpr double search_last_step = 1e-5;
// The curve is defined from -200 to 850 degC; a resistance outside it (a shorted or open
// probe, a broken lead) has no temperature.
constexpr double valid_lowest_celsius = -200.0;
constexpr double valid_highest_celsius = 850.0;

// Resistance of a PT100 at t degC, with the additional C term at and below 0. Both branches give
// 100 ohm at 0, so the curve has no jump there. At t = 100 the first branch gives 100 * (1 +
// 0.3908 - 0.0058019), about 138.5 ohm.
constexpr double cvd_resistance(double t) noexcept {
    if (t > 0) return cvd_r0 * (1 + cvd_a * t + cvd_b * t * t);
    return cvd_r0 * (1 + cvd_a * t + cvd_b * t * t + cvd_c * (t - 100) * t * t * t);
}
// Computed from the same function the solver inverts, so the accepted ohms follow the coefficients
// and the Celsius limits without a second edit.
constexpr double valid_lowest_ohm = cvd_resistance(valid_lowest_celsius);    // about 18.49 ohm
constexpr double valid_highest_ohm = cvd_resistance(valid_highest_celsius);  // about 390.26 ohm

// ---------------------------------------------------------------------------
// ITS-90 thermocouple reference functions and inverses (NIST Monograph 175),
// coefficients as published. E in mV, t in degC.
// ---------------------------------------------------------------------------
template <std::size_t N>
inline double polynomial(const double (&c)[N], double x) noexcept {
    // Horner's scheme with c[0] as the constant term. The loop starts at the second-highest
    // coefficient and counts down to 0: for {1, 2, 3} and x = 2 it runs 3, 3 * 2 + 2 = 8, 8 * 2 +
    // 1 = 17. N comes from the array, so the degree follows the table.
    double sum = c[N - 1];
    for (std::size_t i = N - 1; i-- > 0;) sum = sum * x + c[i];
    return sum;
}

// Type K
constexpr double k_emf_below_0[] = {0.000000000000E+00,  0.394501280250E-01,  0.236223735980E-04,  -0.328589067840E-06,
                                    -0.499048287770E-08, -0.675090591730E-10, -0.574103274280E-12, -0.310888728940E-14,
                                    -0.104516093650E-16, -0.198892668780E-19, -0.163226974860E-22};
constexpr double k_emf_above_0[] = {-0.176004136860E-01, 0.389212049750E-01,  0.185587700320E-04, -0.994575928740E-07,
                                    0.318409457190E-09,  -0.560728448890E-12, 0.560750590590E-15, -0.320207200030E-18,
                                    0.971511471520E-22,  -0.121047212750E-25};
// Type K adds a bell-shaped term a0 * exp(a1 * (t - a2)^2) above 0 degC, with its centre at a2,
// about 127 degC.
constexpr double k_exp_a0 = 0.118597600000E+00;
constexpr double k_exp_a1 = -0.118343200000E-03;
constexpr double k_exp_a2 = 0.126968600000E+03;
constexpr double k_inv_below_0[] = {0.0000000E+00,  2.5173462E+01,  -1.1662878E+00, -1.0833638E+00, -8.9773540E-01,
                                    -3.7342377E-01, -8.6632643E-02, -1.0450598E-02, -5.1920577E-04};
constexpr double k_inv_0_500[] = {0.000000E+00,  2.508355E+01, 7.860106E-02,  -2.503131E-01, 8.315270E-02,
                                  -1.228034E-02, 9.804036E-04, -4.413030E-05, 1.057734E-06,  -1.052755E-08};
constexpr double k_inv_500_1372[] = {-1.318058E+02, 4.830222E+01, -1.646031E+00, 5.464731E-02,
                                     -9.650715E-04, 8.802193E-06, -3.110810E-08};
// Voltage in mV at which the two inverse segments meet, near 500 degC. The split constants of
// types J and N do the same near 760 and 600 degC.
constexpr double k_inv_split = 20.644;

// Type J
constexpr double j_emf_below_760[] = {0.000000000000E+00,  0.503811878150E-01,  0.304758369300E-04,
                                      -0.856810657200E-07, 0.132281952950E-09,  -0.170529583370E-12,
                                      0.209480906970E-15,  -0.125383953360E-18, 0.156317256970E-22};
constexpr double j_inv_below_0[] = {0.0000000E+00,  1.9528268E+01,  -1.2286185E+00, -1.0752178E+00, -5.9086933E-01,
                                    -1.7256713E-01, -2.8131513E-02, -2.3963370E-03, -8.3823321E-05};
constexpr double j_inv_0_760[] = {0.000000E+00,  1.978425E+01, -2.001204E-01, 1.036969E-02,
                                  -2.549687E-04, 3.585153E-06, -5.344285E-08, 5.099890E-10};
constexpr double j_inv_760_1200[] = {-3.11358187E+03, 3.00543684E+02,  -9.94773230E+00,
                                     1.70276630E-01,  -1.43033468E-03, 4.73886084E-06};
constexpr double j_inv_split = 42.919;

// Type N
constexpr double n_emf_below_0[] = {0.000000000000E+00,  0.261591059620E-01,  0.109574842280E-04,
                                    -0.938411115540E-07, -0.464120397590E-10, -0.263033577160E-11,
                                    -0.226534380030E-13, -0.760893007910E-16, -0.934196678350E-19};
constexpr double n_emf_above_0[] = {0.000000000000E+00,  0.259293946010E-01, 0.157101418800E-04,  0.438256272370E-07,
                                    -0.252611697940E-09, 0.643118193390E-12, -0.100634715190E-14, 0.997453389920E-18,
                                    -0.608632456070E-21, 0.208492293390E-24, -0.306821961510E-28};
constexpr double n_inv_below_0[] = {0.0000000E+00, 3.8436847E+01, 1.1010485E+00, 5.2229312E+00, 7.2060525E+00,
                                    5.8488586E+00, 2.7754916E+00, 7.7075166E-01, 1.1582665E-01, 7.3138868E-03};
constexpr double n_inv_0_600[] = {0.00000E+00,  3.86896E+01,  -1.08267E+00, 4.70205E-02,
                                  -2.12169E-06, -1.17272E-04, 5.39280E-06,  -7.98156E-08};
constexpr double n_inv_600_1300[] = {1.972485E+01, 3.300943E+01,  -3.915159E-01,
                                     9.855391E-03, -1.274371E-04, 7.767022E-07};
constexpr double n_inv_split = 20.613;

// Type E
constexpr double e_emf_below_0[] = {0.000000000000E+00,  0.586655087080E-01,  0.454109771240E-04,  -0.779980486860E-06,
                                    -0.258001608430E-07, -0.594525830570E-09, -0.932140586670E-11, -0.102876055340E-12,
                                    -0.803701236210E-15, -0.439794973910E-17, -0.164147763550E-19, -0.396736195160E-22,
                                    -0.558273287210E-25, -0.346578420130E-28};
constexpr double e_emf_above_0[] = {0.000000000000E+00,  0.586655087100E-01,  0.450322755820E-04,  0.289084072120E-07,
                                    -0.330568966520E-09, 0.650244032700E-12,  -0.191974955040E-15, -0.125366004970E-17,
                                    0.214892175690E-20,  -0.143880417820E-23, 0.359608994810E-27};
constexpr double e_inv_below_0[] = {0.0000000E+00,  1.6977288E+01,  -4.3514970E-01, -1.5859697E-01, -9.2502871E-02,
                                    -2.6084314E-02, -4.1360199E-03, -3.4034030E-04, -1.1564890E-05};
constexpr double e_inv_above_0[] = {0.0000000E+00,  1.7057035E+01, -2.3301759E-01, 6.5435585E-03, -7.3562749E-05,
                                    -1.7896001E-06, 8.4036165E-08, -1.3735879E-09, 1.0629823E-11, -3.2447087E-14};

// Type T
constexpr double t_emf_below_0[] = {0.000000000000E+00, 0.387481063640E-01, 0.441944343470E-04, 0.118443231050E-06,
                                    0.200329735540E-07, 0.901380195590E-09, 0.226511565930E-10, 0.360711542050E-12,
                                    0.384939398830E-14, 0.282135219250E-16, 0.142515947790E-18, 0.487686622860E-21,
                                    0.107955392700E-23, 0.139450270620E-26, 0.797951539270E-30};
constexpr double t_emf_above_0[] = {0.000000000000E+00,  0.387481063640E-01,  0.332922278800E-04,
                                    0.206182434040E-06,  -0.218822568460E-08, 0.109968809280E-10,
                                    -0.308157587720E-13, 0.454791352900E-16,  -0.275129016730E-19};
constexpr double t_inv_below_0[] = {0.0000000E+00, 2.5949192E+01, -2.1316967E-01, 7.9018692E-01,
                                    4.2527777E-01, 1.3304473E-01, 2.0241446E-02,  1.2668171E-03};
constexpr double t_inv_above_0[] = {0.000000E+00,  2.592800E+01, -7.602961E-01, 4.637791E-02,
                                    -2.165394E-03, 6.048144E-05, -7.293422E-07};

// Voltages each inverse accepts: its table range, widened where the results stay within
// about 0.1 degC of the reference function (upper ends by 5 degC, type E's lower end by
// 5 degC). Beyond them a polynomial folds back or follows the wrong segment.
struct voltage_range {
    // Both limits are in mV and belong to the accepted range.
    double lowest;
    double highest;
};
constexpr voltage_range k_inverse_range{-5.892, 55.056};  // -200 to 1377 degC
constexpr voltage_range j_inverse_range{-8.096, 69.840};  // -210 to 1205 degC
constexpr voltage_range n_inverse_range{-3.991, 47.693};  // -200 to 1305 degC
constexpr voltage_range e_inverse_range{-8.948, 76.749};  // -205 to 1005 degC
constexpr voltage_range t_inverse_range{-5.604, 21.182};  // -200 to 405 degC

// The type J reference polynomial holds from -210 to 760 degC.
constexpr double j_emf_lowest = -210.0;
constexpr double j_emf_highest = 760.0;

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// Written as a negated "inside" test so that NaN, for which every comparison is false, counts as
// outside. Testing for below or above instead would let it through.
inline bool outside(const voltage_range& r, double millivolt) noexcept {
    return !(millivolt >= r.lowest && millivolt <= r.highest);
}

// ---------------------------------------------------------------------------
// Byte readers
// ---------------------------------------------------------------------------
using common::endian::load_s24_be;
using common::endian::load_u16_be;
using common::endian::load_u24_be;
inline std::int16_t s16_be(const std::uint8_t* p) noexcept { return static_cast<std::int16_t>(load_u16_be(p)); }
// The correction bytes of decode_pt100 are little-endian, unlike the big-endian measurement
// fields. The cast brings back the sign: 0xFFFF becomes -1.
inline std::int16_t s16_le(const std::uint8_t* p) noexcept {
    return static_cast<std::int16_t>(common::endian::load_u16_le(p));
}

constexpr unit probe_unit = units::celsius;
// The index is four bits wide and can reach 15, so it must be compared with this limit before it
// selects an entry of excitation_currents.
constexpr std::uint8_t excitation_index_limit = 10;

// The ADC full scale of the resistance-probe interfaces: 2.5 V over 2^23 codes, divided by the gain.
inline double adc_volts(std::uint32_t code, unsigned gain_exponent) noexcept {
    // The gain is stored as a power of two. A code of 2^22 with exponent 1 gives 0.5 / 2 * 2.5 =
    // 0.625 V.
    return code * std::ldexp(1.0, -23) / std::ldexp(1.0, static_cast<int>(gain_exponent)) * 2.5;
}

// Always returns false, so a decoder can store the error and leave in one statement; deliver is
// its counterpart for success.
inline bool fail(quantity& out, quantity_error code) noexcept {
    out = quantity::from_error(probe_unit, code);
    return false;
}

inline bool deliver(quantity& out, double celsius) noexcept {
    // The solvers work in double and the value is narrowed to float only here, at the very end.
    out = quantity(probe_unit, static_cast<float>(celsius));
    return true;
}

// Shared front of every decoder: unit first, then length and pointer checks.
bool check_raw(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count, std::uint8_t minimum) {
    out.unit = probe_unit;
    // The length is tested before the pointer, and both failures give the same invalid_data. After
    // a true result the caller may read bytes up to minimum - 1.
    if (raw_count < minimum) {
        SORVIK_LOG_TRACE("invalid raw data length: raw({}), expected raw({})", raw_count, minimum);
        return fail(out, quantity_error::invalid_data);
    }
    if (raw == nullptr) {
        SORVIK_LOG_TRACE("raw_data is null");
        return fail(out, quantity_error::invalid_data);
    }
    return true;
}

// A resistance the probe curve cannot place is a reading outside the measurable range,
// never a temperature.
bool deliver_resistance(quantity& out, double ohm, double scale) {
    // The scale maps other platinum probes onto the PT100 curve: 1385 ohm with scale 10 is looked
    // up as 138.5 ohm, about 100 degC. The trace below shows the resistance before scaling.
    const auto celsius = resistance_to_temperature(ohm / scale);
    if (!celsius) {
        SORVIK_LOG_TRACE("resistance out of range: {} ohm", ohm);
        return fail(out, quantity_error::out_of_range);
    }
    return deliver(out, *celsius);
}

// Computes ohms from eight bytes, which the caller must have checked: a 24-bit code, a 16-bit
// reference resistance, the gain exponent in the high nibble of byte 5 and a signed correction in
// steps of 1/8192 ohm. A code of 2^22, a reference of 1000, exponent 2 and no correction give 2^22
// * 1000 / 2^25 = 125 ohm.
double three_wire_resistance(const std::uint8_t* raw) noexcept {
    const std::uint32_t code = load_u24_be(raw);
    const std::uint16_t reference = load_u16_be(raw + 3);
    const unsigned gain_exponent = raw[5] >> 4;
    const std::int16_t correction = s16_be(raw + 6);
    return code * (reference + correction * std::ldexp(1.0, -13)) /
           std::ldexp(1.0, 23 + static_cast<int>(gain_exponent));
}

// What sets one thermocouple type apart for the shared decoder: its temperature-to-voltage
// function, the inverse, and the accepted result range in degC. Both functions have to belong to
// the same type, or the cold junction would be compensated on the wrong curve.
struct thermocouple {
    double (*emf)(double) noexcept;
    double (*temperature)(double) noexcept;
    double lowest;
    double highest;
};

constexpr double cold_junction_lowest = -40.0;
constexpr double cold_junction_highest = 90.0;
// A probe record is the first part of a thermocouple reading, so bytes 0 to 8 mean the same in
// both. The reading adds the thermocouple's signed code in bytes 10 to 12, its gain in byte 13 and
// status bits in byte 14.
constexpr std::uint8_t probe_record_size = 9;
constexpr std::uint8_t thermocouple_reading_size = 15;
constexpr std::uint8_t disconnected_mask = 0x3C;

bool decode_thermocouple(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count, const thermocouple& tc) {
    if (!check_raw(out, raw, raw_count, thermocouple_reading_size)) return false;
    // Any of bits 2 to 5 marks the probe as disconnected. Testing this before the arithmetic gives
    // that precise error instead of a temperature computed from an open input.
    if ((raw[14] & disconnected_mask) != 0) {
        SORVIK_LOG_TRACE("probe disconnected");
        return fail(out, quantity_error::probe_disconnected);
    }
    const auto cj = probe_record_temperature(raw);
    // This status has to be handled first, because the record function returns before it has
    // computed any temperature.
    if (cj.status == probe_status::invalid_excitation) {
        SORVIK_LOG_TRACE("invalid iref index: {}, expected < 10", cj.excitation_index);
        return fail(out, quantity_error::invalid_data);
    }
    // An unsolvable record carries NaN: the same sensor error as a junction outside its range.
    if (cj.status == probe_status::unsolvable || cj.celsius < cold_junction_lowest ||
        cj.celsius > cold_junction_highest) {
        SORVIK_LOG_TRACE("sensor error: cold_temp={}", cj.celsius);
        return fail(out, quantity_error::sensor_error);
    }
    // Signed, because the measured junction may be colder than the cold junction and then gives a
    // negative voltage.
    const std::int32_t code = load_s24_be(raw + 10);
    const unsigned gain_exponent = raw[13] >> 4;
    // Cold-junction compensation adds voltages, not temperatures, because the curve is not linear.
    // The measured part is scaled to mV: a code of 2^20 with gain exponent 5 gives 5 / 32 / 16 *
    // 1000, about 9.77 mV.
    const double millivolt = tc.emf(cj.celsius) + code * (5 / std::ldexp(1.0, static_cast<int>(gain_exponent))) *
                                                      std::ldexp(1.0, -24) * 1000;
    const double t = tc.temperature(millivolt);
    // The inverse returns NaN for a voltage outside its range. NaN passes both comparisons, so the
    // finite test is what catches it.
    if (!std::isfinite(t) || t < tc.lowest || t > tc.highest) {
        SORVIK_LOG_TRACE("temperature out of range: {}", t);
        return fail(out, quantity_error::out_of_range);
    }
    return deliver(out, t);
}

}  // namespace

// ---------------------------------------------------------------------------
// Solvers
// ---------------------------------------------------------------------------

std::optional<double> resistance_to_temperature(double ohm) noexcept {
    // The range test makes sure a solution exists for both methods below. Infinity and NaN are
    // refused with it, so the search never runs on a value it could not reach.
    if (!std::isfinite(ohm) || ohm < valid_lowest_ohm || ohm > valid_highest_ohm) return std::nullopt;
    if (ohm > cvd_r0) {
        // Closed form of the quadratic branch.
        const double x = (ohm / -cvd_r0 + 1) * cvd_minus_4b + cvd_a_squared;
        // Protects the square root from a negative discriminant. Within the accepted range x stays
        // positive: at the upper end of about 390.26 ohm it is still near 8.5e-6.
        if (x < 0) return std::nullopt;
        // Solves B*t^2 + A*t + (1 - ohm/100) = 0 for the root that is 0 at 100 ohm. For 138.5 ohm
        // x is about 1.4379e-5, its root about 0.00379196, and the result about 100.0 degC.
        return (std::sqrt(x) - cvd_a) / cvd_2b;
    }
    // Below 0 degC the quartic branch has no closed form: staircase search, one decade per pass,
    // giving the greatest grid point whose model resistance does not exceed the measurement.
    double t = search_start;
    double step = search_first_step;
    for (;;) {
        // Each pass must start with the model at or below the measurement. Otherwise the inner
        // loop would take no step and the subtraction after it would move t away from the answer.
        if (cvd_resistance(t) > ohm) return std::nullopt;
        if (step < search_last_step) return t;
        // Walks up until the model exceeds the measurement, then the code below takes the last
        // step back and refines. For 80 ohm the first pass visits -174, -74 and 26 and returns to
        // -74; the next, in tens, goes up to -44 and returns to -54.
        while (cvd_resistance(t) <= ohm) {
            t += step;
            // Bounds the walk. Resistances here are at most 100 ohm, which the model passes just
            // above 0 degC, so the limit is only a backstop.
            if (t >= search_limit) return std::nullopt;
        }
        t -= step;
        step /= 10;
    }
}

// Solves one nine-byte probe record and reports the outcome as a status instead of an error
// quantity, since its two callers map the same failure to different errors. It does no length or
// null check; the callers do that through check_raw.
probe_result probe_record_temperature(const std::uint8_t* record) noexcept {
    probe_result result;
    const std::uint32_t code = load_u24_be(record + 1);
    const unsigned gain_exponent = record[6] >> 4;
    // Stored before the check so that the callers can name the refused index in their trace.
    result.excitation_index = record[6] & 0x0F;
    if (result.excitation_index >= excitation_index_limit) {
        result.status = probe_status::invalid_excitation;
        return result;
    }
    const double volts = adc_volts(code, gain_exponent);
    const double amperes = excitation_currents[result.excitation_index] / 1000000;
    // The currents are held in microamperes, and the signed correction counts thousandths of an
    // ohm. With 0.078125 V at a current of 500 uA and a correction of -250 this gives 156.25 -
    // 0.25 = 156 ohm.
    const double ohm = volts / amperes + s16_be(record + 7) / 1000.0;
    const auto celsius = resistance_to_temperature(ohm);
    if (!celsius) {
        result.status = probe_status::unsolvable;
        result.celsius = std::numeric_limits<double>::quiet_NaN();
        return result;
    }
    result.status = probe_status::ok;
    result.celsius = *celsius;
    return result;
}

// Voltage in mV at t degC. Just above 0 the exponential term is about 0.0176, which cancels the
// constant term of the polynomial, so the two branches meet at 0 mV.
double type_k_emf(double t) noexcept {
    if (t > 0) {
        const double d = t - k_exp_a2;
        return polynomial(k_emf_above_0, t) + k_exp_a0 * std::exp(k_exp_a1 * d * d);
    }
    return polynomial(k_emf_below_0, t);
}
double type_j_emf(double t) noexcept {
    // Only this voltage function has a range check of its own. The negated form turns a NaN input
    // into NaN as well.
    if (!(t >= j_emf_lowest && t <= j_emf_highest)) return not_a_number;
    return polynomial(j_emf_below_760, t);
}
// Not bounded here, nor are types E and T; the shared decoder only passes cold-junction
// temperatures between -40 and 90 degC.
double type_n_emf(double t) noexcept { return t > 0 ? polynomial(n_emf_above_0, t) : polynomial(n_emf_below_0, t); }
double type_e_emf(double t) noexcept { return t > 0 ? polynomial(e_emf_above_0, t) : polynomial(e_emf_below_0, t); }
double type_t_emf(double t) noexcept { return t > 0 ? polynomial(t_emf_above_0, t) : polynomial(t_emf_below_0, t); }

// Inverse of type_k_emf, in three segments chosen by voltage. The range test comes first, because
// the last segment would otherwise take every larger voltage and return a plausible but wrong
// temperature.
double type_k_temperature(double e) noexcept {
    if (outside(k_inverse_range, e)) return not_a_number;
    if (e < 0) return polynomial(k_inv_below_0, e);
    if (e < k_inv_split) return polynomial(k_inv_0_500, e);
    return polynomial(k_inv_500_1372, e);
}
double type_j_temperature(double e) noexcept {
    if (outside(j_inverse_range, e)) return not_a_number;
    if (e < 0) return polynomial(j_inv_below_0, e);
    if (e <= j_inv_split) return polynomial(j_inv_0_760, e);
    return polynomial(j_inv_760_1200, e);
}
double type_n_temperature(double e) noexcept {
    if (outside(n_inverse_range, e)) return not_a_number;
    if (e < 0) return polynomial(n_inv_below_0, e);
    if (e < n_inv_split) return polynomial(n_inv_0_600, e);
    return polynomial(n_inv_600_1300, e);
}
double type_e_temperature(double e) noexcept {
    // Types E and T need only two segments, so the sign of the voltage alone selects the
    // polynomial.
    if (outside(e_inverse_range, e)) return not_a_number;
    return e < 0 ? polynomial(e_inv_below_0, e) : polynomial(e_inv_above_0, e);
}
double type_t_temperature(double e) noexcept {
    if (outside(t_inverse_range, e)) return not_a_number;
    return e < 0 ? polynomial(t_inv_below_0, e) : polynomial(t_inv_above_0, e);
}

// ---------------------------------------------------------------------------
// Decoders
// ---------------------------------------------------------------------------

bool decode_pt100(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count, const std::uint8_t* cal,
                  std::uint8_t cal_count) {
    // Repeats the checks of check_raw in its own order, because the correction bytes have to be
    // checked between the length and the pointers.
    out.unit = probe_unit;
    if (raw_count < 6) {
        SORVIK_LOG_TRACE("invalid raw data length: raw({}), expected raw(6)", raw_count);
        return fail(out, quantity_error::invalid_data);
    }
    // No correction bytes means the nominal current is used, and two or more means the first two
    // are read. A single byte cannot hold the 16-bit value and is refused.
    if (cal_count == 1) {
        SORVIK_LOG_TRACE("invalid cal data length: cal({}), expected cal(2)", cal_count);
        return fail(out, quantity_error::invalid_data);
    }
    if (raw == nullptr) {
        SORVIK_LOG_TRACE("raw_data is null");
        return fail(out, quantity_error::invalid_data);
    }
    // Tested even when cal_count is 0, so a caller without a correction still has to pass a
    // pointer that is not null.
    if (cal == nullptr) {
        SORVIK_LOG_TRACE("cal_data is null");
        return fail(out, quantity_error::invalid_data);
    }
    // 18-bit codes: the top six bits of each 24-bit field are not part of it.
    const std::uint32_t c1 = load_u24_be(raw) & 0x3FFFFu;
    const std::uint32_t c2 = load_u24_be(raw + 3) & 0x3FFFFu;
    // Excitation current: 1 mA, corrected in steps of 0.1 uA when the sensor stores a correction.
    const double amperes = cal_count != 0 ? s16_le(cal) / 10000000.0 + 0.001 : 0.001;
    // Each code counts 15.625 uV. The second is weighted by -0.125 and taken twice, so it is
    // subtracted from the first. With 1 mA, c1 = 20480 and c2 = 6400 the terms are 160 and -25,
    // giving 135 ohm.
    const double ohm = c1 * 1.5625e-05 * 0.5 / amperes + 2 * (c2 * 1.5625e-05 * (-0.125) / amperes);
    return deliver_resistance(out, ohm, 1.0);
}

bool decode_pt100_3wire(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count) {
    if (!check_raw(out, raw, raw_count, 8)) return false;
    return deliver_resistance(out, three_wire_resistance(raw), 1.0);
}

bool decode_pt1000_3wire(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count) {
    if (!check_raw(out, raw, raw_count, 8)) return false;
    // A PT1000 is a PT100 scaled by ten: the same curve at a tenth of the resistance.
    return deliver_resistance(out, three_wire_resistance(raw), 10.0);
}

bool decode_pt100_2wire(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count) {
    if (!check_raw(out, raw, raw_count, 6)) return false;
    // Low nibble of the byte whose high nibble holds the gain exponent, the same packing as byte 6
    // of a probe record.
    const std::uint8_t index = raw[5] & 0x0F;
    if (index >= excitation_index_limit) {
        SORVIK_LOG_TRACE("invalid iref index: {}, expected < 10", index);
        return fail(out, quantity_error::invalid_data);
    }
    // Uses the same voltage and current scaling as the probe record, but adds no correction term.
    const double ohm = adc_volts(load_u24_be(raw), raw[5] >> 4) / (excitation_currents[index] / 1000000);
    return deliver_resistance(out, ohm, 1.0);
}

// Reports the cold junction as a reading of its own, from the same record the thermocouple
// decoders use. Here a junction outside -40 to 90 degC is out_of_range, while for a thermocouple
// it is a sensor_error, because there it spoils another measurement.
bool decode_cold_junction(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count) {
    if (!check_raw(out, raw, raw_count, probe_record_size)) return false;
    const auto cj = probe_record_temperature(raw);
    if (cj.status == probe_status::invalid_excitation) {
        SORVIK_LOG_TRACE("invalid iref index: {}, expected < 10", cj.excitation_index);
        return fail(out, quantity_error::invalid_data);
    }
    // The status is tested by itself because the NaN of an unsolvable record would pass both
    // comparisons.
    if (cj.status == probe_status::unsolvable || cj.celsius < cold_junction_lowest ||
        cj.celsius > cold_junction_highest) {
        SORVIK_LOG_TRACE("temperature out of range: {}", cj.celsius);
        return fail(out, quantity_error::out_of_range);
    }
    return deliver(out, cj.celsius);
}

bool decode_type_k_thermocouple(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count) {
    // The limits given here in degC match k_inverse_range in mV and have to be changed together
    // with it; the same holds for the other four types.
    return decode_thermocouple(out, raw, raw_count, {type_k_emf, type_k_temperature, -200.0, 1377.0});
}
bool decode_type_j_thermocouple(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count) {
    // The upper limit of 1205 degC concerns the inverse only; type_j_emf, which stops at 760, is
    // used just for the cold junction.
    return decode_thermocouple(out, raw, raw_count, {type_j_emf, type_j_temperature, -210.0, 1205.0});
}
bool decode_type_n_thermocouple(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count) {
    return decode_thermocouple(out, raw, raw_count, {type_n_emf, type_n_temperature, -200.0, 1305.0});
}
bool decode_type_e_thermocouple(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count) {
    return decode_thermocouple(out, raw, raw_count, {type_e_emf, type_e_temperature, -205.0, 1005.0});
}
bool decode_type_t_thermocouple(quantity& out, const std::uint8_t* raw, std::uint8_t raw_count) {
    return decode_thermocouple(out, raw, raw_count, {type_t_emf, type_t_temperature, -200.0, 405.0});
}

}  // namespace sorvik::protocol
