/*
 * Checks the json documents built for a simulated device: the device document, its exhaustive
 * form, the patches that carry new values and the product descriptions. The builders are called
 * directly with a model and a values object, so no client, timer or vault takes part. The patch
 * tests also tie the builders together, since a patch is useful only if its paths exist in the
 * device document built for the same model.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sorvik/device/sim/utils.hpp>

namespace sorvik::device::sim::utils {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Shared by several tests as an opaque value: the builders are expected to place it whole, without
// reading or converting its members.
const json temperature_value{{"timestamp", "2024-01-01T00:00:00.000Z"}, {"unit", "°C"}, {"magnitude", 21.5}};

TEST(sim_documents, hob300_device_document) {
    const auto device = device_json("SIM0001", "VCP-HOB300", json{{"temperature", temperature_value}}, 50ms);
    // The whole document is spelled out, so an added, dropped or renamed member fails the
    // comparison. The period of 50 comes from the 50ms argument, and the model gets a "/v1" suffix
    // while info.product keeps the bare name.
    const json golden{{"channel_list", {"temperature"}},
                      {"channels", {{"temperature", {{"period_ms", 50}, {"value", temperature_value}}}}},
                      {"config", {{"protocol", {{"usb", false}, {"vcp", true}}}}},
                      {"connections", {{"usb", nullptr}, {"vcp", nullptr}}},
                      {"info",
                       {{"firmware_version_major", 0},
                        {"firmware_version_minor", 0},
                        {"product", "VCP-HOB300"},
                        {"serial", "SIM0001"},
                        {"vendor", "Sorvik technologies inc."}}},
                      {"model", "VCP-HOB300/v1"}};
    EXPECT_EQ(device, golden);
    // Needed besides the comparison above, because json equality would accept 0.0 for 0.
    EXPECT_TRUE(device["info"]["firmware_version_major"].is_number_integer());

    // The exhaustive form is the plain document plus two members per channel. With no calibration
    // set, the uncalibrated value equals the value and user_calibration is null, but present.
    auto exhaustive = golden;
    exhaustive["channels"]["temperature"]["uncalibrated_value"] = temperature_value;
    exhaustive["channels"]["temperature"]["user_calibration"] = nullptr;
    EXPECT_EQ(exhaustive_device_json("SIM0001", "VCP-HOB300", json{{"temperature", temperature_value}}, 50ms),
              exhaustive);
}

TEST(sim_documents, wen420_lists_virtual_channels_too) {
    // An empty values object still yields every channel of the model, each with null values, so
    // later patches find their targets.
    const auto device = exhaustive_device_json("SIM0002", "VCP-WEN420", json::object(), 50ms);
    // A json array compares in order, so this fixes the order of the channel list as well as its
    // content.
    const json keys{"atmospheric_pressure", "temperature", "relative_humidity", "dew_point", "humidex",
                    "heat_index",           "altitude"};
    EXPECT_EQ(device["channel_list"], keys);
    EXPECT_EQ(device["channels"].size(), 7U);
    for (const auto& [key, channel] : device["channels"].items()) {
        EXPECT_TRUE(channel["value"].is_null()) << key;
        EXPECT_TRUE(channel["uncalibrated_value"].is_null()) << key;
    }
    // A channel without a value produces no operation, so nothing to report is an empty array and
    // not null. Values that are not an object, such as the array below, are treated the same way.
    EXPECT_EQ(values_patch("VCP-WEN420", json::object()), json::array());
    EXPECT_EQ(exhaustive_values_patch("VCP-WEN420", json::object()), json::array());
    EXPECT_EQ(values_patch("VCP-WEN420", json::array({1})), json::array());
}

TEST(sim_documents, patches_address_members_of_the_device_document) {
    // The second key is no channel of the model and must be dropped: a patch for it would address
    // a member that the device document does not have.
    const json values{{"temperature", temperature_value}, {"unknown", 1}};
    const auto patch = values_patch("VCP-WEN420", values);
    EXPECT_EQ(patch, json::array(
                         {{{"op", "replace"}, {"path", "/channels/temperature/value"}, {"value", temperature_value}}}));
    // One value becomes two operations here, because the exhaustive document holds it both as
    // value and as uncalibrated_value.
    const auto exhaustive = exhaustive_values_patch("VCP-WEN420", values);
    ASSERT_EQ(exhaustive.size(), 2U);
    EXPECT_EQ(exhaustive[0]["path"], "/channels/temperature/value");
    EXPECT_EQ(exhaustive[1]["path"], "/channels/temperature/uncalibrated_value");

    auto device = exhaustive_device_json("SIM0002", "VCP-WEN420", json::object(), 50ms);
    // A JSON Patch "replace" fails when its target does not exist, and patch() then throws. This
    // works only because the document built without values already holds null members at both
    // paths.
    device = device.patch(exhaustive);
    EXPECT_EQ(device["channels"]["temperature"]["uncalibrated_value"], temperature_value);
}

// A reading that failed has a null magnitude and an extra error member; both must reach the
// document and the patch as they are, not be filtered out as an absent value.
TEST(sim_documents, error_values_are_copied_unchanged) {
    const json error{{"timestamp", "t"}, {"unit", "°C"}, {"magnitude", nullptr}, {"error", "No Data"}};
    const auto device = device_json("SIM0001", "VCP-HOB300", json{{"temperature", error}}, 50ms);
    EXPECT_EQ(device["channels"]["temperature"]["value"], error);
    EXPECT_EQ(values_patch("VCP-HOB300", json{{"temperature", error}})[0]["value"], error);
}

TEST(sim_documents, products_describe_the_model) {
    const auto product = product_json("VCP-WEN420");
    EXPECT_EQ(product["model"], "VCP-WEN420/v1");
    EXPECT_EQ(product["info"]["vendor"], "Sorvik technologies inc.");
    EXPECT_EQ(product["info"]["name"], "VCP-WEN420");
    EXPECT_TRUE(product["info"]["interfaces"].contains("usb"));
    EXPECT_TRUE(product["info"]["interfaces"].contains("vcp"));
    const auto exhaustive = exhaustive_product_json("VCP-WEN420");
    // Together with the check for emptiness, this keeps the loop below from passing without having
    // looked at a single channel.
    ASSERT_TRUE(exhaustive["channels"].is_object());
    EXPECT_FALSE(exhaustive["channels"].empty());
    for (const auto& [key, channel] : exhaustive["channels"].items()) {
        EXPECT_EQ(channel["details"]["has_user_calibration"], false) << key;
        EXPECT_EQ(channel["details"]["has_set_user_calibration"], false) << key;
        EXPECT_EQ(channel["details"]["has_user_calibration_input"], false) << key;
    }
}

}  // namespace
}  // namespace sorvik::device::sim::utils
