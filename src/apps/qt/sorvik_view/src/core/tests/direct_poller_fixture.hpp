/*
 * Turns a plain struct of settings into a constructed but not yet started poller, so a test
 * changes one field and keeps the defaults of the rest. The factory first points the environment's
 * folder variables at a temporary directory and then passes the options on in the constructor's
 * order. That directory is shared by all pollers of the process, so a file left by one test can be
 * found by the next.
 */
#pragma once
// A direct poller over the real sensor stack for tests and benchmarks, with
// every data folder in a temporary directory and the broadcast scan off.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <sorvik/device/sim/utils.hpp>

#include "sorvik/view/core/direct_device_poller.hpp"

namespace sorvik::view::core::testing {

// Points every data folder at one temporary directory for the whole process.
inline const QString& redirect_data_folders() {
    // Static, so the directory lasts until the process ends and is then removed with its contents.
    static QTemporaryDir dir;
    // The initialiser runs once, on the first call, so later calls change nothing in the
    // environment while threads of a poller may be reading it.
    static const QString path = [] {
        const std::string p = dir.path().toStdString();
        for (const char* name : {"APPDATA", "PROGRAMDATA", "XDG_CONFIG_HOME", "HOME"}) {
            ::setenv(name, p.c_str(), 1);
        }
        return dir.path();
    }();
    return path;
}

// The constructor's settings with their defaults.
struct direct_options {
    std::uint64_t max_number_drifts = 10;
    std::int64_t min_interval = 1;
    std::int64_t awake_duration = 2000;
    std::int64_t update_interval = 100;
    std::uint32_t udp_port = 10395;
    std::int64_t server_detection_interval = 5000;
    std::int64_t client_list_interval = 1000;
    std::uint32_t reconnect_backoff_factor = 2;
    std::int64_t reconnect_backoff_max = 300000;
    std::int64_t ping_interval = 200;
    std::int64_t max_pong_response_timeout = 500;
    std::int64_t data_interval = 30;
    std::string clients_file = "sorvik-vareknet-clients-config.json";
    std::uint32_t client_max_retry = 3;
    std::int64_t client_polling_interval = 100;
    std::int64_t client_pellnet_timeout = 1000;
    std::int64_t client_timeout = 50;
    std::int64_t detection_interval = 500;
    std::int64_t detection_details_interval = 50;
    std::int64_t libusb_events_processing_timeout = 0;
    std::int64_t libusb_interval = 25;
    std::int64_t libusb_max_duration = 20;
    bool zam320_enable = false;
    bool sim_enable = true;
    std::int64_t sim_manager_interval = 500;
    std::int64_t sim_tick_interval = 25;
    // Must be a multiple of sim_tick_interval, here 2 x 25 ms. With 30 ms the poller refuses to
    // start.
    std::int64_t sim_publish_interval = 50;
    std::uint32_t sim_noise_harmonics = 8;
    double sim_noise_fast_ratio = 0.2;
    std::int64_t sim_noise_slow_period = 30000;
    nlohmann::json sim_devices = sorvik::device::sim::utils::default_devices();
    // Picked by position: the tests rely on 0 being temperature, 1 pressure and 6 length.
    std::string units[10] = {"celsius",        "kpa", "mhz",           "volt", "amp", "watt", "sensor_default",
                             "sensor_default", "rh",  "sensor_default"};
    double sea_level_pressure = 101325.0;
    std::int64_t repeat_interval = 33;
    std::int64_t stale_threshold = 300;
};

// The broadcast scan stays off whatever the options say: these machines talk
// to loopback only.
inline std::unique_ptr<direct_device_poller> make_direct_poller(const direct_options& o = {}) {
    // Has to come before the construction, so that no poller can look up its folders in the real
    // environment.
    redirect_data_folders();
    // The arguments go by position and many neighbours share a type, so two swapped ones would
    // still compile. Keep the order in step with the constructor.
    return std::make_unique<direct_device_poller>(
        o.max_number_drifts, o.min_interval, o.awake_duration, o.update_interval, o.udp_port,
        o.server_detection_interval, o.client_list_interval, o.reconnect_backoff_factor, o.reconnect_backoff_max,
        o.ping_interval, o.max_pong_response_timeout, o.data_interval, /*enable_udp_scan=*/false, o.clients_file,
        o.client_max_retry, o.client_polling_interval, o.client_pellnet_timeout, o.client_timeout, o.detection_interval,
        o.detection_details_interval, o.libusb_events_processing_timeout, o.libusb_interval, o.libusb_max_duration,
        o.zam320_enable, o.sim_enable, o.sim_manager_interval, o.sim_tick_interval, o.sim_publish_interval,
        o.sim_noise_harmonics, o.sim_noise_fast_ratio, o.sim_noise_slow_period, o.sim_devices, o.units[0], o.units[1],
        o.units[2], o.units[3], o.units[4], o.units[5], o.units[6], o.units[7], o.units[8], o.units[9],
        o.sea_level_pressure, o.repeat_interval, o.stale_threshold);
}

}  // namespace sorvik::view::core::testing
