// CPU cost per second of the USB manager polling 1, 10 and 50 simulated
// weather sensors with the default periods (poll 100 ms, events 25 ms with
// passes of at most 20 ms and a 0 us handle-events timeout, details 50 ms,
// detection 500 ms), on two executor threads as in the program.
//
// Latency model: a control transfer completes 1 ms after it was submitted
// (the simulated bus's latency): its event descriptor turns readable then, and
// an event-handling call with a timeout waits for it at most that long.
//
// Second argument: 1 watches libusb's event descriptors (what the program
// does where libusb has them), 0 hides them, so the events timer pumps with
// bounded passes (what it does elsewhere); with the 0 us handle-events
// timeout those passes poll libusb while transfers are in flight.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <sorvik/device/usb/manager.hpp>

#include "usb_sim.hpp"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr auto transfer_latency = 1ms;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

}  // namespace

namespace {

// Counts what the clients publish; keeps the measurement on the USB side.
struct counting_vault {
    std::uint8_t default_unit(std::uint8_t) const { return 255; }
    void add(const std::string&, const std::string&, const std::string&, const nlohmann::json&, const nlohmann::json&,
             const nlohmann::json&, const nlohmann::json&) {
        ++adds;
    }
    void update(const std::string&, const std::string&, const nlohmann::json&, const nlohmann::json&) { ++updates; }
    void remove(const std::string&, const std::string&) {}

    std::atomic<std::uint64_t> adds{0};
    std::atomic<std::uint64_t> updates{0};
};

struct pool {
    pool() : guard{context.get_executor()}, thread{[this] { context.run(); }} {}
    ~pool() {
        guard.reset();
        thread.join();
    }
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::thread thread;
};

sorvik::usb_sim::channel channel(std::uint16_t chip, std::vector<std::uint8_t> raw, std::vector<std::uint8_t> cal,
                                 bool points) {
    sorvik::usb_sim::channel c;
    c.chip_id = chip;
    c.raw = std::move(raw);
    c.calibration = std::move(cal);
    if (points) {
        c.user_points = std::array<double, 6>{25.0, 26.0, nan, nan, nan, nan};
    }
    return c;
}

double process_cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

void polling_cpu(benchmark::State& state) {
    const int sensors = static_cast<int>(state.range(0));
    const bool watch = state.range(1) != 0;
    auto& bus = sorvik::usb_sim::bus::instance();
    bus.reset();
    bus.set_latency(transfer_latency);
    if (!watch) {
        bus.disable_pollfds();
    }
    for (int i = 0; i < sensors; ++i) {
        char serial[16];
        std::snprintf(serial, sizeof serial, "E%06d", 700000 + i);
        auto config = sorvik::usb_sim::make_sensor(
            serial, {channel(21, {0x1A, 0xA2, 0x8A, 0x3E, 0xC1, 0x82}, {0xBF, 0x9C, 0x3C, 0x90, 0x15, 0x5B}, false),
                     channel(32, {0x66, 0x66}, {0xF2, 0x5A, 0xB8, 0x82, 0x98, 0x6E}, true),
                     channel(25, {0x80, 0x00}, {}, true)});
        config.product = "USB-WEN200";
        config.address = static_cast<std::uint8_t>(i + 1);
        bus.plug(config);
    }

    auto vault = std::make_shared<counting_vault>();
    auto polling = std::make_unique<pool>();
    auto detection = std::make_unique<pool>();
    auto usb = std::make_shared<sorvik::device::usb::manager>(
        polling->context.get_executor(), detection->context.get_executor(), 10, 1ms, 3, 100ms, 1000ms, 50ms, 500ms,
        50ms, 25ms, 20ms, 0us, false, 101325.0);
    usb->init(sorvik::device::vault::handle::manager{vault});
    usb->start();

    const auto deadline = clock_type::now() + 10s;
    while (vault->adds.load() < static_cast<std::uint64_t>(sensors) && clock_type::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    if (vault->adds.load() < static_cast<std::uint64_t>(sensors)) {
        state.SkipWithError("not every sensor became ready within 10 s");
    }

    double cpu_total = 0.0;
    double wall_total = 0.0;
    std::uint64_t updates_total = 0;
    for (auto _ : state) {
        // The simulated bus keeps a record of every transfer; start empty.
        bus.clear_transfers();
        const auto updates_before = vault->updates.load();
        const double cpu_before = process_cpu_seconds();
        const auto wall_before = clock_type::now();
        std::this_thread::sleep_for(1s);
        const double wall = std::chrono::duration<double>(clock_type::now() - wall_before).count();
        cpu_total += process_cpu_seconds() - cpu_before;
        wall_total += wall;
        updates_total += vault->updates.load() - updates_before;
        state.SetIterationTime(wall);
    }
    // CPU seconds spent per wall-clock second (1.0 = one core busy).
    state.counters["cpu_per_second"] = cpu_total / wall_total;
    state.counters["updates_per_second"] = static_cast<double>(updates_total) / wall_total;

    usb->stop();
    polling.reset();
    detection.reset();
    usb.reset();
}

BENCHMARK(polling_cpu)
    ->ArgNames({"sensors", "watch"})
    ->ArgsProduct({{1, 10, 50}, {1, 0}})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
