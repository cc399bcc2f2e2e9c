// The Sources tab fed by the in-process sensor stack's simulated devices, and a
// command that goes out through the poller and comes back as its answer.

#include <gtest/gtest.h>

#include <QLabel>
#include <QSettings>
#include <QSignalSpy>

#include "live_poller.hpp"
#include "source_test_support.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/source_card.hpp"
#include "sorvik/view/ui/source_panel.hpp"

namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;
namespace t = sorvik::view::test;
using namespace std::chrono_literals;

namespace {

TEST(source_live, simulated_devices_fill_cards_and_commands_get_answers) {
    t::app();
    t::load_embedded_fonts();
    QSettings().clear();
    core::theme theme;
    core::app_config config(nullptr);
    config.set_source_ui_refresh_interval(core::app_config::min_source_ui_refresh_interval);
    ui::source_panel panel(&config, 3000ms, 250ms, theme);
    panel.resize(1400, 800);
    panel.show();
    EXPECT_EQ(panel.refresh_ticker()->interval(), 100);

    auto poller = t::make_simulated_poller();
    panel.connect_poller(core::poller_handle(poller.get()));
    ASSERT_TRUE(poller->start());

    ASSERT_TRUE(t::wait_until([&] { return panel.live_cards().size() == 2; }, 30000));
    EXPECT_EQ(panel.ordered_cards()[0]->device_serial(), "SIM0001");
    ui::source_card* card = panel.live_cards().value("SIM0001");
    ASSERT_FALSE(card->channel_rows().isEmpty());
    const bool shown = t::wait_until(
        [&] {
            const QString text = card->channel_rows()[0].value_label->text();
            bool ok = false;
            text.toDouble(&ok);
            return ok;
        },
        30000);
    EXPECT_TRUE(shown) << card->channel_rows()[0].value_label->text().toStdString();

    // Commands travel through the panel to the poller on its thread and come
    // back as answers. Simulated devices sit in the USB table, so a clear is
    // handed over; an unknown serial is refused and the pending card relays it.
    card = panel.live_cards().value("SIM0001");
    QSignalSpy failed(card, &ui::source_card::command_failed);
    QSignalSpy confirmed(card, &ui::source_card::calibration_confirmed);
    QStringList succeeded;
    QObject::connect(poller.get(), &core::direct_device_poller::command_succeeded, &panel,
                     [&](const QString& m) { succeeded << m; });
    const QString key = card->channel_rows()[0].channel_key;
    card->mark_calibration_pending(key);
    emit card->command_requested(R"({"command":"clear_all_user_calibration","payload":{"serial":"SIM0001"}})");
    ASSERT_TRUE(t::wait_until([&] { return !succeeded.isEmpty(); }, 10000));
    EXPECT_EQ(succeeded[0], "clear_all_user_calibration");
    // The poller reports the channel's calibration again, which confirms it.
    ASSERT_TRUE(t::wait_until([&] { return !confirmed.isEmpty() || !failed.isEmpty(); }, 10000));
    EXPECT_TRUE(failed.isEmpty()) << failed.first()[0].toString().toStdString();
    ASSERT_FALSE(confirmed.isEmpty());
    EXPECT_EQ(confirmed.first()[0].toString(), key);

    card->mark_calibration_pending(key);
    emit card->command_requested(R"({"command":"set_zam_asc","payload":{"enabled":true,"serial":"NOPE001"}})");
    ASSERT_TRUE(t::wait_until([&] { return !failed.isEmpty(); }, 10000));
    EXPECT_EQ(failed.last()[0].toString(), "unable to find serial(NOPE001)");
    poller.reset();
}

}  // namespace
