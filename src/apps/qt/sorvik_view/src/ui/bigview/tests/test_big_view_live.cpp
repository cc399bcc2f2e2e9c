// The Big View fed by the in-process sensor stack's simulated devices.

#include <gtest/gtest.h>

#include <memory>

#include <QSettings>

#include <nlohmann/json.hpp>

#include "sorvik/device/sim/utils.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/direct_device_poller.hpp"
#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/ui/big_view.hpp"
#include "view_test_env.hpp"

namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;

namespace {

// Waits up to 30 seconds for the simulated devices to fill the view, then destroys the poller and
// checks that the rows outlive it.
TEST(big_view_live, simulated_devices_fill_rows) {
    sorvik::view::test::app();
    ASSERT_TRUE(sorvik::view::test::load_embedded_fonts());
    // Emptied before the preferences are created, so that entries left by an earlier run cannot
    // change the number of rows compared below.
    QSettings().clear();
    core::app_config config(nullptr);
    config.set_source_ui_refresh_interval(core::app_config::min_source_ui_refresh_interval);
    ui::big_view view(&config);
    view.resize(1000, 700);
    view.show();

    // Broadcast scan off: nothing leaves this computer.
    auto poller = std::make_unique<core::direct_device_poller>(
        10, 1, 2000, 100, 10395, 5000, 1000, 2, 300000, 200, 500, 30, /*enable_udp_scan=*/false,
        "sorvik-vareknet-clients-config.json", 3, 100, 1000, 50, 500, 50, 0, 25, 20, false,
        /*sim_enable=*/true, 500, 25, 50, 8, 0.2, 30000, sorvik::device::sim::utils::default_devices(), "celsius",
        "kpa", "mhz", "volt", "amp", "watt", "sensor_default", "sensor_default", "rh", "sensor_default", 101325.0, 33,
        300);
    core::poller_handle handle(poller.get());
    view.connect_poller(handle);
    QStringList ticked;
    // Connected before start(), so that no device is announced unheard. The lambda holds
    // references to locals of this test.
    handle.connect_device_added(&view, [&](const core::device_info& info) {
        for (const core::channel_info& c : info.channels) {
            config.set_bigview_checked(c.id, true);
            ticked << c.id;
        }
        // One call per device with an empty id, after all of its channels are ticked.
        view.on_bigview_channel_toggled(QString(), true);
    });
    ASSERT_TRUE(poller->start());

    const bool numbers_shown = sorvik::view::test::wait_until(
        [&] {
            const auto rows = view.shown_rows();
            // With no rows the loop below would find no message and report success at once.
            if (rows.isEmpty()) return false;
            for (const auto& r : rows) {
                if (r.showing_message) return false;
            }
            return true;
        },
        30000);
    EXPECT_TRUE(numbers_shown);
    const auto rows = view.shown_rows();
    // One row per tick: a device announced twice would be counted twice in ticked and fail here.
    EXPECT_EQ(rows.size(), ticked.size());
    for (const auto& r : rows) EXPECT_FALSE(r.integer.isEmpty()) << r.channel_id.toStdString();
    // Destroyed while the view is still shown, so the last check sees what remains without a data
    // source.
    poller.reset();

    EXPECT_EQ(view.shown_rows().size(), rows.size());
}

}  // namespace
