// The cost on the poller's thread of handing a busy view one tick of the
// largest hub (255 devices x 8 channels, with their uncalibrated twins): the
// tick that posts a delivery, and the tick that joins one still waiting.

#include <benchmark/benchmark.h>

#include <memory>

#include <QCoreApplication>
#include <QObject>

#include "sorvik/view/core/latest_readings_relay.hpp"

namespace core = sorvik::view::core;

namespace {

constexpr int device_count = 255;
constexpr int channel_count = 8;

QCoreApplication* app() {
    static int argc = 1;
    static char name[] = "bench_relay";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* instance = new QCoreApplication(argc, argv);
    return instance;
}

core::channel_update_batch tick(double value) {
    core::channel_update_batch batch;
    for (int d = 0; d < device_count; ++d) {
        core::channel_update update;
        update.serial = QStringLiteral("T%1").arg(d + 1, 5, 10, QLatin1Char('0'));
        for (int c = 0; c < channel_count; ++c) {
            for (const char* suffix : {"", "_nc"}) {
                core::channel_snapshot s;
                s.channel_id =
                    update.serial + QStringLiteral(":%1").arg(c, 2, 10, QLatin1Char('0')) + QString::fromLatin1(suffix);
                s.value = value + c;
                s.unit = QStringLiteral("\u00B0C");
                s.valid = true;
                update.snapshots.append(s);
            }
        }
        batch.append(update);
    }
    return batch;
}

// A tick that finds no delivery waiting: it posts one, which the view then runs.
void BM_relay_tick_posted_and_delivered(benchmark::State& state) {
    app();
    QObject view;
    int calls = 0;
    auto relay = std::make_shared<core::latest_readings_relay>(
        &view, [&](const QString&, const QList<core::channel_snapshot>&) { ++calls; });
    const core::channel_update_batch batch = tick(20.0);
    for (auto _ : state) {
        relay->take(batch);
        QCoreApplication::processEvents();
    }
    benchmark::DoNotOptimize(calls);
    state.counters["budget_ms"] = 33;
}
BENCHMARK(BM_relay_tick_posted_and_delivered)->Unit(benchmark::kMicrosecond);

// A tick that joins the delivery still waiting for a busy view: every channel's
// newest snapshot replaces the one before it.
void BM_relay_tick_joined(benchmark::State& state) {
    app();
    QObject view;
    auto relay = std::make_shared<core::latest_readings_relay>(
        &view, [](const QString&, const QList<core::channel_snapshot>&) {});
    const core::channel_update_batch a = tick(20.0);
    const core::channel_update_batch b = tick(21.0);
    relay->take(a);
    relay->take(b);  // the first join builds the merged lists
    bool flip = false;
    for (auto _ : state) {
        relay->take(flip ? a : b);
        flip = !flip;
    }
    state.counters["waiting"] = static_cast<double>(relay->waiting());
    state.counters["budget_ms"] = 33;
    QCoreApplication::processEvents();
}
BENCHMARK(BM_relay_tick_joined)->Unit(benchmark::kMicrosecond);

}  // namespace
