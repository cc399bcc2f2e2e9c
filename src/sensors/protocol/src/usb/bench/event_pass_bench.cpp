// Cost of one event pass while N simulated sensors are read: every client has
// one raw reading due, the pass submits them, pumps the completions and runs
// the post steps.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

#include <sorvik/protocol/usb/client.hpp>
#include <sorvik/protocol/usb/context.hpp>
#include <sorvik/protocol/usb/utils.hpp>

#include "usb_sim.hpp"

namespace {

using namespace std::chrono_literals;
using namespace sorvik::protocol::usb;

// Runs once per device count registered below. Simulation set-up, device lookup and client start
// lie outside the timed loop, which covers queueing, the pass and clearing the bus records.
void event_pass(benchmark::State& state) {
    const int devices = static_cast<int>(state.range(0));
    auto& bus = sorvik::usb_sim::bus::instance();
    bus.reset();
    for (int i = 0; i < devices; ++i) {
        char serial[16];
        std::snprintf(serial, sizeof serial, "E%06d", i);
        sorvik::usb_sim::channel ch;
        ch.chip_id = 32;
        ch.raw = {0x12, 0x34, 0x56, 0x78};
        auto config = sorvik::usb_sim::make_sensor(serial, {ch});
        // Addresses start at 1 because USB reserves 0 for devices not yet configured; the largest
        // run, 50 devices, ends at 50.
        config.address = static_cast<std::uint8_t>(i + 1);
        bus.plug(config);
    }
    auto ctx = std::make_shared<context>(20ms, 0us);
    const auto handles = find_devices(ctx, vendor_ids);
    std::vector<std::shared_ptr<client>> clients;
    std::uint64_t reads = 0;
    for (std::size_t i = 0; i < handles.size(); ++i) {
        auto c = ctx->create<client>([i](std::shared_ptr<context> owner) {
            return std::make_shared<client>(std::move(owner), 50ms, "E" + std::to_string(i), 3);
        });
        c->set_channel_raw_sent_callback([&reads](std::uint8_t, std::vector<std::uint8_t>) { ++reads; });
        // init() has to come first, as start() refuses a client without a handle.
        c->init(handles[i]);
        c->start();
        clients.push_back(c);
    }

    for (auto _ : state) {
        for (auto& c : clients) {
            // No pass is running here, so a delay of zero only queues the reading;
            // process_events() below submits it.
            c->send_channel_raw_command(0, 0ms);
        }
        benchmark::DoNotOptimize(ctx->process_events());
        bus.clear_transfers();
    }
    // Guards the figures: 1000 iterations with 10 devices must give exactly 10000 readings,
    // otherwise the run is reported as an error.
    if (reads != state.iterations() * static_cast<std::uint64_t>(devices)) {
        state.SkipWithError("not every reading completed within its pass");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(reads));
    state.counters["devices"] = devices;
    for (auto& c : clients) {
        c->stop();
    }
    bus.reset();
}

BENCHMARK(event_pass)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond);

}  // namespace
