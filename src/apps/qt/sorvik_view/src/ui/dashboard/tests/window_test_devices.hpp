#pragma once
// Devices for the window tests, reported through a test source the way the
// test source of the program reports its own: a thermometer with a user
// calibration, a gas sensor and the test source's device, with a Big View
// and Graph tick on each channel.

#include <memory>

#include <QList>
#include <QString>

#include <gtest/gtest.h>

#include "sorvik/view/config.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/records.hpp"
#include "sorvik/view/core/test_device_poller.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/source_card.hpp"
#include "sorvik/view/ui/source_panel.hpp"
#include "sorvik/view/ui/window.hpp"
#include "view_test_env.hpp"

namespace sorvik::view::test {

inline core::channel_info window_test_channel(const QString& serial, int index, const QString& key,
                                              const QString& unit) {
    core::channel_info c;
    c.id = core::make_channel_id(serial, index);
    c.key = key;
    c.label = key;
    c.description = key;
    c.unit = unit;
    return c;
}

// Reports the devices on the given test source (already connected to the window).
inline void add_window_test_devices(core::test_device_poller& poller, core::app_config& prefs) {
    core::device_info thermometer;
    thermometer.serial = QStringLiteral("SIM0001");
    thermometer.product = QStringLiteral("VCP-WEN420");
    thermometer.channels << window_test_channel(thermometer.serial, 0, QStringLiteral("temperature"),
                                                QStringLiteral("\u00B0C"));
    thermometer.channels.last().has_user_calibration = true;
    thermometer.channels << window_test_channel(thermometer.serial, 1, QStringLiteral("humidity"), QStringLiteral("%"));
    thermometer.channels << window_test_channel(thermometer.serial, 2, QStringLiteral("pressure"),
                                                QStringLiteral("kPa"));
    core::device_info gas;
    gas.serial = QStringLiteral("SIM0002");
    gas.product = QStringLiteral("VCP-CO2");
    gas.channels << window_test_channel(gas.serial, 0, QStringLiteral("co2"), QStringLiteral("ppm"));
    gas.channels.last().has_asc_support = true;
    gas.channels.last().zam_version = QStringLiteral("100");
    gas.channels << window_test_channel(gas.serial, 1, QStringLiteral("temperature"), QStringLiteral("\u00B0C"));
    for (const core::device_info& d : QList<core::device_info>{thermometer, gas, poller.get_device()}) {
        for (const core::channel_info& c : d.channels) {
            prefs.set_bigview_checked(c.id, true);
            prefs.set_graph_checked(c.id, true);
        }
        emit poller.device_added(d);
    }
}

// Waits (bounded) until the Sources tab shows a card for each of those devices.
inline bool wait_for_window_test_cards(ui::dashboard& w) {
    return wait_until([&w] { return w.sources()->findChildren<ui::source_card*>().size() >= 3; });
}

// The main window with those devices on its test source.
struct window_with_devices {
    window_with_devices(core::app_config& prefs, const sorvik::view::config& settings, const core::theme& colours)
        : window(&prefs, &settings, core::poller_handle(), colours) {
        window.connect_test_poller(&poller);
        add_window_test_devices(poller, prefs);
    }
    ~window_with_devices() { window.disconnect_test_poller(&poller); }

    core::test_device_poller poller;
    ui::dashboard window;
};

// Fresh preferences for each window test.
class window_test : public ::testing::Test {
protected:
    void SetUp() override {
        clear_settings();
        prefs = std::make_unique<core::app_config>();
        prefs->load();
    }

    sorvik::view::config settings;
    std::unique_ptr<core::app_config> prefs;
    core::theme colours;
};

}  // namespace sorvik::view::test
