// The Sources tab fed by the service poller from the loopback test service: what a
// device announces with its values is shown from the moment it is announced.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QSettings>

#include "source_test_support.hpp"
#include "test_service.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/core/service_device_poller.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/source_card.hpp"
#include "sorvik/view/ui/sliced_queue.hpp"
#include "sorvik/view/ui/source_panel.hpp"

namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;
namespace t = sorvik::view::test;
using sorvik::view::testing::test_service;
using namespace std::chrono_literals;

namespace {

// The fixture's add event of serial, renamed, with every channel reporting at period_ms.
QJsonObject slow_device(QJsonObject add, const QString& serial, int period_ms) {
    add.insert("serial", serial);
    QJsonObject device = add.value("exhaustive_devices").toObject();
    QJsonObject channels = device.value("channels").toObject();
    for (auto it = channels.begin(); it != channels.end(); ++it) {
        QJsonObject channel = it.value().toObject();
        channel.insert("period_ms", period_ms);
        it.value() = channel;
    }
    device.insert("channels", channels);
    add.insert("exhaustive_devices", device);
    return add;
}

bool shows_a_number(const ui::channel_row& row) {
    bool ok = false;
    row.value_label->text().toDouble(&ok);
    return ok;
}

// Devices of 5 s and 30 s announced with their values, and no update yet: each
// channel shows its announced reading as current, not "No Data" until it is late.
TEST(source_service, announced_readings_show_at_once_whatever_the_pace) {
    t::app();
    t::load_embedded_fonts();
    QSettings().clear();
    test_service service;
    ASSERT_TRUE(service.listen());
    const QList<QJsonObject> fixture = test_service::load_fixture("add.json");
    ASSERT_FALSE(fixture.isEmpty());
    service.set_greeting({slow_device(fixture.first(), "SLOW5", 5000), slow_device(fixture.first(), "SLOW30", 30000)});

    core::theme theme;
    core::app_config config(nullptr);
    ui::source_panel panel(&config, 3000ms, 250ms, theme);
    panel.resize(1400, 800);
    panel.show();
    // A busy panel: each card made spends the turn, so the next device's card waits
    // for the next turn with its news (calibration points, readings) behind it.
    panel.arrivals()->set_budget(20ms);
    panel.arrivals()->set_clock([now = ui::sliced_queue::clock::time_point{}]() mutable { return now += 25ms; });
    core::service_device_poller poller(service.ws_url(), 33, 300, 100);
    panel.connect_poller(core::poller_handle(&poller));
    poller.start();
    ASSERT_TRUE(t::wait_until([&] { return panel.live_cards().size() == 2; }, 30000));

    for (const QString serial : {"SLOW5", "SLOW30"}) {
        SCOPED_TRACE(serial.toStdString());
        const ui::source_card* card = panel.live_cards().value(serial);
        ASSERT_NE(card, nullptr);
        ASSERT_TRUE(t::wait_until(
            [&] {
                panel.refresh_now();
                for (const ui::channel_row& row : card->channel_rows()) {
                    if (!shows_a_number(row)) return false;
                }
                return true;
            },
            30000))
            << card->channel_rows().first().value_label->text().toStdString();
        for (const ui::channel_row& row : card->channel_rows()) {
            SCOPED_TRACE(row.channel_id.toStdString());
            // Shown as the current reading it is, with its unit: not first met greyed once late.
            EXPECT_TRUE(row.value_label->isEnabled());
            EXPECT_FALSE(row.displayed_unit.isEmpty());
        }
    }
}

}  // namespace
