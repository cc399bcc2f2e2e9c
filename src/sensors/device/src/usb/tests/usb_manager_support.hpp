#pragma once
// Shared test helpers: a vault stand-in that records what device clients
// publish (and keeps the stored documents patched like the vault does), the
// simulated sensors used across the tests, and a fixture that drives device
// clients straight through event passes of one context.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sorvik/device/usb/client.hpp>
#include <sorvik/protocol/unit.hpp>
#include <sorvik/protocol/usb/context.hpp>
#include <sorvik/protocol/usb/utils.hpp>

#include "sorvik/test_support/log_capture.hpp"
#include "usb_sim.hpp"

namespace sorvik::device::usb::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Records every vault call; default_unit maps a unit's category to the unit
// chosen in `user_units` (255: none chosen).
struct recording_vault {
    struct added {
        std::string serial, interface, model;
        json device, product, exhaustive_device, exhaustive_product;
    };
    struct updated {
        std::string serial, interface;
        json patch, exhaustive_patch;
    };

    std::uint8_t default_unit(std::uint8_t unit) const {
        std::lock_guard lock{mutex};
        const auto category = static_cast<int>(sorvik::protocol::category_of_unit(unit));
        const auto it = user_units.find(category);
        return it == user_units.end() ? 255 : it->second;
    }
    void add(const std::string& serial, const std::string& interface, const std::string& model, const json& device,
             const json& product, const json& exhaustive_device, const json& exhaustive_product) {
        std::lock_guard lock{mutex};
        adds.push_back({serial, interface, model, device, product, exhaustive_device, exhaustive_product});
        stored[serial] = device;
        stored_exhaustive[serial] = exhaustive_device;
    }
    void update(const std::string& serial, const std::string& interface, const json& patch,
                const json& exhaustive_patch) {
        std::lock_guard lock{mutex};
        updates.push_back({serial, interface, patch, exhaustive_patch});
        // Throws when a patch names a member that the add did not create.
        stored[serial] = stored.at(serial).patch(patch);
        stored_exhaustive[serial] = stored_exhaustive.at(serial).patch(exhaustive_patch);
    }
    void remove(const std::string& serial, const std::string& interface) {
        std::lock_guard lock{mutex};
        removes.emplace_back(serial, interface);
        stored.erase(serial);
        stored_exhaustive.erase(serial);
    }

    mutable std::mutex mutex;
    std::map<int, std::uint8_t> user_units;
    std::vector<added> adds;
    std::vector<updated> updates;
    std::vector<std::pair<std::string, std::string>> removes;
    std::map<std::string, json> stored;
    std::map<std::string, json> stored_exhaustive;
};

inline sorvik::usb_sim::channel sim_channel(std::uint16_t chip, std::vector<std::uint8_t> raw,
                                            std::vector<std::uint8_t> calibration = {},
                                            std::optional<std::array<double, 6>> points = std::nullopt) {
    sorvik::usb_sim::channel c;
    c.chip_id = chip;
    c.raw = std::move(raw);
    c.calibration = std::move(calibration);
    c.user_points = points;
    return c;
}

inline constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// A user-calibration record with nothing set.
inline constexpr std::array<double, 6> no_points{nan, nan, nan, nan, nan, nan};

// SHT31 raw words: 0x6666 is 25.0 degC, 0x8000 about 50 %RH.
inline std::vector<std::uint8_t> sht31_raw(double celsius) {
    const auto word = static_cast<std::uint16_t>(std::lround((celsius + 45.0) / 175.0 * 65535.0));
    return {static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word & 0xFF)};
}

// Weather sensor: MS5611 pressure (two 6-byte calibration blocks served as the
// calibration of channels 0 and 1), SHT31 temperature with one user point
// (+1 degC), SHT31 humidity with user calibration but no point set. The
// MS5611 words are the datasheet's example, giving 100009 Pa.
inline sorvik::usb_sim::device_config weather_sensor(const std::string& serial) {
    auto pressure = sim_channel(21, {0x1A, 0xA2, 0x8A, 0x3E, 0xC1, 0x82}, {0xBF, 0x9C, 0x3C, 0x90, 0x15, 0x5B});
    auto temperature = sim_channel(32, sht31_raw(25.0), {0xF2, 0x5A, 0xB8, 0x82, 0x98, 0x6E},
                                   std::array<double, 6>{25.0, 26.0, nan, nan, nan, nan});
    auto humidity = sim_channel(25, {0x80, 0x00}, {}, no_points);
    auto config = sorvik::usb_sim::make_sensor(serial, {pressure, temperature, humidity});
    config.product = "USB-WEN200";
    config.manufacturer = "Sorvik Technologies inc.";
    config.product_id = 0x0420;
    return config;
}

// CO2 reading of the simple-calibration sensors: status 1, 400 x 1.
inline std::vector<std::uint8_t> co2_raw(std::uint16_t value) {
    return {1, static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF), 0x00, 0x01};
}

inline sorvik::usb_sim::device_config zam120_sensor(const std::string& serial) {
    auto config = sorvik::usb_sim::make_sensor(serial, {sim_channel(106, co2_raw(400))});
    config.product = "USB-ZAM120";
    config.product_id = 0x0120;
    return config;
}

inline sorvik::usb_sim::device_config zam220_sensor(const std::string& serial) {
    auto config =
        sorvik::usb_sim::make_sensor(serial, {sim_channel(0x5A, co2_raw(450)), sim_channel(0x5B, co2_raw(460)),
                                              sim_channel(176, sht31_raw(30.0)), sim_channel(177, {0x80, 0x00})});
    config.product = "USB-ZAM220";
    config.product_id = 0x0220;
    return config;
}

// The older sensor line (vendor 0x1781, product 0x0A98).
inline sorvik::usb_sim::device_config legacy_sensor(const std::string& serial) {
    auto config = sorvik::usb_sim::make_sensor(serial, {sim_channel(32, sht31_raw(21.0))});
    config.vendor_id = 0x1781;
    config.product_id = 0x0A98;
    config.product = "USBVarek";
    return config;
}

// A fresh simulated bus, a context and a recording vault; device clients are
// driven directly, one event pass at a time, on the test thread.
class client_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        bus().reset();
        ctx = std::make_shared<sorvik::protocol::usb::context>(20ms, 0us);
        vault = std::make_shared<recording_vault>();
    }

    void TearDown() override {
        for (int i = 0; i < 50 && bus().pending_transfers() > 0; ++i) {
            ctx->process_events();
        }
    }

    // Runs after the members of the derived fixtures are gone: their device
    // clients have stopped, so the context can let go of the protocol clients
    // (each holds the context: kept, they would keep it alive for good).
    ~client_fixture() override {
        if (ctx) {
            ctx->release_finished_clients();
        }
    }

    static sorvik::usb_sim::bus& bus() { return sorvik::usb_sim::bus::instance(); }

    std::shared_ptr<client> make_client(const std::string& serial, std::optional<std::uint16_t> guard = std::nullopt,
                                        bool legacy = false) {
        return std::make_shared<client>(sorvik::device::vault::handle::manager{vault}, ctx, 50ms, 100ms, serial, legacy,
                                        3, 101325.0, guard);
    }

    // Finds the plugged sensor with this serial and starts the client on it.
    bool start(client& c, const std::string& serial) {
        bool result = false;
        bool found = false;
        for (const auto& handle : sorvik::protocol::usb::find_devices(ctx, sorvik::protocol::usb::vendor_ids)) {
            sorvik::protocol::usb::device_details(
                handle, {},
                [&](std::uint8_t bus_number, std::uint8_t address, std::uint8_t port,
                    const std::vector<std::uint8_t>& path, std::uint16_t vendor, std::uint16_t product_id,
                    const std::string& manufacturer, const std::string& product, std::uint8_t major, std::uint8_t minor,
                    const std::string& found_serial, std::shared_ptr<sorvik::protocol::usb::device_handle> h) {
                    if (found_serial == serial && !found) {
                        found = true;
                        result = c.start(std::move(h), bus_number, address, port, path, vendor, product_id,
                                         manufacturer, product, major, minor);
                    }
                });
        }
        return result;
    }

    // Event passes until nothing is in flight.
    void pump(int max_passes = 100) {
        int passes = 0;
        do {
            ctx->process_events();
            ++passes;
        } while (ctx->active_transfers() > 0 && passes < max_passes);
    }

    // Starts a client on a plugged sensor and runs its chain to the first add.
    std::shared_ptr<client> ready_client(const std::string& serial, std::optional<std::uint16_t> guard = std::nullopt,
                                         bool legacy = false) {
        auto c = make_client(serial, guard, legacy);
        EXPECT_TRUE(start(*c, serial));
        pump();
        EXPECT_TRUE(c->ready()) << serial << " did not become ready";
        return c;
    }

    // One poll: a reading pass, then the asc request, as the manager's tick does.
    void poll(client& c) {
        c.get_data();
        c.request_asc();
        pump();
    }

    std::vector<sorvik::usb_sim::transfer_record> sent(const std::string& serial, std::uint8_t request) {
        std::vector<sorvik::usb_sim::transfer_record> out;
        for (auto& t : bus().transfers(serial)) {
            if (t.b_request == request) {
                out.push_back(t);
            }
        }
        return out;
    }

    std::shared_ptr<sorvik::protocol::usb::context> ctx;
    std::shared_ptr<recording_vault> vault;
};

inline std::size_t count_message(sorvik::test_support::log_capture& log, const std::string& message) {
    return log.count(message);
}

}  // namespace sorvik::device::usb::testing
