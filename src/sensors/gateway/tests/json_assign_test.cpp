// Assignment that keeps the target's storage: the result always equals the source.

#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sorvik/gateway/json_assign.hpp>

namespace sorvik::gateway::testing {
namespace {

using json = nlohmann::json;

const json reading = json::parse(R"({"magnitude":1.5,"timestamp":"2024-01-01T00:00:00.000Z","unit":"°C"})");

// Each row starts from a target whose type, keys or length differ from the source in one way,
// since reuse of storage must never let old content show through.
TEST(assign_reusing, result_equals_the_source_whatever_the_shapes) {
    struct row {
        const char* name;
        json target;
        json source;
    };
    // "same count, other keys" has three members on both sides, so comparing sizes alone would
    // wrongly treat the two objects as the same shape.
    const row rows[] = {
        {"same keys, new leaves", reading,
         json::parse(R"({"magnitude":-2,"timestamp":"2024-01-01T00:00:00.050Z","unit":"K"})")},
        {"a member more", reading, json::parse(R"({"error":"x","magnitude":null,"timestamp":"t","unit":"°C"})")},
        {"a member less", reading, json::parse(R"({"magnitude":1,"unit":"°C"})")},
        {"same count, other keys", reading, json::parse(R"({"a":1,"b":2,"c":3})")},
        {"number over string", json("text"), json(3)},
        {"integer over float", json(1.5), json(2)},
        {"unsigned over integer", json(-1), json(7U)},
        {"null over object", reading, json(nullptr)},
        {"object over null", json(nullptr), reading},
        {"arrays of one length", json::array({1, "a", reading}), json::array({2, "bb", json::object()})},
        {"arrays of two lengths", json::array({1, 2}), json::array({1, 2, 3})},
        {"nested objects", json{{"channels", {{"t", {{"value", reading}}}}}},
         json{{"channels", {{"t", {{"value", json::parse(R"({"magnitude":9,"timestamp":"u","unit":"Pa"})")}}}}}}},
        {"longer string", json("a"), json(std::string(100, 'x'))},
        {"empty object over object", reading, json::object()},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        json target = r.target;
        assign_reusing(target, r.source);
        EXPECT_EQ(target, r.source);
        // Comparing numbers with == ignores their type, so 2 equals 2.0. The dump tells them
        // apart: in "integer over float" a kept float would print "2.0" instead of "2".
        EXPECT_EQ(target.dump(), r.source.dump());
    }
}

TEST(assign_reusing, same_shape_keeps_the_string_buffers) {
    json target = reading;
    // The timestamp has 24 characters, more than common std::string implementations store inline,
    // so this points to a heap buffer. The new timestamp is just as long and fits without
    // reallocation.
    const char* before = target["timestamp"].get_ref<const std::string&>().data();
    assign_reusing(target, json::parse(R"({"magnitude":2,"timestamp":"2024-01-01T00:00:00.100Z","unit":"K"})"));
    EXPECT_EQ(target["timestamp"].get_ref<const std::string&>().data(), before);
    EXPECT_EQ(target["timestamp"], "2024-01-01T00:00:00.100Z");
    EXPECT_EQ(target["unit"], "K");
    EXPECT_EQ(target["magnitude"], 2);
}

TEST(assign_reusing, assigning_a_value_to_itself_changes_nothing) {
    json target = reading;
    // Both arguments are the same object, so clearing the target before reading the source would
    // lose the value. The result is compared with the untouched constant.
    assign_reusing(target, target);
    EXPECT_EQ(target, reading);
}

}  // namespace
}  // namespace sorvik::gateway::testing
