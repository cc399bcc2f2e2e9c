#pragma once
// An in-process poller with the two built-in simulated devices, scanning
// nothing on the network.

#include <memory>

#include <nlohmann/json.hpp>

#include "sorvik/device/sim/utils.hpp"
#include "sorvik/view/core/direct_device_poller.hpp"

namespace sorvik::view::test {

inline std::unique_ptr<core::direct_device_poller> make_simulated_poller() {
    return std::make_unique<core::direct_device_poller>(
        10, 1, 2000, 100, 10395, 5000, 1000, 2, 300000, 200, 500, 30, /*enable_udp_scan=*/false,
        "sorvik-vareknet-clients-config.json", 3, 100, 1000, 50, 500, 50, 0, 25, 20, false,
        /*sim_enable=*/true, 500, 25, 50, 8, 0.2, 30000, sorvik::device::sim::utils::default_devices(), "celsius",
        "kpa", "mhz", "volt", "amp", "watt", "sensor_default", "sensor_default", "rh", "sensor_default", 101325.0, 33,
        300);
}

}  // namespace sorvik::view::test
