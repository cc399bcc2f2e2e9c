// Cost of 450 one-channel devices arriving one event at a time into the Logging
// tab's source list, in random serial order, with math rows present.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include <QCoreApplication>
#include <QSettings>

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/logging_panel.hpp"
#include "view_test_env.hpp"

namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;
using namespace std::chrono_literals;

namespace {

std::vector<core::device_info> arriving_devices(int count) {
    std::vector<core::device_info> devices;
    for (int d = 0; d < count; ++d) {
        core::device_info device;
        // Zero-padding to four digits gives SIM0001 to SIM0450 for 450 devices, so text order and
        // number order agree.
        device.serial = QStringLiteral("SIM%1").arg(d + 1, 4, 10, QLatin1Char('0'));
        device.product = QStringLiteral("VCP-HOB300");
        core::channel_info channel;
        channel.id = core::make_channel_id(device.serial, 0);
        channel.key = QStringLiteral("temperature");
        channel.description = QStringLiteral("Temperature");
        channel.unit = QStringLiteral("°C");
        device.channels.append(channel);
        devices.push_back(device);
    }
    // The constant seed repeats the same arrival order in each pass, so timings and lookup counts
    // can be compared.
    std::shuffle(devices.begin(), devices.end(), std::mt19937(1));
    return devices;
}

// Each pass builds a fresh panel with the timer paused, so only the arrivals and the final row
// count are timed.
void arrival_450_devices(benchmark::State& state) {
    sorvik::view::test::app();
    const std::vector<core::device_info> devices = arriving_devices(450);
    const core::theme theme;
    for (auto _ : state) {
        state.PauseTiming();
        // Settings stored by an earlier pass would otherwise be loaded into this one's config.
        QSettings().clear();
        core::app_config config(nullptr);
        config.load();
        auto panel = std::make_unique<ui::logging_panel>(&config, 300ms, 1000ms, false, 33ms, theme);
        panel->on_math_channel_defs_changed({core::math_channel_def{"M1", "Sum", "1+1", "arb.unit"},
                                             core::math_channel_def{"M2", "Twice", "2*2", "arb.unit"}});
        state.ResumeTiming();
        for (const core::device_info& device : devices) panel->on_device_added(device);
        benchmark::DoNotOptimize(panel->source_rows().size());
        state.PauseTiming();
        // Assigned, not added up: the counter reported is that of the last pass, for one panel's
        // arrivals.
        state.counters["row_lookups"] = static_cast<double>(panel->source_row_lookups());
        // The panel holds a pointer to the config, so it goes first; events still posted are then
        // handled here, outside the timed part.
        panel.reset();
        QCoreApplication::processEvents();
        // The loop's next step, and the pause at its top, expect a running timer.
        state.ResumeTiming();
    }
}
// The pass count is fixed, so the library does not search for one by running the costly untimed
// setup many times.
BENCHMARK(arrival_450_devices)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
