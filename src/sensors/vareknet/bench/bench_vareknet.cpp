// Data responses decoded per second for a hub with 10 sensors of 8 channels:
// the decoder alone on an in-memory stream, and the TCP client against the
// test hub on loopback (request, response, callback).

#include <sorvik/vareknet/tcp/client.hpp>
#include <sorvik/vareknet/tcp/decoder.hpp>

#include "test_hub.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

namespace {

namespace hubsim = sorvik::vareknet::testing;
using sorvik::vareknet::tcp::decoder;

// Both client benchmarks compare this with the number of devices announced and with the devices in
// a response, so the hub must hold exactly this many sensors.
constexpr int sensor_count = 10;
constexpr int channel_count = 8;

std::vector<hubsim::sensor> make_sensors() {
    std::vector<hubsim::sensor> sensors;
    for (int s = 0; s < sensor_count; ++s) {
        hubsim::sensor sensor;
        char serial[8];
        // Index 3 gives B00003: six characters plus the terminator, which fits the 8-byte buffer
        // and stays within the 7-byte serial field of the wire records.
        std::snprintf(serial, sizeof serial, "B%05d", s);
        sensor.serial = serial;
        sensor.name = "bench sensor";
        for (int c = 0; c < channel_count; ++c) {
            sensor.chip_ids.push_back(static_cast<std::uint16_t>(c));
            // Channels 0 to 7 read 20.5 to 27.5, so the values are the same on every call and in
            // every run.
            sensor.readings.push_back(hubsim::reading::of_float(0x01, 20.5F + static_cast<float>(c)));
        }
        sensors.push_back(sensor);
    }
    return sensors;
}

// Pushes the whole stream through the decoder. One feed may consume only part of what is left, so
// the pointer and the remainder move by the count it returns until nothing remains. Only data
// messages are taken out and counted; a failed decode aborts the run instead of producing a
// meaningless rate.
void feed_all(decoder& d, const hubsim::bytes& stream, std::size_t& messages) {
    const std::uint8_t* p = stream.data();
    std::size_t left = stream.size();
    decoder::status st;
    while (left > 0) {
        const auto used = d.feed(p, left, st);
        p += used;
        left -= used;
        if (st == decoder::status::data) {
            auto ctx = d.take_data();
            // Keeps the compiler from dropping the decoded result, which nothing else reads.
            benchmark::DoNotOptimize(ctx.channels.data());
            ++messages;
        } else if (st == decoder::status::failed) {
            std::abort();
        }
    }
}

void BM_decode_data_response(benchmark::State& state) {
    const auto sensors = make_sensors();
    decoder d("bench");
    hubsim::bytes setup;
    std::vector<hubsim::bytes> entries;
    // A device block in a data response carries a serial but no channel count. The decoder
    // therefore has to see a subscribe response and a device connect for each sensor before the
    // measured frame, or it could not tell where one device's readings end.
    for (const auto& s : sensors) {
        auto sub = hubsim::encode::subscribe_response(0, s.serial);
        auto con = hubsim::encode::device_connect(1, s);
        setup.insert(setup.end(), sub.begin(), sub.end());
        setup.insert(setup.end(), con.begin(), con.end());
        entries.push_back(hubsim::encode::data_entry(s.serial, s.readings));
    }
    std::size_t messages = 0;
    feed_all(d, setup, messages);
    const auto frame = hubsim::encode::data_response(42, entries);
    // Starts the count afresh, so that only messages decoded inside the timed loop enter the rate
    // and the byte total.
    messages = 0;
    for (auto _ : state) {
        feed_all(d, frame, messages);
    }
    state.counters["data_responses_per_s"] =
        benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(messages * frame.size()));
}
BENCHMARK(BM_decode_data_response);

void BM_client_data_round_trip(benchmark::State& state) {
    hubsim::hub hub;
    for (const auto& s : make_sensors()) {
        hub.plug(s, false);
    }
    asio::io_context io;
    // Keeps io.run() from returning while nothing is queued; without it the runner could finish
    // before the connect is posted.
    auto work = asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });

    // Guards the counters and the flag, which the callbacks change on the runner thread while the
    // benchmark thread waits on them. The callbacks capture these locals by reference, so the
    // runner must be joined before they go out of scope.
    std::mutex m;
    std::condition_variable cv;
    std::size_t responses = 0;
    std::size_t subscribed = 0;
    bool ready = false;
    auto client = std::make_shared<sorvik::vareknet::tcp::client>(io.get_executor(), hub.host(), hub.port());
    client->set_connect_callback([&] {
        // Building the list again yields the same serials that were plugged into the hub.
        for (const auto& s : make_sensors()) {
            client->send_subscribe(s.serial);
        }
    });
    client->set_device_connect_callback([&](auto&&...) {
        std::lock_guard lock(m);
        // The tenth announcement sets the flag; requests sent earlier could be answered with fewer
        // than all ten sensors.
        if (++subscribed == sensor_count) {
            ready = true;
            cv.notify_all();
        }
    });
    client->set_data_response_callback([&](const auto&, const auto& devices, const auto&) {
        std::lock_guard lock(m);
        // A response with fewer devices adds nothing, so it wakes the waiter but does not end the
        // iteration.
        responses += devices.size() == sensor_count ? 1 : 0;
        cv.notify_all();
    });
    asio::post(io, [client] { client->connect(); });
    {
        std::unique_lock lock(m);
        // On a timeout the benchmark is marked as skipped, the timed loop then runs no iterations,
        // and the shutdown below still takes place.
        if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return ready; })) {
            state.SkipWithError("hub did not announce the sensors");
        }
    }
    std::size_t done = 0;
    for (auto _ : state) {
        // Only one request is in flight at a time: with done at 3, the wait ends when the callback
        // raises responses to 4. Posting keeps the client's work on the runner thread.
        asio::post(io, [client] { client->send_data(); });
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return responses > done; });
        done = responses;
    }
    state.counters["data_responses_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
    std::promise<void> closed;
    asio::post(io, [client, &closed] {
        client->disconnect();
        closed.set_value();
    });
    // Waits until the disconnect has run, since the posted handler refers to the local promise.
    // Only then is the work guard released, which lets io.run() return and the join complete.
    closed.get_future().wait();
    work.reset();
    runner.join();
}
// Wall time is the right base here because the benchmark thread mostly sleeps while the runner
// does the work; its own CPU time would inflate the rate.
BENCHMARK(BM_client_data_round_trip)->UseRealTime();

// The hub pushes bursts of 100 data responses in one write; the client reads
// and decodes them over loopback.
void BM_client_data_stream(benchmark::State& state) {
    hubsim::hub hub;
    const auto sensors = make_sensors();
    for (const auto& s : sensors) {
        hub.plug(s, false);
    }
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });

    std::mutex m;
    std::condition_variable cv;
    std::size_t responses = 0;
    std::size_t announced = 0;
    auto client = std::make_shared<sorvik::vareknet::tcp::client>(io.get_executor(), hub.host(), hub.port());
    client->set_connect_callback([&] {
        for (const auto& s : sensors) {
            client->send_subscribe(s.serial);
        }
    });
    client->set_device_connect_callback([&](auto&&...) {
        std::lock_guard lock(m);
        ++announced;
        cv.notify_all();
    });
    client->set_data_response_callback([&](const auto&, const auto& devices, const auto&) {
        std::lock_guard lock(m);
        responses += devices.size() == sensor_count ? 1 : 0;
        cv.notify_all();
    });
    asio::post(io, [client] { client->connect(); });
    {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return announced == sensor_count; })) {
            state.SkipWithError("hub did not announce the sensors");
        }
    }
    // The entries cover all the subscribed sensors, as the callback counts only responses that
    // list every one of them.
    std::vector<hubsim::bytes> entries;
    for (const auto& s : sensors) {
        entries.push_back(hubsim::encode::data_entry(s.serial, s.readings));
    }
    const auto one = hubsim::encode::data_response(7, entries);
    constexpr std::size_t burst_size = 100;
    hubsim::bytes burst;
    // Joins 100 copies of the frame into one buffer, so an iteration measures streaming without a
    // request per response.
    for (std::size_t i = 0; i < burst_size; ++i) {
        burst.insert(burst.end(), one.begin(), one.end());
    }
    std::size_t done = 0;
    for (auto _ : state) {
        hub.send(burst);
        std::unique_lock lock(m);
        // With done at 200, the wait ends once 300 responses have been counted, so a burst is
        // fully decoded before the next is sent.
        cv.wait(lock, [&] { return responses >= done + burst_size; });
        done = responses;
    }
    state.counters["data_responses_per_s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
    std::promise<void> closed;
    asio::post(io, [client, &closed] {
        client->disconnect();
        closed.set_value();
    });
    closed.get_future().wait();
    work.reset();
    runner.join();
}
BENCHMARK(BM_client_data_stream)->UseRealTime();

}  // namespace
