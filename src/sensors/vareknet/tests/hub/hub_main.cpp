// Runs a test hub on 127.0.0.1 until interrupted (or for --seconds), serving
// a few simulated sensors whose readings change with every data response.
//
//   vareknet_test_hub [--sensors N] [--channels N] [--seconds N]
//
// --help, an unknown option or a missing value prints the usage and exits 2.

#include "test_hub.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {
std::atomic<bool> stop_requested{false};
void on_signal(int) { stop_requested = true; }

int usage(const char* program) {
    std::fprintf(stderr, "usage: %s [--sensors N] [--channels N] [--seconds N]\n", program);
    return 2;
}

// A whole decimal number, or false.
bool parse_number(const char* text, int& value) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < INT_MIN || v > INT_MAX) {
        return false;
    }
    value = static_cast<int>(v);
    return true;
}
}  // namespace

int main(int argc, char** argv) {
    int sensors = 3;
    int channels = 4;
    int seconds = 0;
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        int* target = nullptr;
        if (option == "--sensors") {
            target = &sensors;
        } else if (option == "--channels") {
            target = &channels;
        } else if (option == "--seconds") {
            target = &seconds;
        }
        // --help, an unknown option and an option without its value all get the usage.
        if (target == nullptr || i + 1 >= argc || !parse_number(argv[i + 1], *target)) {
            return usage(argv[0]);
        }
    }
    if (sensors < 0 || sensors > 255 || channels < 0 || channels > 255) {
        std::fprintf(stderr, "sensors and channels must be 0 to 255\n");
        return 2;
    }

    sorvik::vareknet::testing::hub_options options;
    options.advance_readings = true;
    sorvik::vareknet::testing::hub hub(options);
    for (int s = 0; s < sensors; ++s) {
        sorvik::vareknet::testing::sensor sensor;
        char serial[8];
        std::snprintf(serial, sizeof serial, "T%05d", s + 1);
        sensor.serial = serial;
        sensor.name = "sensor " + std::to_string(s + 1);
        sensor.device_port = static_cast<std::uint8_t>(s + 1);
        for (int c = 0; c < channels; ++c) {
            sensor.chip_ids.push_back(static_cast<std::uint16_t>(c));
            sensor.readings.push_back({0x01, 1, static_cast<std::uint32_t>(100 * s + c)});
        }
        hub.plug(sensor, false);
    }

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::printf("vareknet test hub listening on %s:%u\n", hub.host().c_str(), hub.port());
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    while (!stop_requested) {
        if (seconds > 0 && std::chrono::steady_clock::now() - start >= std::chrono::seconds(seconds)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("received %zu request(s)\n", hub.requests().size());
    return 0;
}
