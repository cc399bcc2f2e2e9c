// bench_checks: fifty stored rows' checks asked of a checker that has no
// worker yet, as at start-up: the time from the first request to the first
// and to the last answer, the worker's start included (manual time: the
// last). Each round starts a new worker. Counters: first_ms, last_ms
// (medians), last_min_ms, last_max_ms, load_start / load_end (the one-minute
// load average).

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <benchmark/benchmark.h>

#include <sorvik/test_support/bench_figures.hpp>
#include "sorvik/view/ui/expression_checker.hpp"
#include "view_test_env.hpp"

namespace {

using sorvik::test_support::load_average;
using sorvik::test_support::median;
using sorvik::view::ui::expression_check;
using sorvik::view::ui::expression_checker;

constexpr int rows = 50;

void bench_fifty_checks(benchmark::State& state) {
    sorvik::view::test::app();
    std::vector<double> first, last;
    const double load_start = load_average();
    for (auto _ : state) {
        std::vector<std::unique_ptr<QObject>> owners;
        for (int i = 0; i < rows; ++i) {
            owners.push_back(std::make_unique<QObject>());
        }
        auto checker = std::make_unique<expression_checker>();
        int answered = 0;
        using clock = std::chrono::steady_clock;
        clock::time_point first_answer{};
        const auto start = clock::now();
        for (int i = 0; i < rows; ++i) {
            checker->request(owners[static_cast<std::size_t>(i)].get(), QStringLiteral("Math.sqrt(%1) * 2 + %1").arg(i),
                             10, [&](const expression_check&) {
                                 if (answered++ == 0) {
                                     first_answer = clock::now();
                                 }
                             });
        }
        sorvik::view::test::wait_until([&] { return answered == rows; }, 60000);
        const auto end = clock::now();
        if (answered != rows) {
            state.SkipWithError("not every check was answered");
            break;
        }
        const double ms = std::chrono::duration<double, std::milli>(end - start).count();
        state.SetIterationTime(ms / 1000.0);
        last.push_back(ms);
        first.push_back(std::chrono::duration<double, std::milli>(first_answer - start).count());
    }
    if (!last.empty()) {
        state.counters["first_ms"] = median(first);
        state.counters["last_ms"] = median(last);
        state.counters["last_min_ms"] = *std::min_element(last.begin(), last.end());
        state.counters["last_max_ms"] = *std::max_element(last.begin(), last.end());
        state.counters["load_start"] = load_start;
        state.counters["load_end"] = load_average();
    }
}

BENCHMARK(bench_fifty_checks)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace
