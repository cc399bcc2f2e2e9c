/*
 * Turns protocol values into text and JSON and reads points back from JSON or raw bytes. A
 * quantity carries a type byte that says which member of its value is live, and the code here that
 * reads the value switches on that byte first, with a fallback for bytes it does not know. Points
 * travel as a fixed-size array, checked for shape and size before anything is stored. The chip
 * functions are lookups by id into a constant table, plus a separate switch for the kind of
 * quantity measured. The document builders can write into JSON kept from an earlier round, so they
 * also remove what no longer applies. The functions keep no state between calls.
 */
#include "sorvik/protocol/definitions.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sorvik/protocol/unit.hpp"
#include <sorvik/common/endian.hpp>
#include <sorvik/common/time.hpp>

#include "protocol_log.hpp"

namespace sorvik::protocol {

// ---------------------------------------------------------------------------
// Quantities
// ---------------------------------------------------------------------------

double quantity::to_double() const noexcept {
    // The switch runs on the raw byte, so a value that matches no known type still has a defined
    // result: NaN, which compares unequal to everything, itself included. Callers that compare or
    // sum the result have to test for it.
    switch (type) {
    case to_byte(quantity_type::float_value): return static_cast<double>(value.f);
    case to_byte(quantity_type::unsigned_value): return static_cast<double>(value.u);
    case to_byte(quantity_type::signed_value):
    // An error quantity keeps its code in the signed member, so it converts to the code as a
    // number: error 4 gives 4.0, which looks just like a reading. Check the type before using the
    // result as a measurement.
    case to_byte(quantity_type::error): return static_cast<double>(value.i);
    default: return std::numeric_limits<double>::quiet_NaN();
    }
}

// Maps the code of an error quantity to the text that assign_quantity_json writes as "error".
// Positive and negative codes are both in use; zero and any other number without a case fall
// through to "Undefined Error", so the result is never empty.
std::string error_text(std::int32_t code) {
    switch (code) {
    case 1: return "No Data";
    case 2: return "Saturated";
    case 3: return "Sensor Error";
    case 4: return "Probe Disconnected";
    case 5: return "Out Of Range";
    case 6: return "Invalid Data";
    case 7: return "Sensor Shorted";
    case -1: return "Unknown Chip";
    case -2: return "Tick";
    default: return "Undefined Error";
    }
}

// Describes a quantity in one line for people to read, choosing the accessor by the type byte so
// that only the member that was set is read. The unit appears as its numeric code, not as a
// symbol; for the JSON form with symbols see assign_quantity_json.
std::string quantity_to_string(const quantity& q) {
    const unsigned u = q.unit;
    const unsigned t = q.type;
    switch (q.type) {
    case to_byte(quantity_type::float_value):
        return fmt::format("quantity: unit({}), type({}) and value({})", u, t, q.as_float());
    case to_byte(quantity_type::unsigned_value):
        return fmt::format("quantity: unit({}), type({}) and value({})", u, t, q.as_unsigned());
    case to_byte(quantity_type::signed_value):
    case to_byte(quantity_type::error):
        // Errors share the signed branch, so the number printed is the code itself; error_text is
        // not applied here.
        return fmt::format("quantity: unit({}), type({}) and value({})", u, t, q.as_signed());
    // The fallback drops the unit and type numbers too, so an unrecognised type byte cannot be
    // told from this text.
    default: return "unknown";
    }
}

// ---------------------------------------------------------------------------
// Points
// ---------------------------------------------------------------------------

nlohmann::json point::to_json() const {
    // An unset point keeps both keys and writes null for each, so a reader always finds "x" and
    // "y". Such an object does not pass is_valid_point_json, because null is not a number;
    // point_from_json therefore turns it into a default-constructed point.
    if (is_unset()) return nlohmann::json{{"x", nullptr}, {"y", nullptr}};
    return nlohmann::json{{"x", x}, {"y", y}};
}

point make_point(double x, double y) noexcept { return point(x, y); }

// Builds a point from two 8-byte images of doubles. The bytes are copied as they are, so they must
// already be in the byte order of the host; points_from_bytes is the one that reads a fixed
// little-endian layout. Copying with memcpy avoids reading a double through a byte pointer, which
// the aliasing and alignment rules forbid.
point make_point(const std::array<std::uint8_t, 8>& x, const std::array<std::uint8_t, 8>& y) noexcept {
    point p;
    std::memcpy(&p.x, x.data(), sizeof(double));
    std::memcpy(&p.y, y.data(), sizeof(double));
    return p;
}

nlohmann::json point_array_to_json(const point_array& points) {
    // Starts from an explicit array because a default-constructed json is null, and push_back
    // alone would leave it null if there were nothing to add. The order of the points is kept, so
    // the index in the JSON equals the index in the array.
    nlohmann::json out = nlohmann::json::array();
    for (const auto& p : points) out.push_back(p.to_json());
    return out;
}

namespace {
// Looks a key up without creating it and without throwing: a value that is no object, a missing
// key and a member of another type all give false. Integers count as numbers too, so {"x": 1}
// qualifies as well as {"x": 1.5}, while "1" in quotes does not.
bool member_is_number(const nlohmann::json& value, const char* key) {
    if (!value.is_object()) return false;
    const auto it = value.find(key);
    return it != value.end() && it->is_number();
}

// Assembles the 64-bit pattern from little-endian bytes first and then reinterprets it as a
// double, so the result is the same on hosts of either byte order. The caller must have eight
// readable bytes at the pointer.
double read_double_le(const std::uint8_t* bytes) noexcept {
    return std::bit_cast<double>(common::endian::load_u64_le(bytes));
}
}  // namespace

// Both coordinates must be present and numeric; further members of the object are ignored. This is
// the precondition for the unguarded member access in point_from_json.
bool is_valid_point_json(const nlohmann::json& value) {
    return member_is_number(value, "x") && member_is_number(value, "y");
}

// Accepts an array of one up to max_points valid points. The size is tested before the loop, so an
// oversized array is refused without looking at its elements, and one bad element rejects the
// whole array.
bool is_valid_points_json(const nlohmann::json& value) {
    if (!value.is_array() || value.empty() || value.size() > max_points) return false;
    for (const auto& element : value) {
        if (!is_valid_point_json(element)) return false;
    }
    return true;
}

point point_from_json(const nlohmann::json& value) {
    // The check has to come before the access below: operator[] on a const json requires the key
    // to exist and does not report a missing one, and get<double>() throws on a type that is no
    // number. Bad input gives a default-constructed point instead of an exception.
    if (!is_valid_point_json(value)) return point{};
    return point(value["x"].get<double>(), value["y"].get<double>());
}

// Reads max_points points from a packed record in which each point takes 16 bytes: x as a
// little-endian double, then y. The boolean result is the only sign of failure to the caller; the
// log line carries the sizes.
bool points_from_bytes(const std::vector<std::uint8_t>& data, point_array& points) {
    // The loop below has no bounds check of its own and relies on this exact match, so
    // points_record_size must stay at 16 bytes times max_points. On a mismatch the function
    // returns before writing, which leaves the caller's points as they were.
    if (data.size() != points_record_size) {
        SORVIK_LOG_WARNING("invalid data size({}) for points. Expected exactly {}", data.size(), points_record_size);
        return false;
    }
    for (std::size_t i = 0; i < max_points; ++i) {
        // Point i starts at byte 16 * i and its y follows 8 bytes later. For i = 2 that means x
        // from bytes 32 to 39 and y from bytes 40 to 47.
        points[i].x = read_double_le(data.data() + i * 16);
        points[i].y = read_double_le(data.data() + i * 16 + 8);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Chip tables
// ---------------------------------------------------------------------------

namespace {
// One row of the chip table. A row's position is its chip id, so rows may be changed in place but
// not inserted or removed in the middle, which would shift every id after them.
struct chip_entry {
    // Must not be null, since chip_name builds a std::string from it. The array has the fixed size
    // chip_table_size: too many rows fail to compile, but too few are filled with null names
    // without an error. The last row is id 265, so the size has to be 266.
    const char* name;
    // Unit assumed for the chip when nothing else is given, stored as a unit code. Rows that hold
    // no chip use 0xFE, as do a few named ones such as 253 and 254.
    unit default_unit;
};

// Indexed by chip id; undefined ids read "unknown" without a unit.
constexpr chip_entry chip_table[chip_table_size] = {
    {"MCP980x I2C Temperature sensor", 0x01},             // 0
    {"LM75 I2C Temperature sensor", 0x01},                // 1
    {"LM92 I2C Temperature sensor", 0xFE},                // 2
    {"Sensirion SHT1x/7x Temperature", 0x01},             // 3
    {"Sensirion SHT1x/7x Relative Humidity", 0x04},       // 4
    {"TSL2561 Channel 0 (IR+Visible)", 0x00},             // 5
    {"TSL2561 Channel 1 (IR only)", 0x00},                // 6
    {"BS02 Temperature", 0x01},                           // 7
    {"BS02 Relative Humidity", 0x04},                     // 8
    {"TSL2561 Channel 0 (IR+Visible) 16X gain", 0x00},    // 9
    {"TSL2561 Channel 1 (IR only) 16X gain", 0x00},       // 10
    {"TSL2568 Channel 0 (IR+Visible)", 0x00},             // 11
    {"TSL2568 Channel 0 (IR+Visible) 16X gain", 0x00},    // 12
    {"TSL2568 Channel 1 (IR only)", 0x00},                // 13
    {"TSL2568 Channel 1 (IR only)", 0x00},                // 14
    {"SE95 I2C Temperature sensor", 0x01},                // 15
    {"D6F-V03A1 Air speed sensor", 0x40},                 // 16
    {"ADT7410 I2C Temperature sensor", 0x01},             // 17
    {"PT100 Temperature sensor", 0x01},                   // 18
    {"MLX90615 Ambient temperature", 0x01},               // 19
    {"MLX90614 Object temperature", 0x01},                // 20
    {"MS5611 Pressure", 0x09},                            // 21
    {"MS5611 Temperature", 0x01},                         // 22
    {"CC2 Relative Humidity", 0x04},                      // 23
    {"CC2 Temperature", 0x01},                            // 24
    {"SHT31 Relative Humidity", 0x04},                    // 25
    {"SHT35 Relative Humidity", 0x04},                    // 26
    {"SHT35 Temperature", 0x01},                          // 27
    {"Thermocouple hot junction temperature", 0x01},      // 28
    {"Thermocouple cold junction temperature", 0x01},     // 29
    {"unknown", 0xFE},                                    // 30
    {"unknown", 0xFE},                                    // 31
    {"SHT31 Temperature", 0x01},                          // 32
    {"Type-K Thermocouple", 0x01},                        // 33
    {"Type-J Thermocouple", 0x01},                        // 34
    {"Type-N Thermocouple", 0x01},                        // 35
    {"Type-E Thermocouple", 0x01},                        // 36
    {"Type-T Thermocouple", 0x01},                        // 37
    {"Type-B Thermocouple", 0x01},                        // 38
    {"Type-S Thermocouple", 0x01},                        // 39
    {"Type-R Thermocouple", 0x01},                        // 40
    {"Ambient light", 0x30},                              // 41
    {"VEML6075 UVA", 0x31},                               // 42
    {"VEML6075 UVB", 0x31},                               // 43
    {"VEML6075 UVCOMP1", 0x70},                           // 44
    {"VEML6075 UVCOMP2", 0x70},                           // 45
    {"VEML6030 ALS", 0x30},                               // 46
    {"VEML6030 WHITE", 0x70},                             // 47
    {"Bus voltage", 0x20},                                // 48
    {"Shunt voltage", 0x20},                              // 49
    {"Power", 0x2A},                                      // 50
    {"Current", 0x25},                                    // 51
    {"3-Wire PT100 Temperature sensor", 0x01},            // 52
    {"2-Wire PT100 Temperature sensor", 0x01},            // 53
    {"3-Wire PT1000 Temperature sensor", 0x01},           // 54
    {"Thermocouple cold junction temperature", 0x01},     // 55
    {"Type-K Thermocouple", 0x01},                        // 56
    {"Type-J Thermocouple", 0x01},                        // 57
    {"Type-N Thermocouple", 0x01},                        // 58
    {"Type-E Thermocouple", 0x01},                        // 59
    {"Type-T Thermocouple", 0x01},                        // 60
    {"Type-B Thermocouple", 0x01},                        // 61
    {"Type-S Thermocouple", 0x01},                        // 62
    {"Type-R Thermocouple", 0x01},                        // 63
    {"CO2 GAS PPM", 0x1A},                                // 64
    {"CCS811 TVOC PPB", 0x1B},                            // 65
    {"CCS811 eCO2 PPM", 0x1A},                            // 66
    {"Red light intensity", 0x70},                        // 67
    {"Green light intensity", 0x70},                      // 68
    {"Blue light intensity", 0x70},                       // 69
    {"IR light intensity", 0x70},                         // 70
    {"SCD30 CO2 GAS PPM", 0x1A},                          // 71
    {"SCD30 Temperature", 0x01},                          // 72
    {"SCD30 Relative Humidity", 0x04},                    // 73
    {"SCD30 CO2 GAS PPM", 0x1A},                          // 74
    {"unknown", 0xFE},                                    // 75
    {"unknown", 0xFE},                                    // 76
    {"unknown", 0xFE},                                    // 77
    {"unknown", 0xFE},                                    // 78
    {"unknown", 0xFE},                                    // 79
    {"Mass Concentration PM1.0", 0x1C},                   // 80
    {"Mass Concentration PM2.5", 0x1C},                   // 81
    {"Mass Concentration PM4.0", 0x1C},                   // 82
    {"Mass Concentration PM10", 0x1C},                    // 83
    {"Number Concentration PM0.5", 0x1D},                 // 84
    {"Number Concentration PM1.0", 0x1D},                 // 85
    {"Number Concentration PM2.5", 0x1D},                 // 86
    {"Number Concentration PM4.0", 0x1D},                 // 87
    {"Number Concentration PM10", 0x1D},                  // 88
    {"Typical Particle Size", 0x64},                      // 89
    {"CO2 GAS PPM (filtered)", 0x19},                     // 90
    {"CO2 GAS PPM (instant)", 0x19},                      // 91
    {"unknown", 0xFE},                                    // 92
    {"unknown", 0xFE},                                    // 93
    {"unknown", 0xFE},                                    // 94
    {"unknown", 0xFE},                                    // 95
    {"unknown", 0xFE},                                    // 96
    {"unknown", 0xFE},                                    // 97
    {"unknown", 0xFE},                                    // 98
    {"unknown", 0xFE},                                    // 99
    {"unknown", 0xFE},                                    // 100
    {"unknown", 0xFE},                                    // 101
    {"unknown", 0xFE},                                    // 102
    {"unknown", 0xFE},                                    // 103
    {"unknown", 0xFE},                                    // 104
    {"unknown", 0xFE},                                    // 105
    {"CO2 concentration", 0x19},                          // 106
    {"CO2 concentration (raw)", 0x19},                    // 107
    {"Pressure factor", 0x70},                            // 108
    {"Temperature factor", 0x70},                         // 109
    {"Humidity factor", 0x70},                            // 110
    {"unknown", 0xFE},                                    // 111
    {"unknown", 0xFE},                                    // 112
    {"unknown", 0xFE},                                    // 113
    {"unknown", 0xFE},                                    // 114
    {"unknown", 0xFE},                                    // 115
    {"unknown", 0xFE},                                    // 116
    {"unknown", 0xFE},                                    // 117
    {"unknown", 0xFE},                                    // 118
    {"unknown", 0xFE},                                    // 119
    {"unknown", 0xFE},                                    // 120
    {"unknown", 0xFE},                                    // 121
    {"unknown", 0xFE},                                    // 122
    {"unknown", 0xFE},                                    // 123
    {"unknown", 0xFE},                                    // 124
    {"unknown", 0xFE},                                    // 125
    {"unknown", 0xFE},                                    // 126
    {"unknown", 0xFE},                                    // 127
    {"Microcontroller ADC channel 0", 0x01},              // 128
    {"Microcontroller ADC channel 1", 0x01},              // 129
    {"Microcontroller ADC channel 2", 0x01},              // 130
    {"Microcontroller ADC channel 3", 0x01},              // 131
    {"Microcontroller ADC channel 4", 0x01},              // 132
    {"Microcontroller ADC channel 5", 0x01},              // 133
    {"unknown", 0xFE},                                    // 134
    {"unknown", 0xFE},                                    // 135
    {"unknown", 0xFE},                                    // 136
    {"unknown", 0xFE},                                    // 137
    {"unknown", 0xFE},                                    // 138
    {"unknown", 0xFE},                                    // 139
    {"unknown", 0xFE},                                    // 140
    {"unknown", 0xFE},                                    // 141
    {"unknown", 0xFE},                                    // 142
    {"unknown", 0xFE},                                    // 143
    {"MPX4115 Absolute air pressure sensor", 0x10},       // 144
    {"Ratiometric volts from ADC", 0x20},                 // 145
    {"Inverted ratiometric volts from ADC", 0x20},        // 146
    {"MP3H6115A Absolute air pressure sensor", 0x10},     // 147
    {"MPXV7002 Differential air pressure sensor", 0x10},  // 148
    {"MLH150-A Pressure sensor", 0x16},                   // 149
    {"unknown", 0xFE},                                    // 150
    {"unknown", 0xFE},                                    // 151
    {"unknown", 0xFE},                                    // 152
    {"unknown", 0xFE},                                    // 153
    {"unknown", 0xFE},                                    // 154
    {"unknown", 0xFE},                                    // 155
    {"unknown", 0xFE},                                    // 156
    {"unknown", 0xFE},                                    // 157
    {"unknown", 0xFE},                                    // 158
    {"unknown", 0xFE},                                    // 159
    {"Tachometer", 0x51},                                 // 160
    {"Differential pressure", 0x09},                      // 161
    {"Differential temperature", 0x01},                   // 162
    {"unknown", 0xFE},                                    // 163
    {"unknown", 0xFE},                                    // 164
    {"unknown", 0xFE},                                    // 165
    {"unknown", 0xFE},                                    // 166
    {"unknown", 0xFE},                                    // 167
    {"unknown", 0xFE},                                    // 168
    {"unknown", 0xFE},                                    // 169
    {"unknown", 0xFE},                                    // 170
    {"unknown", 0xFE},                                    // 171
    {"unknown", 0xFE},                                    // 172
    {"unknown", 0xFE},                                    // 173
    {"unknown", 0xFE},                                    // 174
    {"unknown", 0xFE},                                    // 175
    {"Internal Temperature", 0x01},                       // 176
    {"Internal Relative Humidity", 0x04},                 // 177
    {"External Temperature", 0x01},                       // 178
    {"External Relative Humidity", 0x04},                 // 179
    {"unknown", 0xFE},                                    // 180
    {"unknown", 0xFE},                                    // 181
    {"unknown", 0xFE},                                    // 182
    {"unknown", 0xFE},                                    // 183
    {"Temperature", 0x01},                                // 184
    {"unknown", 0xFE},                                    // 185
    {"unknown", 0xFE},                                    // 186
    {"unknown", 0xFE},                                    // 187
    {"Relative humidity", 0x04},                          // 188
    {"Temperature", 0x01},                                // 189
    {"Atmospheric pressure", 0x09},                       // 190
    {"Temperature", 0x01},                                // 191
    {"unknown", 0xFE},                                    // 192
    {"unknown", 0xFE},                                    // 193
    {"unknown", 0xFE},                                    // 194
    {"unknown", 0xFE},                                    // 195
    {"unknown", 0xFE},                                    // 196
    {"unknown", 0xFE},                                    // 197
    {"unknown", 0xFE},                                    // 198
    {"unknown", 0xFE},                                    // 199
    {"unknown", 0xFE},                                    // 200
    {"unknown", 0xFE},                                    // 201
    {"unknown", 0xFE},                                    // 202
    {"unknown", 0xFE},                                    // 203
    {"unknown", 0xFE},                                    // 204
    {"unknown", 0xFE},                                    // 205
    {"unknown", 0xFE},                                    // 206
    {"unknown", 0xFE},                                    // 207
    {"unknown", 0xFE},                                    // 208
    {"unknown", 0xFE},                                    // 209
    {"unknown", 0xFE},                                    // 210
    {"unknown", 0xFE},                                    // 211
    {"unknown", 0xFE},                                    // 212
    {"unknown", 0xFE},                                    // 213
    {"unknown", 0xFE},                                    // 214
    {"unknown", 0xFE},                                    // 215
    {"unknown", 0xFE},                                    // 216
    {"unknown", 0xFE},                                    // 217
    {"unknown", 0xFE},                                    // 218
    {"unknown", 0xFE},                                    // 219
    {"unknown", 0xFE},                                    // 220
    {"unknown", 0xFE},                                    // 221
    {"unknown", 0xFE},                                    // 222
    {"unknown", 0xFE},                                    // 223
    {"unknown", 0xFE},                                    // 224
    {"unknown", 0xFE},                                    // 225
    {"unknown", 0xFE},                                    // 226
    {"unknown", 0xFE},                                    // 227
    {"unknown", 0xFE},                                    // 228
    {"unknown", 0xFE},                                    // 229
    {"unknown", 0xFE},                                    // 230
    {"unknown", 0xFE},                                    // 231
    {"unknown", 0xFE},                                    // 232
    {"unknown", 0xFE},                                    // 233
    {"unknown", 0xFE},                                    // 234
    {"unknown", 0xFE},                                    // 235
    {"unknown", 0xFE},                                    // 236
    {"unknown", 0xFE},                                    // 237
    {"unknown", 0xFE},                                    // 238
    {"unknown", 0xFE},                                    // 239
    {"unknown", 0xFE},                                    // 240
    {"unknown", 0xFE},                                    // 241
    {"unknown", 0xFE},                                    // 242
    {"unknown", 0xFE},                                    // 243
    {"unknown", 0xFE},                                    // 244
    {"unknown", 0xFE},                                    // 245
    {"unknown", 0xFE},                                    // 246
    {"unknown", 0xFE},                                    // 247
    {"unknown", 0xFE},                                    // 248
    {"unknown", 0xFE},                                    // 249
    {"unknown", 0xFE},                                    // 250
    {"unknown", 0xFE},                                    // 251
    {"unknown", 0xFE},                                    // 252
    {"Ticker", 0xFE},                                     // 253
    {"Math", 0xFE},                                       // 254
    {"Unused/unconfigured", 0xFE},                        // 255
    {"Dew point", 0x01},                                  // 256
    {"Humidex", 0x01},                                    // 257
    {"Heat index", 0x01},                                 // 258
    {"TSL2561 Lux", 0x30},                                // 259
    {"TSL2568 Lux", 0x30},                                // 260
    {"SHT75 Compensated RH", 0x04},                       // 261
    {"Altitude", 0x60},                                   // 262
    {"Hex color", 0x90},                                  // 263
    {"Internal dew point", 0x01},                         // 264
    {"External dew point", 0x01},                         // 265
};
}  // namespace

// Returns the table's name for the chip. Ids past the end give the same "unknown" as the
// unassigned rows inside the table, so a caller cannot tell the two cases apart.
std::string chip_name(chip_id id) {
    // Ids come in as plain numbers, and this bound is what keeps the index inside the table: 265
    // is the last id that is looked up, 266 the first that is refused.
    if (id >= chip_table_size) return "unknown";
    return chip_table[id].name;
}

// Counterpart of chip_name for the unit, with the same bound. Ids past the end give units::none,
// while ids inside the table give whatever their row holds.
unit default_unit(chip_id id) noexcept {
    if (id >= chip_table_size) return units::none;
    return chip_table[id].default_unit;
}

// Names the kind of quantity a chip measures, coarser than chip_name: ids 0 and 18 are different
// sensors but both read "Temperature". The flag matters only for derived values: with specific
// set, id 256 reads "Dew point", without it "Temperature". The switch stands apart from
// chip_table, so a chip added there needs a case here as well, or it reads "unknown".
std::string chip_quantity_name(chip_id id, bool specific) {
    switch (id) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 7:
    case 15:
    case 17:
    case 18:
    case 19:
    case 20:
    case 22:
    case 24:
    case 27:
    case 28:
    case 29:
    case 32:
    case 33:
    case 34:
    case 35:
    case 36:
    case 37:
    case 38:
    case 39:
    case 40:
    case 52:
    case 53:
    case 55:
    case 56:
    case 57:
    case 58:
    case 59:
    case 60:
    case 61:
    case 62:
    case 63:
    case 72:
    case 162:
    case 176:
    case 178:
    case 184:
    case 189:
    case 191: return "Temperature";
    case 4:
    case 8:
    case 23:
    case 25:
    case 26:
    case 73:
    case 177:
    case 179:
    case 188:
    case 261: return "Relative Humidity";
    case 5:
    case 11: return "Visible and IR";
    case 6:
    case 13: return "IR";
    // The 16x gain readings get names of their own, so that a raw value from id 9 is not taken to
    // be on the same scale as one from id 5.
    case 9:
    case 12: return "Visible and IR (16x gain)";
    case 10:
    case 14: return "IR (16x gain)";
    case 16: return "Air speed";
    case 21:
    case 144:
    case 147:
    case 148:
    case 149:
    case 161:
    case 190: return "Pressure";
    case 41:
    case 46: return "Ambient light";
    case 42: return "UVA";
    case 43: return "UVB";
    case 47: return "White light";
    case 48:
    case 49:
    case 145:
    case 146: return "Voltage";
    case 50: return "Power";
    case 51: return "Current";
    case 64:
    case 71:
    case 74:
    case 90:
    case 91: return "CO2 Gas PPM";
    case 65: return "Gas PPB";
    case 66: return "Gas PPM";
    case 67:
    case 68:
    case 69:
    // For these four the table name already says what is measured, so it is passed on: 67 gives
    // "Red light intensity". Renaming those rows changes the result here too.
    case 70: return chip_name(id);
    case 80:
    case 81:
    case 82:
    case 83:
    case 84:
    case 85:
    case 86:
    case 87:
    case 88:
    case 106:
    case 107: return "Concentration";
    case 89: return "Size";
    case 108:
    case 109:
    case 110: return "Compensation";
    case 128:
    case 129:
    case 130:
    case 131:
    case 132:
    case 133: return "Raw ADC output";
    case 160: return "Frequency";
    case 253: return "Ticker";
    case 254: return "Math";
    // Differs from chip_name on purpose of content: the table calls id 255 "Unused/unconfigured",
    // while as a quantity it has no name to give.
    case 255: return "N/A";
    case 256: return specific ? "Dew point" : "Temperature";
    case 257: return specific ? "Humidex" : "Temperature";
    case 258: return specific ? "Heat index" : "Temperature";
    case 259:
    case 260: return "Lux";
    // The general name here is "Length", not "Temperature" as for the other ids that depend on the
    // flag.
    case 262: return specific ? "Height" : "Length";
    case 263: return "Hex color";
    case 264: return specific ? "Internal dew point" : "Temperature";
    case 265: return specific ? "External dew point" : "Temperature";
    default: return "unknown";
    }
}

// ---------------------------------------------------------------------------
// Value and point documents
// ---------------------------------------------------------------------------

nlohmann::json quantity_to_json(const quantity& q, std::chrono::system_clock::time_point time) {
    // Builds a new document each time by running the in-place writer on an empty object, so both
    // ways of producing the JSON give the same members. Code that refreshes the same document
    // repeatedly can call assign_quantity_json directly and keep its allocations.
    nlohmann::json doc = nlohmann::json::object();
    assign_quantity_json(doc, q, common::timing::format_utc_iso_ms(time));
    return doc;
}

// Prepares entry k of a list of JSON Patch "replace" operations and returns a reference to its
// "value" for the caller to fill. An entry whose path already equals prefix + member is kept, with
// reused set to true; otherwise it is rebuilt and reused is false. The index k may be at most
// ops.size(), so slots have to be filled in order. The reference lives inside ops and becomes
// invalid when a later call makes the vector reallocate.
nlohmann::json& replace_slot(std::vector<nlohmann::json>& ops, std::size_t k, const std::string& prefix,
                             std::string_view member, bool& reused) {
    // Only the slot just past the end is created, as a null json that fails the object test below
    // and so takes the rebuild path. A larger k would index outside the vector.
    if (k == ops.size()) {
        ops.emplace_back();
    }
    nlohmann::json& op = ops[k];
    // An operation built here has exactly the three members op, path and value. Requiring that
    // count refuses entries of any other shape; the "op" member itself is not compared.
    if (op.is_object() && op.size() == 3) {
        auto& members = op.get_ref<nlohmann::json::object_t&>();
        const auto path = members.find("path");
        const auto value = members.find("value");
        if (path != members.end() && value != members.end() && path->second.is_string()) {
            const auto& text = path->second.get_ref<const std::string&>();
            // Compares the path in two pieces so that no joined string has to be allocated when
            // the slot can be reused. The length test comes first: with prefix "/a/" and member
            // "bc" only a path of 3 + 2 = 5 characters can match, which rules out "/a/bcd", whose
            // first five characters are equal.
            if (text.size() == prefix.size() + member.size() && text.compare(0, prefix.size(), prefix) == 0 &&
                text.compare(prefix.size(), member.size(), member.data(), member.size()) == 0) {
                // The value still holds what the previous round wrote. The caller has to overwrite
                // or update it, as assign_quantity_json does, because nothing is cleared here.
                reused = true;
                return value->second;
            }
        }
    }
    std::string path;
    path.reserve(prefix.size() + member.size());
    path.append(prefix).append(member.data(), member.size());
    // Replacing the whole json drops every old member, so nothing of the earlier operation remains
    // beside the new op and path.
    op = nlohmann::json(nlohmann::json::value_t::object);
    auto& members = op.get_ref<nlohmann::json::object_t&>();
    members.emplace("op", "replace");
    members.emplace("path", std::move(path));
    reused = false;
    // The key does not exist yet at this point, so operator[] creates it as null and the caller
    // starts from an empty value.
    return members["value"];
}

// Writes a quantity into a document that may already hold an earlier one, for instance the value
// returned by replace_slot. Timestamp, unit and magnitude are set on every call, and "error" is
// either set or removed, so the result never mixes two readings. Members with other names are left
// alone.
void assign_quantity_json(nlohmann::json& doc, const quantity& q, std::string_view timestamp) {
    // A value that is no object, such as the null of a new slot, is replaced by an empty object.
    // Without this, taking the object reference on the next line would throw.
    if (!doc.is_object()) doc = nlohmann::json::object();
    auto& members = doc.get_ref<nlohmann::json::object_t&>();
    // Assigning into the string already there keeps its buffer.
    auto& stamp = members["timestamp"];
    if (stamp.is_string()) {
        stamp.get_ref<std::string&>().assign(timestamp.data(), timestamp.size());
    } else {
        // Reached when the member was just created as null or held something other than a string.
        stamp = std::string(timestamp);
    }
    // Written for errors and unknown types as well, so "unit" is there whatever the magnitude
    // turns out to be.
    members["unit"] = unit_symbol_json(q.unit);
    // Records whether this call wrote an "error" member; the cleanup after the switch depends on
    // it.
    bool error = false;
    switch (q.type) {
    case to_byte(quantity_type::float_value): {
        // A reply or frame may carry a float that is no number: it is written as
        // null, never as a value a reader could take for a reading.
        const double value = static_cast<double>(q.as_float());
        // Infinity fails this test as well as NaN. No "error" member is added in that case, so a
        // null magnitude without "error" means a float that was not finite.
        if (std::isfinite(value)) {
            members["magnitude"] = value;
        } else {
            members["magnitude"] = nullptr;
        }
        break;
    }
    case to_byte(quantity_type::unsigned_value): members["magnitude"] = q.as_unsigned(); break;
    case to_byte(quantity_type::signed_value): members["magnitude"] = q.as_signed(); break;
    // The magnitude is null and the reason goes into "error": code 4 gives null with "Probe
    // Disconnected". The numeric code itself is not written.
    case to_byte(quantity_type::error):
        members["magnitude"] = nullptr;
        members["error"] = error_text(q.error_code());
        error = true;
        break;
    // A type byte outside the known set is reported like an error instead of guessing which member
    // of the value is live.
    default:
        members["magnitude"] = nullptr;
        members["error"] = "unknown quantity type";
        error = true;
        break;
    }
    // A reused document may still carry the text of an earlier failure, which would sit beside a
    // good magnitude. Erasing a key that is not there does nothing, so a new document needs no
    // special case.
    if (!error) members.erase("error");
}

// Converts the points to the wanted unit and writes them together with the unit they are really
// in. The conversion is all or nothing: if one point fails, every point goes out unconverted under
// the old unit, so a document never mixes units. A reader must therefore look at "unit" and not
// assume it is the one asked for.
nlohmann::json points_to_json(const point_array& points, unit from, unit to, bool silent) {
    point_array converted;
    bool ok = true;
    // The loop ends at the first failure. What was converted by then stays in the local array,
    // which is not used in that case.
    for (std::size_t i = 0; i < max_points && ok; ++i) {
        ok = convert_point(converted[i], points[i], from, to, silent);
    }
    nlohmann::json doc = nlohmann::json::object();
    if (ok) {
        doc["points"] = point_array_to_json(converted);
        doc["unit"] = unit_symbol(to);
        return doc;
    }
    // The silent flag covers this warning as well as whatever convert_point reports, since it is
    // handed on to each call above.
    if (!silent) SORVIK_LOG_WARNING("unable to convert: passing on unconverted values");
    doc["points"] = point_array_to_json(points);
    doc["unit"] = unit_symbol(from);
    return doc;
}

}  // namespace sorvik::protocol
