/*
 * Converts numbers between units given as codes or names, and re-bases altitudes from one
 * sea-level pressure to another. Calls by name look both codes up in one shared cache and then
 * take the same path as calls by code, where convert_codes picks the converter from the source
 * unit's category. On a refusal the plain calls return the input, the try_ calls return nullopt,
 * and the units_convert calls answer false.
 */
#include "sorvik/view/core/units.hpp"

#include <mutex>
#include <shared_mutex>

#include <QHash>

#include <sorvik/protocol/unit.hpp>
#include <sorvik/protocol/virtual.hpp>

namespace sorvik::view::core {

namespace proto = sorvik::protocol;

namespace {

// The model's conversion of value between two codes; false when it refuses the pair.
// With silent set the model logs nothing.
bool convert_codes(double value, std::uint8_t from_unit, std::uint8_t to_unit, double& result, bool silent) {
    result = value;
    switch (proto::category_of_unit(from_unit)) {
    case 1: return proto::convert_temperature(result, value, from_unit, to_unit, silent);
    case 2: return proto::convert_pressure(result, value, from_unit, to_unit, silent);
    case 3: return proto::convert_frequency(result, value, from_unit, to_unit, silent);
    case 4: return proto::convert_voltage(result, value, from_unit, to_unit, silent);
    case 5: return proto::convert_current(result, value, from_unit, to_unit, silent);
    case 6: return proto::convert_power(result, value, from_unit, to_unit, silent);
    case 7: return proto::convert_length(result, value, from_unit, to_unit, silent);
    case 8: return proto::convert_concentration(result, value, from_unit, to_unit, silent);
    // A source code outside the eight categories is refused here without a log line, whatever
    // silent says.
    default: return false;
    }
}

}  // namespace

double convert_unit(double value, std::uint8_t from_unit, std::uint8_t to_unit) {
    double result = value;
    // A refusal gives the input back, so the caller cannot tell it from a conversion that changed
    // nothing; try_convert_unit keeps the two apart.
    return convert_codes(value, from_unit, to_unit, result, false) ? result : value;
}

std::optional<double> try_convert_unit(double value, std::uint8_t from_unit, std::uint8_t to_unit, bool say_why) {
    double result = value;
    if (!convert_codes(value, from_unit, to_unit, result, !say_why)) {
        return std::nullopt;
    }
    return result;
}

bool units_convert(std::uint8_t from_unit, std::uint8_t to_unit) {
    // A value every scale of every category holds (above absolute zero, any length
    // or pressure) tells a refusal of the pair from one of a value.
    constexpr double inside_every_scale = 1000.0;
    double result = 0.0;
    // Runs a real conversion and drops its result, silently, because a refused pair is an expected
    // answer here.
    return convert_codes(inside_every_scale, from_unit, to_unit, result, true);
}

namespace {

// Unit name -> code, shared by the GUI thread and the log worker.
struct unit_name_cache {
    std::shared_mutex mutex;
    QHash<QString, std::uint8_t> codes;

    std::uint8_t code_of(const QString& name) {
        {
            // The shared lock covers the lookup alone and is released before the name is parsed.
            // Two threads may then parse the same new name; the second insert stores the same code
            // again.
            std::shared_lock lock(mutex);
            const auto it = codes.constFind(name);
            if (it != codes.cend()) {
                return it.value();
            }
        }
        const QByteArray utf8 = name.toUtf8();
        const std::uint8_t code = proto::unit_from_string(0, std::string_view(utf8.constData(), utf8.size()));
        // Long names are parsed on each call and not stored, which together with the limit on
        // entries bounds the memory that names from outside can take.
        if (name.size() > max_cached_unit_name_length) {
            return code;
        }
        std::unique_lock lock(mutex);
        // Once full, the cache keeps what it has: there is no eviction, and further names are
        // parsed each time.
        if (codes.size() < max_cached_unit_names) {
            codes.insert(name, code);
        }
        return code;
    }

    int size() {
        std::shared_lock lock(mutex);
        return static_cast<int>(codes.size());
    }
};

unit_name_cache& name_cache() {
    static unit_name_cache cache;
    return cache;
}

}  // namespace

double convert_unit_by_name(double value, const QString& from_unit, const QString& to_unit) {
    auto& cache = name_cache();
    const std::uint8_t from = cache.code_of(from_unit);
    const std::uint8_t to = cache.code_of(to_unit);
    return convert_unit(value, from, to);
}

std::optional<double> try_convert_unit_by_name(double value, const QString& from_unit, const QString& to_unit,
                                               bool say_why) {
    auto& cache = name_cache();
    return try_convert_unit(value, cache.code_of(from_unit), cache.code_of(to_unit), say_why);
}

bool units_convert_by_name(const QString& from_unit, const QString& to_unit) {
    auto& cache = name_cache();
    return units_convert(cache.code_of(from_unit), cache.code_of(to_unit));
}

int cached_unit_names() { return name_cache().size(); }

double adjust_altitude_for_slp(double altitude, const QString& unit, double server_slp_kpa, double ref_slp_kpa,
                               bool* non_finite) {
    if (non_finite != nullptr) *non_finite = false;
    // Equal pressures skip the trip through float and metres, so the altitude comes back bit for
    // bit.
    if (server_slp_kpa == ref_slp_kpa) {
        return altitude;
    }
    const QByteArray utf8 = unit.toUtf8();
    // 7 is the category that convert_codes treats as length, while code_of passes 0.
    const std::uint8_t code = proto::unit_from_string(7, std::string_view(utf8.constData(), utf8.size()));
    if (code == proto::units::none) {
        return altitude;
    }
    const proto::quantity in(code, static_cast<float>(altitude));
    // The model is given pascals: 101.325 kPa goes in as 101325.
    const double server_pa = convert_unit(server_slp_kpa, proto::units::kilopascal, proto::units::pascal);
    const double ref_pa = convert_unit(ref_slp_kpa, proto::units::kilopascal, proto::units::pascal);
    const proto::quantity out = proto::adjust_altitude(in, server_pa, ref_pa, non_finite != nullptr);
    if (out.type != proto::to_byte(proto::quantity_type::float_value)) {
        // The model leaves the empty quantity when the re-base is not a finite number.
        if (non_finite != nullptr && out.type == proto::quantity{}.type) *non_finite = true;
        return altitude;
    }
    double result = altitude;
    // The re-based altitude is taken as metres and converted back to the caller's unit; if that is
    // refused, the original altitude is returned.
    if (proto::convert_length(result, static_cast<double>(out.value.f), proto::units::meter, code, false)) {
        return result;
    }
    return altitude;
}

}  // namespace sorvik::view::core
