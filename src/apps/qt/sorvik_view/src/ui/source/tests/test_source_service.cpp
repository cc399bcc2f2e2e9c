// The Sources tab fed by the service poller from the loopback test service: what a
// device announces with its values is shown from the moment it is announced.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QSettings>
#include <QToolButton>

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

// The loopback service with the fixture's add events at hand.
class source_service : public ::testing::Test {
protected:
    void SetUp() override {
        t::app();
        t::load_embedded_fonts();
        QSettings().clear();
        ASSERT_TRUE(service.listen());
        fixture = test_service::load_fixture("add.json");
        ASSERT_FALSE(fixture.isEmpty());
    }

    test_service service;
    QList<QJsonObject> fixture;
};

bool shows_a_number(const ui::channel_row& row) {
    bool ok = false;
    row.value_label->text().toDouble(&ok);
    return ok;
}

// Devices of 5 s and 30 s announced with their values, and no update yet: each
// channel shows its announced reading as current, not "No Data" until it is late.
TEST_F(source_service, announced_readings_show_at_once_whatever_the_pace) {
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

// An update of the fixture's device with one pressure reading in Pa. With an
// error, the calibrated side carries it (in Pa as well) and the raw side reads
// on: a reading of the channel all the same.
QJsonObject pressure_update(const QString& serial, double magnitude, const QString& error = QString()) {
    const QJsonObject raw{{"unit", "Pa"}, {"timestamp", "2026-12-17T05:01:46.018Z"}, {"magnitude", magnitude}};
    QJsonObject value = raw;
    if (!error.isEmpty()) {
        value.remove("magnitude");
        value.insert("error", error);
    }
    const QJsonObject channel{{"value", value}, {"uncalibrated_value", raw}, {"user_calibration", QJsonValue()}};
    return QJsonObject{
        {"type", "update_value"},
        {"serial", serial},
        {"timestamp", "2026-12-17T05:01:46.018Z"},
        {"exhaustive_devices", QJsonObject{{"channels", QJsonObject{{"atmospheric_pressure", channel}}}}}};
}

// Pressure shown in kPa, good readings, then one that carries an error and the
// service's own unit (Pa), then good ones again: the row stays in kPa through
// the error, and Min/Max keep what the good readings made.
TEST_F(source_service, an_error_reading_changes_neither_the_unit_nor_the_extremes) {
    const QJsonObject add = fixture.first();
    const QString serial = add.value("serial").toString();
    service.set_greeting({add});

    core::theme theme;
    core::app_config config(nullptr);
    ui::source_panel panel(&config, 3000ms, 250ms, theme);
    core::service_device_poller poller(service.ws_url(), 33, 300, 100);
    poller.set_pressure_unit(QStringLiteral("kPa"));
    QStringList error_units;
    QObject::connect(&poller, &core::device_poller::channels_updated, &panel,
                     [&](const QString&, const QList<core::channel_snapshot>& list) {
                         for (const core::channel_snapshot& s : list) {
                             if (!s.error.isEmpty()) error_units << s.unit;
                         }
                     });
    panel.connect_poller(core::poller_handle(&poller));
    poller.start();
    ASSERT_TRUE(t::wait_until([&] { return panel.live_cards().contains(serial); }, 30000));
    const ui::source_card* card = panel.live_cards().value(serial);
    const ui::channel_row* row = nullptr;
    for (const ui::channel_row& r : card->channel_rows()) {
        if (r.channel_key == "atmospheric_pressure") row = &r;
    }
    ASSERT_NE(row, nullptr);
    // Each reading is sent once the one before it shows, so every one is drawn.
    const auto shows = [&](const QString& text) {
        return t::wait_until(
            [&] {
                panel.refresh_now();
                return row->value_label->text() == text;
            },
            30000);
    };
    ASSERT_TRUE(t::wait_until([&] { return service.client_count() == 1; }, 30000));
    row->reset_button->click();
    service.send_json(pressure_update(serial, 100000.0));
    ASSERT_TRUE(shows("100.000")) << row->value_label->text().toStdString();
    service.send_json(pressure_update(serial, 101000.0));
    ASSERT_TRUE(shows("101.000")) << row->value_label->text().toStdString();
    EXPECT_EQ(row->displayed_unit, "kPa");

    service.send_json(pressure_update(serial, 100700.0, "sensor failure"));
    ASSERT_TRUE(shows("sensor failure")) << row->value_label->text().toStdString();
    EXPECT_EQ(row->displayed_unit, "kPa");
    EXPECT_EQ(row->minimum_label->text(), "100.000");
    EXPECT_EQ(row->maximum_label->text(), "101.000");
    // The reading itself names the display unit, for every view that shows it.
    ASSERT_FALSE(error_units.isEmpty());
    EXPECT_EQ(error_units.last(), "kPa");

    service.send_json(pressure_update(serial, 100500.0));
    ASSERT_TRUE(shows("100.500")) << row->value_label->text().toStdString();
    EXPECT_EQ(row->displayed_unit, "kPa");
    EXPECT_EQ(row->minimum_label->text(), "100.000");
    EXPECT_EQ(row->maximum_label->text(), "101.000");
}

}  // namespace
