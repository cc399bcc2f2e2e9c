#pragma once
// Value vocabulary shared by every device path: quantities, calibration points,
// chip ids, unit codes and error codes.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sorvik::protocol {

// ---------------------------------------------------------------------------
// Unit codes and categories (one byte each; the numbers are stored and sent).
// ---------------------------------------------------------------------------
using unit = std::uint8_t;
using unit_category = std::uint8_t;

namespace units {
inline constexpr unit raw = 0x00;
inline constexpr unit celsius = 0x01;
inline constexpr unit fahrenheit = 0x02;
inline constexpr unit kelvin = 0x03;
inline constexpr unit relative_humidity = 0x04;
inline constexpr unit pascal = 0x09;
inline constexpr unit kilopascal = 0x10;
inline constexpr unit hectopascal = 0x11;
inline constexpr unit bar = 0x12;
inline constexpr unit technical_atmosphere = 0x13;
inline constexpr unit atmosphere = 0x14;
inline constexpr unit torr = 0x15;
inline constexpr unit psi = 0x16;
inline constexpr unit inch_of_mercury = 0x17;
inline constexpr unit percent = 0x19;
inline constexpr unit ppm = 0x1A;
inline constexpr unit ppb = 0x1B;
inline constexpr unit microgram_per_cubic_meter = 0x1C;
inline constexpr unit count_per_cubic_centimeter = 0x1D;
inline constexpr unit volt = 0x20;
inline constexpr unit millivolt = 0x23;
inline constexpr unit ampere = 0x25;
inline constexpr unit milliampere = 0x28;
inline constexpr unit kilowatt = 0x29;
inline constexpr unit watt = 0x2A;
inline constexpr unit milliwatt = 0x2D;
inline constexpr unit lux = 0x30;
inline constexpr unit microwatt_per_square_centimeter = 0x31;
inline constexpr unit meter_per_second = 0x40;
inline constexpr unit millihertz = 0x50;
inline constexpr unit hertz = 0x51;
inline constexpr unit kilohertz = 0x52;
inline constexpr unit megahertz = 0x53;
inline constexpr unit rpm = 0x55;
inline constexpr unit meter = 0x60;
inline constexpr unit decimeter = 0x61;
inline constexpr unit centimeter = 0x62;
inline constexpr unit millimeter = 0x63;
inline constexpr unit micrometer = 0x64;
inline constexpr unit mil = 0x69;
inline constexpr unit inch = 0x6A;
inline constexpr unit foot = 0x6B;
inline constexpr unit yard = 0x6C;
inline constexpr unit arbitrary = 0x70;
inline constexpr unit hexcolor = 0x90;
// No unit: the unit of the no-data quantity and of anything not recognised.
inline constexpr unit none = 0xFE;
// The sensor's own default unit: "keep each channel in its unit".
inline constexpr unit sensor_default = 0xFF;
}  // namespace units

namespace unit_categories {
inline constexpr unit_category unknown = 0;
inline constexpr unit_category temperature = 1;
inline constexpr unit_category pressure = 2;
inline constexpr unit_category frequency = 3;
inline constexpr unit_category voltage = 4;
inline constexpr unit_category current = 5;
inline constexpr unit_category power = 6;
inline constexpr unit_category length = 7;
inline constexpr unit_category concentration = 8;
inline constexpr unit_category relative_humidity = 9;
inline constexpr unit_category light_intensity = 10;
}  // namespace unit_categories

// ---------------------------------------------------------------------------
// Quantities
// ---------------------------------------------------------------------------

// Value kind byte of a quantity.
enum class quantity_type : std::uint8_t {
    float_value = 0,
    unsigned_value = 1,
    signed_value = 2,
    error = 3,
};

constexpr std::uint8_t to_byte(quantity_type t) noexcept { return static_cast<std::uint8_t>(t); }
constexpr bool operator==(std::uint8_t byte, quantity_type t) noexcept { return byte == to_byte(t); }

// Error codes carried by error quantities.
enum class quantity_error : std::int32_t {
    no_data = 1,
    saturated = 2,
    sensor_error = 3,
    probe_disconnected = 4,
    out_of_range = 5,
    invalid_data = 6,
    sensor_shorted = 7,
    unknown_chip = -1,
    tick = -2,
};

// The four value bytes, read by kind.
union quantity_value {
    float f;
    std::uint32_t u;
    std::int32_t i;
};

#pragma pack(push, 1)
// One measured value: unit code, kind byte and 4 value bytes (6 bytes, packed).
struct quantity {
    std::uint8_t unit;
    std::uint8_t type;
    quantity_value value;

    // The no-data quantity: no unit, error "No Data".
    constexpr quantity() noexcept : unit(units::none), type(to_byte(quantity_type::error)), value{} {
        value.i = static_cast<std::int32_t>(quantity_error::no_data);
    }
    // A float quantity.
    constexpr quantity(std::uint8_t u, float v) noexcept : unit(u), type(to_byte(quantity_type::float_value)), value{} {
        value.f = v;
    }

    static constexpr quantity from_float(std::uint8_t u, float v) noexcept { return quantity(u, v); }
    static constexpr quantity from_unsigned(std::uint8_t u, std::uint32_t v) noexcept {
        quantity q;
        q.unit = u;
        q.type = to_byte(quantity_type::unsigned_value);
        q.value.u = v;
        return q;
    }
    static constexpr quantity from_signed(std::uint8_t u, std::int32_t v) noexcept {
        quantity q;
        q.unit = u;
        q.type = to_byte(quantity_type::signed_value);
        q.value.i = v;
        return q;
    }
    static constexpr quantity from_error(std::uint8_t u, std::int32_t code) noexcept {
        quantity q;
        q.unit = u;
        q.type = to_byte(quantity_type::error);
        q.value.i = code;
        return q;
    }
    static constexpr quantity from_error(std::uint8_t u, quantity_error code) noexcept {
        return from_error(u, static_cast<std::int32_t>(code));
    }

    constexpr bool is_error() const noexcept { return type == to_byte(quantity_type::error); }
    constexpr bool is_float() const noexcept { return type == to_byte(quantity_type::float_value); }
    constexpr float as_float() const noexcept { return value.f; }
    constexpr std::uint32_t as_unsigned() const noexcept { return value.u; }
    constexpr std::int32_t as_signed() const noexcept { return value.i; }
    constexpr std::int32_t error_code() const noexcept { return value.i; }

    // The value widened to double; an error quantity gives its code, an invalid kind NaN.
    double to_double() const noexcept;

    // Byte-wise equality (same unit, kind and value bits).
    friend bool operator==(const quantity& a, const quantity& b) noexcept {
        return a.unit == b.unit && a.type == b.type && a.value.u == b.value.u;
    }
};
#pragma pack(pop)

static_assert(sizeof(quantity) == 6, "quantity is a packed 6-byte record");

// A float quantity of the given unit.
constexpr quantity make_float_quantity(std::uint8_t unit_code, float value) noexcept {
    return quantity(unit_code, value);
}

// "No Data", "Saturated", ... ; "Undefined Error" for any other code.
std::string error_text(std::int32_t code);
inline std::string error_text(quantity_error code) { return error_text(static_cast<std::int32_t>(code)); }

// Debug text "quantity: unit({}), type({}) and value({})", or "unknown" for an invalid kind.
std::string quantity_to_string(const quantity& q);

// ---------------------------------------------------------------------------
// Calibration points
// ---------------------------------------------------------------------------

// One user-calibration point: measured x, reference y; unset when either is NaN.
class point {
public:
    double x = std::numeric_limits<double>::quiet_NaN();
    double y = std::numeric_limits<double>::quiet_NaN();

    point() noexcept = default;
    point(double px, double py) noexcept : x(px), y(py) {}

    void reset() noexcept {
        x = std::numeric_limits<double>::quiet_NaN();
        y = std::numeric_limits<double>::quiet_NaN();
    }
    bool is_unset() const noexcept { return x != x || y != y; }
    bool is_set() const noexcept { return !is_unset(); }

    // {"x": x, "y": y}, or both null when either is NaN.
    nlohmann::json to_json() const;
};

static_assert(sizeof(point) == 16, "point is two doubles");

// A channel's user-calibration point set: at most three points.
inline constexpr std::size_t max_points = 3;
using point_array = std::array<point, max_points>;

// Size of the USB user-calibration record: six little-endian doubles.
inline constexpr std::size_t points_record_size = 48;

// A point taken as given.
point make_point(double x, double y) noexcept;
// A point from two 8-byte fields holding IEEE-754 doubles, bit for bit (x then y).
point make_point(const std::array<std::uint8_t, 8>& x, const std::array<std::uint8_t, 8>& y) noexcept;

nlohmann::json point_array_to_json(const point_array& points);
bool is_valid_point_json(const nlohmann::json& value);
bool is_valid_points_json(const nlohmann::json& value);
point point_from_json(const nlohmann::json& value);
// Exactly 48 bytes fill the three points; any other size warns and leaves them untouched.
bool points_from_bytes(const std::vector<std::uint8_t>& data, point_array& points);

// ---------------------------------------------------------------------------
// Chip ids
// ---------------------------------------------------------------------------
using chip_id = std::uint16_t;

// Number of entries of the chip tables (ids 0..265, the virtual ids included).
inline constexpr std::size_t chip_table_size = 266;

namespace chips {
inline constexpr chip_id mcp980x = 0;
inline constexpr chip_id lm75 = 1;
inline constexpr chip_id lm92 = 2;
inline constexpr chip_id sht1x_temperature = 3;
inline constexpr chip_id sht1x_humidity = 4;
inline constexpr chip_id tsl2561_ch0 = 5;
inline constexpr chip_id tsl2561_ch1 = 6;
inline constexpr chip_id bs02_temperature = 7;
inline constexpr chip_id bs02_humidity = 8;
inline constexpr chip_id tsl2561_ch0_16x = 9;
inline constexpr chip_id tsl2561_ch1_16x = 10;
inline constexpr chip_id tsl2568_ch0 = 11;
inline constexpr chip_id tsl2568_ch0_16x = 12;
inline constexpr chip_id tsl2568_ch1 = 13;
inline constexpr chip_id tsl2568_ch1_16x = 14;
inline constexpr chip_id se95 = 15;
inline constexpr chip_id d6f_air_speed = 16;
inline constexpr chip_id adt7410 = 17;
inline constexpr chip_id pt100 = 18;
inline constexpr chip_id mlx90615_ambient = 19;
inline constexpr chip_id mlx90614_object = 20;
inline constexpr chip_id ms5611_pressure = 21;
inline constexpr chip_id ms5611_temperature = 22;
inline constexpr chip_id cc2_humidity = 23;
inline constexpr chip_id cc2_temperature = 24;
inline constexpr chip_id sht31_humidity = 25;
inline constexpr chip_id sht35_humidity = 26;
inline constexpr chip_id sht35_temperature = 27;
inline constexpr chip_id thermocouple_hot_junction = 28;
inline constexpr chip_id thermocouple_cold_junction = 29;
inline constexpr chip_id sht31_temperature = 32;
inline constexpr chip_id ambient_light = 41;
inline constexpr chip_id veml6075_uva = 42;
inline constexpr chip_id veml6075_uvb = 43;
inline constexpr chip_id bus_voltage = 48;
inline constexpr chip_id shunt_voltage = 49;
inline constexpr chip_id power = 50;
inline constexpr chip_id current = 51;
inline constexpr chip_id pt100_3wire = 52;
inline constexpr chip_id pt100_2wire = 53;
inline constexpr chip_id pt1000_3wire = 54;
inline constexpr chip_id tc_cold_junction = 55;
inline constexpr chip_id tc_type_k = 56;
inline constexpr chip_id tc_type_j = 57;
inline constexpr chip_id tc_type_n = 58;
inline constexpr chip_id tc_type_e = 59;
inline constexpr chip_id tc_type_t = 60;
inline constexpr chip_id co2_ppm = 64;
inline constexpr chip_id ccs811_tvoc = 65;
inline constexpr chip_id ccs811_eco2 = 66;
inline constexpr chip_id scd30_co2 = 71;
inline constexpr chip_id scd30_temperature = 72;
inline constexpr chip_id scd30_humidity = 73;
inline constexpr chip_id co2_filtered = 0x5A;
inline constexpr chip_id co2_instant = 0x5B;
inline constexpr chip_id co2_concentration = 106;
inline constexpr chip_id co2_concentration_raw = 107;
inline constexpr chip_id pressure_factor = 108;
inline constexpr chip_id temperature_factor = 109;
inline constexpr chip_id humidity_factor = 110;
inline constexpr chip_id internal_temperature = 176;
inline constexpr chip_id internal_humidity = 177;
inline constexpr chip_id external_temperature = 178;
inline constexpr chip_id external_humidity = 179;
inline constexpr chip_id temperature = 184;
inline constexpr chip_id humidity = 188;
inline constexpr chip_id temperature_189 = 189;
inline constexpr chip_id atmospheric_pressure = 190;
inline constexpr chip_id temperature_191 = 191;
inline constexpr chip_id ticker = 253;
inline constexpr chip_id math = 254;
inline constexpr chip_id unused = 255;
// Virtual ids of derived channels.
inline constexpr chip_id dew_point = 0x100;
inline constexpr chip_id humidex = 0x101;
inline constexpr chip_id heat_index = 0x102;
inline constexpr chip_id tsl2561_lux = 0x103;
inline constexpr chip_id tsl2568_lux = 0x104;
inline constexpr chip_id sht75_compensated_rh = 0x105;
inline constexpr chip_id altitude = 0x106;
inline constexpr chip_id hex_color = 0x107;
inline constexpr chip_id internal_dew_point = 0x108;
inline constexpr chip_id external_dew_point = 0x109;
inline constexpr chip_id first_virtual = 0x100;
inline constexpr chip_id last_virtual = 0x109;
}  // namespace chips

// True for the virtual ids 0x100..0x109.
constexpr bool is_virtual_chip_id(chip_id id) noexcept {
    return id >= chips::first_virtual && id <= chips::last_virtual;
}
// Full chip name; "unknown" for undefined ids and above 265.
std::string chip_name(chip_id id);
// Unit code in which the chip's readings are delivered; 0xFE for undefined ids and above 265.
unit default_unit(chip_id id) noexcept;
// Title of what the id measures; `specific` picks the derived title for dew-point-like ids.
std::string chip_quantity_name(chip_id id, bool specific);

// ---------------------------------------------------------------------------
// Value and point documents
// ---------------------------------------------------------------------------

// {"timestamp": UTC "YYYY-MM-DDTHH:MM:SS.mmmZ", "unit": symbol, "magnitude": value}; error quantities
// carry "magnitude" null and "error" with the error text.
nlohmann::json quantity_to_json(const quantity& q, std::chrono::system_clock::time_point time);
// The same document written into `doc` with an already formatted time stamp; members that
// `doc` holds already are reused, so refreshing a value document does not allocate.
void assign_quantity_json(nlohmann::json& doc, const quantity& q, std::string_view timestamp);
// Operation k of a JSON patch `ops` made a replace of prefix + member, and its value slot
// returned. An operation that already is that replace keeps its members (and their
// buffers) and `reused` is set; anything else there is rebuilt. k may be ops.size().
nlohmann::json& replace_slot(std::vector<nlohmann::json>& ops, std::size_t k, const std::string& prefix,
                             std::string_view member, bool& reused);
// {"points": [...], "unit": symbol}: the points converted to `to`, or unconverted in `from` when
// any of them does not convert.
nlohmann::json points_to_json(const point_array& points, unit from, unit to, bool silent = false);

}  // namespace sorvik::protocol
