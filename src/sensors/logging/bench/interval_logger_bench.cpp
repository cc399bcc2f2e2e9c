// Cost of one interval line for 100 channels: the values of one interval arrive,
// the timer check writes the line and the pipeline's writer thread puts it in a file.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <fmt/format.h>

#include <sorvik/logging/interval_csv.hpp>
#include <sorvik/logging/interval_logger.hpp>
#include <sorvik/protocol/utils.hpp>

#include "interval_core.hpp"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using system_time = std::chrono::system_clock::time_point;
using steady_time = std::chrono::steady_clock::time_point;

constexpr int channel_count = 100;

std::vector<std::string> channel_ids() {
    std::vector<std::string> ids;
    for (int i = 0; i < channel_count; ++i) ids.push_back(fmt::format("E01234:{:02}", i));
    return ids;
}

// The interval logic for all channels on a steady clock the benchmark moves; each
// written line adds its size (with the line end) to `bytes`.
sorvik::logging::detail::interval_core make_core(const steady_time& now, std::size_t& bytes) {
    return sorvik::logging::detail::interval_core(
        milliseconds{1000}, milliseconds{5000}, sorvik::protocol::error_policy::empty, ",", channel_ids(),
        [](system_time t) { return sorvik::logging::format_timestamp(sorvik::logging::timestamp_format::iso_ms, t); },
        [&bytes](const std::string& line) {
            bytes += line.size() + 2;
            return true;
        },
        [&now] { return now; });
}

// One interval per iteration: a value for every channel, then the timer check a
// second later writes the line.
void run_lines(benchmark::State& state, sorvik::logging::detail::interval_core& core, const std::size_t& bytes,
               steady_time& now, system_time t) {
    const auto ids = channel_ids();
    for (auto _ : state) {
        for (const auto& id : ids) core.update_channel(id, t, "21.125", true);
        now += milliseconds{1000};
        core.on_timer();
        t += milliseconds{1000};
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["lines"] = static_cast<double>(core.line_count());
}

// Interval logic alone: 100 updates and one line per iteration.
void bm_interval_core_line_100_channels(benchmark::State& state) {
    steady_time now{};
    std::size_t bytes = 0;
    auto core = make_core(now, bytes);
    run_lines(state, core, bytes, now, std::chrono::system_clock::now());
}
BENCHMARK(bm_interval_core_line_100_channels);

// The same with the wall clock watched against the steady clock at every value
// and timer firing, as a run does (the two clocks keep together: no step).
void bm_interval_core_line_100_channels_clock_watched(benchmark::State& state) {
    steady_time now{};
    const system_time wall_base = std::chrono::system_clock::now();
    std::size_t bytes = 0;
    auto core = make_core(now, bytes);
    core.set_wall_clock(
        [&] { return wall_base + std::chrono::duration_cast<system_time::duration>(now.time_since_epoch()); });
    run_lines(state, core, bytes, now, wall_base);
}
BENCHMARK(bm_interval_core_line_100_channels_clock_watched);

// As above, with each value formatted from its reading as the logging tab's feeder
// does (four decimals), so the cost of the value text is part of the line.
void bm_interval_core_formatted_line_100_channels(benchmark::State& state) {
    steady_time now{};
    std::size_t bytes = 0;
    auto core = make_core(now, bytes);
    const auto ids = channel_ids();
    system_time t = std::chrono::system_clock::now();
    float reading = 21.125f;
    for (auto _ : state) {
        for (const auto& id : ids) {
            reading += 0.0625f;
            core.update_channel(
                id, t, sorvik::protocol::format_quantity_value(sorvik::protocol::quantity(1, reading), 4, false), true);
        }
        now += milliseconds{1000};
        core.on_timer();
        t += milliseconds{1000};
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(bm_interval_core_formatted_line_100_channels);

// The value text alone: 100 readings formatted with four decimals.
void bm_format_100_values(benchmark::State& state) {
    float reading = 21.125f;
    for (auto _ : state) {
        for (int i = 0; i < channel_count; ++i) {
            reading += 0.0625f;
            benchmark::DoNotOptimize(
                sorvik::protocol::format_quantity_value(sorvik::protocol::quantity(1, reading), 4, false));
        }
    }
    state.SetItemsProcessed(state.iterations() * channel_count);
}
BENCHMARK(bm_format_100_values);

// The whole logger: 100 updates through the executor and one line through the
// asynchronous pipeline into a file per iteration. The checking timer fires every
// millisecond, so wall time includes waiting for it; process CPU time is the cost.
void bm_interval_logger_line_100_channels(benchmark::State& state) {
    const auto dir = fs::temp_directory_path() / ("sorvik-bench-interval-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const auto ids = channel_ids();
    std::vector<sorvik::logging::channel_column> columns;
    for (const auto& id : ids) columns.emplace_back("E01234", id, "Model", id, "Temperature", "°C");
    asio::io_context io;
    steady_time now{};
    const auto format = sorvik::logging::timestamp_format::iso_ms;
    auto logger = std::make_shared<sorvik::logging::interval_logger>(
        io.get_executor(), dir / "bench.csv", milliseconds{1000}, ",", sorvik::protocol::error_policy::empty,
        sorvik::logging::file_policy::overwrite, "bench", sorvik::logging::timestamp_column_names(format),
        [format](system_time t) { return sorvik::logging::format_timestamp(format, t); }, milliseconds{5000},
        milliseconds{1}, milliseconds{1}, 0, columns, false);
    logger->set_steady_clock([&now] { return now; });
    if (!logger->start(std::chrono::system_clock::now())) {
        state.SkipWithError("logger did not start");
        return;
    }
    system_time t = std::chrono::system_clock::now();
    for (auto _ : state) {
        const auto before = logger->line_count();
        for (const auto& id : ids) logger->update_channel(id, t, "21.125");
        io.restart();
        io.poll();  // the values reach the interval before its end passes
        t += milliseconds{1000};
        now += milliseconds{1000};
        while (logger->line_count() == before) {
            io.restart();
            io.run_one_for(milliseconds{5});
        }
    }
    logger->stop();
    io.restart();
    io.run_for(std::chrono::seconds{10});
    state.SetItemsProcessed(static_cast<std::int64_t>(logger->line_count()));
    state.counters["lines"] = static_cast<double>(logger->line_count());
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(dir / "bench.csv"));
    logger.reset();
    fs::remove_all(dir);
}
BENCHMARK(bm_interval_logger_line_100_channels)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(bm_interval_logger_line_100_channels)->MeasureProcessCPUTime();

}  // namespace
