#pragma once
// Unit conversion helpers over the measurement model: a plain double in, a plain double
// out, and the input back unchanged whenever no conversion applies.

#include <cstdint>
#include <optional>

#include <QString>

namespace sorvik::view::core {

// value in from_unit converted to to_unit; the value itself for categories outside
// temperature..concentration or when the model refuses the pair.
double convert_unit(double value, std::uint8_t from_unit, std::uint8_t to_unit);
// The same conversion, or nothing when the model refuses it (another category, a
// temperature below absolute zero, a mass concentration to ppm), so that a caller
// never shows the value under a unit it is not in. Nothing is logged unless say_why
// is set, when the model's warning says why it refused; a caller that converts
// every reading says that once an episode (see range_episodes).
std::optional<double> try_convert_unit(double value, std::uint8_t from_unit, std::uint8_t to_unit,
                                       bool say_why = false);
// Whether the model converts values of from_unit to to_unit at all. It refuses a pair
// either whatever the value (another kind of quantity: a mass concentration to ppm),
// or only some of its values (a temperature below absolute zero to K or °F): with
// the pair converting, a refused value is one its target unit cannot express.
bool units_convert(std::uint8_t from_unit, std::uint8_t to_unit);

// Same with unit names; each distinct name is parsed once per process. Names come
// from peers, so the cache is bounded: a name longer than any unit is parsed each
// time and never kept, and past max_cached_unit_names new names are not kept.
double convert_unit_by_name(double value, const QString& from_unit, const QString& to_unit);
inline constexpr qsizetype max_cached_unit_name_length = 64;
// The same conversion, or nothing when either name is no unit the model knows or
// the model does not convert the pair, so a caller can tell a value it cannot
// convert from one that stays the same. Logs nothing (as try_convert_unit).
std::optional<double> try_convert_unit_by_name(double value, const QString& from_unit, const QString& to_unit,
                                               bool say_why = false);
// The same with unit names; false where either is no unit the model knows.
bool units_convert_by_name(const QString& from_unit, const QString& to_unit);
inline constexpr int max_cached_unit_names = 4096;
// Names held by that cache now.
int cached_unit_names();

// Re-bases an altitude computed against server_slp_kpa onto ref_slp_kpa, in the same
// length unit; the input altitude when no adjustment applies.
// With non_finite given, a re-base that gives no finite altitude sets it (else clears it)
// and logs nothing: the caller says it once per channel.
double adjust_altitude_for_slp(double altitude, const QString& unit, double server_slp_kpa, double ref_slp_kpa,
                               bool* non_finite = nullptr);

}  // namespace sorvik::view::core
