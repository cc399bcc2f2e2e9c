/*
 * Puts a test in control of both time and execution. Handlers queued on `io` run only inside
 * run_until(), and the logger reads its steady clock from `now`, so a test feeds values, moves
 * `now` forward and then runs the executor until a condition holds. Progress is read from the
 * captured log messages, and the file is compared with text built by sections().
 */
#pragma once
// The interval logger on a test executor and an injected steady clock, writing
// one file in a folder of its own.

#include <sorvik/logging/interval_logger.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <asio/io_context.hpp>

#include <sorvik/common/time.hpp>
#include <sorvik/common/wall_clock.hpp>
#include <sorvik/logging/interval_csv.hpp>

#include "sorvik/test_support/log_capture.hpp"
#include <sorvik/test_support/time_scale.hpp>

namespace sorvik::logging::test {

namespace fs = std::filesystem;
using sorvik::protocol::error_policy;
using std::chrono::milliseconds;
using system_time = std::chrono::system_clock::time_point;
using steady_time = std::chrono::steady_clock::time_point;

// Binary mode keeps each "\r\n" as written; a file that cannot be opened reads as an empty string.
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

struct options {
    milliseconds interval{1000};
    std::string separator{","};
    error_policy policy{error_policy::empty};
    file_policy files{file_policy::overwrite};
    std::string comment{"run"};
    timestamp_format format{timestamp_format::epoch_ms};
    bool with_converter{true};
    milliseconds grace{5000};
    milliseconds timer{1};
    std::uint64_t memory_lines{0};
    // sections() spells out these two columns, the comma and the one-second interval, so a test
    // that changes them needs its own expected text.
    std::vector<channel_column> channels{{"S1", "S1:00", "P", "S1:00", "T", "°C"},
                                         {"S1", "S1:01", "P", "S1:01", "H", "%"}};
    bool bom{false};
};

class interval_logger_test : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep tests running in parallel out of each other's folders.
        dir = fs::temp_directory_path() / ("sorvik-interval-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = dir / "log.csv";
    }
    void TearDown() override { fs::remove_all(dir); }

    std::shared_ptr<interval_logger> make(const options& o = {}) { return make_on(io.get_executor(), o); }

    // As make(), with the logger's work on another executor (a pool's thread).
    std::shared_ptr<interval_logger> make_on(const asio::any_io_executor& executor, const options& o = {}) {
        const auto format = o.format;
        // Without with_converter the logger gets an empty std::function, while the timestamp
        // column names still follow the format.
        auto logger = std::make_shared<interval_logger>(
            executor, path, o.interval, o.separator, o.policy, o.files, o.comment, timestamp_column_names(format),
            o.with_converter
                ? interval_logger::timestamp_converter{[format](system_time t) { return format_timestamp(format, t); }}
                : interval_logger::timestamp_converter{},
            o.grace, o.timer, milliseconds{1}, o.memory_lines, o.channels, o.bom);
        // Captures the fixture, not a copy of the time: a change to `now` shows at the next clock
        // reading, and the fixture must outlive those readings.
        logger->set_steady_clock([this] { return now; });
        return logger;
    }

    // Runs the executor until `done` holds; bounded so a fault fails instead of hanging.
    template <typename F>
    bool run_until(F done) {
        // A wall-clock bound, generous enough for a heavily loaded machine.
        const auto deadline = std::chrono::steady_clock::now() + sorvik::test_support::scaled(std::chrono::seconds{10});
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            // An io_context that ran out of work stays stopped, and run_for() would return at once
            // without this.
            io.restart();
            io.run_for(milliseconds{1});
        }
        // Asked again, so a condition met in the last slice before the deadline still counts.
        return done();
    }
    // Data lines handed to the pipeline so far (line_count() counts them once written).
    std::size_t handed_lines() const {
        std::size_t n = 0;
        for (const auto& line : log.lines()) n += line.message.find("wrote line: ") != std::string::npos;
        return n;
    }
    void finish(const std::shared_ptr<interval_logger>& logger) {
        // An older "logger stopped" in the log would end the wait at once, so clear the log
        // between runs.
        logger->stop();
        EXPECT_TRUE(run_until([this] { return log.contains(sorvik::common::log::info, "logger stopped"); }));
    }

    // Declared before `io` and so destroyed after it: handlers still queued are dropped while the
    // capture exists.
    sorvik::test_support::log_capture log;
    asio::io_context io;
    fs::path dir;
    fs::path path;
    steady_time now = steady_time{} + std::chrono::seconds{100};
    system_time created = system_time{} + std::chrono::seconds{1'700'000'000};
    // Built from `created`, which must stay declared above it; in epoch milliseconds it is
    // 1700000000250.
    system_time t0 = created + milliseconds{250};
};

inline std::string sections(system_time created, const std::string& comment = "run") {
    return "# Created: " + sorvik::common::timing::format_locale_date_time(created) + " (" +
           sorvik::common::timing::format_zone(sorvik::common::timing::local_zone(created)) + ")" +
           "\r\n# Interval: 1.000000 s\r\n# Comment: " + comment +
           "\r\n\r\nTimestamp,P,P\r\n,S1:00,S1:01\r\n,T,H\r\n,°C,%\r\n";
}

}  // namespace sorvik::logging::test
