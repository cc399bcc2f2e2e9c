// One math tick with 100 typical definitions over live channels: time per
// tick (until its results are emitted), and the processor time of the program
// and its math worker together as a share of the default 33 ms tick.

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <thread>

#include <QCoreApplication>
#include <QDateTime>

#include "sorvik/view/core/math_processor.hpp"

namespace {

using sorvik::view::core::channel_snapshot;
using sorvik::view::core::math_channel_def;

QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "bench_math";
    static char* argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

double cpu_seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// This process and the worker (while it runs).
double cpu_seconds(qint64 worker) {
    double total = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    clockid_t clock{};
    if (worker > 0 && clock_getcpuclockid(static_cast<pid_t>(worker), &clock) == 0) {
        total += cpu_seconds(clock);
    }
    return total;
}

QList<channel_snapshot> live_channels(int devices, int channels, double phase) {
    QList<channel_snapshot> list;
    for (int d = 0; d < devices; ++d) {
        for (int c = 0; c < channels; ++c) {
            for (const bool nc : {false, true}) {
                channel_snapshot s;
                s.channel_id = QStringLiteral("E%1:%2%3")
                                   .arg(10000 + d)
                                   .arg(c, 2, 10, QLatin1Char('0'))
                                   .arg(nc ? QStringLiteral("_nc") : QString());
                s.value = 20.0 + d + 0.1 * c + phase - (c % 3 == 0 ? 40.0 : 0.0);
                s.unit = QStringLiteral("°C");
                s.timestamp = QDateTime::currentDateTimeUtc();
                s.valid = true;
                list.append(s);
            }
        }
    }
    return list;
}

// Expressions as users write them: offsets, differences, averages, unit
// conversions, conditionals, Math functions.
QList<math_channel_def> typical_defs(int count) {
    const char* const templates[] = {
        "[E%1:00] + 0.5",
        "[E%1:00] - [E%2:01]",
        "([E%1:00] + [E%1:01] + [E%1:02]) / 3",
        "[E%1:00] * 9 / 5 + 32",
        "Math.max([E%1:00], [E%2:00])",
        "Math.sqrt(Math.abs([E%1:01]))",
        "[E%1:02] > 10 ? [E%1:02] : 0",
        "[E%1:00_nc] - [E%1:00]",
        "Math.log([E%1:01] + 100) * 2",
        "[E%1:00] * 0.98 + 0.12",
    };
    QList<math_channel_def> defs;
    for (int i = 0; i < count; ++i) {
        math_channel_def d;
        d.id = QStringLiteral("MATH:%1").arg(i, 2, 10, QLatin1Char('0'));
        d.name = d.id;
        d.expression = QString::fromLatin1(templates[i % 10])
                           .replace(QLatin1String("%1"), QString::number(10000 + i % 20))
                           .replace(QLatin1String("%2"), QString::number(10000 + (i + 7) % 20));
        defs.append(d);
    }
    return defs;
}

void bm_math_tick(benchmark::State& state) {
    app();
    const int count = static_cast<int>(state.range(0));
    sorvik::view::core::math_processor processor(3'600'000, 10);
    processor.start();
    processor.set_defs(typical_defs(count));
    int valid = 0;
    int emitted = 0;
    QObject::connect(&processor, &sorvik::view::core::math_processor::math_channels_updated, &processor,
                     [&](QList<channel_snapshot> snap) {
                         ++emitted;
                         valid = 0;
                         for (const auto& s : snap) {
                             valid += s.valid ? 1 : 0;
                         }
                     });
    // The worker is started by the first tick: not measured.
    processor.tick();
    while (emitted == 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    const qint64 worker = processor.worker_process_id();
    double phase = 0.0;
    double wall_total = 0.0;
    double cpu_total = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        processor.on_channels_updated(QString(), live_channels(20, 8, phase));
        phase += 0.01;
        state.ResumeTiming();
        const double cpu_before = cpu_seconds(worker);
        const auto wall_before = std::chrono::steady_clock::now();
        const int before = emitted;
        processor.tick();
        // The reply comes through the event loop, as on the math thread.
        while (emitted == before) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        wall_total += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
        cpu_total += cpu_seconds(worker) - cpu_before;
    }
    const double ticks = static_cast<double>(state.iterations());
    state.counters["valid_results"] = valid;
    state.counters["tick_ms"] = 1000.0 * wall_total / ticks;
    // CPU of the program and its worker (their watchdogs included) per 33 ms tick.
    state.counters["cpu_share_pct"] = 100.0 * (cpu_total / ticks) / 0.033;
}
BENCHMARK(bm_math_tick)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
