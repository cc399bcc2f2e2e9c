/*
 * Checks the basic value types of the protocol: the quantity and its byte layout, points and their
 * JSON and byte forms, the chip lookup tables and the JSON documents made from quantities and
 * points. The tests call the functions directly with small literal inputs and compare whole
 * results, including exact strings. Two conventions run through them: a quantity's type byte
 * decides how its four value bytes are read, and a NaN coordinate marks a point as unset.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sorvik/test_support/log_capture.hpp"
#include "sorvik/protocol/definitions.hpp"

using namespace sorvik::protocol;
using nlohmann::json;
using sorvik::test_support::log_capture;

namespace {

// Writes each double as eight bytes, least significant first, so six values make the 48-byte
// record that points_from_bytes accepts.
std::vector<std::uint8_t> doubles_le(std::initializer_list<double> values) {
    std::vector<std::uint8_t> out;
    for (double d : values) {
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
    return out;
}

}  // namespace

// Fixes the memory image: unit at byte 0, type at byte 1, value at bytes 2 to 5. Without packing,
// the four-byte value would normally be aligned to offset 4, and code that copies the struct as
// bytes would break.
TEST(Quantity, LayoutIsSixPackedBytesInFieldOrder) {
    // Copying the object with memcpy is defined only for trivially copyable types, so a
    // user-written copy constructor or a virtual method would stop the build here.
    static_assert(std::is_trivially_copyable_v<quantity>);
    quantity q(units::celsius, 1.0f);
    std::uint8_t bytes[6];
    std::memcpy(bytes, &q, sizeof bytes);
    EXPECT_EQ(bytes[0], units::celsius);
    EXPECT_EQ(bytes[1], 0);
    float f;
    // Offset 2 is not aligned for a float, so the value is copied out and not read through a cast
    // pointer.
    std::memcpy(&f, bytes + 2, 4);
    EXPECT_EQ(f, 1.0f);
}

TEST(Quantity, DefaultIsNoDataWithoutUnit) {
    const quantity q;
    EXPECT_EQ(q.unit, 0xFE);
    EXPECT_EQ(q.type, quantity_type::error);
    EXPECT_EQ(q.error_code(), 1);
    // For an error quantity to_double() returns the error code, here 1, so the number means
    // nothing until the type has been checked.
    EXPECT_EQ(q.to_double(), 1.0);
    EXPECT_EQ(error_text(q.error_code()), "No Data");
}

TEST(Quantity, ToDoubleByKind) {
    EXPECT_EQ(quantity(units::celsius, 21.5f).to_double(), 21.5);
    // 4294967295 has no exact float form, which makes this row fail if the value passes through
    // single precision on its way to double.
    EXPECT_EQ(quantity::from_unsigned(units::raw, 4294967295u).to_double(), 4294967295.0);
    EXPECT_EQ(quantity::from_signed(units::pascal, -12).to_double(), -12.0);
    EXPECT_EQ(quantity::from_error(units::celsius, quantity_error::probe_disconnected).to_double(), 4.0);
    quantity bad(units::celsius, 1.0f);
    // Types 0 to 3 are defined, so 4 is the first invalid one; it yields NaN and does not fall
    // back to reading the bytes as some other kind.
    bad.type = 4;
    EXPECT_TRUE(std::isnan(bad.to_double()));
}

// Besides the defined codes, the table takes 0, 8 and -3, the values just outside the two defined
// runs, to show that unknown codes get a fixed text.
TEST(Quantity, ErrorTexts) {
    const std::pair<std::int32_t, const char*> cases[] = {
        {1, "No Data"},      {2, "Saturated"},       {3, "Sensor Error"},    {4, "Probe Disconnected"},
        {5, "Out Of Range"}, {6, "Invalid Data"},    {7, "Sensor Shorted"},  {-1, "Unknown Chip"},
        {-2, "Tick"},        {0, "Undefined Error"}, {8, "Undefined Error"}, {-3, "Undefined Error"}};
    for (const auto& [code, text] : cases) EXPECT_EQ(error_text(code), text) << code;
}

TEST(Quantity, DebugText) {
    // Unit and type print as numbers although they are byte-sized, and the float prints in its
    // short form, 0.1, not as the widened 0.10000000149.
    EXPECT_EQ(quantity_to_string(quantity(1, 0.1f)), "quantity: unit(1), type(0) and value(0.1)");
    EXPECT_EQ(quantity_to_string(quantity::from_unsigned(0, 7)), "quantity: unit(0), type(1) and value(7)");
    EXPECT_EQ(quantity_to_string(quantity::from_signed(9, -3)), "quantity: unit(9), type(2) and value(-3)");
    EXPECT_EQ(quantity_to_string(quantity()), "quantity: unit(254), type(3) and value(1)");
    quantity bad;
    bad.type = 4;
    EXPECT_EQ(quantity_to_string(bad), "unknown");
}

// One NaN coordinate is enough to make the whole point unset.
TEST(Point, SetAndUnset) {
    point p;
    EXPECT_TRUE(std::isnan(p.x));
    EXPECT_TRUE(std::isnan(p.y));
    EXPECT_TRUE(p.is_unset());
    p = point(1.0, 2.0);
    EXPECT_TRUE(p.is_set());
    p.y = std::nan("");
    EXPECT_TRUE(p.is_unset());
    // x still holds 1.0 at this point, yet both members are written as null, so a half-set point
    // never shows up in JSON with one usable coordinate.
    EXPECT_EQ(p.to_json(), json::parse(R"({"x": null, "y": null})"));
    p = point(1.5, 2.0);
    EXPECT_EQ(p.to_json(), json::parse(R"({"x": 1.5, "y": 2.0})"));
    p.reset();
    EXPECT_TRUE(std::isnan(p.x) && std::isnan(p.y));
}

TEST(Point, FromEightByteFieldsBitForBit) {
    // 1e300 is beyond the range of a float, so narrowing anywhere on the way would turn it into
    // infinity.
    const auto bytes = doubles_le({-3.25, 1e300});
    std::array<std::uint8_t, 8> x{};
    std::array<std::uint8_t, 8> y{};
    std::memcpy(x.data(), bytes.data(), 8);
    std::memcpy(y.data(), bytes.data() + 8, 8);
    const point p = make_point(x, y);
    EXPECT_EQ(p.x, -3.25);
    EXPECT_EQ(p.y, 1e300);
    EXPECT_EQ(make_point(2.0, 3.0).y, 3.0);
}

// A point needs an object in which both x and y are numbers. Integers count as numbers, while a
// numeric string, a null or a missing member does not.
TEST(Point, JsonValidation) {
    struct test_case {
        const char* text;
        bool point_valid;
    };
    const test_case cases[] = {
        {R"({"x": 1, "y": 2})", true},
        {R"({"x": 1.5, "y": -2e3})", true},
        {R"({"x": 1, "y": null})", false},
        {R"({"x": 1})", false},
        {R"({"y": 1})", false},
        {R"({"x": "1", "y": 2})", false},
        {R"([1, 2])", false},
        {R"(3)", false},
        {R"(null)", false},
    };
    for (const auto& c : cases) {
        const json value = json::parse(c.text);
        EXPECT_EQ(is_valid_point_json(value), c.point_valid) << c.text;
        // Conversion of invalid JSON must return an unset point and not throw, even for an array,
        // a bare number or null. Validation and conversion are held to the same verdict.
        const point p = point_from_json(value);
        EXPECT_EQ(p.is_set(), c.point_valid) << c.text;
    }
    const point p = point_from_json(json::parse(R"({"x": 3, "y": 4.5})"));
    EXPECT_EQ(p.x, 3.0);
    EXPECT_EQ(p.y, 4.5);
}

// A list is valid with one to three points and invalid when empty, when it has four, or when a
// single entry is invalid. A lone point object is not accepted in place of a list.
TEST(Point, PointsJsonValidation) {
    const json one = json::parse(R"({"x": 1, "y": 2})");
    EXPECT_TRUE(is_valid_points_json(json::array({one})));
    EXPECT_TRUE(is_valid_points_json(json::array({one, one, one})));
    EXPECT_FALSE(is_valid_points_json(json::array()));
    EXPECT_FALSE(is_valid_points_json(json::array({one, one, one, one})));
    EXPECT_FALSE(is_valid_points_json(json::array({one, json::parse(R"({"x": 1})")})));
    EXPECT_FALSE(is_valid_points_json(one));
}

TEST(Point, ArrayJsonHasAlwaysThreeEntries) {
    // The unset middle point keeps its place as a pair of nulls; dropping it would move the third
    // point into the second position.
    point_array points{point(1, 2), point(), point(3, 4)};
    EXPECT_EQ(point_array_to_json(points),
              json::parse(R"([{"x": 1.0, "y": 2.0}, {"x": null, "y": null}, {"x": 3.0, "y": 4.0}])"));
}

TEST(Point, FromUsbRecord) {
    point_array points;
    const double nan = std::nan("");
    // The fourth double is the y of the second point. Its NaN does not make the record fail: the
    // call succeeds and only that point reads as unset.
    ASSERT_TRUE(points_from_bytes(doubles_le({1.0, 2.0, 3.0, nan, 5.0, 6.0}), points));
    EXPECT_EQ(points[0].x, 1.0);
    EXPECT_EQ(points[0].y, 2.0);
    EXPECT_TRUE(points[1].is_unset());
    // Reading from bytes keeps the coordinate that was present, even though the point counts as
    // unset because of its y.
    EXPECT_EQ(points[1].x, 3.0);
    EXPECT_EQ(points[2].x, 5.0);
    EXPECT_EQ(points[2].y, 6.0);
}

// The sizes are nothing at all and one byte either side of 48, which is 3 points * 2 coordinates *
// 8 bytes. The earlier contents must survive a refusal, so the size has to be checked before
// anything is written.
TEST(Point, WrongRecordSizeIsRefusedAndLeavesPointsAlone) {
    for (std::size_t size : {std::size_t{0}, std::size_t{47}, std::size_t{49}}) {
        log_capture logs;
        point_array points{point(7, 8), point(), point()};
        std::vector<std::uint8_t> data(size, 0x11);
        EXPECT_FALSE(points_from_bytes(data, points));
        EXPECT_EQ(points[0].x, 7.0);
        EXPECT_EQ(points[0].y, 8.0);
        EXPECT_EQ(logs.count(fmt::format("invalid data size({}) for points. Expected exactly 48", size)), 1u);
    }
}

// Name, unit and title are separate lookups that need not all be filled: id 2 has a name and title
// but no unit, and id 44 has a name and unit but its title is unknown.
TEST(ChipTable, NamesUnitsAndTitles) {
    struct test_case {
        chip_id id;
        const char* name;
        unit default_unit;
        const char* title_specific;
        const char* title_plain;
    };
    // The two titles differ for some of the ids from 256 up: the dew point is plainly a
    // Temperature and the altitude a Length. 266 is the first id past the table and 65535 the far
    // end, and both must give the unknown defaults without reading outside it.
    const test_case cases[] = {
        {0, "MCP980x I2C Temperature sensor", 0x01, "Temperature", "Temperature"},
        {2, "LM92 I2C Temperature sensor", 0xFE, "Temperature", "Temperature"},
        {13, "TSL2568 Channel 1 (IR only)", 0x00, "IR", "IR"},
        {14, "TSL2568 Channel 1 (IR only)", 0x00, "IR (16x gain)", "IR (16x gain)"},
        {16, "D6F-V03A1 Air speed sensor", 0x40, "Air speed", "Air speed"},
        {21, "MS5611 Pressure", 0x09, "Pressure", "Pressure"},
        {30, "unknown", 0xFE, "unknown", "unknown"},
        {42, "VEML6075 UVA", 0x31, "UVA", "UVA"},
        {44, "VEML6075 UVCOMP1", 0x70, "unknown", "unknown"},
        {54, "3-Wire PT1000 Temperature sensor", 0x01, "unknown", "unknown"},
        {67, "Red light intensity", 0x70, "Red light intensity", "Red light intensity"},
        {89, "Typical Particle Size", 0x64, "Size", "Size"},
        {90, "CO2 GAS PPM (filtered)", 0x19, "CO2 Gas PPM", "CO2 Gas PPM"},
        {128, "Microcontroller ADC channel 0", 0x01, "Raw ADC output", "Raw ADC output"},
        {149, "MLH150-A Pressure sensor", 0x16, "Pressure", "Pressure"},
        {160, "Tachometer", 0x51, "Frequency", "Frequency"},
        {184, "Temperature", 0x01, "Temperature", "Temperature"},
        {190, "Atmospheric pressure", 0x09, "Pressure", "Pressure"},
        {252, "unknown", 0xFE, "unknown", "unknown"},
        {253, "Ticker", 0xFE, "Ticker", "Ticker"},
        {254, "Math", 0xFE, "Math", "Math"},
        {255, "Unused/unconfigured", 0xFE, "N/A", "N/A"},
        {256, "Dew point", 0x01, "Dew point", "Temperature"},
        {257, "Humidex", 0x01, "Humidex", "Temperature"},
        {258, "Heat index", 0x01, "Heat index", "Temperature"},
        {259, "TSL2561 Lux", 0x30, "Lux", "Lux"},
        {261, "SHT75 Compensated RH", 0x04, "Relative Humidity", "Relative Humidity"},
        {262, "Altitude", 0x60, "Height", "Length"},
        {263, "Hex color", 0x90, "Hex color", "Hex color"},
        {265, "External dew point", 0x01, "External dew point", "Temperature"},
        {266, "unknown", 0xFE, "unknown", "unknown"},
        {65535, "unknown", 0xFE, "unknown", "unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chip_name(c.id), c.name) << c.id;
        EXPECT_EQ(default_unit(c.id), c.default_unit) << c.id;
        EXPECT_EQ(chip_quantity_name(c.id, true), c.title_specific) << c.id;
        EXPECT_EQ(chip_quantity_name(c.id, false), c.title_plain) << c.id;
    }
}

TEST(ChipTable, UndefinedIdsAreExactlyTheListedGaps) {
    // 139 undefined ids below 266; every one of them has no name, no unit and no title.
    int undefined = 0;
    for (chip_id id = 0; id < chip_table_size; ++id) {
        // The check runs one way: an id without a name must have no unit and no title, but a named
        // id may lack either.
        const bool named = chip_name(id) != "unknown";
        if (!named) {
            ++undefined;
            EXPECT_EQ(default_unit(id), units::none) << id;
            EXPECT_EQ(chip_quantity_name(id, true), "unknown") << id;
        }
    }
    // The fixed total notices a chip that is added or lost, which the loop alone would accept. It
    // leaves 266 - 139 = 127 named ids.
    EXPECT_EQ(undefined, 139);
}

// Tests both edges of the virtual range, 256 to 265 inclusive.
TEST(ChipTable, VirtualIds) {
    EXPECT_FALSE(is_virtual_chip_id(255));
    EXPECT_TRUE(is_virtual_chip_id(256));
    EXPECT_TRUE(is_virtual_chip_id(265));
    EXPECT_FALSE(is_virtual_chip_id(266));
}

TEST(ValueDocument, ByKind) {
    using namespace std::chrono;
    // 2024-03-05T13:03:09.045Z
    const system_clock::time_point t =
        sys_days{year{2024} / 3 / 5} + hours{13} + minutes{3} + seconds{9} + milliseconds{45} + microseconds{999};
    // The time carries 999 microseconds beyond its 45 milliseconds, so the expected .045 shows
    // that the timestamp is cut off and not rounded up to .046.
    const json f = quantity_to_json(quantity(units::celsius, 0.1f), t);
    EXPECT_EQ(f["timestamp"], "2024-03-05T13:03:09.045Z");
    EXPECT_EQ(f["unit"], "°C");
    EXPECT_TRUE(f["magnitude"].is_number_float());
    // The document holds the float widened to double, about 0.10000000149, which is not the same
    // number as the double 0.1.
    EXPECT_EQ(f["magnitude"].get<double>(), static_cast<double>(0.1f));
    EXPECT_FALSE(f.contains("error"));

    const json u = quantity_to_json(quantity::from_unsigned(units::ppm, 4294967295u), t);
    EXPECT_TRUE(u["magnitude"].is_number_unsigned());
    EXPECT_EQ(u["magnitude"].get<std::uint64_t>(), 4294967295u);

    const json s = quantity_to_json(quantity::from_signed(units::pascal, -1), t);
    EXPECT_TRUE(s["magnitude"].is_number_integer());
    // The library's is_number_integer() is also true for unsigned numbers, so reading back -1 is
    // what proves that the sign was kept.
    EXPECT_EQ(s["magnitude"].get<std::int64_t>(), -1);
    EXPECT_EQ(s["unit"], "Pa");

    const json e = quantity_to_json(quantity::from_error(units::celsius, quantity_error::probe_disconnected), t);
    // An error keeps its magnitude member as null and adds a text, so a reader finds the same
    // member in either case.
    EXPECT_TRUE(e["magnitude"].is_null());
    EXPECT_EQ(e["error"], "Probe Disconnected");

    quantity bad(units::celsius, 1.0f);
    bad.type = 4;
    const json b = quantity_to_json(bad, t);
    EXPECT_TRUE(b["magnitude"].is_null());
    EXPECT_EQ(b["error"], "unknown quantity type");

    // A float that is no number (from a reply or a frame) is written as null, and
    // a document reused for it loses the number it held.
    for (const float no_number : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                  -std::numeric_limits<float>::infinity()}) {
        // Starts from a document with a valid number and overwrites it in place, which would
        // expose an assignment that leaves the old magnitude behind.
        json reused = quantity_to_json(quantity(units::celsius, 21.5f), t);
        assign_quantity_json(reused, quantity(units::celsius, no_number), "2024-03-05T13:03:10.000Z");
        EXPECT_TRUE(reused["magnitude"].is_null()) << no_number;
        // A float that is not finite is still of float type, so it gives a null magnitude without
        // an error text, unlike an error quantity.
        EXPECT_FALSE(reused.contains("error")) << no_number;
        EXPECT_EQ(reused.dump().find("21.5"), std::string::npos) << no_number;
    }
}

// Conversion covers the whole set or none of it, so one document never mixes units under its
// single unit member.
TEST(PointsDocument, ConvertsAllOrNothing) {
    const point_array set{point(0, 1), point(10, 11), point(20, 21)};
    const json k = points_to_json(set, units::celsius, units::kelvin, false);
    EXPECT_EQ(k["unit"], "K");
    // 0 °C becomes 273.15 K and the last y, 21 °C, becomes 294.15 K; the tolerance allows for
    // rounding in the double addition.
    EXPECT_NEAR(k["points"][0]["x"].get<double>(), 273.15, 1e-9);
    EXPECT_NEAR(k["points"][2]["y"].get<double>(), 294.15, 1e-9);

    const point_array partial{point(0, 1), point(), point(20, 21)};
    {
        log_capture logs;
        const json doc = points_to_json(partial, units::celsius, units::fahrenheit, false);
        // With the middle point unset the unit stays at the source unit and the points are passed
        // through unchanged, so the document is still consistent.
        EXPECT_EQ(doc["unit"], "°C");
        EXPECT_EQ(doc["points"], point_array_to_json(partial));
        EXPECT_EQ(logs.count("unable to convert: passing on unconverted values"), 1u);
    }
    {
        log_capture logs;
        // The last argument silences the warning for the same failed conversion; the returned
        // document is not needed here.
        points_to_json(partial, units::celsius, units::fahrenheit, true);
        EXPECT_TRUE(logs.lines().empty());
    }
}
