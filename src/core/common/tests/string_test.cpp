/*
 * Pins down the edge cases of the string helpers: empty input, embedded NULs, separators at the
 * ends, and UTF-8 characters at a cut. Most tests compare a result with a literal, and those for
 * failing UTF-16 input also capture the log, since the helper answers an error with an empty
 * string and one message. The last test goes further and runs the real logger and JSON reader in a
 * child process, then reads the log file back to see that quoted text stayed on its line.
 */
#include "sorvik/common/string.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sorvik/common/json.hpp"
#include "sorvik/common/log.hpp"
#include "sorvik/test_support/log_capture.hpp"
#include "sorvik/test_support/temp_folder.hpp"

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
    // The explicit lengths keep the NUL in both strings; built from the bare literals they would
    // end at the first NUL and become "a" and "".
    EXPECT_TRUE(ss::contains(std::string("a\0b", 3), std::string("\0", 1)));
}

TEST(StringHelpers, CharacterTests) {
    // The literal is split because a hex escape takes as many hex digits as follow, so B and C
    // would be read as part of \x84. Only ASCII letters change case: the two bytes of the
    // non-ASCII letter come back as they were.
    EXPECT_EQ(ss::to_lower("\xC3\x84"
                           "BC"),
              "\xC3\x84"
              "bc");
    EXPECT_EQ(ss::to_lower("MiXeD-09"), "mixed-09");
    EXPECT_TRUE(ss::is_alpha_at("A1", 0));
    EXPECT_FALSE(ss::is_alpha_at("A1", 1));
    // Index 2 equals the size, one past the last character, and must answer false like a
    // non-letter.
    EXPECT_FALSE(ss::is_alpha_at("A1", 2));
    EXPECT_FALSE(ss::is_alpha_at("\xC3\x84", 0));
    EXPECT_FALSE(ss::is_digits(""));
    EXPECT_TRUE(ss::is_digits("0123"));
    EXPECT_FALSE(ss::is_digits("12a"));
}

TEST(StringHelpers, Nuls) {
    std::string text("a\0b\0\0c", 6);
    EXPECT_EQ(ss::without_nuls(text), "abc");
    // without_nuls returns a copy and leaves its argument at 6 bytes, while strip_nuls below edits
    // the string in place.
    EXPECT_EQ(text.size(), 6u);
    ss::strip_nuls(text);
    EXPECT_EQ(text, "abc");
}

TEST(StringHelpers, RemoveSuffix) {
    EXPECT_EQ(ss::remove_suffix("file.json", ".json"), "file");
    EXPECT_EQ(ss::remove_suffix("file.json", ""), "file.json");
    EXPECT_EQ(ss::remove_suffix("json", ".json"), "json");
    // One suffix is taken off per call, so the earlier ".x" stays.
    EXPECT_EQ(ss::remove_suffix("a.x.x", ".x"), "a.x");
}

TEST(StringHelpers, Split) {
    EXPECT_THAT(ss::split("a,,b,", ","), ElementsAre("a", "b"));
    // With the third argument true, empty pieces are kept, including the one after the last
    // separator: two letters and two gaps give four pieces.
    EXPECT_THAT(ss::split("a,,b,", ",", true), ElementsAre("a", "", "b", ""));
    EXPECT_THAT(ss::split(",", ","), IsEmpty());
    EXPECT_THAT(ss::split(",", ",", true), ElementsAre("", ""));
    EXPECT_THAT(ss::split("abc", ","), ElementsAre("abc"));
    EXPECT_THAT(ss::split("abc", ",", true), ElementsAre("abc"));
    // An empty separator matches nowhere and gives the whole text as one piece.
    EXPECT_THAT(ss::split("a", ""), ElementsAre("a"));
    // Empty text gives no pieces even when empty ones are kept, whereas a lone separator gives
    // two.
    EXPECT_THAT(ss::split("", ",", true), IsEmpty());
    EXPECT_THAT(ss::split("a//b", "//", true), ElementsAre("a", "b"));
    EXPECT_THAT(ss::split("/a//b/", "/"), ElementsAre("a", "b"));
}

TEST(StringHelpers, Join) {
    EXPECT_EQ(ss::join({}, ";", true), "");
    EXPECT_EQ(ss::join({"x"}, ";", true), "x;");
    // The last argument true puts a separator after the final item as well; an empty list still
    // gives an empty string.
    EXPECT_EQ(ss::join({"a", "b"}, "\r\n", true), "a\r\nb\r\n");
    EXPECT_EQ(ss::join_from({"a", "b", "c"}, "-", 1), "b-c");
    // A start index equal to the list's size is allowed and selects nothing, so no trailing
    // separator appears either.
    EXPECT_EQ(ss::join_from({"a", "b", "c"}, "-", 3, true), "");
    EXPECT_EQ(ss::join_from({"a", "b", "c"}, "-", 0), "a-b-c");
}

TEST(StringHelpers, StemAndProgramName) {
    // True keeps the folder part and false drops it. In both cases just the last extension goes,
    // so "run.tar.gz" becomes "run.tar".
    EXPECT_EQ(ss::stem("C:/a/b/run.tar.gz", true), "C:/a/b/run.tar");
    EXPECT_EQ(ss::stem("C:/a/b/run.tar.gz", false), "run.tar");
    EXPECT_EQ(ss::stem("run", false), "run");
    // A leading dot starts a name, not an extension, so the name stays whole.
    EXPECT_EQ(ss::stem(".profile", false), ".profile");
    // The dot belongs to the folder, so it must not be taken for the start of an extension.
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
    // A NUL code unit is converted like any other character, hence the explicit length 2 in the
    // expected string.
    EXPECT_EQ(ss::utf16le_to_utf8(with_nul, 4), std::string("A\0", 2));
    const std::uint8_t pair[] = {0x3D, 0xD8, 0x00, 0xDE};  // U+1F600
    // The units are 0xD83D and 0xDE00: 0x3D * 0x400 + 0x200 + 0x10000 = 0x1F600, which takes four
    // bytes in UTF-8.
    EXPECT_EQ(ss::utf16le_to_utf8(pair, 4), "\xF0\x9F\x98\x80");
    {
        log_capture capture;
        // Zero bytes are valid input and log nothing; the odd size 3 below gives the same empty
        // result but with an error logged.
        EXPECT_EQ(ss::utf16le_to_utf8(ae, 0), "");
        EXPECT_TRUE(capture.lines().empty());
        EXPECT_EQ(ss::utf16le_to_utf8(ae, 3), "");
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.lines()[0].level, 4);
        EXPECT_EQ(capture.messages()[0], "Invalid utf16le data. The size(3) must be even.");
    }
    // Three broken surrogate sequences: a high one at the end, a low one with no high one before
    // it, and a high one followed by a plain letter.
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
        // Index 14 opens the third group and holds the version, 4 for a random UUID; index 19
        // opens the fourth and holds the variant, which limits it to 8, 9, a or b.
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50u);
}

// A text cut by a bound on bytes, with nothing after it to look at: the cut
// goes back to the end of its last whole character, of any length, and
// leaves text that ends on one as it is.
TEST(StringHelpers, WholeUtf8SizeLeavesOutACharacterTheEndCuts) {
    const std::string euro = "\xE2\x82\xAC";
    const std::string smile = "\xF0\x9F\x98\x80";
    const struct {
        std::string text;
        std::size_t size;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"a\xC3\xA9", 3},
        {"a\xC3", 1},
        {"a" + euro, 4},
        {"a" + euro.substr(0, 2), 1},
        {"a" + euro.substr(0, 1), 1},
        {"a" + smile, 5},
        {"a" + smile.substr(0, 3), 1},
        {"a" + smile.substr(0, 1), 1},
        // Bytes that begin no character, or too many that go on one, are
        // not a cut character: left as they are.
        {"a\x80", 2},
        {"a\xFF", 2},
        {"\x80\x80\x80\x80\x80", 5},
    };
    for (const auto& c : cases) {
        // The result is a byte count, not a character count: "a" plus a whole three-byte euro sign
        // gives 4, and with just two of its bytes the count falls back to 1.
        EXPECT_EQ(ss::whole_utf8_size(c.text), c.size) << ss::clip(c.text);
    }
}

// What a log line quotes of outside text: control characters escaped so the
// quote stays on its line, UTF-8 kept, long text cut on a character boundary.
TEST(StringHelpers, ClipEscapesControlCharactersAndKeepsUtf8) {
    struct clip_case {
        std::string text;
        std::size_t limit;
        std::string quoted;
    };
    const std::string nul("a\0b", 3);
    const std::string degree = "\xC2\xB0";
    const std::string units = "21.5 " + degree + "C, 3 \xCE\xBCW/cm\xC2\xB2";  // 21.5 °C, 3 μW/cm²
    // The limit is applied before escaping, so "a\nb\nc" cut at 3 keeps three input bytes although
    // the quote is longer. In "ab" + degree + "C", a limit of 3 falls between the two bytes of the
    // degree sign, so the cut moves back to 2 and 3 of the 5 bytes are reported as left out.
    const clip_case cases[] = {
        {"", 10, ""},
        {"plain text", 100, "plain text"},
        {"SERIAL1\n[2026-01-01 00:00:00.000] [1:1] [error] fake", 4096,
         "SERIAL1\\n[2026-01-01 00:00:00.000] [1:1] [error] fake"},
        {"a\r\nb", 100, "a\\r\\nb"},
        {"col\tcol", 100, "col\\tcol"},
        {nul, 100, "a\\x00b"},
        {"bell\a esc\x1b[31m del\x7f", 100, "bell\\x07 esc\\x1b[31m del\\x7f"},
        {"\x01\x1f ", 100, "\\x01\\x1f "},
        // Backslashes of paths stay as they are.
        {"C:\\data\\run.bin", 100, "C:\\data\\run.bin"},
        // UTF-8 stays: units and names read as typed.
        {units, 100, units},
        // Cut: the limit counts the input's bytes, never inside a character.
        {"abcdef", 3, "abc... (3 more bytes)"},
        {"ab" + degree + "C", 3, "ab... (3 more bytes)"},
        {"a\nb\nc", 3, "a\\nb... (2 more bytes)"},
        {"abc", 3, "abc"},
    };
    for (const clip_case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ss::clip(c.text, c.limit), c.quoted);
    }
    // The default limit: 4 KiB of input.
    const std::string long_text(5000, 'x');
    // 5000 - 4096 = 904 bytes are left out.
    EXPECT_EQ(ss::clip(long_text), std::string(4096, 'x') + "... (904 more bytes)");
    // Every byte value: nothing below 0x20, nor 0x7F, is left in the quote.
    std::string all;
    for (int b = 0; b < 0x80; ++b) all += static_cast<char>(b);
    const std::string quoted = ss::clip(all);
    for (const char ch : quoted) {
        EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20u || ch == 0x7F) << static_cast<int>(ch);
    }
}

// A real log file: a path with a line break of its own (made to look like a
// record of its own), quoted by a warning, still makes one line of the file.
TEST(StringHelpers, ClippedTextKeepsALogLineOneLine) {
    // The threadsafe style starts the test program anew for the child, so the environment, the
    // logger and the exit below do not touch this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    sorvik::test_support::temp_folder dir;
    EXPECT_EXIT(
        {
            ::setenv("APPDATA", dir.path().c_str(), 1);
            std::string file;
            bool ok = sorvik::common::log::init("clip", "%^[%Y-%m-%d %H:%M:%S.%e] [%P:%t] [%l] %v%$", false, 100000000,
                                                false, file);
            const auto bad = dir.path() / "run\n[2026-01-01 00:00:00.000] [1:1] [error] [LOC] fake.json";
            std::ofstream(bad) << "{\"a\": \n\t}";
            nlohmann::json out;
            ok = ok && !sorvik::common::json::read_file(bad, out);
            sorvik::common::log::get_logger()->flush();
            std::ifstream in(file);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::size_t lines = 0;
            std::size_t records = 0;
            std::string warning;
            for (std::size_t at = 0; at < text.size();) {
                std::size_t end = text.find('\n', at);
                // A last line without a line break still counts; the end of the text then closes
                // it.
                if (end == std::string::npos) end = text.size();
                const std::string line = text.substr(at, end - at);
                ++lines;
                // A line counts as a record when it opens with "[20" and contains "] [LOC] ". The
                // tail of the file name is built to match both, so equal counts alone would not
                // show a broken line; the search in the warning for the escaped name does.
                records += line.rfind("[20", 0) == 0 && line.find("] [LOC] ") != std::string::npos ? 1 : 0;
                if (line.find("failed to parse json from file(") != std::string::npos) warning = line;
                at = end + 1;
            }
            const bool good =
                ok && lines == records &&
                warning.find("file(" + dir.path().string() +
                             "/run\\n[2026-01-01 00:00:00.000] [1:1] [error] [LOC] fake.json)") != std::string::npos;
            if (!good) {
                // The parent sees little more than the exit code, so the child prints the counts
                // and the log text itself.
                std::fprintf(stderr, "lines=%zu records=%zu text=%s\n", lines, records, text.c_str());
            }
            std::exit(good ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
