/*
 * Exercises the log capture by writing records through the normal logging macros and then asking
 * the capture what it received. Creating a capture redirects the process-wide logger to it, and
 * destroying it puts the former logger back, so captures nest like scopes. The queries are checked
 * in exact, substring and per-level forms against one fixed set of three records, whose counts the
 * expectations rely on.
 */
#include "sorvik/test_support/log_capture.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

namespace log = sorvik::common::log;
using sorvik::test_support::log_capture;

// Three records: two warnings (one repeated word in both) and one info.
void log_three() {
    // The formatted text is "disk A full", the same as the plain info record below. An exact count
    // over all levels is therefore 2, while the count at either level is 1.
    SORVIK_LOG_WARNING("disk {} full", "A");
    SORVIK_LOG_INFO("disk A full");
    SORVIK_LOG_WARNING("disk B full");
}

TEST(LogCapture, KeepsLevelMessageAndWholeText) {
    log_capture capture;
    // This must stay directly above the logging call: the + 1 names the line of the macro, which
    // the record's "#L" location is compared with.
    const int line = __LINE__ + 1;
    SORVIK_LOG_ERROR("value {}", 7);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::error);
    EXPECT_EQ(lines[0].message, "value 7");
    EXPECT_NE(lines[0].text.find("#L" + std::to_string(line) + " [MSG] value 7"), std::string::npos) << lines[0].text;
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"value 7"});
    EXPECT_EQ(capture.dump(), "value 7\n");
}

TEST(LogCapture, ExactContainingAndLevelQueries) {
    log_capture capture;
    log_three();
    struct query {
        const char* name;
        std::size_t got;
        std::size_t expected;
    };
    // The calls run while the array is being filled, so the records must already be logged at this
    // point; the loop below only compares stored numbers.
    const query queries[] = {
        {"count exact", capture.count("disk A full"), 2},
        {"count exact, no part match", capture.count("disk A"), 0},
        {"count exact at a level", capture.count(log::warning, "disk A full"), 1},
        {"count exact at another level", capture.count(log::info, "disk A full"), 1},
        {"count a level", capture.count_level(log::warning), 2},
        {"count a level never used", capture.count_level(log::error), 0},
        {"containing", capture.count_containing("full"), 3},
        {"containing at a level", capture.count_containing(log::warning, "disk"), 2},
        {"containing nothing", capture.count_containing("empty"), 0},
    };
    for (const auto& q : queries) {
        EXPECT_EQ(q.got, q.expected) << q.name;
    }
    EXPECT_TRUE(capture.contains("B full"));
    EXPECT_FALSE(capture.contains(log::info, "B full"));
    // Positions count from 0 over all levels, so the third record is 2, and -1 stands for no
    // match.
    EXPECT_EQ(capture.index_of("disk B full"), 2);
    EXPECT_EQ(capture.index_of("disk C full"), -1);
    capture.clear();
    EXPECT_TRUE(capture.lines().empty());
}

TEST(LogCapture, LevelFiltersAndThePreviousLoggerComesBack) {
    const auto before = log::get_logger();
    {
        log_capture outer;
        {
            // While inner exists it takes the records in place of outer, and its level drops the
            // info record of log_three and the debug one.
            log_capture inner(log::warning);
            log_three();
            SORVIK_LOG_DEBUG("hidden");
            EXPECT_EQ(inner.messages(), (std::vector<std::string>{"disk A full", "disk B full"}));
        }
        SORVIK_LOG_INFO("outer again");
        // One message only: nothing logged during inner's lifetime reached outer, and outer
        // receives records again once inner is gone.
        EXPECT_EQ(outer.messages(), std::vector<std::string>{"outer again"});
    }
    EXPECT_EQ(log::get_logger(), before);
}

}  // namespace
