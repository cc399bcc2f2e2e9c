// The documents of one weather sensor compared whole against kept copies (so a
// member that appears, vanishes or changes type is caught), one time stamp per
// document pair and per patch pair, and channel keys that need escaping in
// patch paths.
//
// To rewrite the kept copies after an intended change, run the test with
// SORVIK_WRITE_GOLDEN=1 and review the difference.

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "usb_manager_support.hpp"

#ifndef SORVIK_USB_GOLDEN_DIR
#error "SORVIK_USB_GOLDEN_DIR must name the folder of the kept documents"
#endif

namespace sorvik::device::usb::testing {
namespace {

// Every "timestamp" member of the document, in document order; each replaced
// by a fixed text so the rest can be compared.
void take_timestamps(json& document, std::vector<std::string>& found) {
    if (document.is_object()) {
        for (auto it = document.begin(); it != document.end(); ++it) {
            if (it.key() == "timestamp" && it.value().is_string()) {
                found.push_back(it.value().get<std::string>());
                it.value() = "<timestamp>";
            } else {
                take_timestamps(it.value(), found);
            }
        }
    } else if (document.is_array()) {
        for (auto& element : document) {
            take_timestamps(element, found);
        }
    }
}

std::size_t distinct(const std::vector<std::string>& values) {
    return std::set<std::string>(values.begin(), values.end()).size();
}

void expect_golden(const std::string& name, const json& actual) {
    const std::string path = std::string(SORVIK_USB_GOLDEN_DIR) + "/" + name + ".json";
    if (const char* write = std::getenv("SORVIK_WRITE_GOLDEN"); write != nullptr && std::string(write) == "1") {
        std::ofstream(path) << actual.dump(2) << "\n";
        GTEST_SKIP() << "wrote " << path;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in.good()) << "missing " << path;
    std::stringstream text;
    text << in.rdbuf();
    const json expected = json::parse(text.str());
    EXPECT_EQ(actual, expected) << name << " differs:\n" << json::diff(expected, actual).dump(2);
    // Byte for byte as well: equal documents may still differ in number kinds
    // (1 against 1.0), which readers of the text see.
    EXPECT_EQ(actual.dump(2) + "\n", text.str()) << name;
}

using documents = client_fixture;

TEST_F(documents, weather_sensor_documents_match_the_kept_copies) {
    auto config = weather_sensor("E900001");
    config.bus_number = 3;
    config.address = 9;
    bus().plug(config);
    auto c = ready_client("E900001");
    poll(*c);

    json device, exhaustive_device, product, exhaustive_product, patch, exhaustive_patch;
    c->make_device_json(device, exhaustive_device);
    c->make_api_v1_json(product, exhaustive_product);
    c->make_update_json(patch, exhaustive_patch);

    // One time stamp for everything one build writes.
    std::vector<std::string> device_times;
    take_timestamps(device, device_times);
    take_timestamps(exhaustive_device, device_times);
    EXPECT_EQ(device_times.size(), 7u + 7u * 2u);  // value, and in the exhaustive one value and uncalibrated
    EXPECT_EQ(distinct(device_times), 1u);
    std::vector<std::string> patch_times;
    take_timestamps(patch, patch_times);
    take_timestamps(exhaustive_patch, patch_times);
    EXPECT_EQ(patch_times.size(), 7u + 7u * 2u);
    EXPECT_EQ(distinct(patch_times), 1u);

    expect_golden("wen200_device", device);
    expect_golden("wen200_exhaustive_device", exhaustive_device);
    expect_golden("wen200_product", product);
    expect_golden("wen200_exhaustive_product", exhaustive_product);
    expect_golden("wen200_patch", patch);
    expect_golden("wen200_exhaustive_patch", exhaustive_patch);
}

TEST_F(documents, patches_handed_to_the_vault_over_a_run_match_fresh_builds) {
    // Readings that change, fail (a humidity reply one byte short gives an
    // error quantity on it and the channels derived from it) and recover, and
    // user points that change between polls.
    struct step {
        double celsius;
        std::vector<std::uint8_t> humidity;
        std::optional<std::array<double, 6>> temperature_points;
    };
    const std::vector<step> steps{
        {25.0, {0x80, 0x00}, std::nullopt},
        {31.5, {0x90, 0x00}, std::nullopt},
        {31.5, {0x90}, std::nullopt},
        {20.0, {0x70, 0x00}, std::array<double, 6>{20.0, 21.0, 30.0, 32.0, nan, nan}},
        {20.0, {0x70}, no_points},
        {18.0, {0x60, 0x00}, std::array<double, 6>{25.0, 26.0, nan, nan, nan, nan}},
    };
    bus().plug(weather_sensor("E900003"));
    auto c = ready_client("E900003");
    ASSERT_TRUE(c->ready());
    auto* device = bus().find("E900003");
    ASSERT_NE(device, nullptr);
    bool saw_error = false;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        device->config.channels[1].raw = sht31_raw(steps[i].celsius);
        device->config.channels[2].raw = steps[i].humidity;
        if (steps[i].temperature_points) {
            device->config.channels[1].user_points = steps[i].temperature_points;
        }
        const auto before = vault->updates.size();
        poll(*c);
        ASSERT_EQ(vault->updates.size(), before + 1);
        json handed = vault->updates.back().patch;
        json handed_exhaustive = vault->updates.back().exhaustive_patch;
        json fresh, fresh_exhaustive;
        c->make_update_json(fresh, fresh_exhaustive);

        std::vector<std::string> times;
        take_timestamps(handed, times);
        take_timestamps(handed_exhaustive, times);
        EXPECT_EQ(distinct(times), 1u);
        std::vector<std::string> ignored;
        take_timestamps(fresh, ignored);
        take_timestamps(fresh_exhaustive, ignored);
        EXPECT_EQ(handed.dump(2), fresh.dump(2));
        EXPECT_EQ(handed_exhaustive.dump(2), fresh_exhaustive.dump(2));
        saw_error = saw_error || handed_exhaustive.dump().find("\"error\"") != std::string::npos;
    }
    EXPECT_TRUE(saw_error);
    // The stored documents took every patch (the vault stand-in throws on a
    // path the device document lacks).
    EXPECT_EQ(vault->updates.size(), steps.size());
}

TEST_F(documents, a_channel_key_with_a_slash_is_escaped_in_patch_paths) {
    // A product the catalogue does not know: keys fall back to the chips' full
    // names, and the SHT1x/7x temperature chip's name holds a "/".
    auto config =
        sorvik::usb_sim::make_sensor("E900002", {sim_channel(32, sht31_raw(21.0)), sim_channel(3, {0x19, 0x64})});
    config.product = "USB-UNLISTED";
    bus().plug(config);
    auto c = ready_client("E900002");
    ASSERT_TRUE(c->ready());
    const auto& names = c->channel_names();
    ASSERT_EQ(names.size(), 2u);
    ASSERT_NE(names[1].find('/'), std::string::npos) << names[1];

    json device, exhaustive_device, patch, exhaustive_patch;
    c->make_device_json(device, exhaustive_device);
    EXPECT_TRUE(device["channels"].contains(names[1]));  // member names stay unescaped
    c->make_update_json(patch, exhaustive_patch);
    std::string escaped = names[1];
    escaped.replace(escaped.find('/'), 1, "~1");
    bool found = false;
    for (const auto& op : patch) {
        found = found || op["path"] == "/channels/" + escaped + "/value";
    }
    EXPECT_TRUE(found) << patch.dump();
    // The patch applies to the document it was made for.
    EXPECT_NO_THROW((void)device.patch(patch));
    EXPECT_NO_THROW((void)exhaustive_device.patch(exhaustive_patch));
}

}  // namespace
}  // namespace sorvik::device::usb::testing
