// Shows network sensors reaching the vault: starts a test hub on loopback, a
// vault and the Vareknet manager (discovery scan off), adds the hub by address
// and prints every event document the vault emits for a few seconds.
//
//   vareknet_example [seconds]
//
// Nothing leaves the machine: the hub listens on 127.0.0.1 and the scan is off.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include <sorvik/common/config.hpp>
#include <sorvik/device/vareknet/manager.hpp>
#include <sorvik/gateway/mqtt/null_manager.hpp>
#include <sorvik/gateway/vault/manager.hpp>
#include <sorvik/gateway/ws/null_manager.hpp>
#include <test_hub.hpp>

namespace {

struct pool {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    ~pool() {
        guard.reset();
        io.stop();
        thread.join();
    }
};

}  // namespace

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    namespace testing = sorvik::vareknet::testing;
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

    testing::hub_options options;
    options.serial = "OST0001";
    options.name = "example hub";
    testing::hub hub(options);
    testing::sensor sensor;
    sensor.serial = "E01234";
    sensor.name = "USB-UNKNOWN";
    sensor.chip_ids = {3, 4};
    sensor.readings = {testing::reading::of_float(1, 21.0F), testing::reading::of_float(4, 45.0F)};
    hub.plug(sensor);

    pool vault_pool;
    pool vareknet_pool;
    std::mutex print_mutex;
    auto ws = std::make_shared<sorvik::gateway::ws::null_manager>();
    ws->on_message = [&](const nlohmann::json& document) {
        std::lock_guard<std::mutex> lock(print_mutex);
        std::cout << document.dump() << "\n" << std::flush;
    };
    auto vault = std::make_shared<sorvik::gateway::vault::manager>(vault_pool.io.get_executor(), "direct",
                                                                   nlohmann::json::object());
    if (!vault->init(255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                     std::make_shared<sorvik::gateway::mqtt::null_manager>(), ws)) {
        std::cerr << "vault init failed\n";
        return 1;
    }

    // The manager creates the data folder for its clients file. A folder this run
    // created goes again at the end, so an example run leaves nothing behind.
    const std::filesystem::path data_folder = sorvik::common::config::folder(false);
    std::filesystem::path first_created;
    for (auto folder = data_folder; !folder.empty() && folder != folder.parent_path(); folder = folder.parent_path()) {
        std::error_code error;
        if (std::filesystem::exists(folder, error) || error) {
            break;
        }
        first_created = folder;
    }
    const auto remove_created_folders = [&] {
        if (first_created.empty()) {
            return;
        }
        for (auto folder = data_folder;; folder = folder.parent_path()) {
            std::error_code error;
            if (!std::filesystem::is_empty(folder, error) || error || !std::filesystem::remove(folder, error)) {
                return;
            }
            if (folder == first_created) {
                return;
            }
        }
    };

    // enable_udp_scan false: hubs come only from the clients file and add_client.
    auto manager = std::make_shared<sorvik::device::vareknet::manager>(
        vareknet_pool.io.get_executor(), 10, 1ms, hub.port(), 5000ms, 1000ms, 2, 300000ms, 200ms, 500ms, 250ms, false,
        "sorvik-vareknet-example-clients.json", false, 101325.0);
    // The test hub listens on a new port every run: addresses remembered by an
    // earlier run point nowhere, so the example starts and ends without them.
    const auto forget_remembered_hubs = [&] {
        std::error_code error;
        if (!manager->clients_file().empty()) {
            std::filesystem::remove(manager->clients_file(), error);
        }
    };
    forget_remembered_hubs();
    if (!manager->init(vault) || !manager->start()) {
        std::cerr << "vareknet manager failed to start\n";
        return 1;
    }
    std::promise<std::pair<bool, std::string>> added;
    asio::post(vareknet_pool.io, [&] {
        manager->add_client(hub.host(), hub.port(), [&](bool ok, const std::string& message) {
            static bool once = false;
            if (!once) {
                once = true;
                added.set_value({ok, message});
            }
        });
    });
    const auto result = added.get_future().get();
    {
        std::lock_guard<std::mutex> lock(print_mutex);
        std::cout << "add_client(" << hub.host() << ", " << hub.port() << "): " << (result.first ? "ok" : "failed")
                  << (result.second.empty() ? "" : " - " + result.second) << "\n";
    }

    // The readings move while the program runs.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (int step = 0; std::chrono::steady_clock::now() < end; ++step) {
        const float t = 21.0F + 2.0F * static_cast<float>(std::sin(step / 5.0));
        hub.set_readings("E01234", {testing::reading::of_float(1, t), testing::reading::of_float(4, 45.0F + step)});
        std::this_thread::sleep_for(250ms);
    }

    manager->stop();
    std::this_thread::sleep_for(200ms);
    forget_remembered_hubs();
    manager.reset();
    remove_created_folders();
    return 0;
}
