// The run's file: held by one run at a time, and what the run does when other
// programs delete, move, replace, empty, cut or add to it.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "interval_logger_fixture.hpp"
#include "interval_sinks.hpp"

namespace {

using namespace sorvik::logging;
using namespace sorvik::logging::test;

std::string line_at(system_time t, const char* a, const char* b) {
    return sorvik::common::timing::format_epoch_ms(t) + "," + a + "," + b + "\r\n";
}

class interval_logger_file_test : public interval_logger_test {
protected:
    // Each line written at its interval's end.
    static options prompt(file_policy files = file_policy::overwrite) {
        options o;
        o.files = files;
        o.grace = milliseconds{0};
        return o;
    }
    // Keeps every notice and failure the logger tells.
    void listen(const std::shared_ptr<interval_logger>& logger) {
        logger->set_notice_handler([this](const file_notice& n) {
            std::lock_guard<std::mutex> lock(told_lock);
            notices.push_back(n);
        });
        logger->set_error_handler([this](const std::string& reason) {
            std::lock_guard<std::mutex> lock(told_lock);
            failures.push_back(reason);
        });
    }
    std::vector<file_notice> told() {
        std::lock_guard<std::mutex> lock(told_lock);
        return notices;
    }
    std::vector<std::string> failed() {
        std::lock_guard<std::mutex> lock(told_lock);
        return failures;
    }
    // The values of interval i, then the clock past its end: line i + 1 is written.
    void write_line(const std::shared_ptr<interval_logger>& logger, int i) {
        logger->update_channel("S1:00", t0 + milliseconds{1000 * i}, i == 0 ? "21.50" : "21.60");
        logger->update_channel("S1:01", t0 + milliseconds{1000 * i}, i == 0 ? "40.00" : "40.10");
        ASSERT_TRUE(run_until([&] { return log.contains("first interval starts"); }));
        now += milliseconds{i == 0 ? 1001 : 1000};
        ASSERT_TRUE(run_until([&] { return handed_lines() == static_cast<std::size_t>(i + 1); }));
        io.restart();
        io.poll();
    }
    std::string first() const { return line_at(t0, "21.50", "40.00"); }
    std::string second() const { return line_at(t0 + milliseconds{1000}, "21.60", "40.10"); }

    std::mutex told_lock;
    std::vector<file_notice> notices;
    std::vector<std::string> failures;
};

// A second run on the file a run writes, in either file policy, is refused
// before it changes a byte; the first run writes on, and once it has ended the
// file may be taken again.
TEST_F(interval_logger_file_test, a_second_run_on_a_file_another_run_writes_is_refused_and_leaves_it_whole) {
    for (const file_policy second_policy : {file_policy::overwrite, file_policy::append}) {
        SCOPED_TRACE(static_cast<int>(second_policy));
        log.clear();
        fs::remove(path);
        auto a = make(prompt());
        ASSERT_TRUE(a->start(created));
        write_line(a, 0);
        ASSERT_TRUE(run_until([&] { return a->line_count() == 1; }));

        options o = prompt(second_policy);
        o.bom = true;
        auto b = make(o);
        EXPECT_FALSE(b->start(created + std::chrono::seconds{4}));
        EXPECT_EQ(b->failure_at_start(), start_failure::busy);
        EXPECT_EQ(b->error(), "another program is writing it");
        const auto holder = b->busy_holder();
        EXPECT_EQ(holder.pid, static_cast<long>(::getpid()));
        EXPECT_TRUE(holder.this_process);
        EXPECT_FALSE(holder.program.empty());
        EXPECT_TRUE(log.contains(sorvik::common::log::error,
                                 "another program is writing it (process " + std::to_string(::getpid())));
        b.reset();
        EXPECT_EQ(read_file(path), sections(created) + first()) << "the refused run touched the file";

        write_line(a, 1);
        finish(a);
        EXPECT_EQ(read_file(path), sections(created) + first() + second());

        auto c = make(o);
        ASSERT_TRUE(c->start(created)) << c->error();
        EXPECT_EQ(c->failure_at_start(), start_failure::none);
        log.clear();
        finish(c);
    }
}

// Another program empties the file during a run (a rotation that copies it
// and cuts it to nothing): no hole of zeros where the old bytes were, and the
// file begins again with the run's comment and header lines.
TEST_F(interval_logger_file_test, a_file_emptied_by_another_program_begins_again_without_zeros) {
    for (const file_policy policy : {file_policy::overwrite, file_policy::append}) {
        SCOPED_TRACE(static_cast<int>(policy));
        log.clear();
        notices.clear();
        write_file(path, "an earlier run\r\n");
        options o = prompt(policy);
        o.bom = true;
        auto logger = make(o);
        listen(logger);
        ASSERT_TRUE(logger->start(created));
        write_line(logger, 0);
        ASSERT_TRUE(run_until([&] { return logger->line_count() == 1; }));
        fs::resize_file(path, 0);
        write_line(logger, 1);
        finish(logger);
        const std::string text = read_file(path);
        EXPECT_EQ(text.find('\0'), std::string::npos) << text.size() << " bytes";
        EXPECT_EQ(text, "\xEF\xBB\xBF" + sections(created) + second());
        const auto n = told();
        ASSERT_EQ(n.size(), 1u);
        EXPECT_EQ(n[0].what, file_notice::kind::emptied);
        EXPECT_EQ(logger->line_count(), 2u);
    }
}

// What other programs do to the path, and what the run does then: the lines
// are never written unsaid into a file no name leads to.
TEST_F(interval_logger_file_test, a_file_deleted_moved_replaced_cut_or_added_to_is_told) {
    const fs::path aside = dir / "aside.csv";
    struct row {
        const char* name;
        std::function<void(const fs::path&)> meddle;
        file_notice::kind told;
        std::function<std::string(const std::string& before)> at_path;   // the file at the path at the end
        std::function<std::string(const std::string& before)> at_aside;  // nullptr: no file aside
        bool now_at_aside;
    };
    const auto nothing = std::function<std::string(const std::string&)>{};
    const row rows[] = {
        {"deleted", [](const fs::path& p) { fs::remove(p); }, file_notice::kind::deleted,
         [this](const std::string&) { return sections(created) + second(); }, nothing, false},
        {"moved", [&](const fs::path& p) { fs::rename(p, aside); }, file_notice::kind::moved, nothing,
         [this](const std::string& before) { return before + second(); }, true},
        {"renamed and replaced by an empty file",
         [&](const fs::path& p) {
             fs::rename(p, aside);
             write_file(p, "");
         },
         file_notice::kind::replaced, [](const std::string&) { return std::string{}; },
         [this](const std::string& before) { return before + second(); }, true},
        // Inside a line: the run's next line begins on a line of its own.
        {"cut", [](const fs::path& p) { fs::resize_file(p, 10); }, file_notice::kind::shrunk,
         [this](const std::string& before) { return before.substr(0, 10) + "\r\n" + second(); }, nothing, false},
        {"added to",
         [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "someone else\r\n"; },
         file_notice::kind::grown, [this](const std::string& before) { return before + "someone else\r\n" + second(); },
         nothing, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        log.clear();
        notices.clear();
        fs::remove(path);
        fs::remove(aside);
        auto logger = make(prompt());
        listen(logger);
        ASSERT_TRUE(logger->start(created));
        write_line(logger, 0);
        ASSERT_TRUE(run_until([&] { return logger->line_count() == 1; }));
        const std::string before = read_file(path);
        r.meddle(path);
        write_line(logger, 1);
        ASSERT_TRUE(run_until([&] { return logger->line_count() == 2; }));
        finish(logger);

        const auto n = told();
        ASSERT_EQ(n.size(), 1u);
        EXPECT_EQ(n[0].what, r.told);
        EXPECT_TRUE(failed().empty());
        if (r.now_at_aside) EXPECT_EQ(fs::path(n[0].now_at), fs::canonical(aside));
        if (r.told == file_notice::kind::shrunk) EXPECT_EQ(n[0].size, 10u);
        if (r.told == file_notice::kind::grown) EXPECT_EQ(n[0].bytes, 14u);
        if (r.at_path) {
            EXPECT_EQ(read_file(path), r.at_path(before));
        } else {
            EXPECT_FALSE(fs::exists(path));
        }
        if (r.at_aside) {
            EXPECT_EQ(read_file(aside), r.at_aside(before));
        } else {
            EXPECT_FALSE(fs::exists(aside));
        }
        EXPECT_TRUE(log.contains(sorvik::common::log::warning, "log file(" + path.string() + "): "));
    }
}

// Between writes too: a run whose lines are an hour apart tells within a
// second that its file was deleted, and what it does with the next line.
TEST_F(interval_logger_file_test, a_deleted_file_is_told_between_writes) {
    options o = prompt();
    o.interval = milliseconds{3'600'000};
    auto logger = make(o);
    listen(logger);
    ASSERT_TRUE(logger->start(created));
    fs::remove(path);
    now += milliseconds{1000};
    ASSERT_TRUE(run_until([&] { return !told().empty(); }));
    EXPECT_EQ(told()[0].what, file_notice::kind::deleted);
    EXPECT_TRUE(fs::exists(path)) << "the path holds the run's file again";
    finish(logger);
}

// The run's file deleted and its path taken by something the run did not
// make: a link to another file put there (ln -sf), a file made anew by
// another program, a link that leads nowhere, a file another run writes. That
// is never opened, let alone written: the lines go on into a new file of the
// run's own beside it, which begins with the comment and header lines, and
// the notice names it.
TEST_F(interval_logger_file_test, a_path_taken_by_another_file_or_a_link_is_never_written) {
    const fs::path other = dir / "other.csv";
    const fs::path nowhere = dir / "nowhere.csv";
    const fs::path made = dir / "log (2).csv";
    const std::string others = "someone else's file\r\n";
    asio::io_context other_io;
    std::shared_ptr<interval_logger> other_run;
    struct row {
        const char* name;
        std::function<void()> meddle;
    };
    const row rows[] = {
        {"a link to another file",
         [&] {
             // As ln -sf does: the link takes the name in one step.
             fs::create_symlink(other, dir / "link.tmp");
             fs::rename(dir / "link.tmp", path);
         }},
        {"a new file of another program",
         [&] {
             fs::remove(path);
             write_file(path, others);
         }},
        {"a link that leads nowhere",
         [&] {
             fs::remove(path);
             fs::create_symlink(nowhere, path);
         }},
        {"a file another run writes",
         [&] {
             fs::remove(path);
             other_run = std::make_shared<interval_logger>(
                 other_io.get_executor(), path, milliseconds{1000}, ",", error_policy::empty, file_policy::overwrite,
                 "other", timestamp_column_names(timestamp_format::none),
                 [](system_time t) { return format_timestamp(timestamp_format::none, t); }, milliseconds{5000},
                 milliseconds{1}, milliseconds{1}, 0, std::vector<channel_column>{{"S", "x", "x", "x", "x", "x"}},
                 false);
             ASSERT_TRUE(other_run->start(created));
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        log.clear();
        notices.clear();
        for (const auto& f : {path, other, nowhere, made}) fs::remove(f);
        write_file(other, others);
        auto logger = make(prompt());
        listen(logger);
        ASSERT_TRUE(logger->start(created));
        write_line(logger, 0);
        ASSERT_TRUE(run_until([&] { return logger->line_count() == 1; }));
        r.meddle();
        const bool linked = fs::is_symlink(path);
        const std::string at_path = linked ? std::string{} : read_file(path);
        write_line(logger, 1);
        ASSERT_TRUE(run_until([&] { return logger->line_count() == 2; }));
        finish(logger);

        EXPECT_TRUE(failed().empty());
        const auto n = told();
        ASSERT_EQ(n.size(), 1u);
        EXPECT_EQ(n[0].what, file_notice::kind::made_beside);
        EXPECT_EQ(fs::path(n[0].now_at), fs::canonical(made));
        EXPECT_EQ(read_file(made), sections(created) + second());
        EXPECT_EQ(read_file(other), others) << "the link's file took nothing";
        EXPECT_FALSE(fs::exists(nowhere)) << "nothing is made where a link put there leads";
        EXPECT_EQ(fs::is_symlink(path), linked);
        if (!linked) EXPECT_EQ(read_file(path), at_path) << "the file at the path took nothing";
        if (other_run) {
            other_run->stop();
            other_io.run();
            other_run.reset();
        }
    }
}

// A link the user chose at Start is followed as before: the lines go where it
// leads, and where that file is deleted during the run, a new one is made
// there, the link left as it is.
TEST_F(interval_logger_file_test, a_link_chosen_at_start_is_followed_and_its_file_made_again_there) {
    const fs::path target = dir / "target.csv";
    fs::create_symlink(target, path);
    auto logger = make(prompt());
    listen(logger);
    ASSERT_TRUE(logger->start(created));
    write_line(logger, 0);
    ASSERT_TRUE(run_until([&] { return logger->line_count() == 1; }));
    EXPECT_EQ(read_file(target), sections(created) + first());
    fs::remove(target);
    write_line(logger, 1);
    ASSERT_TRUE(run_until([&] { return logger->line_count() == 2; }));
    finish(logger);
    const auto n = told();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].what, file_notice::kind::deleted);
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(read_file(target), sections(created) + second());
    EXPECT_FALSE(fs::exists(dir / "log (2).csv"));
}

// Bytes without a line end, however they came: appended by another program,
// a cut inside a line, or the end of a file a run appends to. The run's next
// write begins with a line end, and no line of the run is joined to them.
TEST_F(interval_logger_file_test, bytes_without_a_line_end_never_join_the_runs_next_line) {
    struct row {
        const char* name;
        std::string before;                                       // the file at Start (appended to)
        std::function<void(const fs::path&)> meddle;              // during the run
        std::function<std::string(const std::string&)> expected;  // from the file after line 1
    };
    const row rows[] = {
        {"foreign text appended", "",
         [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "foreign text"; },
         [this](const std::string& after_first) { return after_first + "foreign text\r\n" + second(); }},
        {"a file ending inside a line at Start", "torn", [](const fs::path&) {},
         [this](const std::string& after_first) { return after_first + second(); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fs::remove(path);
        if (!r.before.empty()) write_file(path, r.before);
        log.clear();
        notices.clear();
        auto logger = make(prompt(file_policy::append));
        listen(logger);
        ASSERT_TRUE(logger->start(created));
        write_line(logger, 0);
        ASSERT_TRUE(run_until([&] { return logger->line_count() == 1; }));
        const std::string after_first = read_file(path);
        EXPECT_EQ(after_first, (r.before.empty() ? std::string{} : r.before + "\r\n") + sections(created) + first());
        r.meddle(path);
        write_line(logger, 1);
        ASSERT_TRUE(run_until([&] { return logger->line_count() == 2; }));
        finish(logger);
        EXPECT_EQ(read_file(path), r.expected(after_first));
    }
}

// Another program cuts, empties or adds to the file between the run's look
// before a write and the write itself (here inside the write call): the look
// after the write sees it, the notice says what was done, and the file holds
// whole lines behind its comment and header lines.
TEST_F(interval_logger_file_test, a_change_just_before_a_write_is_seen_after_it) {
    struct row {
        const char* name;
        std::function<void(int fd)> meddle;
        file_notice::kind told;
        std::function<std::string(const std::string& before)> expected;
    };
    const row rows[] = {
        {"emptied", [](int fd) { ASSERT_EQ(::ftruncate(fd, 0), 0); }, file_notice::kind::emptied,
         [this](const std::string&) { return sections(created) + second(); }},
        {"cut inside a line", [](int fd) { ASSERT_EQ(::ftruncate(fd, 10), 0); }, file_notice::kind::shrunk,
         [this](const std::string& before) { return before.substr(0, 10) + "\r\n" + second(); }},
        {"added to without a line end", [](int fd) { ASSERT_EQ(::write(fd, "foreign", 7), 7); },
         file_notice::kind::grown, [this](const std::string& before) { return before + "foreign\r\n" + second(); }},
        {"deleted", [this](int) { fs::remove(path); }, file_notice::kind::deleted,
         [this](const std::string&) { return sections(created) + second(); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fs::remove(path);
        log.clear();
        notices.clear();
        auto logger = make(prompt());
        listen(logger);
        ASSERT_TRUE(logger->start(created));
        write_line(logger, 0);
        ASSERT_TRUE(run_until([&] { return logger->line_count() == 1; }));
        const std::string before = read_file(path);
        std::atomic<bool> once{true};
        path_file_sink::set_write_call([&](int fd, const void* data, std::size_t size) -> long {
            if (once.exchange(false)) r.meddle(fd);
            return static_cast<long>(::write(fd, data, size));
        });
        write_line(logger, 1);
        ASSERT_TRUE(run_until([&] { return logger->line_count() == 2; }));
        path_file_sink::set_write_call({});
        finish(logger);
        const auto n = told();
        ASSERT_EQ(n.size(), 1u);
        EXPECT_EQ(n[0].what, r.told);
        EXPECT_EQ(read_file(path), r.expected(before));
    }
}

}  // namespace
