// Runs an interval logger on a file until it is killed: the child of the durability
// test. Arguments: the CSV path and the log interval in milliseconds. Prints
// "started" once start() has returned, then "count N" each time line_count() changes;
// when a write fails, "error <reason>" and exit code 3.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <sorvik/logging/interval_csv.hpp>
#include <sorvik/logging/interval_logger.hpp>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <csv path> <interval ms>\n", argv[0]);
        return 2;
    }
    using namespace sorvik::logging;
    using std::chrono::milliseconds;
    const milliseconds interval{std::atoi(argv[2])};
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });

    const auto format = timestamp_format::iso_ms;
    auto logger = std::make_shared<interval_logger>(
        io.get_executor(), argv[1], interval, ",", sorvik::protocol::error_policy::empty, file_policy::overwrite,
        "kill test", timestamp_column_names(format),
        [format](std::chrono::system_clock::time_point t) { return format_timestamp(format, t); }, interval * 2,
        milliseconds{5}, milliseconds{1}, 0,
        std::vector<channel_column>{{"S", "a", "A", "a", "T", "C"}, {"S", "b", "B", "b", "T", "C"}}, false);
    if (!logger->start(std::chrono::system_clock::now())) return 1;
    std::printf("started\n");
    std::fflush(stdout);

    std::uint64_t reported = 0;
    for (std::uint64_t k = 0;; ++k) {
        const auto now = std::chrono::system_clock::now();
        logger->update_channel("a", now, "a" + std::to_string(k));
        logger->update_channel("b", now, "b" + std::to_string(k));
        std::this_thread::sleep_for(interval / 4);
        const auto count = logger->line_count();
        if (count != reported) {
            reported = count;
            std::printf("count %llu\n", static_cast<unsigned long long>(count));
            std::fflush(stdout);
        }
        if (const auto error = logger->error(); !error.empty()) {
            std::printf("error %s\n", error.c_str());
            std::fflush(stdout);
            logger->stop();
            work.reset();
            runner.join();
            return 3;
        }
    }
}
