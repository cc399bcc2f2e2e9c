// Logging runs one after the other on the same file, and a logger released while
// its executor keeps running on its own thread.
#include <atomic>
#include <future>

#include <asio/thread_pool.hpp>

#include "interval_logger_fixture.hpp"

namespace {

using namespace sorvik::logging;
using namespace sorvik::logging::test;

class interval_logger_runs : public interval_logger_test {
protected:
    std::shared_ptr<interval_logger> make(const asio::any_io_executor& executor, file_policy files,
                                          const std::string& comment) {
        options o;
        o.policy = error_policy::error;
        o.files = files;
        o.comment = comment;
        o.channels = {{"S1", "S1:00", "P", "S1:00", "T", "C"}};
        return make_on(executor, o);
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
        // Released only once the pool has taken the values, its timer running there.
        ASSERT_TRUE(sorvik::test_support::wait_until([&] { return log.contains("first interval starts"); }));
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
