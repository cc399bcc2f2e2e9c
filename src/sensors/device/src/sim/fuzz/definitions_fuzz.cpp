// Simulated-device definitions come from the user's configuration file: any
// JSON may be there. Checks them as the configuration is checked, then builds
// a client from every definition (as the manager does, checked or not) and
// lets the accepted ones publish a few times into a vault. Nothing may crash,
// and a definition the check accepted must build.

#include <sorvik/device/sim/client.hpp>
#include <sorvik/device/sim/utils.hpp>
#include <sorvik/gateway/mqtt/null_manager.hpp>
#include <sorvik/gateway/vault/manager.hpp>
#include <sorvik/gateway/ws/null_manager.hpp>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace std::chrono_literals;
    namespace sim = sorvik::device::sim;
    nlohmann::json devices = nlohmann::json::parse(data, data + size, nullptr, false, true);
    if (devices.is_discarded()) {
        return 0;
    }
    const auto publish_interval = 1000ms;
    const bool accepted = sim::utils::validate_settings(100ms, 100ms, publish_interval, 0.5, 30000ms, devices);
    if (!devices.is_object() || devices.size() > 8) {
        return 0;
    }
    asio::io_context io;  // timers never run: the test drives the ticks
    auto vault = std::make_shared<sorvik::gateway::vault::manager>(io.get_executor(), "fuzz", nlohmann::json::object());
    vault->init(255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                std::make_shared<sorvik::gateway::mqtt::null_manager>(),
                std::make_shared<sorvik::gateway::ws::null_manager>());
    const sorvik::device::vault::handle::manager handle(vault);
    for (const auto& [serial, definition] : devices.items()) {
        std::shared_ptr<sim::client> device;
        try {
            device = std::make_shared<sim::client>(io.get_executor(), handle, serial, definition, 10, 1ms, 100ms,
                                                   publish_interval, 101325.0, 64, 0.5, 30000ms);
        } catch (const std::exception&) {
            // The manager retries such a definition later; only a checked one must build.
            if (accepted) {
                std::abort();
            }
            continue;
        }
        if (!accepted) {
            continue;
        }
        auto now = std::chrono::system_clock::time_point{} + 1000h;
        auto at = std::chrono::steady_clock::time_point{} + 1000h;
        for (int i = 0; i < 3; ++i) {
            device->tick(at, now);
            now += publish_interval;
            at += publish_interval;
        }
    }
    io.run();
    return 0;
}
