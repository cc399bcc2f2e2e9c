// Cost of a log call that the level filter drops, and of one that is written.
#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include "sorvik/common/log.hpp"

namespace {

void install(spdlog::level::level_enum level) {
    auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(level);
    logger->set_pattern("%^[%Y-%m-%d %H:%M:%S.%e] [%P:%t] [%l] %v%$", spdlog::pattern_time_type::local);
    sorvik::common::log::get_logger() = logger;
}

void BM_log_filtered_out(benchmark::State& state) {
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

void BM_log_without_logger(benchmark::State& state) {
    sorvik::common::log::get_logger().reset();
    int i = 0;
    for (auto _ : state) {
        SORVIK_LOG_INFO("value {} of {}", ++i, "channel");
    }
}
BENCHMARK(BM_log_without_logger);

}  // namespace
