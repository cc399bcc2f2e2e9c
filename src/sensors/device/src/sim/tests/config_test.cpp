/*
 * Checks model lookup, the default device definitions, and the validation of simulator settings
 * and devices. Most checks are tables: a row pairs an input with the exact warning it must log, or
 * with nullptr when it must pass without a message. A new log capture for each row keeps messages
 * from running over into the next. Rows start from the default devices or from small builders and
 * change as little as possible, so that the warning shows which rule was applied.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sorvik/device/sim/utils.hpp>

#include "sorvik/test_support/log_capture.hpp"

namespace sorvik::device::sim::utils {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The period is a json value rather than a number, so that rows can also pass text or a value too
// large for an integer.
json channel(double min, double max, double mean, double stddev, json period = 30000) {
    return json{{"min", min}, {"max", max}, {"mean", mean}, {"stddev", stddev}, {"period", std::move(period)}};
}

// Wraps a single channel in an otherwise valid SIM0001 device, which leaves that channel as the
// only thing under test.
json hob(json temperature) {
    return json{{"SIM0001", {{"model", "VCP-HOB300"}, {"channels", {{"temperature", std::move(temperature)}}}}}};
}

// The types list virtual channels as well, from 0x100 up, while real_channel_names() leaves them
// out: seven types but three names for VCP-WEN420.
TEST(sim_config, supported_models) {
    EXPECT_EQ(channel_types("VCP-HOB300"), (std::vector<std::uint16_t>{52}));
    EXPECT_EQ(channel_types("VCP-WEN420"), (std::vector<std::uint16_t>{21, 32, 25, 0x100, 0x101, 0x102, 0x106}));
    // An unknown model yields empty lists instead of an exception.
    EXPECT_TRUE(channel_types("VCP-HOB300-CAL").empty());
    EXPECT_TRUE(is_supported_model("VCP-HOB300"));
    EXPECT_TRUE(is_supported_model("VCP-WEN420"));
    EXPECT_FALSE(is_supported_model("VCP-HOB300-CAL"));
    EXPECT_FALSE(is_supported_model(""));
    EXPECT_EQ(real_channel_names("VCP-WEN420"),
              (std::vector<std::string>{"atmospheric_pressure", "temperature", "relative_humidity"}));
    EXPECT_EQ(real_channel_names("VCP-HOB300"), (std::vector<std::string>{"temperature"}));
    EXPECT_TRUE(real_channel_names("nope").empty());
}

TEST(sim_config, default_devices_document) {
    const auto devices = default_devices();
    ASSERT_TRUE(devices.is_object());
    EXPECT_EQ(devices.size(), 2U);
    EXPECT_EQ(devices["SIM0001"]["model"], "VCP-HOB300");
    // The number kind is checked apart from the value, because json equality treats 1 and 1.0 as
    // equal.
    EXPECT_TRUE(devices["SIM0001"]["channels"]["temperature"]["min"].is_number_float());
    EXPECT_EQ(devices["SIM0002"]["model"], "VCP-WEN420");
    const auto& pressure = devices["SIM0002"]["channels"]["atmospheric_pressure"];
    EXPECT_TRUE(pressure["min"].is_number_integer());
    EXPECT_EQ(pressure["wave"], (json{{"amplitude", 800}, {"period", 600000}, {"phase", 0}}));
    EXPECT_EQ(devices["SIM0002"]["channels"]["temperature"]["stddev"], 1.0);
    // The defaults must pass the same validation as a user's own settings.
    EXPECT_TRUE(validate_settings(500ms, 25ms, 50ms, 0.2, 30000ms, devices));
}

// One row of settings_table. The fields follow the parameter order of validate_settings(), without
// the devices.
struct settings_case {
    const char* name;
    std::chrono::milliseconds manager, tick, publish;
    double fast_ratio;
    std::chrono::milliseconds slow;
    const char* warning;  // nullptr when valid
};

// The default devices go with every row, so a warning can come only from the settings.
TEST(sim_config, settings_table) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // A ratio of -0.0 passes because it is not less than zero. 60 ms fails since 60 is not a
    // multiple of 25, and a zero tick interval is reported by the same multiple-of rule instead of
    // a message of its own.
    const settings_case cases[] = {
        {"defaults", 500ms, 25ms, 50ms, 0.2, 30000ms, nullptr},
        {"negative zero ratio", 500ms, 25ms, 50ms, -0.0, 30000ms, nullptr},
        {"zero manager", 0ms, 25ms, 50ms, 0.2, 30000ms, "sim manager_interval(0ms) must be positive"},
        {"60 over 25", 500ms, 25ms, 60ms, 0.2, 30000ms,
         "sim publish_interval(60ms) must be a positive multiple of sim tick_interval(25ms)"},
        {"zero tick", 500ms, 0ms, 50ms, 0.2, 30000ms,
         "sim publish_interval(50ms) must be a positive multiple of sim tick_interval(0ms)"},
        {"nan ratio", 500ms, 25ms, 50ms, nan, 30000ms, "sim noise_fast_ratio(nan) must be finite and non-negative"},
        {"inf ratio", 500ms, 25ms, 50ms, inf, 30000ms, "sim noise_fast_ratio(inf) must be finite and non-negative"},
        {"negative ratio", 500ms, 25ms, 50ms, -0.5, 30000ms,
         "sim noise_fast_ratio(-0.5) must be finite and non-negative"},
        {"zero slow", 500ms, 25ms, 50ms, 0.2, 0ms, "sim noise_slow_period(0ms) must be positive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::log_capture log;
        EXPECT_EQ(validate_settings(c.manager, c.tick, c.publish, c.fast_ratio, c.slow, default_devices()),
                  c.warning == nullptr);
        const auto messages = log.messages();
        if (c.warning) {
            // Exactly one message: validation stops at the first rule that is broken.
            ASSERT_EQ(messages.size(), 1U);
            EXPECT_EQ(messages[0], c.warning);
        } else {
            EXPECT_TRUE(messages.empty());
        }
    }
}

// Covers the device rules from the outside in: the document, serial, model, channel set, channel
// numbers and wave.
TEST(sim_config, devices_table) {
    auto wen = default_devices()["SIM0002"];
    auto wen_with_dew = wen;
    // A listed virtual channel raises the count to four, against three real channels.
    wen_with_dew["channels"]["dew_point"] = channel(0, 1, 0.5, 0);
    auto wen_renamed = wen;
    // Erasing one channel and adding another keeps the count at three, so the row gets past the
    // count check and reaches the check by name.
    wen_renamed["channels"].erase("atmospheric_pressure");
    wen_renamed["channels"]["pressure"] = channel(0, 1, 0.5, 0);
    // The channel around the wave is valid, with mean 5 between 0 and 10, so the result depends on
    // the wave alone.
    auto with_wave = [](json wave) {
        auto c = channel(0, 10, 5, 1);
        c["wave"] = std::move(wave);
        return hob(c);
    };

    struct device_case {
        const char* name;
        json devices;
        const char* warning;
    };
    // Periods are checked against the 50 ms publish interval: 25 fails, 30000.7 is cut to 30000 =
    // 600 * 50 and passes, and 1e300 does not fit, is read as 0 and fails as such. A wave that
    // lacks a member is called incomplete; one of the wrong kind or with bad values is called
    // invalid. In the last row SIM0003 is reported because json objects are walked in key order.
    const device_case cases[] = {
        {"empty object", json::object(), nullptr},
        {"array", json::array(), "sim devices config must be a JSON object"},
        {"bad serial", json{{"SIM01", default_devices()["SIM0001"]}},
         "sim device serial(SIM01) is not a valid serial number"},
        {"no model", json{{"SIM0001", {{"channels", json::object()}}}}, "sim device(SIM0001) is missing a model"},
        {"unsupported model", json{{"SIM0001", {{"model", "VCP-HOB300-CAL"}, {"channels", json::object()}}}},
         "sim device(SIM0001) has unsupported model(VCP-HOB300-CAL)"},
        {"no channels", json{{"SIM0001", {{"model", "VCP-HOB300"}, {"channels", json::array()}}}},
         "sim device(SIM0001) is missing a channels object"},
        {"virtual channel listed", json{{"SIM0002", wen_with_dew}},
         "sim device(SIM0002) channels count(4) does not match model(VCP-WEN420)'s real channel count(3)"},
        {"renamed channel", json{{"SIM0002", wen_renamed}},
         "sim device(SIM0002) is missing channel(atmospheric_pressure) required by model(VCP-WEN420)"},
        {"min = mean = max", hob(channel(5, 5, 5, 0)), nullptr},
        {"negative stddev", hob(channel(0, 10, 5, -1)),
         "sim device(SIM0001) channel(temperature) has an invalid min(0)/mean(5)/max(10)/stddev(-1)"},
        {"mean above max", hob(channel(0, 10, 11, 1)),
         "sim device(SIM0001) channel(temperature) has an invalid min(0)/mean(11)/max(10)/stddev(1)"},
        {"period 25", hob(channel(0, 10, 5, 1, 25)),
         "sim device(SIM0001) channel(temperature) period(25ms) must be a positive multiple of publish_interval(50ms)"},
        {"period cut toward zero", hob(channel(0, 10, 5, 1, 30000.7)), nullptr},
        {"period as text", hob(channel(0, 10, 5, 1, "30000")),
         "sim device(SIM0001) channel(temperature) is missing required fields"},
        {"period beyond 64 bits", hob(channel(0, 10, 5, 1, 1e300)),
         "sim device(SIM0001) channel(temperature) period(0ms) must be a positive multiple of publish_interval(50ms)"},
        {"wave amplitude 0", with_wave({{"amplitude", 0}, {"period", 1000}, {"phase", 0}}), nullptr},
        {"wave without phase", with_wave({{"amplitude", 1}, {"period", 1000}}),
         "sim device(SIM0001) channel(temperature) has an incomplete wave definition"},
        {"wave period 0", with_wave({{"amplitude", 1}, {"period", 0}, {"phase", 0}}),
         "sim device(SIM0001) channel(temperature) has an invalid wave definition"},
        {"wave array", with_wave(json::array()),
         "sim device(SIM0001) channel(temperature) has an invalid wave definition"},
        {"wave null", with_wave(nullptr), "sim device(SIM0001) channel(temperature) has an invalid wave definition"},
        {"negative amplitude", with_wave({{"amplitude", -1}, {"period", 10}, {"phase", 0}}),
         "sim device(SIM0001) channel(temperature) has an invalid wave definition"},
        {"first bad device only",
         json{{"SIM0003", {{"model", "X"}, {"channels", json::object()}}},
              {"SIM0004", {{"model", "Y"}, {"channels", json::object()}}}},
         "sim device(SIM0003) has unsupported model(X)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::log_capture log;
        EXPECT_EQ(validate_devices(c.devices, 50ms), c.warning == nullptr);
        const auto messages = log.messages();
        if (c.warning) {
            ASSERT_EQ(messages.size(), 1U);
            EXPECT_EQ(messages[0], c.warning);
        } else {
            EXPECT_TRUE(messages.empty());
        }
    }
    // A separate capture for the one case that varies the interval. The device object is empty, so
    // the interval alone causes the refusal.
    test_support::log_capture log;
    EXPECT_FALSE(validate_devices(json::object(), 0ms));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"sim publish_interval(0) must be positive"}));
}

// A serial or model from the configuration file is quoted in part in the
// warnings, however long it is.
TEST(sim_config, long_serial_or_model_is_quoted_in_part) {
    // Five mebibytes, 5,242,880 characters, far above the message limit tested below.
    const std::string huge(5 * 1024 * 1024, 'M');
    struct row {
        const char* name;
        json devices;
        const char* warning_start;
    };
    // One row puts the long text in the serial, the other in the model, since each is quoted by a
    // different warning.
    const row rows[] = {
        {"long serial", json{{huge, default_devices()["SIM0001"]}}, "sim device serial(MMMM"},
        {"long model", json{{"SIM0001", {{"model", huge}, {"channels", json::object()}}}},
         "sim device(SIM0001) has unsupported model(MMMM"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        test_support::log_capture log;
        EXPECT_FALSE(validate_devices(r.devices, 50ms));
        // The start of the long text must still be there, so that a reader can tell which entry is
        // meant.
        EXPECT_EQ(log.count_containing(r.warning_start), 1U);
        ASSERT_FALSE(log.messages().empty());
        for (const std::string& m : log.messages()) {
            // Allows 4096 bytes for a message plus 200 for what surrounds it. The failure output
            // prints just the first 80 characters, or a failing run would dump megabytes.
            EXPECT_LT(m.size(), 4096U + 200U) << m.substr(0, 80);
            // The cut must be visible: the message says that more bytes followed.
            EXPECT_NE(m.find("more bytes)"), std::string::npos) << m.substr(0, 80);
        }
    }
}

}  // namespace
}  // namespace sorvik::device::sim::utils
