/*
 * Pins down the sj helpers over nlohmann::json: reading and writing files, typed getters with
 * fallbacks, kind checks, patches, erasing paths and escaping pointer tokens. A test builds a
 * small document, calls a helper and compares the result, and where reporting matters it also
 * compares the captured log lines. A log_capture sits in its own inner block, so the lines counted
 * come from the calls in that block alone. File tests work inside their own temp_folder. Failure
 * shows as a false result or as the caller's fallback, and several tests check that the old value
 * or old file survives it.
 */
#include "sorvik/common/json.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sorvik/test_support/log_capture.hpp"
#include "sorvik/test_support/temp_folder.hpp"

namespace {

using nlohmann::json;
using sorvik::common::log_policy;
using sorvik::test_support::log_capture;
using sorvik::test_support::temp_folder;
namespace sj = sorvik::common::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---------------------------------------------------------------- files

TEST(JsonReadFile, MissingFileFollowsPolicy) {
    temp_folder dir;
    const auto missing = dir.path() / "missing.json";
    // Starts with a value no failed read would produce, so that clearing or replacing it shows in
    // the comparison at the end, after three failed reads.
    json out = 5;
    {
        log_capture capture;
        // This policy silences the missing file only; a file that exists but does not parse is
        // still logged under it, as the next test shows.
        EXPECT_FALSE(sj::read_file(missing, out, log_policy::unless_missing));
        EXPECT_TRUE(capture.lines().empty());
    }
    {
        log_capture capture;
        EXPECT_FALSE(sj::read_file(missing, out, log_policy::always));
        EXPECT_EQ(capture.count_containing("unable to read json file"), 1u);
        EXPECT_EQ(capture.count_containing("failed to read file("), 1u);
    }
    {
        log_capture capture;
        // Passes a std::string instead of a path, so that this way of naming the file is compiled
        // and run too.
        EXPECT_FALSE(sj::read_file(missing.string(), out, log_policy::never));
        EXPECT_TRUE(capture.lines().empty());
    }
    EXPECT_EQ(out, 5);
}

TEST(JsonReadFile, InvalidContentKeepsOutput) {
    temp_folder dir;
    // Four ways to fail: no content, a comment (not accepted as JSON here), a member without a
    // value, and an array that never closes.
    for (const std::string content : {"", "{\"a\": 1 // comment\n}", "{\"a\": }", "[1, 2"}) {
        dir.write("bad.json", content);
        // Made anew for each content, so one round cannot hide a change made by another.
        json out = {{"keep", true}};
        {
            log_capture capture;
            EXPECT_FALSE(sj::read_file(dir.path() / "bad.json", out, log_policy::unless_missing)) << content;
            EXPECT_EQ(capture.count_containing("failed to parse json from file("), 1u) << content;
        }
        {
            log_capture capture;
            EXPECT_FALSE(sj::read_file(dir.path() / "bad.json", out, log_policy::never));
            EXPECT_TRUE(capture.lines().empty());
        }
        EXPECT_EQ(out, (json{{"keep", true}}));
    }
}

// A file cut short (a write stopped by a full disk or a crash) is told from
// one that is not JSON where it goes wrong, whatever kind of value the cut
// lands in; each says what a person can act on.
TEST(JsonReadFile, SaysWhyAFileGivesNoDocument) {
    using kind = sj::read_failure::kind;
    // The expected return value is not stored: it follows from what, as only kind::none means that
    // the read succeeds.
    struct row {
        std::string text;
        kind what;
        std::string detail;
    };
    // Columns count from 1 and point at the first character that cannot stand there. In {"a": 1}}
    // the first brace closes the object at column 8, so the extra one is at column 9. The NUL row
    // gives its length because a plain literal would end at the first NUL. The 300 brackets are
    // balanced, so nothing but their depth can be refused.
    const std::vector<row> rows = {
        {"", kind::empty, ""},
        {" \n\t", kind::empty, ""},
        {"{\"a\": 12", kind::cut, ""},
        {"{\"a\": \"/tmp/t", kind::cut, ""},
        {"{\"a\": tr", kind::cut, ""},
        {"{\"a\": 1,", kind::cut, ""},
        {"{\"a\": {\"b\": [1, 2", kind::cut, ""},
        {"{\"a\": 1e", kind::cut, ""},
        {"{\"a\": 1}}", kind::invalid, "line 1, column 9"},
        {"{\n  \"a\": 1,\n  \"b\" 2\n}", kind::invalid, "line 3, column 7"},
        {std::string(3, '\0'), kind::invalid, "line 1, column 1"},
        {std::string(300, '[') + std::string(300, ']'), kind::too_deep, ""},
        {"{\"a\": 1}", kind::none, ""},
    };
    temp_folder dir;
    for (const row& r : rows) {
        dir.write("file.json", r.text);
        json out;
        // Filled with wrong values on purpose: a successful read must reset both fields too, as
        // the last row expects kind::none and an empty detail.
        sj::read_failure failure{kind::unreadable, "stale"};
        EXPECT_EQ(sj::read_file(dir.path() / "file.json", out, log_policy::never, failure), r.what == kind::none)
            << r.text;
        EXPECT_EQ(failure.what, r.what) << r.text;
        EXPECT_EQ(failure.detail, r.detail) << r.text;
    }
    json out;
    sj::read_failure failure;
    EXPECT_FALSE(sj::read_file(dir.path() / "missing.json", out, log_policy::never, failure));
    EXPECT_EQ(failure.what, kind::unreadable);
    EXPECT_EQ(failure.detail, "No such file or directory");
    // A folder exists but cannot be read as a file. The failure object still holds the missing
    // file's detail, so this also checks that the text is replaced.
    EXPECT_FALSE(sj::read_file(dir.path(), out, log_policy::never, failure));
    EXPECT_EQ(failure.what, kind::unreadable);
    EXPECT_EQ(failure.detail, "not a regular file");
}

TEST(JsonReadFile, ReadsDocument) {
    temp_folder dir;
    dir.write("ok.json", "{\"b\": [1, 2.5, \"x\"], \"a\": {\"n\": null}}");
    json out;
    EXPECT_TRUE(sj::read_file((dir.path() / "ok.json").c_str(), out));
    // The members stand in another order than in the file; objects compare by key and value, so
    // order does not matter.
    EXPECT_EQ(out, json::parse(R"({"a": {"n": null}, "b": [1, 2.5, "x"]})"));
}

TEST(JsonWriteFile, SortedIndentedUtf8) {
    temp_folder dir;
    // Keys are given out of order because the output must come out sorted; the degree sign checks
    // text beyond ASCII.
    json doc = {{"b", 1}, {"a", json::array({true})}, {"u", "Grad °C"}};
    ASSERT_TRUE(sj::write_file(dir.path() / "out.json", doc));
    EXPECT_EQ(dir.read("out.json"), "{\n    \"a\": [\n        true\n    ],\n    \"b\": 1,\n    \"u\": \"Grad °C\"\n}");
    ASSERT_TRUE(sj::write_file(dir.path() / "empty.json", json::object()));
    EXPECT_EQ(dir.read("empty.json"), "{}");
}

TEST(JsonWriteFile, InvalidUtf8LeavesFileUntouched) {
    temp_folder dir;
    dir.write("out.json", "old");
    // The byte 0xFF never occurs in UTF-8, so the document cannot be serialised. The literal is
    // split because a hex escape takes every hex digit that follows, and the b would otherwise
    // become part of the number.
    json doc = {{"bad", std::string("a\xFF"
                                    "b")}};
    {
        log_capture capture;
        EXPECT_FALSE(sj::write_file(dir.path() / "out.json", doc));
        EXPECT_EQ(capture.count_containing("failed to write json to file("), 1u);
    }
    {
        log_capture capture;
        // The third argument silences the message but does not change the result.
        EXPECT_FALSE(sj::write_file(dir.path() / "out.json", doc, true));
        EXPECT_TRUE(capture.lines().empty());
    }
    EXPECT_EQ(dir.read("out.json"), "old");
}

TEST(JsonWriteFile, FailedWriteKeepsOldFileAndLeavesNoTemporary) {
    temp_folder dir;
    {
        log_capture capture;
        // The parent folders do not exist; the write must fail instead of making them.
        EXPECT_FALSE(sj::write_file(dir.path() / "no" / "such" / "dir.json", json::object()));
        EXPECT_EQ(capture.count_containing("failed to write to file("), 1u);
        EXPECT_EQ(capture.count_containing("unable to write json file"), 1u);
    }
    // A folder in the file's place cannot be replaced; nothing stays behind.
    std::filesystem::create_directories(dir.path() / "taken.json");
    {
        log_capture capture;
        EXPECT_FALSE(sj::write_file(dir.path() / "taken.json", json::object(), true));
        EXPECT_TRUE(capture.lines().empty());
    }
    // Only the folder taken.json may be left. A forgotten temporary file, or a folder made by the
    // first failed write, would raise the count to 2.
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

// ---------------------------------------------------------------- getters

TEST(JsonNumberOr, Uint32Table) {
    // The value's stored type picks the conversion: -1 is a signed integer, the ull values are
    // unsigned, and those with a fraction or exponent are doubles.
    json doc = {{"neg", -1},    {"frac", 3.9},     {"big", 4294967296ull}, {"bool", true},   {"text", "5"},
                {"huge", 1e30}, {"negfrac", -3.9}, {"max", 4294967295ull}, {"negbig", -1e19}};
    // Integers wrap modulo 2^32, so -1 becomes 4294967295 and, below, 4294967296 becomes 0. Being
    // out of range does not bring in the fallback 7.
    EXPECT_EQ(sj::number_or<std::uint32_t>(doc, "/neg", 7), 4294967295u);
    EXPECT_EQ(sj::number_or<std::uint32_t>(doc, "/frac", 7), 3u);
    EXPECT_EQ(sj::number_or<std::uint32_t>(doc, "/big", 7), 0u);
    EXPECT_EQ(sj::number_or<std::uint32_t>(doc, "/max", 7), 4294967295u);
    // A boolean or a string is not converted, not even the text "5"; both give the fallback.
    EXPECT_EQ(sj::number_or<std::uint32_t>(doc, "/bool", 7), 7u);
    EXPECT_EQ(sj::number_or<std::uint32_t>(doc, "/text", 7), 7u);
    // Doubles beyond the signed 64-bit range give 0 here, which matches the low 32 bits of -2^63,
    // the result that the next test expects for 64 bits.
    EXPECT_EQ(sj::number_or<std::uint32_t>(doc, "/huge", 7), 0u);
    EXPECT_EQ(sj::number_or<std::uint32_t>(doc, "/negbig", 7), 0u);
    // The fraction is cut first, then the value wraps: -3.9 becomes -3, and 2^32 - 3 is
    // 4294967293.
    EXPECT_EQ(sj::number_or<std::uint32_t>(doc, "/negfrac", 7), 4294967293u);
    {
        log_capture capture;
        EXPECT_EQ(sj::number_or<std::uint32_t>(doc, "/missing", 7), 7u);
        EXPECT_TRUE(capture.lines().empty());
    }
    {
        log_capture capture;
        // Without a leading slash this is no JSON pointer. The caller still gets the fallback, but
        // unlike a missing path it leaves one log line.
        EXPECT_EQ(sj::number_or<std::uint32_t>(doc, "a/b", 7), 7u);
        EXPECT_EQ(capture.count_containing("failed to parse json_pointer with error: ("), 1u);
        EXPECT_EQ(capture.lines().size(), 1u);
    }
}

TEST(JsonNumberOr, OutOfRangeConversionsAreExact) {
    // 2^63 is a power of two, so a double holds it exactly; it is the first value above the
    // int64_t range.
    const double two_63 = 9223372036854775808.0;
    json doc = {{"u64max", 18446744073709551615ull},
                {"e19", 1e19},
                {"negbig", -1e19},
                {"m15", -1.5},
                {"m05", -0.5},
                {"e20", 1e20},
                {"neg2_63", -two_63},
                {"two_63", two_63},
                {"i32over", 2147483648.0},
                {"i32edge", -2147483648.9},
                {"i32under", -2147483649.0},
                {"int_neg", -5},
                {"nan", std::numeric_limits<double>::quiet_NaN()},
                {"inf", std::numeric_limits<double>::infinity()}};
    // signed 64
    EXPECT_EQ(sj::number_or<std::int64_t>(doc, "/u64max", 0), -1);
    // A double above or below the range gives the minimum, -2^63, whichever side it missed on. For
    // neg2_63 the same number is simply the exact value.
    EXPECT_EQ(sj::number_or<std::int64_t>(doc, "/e19", 0), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(sj::number_or<std::int64_t>(doc, "/negbig", 0), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(sj::number_or<std::int64_t>(doc, "/two_63", 0), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(sj::number_or<std::int64_t>(doc, "/neg2_63", 0), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(sj::number_or<std::int64_t>(doc, "/m15", 0), -1);
    // The fallback is 3, so this result shows that NaN counts as a number that was found and not
    // as a missing one.
    EXPECT_EQ(sj::number_or<std::int64_t>(doc, "/nan", 3), std::numeric_limits<std::int64_t>::min());
    // unsigned 64
    EXPECT_EQ(sj::number_or<std::uint64_t>(doc, "/m15", 0), 18446744073709551615ull);
    // -0.5 is cut to 0; the fallback 9 keeps that apart from a value that was not found.
    EXPECT_EQ(sj::number_or<std::uint64_t>(doc, "/m05", 9), 0u);
    // 1e20 lies above 2^64 and gives 2^63. By contrast, 1e19 on the next line lies between 2^63
    // and 2^64 and is kept exactly.
    EXPECT_EQ(sj::number_or<std::uint64_t>(doc, "/e20", 0), 9223372036854775808ull);
    EXPECT_EQ(sj::number_or<std::uint64_t>(doc, "/e19", 0), 10000000000000000000ull);
    // Negative doubles pass through the signed value and then wrap: -2^63 becomes 2^64 - 2^63,
    // which is 2^63. -1e19 is below the signed range, becomes -2^63 first and so ends at the same
    // number.
    EXPECT_EQ(sj::number_or<std::uint64_t>(doc, "/neg2_63", 0), 9223372036854775808ull);
    EXPECT_EQ(sj::number_or<std::uint64_t>(doc, "/negbig", 0), 9223372036854775808ull);
    // A stored integer wraps modulo 2^64: 2^64 - 5 ends in 611.
    EXPECT_EQ(sj::number_or<std::uint64_t>(doc, "/int_neg", 0), 18446744073709551611ull);
    EXPECT_EQ(sj::number_or<std::uint64_t>(doc, "/inf", 0), 9223372036854775808ull);
    // signed 32
    EXPECT_EQ(sj::number_or<std::int32_t>(doc, "/i32over", 0), std::numeric_limits<std::int32_t>::min());
    // The range is judged after the fraction is cut: -2147483648.9 becomes -2147483648 and still
    // fits. The next row is one lower and does not fit, yet gives the same minimum.
    EXPECT_EQ(sj::number_or<std::int32_t>(doc, "/i32edge", 0), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(sj::number_or<std::int32_t>(doc, "/i32under", 0), std::numeric_limits<std::int32_t>::min());
    // An integer keeps its low 32 bits, all ones here, hence -1. A double of that size would give
    // the minimum instead.
    EXPECT_EQ(sj::number_or<std::int32_t>(doc, "/u64max", 0), -1);
    EXPECT_EQ(sj::number_or<std::int32_t>(doc, "/m15", 0), -1);
    EXPECT_EQ(sj::number_or<std::int32_t>(doc, "/nan", 0), std::numeric_limits<std::int32_t>::min());
    // unsigned 32
    EXPECT_EQ(sj::number_or<std::uint32_t>(doc, "/two_63", 1), 0u);
    EXPECT_EQ(sj::number_or<std::uint32_t>(doc, "/neg2_63", 1), 0u);
    EXPECT_EQ(sj::number_or<std::uint32_t>(doc, "/nan", 1), 0u);
    // double
    EXPECT_EQ(sj::number_or<double>(doc, "/u64max", 0.0), 18446744073709551616.0);
    EXPECT_EQ(sj::number_or<double>(doc, "/int_neg", 0.0), -5.0);
    EXPECT_EQ(sj::number_or<double>(doc, "/m15", 0.0), -1.5);
    // smaller types follow the 32-bit rules
    EXPECT_EQ(sj::number_or<std::uint8_t>(doc, "/int_neg", 0), 251);
    // The minimum is that of the requested type, -32768. Taking the low 16 bits of the 32-bit
    // minimum would give 0.
    EXPECT_EQ(sj::number_or<std::int16_t>(doc, "/i32over", 0), std::numeric_limits<std::int16_t>::min());
    // 1e20 is within the range of float, whose largest value is about 3.4e38; 1e300 on the next
    // line is not and becomes infinity.
    EXPECT_TRUE(std::isinf(sj::number_or<float>(doc, "/e20", 0.0f)) == false);
    EXPECT_TRUE(std::isinf(sj::number_or<float>(json{{"x", 1e300}}, "/x", 0.0f)));
}

TEST(JsonGetters, KindsAndFallbacks) {
    // nlohmann turns a brace list into an object when each element is a pair that starts with a
    // string, and into an array otherwise. So "o" holds an object and "a" holds the array [1, 2].
    json doc = {{"n", 1}, {"b", true}, {"s", "text"}, {"z", nullptr}, {"o", {{"k", 1}}}, {"a", {1, 2}}};
    EXPECT_TRUE(sj::boolean_or(doc, "/b", false));
    // The number 1 is not taken as true.
    EXPECT_FALSE(sj::boolean_or(doc, "/n", false));
    EXPECT_EQ(sj::string_or(doc, "/s", "fb"), "text");
    // A null that is present is treated like any other wrong kind: the fallback is returned.
    EXPECT_EQ(sj::string_or(doc, "/z", "fb"), "fb");
    // The empty pointer names the whole document, which is an object here: no string, but a valid
    // result for object_or below.
    EXPECT_EQ(sj::string_or(doc, "", "fb"), "fb");
    EXPECT_EQ(sj::object_or(doc, "/o", json::object()), (json{{"k", 1}}));
    EXPECT_EQ(sj::object_or(doc, "/a", json{{"f", 1}}), (json{{"f", 1}}));
    EXPECT_EQ(sj::object_or(doc, "", json::object()), doc);
    EXPECT_EQ(sj::array_or(doc, "/a", json::array()), (json{1, 2}));
    EXPECT_EQ(sj::array_or(doc, "/o", json::array()), json::array());
    EXPECT_EQ(sj::number_or<int>(doc, "/a/1", 0), 2);
}

TEST(JsonGetters, ObjectOrReturnsDeepCopy) {
    json doc = {{"o", {{"inner", {{"k", 1}}}}}};
    json copy = sj::object_or(doc, "/o", json::object());
    // Changes a member two levels down, since a copy that shared its inner objects would pass a
    // test at the top level only.
    copy["inner"]["k"] = 2;
    EXPECT_EQ(doc["o"]["inner"]["k"], 1);
}

TEST(JsonGetters, StringListOr) {
    json doc = {{"empty", json::array()}, {"mixed", {"a", 1}}, {"obj", {{"x", "a"}}}, {"ok", {"a", "b"}}};
    const std::vector<std::string> fb{"fallback"};
    // An empty array is a valid list and must not be replaced by the fallback.
    EXPECT_TRUE(sj::string_list_or(doc, "/empty", fb).empty());
    // One element of another kind rejects the whole list; the strings in it are not returned on
    // their own.
    EXPECT_EQ(sj::string_list_or(doc, "/mixed", fb), fb);
    EXPECT_EQ(sj::string_list_or(doc, "/obj", fb), fb);
    EXPECT_EQ(sj::string_list_or(doc, "/missing", fb), fb);
    EXPECT_THAT(sj::string_list_or(doc, "/ok", fb), ElementsAre("a", "b"));
}

// ---------------------------------------------------------------- checks

TEST(JsonChecks, KindChecks) {
    json doc = {{"a", 1}, {"b", true}, {"n", nullptr}, {"f", 2.5}, {"u", 3u}};
    // With no paths there is nothing to fail, so the check holds.
    EXPECT_TRUE(sj::is_number(doc, {}));
    EXPECT_TRUE(sj::is_number(doc, {"/a", "/f", "/u"}));
    EXPECT_FALSE(sj::is_number(doc, {"/a", "/c"}));
    // The third argument lets a missing path pass. A path that exists must still have the right
    // kind.
    EXPECT_TRUE(sj::is_number(doc, {"/a", "/c"}, true));
    EXPECT_FALSE(sj::is_number(doc, {"/b"}));
    EXPECT_FALSE(sj::is_boolean(doc, {"/a"}));
    EXPECT_TRUE(sj::is_null(doc, {"/n"}));
    // Missing and null are different things: without the flag, a path that is not there does not
    // count as null.
    EXPECT_FALSE(sj::is_null(doc, {"/missing"}));
    EXPECT_TRUE(sj::is_null(doc, {"/missing"}, true));
    EXPECT_TRUE(sj::is_object(doc, {""}));
    // The path steps into the number 1, where nothing can be found; the result is false and no
    // exception leaves the call.
    EXPECT_FALSE(sj::is_string(doc, {"/a/b"}));
}

TEST(JsonChecks, MalformedPointerLogsOnceAndWalkStopsAtFirstFailure) {
    json doc = {{"a", 1}};
    {
        log_capture capture;
        // The malformed pointer comes first and ends the walk, hence exactly one line.
        EXPECT_FALSE(sj::is_number(doc, {"x", "/a"}));
        EXPECT_EQ(capture.count_containing("failed to parse json_pointer with error: ("), 1u);
        EXPECT_EQ(capture.lines().size(), 1u);
    }
    {
        log_capture capture;
        // The missing /c already fails the check, so the malformed "x" behind it is not parsed and
        // nothing is logged.
        EXPECT_FALSE(sj::is_number(doc, {"/c", "x"}));
        EXPECT_TRUE(capture.lines().empty());
    }
    {
        log_capture capture;
        // In a JSON pointer ~ must be followed by 0 or 1, so /~2 is malformed. The walk gets that
        // far because /a exists.
        EXPECT_FALSE(sj::contains_all(doc, {"/a", "/~2"}));
        EXPECT_EQ(capture.count_containing("failed to parse json_pointer"), 1u);
    }
}

TEST(JsonChecks, ContainsAllArrayIndices) {
    json doc = {{"arr", {1, 2}}};
    EXPECT_TRUE(sj::contains_all(doc, {}));
    EXPECT_TRUE(sj::contains_all(doc, {"/arr/1", "/arr", ""}));
    // Valid indices of [1, 2] are 0 and 1.
    EXPECT_FALSE(sj::contains_all(doc, {"/arr/2"}));
    // In a JSON pointer "-" means the place after the last element, where nothing exists yet.
    EXPECT_FALSE(sj::contains_all(doc, {"/arr/-"}));
    // Array indices may not have leading zeros, so 01 does not stand for 1.
    EXPECT_FALSE(sj::contains_all(doc, {"/arr/01"}));
    EXPECT_FALSE(sj::contains_all(doc, {"/arr/1/x"}));
}

TEST(JsonChecks, IsStringList) {
    json doc = {{"e", json::array()}, {"m", {"a", 1}}, {"o", {{"k", "v"}}}, {"s", {"a"}}};
    EXPECT_TRUE(sj::is_string_list(doc, {}));
    EXPECT_TRUE(sj::is_string_list(doc, {"/e", "/s"}));
    EXPECT_FALSE(sj::is_string_list(doc, {"/m"}));
    // An object is not a list, even when all its values are strings.
    EXPECT_FALSE(sj::is_string_list(doc, {"/o"}));
}

TEST(JsonChecks, IsMatchingReportsEveryFailure) {
    json doc = {{"b", true}, {"s", "x"}, {"n", 1}, {"o", json::object()}, {"a", json::array()}, {"z", nullptr}};
    // The six lists are, in order, paths that must be boolean, string, number, object, array and
    // null.
    EXPECT_TRUE(sj::is_matching(doc, {}, {}, {}, {}, {}, {}));
    EXPECT_TRUE(sj::is_matching(doc, {"/b"}, {"/s"}, {"/n"}, {"/o"}, {"/a"}, {"/z"}));
    {
        log_capture capture;
        // Unlike the single checks, this one goes on after a failure and reports every path, in
        // the order of the lists.
        EXPECT_FALSE(sj::is_matching(doc, {"/s", "/n"}, {}, {}, {}, {}, {"/b"}));
        EXPECT_THAT(capture.messages(), ElementsAre("is_matching: path '/s' failed boolean check",
                                                    "is_matching: path '/n' failed boolean check",
                                                    "is_matching: path '/b' failed null check"));
    }
    {
        log_capture capture;
        // Of the two trailing flags, the first accepts missing paths and the second suppresses the
        // is_matching lines.
        EXPECT_FALSE(sj::is_matching(doc, {"/s", "/n"}, {}, {}, {}, {}, {"/b"}, false, true));
        EXPECT_TRUE(capture.lines().empty());
    }
    {
        log_capture capture;
        EXPECT_TRUE(sj::is_matching(doc, {"/missing"}, {}, {}, {}, {}, {}, true, true));
        EXPECT_FALSE(sj::is_matching(doc, {}, {"bad"}, {}, {}, {}, {}, false, true));
        // A malformed pointer is reported by the check itself, even when quiet.
        EXPECT_EQ(capture.count_containing("failed to parse json_pointer"), 1u);
        EXPECT_EQ(capture.lines().size(), 1u);
    }
    {
        log_capture capture;
        EXPECT_FALSE(sj::is_matching(doc, {}, {"/n"}, {"/s"}, {"/a"}, {"/o"}, {}));
        EXPECT_THAT(
            capture.messages(),
            ElementsAre("is_matching: path '/n' failed string check", "is_matching: path '/s' failed number check",
                        "is_matching: path '/a' failed object check", "is_matching: path '/o' failed array check"));
    }
}

// ---------------------------------------------------------------- patches

TEST(JsonPatch, AppliesCompletelyOrNotAtAll) {
    const json target = {{"a", 1}, {"list", {1, 2}}};
    {
        log_capture capture;
        EXPECT_EQ(sj::apply_patch(target, json::object()), target);
        EXPECT_THAT(capture.messages(), ElementsAre("patch must be an array"));
    }
    {
        log_capture capture;
        // The first operation works on its own and the second fails. Getting the target back
        // unchanged shows that the added /b is not kept.
        const json patch = json::parse(R"([{"op":"add","path":"/b","value":2},{"op":"remove","path":"/missing"}])");
        EXPECT_EQ(sj::apply_patch(target, patch), target);
        EXPECT_EQ(capture.count_containing("failed to apply json patch with out of range error: ("), 1u);
    }
    {
        log_capture capture;
        // A failed "test" operation has no message of its own and ends in the general one.
        const json patch = json::parse(R"([{"op":"test","path":"/a","value":2}])");
        EXPECT_EQ(sj::apply_patch(target, patch), target);
        EXPECT_THAT(capture.messages(), ElementsAre("an unexpected exception was thrown while applying json patch"));
    }
    {
        log_capture capture;
        // No op, an unknown op, an element that is not an object, and a path without a leading
        // slash: four patches, one parse error line each.
        for (const char* bad : {R"([{"path":"/a"}])", R"([{"op":"jump","path":"/a"}])", R"([1])",
                                R"([{"op":"add","path":"a","value":1}])"}) {
            EXPECT_EQ(sj::apply_patch(target, json::parse(bad)), target) << bad;
        }
        EXPECT_EQ(capture.count_containing("failed to apply json patch with parse error: ("), 4u);
    }
    {
        log_capture capture;
        // An empty patch is valid and changes nothing, so it logs nothing. The next call is wrong
        // in kind and stays silent only because of its third argument.
        EXPECT_EQ(sj::apply_patch(target, json::array()), target);
        EXPECT_EQ(sj::apply_patch(target, json::object(), true), target);
        EXPECT_TRUE(capture.lines().empty());
    }
    // Operations run in order: /a becomes 5, "-" appends 3 to the list, and the copy then takes
    // the new /a, so c is 5 and not 1.
    const json patch = json::parse(
        R"([{"op":"replace","path":"/a","value":5},{"op":"add","path":"/list/-","value":3},{"op":"copy","from":"/a","path":"/c"}])");
    EXPECT_EQ(sj::apply_patch(target, patch), (json{{"a", 5}, {"c", 5}, {"list", {1, 2, 3}}}));
    EXPECT_EQ(target, (json{{"a", 1}, {"list", {1, 2}}}));
}

// ---------------------------------------------------------------- erasure

TEST(JsonErase, Paths) {
    // Holds both "a~1b" and "a/b" as members, because ~1 is the pointer escape for a slash and the
    // two are easily mixed up.
    const json base = {{"a", {{"b", 1}, {"c", 2}}}, {"arr", {1, 2}}, {"a~1b", 1}, {"a/b", {{"c", 1}, {"d", 2}}}};
    {
        json doc = base;
        sj::erase_paths(doc, {"/a/b"});
        EXPECT_EQ(doc["a"], (json{{"c", 2}}));
    }
    {
        json doc = base;
        // erase_paths also accepts a path without the leading slash, which the getters and checks
        // report as malformed.
        sj::erase_paths(doc, {"a/b"});
        EXPECT_EQ(doc["a"], (json{{"c", 2}}));
    }
    {
        json doc = base;
        log_capture capture;
        // The parent exists and only the last key is missing: there is nothing to erase, and that
        // is not reported.
        sj::erase_paths(doc, {"/a/x"});
        EXPECT_EQ(doc, base);
        EXPECT_TRUE(capture.lines().empty());
    }
    {
        json doc = base;
        log_capture capture;
        // Members are erased from objects only: /x does not exist and /arr is an array, so even
        // its existing element 0 stays. The last three paths name no key at all.
        sj::erase_paths(doc, {"/x/y", "/arr/0", "/", "//", ""});
        EXPECT_EQ(doc, base);
        EXPECT_THAT(
            capture.messages(),
            ElementsAre("target is not an object, cannot erase key: (/x/y)",
                        "target is not an object, cannot erase key: (/arr/0)", "invalid json pointer for erase: (/)",
                        "invalid json pointer for erase: (//)", "invalid json pointer for erase: ()"));
    }
    {
        json doc = base;
        doc["s"] = "text";
        const json before = doc;
        log_capture capture;
        // The first path steps through a string and the second uses an index with a leading zero.
        // Each gives one line, and neither stops the paths after it.
        sj::erase_paths(doc, {"/s/x/y", "/arr/01/x", "/a/b"});
        EXPECT_EQ(capture.messages()[0], "an unexpected exception was thrown while erasing path");
        EXPECT_EQ(capture.count_containing("failed to parse json_pointer with error: ("), 1u);
        EXPECT_EQ(capture.lines().size(), 2u);
        EXPECT_EQ(doc["a"], (json{{"c", 2}}));  // later paths still handled
    }
    {
        json doc = base;
        // A path of one step removes the member spelled exactly so and leaves "a/b" alone. In the
        // longer path below, the step a~1b leads to the member "a/b", from which c is removed.
        sj::erase_paths(doc, {"/a~1b"});
        EXPECT_FALSE(doc.contains("a~1b"));
        EXPECT_TRUE(doc.contains("a/b"));
        sj::erase_paths(doc, {"/a~1b/c"});
        EXPECT_EQ(doc["a/b"], (json{{"d", 2}}));
    }
    {
        json doc = base;
        log_capture capture;
        // Doubled and trailing slashes are ignored, so /a//b/ erases the same member as /a/b. The
        // last argument silences the two paths that fail.
        sj::erase_paths(doc, {"/", "/x/y", "/a//b/"}, true);
        EXPECT_EQ(doc["a"], (json{{"c", 2}}));
        EXPECT_TRUE(capture.lines().empty());
    }
}

}  // namespace

TEST(JsonPointerToken, EscapesTildeAndSlashSoTheMemberIsFound) {
    // "~0x" and "~1" look escaped already and must be escaped again; otherwise they would be read
    // as "~x" and "/".
    const std::string keys[] = {"plain", "a/b", "~0x", "/", "~", "~1"};
    nlohmann::json document = nlohmann::json::object();
    for (const auto& key : keys) {
        // Each value repeats its key, so a pointer that leads to the wrong member is noticed.
        document[key] = key;
    }
    for (const auto& key : keys) {
        const nlohmann::json::json_pointer pointer("/" + sorvik::common::json::pointer_token(key));
        EXPECT_EQ(document.at(pointer), key) << key;
    }
    // The tilde has to be handled before the slash: the other way round, the ~ of a new ~1 would
    // be escaped again and a/b would become a~01b.
    EXPECT_EQ(sorvik::common::json::pointer_token("a/b~c"), "a~1b~0c");
}
