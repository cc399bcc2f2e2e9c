/*
 * Drives an interval_logger through runs on a clock that the tests move by hand, and compares the
 * bytes left in the file. Readings go in with update_channel(), a step of now puts the end of an
 * interval in the past, and run_until() waits for the effect to show. line_count() tells what has
 * been written and handed_lines() what has been passed on for writing, so the two may differ while
 * lines are queued. Disk failures come from full_disk, which replaces the write call of
 * path_file_sink.
 */
#include <sorvik/logging/interval_logger.hpp>

#include <gtest/gtest.h>

#include <sorvik/common/wall_clock.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <tuple>
#include <mutex>
#include <sstream>
#include <utility>

#include <unistd.h>

#include <asio/io_context.hpp>

#include <sorvik/common/time.hpp>
#include <sorvik/logging/interval_csv.hpp>

#include <sorvik/test_support/zone_override.hpp>

#include "interval_logger_fixture.hpp"
#include "interval_sinks.hpp"

namespace {

using namespace sorvik::logging;
using namespace sorvik::logging::test;

// Two intervals of 1000 ms. The readings at 0 and 10 ms share the line stamped t0, while the one
// at exactly 1000 ms opens the next line, because the end of an interval belongs to its successor.
// The second line has a value for S1:00 alone, so its last cell stays empty.
TEST_F(interval_logger_test, writes_sections_and_lines_on_the_injected_clock) {
    auto logger = make();
    ASSERT_TRUE(logger->start(created));
    logger->update_channel("S1:00", t0, "21.50");
    logger->update_channel("S1:01", t0 + milliseconds{10}, "40.00");
    logger->update_channel("S1:00", t0 + milliseconds{1000}, "21.60");
    ASSERT_TRUE(run_until([&] { return log.contains("first interval starts"); }));
    // Past the boundary S1:01 may still send a reading stamped late in the first
    // interval: the line waits for it until the grace period ends.
    now += milliseconds{1000};
    // An io_context that was stopped or ran out of work returns at once from further run calls
    // until restart(). Without it the 40 ms could pass with no timer handled, and the zero count
    // would prove nothing.
    io.restart();
    io.run_for(milliseconds{40});
    EXPECT_EQ(logger->line_count(), 0u);
    // The clock has now moved 6001 ms in all, just past the first boundary at 1000 ms plus the
    // grace period. The second line is due 1000 ms later, so one line is expected here and not
    // two.
    now += milliseconds{5001};
    ASSERT_TRUE(run_until([&] { return logger->line_count() == 1; }));
    now += milliseconds{1000};
    ASSERT_TRUE(run_until([&] { return logger->line_count() == 2; }));
    finish(logger);

    const auto epoch = [](system_time t) { return sorvik::common::timing::format_epoch_ms(t); };
    EXPECT_EQ(read_file(path),
              sections(created) + epoch(t0) + ",21.50,40.00\r\n" + epoch(t0 + milliseconds{1000}) + ",21.60,\r\n");
    // The stop adds no line for the interval still open, and the section lines are not part of the
    // count.
    EXPECT_EQ(logger->line_count(), 2u);
}

// A stop while lines wait for a channel that has not reported: they are
// written with its cells empty, not dropped with the grace period still running.
TEST_F(interval_logger_test, a_stop_writes_the_lines_still_waiting_for_a_late_channel) {
    auto logger = make();
    ASSERT_TRUE(logger->start(created));
    for (int i = 0; i < 3; ++i) logger->update_channel("S1:00", t0 + milliseconds{1000 * i}, std::to_string(20 + i));
    ASSERT_TRUE(run_until([&] { return log.contains("first interval starts"); }));
    // 3400 ms lies past the ends of the three intervals, at 1000, 2000 and 3000 ms, but within the
    // grace period, so the lines are due and still held. The 400 ms of a fourth interval give no
    // line at the stop.
    now += milliseconds{3400};
    io.restart();
    io.run_for(milliseconds{20});
    EXPECT_EQ(logger->line_count(), 0u) << "S1:01 has not reported: every line waits for it";
    finish(logger);

    const auto epoch = [&](int i) { return sorvik::common::timing::format_epoch_ms(t0 + milliseconds{1000 * i}); };
    EXPECT_EQ(read_file(path),
              sections(created) + epoch(0) + ",20,\r\n" + epoch(1) + ",21,\r\n" + epoch(2) + ",22,\r\n");
    EXPECT_EQ(logger->line_count(), 3u);
}

// No reading arrives, so the old content has to go because of the start itself. The mark comes
// once, ahead of the sections.
TEST_F(interval_logger_test, overwrite_empties_the_file_and_writes_the_mark) {
    write_file(path, "old content\r\n");
    options o;
    o.bom = true;
    auto logger = make(o);
    ASSERT_TRUE(logger->start(created));
    finish(logger);
    EXPECT_EQ(read_file(path), "\xEF\xBB\xBF" + sections(created));
}

// The three blocks use one path in turn and depend on their order: the first creates the file, the
// second needs it filled, the third empties it. The scope of each block destroys its logger before
// the next one opens the file.
TEST_F(interval_logger_test, append_writes_the_mark_only_into_a_new_or_empty_file) {
    options o;
    o.files = file_policy::append;
    o.bom = true;
    {
        auto logger = make(o);  // missing file
        ASSERT_TRUE(logger->start(created));
        finish(logger);
        EXPECT_EQ(read_file(path), "\xEF\xBB\xBF" + sections(created));
    }
    {
        log.clear();
        auto logger = make(o);  // non-empty file: sections follow the old content
        ASSERT_TRUE(logger->start(created));
        finish(logger);
        EXPECT_EQ(read_file(path), "\xEF\xBB\xBF" + sections(created) + sections(created));
    }
    {
        log.clear();
        // A file that exists with zero bytes is treated like a new one and gets the mark, so the
        // size decides and not the existence.
        write_file(path, "");
        auto logger = make(o);
        ASSERT_TRUE(logger->start(created));
        finish(logger);
        EXPECT_EQ(read_file(path), "\xEF\xBB\xBF" + sections(created));
    }
}

// A failed open does not use up the logger. The same object starts once the folder exists, and its
// stored error goes back to empty; a logger that was stopped after a run, in contrast, refuses to
// start again.
TEST_F(interval_logger_test, a_missing_folder_fails_start_and_a_later_start_may_succeed) {
    path = dir / "missing" / "log.csv";
    auto logger = make();
    EXPECT_FALSE(logger->start(created));
    EXPECT_EQ(logger->error(), "No such file or directory");
    EXPECT_TRUE(log.contains(sorvik::common::log::error, "failed opening file "));
    EXPECT_TRUE(log.contains(sorvik::common::log::error, " for writing: No such file or directory"));
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(logger->start(created));
    EXPECT_EQ(logger->error(), "");
    finish(logger);
    EXPECT_EQ(read_file(path), sections(created));
}

// Four refusals: already running, already stopped, no converter, and an interval below 1 ms. Each
// returns false and logs a warning, whereas a file that cannot be opened is logged as an error.
TEST_F(interval_logger_test, start_refusals) {
    {
        auto logger = make();
        ASSERT_TRUE(logger->start(created));
        EXPECT_FALSE(logger->start(created));
        EXPECT_TRUE(log.contains(sorvik::common::log::warning, "logger already started: skipping..."));
        finish(logger);
        // A stopped logger does not run again: its file belongs to the finished run.
        EXPECT_FALSE(logger->start(created));
        EXPECT_TRUE(log.contains(sorvik::common::log::warning, "a new run needs a new logger"));
        // The refused starts must leave the file alone; one that had written to it again would
        // show here as repeated sections.
        EXPECT_EQ(read_file(path), sections(created));
    }
    {
        options o;
        o.with_converter = false;
        auto logger = make(o);
        EXPECT_FALSE(logger->start(created));
        EXPECT_TRUE(log.contains(sorvik::common::log::warning, "timestamp convert function is nullptr: skipping..."));
    }
    {
        options o;
        o.interval = milliseconds{0};
        auto logger = make(o);
        EXPECT_FALSE(logger->start(created));
        EXPECT_TRUE(log.contains(sorvik::common::log::warning, "log interval(0ms) is less than 1ms: skipping..."));
    }
}

// The limit itself is allowed: 3 * 20 = 60 is not above 60, so there is no warning. A third of 59
// is about 19.67, which 20 exceeds. The warning does not keep the logger from starting.
TEST_F(interval_logger_test, timer_interval_warning_starts_above_a_third) {
    options o;
    o.interval = milliseconds{60};
    o.timer = milliseconds{20};
    auto ok = make(o);
    ASSERT_TRUE(ok->start(created));
    EXPECT_FALSE(log.contains("timer interval("));
    finish(ok);

    // The log is shared by both loggers, so it is cleared to make sure that the warning found
    // below comes from the second one.
    log.clear();
    o.interval = milliseconds{59};
    auto warned = make(o);
    ASSERT_TRUE(warned->start(created));
    EXPECT_TRUE(log.contains(sorvik::common::log::warning,
                             "timer interval(20ms) is more than 1/3 of log interval(59ms): timer may "
                             "fire too infrequently for accurate logging"));
    finish(warned);
}

// Built directly and not with make(), to pair two column names with a converter that returns a
// single string. The constructor compares the sizes itself, so the warning is there without a
// start().
TEST_F(interval_logger_test, converter_size_mismatch_is_reported_at_construction) {
    auto logger = std::make_shared<interval_logger>(
        io.get_executor(), path, milliseconds{1000}, ",", error_policy::empty, file_policy::overwrite, "",
        std::vector<std::string>{"Date", "Time"}, [](system_time) { return std::vector<std::string>{"one"}; },
        milliseconds{5000}, milliseconds{20}, milliseconds{1}, 0, std::vector<channel_column>{}, false);
    EXPECT_TRUE(log.contains(sorvik::common::log::warning,
                             "mismatch between timestamp convert output(1) and timestamp column "
                             "names(2) respective sizes."));
}

// A stop before the start leaves the logger fresh, so start() still succeeds afterwards; only a
// stop that ends a run is final.
TEST_F(interval_logger_test, stop_without_start_and_twice_does_nothing) {
    auto logger = make();
    logger->stop();
    ASSERT_TRUE(logger->start(created));
    logger->stop();
    logger->stop();
    ASSERT_TRUE(run_until([&] { return log.contains("logger stopped"); }));
    // The wait above ends at the first message. These 5 ms give a second one the time to appear
    // before the messages are counted.
    io.restart();
    io.run_for(milliseconds{5});
    EXPECT_EQ(log.count_containing("logger stopped"), 1u);
}

TEST_F(interval_logger_test, values_after_stop_are_refused) {
    auto logger = make();
    ASSERT_TRUE(logger->start(created));
    finish(logger);
    logger->update_channel("S1:00", t0, "1");
    // The poll runs handlers that the update may have queued, so the warning is found whether it
    // is logged at once or from the executor.
    io.restart();
    io.poll();
    EXPECT_TRUE(log.contains(sorvik::common::log::warning, "logger not started: skipping..."));
}

// No readings arrive, so the two lines kept are the last of the header, with an empty first cell
// for the timestamp column. The memory thus holds section lines as well as data lines. Without
// memory_lines set, recent_lines() stays empty.
TEST_F(interval_logger_test, memory_sink_keeps_the_last_lines) {
    options o;
    o.memory_lines = 2;
    auto logger = make(o);
    ASSERT_TRUE(logger->start(created));
    finish(logger);
    EXPECT_EQ(logger->recent_lines(), (std::vector<std::string>{",T,H\r\n", ",°C,%\r\n"}));

    log.clear();
    auto none = make();
    ASSERT_TRUE(none->start(created));
    finish(none);
    EXPECT_TRUE(none->recent_lines().empty());
}

// Readings 10 ms apart meet an interval of 10 ms, so each of the 200 gets a line of its own. With
// no timestamp column and one channel, such a line is the bare value.
TEST_F(interval_logger_test, destroying_a_started_logger_keeps_every_accepted_line) {
    options o;
    o.interval = milliseconds{10};
    o.grace = milliseconds{0};
    o.channels = {{"S", "a", "a", "a", "a", "a"}};
    o.comment = "";
    o.format = timestamp_format::none;
    std::size_t handed = 0;
    {
        auto logger = make(o);
        ASSERT_TRUE(logger->start(created));
        for (int i = 0; i < 200; ++i) logger->update_channel("a", t0 + milliseconds{10 * i}, std::to_string(i));
        io.poll();
        now += milliseconds{10 * 200};
        // Lines handed to the pipeline, not yet all written: short intervals gather them.
        ASSERT_TRUE(run_until([&] { return handed_lines() >= 199; }));
        // Noted while the logger is alive: afterwards the file must hold exactly these lines and
        // the 8 section lines. Destruction therefore has to finish the queued writes and may not
        // add a line of its own.
        handed = handed_lines();
        // No stop(): the last owner goes away while lines may still be queued.
    }
    const auto text = read_file(path);
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n';
    EXPECT_EQ(lines, 8u + handed);
    // 198 is the value of the 199th reading, the last whose line is sure to be handed over by now.
    // The line breaks on both sides make the match a whole line and not the tail of another.
    EXPECT_NE(text.find("\r\n198\r\n"), std::string::npos);
}

// The setup is that of the destruction test, but the run ends with a stop, which also closes the
// last line. All 200 are handed over, and the file ends up with 8 + 200 = 208 lines.
TEST_F(interval_logger_test, lines_handed_over_before_stop_reach_the_file) {
    options o;
    o.interval = milliseconds{10};
    o.grace = milliseconds{0};
    o.format = timestamp_format::none;
    o.channels = {{"S", "a", "a", "a", "a", "a"}};
    auto logger = make(o);
    ASSERT_TRUE(logger->start(created));
    for (int i = 0; i < 200; ++i) logger->update_channel("a", t0 + milliseconds{10 * i}, "v");
    io.poll();
    now += milliseconds{10 * 200};
    ASSERT_TRUE(run_until([&] { return handed_lines() >= 199; }));
    finish(logger);
    // The stop writes the last line if the timer has not: every value's line.
    EXPECT_EQ(handed_lines(), 200u);
    const auto text = read_file(path);
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n';
    EXPECT_EQ(lines, 8u + handed_lines());
}

// What line_count() counts is in the file already, at any moment of a run, and the
// sections are there as soon as start() returns.
TEST_F(interval_logger_test, counted_lines_are_in_the_file_while_the_run_goes_on) {
    {
        auto logger = make();
        ASSERT_TRUE(logger->start(created));
        EXPECT_EQ(read_file(path), sections(created));  // no executor step has run yet
        logger->update_channel("S1:00", t0, "21.50");
        logger->update_channel("S1:01", t0, "40.00");
        ASSERT_TRUE(run_until([&] { return log.contains("first interval starts"); }));
        now += milliseconds{6001};  // the grace period's end
        ASSERT_TRUE(run_until([&] { return logger->line_count() == 1; }));
        EXPECT_EQ(read_file(path),
                  sections(created) + sorvik::common::timing::format_epoch_ms(t0) + ",21.50,40.00\r\n");
        finish(logger);
    }

    // Short intervals gather lines and write them together.
    log.clear();
    options o;
    o.interval = milliseconds{10};
    o.grace = milliseconds{0};
    o.format = timestamp_format::none;
    o.channels = {{"S", "a", "a", "a", "a", "a"}};
    auto logger = make(o);
    ASSERT_TRUE(logger->start(created));
    for (int i = 0; i < 200; ++i) logger->update_channel("a", t0 + milliseconds{10 * i}, std::to_string(i));
    io.restart();
    io.poll();
    // Each step moves the clock by ten intervals, so at least 9 lines are handed over after step 1
    // and 199 after step 20. The one subtracted is the line whose end the clock has just reached,
    // which the timer may not have handled yet.
    for (int step = 1; step <= 20; ++step) {
        now += milliseconds{100};
        ASSERT_TRUE(run_until([&] { return handed_lines() >= static_cast<std::size_t>(10 * step - 1); })) << step;
        // The count is taken before the file is read. The other way round, a write between the two
        // could make the count larger than the lines read, and the check below would fail for no
        // reason.
        const auto counted = logger->line_count();
        const auto text = read_file(path);
        std::size_t lines = 0;
        for (char c : text) lines += c == '\n';
        ASSERT_GE(lines, 8u + counted) << step;
        // Gathered lines have to reach the file whole: a text that ended inside a line would show
        // here.
        ASSERT_EQ(text.substr(text.size() - 2), "\r\n");
    }
    // Every handed line gets counted without a stop.
    ASSERT_TRUE(run_until([&] { return logger->line_count() == handed_lines(); }));
    finish(logger);
}

// /dev/full is a Linux device that opens like a file and answers writes with ENOSPC. The open
// succeeds, so this reaches the failure of writing the sections, not the failed open of the
// missing folder test.
TEST_F(interval_logger_test, a_file_that_takes_no_bytes_fails_the_start) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    path = "/dev/full";
    auto logger = make();
    EXPECT_FALSE(logger->start(created));
    EXPECT_TRUE(
        log.contains(sorvik::common::log::error, "failed to write the comment and header sections to file(/dev/full)"));
    EXPECT_EQ(logger->error(), "No space left on device");
    EXPECT_EQ(logger->line_count(), 0u);
}

// A disk that fills up: the file takes `budget` more bytes, the write that goes
// past them gets what fits and then ENOSPC, as a full filesystem answers.
class full_disk {
public:
    // The hook is set for the class path_file_sink, not for one sink, and it holds this pointer.
    // The tests declare the full_disk before the logger: locals are destroyed in reverse order, so
    // the logger is gone before the destructor takes the hook out.
    full_disk() {
        path_file_sink::set_write_call([this](int fd, const void* data, std::size_t size) -> long {
            // Loaded once, so one value decides the whole call. With 5 bytes left and a longer
            // line, the first call writes 5, returns 5 and brings the budget to 0; the call for
            // the rest then gets -1 and ENOSPC. A negative budget passes the write through
            // unchanged.
            long allowed = budget.load();
            if (allowed < 0) return static_cast<long>(::write(fd, data, size));
            // std::exchange empties the member before the old function is called, so later writes
            // find nothing to run.
            if (meddle) std::exchange(meddle, {})();
            if (allowed == 0) {
                errno = ENOSPC;
                return -1;
            }
            const auto n = static_cast<long>(::write(fd, data, std::min<std::size_t>(size, allowed)));
            if (n > 0) budget -= n;
            return n;
        });
    }
    ~full_disk() { path_file_sink::set_write_call({}); }
    // Atomic because the test may change it while another thread writes. Storing it after meddle
    // also makes that plain member visible to the writing thread, which loads the budget first.
    std::atomic<long> budget{-1};  // -1: room without end
    // Run once by the first write that meets the budget, before it (set it
    // before the budget).
    std::function<void()> meddle;
};

// The line expected from the logger for an epoch timestamp, a comma as separator and two channels.
std::string data_line(system_time t, const char* a, const char* b) {
    return sorvik::common::timing::format_epoch_ms(t) + "," + a + "," + b + "\r\n";
}

// The first data line goes in whole, and the second meets the full disk after `cut` bytes. The
// file must then shrink back to its size after the last whole line, the handler is called once,
// and later lines are dropped.
TEST_F(interval_logger_test, a_failed_write_cuts_the_file_back_reports_and_ends_the_writing) {
    struct row {
        file_policy files;
        std::string before;  // the file before the run
        long cut;            // bytes of the second data line that fit
    };
    // The cuts, 1 to 7 bytes, are all shorter than a data line, whose part after the timestamp
    // alone (two commas, two values of five characters, the line break) takes 14 bytes. So each
    // row leaves a torn line to remove.
    const row rows[] = {
        {file_policy::overwrite, "old\r\n", 5},
        {file_policy::overwrite, "", 1},
        {file_policy::append, "kept\r\n", 7},
        {file_policy::append, "torn earlier", 3},  // what was there stays, torn or not, and the run begins a line
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.before);
        // The rows share one log. Without the clear, "first interval starts" from the row before
        // would end the wait below before this logger has begun.
        log.clear();
        write_file(path, r.before);
        full_disk disk;
        options o;
        o.files = r.files;
        o.grace = milliseconds{0};  // each line at its boundary
        auto logger = make(o);
        std::vector<std::string> reported;
        // The handler may be called from another thread than the test body, so both take this lock
        // around `reported`.
        std::mutex reported_lock;
        logger->set_error_handler([&](const std::string& reason) {
            std::lock_guard<std::mutex> lock(reported_lock);
            reported.push_back(reason);
        });
        ASSERT_TRUE(logger->start(created));
        logger->update_channel("S1:00", t0, "21.50");
        logger->update_channel("S1:01", t0, "40.00");
        ASSERT_TRUE(run_until([&] { return log.contains("first interval starts"); }));
        now += milliseconds{1001};
        ASSERT_TRUE(run_until([&] { return logger->line_count() == 1; }));
        // An appended file that does not end in a line feed first gets a line break, so "torn
        // earlier" stays a line of its own and the sections begin on the next. An overwritten file
        // adds nothing to the expected text.
        const bool torn = !r.before.empty() && r.before.back() != '\n';
        const std::string kept = (r.files == file_policy::append ? r.before + (torn ? "\r\n" : "") : std::string{}) +
                                 sections(created) + data_line(t0, "21.50", "40.00");
        ASSERT_EQ(read_file(path), kept);
        EXPECT_EQ(logger->error(), "");

        // Set after the first line is in the file, so the shortage hits the second line alone.
        disk.budget = r.cut;
        logger->update_channel("S1:00", t0 + milliseconds{1000}, "21.60");
        logger->update_channel("S1:01", t0 + milliseconds{1000}, "40.10");
        now += milliseconds{1000};
        ASSERT_TRUE(run_until([&] {
            std::lock_guard<std::mutex> lock(reported_lock);
            return !reported.empty();
        }));
        EXPECT_EQ(logger->error(), "No space left on device");
        EXPECT_EQ(read_file(path), kept) << "no torn line";

        // Room again: the run stays ended, nothing more is written or counted.
        disk.budget = -1;
        logger->update_channel("S1:00", t0 + milliseconds{2000}, "21.70");
        logger->update_channel("S1:01", t0 + milliseconds{2000}, "40.20");
        now += milliseconds{1000};
        // Lines are still handed over after the failure. Waiting for the third one makes sure that
        // there was something to write with room on the disk again, and that it was dropped.
        ASSERT_TRUE(run_until([&] { return handed_lines() >= 3; }));
        finish(logger);
        EXPECT_EQ(read_file(path), kept);
        EXPECT_EQ(logger->line_count(), 1u);
        std::lock_guard<std::mutex> lock(reported_lock);
        // A single entry: neither the dropped line nor the stop brings a second report.
        EXPECT_EQ(reported, std::vector<std::string>{"No space left on device"});
    }
}

// Another program changed the file during the run: cutting back to the size this
// run counted would remove its bytes or pad the file with zeros, so the torn
// line is left where it is.
TEST_F(interval_logger_test, a_failed_write_leaves_a_file_changed_by_another_program_uncut) {
    struct row {
        const char* name;
        std::function<void(const fs::path&)> meddle;
        std::function<std::string(const std::string& kept)> before_torn;  // the file up to the torn line
    };
    // before_torn gives what the other program leaves ahead of the torn bytes. In the emptied file
    // these are expected at the very start with no zeros before them, which is where an appending
    // write lands.
    const row rows[] = {
        {"another appender's line",
         [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "other\r\n"; },
         [](const std::string& kept) { return kept + "other\r\n"; }},
        {"emptied", [](const fs::path& p) { fs::resize_file(p, 0); }, [](const std::string&) { return std::string{}; }},
    };
    constexpr long cut = 5;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        log.clear();
        fs::remove(path);
        full_disk disk;
        options o;
        o.files = file_policy::append;
        o.grace = milliseconds{0};  // each line at its boundary
        auto logger = make(o);
        std::atomic<bool> reported{false};
        logger->set_error_handler([&](const std::string&) { reported = true; });
        ASSERT_TRUE(logger->start(created));
        logger->update_channel("S1:00", t0, "21.50");
        logger->update_channel("S1:01", t0, "40.00");
        ASSERT_TRUE(run_until([&] { return log.contains("first interval starts"); }));
        now += milliseconds{1001};
        ASSERT_TRUE(run_until([&] { return logger->line_count() == 1; }));
        const std::string kept = sections(created) + data_line(t0, "21.50", "40.00");
        ASSERT_EQ(read_file(path), kept);

        // The other program strikes right before the write that is cut short, after the first line
        // was counted, so the size on disk no longer matches what this run has written. Until the
        // budget is set, the hook does not look at meddle.
        disk.meddle = [&] { r.meddle(path); };
        disk.budget = cut;
        logger->update_channel("S1:00", t0 + milliseconds{1000}, "21.60");
        logger->update_channel("S1:01", t0 + milliseconds{1000}, "40.10");
        now += milliseconds{1000};
        ASSERT_TRUE(run_until([&] { return reported.load(); }));
        // The first 5 bytes of the second line, which the disk still took.
        const std::string torn = data_line(t0 + milliseconds{1000}, "21.60", "40.10").substr(0, cut);
        EXPECT_EQ(read_file(path), r.before_torn(kept) + torn);
        EXPECT_TRUE(log.contains(sorvik::common::log::error, "it is not cut back"));
        finish(logger);
    }
}

// The file ends inside a line, so the run would add a line break and then the sections, more than
// the 40 bytes left. What did fit has to be taken out again, the line break included. The error
// handler stays silent because start() returns false itself.
TEST_F(interval_logger_test, a_header_that_does_not_fit_leaves_an_appended_file_as_it_was) {
    write_file(path, "earlier run\r\nhalf a li");
    full_disk disk;
    disk.budget = 40;
    options o;
    o.files = file_policy::append;
    auto logger = make(o);
    bool called = false;
    logger->set_error_handler([&](const std::string&) { called = true; });
    EXPECT_FALSE(logger->start(created));
    EXPECT_EQ(logger->error(), "No space left on device");
    EXPECT_EQ(read_file(path), "earlier run\r\nhalf a li");
    EXPECT_FALSE(called) << "start's own answer says it";
}

// A disk already full at the start: the file the start made, and could not
// write, is removed; a file the user had stays (appended to: as it was).
TEST_F(interval_logger_test, a_start_on_a_full_disk_leaves_no_file_it_made) {
    struct row {
        const char* name;
        file_policy files;
        const char* before;  // nullptr: no file of that name
        long budget;         // bytes the disk still takes
        const char* after;   // nullptr: no file
    };
    // In the last column nullptr means that no file may exist, while "" means one that exists and
    // is empty. The last row ends empty because overwriting has already cleared the user's file,
    // which then stays since the start did not create it.
    const row rows[] = {
        {"new file, overwrite", file_policy::overwrite, nullptr, 0, nullptr},
        {"new file, append", file_policy::append, nullptr, 0, nullptr},
        {"new file, part of the header fits", file_policy::overwrite, nullptr, 30, nullptr},
        {"the user's file, append", file_policy::append, "earlier\r\n", 0, "earlier\r\n"},
        {"the user's file, overwrite", file_policy::overwrite, "earlier\r\n", 0, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Some rows leave a file behind, and a row with nullptr in `before` needs the name to be
        // free.
        fs::remove(path);
        if (r.before != nullptr) write_file(path, r.before);
        full_disk disk;
        disk.budget = r.budget;
        options o;
        o.files = r.files;
        auto logger = make(o);
        EXPECT_FALSE(logger->start(created));
        EXPECT_EQ(logger->error(), "No space left on device");
        // Destroyed before the check, so that the file is judged as it remains once the logger is
        // gone.
        logger.reset();
        if (r.after == nullptr) {
            // file_size() throws for a missing file, but GoogleTest evaluates the streamed message
            // only when the check fails, which here means that the file exists.
            EXPECT_FALSE(fs::exists(path)) << fs::file_size(path) << " bytes left behind";
        } else {
            ASSERT_TRUE(fs::exists(path));
            EXPECT_EQ(read_file(path), r.after);
        }
    }
}

// The produced files read back by an independent CSV reader.
TEST_F(interval_logger_test, python_csv_reader_sees_the_expected_table) {
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
    // `separator` is what the logger writes and `delimiter` what the checker is told. They differ
    // for the tab, because JSON allows no raw tab inside a string.
    struct variant {
        std::string separator;
        std::string delimiter;
    };
    std::string manifest = "[";
    int n = 0;
    for (const auto& v : {variant{",", ","}, variant{";", ";"}, variant{"\t", "tab"}}) {
        log.clear();
        path = dir / ("out" + std::to_string(n) + ".csv");
        options o;
        o.separator = v.separator;
        o.format = timestamp_format::date_time_ms;
        o.policy = error_policy::error;
        o.bom = true;
        o.comment = "line one\nline two";
        auto logger = make(o);
        ASSERT_TRUE(logger->start(created));
        // The readings cover the first interval alone. The second gets none, so under
        // error_policy::error both of its cells read "error".
        logger->update_channel("S1:00", t0, "21.50");
        logger->update_channel("S1:01", t0, "40.00");
        ASSERT_TRUE(run_until([&] { return log.contains("first interval starts"); }));
        now += milliseconds{6001};  // the grace period's end
        ASSERT_TRUE(run_until([&] { return logger->line_count() == 1; }));
        now += milliseconds{1000};
        ASSERT_TRUE(run_until([&] { return logger->line_count() == 2; }));
        finish(logger);

        const auto first = sorvik::common::timing::format_local_date_time_ms(t0);
        const auto second = sorvik::common::timing::format_local_date_time_ms(t0 + milliseconds{1000});
        manifest +=
            std::string(n++ ? "," : "") + R"({"file": ")" + path.string() + R"(", "delimiter": ")" + v.delimiter +
            R"(", "rows": [)" + R"(["Date", "Time", "P", "P"], ["", "", "S1:00", "S1:01"], ["", "", "T", "H"],)" +
            R"( ["", "", "\u00b0C", "%"],)" + R"( [")" + first.first + R"(", ")" + first.second +
            R"(", "21.50", "40.00"], [")" + second.first + R"(", ")" + second.second + R"(", "error", "error"]]})";
    }
    manifest += "]";
    // The unnamed stream is closed at the end of this statement, so the manifest is complete on
    // disk before python3 opens it.
    std::ofstream(dir / "manifest.json") << manifest;
    const auto command = std::string("python3 '") + SORVIK_CHECK_CSV + "' '" + (dir / "manifest.json").string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

// A run across the autumn change of summer time: the local stamps of the hour
// after it repeat those of the hour before, and the change is told with the
// line that begins under the new offset.
TEST_F(interval_logger_test, a_change_of_the_utc_offset_is_told_with_its_line) {
    // Named so that it lives until the end of the test; an unnamed temporary would be gone after
    // this line, before the logger formats a timestamp.
    const sorvik::test_support::zone_override zone{"Europe/Berlin"};

    using namespace std::chrono;
    // At 01:00 UTC on this day the clocks in Berlin go back from 03:00 to 02:00. The run starts
    // two seconds earlier, at 02:59:58, so readings 0 and 1 fall under the old offset and 2 to 4
    // under the new one.
    const system_time change = sys_days(year(2026) / 10 / 25) + hours(1);
    options o;
    o.format = timestamp_format::iso;
    o.channels = {{"S1", "S1:00", "P", "S1:00", "T", "°C"}};
    auto logger = make(o);
    std::mutex lock;
    std::vector<std::tuple<system_time, std::string, std::string>> told;
    logger->set_zone_change_handler([&](system_time line, const sorvik::common::timing::zone_at& before,
                                        const sorvik::common::timing::zone_at& after) {
        const std::lock_guard guard(lock);
        told.emplace_back(line, sorvik::common::timing::format_zone(before),
                          sorvik::common::timing::format_zone(after));
    });
    const system_time start = change - seconds(2);
    ASSERT_TRUE(logger->start(start));
    for (int i = 0; i < 5; ++i) logger->update_channel("S1:00", start + seconds(i), std::to_string(i));
    ASSERT_TRUE(run_until([&] { return log.contains("first interval starts"); }));
    // The reading of the following interval is already in, so no line has to wait for a late
    // channel, and each step of 1000 ms hands over one.
    for (int i = 0; i < 4; ++i) {
        now += milliseconds{1000};
        ASSERT_TRUE(run_until([&] { return handed_lines() == static_cast<std::size_t>(i + 1); }));
    }
    finish(logger);

    const std::string text = read_file(path);
    EXPECT_NE(text.find("# Created: Sun Oct 25 02:59:58 2026 (CEST, UTC+02:00)\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("2026-10-25T02:59:59,1\r\n2026-10-25T02:00:00,2\r\n2026-10-25T02:00:01,3\r\n"),
              std::string::npos)
        << text;
    const std::lock_guard guard(lock);
    // Told once, with the first line under the new offset; the lines after it bring no further
    // call.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(std::get<0>(told[0]), change);
    EXPECT_EQ(std::get<1>(told[0]), "CEST, UTC+02:00");
    EXPECT_EQ(std::get<2>(told[0]), "CET, UTC+01:00");
}

}  // namespace
