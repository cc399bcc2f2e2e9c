// Cost of one data response on a publishing device client: 10 sensors with 8
// channels each, readings copied, calibrated, derived channels updated and two
// value patches built per sensor.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sorvik/device/vareknet/client.hpp>
#include <sorvik/vareknet/utils.hpp>

namespace {

namespace responses = sorvik::vareknet::responses;

// Times a client's handling of data responses without network or storage. This vault accepts every
// call and keeps nothing, so the figures include building the patches but not storing them. The
// client is brought by hand to the state where it knows its sensors, and one prepared response is
// then fed to it repeatedly, with and without calibration points.
struct null_vault {
    std::uint8_t default_unit(std::uint8_t) const { return 255; }
    void add(const std::string&, const std::string&, const std::string&, const nlohmann::json&, const nlohmann::json&,
             const nlohmann::json&, const nlohmann::json&) {}
    void remove(const std::string&, const std::string&) {}
    void update(const std::string&, const std::string&, const nlohmann::json& patch, const nlohmann::json&) {
        // Uses the patch, so the compiler cannot discard the work of building it.
        benchmark::DoNotOptimize(patch.size());
    }
};

void data_response(benchmark::State& state, std::uint32_t flags) {
    using namespace std::chrono_literals;
    // The context never runs: the client stays "connecting" and is fed directly.
    asio::io_context io;
    auto c = std::make_shared<sorvik::device::vareknet::client>(io.get_executor(), "127.0.0.1", 10395, 10, 1ms, 200ms,
                                                                500ms, 30ms, 101325.0);
    c->init(sorvik::device::vault::handle::manager(std::make_shared<null_vault>()));
    c->start();
    // The hand-fed calls follow a fixed order: start, an empty list response, one connect per
    // sensor, then data.
    c->on_list_response({}, {}, {}, {}, {});

    const std::vector<std::uint16_t> chips = {3, 4, 3, 4, 3, 4, 3, 4};
    std::vector<responses::data_device_block_payload> blocks;
    std::vector<std::vector<responses::data_channel_block_payload>> readings;
    for (int s = 0; s < 10; ++s) {
        // Gives B00000 to B00009, so the client sees ten separate sensors.
        const std::string serial = fmt::format("B{:05d}", s);
        responses::device_header_block_payload header{};
        header.serial = sorvik::vareknet::utils::serial_to_field(serial);
        header.flags = flags;
        header.channel_count = static_cast<std::uint8_t>(chips.size());
        std::vector<responses::device_channel_block_payload> channels;
        std::vector<responses::device_calpoints_payload> points;
        for (auto chip : chips) {
            channels.push_back({chip});
            points.push_back({1.0, 1.1, 2.0, 2.1, 3.0, 3.1});
        }
        // Points are passed only when the header flag 0x10 announces them: eight entries with it,
        // none without.
        if ((flags & 0x10U) == 0) {
            points.clear();
        }
        c->on_device_connect({}, header, "USB-UNKNOWN", channels, points);
        // Blocks and readings are parallel: entry s of each belongs to the same sensor.
        blocks.push_back({header.serial});
        std::vector<responses::data_channel_block_payload> values;
        for (std::size_t i = 0; i < chips.size(); ++i) {
            values.push_back({static_cast<std::uint8_t>(i % 2 == 0 ? 1 : 4), 0, 0x41C80000});
        }
        readings.push_back(values);
    }
    for (auto _ : state) {
        c->on_data_response({}, blocks, readings);
    }
    // An item is one whole response, covering 10 sensors with 8 channels, so 80 readings.
    state.SetItemsProcessed(state.iterations());
    state.counters["sensors"] = 10;
    state.counters["channels"] = 80;
}

void BM_data_response(benchmark::State& state) { data_response(state, 0); }
// Differs from the plain run only in the flag, so the gap between the two shows what the
// calibration points cost.
void BM_data_response_calibrated(benchmark::State& state) { data_response(state, 0x10); }

}  // namespace

BENCHMARK(BM_data_response);
BENCHMARK(BM_data_response_calibrated);
