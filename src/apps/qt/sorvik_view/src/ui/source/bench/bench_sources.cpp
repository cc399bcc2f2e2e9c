// Cost of the Sources tab with 50 devices of 8 channels: building the cards,
// storing one poller tick of readings (every 33 ms), and one redraw tick.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QSettings>

#include "source_test_support.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/source_card.hpp"
#include "sorvik/view/ui/sliced_queue.hpp"
#include "sorvik/view/ui/source_panel.hpp"

namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;
namespace t = sorvik::view::test;
using namespace std::chrono_literals;

namespace {

constexpr int device_count = 50;
constexpr int channel_count = 8;

QString serial_of(int i) { return QStringLiteral("E%1").arg(i, 5, 10, QLatin1Char('0')); }

QList<core::channel_snapshot> tick_for(int device, double base) {
    QList<core::channel_snapshot> snap;
    for (int c = 0; c < channel_count; ++c) {
        const QString id = core::make_channel_id(serial_of(device), c);
        snap << t::reading(id, base + c * 1.25) << t::reading(id + core::uncalibrated_suffix(), base + c);
    }
    return snap;
}

struct tab {
    core::theme theme;
    core::app_config config{nullptr};
    t::fake_poller poller;
    std::unique_ptr<ui::source_panel> panel;

    tab() {
        panel = std::make_unique<ui::source_panel>(&config, 3000ms, 250ms, theme);
        panel->resize(1600, 900);
        panel->show();
        panel->connect_poller(core::poller_handle(&poller));
    }
    void add_devices() {
        for (int i = 0; i < device_count; ++i) emit poller.device_added(t::make_device(serial_of(i), channel_count));
    }
    // Every card made, laid out and painted: the arrivals are taken in a few per
    // event-loop turn, which a measured loop would otherwise count as its own.
    void settle() {
        while (!panel->arrivals()->empty()) QCoreApplication::processEvents();
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }
};

void bench_card_build(benchmark::State& state) {
    t::app();
    t::load_embedded_fonts();
    QSettings().clear();
    for (auto _ : state) {
        tab tab;
        tab.add_devices();
        QCoreApplication::processEvents();
        benchmark::DoNotOptimize(tab.panel->live_cards().size());
    }
    state.SetLabel("50 devices x 8 channels");
}
BENCHMARK(bench_card_build)->Unit(benchmark::kMillisecond)->Iterations(5);

// What the GUI thread does for every 33 ms poller tick: match and store.
void bench_poller_tick(benchmark::State& state) {
    t::app();
    tab tab;
    tab.add_devices();
    tab.settle();
    QList<QList<core::channel_snapshot>> ticks;
    for (int i = 0; i < device_count; ++i) ticks << tick_for(i, 20.0);
    for (auto _ : state) {
        for (int i = 0; i < device_count; ++i) emit tab.poller.channels_updated(serial_of(i), ticks[i]);
        QCoreApplication::processEvents();
    }
    state.SetLabel("50 devices x 16 snapshots, queued delivery");
}
BENCHMARK(bench_poller_tick)->Unit(benchmark::kMicrosecond);

// One redraw tick: format, convert, min/max, measure the columns.
void bench_refresh_tick(benchmark::State& state) {
    t::app();
    tab tab;
    tab.add_devices();
    tab.settle();
    double base = 20.0;
    for (auto _ : state) {
        state.PauseTiming();
        base += 0.5;
        for (int i = 0; i < device_count; ++i) emit tab.poller.channels_updated(serial_of(i), tick_for(i, base));
        QCoreApplication::processEvents();
        state.ResumeTiming();
        tab.panel->refresh_now();
    }
    state.SetLabel("400 rows redrawn");
}
BENCHMARK(bench_refresh_tick)->Unit(benchmark::kMillisecond);

}  // namespace
