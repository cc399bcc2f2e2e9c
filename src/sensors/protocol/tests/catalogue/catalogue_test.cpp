/*
 * Checks two channel tables that are keyed by product and read in parallel: position i of a
 * product's names belongs to position i of its details. The tests go from totals and rules for the
 * whole catalogue, through lookups that hit or miss, to the exact layouts and flags of chosen
 * products. Several tests index the names with positions taken from the details and so lean on the
 * first test, which compares the lengths. Adding a product or channel means updating the fixed
 * totals here as well.
 */
#include <sorvik/protocol/catalogue.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sorvik::protocol {
namespace {

// Returns a copy that callers can compare as a plain vector. An unknown product throws from at()
// and fails the test, where an empty list would look like a product without channels.
std::vector<std::string> names_of(const std::string& product) { return product_channel_names.at(product); }

TEST(Catalogue, BothTablesHoldTheSameProductsAndEntryCounts) {
    EXPECT_EQ(product_channel_details.size(), 193u);
    EXPECT_EQ(product_channel_names.size(), 193u);

    std::size_t details_entries = 0, name_entries = 0, empty = 0;
    for (const auto& [product, details] : product_channel_details) {
        const auto names = product_channel_names.find(product);
        ASSERT_NE(names, product_channel_names.end()) << product;
        // Compared per product, because the totals alone could agree while one list is an entry
        // short and another an entry long.
        EXPECT_EQ(details.size(), names->second.size()) << product;
        details_entries += details.size();
        if (details.empty()) ++empty;
    }
    for (const auto& [product, names] : product_channel_names) {
        EXPECT_TRUE(product_channel_details.contains(product)) << product;
        name_entries += names.size();
    }
    EXPECT_EQ(details_entries, 560u);
    EXPECT_EQ(name_entries, 560u);
    EXPECT_EQ(empty, 36u);
    EXPECT_EQ(product_channel_details.size() - empty, 157u);
}

TEST(Catalogue, ProductNamesDifferEvenIgnoringCase) {
    std::set<std::string> lowered;
    for (const auto& [product, list] : product_channel_names) {
        std::string l = product;
        std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
        // insert() reports false for a string already in the set. A JAT-200k added beside JAT-200K
        // would lower to the same jat-200k and fail here, although the table itself would accept
        // both.
        EXPECT_TRUE(lowered.insert(l).second) << product;
    }
}

TEST(Catalogue, EveryListKeepsItsInvariants) {
    for (const auto& [product, details] : product_channel_details) {
        const auto& names = product_channel_names.at(product);
        EXPECT_LE(details.size(), 14u) << product;
        std::set<std::string> unique(names.begin(), names.end());
        EXPECT_EQ(unique.size(), names.size()) << product << ": channel names repeat";
        for (std::size_t i = 0; i < details.size(); ++i) {
            const auto& d = details[i];
            // index repeats the entry's place in its list, so inserting or moving an entry means
            // renumbering those after it.
            EXPECT_EQ(d.index, i) << product;
            // Private implies internal: no flag, internal alone and both together pass, private
            // alone fails.
            EXPECT_TRUE(!d.is_private || d.internal) << product << " position " << i;
            EXPECT_FALSE(d.internal && d.removable) << product << " position " << i;
            // names[i] relies on both lists having the same length. Digits and signs, as in
            // ir+visible_16x, pass because only upper-case letters are refused.
            for (char c : names[i]) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << names[i];
        }
    }
}

TEST(Catalogue, FlagCountsOverAllEntries) {
    std::size_t internal = 0, is_private = 0, removable = 0;
    for (const auto& [product, details] : product_channel_details) {
        for (const auto& d : details) {
            // A set flag counts as 1. By the rules tested above, the 24 private entries lie within
            // the 48 internal ones and no removable entry is internal, so 48 + 133 = 181 entries
            // carry a flag and the other 379 of 560 carry none.
            internal += d.internal;
            is_private += d.is_private;
            removable += d.removable;
        }
    }
    EXPECT_EQ(internal, 48u);
    EXPECT_EQ(is_private, 24u);
    EXPECT_EQ(removable, 133u);
}

TEST(Catalogue, VocabularyIsConsistentAcrossProducts) {
    const std::set<std::string> allowed_types{"Pressure", "Temperature",        "Humidity",
                                              "Altitude", "Gas concentration",  "Light intensity",
                                              "Factor",   "Mass concentration", "Number concentration",
                                              "Size"};
    std::map<std::string, std::string> type_of;
    std::map<std::string, std::set<std::string>> descriptions_of;
    std::set<std::string> types;
    for (const auto& [product, details] : product_channel_details) {
        const auto& names = product_channel_names.at(product);
        for (std::size_t i = 0; i < details.size(); ++i) {
            EXPECT_TRUE(allowed_types.contains(details[i].type)) << details[i].type;
            types.insert(details[i].type);
            // emplace() keeps the first type seen for a name and returns that entry, so each later
            // product is compared with the first one that used the name. A channel name therefore
            // fixes its type across the catalogue.
            const auto [it, fresh] = type_of.emplace(names[i], details[i].type);
            EXPECT_EQ(it->second, details[i].type) << names[i] << " changes type in " << product;
            descriptions_of[names[i]].insert(details[i].description);
        }
    }
    EXPECT_EQ(type_of.size(), 50u);
    EXPECT_EQ(types.size(), 10u);
    for (const auto& [name, descriptions] : descriptions_of) {
        // The one name with two descriptions: USBVAREK-V-IR-Q says Infrared, USB-LUMAVERA says
        // Infrared light intensity. Both must occur.
        if (name == "ir") {
            EXPECT_EQ(descriptions, (std::set<std::string>{"Infrared", "Infrared light intensity"}));
        } else {
            EXPECT_EQ(descriptions.size(), 1u) << name;
        }
    }
}

TEST(Catalogue, LookupsAreExactAndCaseSensitive) {
    EXPECT_TRUE(product_channel_names.contains("USB-KIV20"));
    // Near misses of real keys: other case, a trailing blank, a dropped hyphen, a prefix or suffix
    // that the model does not have. They show that a lookup does not trim, fold case or fall back
    // to a similar product.
    for (const char* absent :
         {"usb-kiv20", "USB-KIV20 ", "", "jat-200k", "JAT200K", "JAT-200k", "VCP-ZAM100-CAL", "USB-ZAM120-CAL",
          "USB-ZAM220pt-CAL", "USB-MOQ300-CAL", "VCP-KIV20-N", "VCP-LUMAVERA", "VCP-MOQ300", "VCP-HOB300-PT100-3W-CAL",
          "VCP-HOB323-CAL", "temperature & humidity sensor", "Temperature & Humidity Sensor"}) {
        EXPECT_FALSE(product_channel_details.contains(absent)) << absent;
        EXPECT_FALSE(product_channel_names.contains(absent)) << absent;
    }
    EXPECT_TRUE(product_channel_names.contains("Temperature & Humidity sensor"));
    EXPECT_TRUE(product_channel_names.contains("JAT-200K"));
    EXPECT_THROW((void)product_channel_names.at("USB-NOPE"), std::out_of_range);
}

// A miss is a null pointer, not an exception, whether the position or the product is wrong.
// USB-ZAM320 has 14 entries, so 13 is the last hit and 14 the first miss. The ASSERT lines guard
// the dereferences that follow them.
TEST(Catalogue, PositionalLookupMissesBeyondTheList) {
    ASSERT_NE(find_channel_name("USB-ZAM320", 13), nullptr);
    EXPECT_EQ(*find_channel_name("USB-ZAM320", 13), "altitude");
    EXPECT_EQ(find_channel_name("USB-ZAM320", 14), nullptr);
    EXPECT_EQ(find_channel_details("USB-ZAM320", 14), nullptr);
    ASSERT_NE(find_channel_details("USB-ZAM320", 0), nullptr);
    EXPECT_EQ(find_channel_details("USB-ZAM320", 0)->description, "CO2");
    // A known product with an empty list misses already at position 0, so null alone does not tell
    // an unknown product from one without channels.
    EXPECT_EQ(find_channel_name("USB-WEN470", 0), nullptr);
    EXPECT_EQ(find_channel_details("usb-zam320", 0), nullptr);
}

TEST(Catalogue, ProductsThatShareAFormShareALayout) {
    // Every prefix and suffix form of a model holds the same list as its "USB-" form.
    const std::vector<std::vector<std::string>> groups{
        {"USB-KIV20", "Precision Barometer", "VCP-KIV20", "USB-KIV20-CAL", "USB-KIV20-N"},
        {"USB-HOB200", "HOB-200", "USBVarek", "USB-HOB300-PT100-3W", "HOB-300-PT100-3W", "VCP-HOB300-CAL"},
        {"USB-MOQ320", "MOQ320", "MOQ420", "VCP-MOQ450-CAL"},
        {"USB-JAT100k", "JAT100k", "JAT-200K", "USB-JAT200k", "VCP-JAT200k-CAL"},
        {"USB-MOQ300", "Temperature & Humidity sensor", "USB-ZAM100-P", "USB-ZAM100P", "USB-ZAM220pt", "USB-HOB200b",
         "USB-WEN470", "USB-RUX200"},
    };
    // Each product is compared with the first of its group, which makes the whole group equal, and
    // at() throws if a listed spelling does not exist. The last group is the products without
    // channels: USB-WEN470 has none, so the others must have none either.
    for (const auto& group : groups) {
        for (const auto& product : group) {
            EXPECT_EQ(product_channel_details.at(product), product_channel_details.at(group.front())) << product;
            EXPECT_EQ(names_of(product), names_of(group.front())) << product;
        }
    }
}

struct layout_case {
    const char* product;
    std::vector<std::string> names;
};

TEST(Catalogue, LayoutsByRepresentativeProduct) {
    const std::vector<layout_case> cases{
        {"USB-KIV20", {"atmospheric_pressure", "internal_temperature", "altitude"}},
        {"USB-ZAM100", {"co2", "relative_humidity", "temperature"}},
        {"USB-ZAM120", {"co2"}},
        {"USB-ZAM220",
         {"co2_filtered", "co2_instant", "internal_temperature", "internal_relative_humidity", "internal_dew_point"}},
        {"USB-ZAM220t",
         {"co2_filtered", "co2_instant", "temperature", "relative_humidity", "internal_temperature",
          "internal_relative_humidity", "dew_point", "humidex", "heat_index", "internal_dew_point"}},
        {"USB-ZAM320",
         {"co2", "atmospheric_pressure", "temperature", "relative_humidity", "co2_raw", "internal_temperature",
          "internal_relative_humidity", "pressure_factor", "temperature_factor", "humidity_factor", "dew_point",
          "humidex", "heat_index", "altitude"}},
        {"USBVarek", {"temperature"}},
        {"USBVAREK-T-MCP", {"temperature"}},
        {"USBVAREK-V-IR-Q", {"ir+visible", "ir", "ir+visible_16x", "ir_16x", "lux"}},
        {"USB-LUMAVERA", {"ir", "green", "blue", "red", "uva", "uvb", "ambient", "white"}},
        {"USB-OLU100", {"ambient"}},
        {"USB-WEN200",
         {"atmospheric_pressure", "temperature", "relative_humidity", "dew_point", "humidex", "heat_index",
          "altitude"}},
        {"USB-MOQ200", {"relative_humidity", "temperature", "dew_point", "humidex", "heat_index"}},
        {"USB-MOQ320", {"temperature", "relative_humidity", "dew_point", "humidex", "heat_index"}},
        {"USB-DUZ100", {"tvoc", "eco2", "temperature", "relative_humidity", "dew_point", "humidex", "heat_index"}},
        {"USB-JAT100k", {"type_k_thermocouple", "thermocouple_cold_junction"}},
        {"USB-JAT200j", {"type_j_thermocouple", "thermocouple_cold_junction"}},
        {"USB-JAT200n", {"type_n_thermocouple", "thermocouple_cold_junction"}},
        {"USB-JAT200e", {"type_e_thermocouple", "thermocouple_cold_junction"}},
        {"USB-JAT200t", {"type_t_thermocouple", "thermocouple_cold_junction"}},
        {"USB-JAT100b", {"type_b_thermocouple", "thermocouple_cold_junction"}},
        {"USB-JAT100s", {"type_s_thermocouple", "thermocouple_cold_junction"}},
        {"USB-JAT100r", {"type_r_thermocouple", "thermocouple_cold_junction"}},
        {"USB-QIR-SPS30",
         {"mass_concentration_pm_1.0", "mass_concentration_pm_2.5", "mass_concentration_pm_4.0",
          "mass_concentration_pm_10", "number_concentration_pm_0.5", "number_concentration_pm_1.0",
          "number_concentration_pm_2.5", "number_concentration_pm_4.0", "number_concentration_pm_10",
          "typical_particle_size"}},
    };
    // Vector equality checks length and order too. USB-MOQ200 and USB-MOQ320 hold the same five
    // names but start with humidity and temperature respectively, so comparing them as sets would
    // not tell them apart.
    for (const auto& c : cases) EXPECT_EQ(names_of(c.product), c.names) << c.product;
}

TEST(Catalogue, FlagsWhereTheyDiffer) {
    // Packs the flags into a string in the fixed order i, p, r, so one comparison also proves
    // which flags are absent. Both at() calls throw on a wrong product or position.
    const auto flags = [](const char* product, std::size_t position) {
        const auto& d = product_channel_details.at(product).at(position);
        return std::string(d.internal ? "i" : "") + (d.is_private ? "p" : "") + (d.removable ? "r" : "");
    };
    // internal_temperature: none, internal, internal+private.
    EXPECT_EQ(flags("USB-KIV20", 1), "");
    EXPECT_EQ(flags("USB-ZAM220", 2), "i");
    EXPECT_EQ(flags("USB-ZAM220t", 4), "i");
    EXPECT_EQ(flags("USB-ZAM320", 5), "ip");
    // altitude removable in the CO2 barometer only; its pressure never.
    EXPECT_EQ(flags("USB-ZAM320", 13), "r");
    EXPECT_EQ(flags("USB-ZAM320", 1), "");
    EXPECT_EQ(flags("USB-KIV20", 2), "");
    EXPECT_EQ(flags("USB-WEN200", 6), "");
    // Thermocouple removable, cold junction never.
    for (const char* tc : {"USB-JAT100k", "USB-JAT200j", "USB-JAT200n", "USB-JAT200e", "USB-JAT200t", "USB-JAT100b",
                           "USB-JAT100s", "USB-JAT100r"}) {
        EXPECT_EQ(flags(tc, 0), "r") << tc;
        EXPECT_EQ(flags(tc, 1), "") << tc;
        EXPECT_EQ(product_channel_details.at(tc)[1].description, "Thermocouple cold junction");
    }
    EXPECT_EQ(flags("USBVarek", 0), "r");
    EXPECT_EQ(flags("USBVAREK-T-MCP", 0), "");
    EXPECT_EQ(product_channel_details.at("USBVAREK-V-IR-Q")[1].description, "Infrared");
    EXPECT_EQ(product_channel_details.at("USB-LUMAVERA")[0].description, "Infrared light intensity");
}

TEST(Catalogue, ThermocoupleTypesBSROnlyOnModel100) {
    for (const auto& [product, names] : product_channel_names) {
        // front() on an empty list is undefined, and 36 products have one.
        if (names.empty()) continue;
        const auto& first = names.front();
        if (first == "type_b_thermocouple" || first == "type_s_thermocouple" || first == "type_r_thermocouple") {
            // A substring test, so a prefix or suffix around JAT100 does not matter. It works in
            // one direction only: a JAT100 product may hold another type, as USB-JAT100k does.
            EXPECT_NE(product.find("JAT100"), std::string::npos) << product;
        }
    }
}

}  // namespace
}  // namespace sorvik::protocol
