// Screenshots of the Sources tab (run by hand under a display server): the
// built-in simulated devices, a thermocouple device with one channel that
// stopped reporting a minute ago, one device disconnected, in light and dark,
// and both dialogs; a network device with long ids and
// aliases shows absurd readings (1e300). Usage: sources_demo <output folder> [hold ms]
// With a hold time it waits that long after each of the two window pictures, so
// that a screen grabber can take the same state from a virtual display.

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QTimer>

#include "live_poller.hpp"
#include "source_test_support.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/expression_editor.hpp"
#include "sorvik/view/ui/math_card.hpp"
#include "sorvik/view/ui/source_card.hpp"
#include "sorvik/view/ui/source_panel.hpp"

namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;
namespace t = sorvik::view::test;
using namespace std::chrono_literals;

// One window is carried through a chain of states, and each picture builds on the steps before it:
// removed devices stay removed and added math rows stay, so moving a step changes the pictures
// after it.
int main(int argc, char** argv) {
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    // Saving a picture does not create folders, so the output folder and its missing parents are
    // made first.
    QDir().mkpath(out);
    t::app();
    t::load_embedded_fonts();
    // Cleared before the configuration is built, so that aliases and math rows stored by an
    // earlier run do not get into the pictures.
    QSettings().clear();
    core::theme theme;
    core::app_config config(nullptr);
    config.set_source_ui_refresh_interval(200ms);
    theme.apply(false);
    ui::source_panel panel(&config, 3000ms, 250ms, theme);
    panel.resize(1500, 760);
    panel.show();

    auto poller = t::make_simulated_poller();
    // The handle gets a bare pointer; the poller stays owned here and must outlive its use by the
    // panel.
    panel.connect_poller(core::poller_handle(poller.get()));
    t::fake_poller extra;
    panel.connect_poller(core::poller_handle(&extra));
    poller->start();
    // The count is compared with exactly two, so the hand-made devices are announced only
    // afterwards: counted in, they could end the wait before both simulated cards are there.
    t::wait_until([&] { return panel.live_cards().size() == 2; }, 30000);

    core::device_info tc = t::make_device(QStringLiteral("TC00042"), 3, QStringLiteral("VCP-THM100"));
    // Only the key changes: make_device has already copied "ch0" into the label and built the id
    // from the serial and the index.
    tc.channels[0].key = QStringLiteral("type_k_thermocouple");
    tc.channels[0].description = QStringLiteral("Probe temperature");
    tc.channels[0].has_user_calibration = true;
    tc.channels[0].has_set_user_calibration = true;
    tc.channels[0].calibration_points = {{20.0, 20.4}};
    tc.channels[0].calibration_unit = QStringLiteral("\u00B0C");
    tc.channels[1].key = QStringLiteral("internal_temperature");
    // The tags show in the picture whether a description is displayed as written or as rich text.
    tc.channels[1].description = QStringLiteral("Cold junction <b>not bold</b>");
    tc.channels[1].type = QStringLiteral("Internal");
    tc.channels[2].key = QStringLiteral("co2");
    tc.channels[2].description = QStringLiteral("CO2 concentration");
    tc.channels[2].unit = QStringLiteral("ppm");
    tc.channels[2].has_asc_support = true;
    tc.channels[2].has_frc_support = true;
    tc.channels[2].zam_version = QStringLiteral("100");
    emit extra.device_added(tc);

    const QString hub_serial = QStringLiteral("NET-HUB-0042-BASEMENT");
    core::device_info hub = t::make_device(hub_serial, 2, QStringLiteral("VCP-WEN420 over Vareknet"));
    hub.channels[0].description = QStringLiteral("Boiler outlet temperature");
    // make_device gave this channel °C; its readings below bring kPa with them.
    hub.channels[1].description = QStringLiteral("Atmospheric pressure");
    emit extra.device_added(hub);
    config.set_alias(hub_serial + QStringLiteral(":00"),
                     QStringLiteral("Boiler outlet, north-east corner of building seven, roof level"));
    config.set_alias(hub_serial + QStringLiteral(":01"), QStringLiteral("Pressure"));
    // A missing argument, or one that is not a number, gives 0 and skips the holds.
    const int hold_ms = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 0;
    // The channel is named by its key, not its id, so this must match the "co2" set above and
    // follow the device's announcement.
    extra.asc_enabled_updated(QStringLiteral("TC00042"), QStringLiteral("co2"), true, true);
    core::channel_snapshot silent = t::reading(QStringLiteral("TC00042:01"), 24.5);
    // The time is fixed once, so both feeds send the same old reading: 65 seconds old at first,
    // and older by the pause at the second.
    silent.timestamp = QDateTime::currentDateTimeUtc().addSecs(-65);
    silent.valid = false;
    silent.stale = true;
    auto feed = [&] {
        emit extra.channels_updated(QStringLiteral("TC00042"),
                                    {t::reading(QStringLiteral("TC00042:00"), 231.75), silent,
                                     t::reading(QStringLiteral("TC00042:02"), 612, QStringLiteral("ppm"))});
        emit extra.channels_updated(hub_serial,
                                    {t::reading(hub_serial + QStringLiteral(":00"), 1e300),
                                     t::reading(hub_serial + QStringLiteral(":01"), -1e300, QStringLiteral("kPa"))});
    };
    feed();
    // A condition that never holds makes wait_until run to its limit, which turns it into a pause.
    t::wait_until([] { return false; }, 2500);
    // The panel is told directly; the simulated poller itself keeps running.
    panel.on_device_removed(QStringLiteral("SIM0002"));
    feed();
    t::wait_until([] { return false; }, 600);
    panel.grab().save(out + QStringLiteral("/sources-light.png"));
    if (hold_ms > 0) t::wait_until([] { return false; }, hold_ms);

    config.set_dark_mode(true);
    theme.apply(true);
    t::wait_until([] { return false; }, 600);
    panel.grab().save(out + QStringLiteral("/sources-dark.png"));
    if (hold_ms > 0) t::wait_until([] { return false; }, hold_ms);
    // Back to light for the math and dialog pictures.
    config.set_dark_mode(false);
    theme.apply(false);

    // The math card under the device cards: its columns line up with theirs.
    panel.math_channel_card()->add()->click();
    panel.math_channel_card()->add()->click();
    t::wait_until([] { return false; }, 300);
    // The maximum is read only after the pause, once the layout has made room for the two new
    // rows; read earlier, it could stop short of them.
    panel.scroll()->verticalScrollBar()->setValue(panel.scroll()->verticalScrollBar()->maximum());
    t::wait_until([] { return false; }, 600);
    panel.grab().save(out + QStringLiteral("/sources-math.png"));
    if (hold_ms > 0) t::wait_until([] { return false; }, hold_ms);

    ui::source_card* card = panel.live_cards().value(QStringLiteral("TC00042"));
    // Queued before the click, because the click does not return while the modal dialog is open:
    // the script runs inside the dialog's event loop, and its reject lets the click return.
    t::when_dialog_shows(QStringLiteral("calibration_dialog"), [&](QDialog* d) {
        d->findChild<QLineEdit*>(QStringLiteral("sensed_2"))->setText(QStringLiteral("100"));
        d->findChild<QLineEdit*>(QStringLiteral("calibrated_2"))->setText(QStringLiteral("100.8"));
        t::wait_until([] { return false; }, 300);
        d->grab().save(out + QStringLiteral("/sources-calibration-dialog.png"));
        d->reject();
    });
    card->channel_rows()[0].action_button->click();
    t::when_dialog_shows(QStringLiteral("gas_settings_dialog"), [&](QDialog* d) {
        t::wait_until([] { return false; }, 300);
        d->grab().save(out + QStringLiteral("/sources-gas-dialog.png"));
        d->reject();
    });
    // The same button leads to another dialog by channel: row 0 has user calibration, row 2 has
    // ASC and FRC support.
    card->channel_rows()[2].action_button->click();

    // A narrow window: two serials alike at start and end, altitudes of hundreds of
    // kilometres (a reference of a few pascals), and a stored expression of two lines.
    const QString filler(23, QLatin1Char('0'));
    // The serials have 55 characters and differ only in the 23rd to 27th, so a text shortened in
    // the middle can make them look the same.
    for (const QString& name : {QStringLiteral("ALPHA"), QStringLiteral("BRAVO")}) {
        const QString serial = QStringLiteral("SORVIKTECHNOLOGIESUNIT") + name + filler + QStringLiteral("XYZ99");
        core::device_info d = t::make_device(serial, 2, QStringLiteral("VCP-BAR200"));
        d.channels[0].key = QStringLiteral("altitude");
        d.channels[0].description = QStringLiteral("Altitude");
        d.channels[1].description = QStringLiteral("Temperature");
        emit extra.device_added(d);
        // Three different values set the columns apart: the minimum is -248334.094, while the
        // maximum and the last value are both -247886.391. The temperature stays at 21.5
        // throughout.
        for (const double v : {-247919.047, -248334.094, -247886.391}) {
            emit extra.channels_updated(serial, {t::reading(serial + QStringLiteral(":00"), v, QStringLiteral("m")),
                                                 t::reading(serial + QStringLiteral(":01"), 21.5)});
            // Longer than the 200 ms refresh interval, so each value can reach the card before the
            // next.
            t::wait_until([] { return false; }, 250);
        }
    }
    // Needs the rows added above, and refers to the simulated device that was not removed.
    panel.math_channel_card()->table_rows().first().editor->set_expression(QStringLiteral("[SIM0001:00]\n+ 100"));
    panel.resize(900, 760);
    for (const bool dark : {false, true}) {
        config.set_dark_mode(dark);
        theme.apply(dark);
        t::wait_until([] { return false; }, 600);
        // Set anew on each pass, since the narrower window or the theme may have changed the
        // content's height.
        panel.scroll()->verticalScrollBar()->setValue(panel.scroll()->verticalScrollBar()->maximum());
        t::wait_until([] { return false; }, 300);
        panel.grab().save(out + QStringLiteral("/sources-narrow-%1.png").arg(dark ? "dark" : "light"));
    }
    // Ends the simulated poller while the panel that takes its readings still exists.
    poller.reset();
    return 0;
}
