/*
 * Pins down how the view settings are built, read, written and copied. The first tests work on a
 * config in memory; others run sorvik::common::config::load in a temporary folder and compare the
 * values in use, the file afterwards, the backup and the captured log. A config takes in one
 * document at most, so a test that reads another as valid input starts with a new object. Expected
 * defaults appear as literals in many places, so changing a default means editing several tests.
 */
#include "sorvik/view/config.hpp"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sorvik/test_support/log_capture.hpp"
#include "sorvik/common/config.hpp"
#include "sorvik/common/string.hpp"
#include "sorvik/test_support/temp_folder.hpp"

namespace {

using nlohmann::json;
using sorvik::view::config;
using std::chrono::milliseconds;

// A config is usable before anything is read: the defaults are in place from construction, with
// loaded still false. SIM0001 in the built-in devices section is what later tests look for to tell
// the defaults from a replaced section.
TEST(view_config, defaults_and_summary) {
    config c;
    EXPECT_FALSE(c.loaded);
    EXPECT_EQ(c.to_string(), "service(name=device, url=127.0.0.1:11395) loaded=false");
    EXPECT_EQ(c.probe_timeout, milliseconds(100));
    EXPECT_EQ(c.usb_libusb_events_processing_timeout.count(), 0);
    EXPECT_TRUE(c.vareknet_enable_udp_scan);
    EXPECT_FALSE(c.sim_enable);
    EXPECT_EQ(c.sea_level_pressure, 101325.0);
    ASSERT_TRUE(c.sim_devices().is_object());
    EXPECT_TRUE(c.sim_devices().contains("SIM0001"));
    EXPECT_TRUE(c.sim_devices().contains("SIM0002"));
}

// The summary the program logs quotes each text as the loader quotes values:
// a 1 MiB name or address gives a line of a few KiB that still names both.
TEST(view_config, the_summary_quotes_huge_texts) {
    config c;
    // One marker letter plus 1 MiB gives 1,048,577 bytes. With 1,044,481 reported as left out,
    // 4,096 remain: the marker letter and bound - 1 repeats.
    c.connection_name = "N" + std::string(1 << 20, 'n');
    c.connection_url = "U" + std::string(1 << 20, 'u');
    const std::string summary = c.to_string();
    const std::size_t bound = sorvik::common::string::max_quoted_bytes;
    EXPECT_LT(summary.size(), 2 * bound + 200);
    EXPECT_EQ(summary.rfind("service(name=N" + std::string(bound - 1, 'n') + "... (1044481 more bytes), url=U", 0), 0U)
        << summary.substr(0, 200);
    EXPECT_NE(summary.find("... (1044481 more bytes):11395) loaded=false"), std::string::npos)
        << summary.substr(summary.size() - 200);
}

TEST(view_config, to_json_holds_every_key_with_its_json_type) {
    const json doc = config().to_json();
    std::vector<std::string> top;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        top.push_back(it.key());
    }
    // Comparing the whole list also fails on an extra section. The default json object keeps its
    // keys sorted, so the expected names are in alphabetical order.
    EXPECT_EQ(top, (std::vector<std::string>{"connection", "direct", "logs", "math", "ui"}));

    struct row {
        const char* pointer;
        json::value_t type;
        json value;
    };
    const std::vector<row> rows = {
        {"/connection/name", json::value_t::string, "device"},
        {"/connection/port", json::value_t::number_unsigned, 11395},
        {"/connection/probe_timeout", json::value_t::number_integer, 100},
        {"/direct/service/timer/max_number_drifts", json::value_t::number_unsigned, 10},
        {"/direct/service/vareknet/enable_udp_scan", json::value_t::boolean, true},
        {"/direct/service/vareknet/clients/file", json::value_t::string, "sorvik-vareknet-clients-config.json"},
        {"/direct/service/usb/libusb_events_processing_timeout", json::value_t::number_integer, 0},
        {"/direct/service/sim/noise_fast_ratio", json::value_t::number_float, 0.2},
        {"/direct/service/sim/noise_slow_period", json::value_t::number_integer, 30000},
        {"/direct/service/units/default/sea_level_pressure", json::value_t::number_float, 101325.0},
        {"/direct/service/units/default/length", json::value_t::string, "sensor_default"},
        {"/ui/resize_save_debounce", json::value_t::number_integer, 400},
        {"/ui/logging/write_bom", json::value_t::boolean, true},
        {"/logs/enable_trace", json::value_t::boolean, false},
    };
    for (const auto& r : rows) {
        const json::json_pointer p(r.pointer);
        ASSERT_TRUE(doc.contains(p)) << r.pointer;
        // The type is checked apart from the value because json compares numbers across types: an
        // unsigned 100, a signed 100 and 100.0 are all equal.
        EXPECT_EQ(doc.at(p).type(), r.type) << r.pointer;
        EXPECT_EQ(doc.at(p), r.value) << r.pointer;
    }
    EXPECT_EQ(doc.at(json::json_pointer("/direct/service/sim/devices")), config().sim_devices());
    // A whole double must keep its decimal point in the text, or it would be read back as an
    // integer.
    EXPECT_NE(doc.dump(4).find("101325.0"), std::string::npos);
}

// from_json succeeds and sets loaded even when a value, a section or the whole document has the
// wrong type; what it cannot take leaves the default in place. The rows feed parsed documents
// directly, so no file or loader is involved.
TEST(view_config, from_json_reads_values_of_the_accepted_type_only) {
    struct row {
        const char* name;
        json document;
        std::function<bool(const config&)> check;
    };
    // Worked cases: 250.9 is cut to 250 ms, not rounded to 251; 4294967296 is 2^32, which would
    // become 0 in 32 bits; 1000001 us is one past the upper limit of 1000000. An empty devices
    // object is accepted and removes the built-in devices, while an array is ignored.
    const std::vector<row> rows = {
        {"empty object keeps defaults", json::object(),
         [](const config& c) { return c.connection_port == 11395 && c.probe_timeout == milliseconds(100); }},
        {"port as string ignored", json::parse(R"({"connection":{"port":"11396"}})"),
         [](const config& c) { return c.connection_port == 11395; }},
        {"fraction dropped", json::parse(R"({"connection":{"probe_timeout":250.9}})"),
         [](const config& c) { return c.probe_timeout == milliseconds(250); }},
        {"integer pressure becomes double",
         json::parse(R"({"direct":{"service":{"units":{"default":{"sea_level_pressure":101000}}}}})"),
         [](const config& c) { return c.sea_level_pressure == 101000.0; }},
        {"number is no boolean", json::parse(R"({"direct":{"service":{"vareknet":{"enable_udp_scan":0}}}})"),
         [](const config& c) { return c.vareknet_enable_udp_scan; }},
        {"string is no boolean", json::parse(R"({"logs":{"enable_debug":"true"}})"),
         [](const config& c) { return !c.logs_enable_debug; }},
        {"devices as array ignored", json::parse(R"({"direct":{"service":{"sim":{"devices":[1,2]}}}})"),
         [](const config& c) { return c.sim_devices().contains("SIM0001"); }},
        {"devices empty object replaces", json::parse(R"({"direct":{"service":{"sim":{"devices":{}}}}})"),
         [](const config& c) { return c.sim_devices().empty(); }},
        {"connection not an object", json::parse(R"({"connection":"x"})"),
         [](const config& c) { return c.connection_url == "127.0.0.1" && c.reconnect_delay == milliseconds(2000); }},
        {"array document", json::parse("[1,2,3]"), [](const config& c) { return c.connection_port == 11395; }},
        {"u64 stays whole", json::parse(R"({"direct":{"service":{"timer":{"max_number_drifts":4294967296}}}})"),
         [](const config& c) { return c.timer_max_number_drifts == 4294967296ULL; }},
        {"negative slow period keeps the default",
         json::parse(R"({"direct":{"service":{"sim":{"noise_slow_period":-5}}}})"),
         [](const config& c) { return c.sim_noise_slow_period == milliseconds(30000); }},
        {"negative duration keeps the default, never a wrapped count",
         json::parse(R"({"connection":{"repeat_interval":-1}})"),
         [](const config& c) { return c.repeat_interval == milliseconds(33); }},
        {"events timeout in range",
         json::parse(R"({"direct":{"service":{"usb":{"libusb_events_processing_timeout":0}}}})"),
         [](const config& c) { return c.usb_libusb_events_processing_timeout.count() == 0; }},
        {"events timeout above 1 s keeps the default",
         json::parse(R"({"direct":{"service":{"usb":{"libusb_events_processing_timeout":1000001}}}})"),
         [](const config& c) { return c.usb_libusb_events_processing_timeout.count() == 0; }},
        {"udp port 70000 keeps the default", json::parse(R"({"direct":{"service":{"vareknet":{"udp_port":70000}}}})"),
         [](const config& c) { return c.vareknet_udp_port == 10395U; }},
        {"negative count keeps the default", json::parse(R"({"direct":{"service":{"usb":{"client_max_retry":-1}}}})"),
         [](const config& c) { return c.usb_client_max_retry == 3U; }},
        {"a number too large for a double is no string",
         json::parse(R"({"connection":{"url":"number too large: 1e400"}})"),
         [](const config& c) {
             // The default address alone would not show why the text was refused, so a recorded
             // reason for this pointer must be there too.
             return c.connection_url == "127.0.0.1" && !c.replaced_reason("/connection/url").empty();
         }},
        {"booleans and strings taken",
         json::parse(R"({"direct":{"service":{"sim":{"enable":true}}},"connection":{"url":"127.0.0.2"}})"),
         [](const config& c) { return c.sim_enable && c.connection_url == "127.0.0.2"; }},
    };
    for (const auto& r : rows) {
        // A fresh object per row is required: from_json returns false on one that is already
        // loaded.
        config c;
        EXPECT_TRUE(c.from_json(r.document)) << r.name;
        EXPECT_TRUE(c.loaded) << r.name;
        EXPECT_TRUE(r.check(c)) << r.name;
    }
}

// Numbers for a duration and for a port, each through the whole loader. A bad
// one gives the key's default in use and in the rewritten file, one warning
// naming the key and the value, and a backup of the user's file; a good one
// is taken as written and the file stays as it is.
TEST(view_config, bad_numbers_take_the_default_with_one_warning_and_a_backup) {
    struct row {
        const char* pointer;
        const char* text;
        std::int64_t used;  // the value in use afterwards
        bool refused;
    };
    // How a warning names each value: as the file wrote it, or as the number it reads.
    const std::map<std::string, std::string> named = {{"1e12", "1000000000000.0"}, {"1e300", "1e+300"}};
    // 70000 separates the two keys: it is a valid count of milliseconds but above the highest
    // port, 65535. 1e12 fits a double yet exceeds the maximum of 2147483647 ms, and 1e400 does not
    // even fit a double.
    const row rows[] = {
        {"/connection/probe_timeout", "-33", 100, true},   {"/connection/probe_timeout", "0", 100, true},
        {"/connection/probe_timeout", "1e12", 100, true},  {"/connection/probe_timeout", "1e300", 100, true},
        {"/connection/probe_timeout", "1e400", 100, true}, {"/connection/probe_timeout", "70000", 70000, false},
        {"/connection/port", "-33", 11395, true},          {"/connection/port", "0", 11395, true},
        {"/connection/port", "1e12", 11395, true},         {"/connection/port", "1e300", 11395, true},
        {"/connection/port", "1e400", 11395, true},        {"/connection/port", "70000", 11395, true},
    };
    const auto used = [](const config& c, const std::string& pointer) -> std::int64_t {
        // Any pointer other than the port reads probe_timeout, so a row for a third key needs its
        // own case here.
        return pointer == "/connection/port" ? static_cast<std::int64_t>(c.connection_port) : c.probe_timeout.count();
    };
    for (const row& r : rows) {
        const std::string name = std::string(r.pointer) + " = " + r.text;
        sorvik::test_support::temp_folder folder;
        // Starting from the full default document leaves the tested value as the one reason for a
        // rewrite; a missing key would cause one by itself.
        json document = config().to_json();
        const std::string marker = "@@value@@";
        document[json::json_pointer(r.pointer)] = marker;
        std::string file_text = document.dump(4);
        // The number goes in as raw text because a json value cannot hold 1e400 and would print
        // 1e12 in its own form. The two extra characters are the quotes around the marker, so 11
        // characters give way to a bare number.
        file_text.replace(file_text.find("\"" + marker + "\""), marker.size() + 2, r.text);
        folder.write("sorvik-view-config.json", file_text);

        sorvik::test_support::log_capture capture;
        config c;
        ASSERT_TRUE(sorvik::common::config::load(folder.path(), "sorvik-view", true, c)) << name;
        EXPECT_EQ(used(c, r.pointer), r.used) << name;
        const std::string after = folder.read("sorvik-view-config.json");
        const bool backed_up = std::filesystem::exists(folder.path() / "sorvik-view-config.json.bak");
        if (r.refused) {
            EXPECT_EQ(json::parse(after).at(json::json_pointer(r.pointer)), r.used) << name;
            const std::string value = named.count(r.text) ? named.at(r.text) : std::string(r.text);
            // The closing space ends the value, so an expected 0 does not also match a longer
            // number that begins with 0.
            EXPECT_EQ(capture.count_containing(std::string("config value ") + r.pointer + " = " + value + " "), 1U)
                << name;
            // Counts every line with the pointer, so a second message about the same key in other
            // words fails too.
            EXPECT_EQ(capture.count_containing(r.pointer), 1U) << name;
            EXPECT_TRUE(backed_up && folder.read("sorvik-view-config.json.bak") == file_text) << name;
        } else {
            // Compares the text, not the parsed json, so a rewrite with equal values but other
            // formatting is caught.
            EXPECT_TRUE(after == file_text) << name;
            EXPECT_EQ(capture.count_containing(r.pointer), 0U) << name;
            EXPECT_FALSE(backed_up) << name;
        }
    }
}

// A simulated-device section nested 100,000 levels deep: refused before
// anything copies it, the program runs on the defaults and the file stays.
TEST(view_config, a_deeply_nested_file_is_refused_and_left_alone) {
    sorvik::test_support::temp_folder folder;
    // Every bracket and brace is closed, so the text is well-formed JSON and depth is the one
    // ground for refusal. enable is true here to show that no earlier part of the document was
    // applied.
    const std::string text = R"({"direct": {"service": {"sim": {"enable": true, "devices": {"S": )" +
                             std::string(100000, '[') + std::string(100000, ']') + "}}}}}";
    folder.write("sorvik-view-config.json", text);
    sorvik::test_support::log_capture capture;
    config c;
    ASSERT_TRUE(sorvik::common::config::load(folder.path(), "sorvik-view", true, c));
    // loaded means that the reading step is finished, not that the file's values were used.
    EXPECT_TRUE(c.loaded);
    EXPECT_FALSE(c.sim_enable);
    EXPECT_TRUE(c.sim_devices().contains("SIM0001"));
    EXPECT_EQ(capture.count_containing("is nested deeper than 256 levels: refused"), 1U);
    // EXPECT_TRUE keeps the 200,000 brackets out of the failure message, where EXPECT_EQ would
    // print them.
    EXPECT_TRUE(folder.read("sorvik-view-config.json") == text);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "sorvik-view-config.json.bak"));
}

// loaded is set by from_json or by skip; after either, another document is turned away and the
// values stay as they were.
TEST(view_config, second_reading_and_skip) {
    sorvik::test_support::log_capture capture;
    config c;
    ASSERT_TRUE(c.from_json(json::parse(R"({"connection":{"port":1}})")));
    EXPECT_FALSE(c.from_json(json::parse(R"({"connection":{"port":2}})")));
    EXPECT_EQ(c.connection_port, 1U);

    config s;
    s.skip();
    EXPECT_TRUE(s.loaded);
    EXPECT_EQ(capture.count_containing("cannot skip"), 0U);
    EXPECT_EQ(s.to_string(), "service(name=device, url=127.0.0.1:11395) loaded=true");
    s.skip();
    EXPECT_EQ(capture.count_containing("cannot skip, already loaded"), 1U);
    EXPECT_FALSE(s.from_json(json::parse(R"({"connection":{"port":2}})")));
    EXPECT_EQ(s.connection_port, 11395U);
}

// The devices section is the part that could end up shared, so the name X traces it: b must keep X
// after a is overwritten with defaults, and a must lose it. Both copy assignment and the copy
// constructor are covered.
TEST(view_config, copies_are_deep) {
    config a;
    a.from_json(json::parse(R"({"direct":{"service":{"sim":{"devices":{"X":{}}}}}})"));
    config b;
    b = a;
    EXPECT_TRUE(b.loaded);
    EXPECT_TRUE(b.sim_devices().contains("X"));
    config c(a);
    EXPECT_EQ(c.to_json(), a.to_json());
    a = config();
    EXPECT_TRUE(b.sim_devices().contains("X"));
    EXPECT_FALSE(a.sim_devices().contains("X"));
}

TEST(view_config, loader_round_trip_rewrites_only_when_needed) {
    sorvik::test_support::log_capture capture;
    sorvik::test_support::temp_folder folder;
    {
        config c;
        // With no file in the folder the loader writes the defaults, and that file is the base for
        // the edits that follow.
        ASSERT_TRUE(sorvik::common::config::load(folder.path(), "sorvik-view", true, c));
        EXPECT_TRUE(c.loaded);
    }
    const json written = json::parse(folder.read("sorvik-view-config.json"));
    EXPECT_EQ(written, config().to_json());

    // An extra member is dropped, a missing one added, a fraction written back converted.
    json edited = written;
    edited["ui"]["extra"] = 1;
    edited["connection"].erase("port");
    edited["connection"]["probe_timeout"] = 250.9;
    folder.write("sorvik-view-config.json", edited.dump());
    config c;
    ASSERT_TRUE(sorvik::common::config::load(folder.path(), "sorvik-view", true, c));
    // The file is checked as well as the object: 250.9 becomes 250 in both, so the file agrees
    // with the value in use.
    const json rewritten = json::parse(folder.read("sorvik-view-config.json"));
    EXPECT_FALSE(rewritten["ui"].contains("extra"));
    EXPECT_EQ(rewritten["connection"]["port"], 11395);
    EXPECT_EQ(rewritten["connection"]["probe_timeout"], 250);
    EXPECT_EQ(c.probe_timeout, milliseconds(250));
}

}  // namespace
