#include "sorvik/common/string.hpp"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sorvik/test_support/log_capture.hpp"

namespace {

namespace ss = sorvik::common::string;
using sorvik::test_support::log_capture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(StringHelpers, PrefixSuffixContains) {
    EXPECT_TRUE(ss::starts_with("", ""));
    EXPECT_TRUE(ss::ends_with("", ""));
    EXPECT_TRUE(ss::starts_with("abc", "ab"));
    EXPECT_FALSE(ss::starts_with("ab", "abc"));
    EXPECT_FALSE(ss::ends_with("bc", "abc"));
    EXPECT_TRUE(ss::ends_with("abc", "bc"));
    EXPECT_TRUE(ss::contains("abc", ""));
    EXPECT_TRUE(ss::contains("abc", "b"));
    EXPECT_FALSE(ss::contains("ab", "abc"));
    EXPECT_TRUE(ss::contains(std::string("a\0b", 3), std::string("\0", 1)));
}

TEST(StringHelpers, CharacterTests) {
    EXPECT_EQ(ss::to_lower("\xC3\x84"
                           "BC"),
              "\xC3\x84"
              "bc");
    EXPECT_EQ(ss::to_lower("MiXeD-09"), "mixed-09");
    EXPECT_TRUE(ss::is_alpha_at("A1", 0));
    EXPECT_FALSE(ss::is_alpha_at("A1", 1));
    EXPECT_FALSE(ss::is_alpha_at("A1", 2));
    EXPECT_FALSE(ss::is_alpha_at("\xC3\x84", 0));
    EXPECT_FALSE(ss::is_digits(""));
    EXPECT_TRUE(ss::is_digits("0123"));
    EXPECT_FALSE(ss::is_digits("12a"));
}

TEST(StringHelpers, Nuls) {
    std::string text("a\0b\0\0c", 6);
    EXPECT_EQ(ss::without_nuls(text), "abc");
    EXPECT_EQ(text.size(), 6u);
    ss::strip_nuls(text);
    EXPECT_EQ(text, "abc");
}

TEST(StringHelpers, RemoveSuffix) {
    EXPECT_EQ(ss::remove_suffix("file.json", ".json"), "file");
    EXPECT_EQ(ss::remove_suffix("file.json", ""), "file.json");
    EXPECT_EQ(ss::remove_suffix("json", ".json"), "json");
    EXPECT_EQ(ss::remove_suffix("a.x.x", ".x"), "a.x");
}

TEST(StringHelpers, Split) {
    EXPECT_THAT(ss::split("a,,b,", ","), ElementsAre("a", "b"));
    EXPECT_THAT(ss::split("a,,b,", ",", true), ElementsAre("a", "", "b", ""));
    EXPECT_THAT(ss::split(",", ","), IsEmpty());
    EXPECT_THAT(ss::split(",", ",", true), ElementsAre("", ""));
    EXPECT_THAT(ss::split("abc", ","), ElementsAre("abc"));
    EXPECT_THAT(ss::split("abc", ",", true), ElementsAre("abc"));
    EXPECT_THAT(ss::split("a", ""), ElementsAre("a"));
    EXPECT_THAT(ss::split("", ",", true), IsEmpty());
    EXPECT_THAT(ss::split("a//b", "//", true), ElementsAre("a", "b"));
    EXPECT_THAT(ss::split("/a//b/", "/"), ElementsAre("a", "b"));
}

TEST(StringHelpers, Join) {
    EXPECT_EQ(ss::join({}, ";", true), "");
    EXPECT_EQ(ss::join({"x"}, ";", true), "x;");
    EXPECT_EQ(ss::join({"a", "b"}, "\r\n", true), "a\r\nb\r\n");
    EXPECT_EQ(ss::join_from({"a", "b", "c"}, "-", 1), "b-c");
    EXPECT_EQ(ss::join_from({"a", "b", "c"}, "-", 3, true), "");
    EXPECT_EQ(ss::join_from({"a", "b", "c"}, "-", 0), "a-b-c");
}

TEST(StringHelpers, StemAndProgramName) {
    EXPECT_EQ(ss::stem("C:/a/b/run.tar.gz", true), "C:/a/b/run.tar");
    EXPECT_EQ(ss::stem("C:/a/b/run.tar.gz", false), "run.tar");
    EXPECT_EQ(ss::stem("run", false), "run");
    EXPECT_EQ(ss::stem(".profile", false), ".profile");
    EXPECT_EQ(ss::stem("dir.d/file", true), "dir.d/file");
    EXPECT_EQ(ss::stem("name.", false), "name");
    EXPECT_EQ(ss::stem("a/..", false), "..");
    EXPECT_EQ(ss::program_name("C:\\Tools\\viewer.exe"), "viewer");
    EXPECT_EQ(ss::program_name("/usr/bin/sorvik_view"), "sorvik_view");
    EXPECT_EQ(ss::program_name("viewer"), "viewer");
    EXPECT_EQ(ss::program_name(""), "");
    EXPECT_EQ(ss::program_name(nullptr), "");
}

TEST(StringHelpers, Utf16le) {
    const std::uint8_t ae[] = {0x41, 0x00, 0xE9, 0x00};
    EXPECT_EQ(ss::utf16le_to_utf8(ae, 4), "A\xC3\xA9");
    const std::uint8_t with_nul[] = {0x41, 0x00, 0x00, 0x00};
    EXPECT_EQ(ss::utf16le_to_utf8(with_nul, 4), std::string("A\0", 2));
    const std::uint8_t pair[] = {0x3D, 0xD8, 0x00, 0xDE};  // U+1F600
    EXPECT_EQ(ss::utf16le_to_utf8(pair, 4), "\xF0\x9F\x98\x80");
    {
        log_capture capture;
        EXPECT_EQ(ss::utf16le_to_utf8(ae, 0), "");
        EXPECT_TRUE(capture.lines().empty());
        EXPECT_EQ(ss::utf16le_to_utf8(ae, 3), "");
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.lines()[0].level, 4);
        EXPECT_EQ(capture.messages()[0], "Invalid utf16le data. The size(3) must be even.");
    }
    for (const std::string& bad :
         {std::string("\x00\xD8", 2), std::string("\x00\xDC\x41\x00", 4), std::string("\x00\xD8\x41\x00", 4)}) {
        log_capture capture;
        EXPECT_EQ(ss::utf16le_to_utf8(bad), "");
        EXPECT_THAT(capture.messages(), ElementsAre("Failed to convert UTF-16LE to UTF-8: bad conversion"));
    }
}

TEST(StringHelpers, Uuid) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string id = ss::make_uuid();
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[8], '-');
        EXPECT_EQ(id[13], '-');
        EXPECT_EQ(id[18], '-');
        EXPECT_EQ(id[23], '-');
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
