// Cost of a log call that the level filter drops, and of one that is written.
#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include <filesystem>

#include <unistd.h>

#include "../src/append_file_sink.hpp"
#include "sorvik/common/log.hpp"

namespace {

// Replaces the program-wide logger, so each benchmark calls this before its timed loop. The
// default null sink drops a record without applying the pattern; what then remains is the cost of
// the call and of formatting the message.
void install(spdlog::level::level_enum level, spdlog::sink_ptr sink = std::make_shared<spdlog::sinks::null_sink_mt>()) {
    auto logger = std::make_shared<spdlog::logger>("bench", std::move(sink));
    logger->set_level(level);
    logger->set_pattern("%^[%Y-%m-%d %H:%M:%S.%e] [%P:%t] [%l] %v%$", spdlog::pattern_time_type::local);
    sorvik::common::log::get_logger() = logger;
}

void BM_log_filtered_out(benchmark::State& state) {
    // Info ranks above debug, so the logger's level rejects the record that the loop offers.
    install(spdlog::level::info);
    int i = 0;
    for (auto _ : state) {
        SORVIK_LOG_DEBUG("value {} of {}", ++i, "channel");
    }
    sorvik::common::log::get_logger().reset();
}
BENCHMARK(BM_log_filtered_out);

void BM_log_emitted(benchmark::State& state) {
    install(spdlog::level::info);
    int i = 0;
    for (auto _ : state) {
        SORVIK_LOG_INFO("value {} of {}", ++i, "channel");
    }
    sorvik::common::log::get_logger().reset();
}
BENCHMARK(BM_log_emitted);

// A record written to the log file: one appending write, with the checks for
// another copy's rotation, as the program writes it.
void BM_log_to_file(benchmark::State& state) {
    // The process id in the folder name keeps two runs at the same time apart, and lets the
    // clean-up below remove the whole folder.
    const auto file =
        std::filesystem::temp_directory_path() / ("sorvik-log-bench-" + std::to_string(::getpid()) + "/viewer-log.log");
    std::filesystem::create_directories(file.parent_path());
    install(spdlog::level::info, std::make_shared<sorvik::common::log::append_file_sink>(file, 100'000'000, 3));
    int i = 0;
    for (auto _ : state) {
        SORVIK_LOG_INFO("value {} of {}", ++i, "channel");
    }
    // install keeps no reference of its own, so this lets go of the logger and its file sink
    // before the folder under them is deleted.
    sorvik::common::log::get_logger().reset();
    std::filesystem::remove_all(file.parent_path());
}
BENCHMARK(BM_log_to_file);

void BM_log_without_logger(benchmark::State& state) {
    // Cleared here rather than left to the benchmarks above, so the result does not depend on
    // which of them ran first.
    sorvik::common::log::get_logger().reset();
    int i = 0;
    for (auto _ : state) {
        SORVIK_LOG_INFO("value {} of {}", ++i, "channel");
    }
}
BENCHMARK(BM_log_without_logger);

}  // namespace
