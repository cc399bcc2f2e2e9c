// Child of the durability test: logs simulated devices through the Logging tab
// into the file named by its argument until it is killed.

#include <cstdio>
#include <memory>

#include <QApplication>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "sorvik/device/sim/utils.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/direct_device_poller.hpp"
#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/logging_panel.hpp"
#include "view_test_env.hpp"

using namespace std::chrono_literals;
namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;

// Builds a Logging panel on a simulated poller and lets a 100 ms timer press its start button,
// after which the event loop carries the run. Nothing here stops the run or quits the loop. Exit
// codes 2 (wrong argument count) and 3 (the poller did not start) both come before the loop.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s output.csv\n", argv[0]);
        return 2;
    }
    QApplication& app = sorvik::view::test::app();
    // Cleared before load(), so that settings left by an earlier run do not shape this one.
    QSettings().clear();
    core::app_config config;
    config.load();
    config.set_logger_file_exists(0);
    core::theme theme;
    // Broadcast scan off: nothing leaves this computer.
    auto poller = std::make_unique<core::direct_device_poller>(
        10, 1, 2000, 100, 10395, 5000, 1000, 2, 300000, 200, 500, 30, /*enable_udp_scan=*/false,
        "sorvik-vareknet-clients-config.json", 3, 100, 1000, 50, 500, 50, 0, 25, 20, false,
        /*sim_enable=*/true, 500, 25, 50, 8, 0.2, 30000, sorvik::device::sim::utils::default_devices(), "celsius",
        "kpa", "mhz", "volt", "amp", "watt", "sensor_default", "sensor_default", "rh", "sensor_default", 101325.0, 33,
        300);
    // The handle gets a plain pointer: the poller is declared first, so it is destroyed after the
    // handle and the panel.
    core::poller_handle handle(poller.get());
    ui::logging_panel panel(&config, 100ms, 1000ms, false, 33ms, theme);
    panel.connect_poller(handle);
    panel.path_field()->setText(QString::fromLocal8Bit(argv[1]));
    panel.interval_field()->setValue(0.1);
    // Started only after the panel is connected, so that no early device announcement is missed.
    if (!poller->start()) {
        return 3;
    }
    // Start once the devices are listed.
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        // The timer keeps ticking: with two rows it waits, and a click that started no run is
        // tried again 100 ms later.
        if (panel.source_rows().size() < 3 || panel.running()) {
            return;
        }
        panel.select_all(true);
        panel.start()->click();
        if (panel.running()) {
            std::printf("logging\n");
            // Output to a pipe is buffered, and a killed process never flushes it.
            std::fflush(stdout);
        }
    });
    check.start(100);
    return app.exec();
}
