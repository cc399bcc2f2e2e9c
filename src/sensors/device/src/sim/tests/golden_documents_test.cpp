// A short simulated run pinned byte for byte: two clients with deterministic signals
// (no noise, a wave only) tick at fixed times into a real vault; what the clients hand
// the vault, every event and MQTT message the vault sends and its final tables are
// compared as text with a recorded file. Any change to these paths that alters a
// single byte or the order of documents shows here.
//
// SORVIK_WRITE_GOLDEN=1 rewrites the file instead of comparing.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <sorvik/device/sim/client.hpp>
#include <sorvik/gateway/mqtt/null_manager.hpp>
#include <sorvik/gateway/vault/manager.hpp>
#include <sorvik/gateway/ws/null_manager.hpp>

#ifndef SORVIK_SIM_GOLDEN_FILE
#error "SORVIK_SIM_GOLDEN_FILE must name the recorded documents"
#endif

namespace sorvik::device::sim::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

struct transcript {
    std::ostringstream out;
    void line(const std::string& what, const std::string& text) { out << what << ' ' << text << '\n'; }
};

// Writes each call down, then hands it on to the real vault.
struct tee {
    std::uint8_t default_unit(std::uint8_t unit) const { return target->default_unit(unit); }
    void add(const std::string& serial, const std::string& interface, const std::string& model, const json& device,
             const json& product, const json& exhaustive_device, const json& exhaustive_product) {
        log->line("client.add", serial + ' ' + interface + ' ' + model);
        log->line("  device", device.dump());
        log->line("  product", product.dump());
        log->line("  exhaustive_device", exhaustive_device.dump());
        log->line("  exhaustive_product", exhaustive_product.dump());
        target->add(serial, interface, model, device, product, exhaustive_device, exhaustive_product);
    }
    void update(const std::string& serial, const std::string& interface, const json& patch,
                const json& exhaustive_patch) {
        log->line("client.update", serial + ' ' + interface);
        log->line("  patch", patch.dump());
        log->line("  exhaustive_patch", exhaustive_patch.dump());
        target->update(serial, interface, patch, exhaustive_patch);
    }
    void remove(const std::string& serial, const std::string& interface) {
        log->line("client.remove", serial + ' ' + interface);
        target->remove(serial, interface);
    }

    std::shared_ptr<gateway::vault::manager> target;
    transcript* log = nullptr;
};

struct mqtt_recorder {
    void publish(const std::string& topic, const std::string& payload) const { log->line("mqtt " + topic, payload); }
    transcript* log = nullptr;
};

json wave_channel(double min, double max, double mean, double amplitude, double period, double phase) {
    return json{{"min", min},      {"max", max},
                {"mean", mean},    {"stddev", 0},
                {"period", 30000}, {"wave", {{"amplitude", amplitude}, {"period", period}, {"phase", phase}}}};
}

TEST(sim_golden, short_run_documents_are_unchanged) {
    transcript log;
    asio::io_context vault_context;
    asio::io_context sim_context;

    auto ws = std::make_shared<gateway::ws::null_manager>();
    ws->on_message = [&](const json& document) {
        // The event time is the wall clock: the only part left out.
        json copy = document;
        if (copy.contains("timestamp")) {
            copy["timestamp"] = "T";
        }
        log.line("ws", copy.dump());
    };
    auto mqtt = std::make_shared<mqtt_recorder>();
    mqtt->log = &log;
    auto vault = std::make_shared<gateway::vault::manager>(vault_context.get_executor(), "direct", json::object());
    ASSERT_TRUE(vault->init(255, 255, 255, 255, 255, 255, 255, 255, 255, 255, mqtt, ws));
    auto forward = std::make_shared<tee>();
    forward->target = vault;
    forward->log = &log;

    const json weather = {{"model", "VCP-WEN420"},
                          {"channels",
                           {{"atmospheric_pressure", wave_channel(98000, 103000, 101000, 800, 700, 0.3)},
                            {"temperature", wave_channel(18, 26, 22, 3.5, 450, 1.1)},
                            {"relative_humidity", wave_channel(30, 60, 45, 9, 1300, 2.0)}}}};
    const json probe = {{"model", "VCP-HOB300"}, {"channels", {{"temperature", wave_channel(15, 30, 22, 6, 900, 0)}}}};

    auto first = std::make_shared<client>(sim_context.get_executor(), vault::handle::manager{forward}, "SIM2001",
                                          weather, 10, 1ms, 25ms, 50ms, 101325.0, 8, 0.2, 30000ms);
    auto second = std::make_shared<client>(sim_context.get_executor(), vault::handle::manager{forward}, "SIM2002",
                                           probe, 10, 1ms, 25ms, 50ms, 101325.0, 8, 0.2, 30000ms);

    // A fixed start; ticks every 25 ms publish every other time.
    const std::chrono::system_clock::time_point start{std::chrono::milliseconds{1'800'000'000'000}};
    for (int k = 0; k < 24; ++k) {
        const auto now = start + std::chrono::milliseconds{25 * k};
        const auto at = std::chrono::steady_clock::time_point{} + 100h + std::chrono::milliseconds{25 * k};
        first->tick(at, now);
        second->tick(at + 3ms, now + 3ms);
        vault_context.poll();
        vault_context.restart();
    }
    log.line("usb_devices", vault->usb_devices().dump());
    log.line("tables", vault->dump().dump());

    const std::string path = SORVIK_SIM_GOLDEN_FILE;
    const std::string text = log.out.str();
    const char* write = std::getenv("SORVIK_WRITE_GOLDEN");
    if (write != nullptr && std::string{write} == "1") {
        std::ofstream file{path, std::ios::binary | std::ios::trunc};
        file << text;
        ASSERT_TRUE(file.good()) << "cannot write " << path;
        GTEST_SKIP() << "recorded " << path;
    }
    std::ifstream file{path, std::ios::binary};
    ASSERT_TRUE(file.good()) << "cannot read " << path;
    std::ostringstream recorded;
    recorded << file.rdbuf();
    const std::string expected = recorded.str();
    if (text == expected) {
        return;
    }
    // Point at the first differing line rather than printing both whole texts.
    std::istringstream got_lines{text};
    std::istringstream want_lines{expected};
    std::string got;
    std::string want;
    for (int line = 1;; ++line) {
        const bool has_got = static_cast<bool>(std::getline(got_lines, got));
        const bool has_want = static_cast<bool>(std::getline(want_lines, want));
        if (!has_got && !has_want) {
            break;
        }
        if (!has_got || !has_want || got != want) {
            FAIL() << "line " << line << " differs\n  recorded: " << (has_want ? want : "<end>")
                   << "\n  produced: " << (has_got ? got : "<end>");
        }
    }
    FAIL() << "texts differ";
}

}  // namespace
}  // namespace sorvik::device::sim::testing
