// Cost of one Big View relayout (refresh tick) with 20 and with 450 visible rows,
// and of 450 one-channel devices arriving one event at a time while it is shown.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QScrollArea>
#include <QSettings>

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/ui/big_view.hpp"
#include "view_test_env.hpp"

namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;

namespace {

// Adds rows / 10 devices of ten ticked channels each, so rows should be a multiple of ten: 450
// gives 45 devices, while 25 would give only 20 rows.
void add_rows(core::app_config& config, ui::big_view& view, int rows, bool aliases) {
    config.set_bigview_show_aliases(aliases);
    QList<core::channel_snapshot> values;
    for (int d = 0; d < rows / 10; ++d) {
        core::device_info device;
        device.serial = QStringLiteral("E%1").arg(10000 + d);
        for (int c = 0; c < 10; ++c) {
            core::channel_info channel;
            channel.id = core::make_channel_id(device.serial, c);
            channel.description = QStringLiteral("Temperature %1").arg(c);
            device.channels.append(channel);
            config.set_bigview_checked(channel.id, true);
            core::channel_snapshot s;
            s.channel_id = channel.id;
            // Spreads the values so that the numbers differ in width: the first device runs from
            // -1234.5678 to -12345.678, and the first channel of the 45th is about -27.43.
            s.value = -1234.5678 * (c + 1) / (d + 1);
            s.unit = QStringLiteral("°C");
            s.valid = true;
            values.append(s);
        }
        view.on_device_added(device);
    }
    // One batch after all the devices, when the view has been told of every channel in it.
    view.on_channels_updated(values);
}

void relayout_20_rows(benchmark::State& state) {
    sorvik::view::test::app();
    sorvik::view::test::load_embedded_fonts();
    // Clears stored preferences before app_config is made, so that an earlier run cannot change
    // what is measured.
    QSettings().clear();
    core::app_config config(nullptr);
    ui::big_view view(&config);
    view.resize(1280, 800);
    // Shown before the rows are added, because a hidden view does no layout work.
    view.show();
    add_rows(config, view, 20, state.range(0) != 0);
    for (auto _ : state) {
        view.on_refresh_tick();
        benchmark::DoNotOptimize(view.font_pixel_size());
    }
    // Reports the font size reached beside the time, so that runs can be compared for the same
    // layout.
    state.counters["pixel_size"] = view.font_pixel_size();
}
// Two runs: 1 shows aliases, 0 does not.
BENCHMARK(relayout_20_rows)->Arg(1)->Arg(0)->ArgName("aliases")->Unit(benchmark::kMicrosecond);

void relayout_450_rows(benchmark::State& state) {
    sorvik::view::test::app();
    sorvik::view::test::load_embedded_fonts();
    QSettings().clear();
    core::app_config config(nullptr);
    ui::big_view view(&config);
    view.resize(1280, 800);
    view.show();
    add_rows(config, view, 450, true);
    view.on_bigview_channel_toggled(QString(), true);
    for (auto _ : state) {
        view.on_refresh_tick();
        benchmark::DoNotOptimize(view.font_pixel_size());
    }
}
BENCHMARK(relayout_450_rows)->Unit(benchmark::kMillisecond);

// Devices arrive one event-loop turn apart into a shown, scrolling Big View, with a
// refresh tick after every 50; ends when all 450 rows are shown.
void arrival_450_devices(benchmark::State& state) {
    sorvik::view::test::app();
    sorvik::view::test::load_embedded_fonts();
    for (auto _ : state) {
        state.PauseTiming();
        QSettings().clear();
        core::app_config config(nullptr);
        // On the heap because the scroll area takes ownership in setWidget.
        auto* view = new ui::big_view(&config);
        QScrollArea scroll;
        scroll.setWidgetResizable(true);
        scroll.setWidget(view);
        scroll.resize(1280, 800);
        scroll.show();
        // Handles the events of the first show before the clock runs again.
        QCoreApplication::processEvents();
        state.ResumeTiming();
        for (int d = 0; d < 450; ++d) {
            core::device_info device;
            // Padded to four digits: SIM0001 to SIM0450.
            device.serial = QStringLiteral("SIM%1").arg(d + 1, 4, 10, QLatin1Char('0'));
            core::channel_info channel;
            channel.id = core::make_channel_id(device.serial, 0);
            channel.description = QStringLiteral("Temperature");
            device.channels.append(channel);
            config.set_bigview_checked(channel.id, true);
            view->on_device_added(device);
            QCoreApplication::processEvents();
            // Ticks at d = 49, 99 and so on up to 449, nine in all; the last one follows the last
            // device, so no arrival is left without a tick.
            if (d % 50 == 49) view->on_refresh_tick();
        }
        benchmark::DoNotOptimize(view->shown_rows().size());
        state.PauseTiming();
        scroll.hide();
        // takeWidget hands ownership back, so the view is deleted here, with the timing paused and
        // while the config it points to still exists.
        delete scroll.takeWidget();
        QCoreApplication::processEvents();
        state.ResumeTiming();
    }
}
// A fixed three rounds, instead of letting the library choose the number.
BENCHMARK(arrival_450_devices)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
