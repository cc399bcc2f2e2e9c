/*
 * Checks the API v1 device documents, and the name, description and SKU lookups that go with them,
 * against golden JSON and literal texts. A document is built from a product name, two interface
 * switches and a list of chip ids; the exhaustive form also takes three flag lists that run
 * parallel to the ids. The position of an id selects the product's row of names, and a position
 * without a row falls back to texts of the chip. The cases run from known products to unknown
 * names, short or overlong lists and more than 255 channels.
 */
#include <sorvik/protocol/api_v1.hpp>
#include <sorvik/protocol/catalogue.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sorvik/test_support/log_capture.hpp"

#include <cctype>
#include <string>
#include <vector>

namespace sorvik::protocol {
namespace {

using nlohmann::json;

// Passed to the document calls below. The golden texts spell the same string out, so a change here
// has to be made there as well.
const std::string vendor = "Sorvik technologies inc.";

// Compares documents and shows both texts on a mismatch.
void expect_document(const json& actual, const char* golden) {
    // Parsing the golden text first makes the comparison one of values: key order and white space
    // in it do not matter. A malformed golden text throws and fails the test.
    const json expected = json::parse(golden);
    EXPECT_EQ(actual, expected) << "actual:   " << actual.dump() << "\nexpected: " << expected.dump();
}

// The three real chips come first and the virtual ids from 0x100 on follow. The switches true and
// false give the usb interface without vcp, and in this plain form `details` holds nothing but the
// virtual mark.
TEST(ApiV1Document, PlainBarometricClimateSensor) {
    const auto doc = api_v1::device_json("USB-WEN200-CAL", vendor, "USB-WEN200-CAL/v1", true, false,
                                         {190, 189, 188, 0x100, 0x101, 0x102, 0x106});
    expect_document(doc, R"json({
    "model": "USB-WEN200-CAL/v1",
    "info": {"name": "USB-WEN200-CAL", "vendor": "Sorvik technologies inc.",
             "interfaces": {"usb": "varekusb"}, "sku": "402510"},
    "channels": {
      "atmospheric_pressure": {"description": "Atmospheric pressure", "details": {"virtual": false},
                               "label": "atmospheric_pressure", "type": "Pressure", "unit": "Pa"},
      "temperature": {"description": "Temperature", "details": {"virtual": false},
                      "label": "temperature", "type": "Temperature", "unit": "°C"},
      "relative_humidity": {"description": "Relative humidity", "details": {"virtual": false},
                            "label": "relative_humidity", "type": "Humidity", "unit": "%RH"},
      "dew_point": {"description": "Dew point", "details": {"virtual": true},
                    "label": "dew_point", "type": "Temperature", "unit": "°C"},
      "humidex": {"description": "Humidex", "details": {"virtual": true},
                  "label": "humidex", "type": "Temperature", "unit": "°C"},
      "heat_index": {"description": "Heat index", "details": {"virtual": true},
                     "label": "heat_index", "type": "Temperature", "unit": "°C"},
      "altitude": {"description": "Altitude", "details": {"virtual": true},
                   "label": "altitude", "type": "Altitude", "unit": "m"}
    }
  })json");
    // Keys print sorted.
    EXPECT_EQ(doc.dump().rfind(R"json({"channels":{"altitude":)json", 0), 0u);
}

TEST(ApiV1Document, ExhaustiveBarometricClimateSensor) {
    // The three lists fill has_user_calibration, has_set_user_calibration and
    // has_user_calibration_input, in that order. Temperature is at position 1, where they hold
    // true, false and true, so exchanging the second list with either of the others would show in
    // its golden text.
    const auto doc = api_v1::device_json_with_capabilities(
        "VCP-WEN200-CAL", vendor, "VCP-WEN200-CAL/v1", true, true, {190, 189, 188, 0x100, 0x101, 0x102, 0x106},
        {true, true, true, false, false, false, false}, {true, false, true, false, false, false, false},
        {false, true, false, false, false, false, false});
    const json& channels = doc.at("channels");
    ASSERT_EQ(channels.size(), 7u);
    EXPECT_EQ(doc.at("info").at("interfaces"), json::parse(R"json({"usb": "varekusb", "vcp": "varekvcp"})json"));
    // Differs from the SKU of the USB-named model in the test before, although the chips are the
    // same: the code belongs to the product name.
    EXPECT_EQ(doc.at("info").at("sku"), "402511");
    expect_document(channels.at("temperature"), R"json({
    "description": "Temperature", "label": "temperature", "type": "Temperature", "unit": "°C",
    "details": {"virtual": false, "internal": false, "private": false, "removable": false,
                "has_user_calibration": true, "has_set_user_calibration": false,
                "has_user_calibration_input": true, "has_asc_support": false, "has_frc_support": false,
                "has_kz_support": false, "zam_version": null}
  })json");
    // A virtual channel carries the full set of detail keys too. What does not apply is written as
    // false or null, not left out.
    expect_document(channels.at("altitude"), R"json({
    "description": "Altitude", "label": "altitude", "type": "Altitude", "unit": "m",
    "details": {"virtual": true, "internal": false, "private": false, "removable": false,
                "has_user_calibration": false, "has_set_user_calibration": false,
                "has_user_calibration_input": false, "has_asc_support": false, "has_frc_support": false,
                "has_kz_support": false, "zam_version": null}
  })json");
}

TEST(ApiV1Document, Co2SensorHidesInternalChannelsInThePlainForm) {
    // Two CO2 channels, then the internal temperature, humidity and dew point. The plain document
    // keeps the first two; the exhaustive one must list all five.
    const std::vector<chip_id> ids{90, 91, 176, 177, 0x108};
    const auto plain = api_v1::device_json("USB-ZAM220", vendor, "USB-ZAM220/v1", true, false, ids);
    expect_document(plain, R"json({
    "model": "USB-ZAM220/v1",
    "info": {"name": "USB-ZAM220", "vendor": "Sorvik technologies inc.",
             "interfaces": {"usb": "varekusb"}, "sku": "400700"},
    "channels": {
      "co2_filtered": {"description": "CO2 (filtered)", "details": {"virtual": false},
                       "label": "co2_filtered", "type": "Gas concentration", "unit": "%"},
      "co2_instant": {"description": "CO2 (instant)", "details": {"virtual": false},
                      "label": "co2_instant", "type": "Gas concentration", "unit": "%"}
    }
  })json");

    const std::vector<bool> none(ids.size(), false);
    const auto full = api_v1::device_json_with_capabilities("USB-ZAM220", vendor, "USB-ZAM220/v1", true, false, ids,
                                                            none, none, none);
    const json& channels = full.at("channels");
    ASSERT_EQ(channels.size(), 5u);
    // With all three flag lists false, has_kz_support is still true here and false on co2_filtered
    // below, so it does not come from the lists and differs between channels of one device.
    expect_document(channels.at("co2_instant"), R"json({
    "description": "CO2 (instant)", "label": "co2_instant", "type": "Gas concentration", "unit": "%",
    "details": {"virtual": false, "internal": false, "private": false, "removable": false,
                "has_user_calibration": false, "has_set_user_calibration": false,
                "has_user_calibration_input": false, "has_asc_support": false, "has_frc_support": false,
                "has_kz_support": true, "zam_version": "200"}
  })json");
    // Virtual and internal are independent marks, and this channel has both. It also carries the
    // zam_version although it is not a CO2 channel.
    expect_document(channels.at("internal_dew_point"), R"json({
    "description": "Internal dew point", "label": "internal_dew_point", "type": "Temperature", "unit": "°C",
    "details": {"virtual": true, "internal": true, "private": false, "removable": false,
                "has_user_calibration": false, "has_set_user_calibration": false,
                "has_user_calibration_input": false, "has_asc_support": false, "has_frc_support": false,
                "has_kz_support": false, "zam_version": "200"}
  })json");
    EXPECT_EQ(channels.at("co2_filtered").at("details").at("has_kz_support"), false);
}

TEST(ApiV1Document, ThermocoupleAndCo2Capabilities) {
    expect_document(api_v1::device_json("VCP-JAT100k", vendor, "VCP-JAT100k/v1", true, true, {56, 55}), R"json({
    "model": "VCP-JAT100k/v1",
    "info": {"name": "VCP-JAT100k", "vendor": "Sorvik technologies inc.",
             "interfaces": {"usb": "varekusb", "vcp": "varekvcp"}, "sku": "403601"},
    "channels": {
      "type_k_thermocouple": {"description": "Type-K thermocouple", "details": {"virtual": false},
                              "label": "type_k_thermocouple", "type": "Temperature", "unit": "°C"},
      "thermocouple_cold_junction": {"description": "Thermocouple cold junction", "details": {"virtual": false},
                                     "label": "thermocouple_cold_junction", "type": "Temperature", "unit": "°C"}
    }
  })json");
    // The lists give the thermocouple a set calibration and the cold junction none, so a shift
    // between positions would show. `removable` is true for the thermocouple and false for the
    // junction, with no list to supply it.
    expect_document(api_v1::device_json_with_capabilities("USB-JAT200t-CAL", vendor, "USB-JAT200t-CAL/v1", true, false,
                                                          {60, 55}, {true, true}, {true, false}, {false, false}),
                    R"json({
    "model": "USB-JAT200t-CAL/v1",
    "info": {"name": "USB-JAT200t-CAL", "vendor": "Sorvik technologies inc.",
             "interfaces": {"usb": "varekusb"}, "sku": "404810"},
    "channels": {
      "type_t_thermocouple": {"description": "Type-T thermocouple", "label": "type_t_thermocouple",
                              "type": "Temperature", "unit": "°C",
                              "details": {"virtual": false, "internal": false, "private": false, "removable": true,
                                          "has_user_calibration": true, "has_set_user_calibration": true,
                                          "has_user_calibration_input": false, "has_asc_support": false,
                                          "has_frc_support": false, "has_kz_support": false, "zam_version": null}},
      "thermocouple_cold_junction": {"description": "Thermocouple cold junction",
                                     "label": "thermocouple_cold_junction", "type": "Temperature", "unit": "°C",
                                     "details": {"virtual": false, "internal": false, "private": false,
                                                 "removable": false, "has_user_calibration": true,
                                                 "has_set_user_calibration": false,
                                                 "has_user_calibration_input": false, "has_asc_support": false,
                                                 "has_frc_support": false, "has_kz_support": false,
                                                 "zam_version": null}}
    }
  })json");
    // ASC and FRC support are expected to be true while every flag passed in is false, so they are
    // not taken from the caller's lists.
    const auto zam120 = api_v1::device_json_with_capabilities("VCP-ZAM120", vendor, "VCP-ZAM120/v1", true, true, {64},
                                                              {false}, {false}, {false});
    const json& details = zam120.at("channels").at("co2").at("details");
    EXPECT_EQ(details.at("has_asc_support"), true);
    EXPECT_EQ(details.at("has_frc_support"), true);
    // The version is a string of its own and does not repeat the number in the product name: the
    // ZAM120 reports "100", as the ZAM220 above reports "200".
    EXPECT_EQ(details.at("zam_version"), "100");
}

TEST(ApiV1Document, UnknownProductFallsBackToChipTexts) {
    // Chips 176 and 0x108 are internal, 32 has a chip text and 300 is unknown. The plain document
    // should therefore keep two of the four: 32 under its chip name, and 300 as "unknown" with the
    // unit "?".
    const std::vector<chip_id> ids{176, 32, 0x108, 300};
    test_support::log_capture logs;
    const auto plain = api_v1::device_json("USB-NOPE", vendor, "USB-NOPE/v1", false, false, ids);
    // Said once per product, not per channel nor per document made of it.
    const std::vector<std::string> said{
        "unable to get sku for product name(USB-NOPE)",
        "product_name(USB-NOPE) has no API v1 channel names set: its channels are named after their chips "
        "(first: channel_index(0), chip_id(176))"};
    // The second message names the first channel of the list, position 0 with chip 176, even
    // though the plain document leaves that channel out.
    EXPECT_EQ(logs.messages(), said);
    (void)api_v1::device_json("USB-NOPE", vendor, "USB-NOPE/v1", false, false, ids);
    (void)api_v1::channel_name("USB-NOPE", 2, 0x108);
    EXPECT_EQ(logs.messages(), said);
    // Another product has its own word.
    (void)api_v1::device_json("USB-NOPE2", vendor, "USB-NOPE2/v1", false, false, ids);
    // Two messages from the first product and the same two for the new name make four.
    EXPECT_EQ(logs.messages().size(), said.size() + 2);
    EXPECT_EQ(plain.at("info").at("sku"), "");
    // Both interface switches are false. The key is still there and holds an empty object, not
    // null.
    EXPECT_EQ(plain.at("info").at("interfaces"), json::object());
    expect_document(plain.at("channels"), R"json({
    "SHT31 Temperature": {"description": "SHT31 Temperature", "details": {"virtual": false},
                          "label": "SHT31 Temperature", "type": "SHT31 Temperature", "unit": "°C"},
    "unknown": {"description": "unknown", "details": {"virtual": false},
                "label": "unknown", "type": "unknown", "unit": "?"}
  })json");
    const std::vector<bool> none(ids.size(), false);
    const auto full =
        api_v1::device_json_with_capabilities("USB-NOPE", vendor, "USB-NOPE/v1", true, false, ids, none, none, none);
    const json& channels = full.at("channels");
    // The exhaustive form shows all four ids. The two internal ones are recognised by their chip,
    // since this product has no rows that could mark them.
    EXPECT_EQ(channels.size(), 4u);
    EXPECT_EQ(channels.at("Internal Temperature").at("details").at("internal"), true);
    EXPECT_EQ(channels.at("Internal dew point").at("details").at("internal"), true);
    EXPECT_EQ(channels.at("Internal dew point").at("details").at("virtual"), true);
}

// Shapes of the input lists at their limits: no channels, more channels than rows, a repeated
// label and short flag lists. None of them may throw or drop the rest of the document.
TEST(ApiV1Document, EdgeShapes) {
    const auto empty = api_v1::device_json("USB-WEN200", vendor, "m", true, false, {});
    EXPECT_EQ(empty.at("channels"), json::object());
    // A list longer than the product's rows: the extra channel takes the chip's texts.
    const auto longer = api_v1::device_json("USB-KIV20", vendor, "m", true, false, {190, 191, 0x106, 32});
    EXPECT_TRUE(longer.at("channels").contains("SHT31 Temperature"));
    // A channel labelled internal_temperature appears in the plain document here, so the label
    // alone does not hide a channel.
    EXPECT_TRUE(longer.at("channels").contains("internal_temperature"));
    // Two channels with one label: the later one stays.
    const auto twice = api_v1::device_json("USB-NOPE", vendor, "m", true, false, {32, 0x100, 32});
    // Three ids give two entries because labels are the keys of the object: both chips 32 want the
    // same key, and 0x100 has its own.
    EXPECT_EQ(twice.at("channels").size(), 2u);
    // Flag lists shorter than the channel list read as false.
    const auto short_flags =
        api_v1::device_json_with_capabilities("USB-KIV20", vendor, "m", true, false, {190, 191}, {true}, {}, {});
    // The first list holds a single true, which reaches position 0. Position 1 lies beyond its end
    // and must read as false, and the two empty lists must be accepted for both channels.
    EXPECT_EQ(short_flags.at("channels").at("atmospheric_pressure").at("details").at("has_user_calibration"), true);
    EXPECT_EQ(short_flags.at("channels").at("internal_temperature").at("details").at("has_user_calibration"), false);
}

TEST(ApiV1Document, MoreThan255ChannelsDoNotWrapTheIndex) {
    // 255 real channels, then the virtual ones as a device source joins them.
    std::vector<chip_id> ids(255, 3);
    // The first three ids match the order of the product's first rows. The rest stay chip 3, and
    // so position 3 holds a real chip where the row describes a dew point.
    ids[0] = 190;
    ids[1] = 189;
    ids[2] = 188;
    // These land at positions 255 to 258. An index cut to eight bits would turn 256, 257 and 258
    // into 0, 1 and 2, and the last three virtual channels would take the labels of the first
    // three rows instead of their chip names.
    for (chip_id v : {0x100, 0x101, 0x102, 0x106}) ids.push_back(v);
    const std::vector<bool> flags(ids.size(), false);
    const auto doc =
        api_v1::device_json_with_capabilities("USB-WEN200", vendor, "m", true, false, ids, flags, flags, flags);
    const json& channels = doc.at("channels");
    // Positions 0-6 use the product's rows; beyond them every label is the chip name.
    EXPECT_TRUE(channels.contains("atmospheric_pressure"));
    EXPECT_TRUE(channels.contains("dew_point"));  // the row at position 3, a real chip 3 there
    // Positions 7 to 254 are 248 channels of the same chip without a row. They share one label and
    // so leave one entry.
    EXPECT_TRUE(channels.contains("Sensirion SHT1x/7x Temperature"));
    for (const char* late : {"Dew point", "Humidex", "Heat index", "Altitude"}) {
        // ASSERT rather than EXPECT, because at() in the next statement throws when the key is
        // missing.
        ASSERT_TRUE(channels.contains(late)) << late;
        EXPECT_EQ(channels.at(late).at("details").at("virtual"), true) << late;
    }
    // Seven labels from the rows, one shared by the repeated chip and four virtual channels by
    // chip name: 12 entries out of 259 ids.
    EXPECT_EQ(channels.size(), 7u + 1u + 4u);
}

TEST(ApiV1Lookups, ChannelNameAndDetails) {
    // Position 13 still has a row, which gives the lower-case label; position 14 has none and
    // gives the chip text. The third call shows that product names are case-sensitive: in lower
    // case the name matches no row, even at position 0.
    EXPECT_EQ(api_v1::channel_name("USB-ZAM320", 13, 0x106), "altitude");
    EXPECT_EQ(api_v1::channel_name("USB-ZAM320", 14, 11), "TSL2568 Channel 0 (IR+Visible)");
    EXPECT_EQ(api_v1::channel_name("usb-zam320", 0, 0x100), "Dew point");

    std::string description, type;
    // The start values are the opposite of what the first call must deliver, and 99 is not its
    // position, so an output the function forgets to write is noticed.
    bool internal = false, is_private = false, removable = true;
    std::uint16_t index = 99;
    api_v1::channel_details("USB-ZAM320", 5, 176, description, type, internal, is_private, removable, index);
    EXPECT_EQ(description, "Internal temperature");
    EXPECT_EQ(type, "Temperature");
    EXPECT_TRUE(internal);
    EXPECT_TRUE(is_private);
    EXPECT_FALSE(removable);
    EXPECT_EQ(index, 5);

    // The same variables are reused on purpose. is_private comes in as true from the call before
    // and must be written back to false. Description and type carry the same text, as they do in
    // the chip fallback, yet the channel is still marked internal.
    api_v1::channel_details("USB-WEN470", 3, 177, description, type, internal, is_private, removable, index);
    EXPECT_EQ(description, "Internal Relative Humidity");
    EXPECT_EQ(type, "Internal Relative Humidity");
    EXPECT_TRUE(internal);
    EXPECT_FALSE(is_private);
    EXPECT_FALSE(removable);
    EXPECT_EQ(index, 3);

    // Position 200 is far beyond any row and must come back unchanged. `internal` was left true by
    // the previous call, so the function has to clear it for chip 178.
    api_v1::channel_details("USB-WEN470", 200, 178, description, type, internal, is_private, removable, index);
    EXPECT_FALSE(internal);
    EXPECT_EQ(index, 200);
}

TEST(ApiV1Lookups, ChipDescriptions) {
    struct row {
        chip_id id;
        const char* text;
    };
    // The ids include the edges of the known ranges: 265 has a text and 266 does not, 252 is
    // unknown while 255 has its own text, and 65535 is the largest 16-bit id. Spelling counts:
    // chips 188 and 4 differ in the case of one letter.
    for (const row r :
         {row{0, "Temperature sensor"}, row{2, "Temperature sensor"}, row{14, "IR only"}, row{18, "Temperature sensor"},
          row{30, "unknown"}, row{61, "Type-B Thermocouple"}, row{74, "CO2 GAS PPM"},
          row{133, "Microcontroller ADC channel 5"}, row{188, "Relative humidity"}, row{4, "Relative Humidity"},
          row{252, "unknown"}, row{255, "Unused/unconfigured"}, row{260, "Lux"}, row{265, "External dew point"},
          row{266, "unknown"}, row{300, "unknown"}, row{65535, "unknown"}}) {
        EXPECT_EQ(api_v1::chip_description(r.id), r.text) << r.id;
    }
}

// Walks the whole product table, so a new entry is checked without a change here. The length is
// asserted first, which ends the test at the first code of the wrong size.
TEST(ApiV1Lookups, PartCodesAreSixDigits) {
    for (const auto& [product, code] : product_skus) {
        ASSERT_EQ(code.size(), 6u) << product;
        // std::isdigit is undefined for negative values other than EOF, which a plain char may
        // hold, hence the cast to unsigned char.
        for (char c : code) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << product;
    }
    // The name without an interface prefix must find the same code as the USB form.
    EXPECT_EQ(api_v1::sku("JAT100k"), api_v1::sku("USB-JAT100k"));
    EXPECT_EQ(api_v1::sku("USB-NOPE"), "");
}

}  // namespace
}  // namespace sorvik::protocol
