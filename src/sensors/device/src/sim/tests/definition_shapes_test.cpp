// The built-in devices document exactly as written back to the configuration file,
// and devices documents of unexpected shapes: refused with one warning, never thrown.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sorvik/device/sim/utils.hpp>

#include "sorvik/test_support/log_capture.hpp"

namespace sorvik::device::sim::utils {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The document is compared as text because json equality treats 30 and 30.0 as the same value, so
// only the dump shows a number whose kind changed. A json object keeps its keys sorted, so the
// golden text must list them alphabetically whatever order default_devices() sets them in.
TEST(sim_default_devices, exact_document_with_number_kinds) {
    // Numbers written with a decimal point stay floating-point, the others integers.
    const char* golden =
        R"({"SIM0001":{"channels":{"temperature":{"max":30.0,"mean":22.0,"min":15.0,"period":30000,"stddev":2.0}},)"
        R"("model":"VCP-HOB300"},)"
        R"("SIM0002":{"channels":{)"
        R"("atmospheric_pressure":{"max":103000,"mean":101000,"min":98000,"period":30000,"stddev":300,)"
        R"("wave":{"amplitude":800,"period":600000,"phase":0}},)"
        R"("relative_humidity":{"max":60,"mean":45,"min":30,"period":30000,"stddev":2},)"
        R"("temperature":{"max":26,"mean":22,"min":18,"period":30000,"stddev":1.0}},)"
        R"("model":"VCP-WEN420"}})";
    EXPECT_EQ(default_devices().dump(), golden);
}

// The built-in channels all use a period of 30000 ms, which holds 1200, 600, 300 and 1 publish
// intervals for the four values tried. The last is the edge where period and interval are equal
// and must still pass.
TEST(sim_default_devices, valid_against_every_publish_interval_that_divides_its_periods) {
    for (const auto publish : {25ms, 50ms, 100ms, 30000ms}) {
        EXPECT_TRUE(validate_settings(500ms, 25ms, publish, 0.2, 30000ms, default_devices())) << publish.count();
    }
    // The capture starts only after the accepted intervals, so it holds nothing but the output of
    // the refused call below.
    test_support::log_capture log;
    // 30000 is not a multiple of 70: 428 intervals make 29960 ms and leave 40 over.
    EXPECT_FALSE(validate_devices(default_devices(), 70ms));
    // Every default channel breaks the rule at 70 ms, yet exactly one message is expected:
    // validation ends at the first offending channel and does not collect all of them.
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"sim device(SIM0001) channel(temperature) period(30000ms) must be a positive "
                                        "multiple of publish_interval(70ms)"}));
}

TEST(sim_definition_shapes, odd_values_are_refused_with_one_warning) {
    // A channel that passes every check, used by the rows about serials so that the serial alone
    // decides the result. Its period of 50 equals the publish interval passed below, the smallest
    // multiple allowed.
    const json temperature{{"min", 0}, {"max", 1}, {"mean", 0.5}, {"stddev", 0}, {"period", 50}};
    struct shape_case {
        const char* name;
        json devices;
        // The exact warning expected, or nullptr when the document must be accepted.
        const char* warning;
    };
    // Each refused row breaks one rule and leaves the parts checked before it intact, since
    // validation reports only the first fault it meets. A null field counts as a missing one, just
    // as a null definition counts as one without a model. The all-digit serial is the accepted
    // row: it shows that a key looking like a number is still a valid serial.
    const shape_case cases[] = {
        {"definition is a number", json{{"SIM0001", 5}}, "sim device(SIM0001) is missing a model"},
        {"definition is an array", json{{"SIM0001", json::array({1})}}, "sim device(SIM0001) is missing a model"},
        {"definition is null", json{{"SIM0001", nullptr}}, "sim device(SIM0001) is missing a model"},
        {"model is a number", json{{"SIM0001", {{"model", 300}, {"channels", json::object()}}}},
         "sim device(SIM0001) is missing a model"},
        {"channels missing", json{{"SIM0001", {{"model", "VCP-HOB300"}}}},
         "sim device(SIM0001) is missing a channels object"},
        {"channel is a number", json{{"SIM0001", {{"model", "VCP-HOB300"}, {"channels", {{"temperature", 1}}}}}},
         "sim device(SIM0001) channel(temperature) is missing required fields"},
        {"channel field is null",
         json{
             {"SIM0001",
              {{"model", "VCP-HOB300"},
               {"channels",
                {{"temperature", json{{"min", nullptr}, {"max", 1}, {"mean", 0.5}, {"stddev", 0}, {"period", 50}}}}}}}},
         "sim device(SIM0001) channel(temperature) is missing required fields"},
        {"empty serial", json{{"", {{"model", "VCP-HOB300"}, {"channels", {{"temperature", temperature}}}}}},
         "sim device serial() is not a valid serial number"},
        {"placeholder serial", json{{"UNDEF", {{"model", "VCP-HOB300"}, {"channels", {{"temperature", temperature}}}}}},
         "sim device serial(UNDEF) is not a valid serial number"},
        {"numeric serial", json{{"1234567", {{"model", "VCP-HOB300"}, {"channels", {{"temperature", temperature}}}}}},
         nullptr},
        {"serial with a slash",
         json{{"SIM/001", {{"model", "VCP-HOB300"}, {"channels", {{"temperature", temperature}}}}}},
         "sim device serial(SIM/001) is not a valid serial number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The serial rule itself may add info lines; the refusal is the one warning.
        test_support::log_capture log{common::log::warning};
        // Starts as false so that it has a defined value if the call throws; EXPECT_NO_THROW then
        // reports the exception itself.
        bool result = false;
        EXPECT_NO_THROW(result = validate_devices(c.devices, 50ms));
        EXPECT_EQ(result, c.warning == nullptr);
        const auto messages = log.messages();
        if (c.warning) {
            // Guards the index below. A failed ASSERT leaves the whole test, so later rows do not
            // run after a wrong message count.
            ASSERT_EQ(messages.size(), 1U);
            EXPECT_EQ(messages[0], c.warning);
        } else {
            EXPECT_TRUE(messages.empty());
        }
    }
}

}  // namespace
}  // namespace sorvik::device::sim::utils
