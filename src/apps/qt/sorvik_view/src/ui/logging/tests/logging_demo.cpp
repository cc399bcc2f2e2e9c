// Screenshots of the Logging tab during a run with simulated devices and of the
// conversion dialog, light and dark (not a test; run by hand).
// Usage: logging_demo <folder>

#include <memory>

#include <QApplication>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include "sorvik/device/sim/utils.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/direct_device_poller.hpp"
#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/log_conversion_dialog.hpp"
#include "sorvik/view/ui/logging_panel.hpp"
#include "view_test_env.hpp"

using namespace std::chrono_literals;
namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const QString folder = QString::fromLocal8Bit(argv[1]);
    sorvik::view::test::app();
    sorvik::view::test::load_embedded_fonts();
    QSettings().clear();
    QTemporaryDir dir;
    core::theme theme;
    for (const bool dark : {false, true}) {
        const QString mode = dark ? QStringLiteral("dark") : QStringLiteral("light");
        core::app_config config;
        config.load();
        config.set_dark_mode(dark);
        theme.apply(dark);
        // Broadcast scan off: nothing leaves this computer.
        auto poller = std::make_unique<core::direct_device_poller>(
            10, 1, 2000, 100, 10395, 5000, 1000, 2, 300000, 200, 500, 30, /*enable_udp_scan=*/false,
            "sorvik-vareknet-clients-config.json", 3, 100, 1000, 50, 500, 50, 0, 25, 20, false,
            /*sim_enable=*/true, 500, 25, 50, 8, 0.2, 30000, sorvik::device::sim::utils::default_devices(), "celsius",
            "kpa", "mhz", "volt", "amp", "watt", "sensor_default", "sensor_default", "rh", "sensor_default", 101325.0,
            33, 300);
        core::poller_handle handle(poller.get());
        ui::logging_panel panel(&config, 100ms, 1000ms, false, 33ms, theme);
        panel.connect_poller(handle);
        panel.on_math_channel_defs_changed({core::math_channel_def{"M1", "Dew gap", "[x]", "arb.unit"}});
        panel.resize(1200, 720);
        panel.show();
        poller->start();
        sorvik::view::test::wait_until([&] { return panel.source_rows().size() >= 6; }, 20000);
        int n = 0;
        for (const auto& row : panel.source_rows()) row.check_box->setChecked(n++ % 2 == 0);
        panel.path_field()->setText(dir.filePath(QStringLiteral("demo-%1.csv").arg(mode)));
        panel.interval_field()->setValue(0.5);
        panel.comment_field()->setText(QStringLiteral("bench run"));
        panel.start()->click();
        sorvik::view::test::wait_until([&] { return panel.counter()->text().toInt() >= 4; }, 20000);
        panel.grab().save(folder + QStringLiteral("/logging-run-%1.png").arg(mode));
        panel.stop()->click();

        config.set_logger_separator(1);
        config.set_logger_decimal_point(2);
        ui::log_conversion_dialog dialog(&config, true, &theme);
        dialog.show();
        dialog.input_field()->setText(QStringLiteral("/data/logs/2026-12-16.bin"));
        dialog.output_field()->setText(QStringLiteral("/data/logs/2026-12-16.csv"));
        dialog.convert()->click();
        sorvik::view::test::wait_until([&] { return !dialog.converting_now(); }, 20000);
        sorvik::view::test::wait_until([] { return false; }, 200);
        dialog.grab().save(folder + QStringLiteral("/logging-convert-%1.png").arg(mode));
    }
    return 0;
}
