// Logging runs one after the other on the same file, and a logger released while
// its executor keeps running on its own thread.
#include <sorvik/logging/interval_logger.hpp>

#include <gtest/gtest.h>

#include <sorvik/common/wall_clock.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <sorvik/common/time.hpp>
#include <sorvik/logging/interval_csv.hpp>

#include "sorvik/test_support/log_capture.hpp"
#include <sorvik/test_support/time_scale.hpp>

namespace {

namespace fs = std::filesystem;
using namespace sorvik::logging;
using sorvik::protocol::error_policy;
using std::chrono::milliseconds;
using system_time = std::chrono::system_clock::time_point;
using steady_time = std::chrono::steady_clock::time_point;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class interval_logger_runs : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("sorvik-interval-runs-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = dir / "log.csv";
    }
    void TearDown() override { fs::remove_all(dir); }

    std::shared_ptr<interval_logger> make(const asio::any_io_executor& executor, file_policy files,
                                          const std::string& comment) {
        auto logger = std::make_shared<interval_logger>(
            executor, path, milliseconds{1000}, ",", error_policy::error, files, comment,
            timestamp_column_names(timestamp_format::epoch_ms),
            [](system_time t) { return format_timestamp(timestamp_format::epoch_ms, t); }, milliseconds{5000},
            milliseconds{1}, milliseconds{1}, 0, std::vector<channel_column>{{"S1", "S1:00", "P", "S1:00", "T", "C"}},
            false);
        logger->set_steady_clock([this] { return now; });
        return logger;
    }

    template <typename F>
    bool run_until(F done) {
        // A wall-clock bound, generous enough for a heavily loaded machine.
        const auto deadline = std::chrono::steady_clock::now() + sorvik::test_support::scaled(std::chrono::seconds{10});
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_for(milliseconds{1});
        }
        return done();
    }

    // One complete run as the logging tab does it: a new logger, start, two lines, stop.
    void run_once(file_policy files, const std::string& comment, system_time created, const std::string& first,
                  const std::string& second) {
        log.clear();
        auto logger = make(io.get_executor(), files, comment);
        ASSERT_TRUE(logger->start(created));
        const auto t0 = created + milliseconds{100};
        logger->update_channel("S1:00", t0, first);
        logger->update_channel("S1:00", t0 + milliseconds{1000}, second);
        ASSERT_TRUE(run_until([&] { return log.contains("first interval starts"); }));
        now += milliseconds{1000};
        ASSERT_TRUE(run_until([&] { return logger->line_count() == 1; }));
        now += milliseconds{6001};  // the second line waits out the grace period
        ASSERT_TRUE(run_until([&] { return logger->line_count() == 2; }));
        logger->stop();
        ASSERT_TRUE(run_until([&] { return log.contains(sorvik::common::log::info, "logger stopped"); }));
    }

    static std::string whole_run(system_time created, const std::string& comment, const std::string& first,
                                 const std::string& second) {
        const auto t0 = created + milliseconds{100};
        return "# Created: " + sorvik::common::timing::format_locale_date_time(created) + " (" +
               sorvik::common::timing::format_zone(sorvik::common::timing::local_zone(created)) + ")" +
               "\r\n# Interval: 1.000000 s\r\n# Comment: " + comment + "\r\n\r\nTimestamp,P\r\n,S1:00\r\n,T\r\n,C\r\n" +
               sorvik::common::timing::format_epoch_ms(t0) + "," + first + "\r\n" +
               sorvik::common::timing::format_epoch_ms(t0 + milliseconds{1000}) + "," + second + "\r\n";
    }

    sorvik::test_support::log_capture log;
    asio::io_context io;
    fs::path dir;
    fs::path path;
    steady_time now = steady_time{} + std::chrono::seconds{100};
    system_time created1 = system_time{} + std::chrono::seconds{1'700'000'000};
    system_time created2 = created1 + std::chrono::seconds{3600};
};

// Each run writes a whole file section: comment, header and its rows.
TEST_F(interval_logger_runs, a_new_run_on_the_same_file_appends_or_replaces_a_complete_file) {
    run_once(file_policy::append, "first", created1, "1.0", "2.0");
    run_once(file_policy::append, "second", created2, "3.0", "4.0");
    EXPECT_EQ(read_file(path),
              whole_run(created1, "first", "1.0", "2.0") + whole_run(created2, "second", "3.0", "4.0"));

    run_once(file_policy::overwrite, "third", created2, "5.0", "6.0");
    EXPECT_EQ(read_file(path), whole_run(created2, "third", "5.0", "6.0"));
}

// Released while started, with the executor running on its own thread: the timer
// stops there, so the pool runs out of work and joins, and the file is complete.
TEST_F(interval_logger_runs, releasing_a_started_logger_on_a_live_executor_stops_its_timer) {
    asio::thread_pool pool(1);
    {
        auto logger = make(pool.get_executor(), file_policy::overwrite, "live");
        logger->set_steady_clock(nullptr);
        ASSERT_TRUE(logger->start(created1));
        for (int i = 0; i < 50; ++i) {
            logger->update_channel("S1:00", created1 + milliseconds{1000 * i}, std::to_string(i));
        }
        // Let the timer fire a few times on the pool's thread.
        std::this_thread::sleep_for(milliseconds{20});
    }
    auto joined = std::async(std::launch::async, [&pool] { pool.join(); });
    const bool done =
        joined.wait_for(sorvik::test_support::scaled(std::chrono::seconds{10})) == std::future_status::ready;
    if (!done) pool.stop();  // unblock the join so the failure does not hang the run
    joined.wait();
    EXPECT_TRUE(done) << "the checking timer kept running after the logger was released";
    const auto text = read_file(path);
    EXPECT_EQ(text.rfind("# Created: ", 0), 0u);
    EXPECT_NE(text.find("\r\nTimestamp,P\r\n,S1:00\r\n,T\r\n,C\r\n"), std::string::npos);
}

// The logging tab stops the logger and then destroys its pool, which may discard
// the posted shutdown: the lines handed over before stop still reach the file.
TEST_F(interval_logger_runs, lines_survive_a_pool_destroyed_right_after_stop) {
    for (int round = 0; round < 20; ++round) {
        log.clear();
        std::uint64_t written = 0;
        {
            auto pool = std::make_unique<asio::thread_pool>(1);
            auto logger = make(pool->get_executor(), file_policy::overwrite, "gone");
            std::atomic<bool> passed{false};
            // Far enough on for the last line too, which waits out the grace period.
            logger->set_steady_clock([&passed, base = now] { return passed ? base + milliseconds{25'500} : base; });
            ASSERT_TRUE(logger->start(created1));
            for (int i = 0; i < 20; ++i) {
                logger->update_channel("S1:00", created1 + milliseconds{1000 * i}, std::to_string(i));
            }
            // The intervals are placed on the clock as it reads when the first value
            // is taken: the clock may only move on once that has happened, or every
            // interval lies beyond the moved clock and no line is ever due.
            ASSERT_TRUE(sorvik::test_support::wait_until([&] { return log.contains("first interval starts"); }))
                << "round " << round << ": the pool never took the first value";
            passed = true;  // every interval with a value is due
            // Lines handed to the pipeline and lines the pipeline wrote are told apart,
            // so a failure shows whether lines were late or lost.
            const bool all_written = sorvik::test_support::wait_until([&] { return logger->line_count() >= 20; });
            written = logger->line_count();
            ASSERT_TRUE(all_written) << "round " << round << ": " << written << " of 20 lines written, "
                                     << log.count_containing("wrote line: ") << " handed over";
            ASSERT_EQ(written, 20u);
            logger->stop();
            logger.reset();
            pool.reset();
        }
        const auto text = read_file(path);
        std::size_t lines = 0;
        for (char c : text) lines += c == '\n';
        ASSERT_EQ(lines, 8u + written) << round;
    }
}

}  // namespace
