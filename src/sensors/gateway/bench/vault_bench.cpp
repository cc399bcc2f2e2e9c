// Vault updates per second with event documents built: 10 devices x 8 channels, the
// path every reading takes in direct mode (handle -> vault -> patch -> listeners).

#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sorvik/gateway/mqtt/null_manager.hpp>
#include <sorvik/gateway/vault/handle.hpp>
#include <sorvik/gateway/vault/manager.hpp>
#include <sorvik/gateway/ws/null_manager.hpp>

namespace {

using json = nlohmann::json;

constexpr int device_count = 10;
// Used by both device and patch: a JSON Patch replace needs its path to exist, so the two must
// cover the same channels.
constexpr int channel_count = 8;

// The timestamp is fixed, so readings differ in magnitude alone and formatting the time costs
// nothing in the measurement.
json value(double magnitude) {
    return json{{"timestamp", "2024-01-01T00:00:00.000Z"}, {"unit", "°C"}, {"magnitude", magnitude}};
}

// Builds one device document. The exhaustive form adds the calibration members to each channel,
// and the exhaustive patch relies on uncalibrated_value being there to replace.
json device(const std::string& serial, bool exhaustive) {
    json channels = json::object();
    json list = json::array();
    for (int c = 0; c < channel_count; ++c) {
        const auto key = fmt::format("channel_{}", c);
        channels[key] = {{"period_ms", 50}, {"value", value(c)}};
        if (exhaustive) {
            channels[key]["uncalibrated_value"] = value(c);
            channels[key]["user_calibration"] = nullptr;
        }
        list.push_back(key);
    }
    return json{{"model", "BENCH/v1"},
                {"info", {{"serial", serial}, {"product", "BENCH"}, {"vendor", "Sorvik technologies inc."}}},
                {"channels", channels},
                {"channel_list", list}};
}

// One replace per channel, or two when exhaustive, making 8 or 16 operations. Channel c receives
// magnitude + c, so a magnitude of 1.0 writes 4.0 to channel 3, which started at 3.
json patch(double magnitude, bool exhaustive) {
    json operations = json::array();
    for (int c = 0; c < channel_count; ++c) {
        operations.push_back({{"op", "replace"},
                              {"path", fmt::format("/channels/channel_{}/value", c)},
                              {"value", value(magnitude + c)}});
        if (exhaustive) {
            operations.push_back({{"op", "replace"},
                                  {"path", fmt::format("/channels/channel_{}/uncalibrated_value", c)},
                                  {"value", value(magnitude + c)}});
        }
    }
    return operations;
}

// serialise: the direct poller's callback serialises each document before queueing it.
void run(benchmark::State& state, bool serialise) {
    asio::io_context context;
    auto vault = std::make_shared<sorvik::gateway::vault::manager>(context.get_executor(), "direct", json::object());
    auto ws = std::make_shared<sorvik::gateway::ws::null_manager>();
    std::size_t events = 0;
    std::size_t bytes = 0;
    // Stands in for a listener: counts each message and, in the serialised variant, adds up the
    // text sizes so that the dump has a result that is used.
    ws->on_message = [&](const json& document) {
        ++events;
        if (serialise) {
            bytes += document.dump().size();
        }
    };
    // The listeners are handed over before the first device is added; the MQTT one discards what
    // it is given.
    vault->init(255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                std::make_shared<sorvik::gateway::mqtt::null_manager>(), ws);
    sorvik::device::vault::handle::manager handle{vault};
    std::vector<std::string> serials;
    for (int d = 0; d < device_count; ++d) {
        serials.push_back(fmt::format("B{:06}", d));
        handle.add(serials.back(), "usbvarek", "BENCH", device(serials.back(), false), json::object(),
                   device(serials.back(), true), json::object());
    }
    // Runs whatever the setup queued, so that it is not charged to the first timed iteration. The
    // event counter is not reset here.
    context.run();
    // Both patches are built once outside the loop, which keeps their construction out of the
    // timing.
    const auto plain = patch(1.0, false);
    const auto exhaustive = patch(1.0, true);
    for (auto _ : state) {
        for (const auto& serial : serials) {
            handle.update(serial, "usbvarek", plain, exhaustive);
        }
        // An io_context that has run out of work is stopped, and run would return at once without
        // this restart.
        context.restart();
        context.run();
    }
    // One iteration updates every device once, so 1000 iterations count as 10000 items.
    state.SetItemsProcessed(state.iterations() * device_count);
    state.counters["updates/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * device_count), benchmark::Counter::kIsRate);
    // A plain total, not a rate: it grows with the number of iterations the library chooses.
    state.counters["events"] = static_cast<double>(events);
    // Keeps the compiler from discarding the sum, and with it the serialising work.
    benchmark::DoNotOptimize(bytes);
}

// The two variants differ only in the dump inside the listener, so the gap between their times is
// the cost of serialising.
void bm_vault_update(benchmark::State& state) { run(state, false); }
void bm_vault_update_serialised(benchmark::State& state) { run(state, true); }

}  // namespace

// The time shown is per iteration, which is ten device updates, not one.
BENCHMARK(bm_vault_update)->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_vault_update_serialised)->Unit(benchmark::kMicrosecond);
