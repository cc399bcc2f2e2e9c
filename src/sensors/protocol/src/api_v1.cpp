/*
 * Turns a product name and its list of chip ids into the API v1 JSON document, and answers single
 * lookups of a channel's name, details and description and of a product's SKU. Both document
 * builders run through build_document, which asks the catalogue for each channel by its position
 * in the device's list and falls back to values derived from the chip id when the catalogue has no
 * entry. Fallback descriptions come from a table expanded at compile time. The only mutable state
 * is the mutex-guarded set in first_word_on, which keeps repeated lookups from repeating their
 * warnings.
 */
#include <sorvik/protocol/api_v1.hpp>

#include <sorvik/protocol/catalogue.hpp>
#include <sorvik/protocol/unit.hpp>
#include <sorvik/protocol/utils.hpp>

#include <array>
#include <mutex>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol_log.hpp"

namespace sorvik::protocol::api_v1 {
namespace {

using json = nlohmann::json;

// One text for an inclusive range of chip ids: {0, 2, ...} covers 0, 1 and 2, and a single id has
// first equal to last.
struct description_row {
    chip_id first;
    chip_id last;
    std::string_view text;
};

// Ids that fall between rows, such as 30 and 31, keep the text "unknown". Ranges should not
// overlap, because a later row overwrites an earlier one. An id of chip_table_size or more fails
// to compile, since constant evaluation rejects the out-of-range write.
constexpr description_row description_rows[] = {
    {0, 2, "Temperature sensor"},
    {3, 3, "Temperature"},
    {4, 4, "Relative Humidity"},
    {5, 5, "IR+Visible"},
    {6, 6, "IR only"},
    {7, 7, "Temperature"},
    {8, 8, "Relative Humidity"},
    {9, 9, "IR+Visible 16X gain"},
    {10, 10, "IR only 16X gain"},
    {11, 11, "IR+Visible"},
    {12, 12, "IR+Visible 16X gain"},
    {13, 14, "IR only"},
    {15, 15, "Temperature sensor"},
    {16, 16, "Air speed sensor"},
    {17, 18, "Temperature sensor"},
    {19, 19, "Ambient temperature"},
    {20, 20, "Object temperature"},
    {21, 21, "Pressure"},
    {22, 22, "Temperature"},
    {23, 23, "CC2 Relative Humidity"},
    {24, 24, "CC2 Temperature"},
    {25, 26, "Relative Humidity"},
    {27, 27, "Temperature"},
    {28, 28, "Thermocouple hot junction temperature"},
    {29, 29, "Thermocouple cold junction temperature"},
    {32, 32, "SHT31 Temperature"},
    {33, 33, "Type-K Thermocouple"},
    {34, 34, "Type-J Thermocouple"},
    {35, 35, "Type-N Thermocouple"},
    {36, 36, "Type-E Thermocouple"},
    {37, 37, "Type-T Thermocouple"},
    {38, 38, "Type-B Thermocouple"},
    {39, 39, "Type-S Thermocouple"},
    {40, 40, "Type-R Thermocouple"},
    {41, 41, "ALS"},
    {42, 42, "UVA"},
    {43, 43, "UVB"},
    {44, 44, "UVCOMP1"},
    {45, 45, "UVCOMP2"},
    {46, 46, "ALS"},
    {47, 47, "WHITE"},
    {48, 48, "Bus voltage"},
    {49, 49, "Shunt voltage"},
    {50, 50, "Power"},
    {51, 51, "Current"},
    {52, 52, "3-Wire Temperature sensor"},
    {53, 53, "2-Wire Temperature sensor"},
    {54, 54, "3-Wire Temperature sensor"},
    {55, 55, "Thermocouple cold junction temperature"},
    {56, 56, "Type-K Thermocouple"},
    {57, 57, "Type-J Thermocouple"},
    {58, 58, "Type-N Thermocouple"},
    {59, 59, "Type-E Thermocouple"},
    {60, 60, "Type-T Thermocouple"},
    {61, 61, "Type-B Thermocouple"},
    {62, 62, "Type-S Thermocouple"},
    {63, 63, "Type-R Thermocouple"},
    {64, 64, "CO2 GAS PPM"},
    {65, 65, "TVOC PPB"},
    {66, 66, "eCO2 PPM"},
    {67, 67, "Red light intensity"},
    {68, 68, "Green light intensity"},
    {69, 69, "Blue light intensity"},
    {70, 70, "IR light intensity"},
    {71, 71, "CO2 GAS PPM"},
    {72, 72, "Temperature"},
    {73, 73, "Relative Humidity"},
    {74, 74, "CO2 GAS PPM"},
    {80, 80, "Mass Concentration PM1.0"},
    {81, 81, "Mass Concentration PM2.5"},
    {82, 82, "Mass Concentration PM4.0"},
    {83, 83, "Mass Concentration PM10"},
    {84, 84, "Number Concentration PM0.5"},
    {85, 85, "Number Concentration PM1.0"},
    {86, 86, "Number Concentration PM2.5"},
    {87, 87, "Number Concentration PM4.0"},
    {88, 88, "Number Concentration PM10"},
    {89, 89, "Typical Particle Size"},
    {90, 90, "CO2 GAS PPM (filtered)"},
    {91, 91, "CO2 GAS PPM (instant)"},
    {106, 106, "CO2 concentration"},
    {107, 107, "CO2 concentration (raw)"},
    {108, 108, "Pressure factor"},
    {109, 109, "Temperature factor"},
    {110, 110, "Humidity factor"},
    {128, 128, "Microcontroller ADC channel 0"},
    {129, 129, "Microcontroller ADC channel 1"},
    {130, 130, "Microcontroller ADC channel 2"},
    {131, 131, "Microcontroller ADC channel 3"},
    {132, 132, "Microcontroller ADC channel 4"},
    {133, 133, "Microcontroller ADC channel 5"},
    {144, 144, "Absolute air pressure sensor"},
    {145, 145, "Ratiometric volts from ADC"},
    {146, 146, "Inverted ratiometric volts from ADC"},
    {147, 147, "Absolute air pressure sensor"},
    {148, 148, "Differential air pressure sensor"},
    {149, 149, "Pressure sensor"},
    {160, 160, "Tachometer"},
    {161, 161, "Differential pressure"},
    {162, 162, "Differential temperature"},
    {176, 176, "Internal Temperature"},
    {177, 177, "Internal Relative Humidity"},
    {178, 178, "External Temperature"},
    {179, 179, "External Relative Humidity"},
    {184, 184, "Temperature"},
    {188, 188, "Relative humidity"},
    {189, 189, "Temperature"},
    {190, 190, "Atmospheric pressure"},
    {191, 191, "Temperature"},
    {253, 253, "Ticker"},
    {254, 254, "Math"},
    {255, 255, "Unused/unconfigured"},
    {256, 256, "Dew point"},
    {257, 257, "Humidex"},
    {258, 258, "Heat index"},
    {259, 260, "Lux"},
    {261, 261, "Compensated RH"},
    {262, 262, "Altitude"},
    {263, 263, "Hex color"},
    {264, 264, "Internal dew point"},
    {265, 265, "External dew point"},
};

// Expands the ranges at compile time so that chip_description is a plain index. Each slot is set
// to "unknown" first, because a default string_view is empty and gaps would otherwise read as
// blank texts.
constexpr std::array<std::string_view, chip_table_size> description_table = [] {
    std::array<std::string_view, chip_table_size> table{};
    for (auto& text : table) text = "unknown";
    for (const auto& row : description_rows) {
        for (chip_id id = row.first; id <= row.last; ++id) table[id] = row.text;
    }
    return table;
}();

// Used only for channels without a catalogue row; where a row exists, its own internal flag
// decides, whatever the chip id.
bool is_internal_chip(chip_id id) noexcept {
    return id == chips::internal_temperature || id == chips::internal_humidity || id == chips::internal_dew_point;
}

// Whether a product's missing catalogue entry of one kind is said now: once per
// product for the life of the process (a hub's device asks for each channel's
// texts again with every document made of it), for up to 1024 products, past
// which nothing more is said.
bool first_word_on(std::string_view kind, const std::string& product_name) {
    // Shared by all callers and both kinds of message, so the limit counts entries rather than
    // products: a product lacking both its names and its SKU takes two of the 1024. The lock
    // covers the size check and the insert together, so two threads cannot both report the same
    // entry.
    static std::mutex lock;
    static std::set<std::string, std::less<>> said;
    constexpr std::size_t most = 1024;
    const std::lock_guard guard(lock);
    if (said.size() >= most) return false;
    std::string key(kind);
    // The line break keeps the two parts of the key apart, so a missing name and a missing SKU of
    // one product are separate entries.
    key += '\n';
    key += product_name;
    // insert reports true only when the key was not there yet, which makes the first caller the
    // one that logs.
    return said.insert(std::move(key)).second;
}

// The lookups behind the public 8-bit ones, with a position wide enough for any list.
std::string name_at(const std::string& product_name, std::size_t position, chip_id id) {
    // A null result means either an unknown product or a position past the end of its list, so
    // surplus channels of a known product also get chip names. With the list's five names,
    // position 5 is the first to fall back.
    if (const std::string* name = find_channel_name(product_name, position)) return *name;
    if (first_word_on("name", product_name)) {
        SORVIK_LOG_WARNING(
            "product_name({}) has no API v1 channel names set: its channels are named after their chips "
            "(first: channel_index({}), chip_id({}))",
            product_name, position, static_cast<unsigned>(id));
    }
    return chip_name(id);
}

// Falls back silently, unlike name_at. The generic row uses the chip's description as its type
// too, and leaves the private and removable flags at the struct's defaults. The struct is
// qualified with protocol:: because the function channel_details of this namespace hides it.
protocol::channel_details details_at(const std::string& product_name, std::size_t position, chip_id id) {
    if (const protocol::channel_details* row = find_channel_details(product_name, position)) return *row;
    protocol::channel_details generic;
    generic.description = chip_description(id);
    generic.type = generic.description;
    generic.internal = is_internal_chip(id);
    generic.index = static_cast<std::uint16_t>(position);
    return generic;
}

// A position past the end reads as false, so callers may pass flag lists that are shorter than the
// chip list, or empty.
bool flag_at(const std::vector<bool>& flags, std::size_t position) noexcept {
    return position < flags.size() && flags[position];
}

// Borrows the caller's three flag lists, each indexed by channel position like chip_ids. It must
// not outlive them, so it is built only for the duration of one call.
struct capabilities {
    const std::vector<bool>& has_user_calibration;
    const std::vector<bool>& has_set_user_calibration;
    const std::vector<bool>& has_user_calibration_input;
};

// A null caps selects the plain document, which leaves internal channels out; a non-null one keeps
// them and adds the capability fields to every channel.
json build_document(const std::string& product_name, const std::string& vendor, const std::string& model, bool usb,
                    bool vcp, const std::vector<chip_id>& chip_ids, const capabilities* caps) {
    // Stays an empty object, not null, when the device has neither interface.
    json interfaces = json::object();
    if (usb) interfaces["usb"] = "varekusb";
    if (vcp) interfaces["vcp"] = "varekvcp";

    json info = json::object();
    info["name"] = product_name;
    info["vendor"] = vendor;
    info["interfaces"] = std::move(interfaces);
    info["sku"] = sku(product_name);

    json product_wide = json::object();
    // These fields depend on the product alone, so they are worked out once and copied into each
    // channel. A product without a version gets JSON null rather than an empty string.
    if (caps != nullptr) {
        const bool zam120 = is_zam120_product(product_name);
        const std::string version = zam_version(product_name);
        product_wide["has_asc_support"] = zam120;
        product_wide["has_frc_support"] = zam120;
        product_wide["zam_version"] = version.empty() ? json(nullptr) : json(version);
    }

    // This JSON type keeps object keys sorted, so channels come out in label order and not in
    // device order.
    json channels = json::object();
    // A size_t position: device lists longer than 255 channels must not wrap the index.
    for (std::size_t i = 0; i < chip_ids.size(); ++i) {
        const chip_id id = chip_ids[i];
        // Lookups use the position in the device's full list, which skipped channels do not shift:
        // if channel 1 of three is internal, the last one is still looked up at 2. The name is
        // fetched before the skip below, so a missing name may be logged even for a channel that
        // is left out.
        std::string label = name_at(product_name, i, id);
        protocol::channel_details d = details_at(product_name, i, id);
        if (caps == nullptr && d.internal) continue;

        // A copy, because product_wide is needed again for the next channel.
        json details = caps != nullptr ? product_wide : json::object();
        details["virtual"] = is_virtual_chip_id(id);
        if (caps != nullptr) {
            details["internal"] = d.internal;
            details["private"] = d.is_private;
            details["removable"] = d.removable;
            details["has_user_calibration"] = flag_at(caps->has_user_calibration, i);
            details["has_set_user_calibration"] = flag_at(caps->has_set_user_calibration, i);
            details["has_user_calibration_input"] = flag_at(caps->has_user_calibration_input, i);
            details["has_kz_support"] = has_kz_support(product_name, id);
        }

        json channel = json::object();
        channel["details"] = std::move(details);
        // The texts can be moved out because d belongs to this iteration and its flags have
        // already been read.
        channel["description"] = std::move(d.description);
        // Copied, not moved, as the label is still needed below as the key.
        channel["label"] = label;
        channel["type"] = std::move(d.type);
        // The unit follows from the chip id alone, even when name and details come from the
        // catalogue.
        channel["unit"] = unit_symbol(default_unit(id), false, false);
        channels[label] = std::move(channel);  // a repeated label keeps the later channel
    }

    json document = json::object();
    document["model"] = model;
    document["info"] = std::move(info);
    document["channels"] = std::move(channels);
    return document;
}

}  // namespace

// The bounds check makes any id past the table "unknown" as well; id 30 gives the same text from
// its unfilled slot.
std::string chip_description(chip_id id) {
    return id < description_table.size() ? std::string(description_table[id]) : std::string("unknown");
}

// The 8-bit index reaches positions 0 to 255 only; build_document calls name_at directly for
// longer lists.
std::string channel_name(const std::string& product_name, std::uint8_t channel_index, chip_id id) {
    return name_at(product_name, channel_index, id);
}

// Overwrites all six outputs on every call, with generic values when the catalogue has no row, so
// callers cannot tell the two cases apart from the outputs alone.
void channel_details(const std::string& product_name, std::uint8_t channel_index, chip_id id, std::string& description,
                     std::string& type, bool& internal, bool& is_private, bool& removable, std::uint16_t& index) {
    auto d = details_at(product_name, channel_index, id);
    description = std::move(d.description);
    type = std::move(d.type);
    internal = d.internal;
    is_private = d.is_private;
    removable = d.removable;
    index = d.index;
}

// An unknown product gives an empty string, which build_document writes into the document as it
// is.
std::string sku(const std::string& product_name) {
    const auto it = product_skus.find(product_name);
    if (it != product_skus.end()) return it->second;
    if (first_word_on("sku", product_name)) {
        SORVIK_LOG_WARNING("unable to get sku for product name({})", product_name);
    }
    return {};
}

nlohmann::json device_json(const std::string& product_name, const std::string& vendor, const std::string& model,
                           bool usb, bool vcp, const std::vector<chip_id>& chip_ids) {
    return build_document(product_name, vendor, model, usb, vcp, chip_ids, nullptr);
}

nlohmann::json device_json_with_capabilities(const std::string& product_name, const std::string& vendor,
                                             const std::string& model, bool usb, bool vcp,
                                             const std::vector<chip_id>& chip_ids,
                                             const std::vector<bool>& has_user_calibration,
                                             const std::vector<bool>& has_set_user_calibration,
                                             const std::vector<bool>& has_user_calibration_input) {
    // Holds references only, which stay valid because the document is complete before this
    // function returns.
    const capabilities caps{has_user_calibration, has_set_user_calibration, has_user_calibration_input};
    return build_document(product_name, vendor, model, usb, vcp, chip_ids, &caps);
}

}  // namespace sorvik::protocol::api_v1
