// Source panel: card order, revive and replace, routing of readings and
// commands through the poller handle, refresh interval and its warning.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QSet>
#include <QPushButton>
#include <QLayout>
#include <QToolButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTimer>

#include <algorithm>
#include <thread>

#include "column_line_up.hpp"
#include "source_test_support.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/alias_line_edit.hpp"
#include "sorvik/view/ui/source_card.hpp"
#include "sorvik/view/ui/source_columns.hpp"
#include "sorvik/view/ui/math_card.hpp"
#include "sorvik/view/ui/sliced_queue.hpp"
#include "sorvik/view/ui/source_panel.hpp"

namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;
namespace t = sorvik::view::test;
using namespace std::chrono_literals;

namespace {

class source_panel_test : public ::testing::Test {
protected:
    void SetUp() override {
        t::app();
        t::load_embedded_fonts();
        QSettings().clear();
        config = std::make_unique<core::app_config>(nullptr);
        panel = std::make_unique<ui::source_panel>(config.get(), 3000ms, 250ms, theme);
        panel->resize(1400, 800);
        handle = core::poller_handle(&poller);
        panel->connect_poller(handle);
        // Devices are taken in at once here, whatever the machine's load; the
        // slicing of a burst has tests of its own.
        panel->arrivals()->set_budget(std::chrono::hours(1));
    }

    // The slicing as a busy panel sees it: every look at the clock finds 8 ms more
    // gone, so three devices fit in a turn of the 20 ms budget.
    void slice_like_a_busy_panel() {
        panel->arrivals()->set_budget(20ms);
        panel->arrivals()->set_clock([now = ui::sliced_queue::clock::time_point{}]() mutable { return now += 8ms; });
    }

    QStringList order() const {
        QStringList out;
        for (auto* card : panel->ordered_cards()) out << card->device_serial();
        return out;
    }

    core::theme theme;
    std::unique_ptr<core::app_config> config;
    std::unique_ptr<ui::source_panel> panel;
    t::fake_poller poller;
    core::poller_handle handle;
};

TEST_F(source_panel_test, cards_are_sorted_above_the_math_card) {
    emit poller.device_added(t::make_device("B00002", 1));
    emit poller.device_added(t::make_device("D00004", 1));
    EXPECT_EQ(order(), (QStringList{"B00002", "D00004"}));
    emit poller.device_added(t::make_device("C00003", 1));
    emit poller.device_added(t::make_device("E00005", 1));
    emit poller.device_added(t::make_device("A00001", 1));
    EXPECT_EQ(order(), (QStringList{"A00001", "B00002", "C00003", "D00004", "E00005"}));
    // The math card stays last.
    auto* layout = panel->scroll()->widget()->layout();
    EXPECT_EQ(layout->itemAt(layout->count() - 1)->widget(), panel->math_channel_card());
    EXPECT_EQ(panel->math_channel_card()->available_channel_count(), 5);
}

// Readings are routed by serial through one connection per poller: however
// many cards there are, an emission is delivered once, to its own card. (A
// connection per card would cost cards x devices deliveries every tick.)
TEST_F(source_panel_test, a_reading_is_delivered_once_whatever_the_number_of_cards) {
    emit poller.device_added(t::make_device("A00000", 1));
    const int with_one_card = poller.readings_receivers();
    EXPECT_GE(with_one_card, 1);
    for (int i = 1; i < 40; ++i)
        emit poller.device_added(t::make_device(QStringLiteral("A%1").arg(i, 5, 10, QLatin1Char('0')), 1));
    ASSERT_EQ(panel->live_cards().size(), 40);
    EXPECT_EQ(poller.readings_receivers(), with_one_card);
    // Removed and revived cards are fed through that same connection.
    emit poller.device_removed("A00007");
    emit poller.device_added(t::make_device("A00007", 1));
    EXPECT_EQ(poller.readings_receivers(), with_one_card);

    emit poller.channels_updated("A00007", {t::reading("A00007:00", 7.0)});
    panel->refresh_now();
    for (auto* card : panel->live_cards()) {
        EXPECT_EQ(card->channel_rows()[0].value_label->text(), card->device_serial() == "A00007" ? "7.000" : "No Data")
            << card->device_serial().toStdString();
    }
}

TEST_F(source_panel_test, removed_card_stays_and_is_revived_in_place_or_replaced) {
    emit poller.device_added(t::make_device("A00001", 2));
    emit poller.device_added(t::make_device("B00002", 2));
    ui::source_card* first = panel->live_cards().value("B00002");
    emit poller.device_removed("B00002");
    EXPECT_TRUE(panel->live_cards().value("B00002") == nullptr);
    EXPECT_EQ(panel->retired_cards().value("B00002"), first);
    EXPECT_TRUE(first->disconnected());
    EXPECT_EQ(first->channel_rows()[0].value_label->text(), "No Data");
    EXPECT_EQ(panel->math_channel_card()->available_channel_count(), 2);

    // Same channel count: the same card comes back.
    emit poller.device_added(t::make_device("B00002", 2));
    EXPECT_EQ(panel->live_cards().value("B00002"), first);
    EXPECT_FALSE(first->disconnected());
    EXPECT_EQ(order(), (QStringList{"A00001", "B00002"}));

    // Another count: a new card in the sorted place, the old one deleted later.
    QPointer<ui::source_card> old(panel->live_cards().value("A00001"));
    ASSERT_FALSE(old.isNull());
    emit poller.device_added(t::make_device("A00001", 3));
    ui::source_card* replaced = panel->live_cards().value("A00001");
    EXPECT_EQ(replaced->channel_rows().size(), 3);
    EXPECT_EQ(order(), (QStringList{"A00001", "B00002"}));
    EXPECT_NE(replaced, old.data());
    EXPECT_FALSE(panel->ordered_cards().contains(old.data()));
    // The event loop's deferred deletions, which the test's own event processing leaves alone.
    EXPECT_TRUE(t::wait_until([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return old.isNull();
    })) << "the replaced card is never deleted";
    EXPECT_EQ(panel->ordered_cards().size(), 2);
}

TEST_F(source_panel_test, readings_reach_cards_and_commands_go_to_the_poller) {
    core::device_info d = t::make_device("A00001", 1);
    d.channels[0].has_user_calibration = true;
    emit poller.device_added(d);
    ui::source_card* card = panel->live_cards().value("A00001");
    emit poller.channels_updated("A00001", {t::reading("A00001:00", 21.25), t::reading("A00001:00_nc", 1.0)});
    QCoreApplication::processEvents();
    panel->refresh_now();
    EXPECT_EQ(card->channel_rows()[0].value_label->text(), "21.250");

    emit card->command_requested(R"({"command":"clear_all_user_calibration","payload":{"serial":"A00001"}})");
    EXPECT_TRUE(poller.commands.isEmpty());  // queued onto the poller's thread
    ASSERT_TRUE(t::wait_until([&] { return poller.commands.size() == 1; }));

    // Calibration points for this serial reach the card; other serials do not.
    emit poller.calibration_points_updated("OTHER", "ch0", {{1, 2}}, "°C");
    EXPECT_TRUE(card->device().channels[0].calibration_points.isEmpty());
    emit poller.calibration_points_updated("A00001", "ch0", {{1, 2}}, "°C");
    EXPECT_EQ(card->device().channels[0].calibration_points.size(), 1);
    EXPECT_EQ(card->channel_rows()[0].calibration_icon->toolTip(), "Calibration active");

    // ASC states reach live cards only.
    emit poller.asc_enabled_updated("A00001", "ch0", true, true);
    EXPECT_TRUE(card->device().channels[0].asc_known);
    EXPECT_TRUE(card->device().channels[0].asc_enabled);

    // A second poller's readings reach existing cards too.
    t::fake_poller second;
    panel->connect_poller(core::poller_handle(&second));
    emit second.channels_updated("A00001", {t::reading("A00001:00", 7.0)});
    panel->refresh_now();
    EXPECT_EQ(card->channel_rows()[0].value_label->text(), "7.000");
    panel->disconnect_poller(&second);
    EXPECT_EQ(panel->handle_count(), 1);
}

// The test source stopped and started again is a new poller naming the same
// serial: its card comes back fed by the new poller, with its commands going
// there, and shows the old reading greyed until the new poller's first reading;
// its Min/Max, of the same device in the same unit, go on.
TEST_F(source_panel_test, revived_card_follows_the_poller_that_names_it_now) {
    t::fake_poller first;
    panel->connect_poller(core::poller_handle(&first));
    emit first.device_added(t::make_device("Test", 1));
    ui::source_card* card = panel->live_cards().value("Test");
    ASSERT_NE(card, nullptr);
    emit first.channels_updated("Test", {t::reading("Test:00", 5.0)});
    panel->refresh_now();
    EXPECT_EQ(card->channel_rows()[0].value_label->text(), "5.000");
    emit first.device_removed("Test");
    panel->disconnect_poller(&first);

    t::fake_poller second;
    panel->connect_poller(core::poller_handle(&second));
    emit second.device_added(t::make_device("Test", 1));
    ASSERT_EQ(panel->live_cards().value("Test"), card);
    panel->refresh_now();
    EXPECT_EQ(card->channel_rows()[0].value_label->text(), "5.000");
    EXPECT_FALSE(card->channel_rows()[0].value_label->isEnabled()) << "not current";
    EXPECT_EQ(card->channel_rows()[0].minimum_label->text(), "5.000");

    emit second.channels_updated("Test", {t::reading("Test:00", 9.0)});
    panel->refresh_now();
    EXPECT_EQ(card->channel_rows()[0].value_label->text(), "9.000");
    EXPECT_EQ(card->channel_rows()[0].minimum_label->text(), "5.000");
    EXPECT_EQ(card->channel_rows()[0].maximum_label->text(), "9.000");

    emit card->command_requested(R"({"command":"clear_all_user_calibration","payload":{"serial":"Test"}})");
    ASSERT_TRUE(t::wait_until([&] { return second.commands.size() == 1; }));
    EXPECT_TRUE(first.commands.isEmpty());
}

TEST_F(source_panel_test, refresh_interval_and_its_warning) {
    EXPECT_EQ(panel->refresh_ticker()->interval(), 1000);
    panel->refresh_spin_box()->setValue(500);
    EXPECT_EQ(panel->refresh_ticker()->interval(), 500);
    EXPECT_EQ(config->source_ui_refresh_interval(), 500ms);
    EXPECT_TRUE(panel->refresh_warning()->isHidden());  // no service information

    QSignalSpy stored(config.get(), &core::app_config::has_changes);
    config->restore_defaults();
    EXPECT_EQ(panel->refresh_spin_box()->value(), 1000);
    EXPECT_EQ(panel->refresh_ticker()->interval(), 1000);
    int refresh_writes = 0;
    for (const auto& args : stored) refresh_writes += args[0].toString() == "sourceUiRefreshIntervalMs" ? 1 : 0;
    EXPECT_LE(refresh_writes, 1);
}

TEST_F(source_panel_test, hidden_gateways_hide_their_cards) {
    core::device_info behind = t::make_device("N00001", 1);
    behind.gateway_serial = "GW0001";
    emit poller.device_added(behind);
    emit poller.device_added(t::make_device("A00001", 1));
    panel->show();
    emit poller.device_removed("N00001");
    config->set_ostrel_hidden("GW0001", true);
    EXPECT_TRUE(panel->retired_cards().value("N00001")->isHidden());
    EXPECT_FALSE(panel->live_cards().value("A00001")->isHidden());
    config->set_ostrel_hidden("GW0001", false);
    EXPECT_FALSE(panel->retired_cards().value("N00001")->isHidden());
}

// Hundreds of devices arriving one by one: fitting the id column and showing or
// hiding by gateway visit the new card, not every card again for each arrival,
// and every card still ends up with the shared id width and its gateway's visibility.
TEST_F(source_panel_test, arriving_devices_visit_only_the_new_card) {
    config->set_ostrel_hidden("GW0001", true);
    constexpr int devices = 450;
    for (int i = 1; i <= devices; ++i) {
        core::device_info info = t::make_device(QStringLiteral("SIM%1").arg(i, 4, 10, QLatin1Char('0')), 1);
        if (i % 3 == 0) info.gateway_serial = "GW0001";
        emit poller.device_added(info);
    }
    const QString long_serial = QStringLiteral("NET-HUB-0042-BASEMENT");
    emit poller.device_added(t::make_device(long_serial, 1));
    ASSERT_EQ(panel->live_cards().size(), devices + 1);
    EXPECT_LE(panel->card_pass_visits(), 4 * (devices + 1));

    const int width = ui::id_column_width();
    EXPECT_GE(width, ui::id_text_width(long_serial + ":00"));
    for (const ui::source_card* card : panel->live_cards()) {
        EXPECT_EQ(card->channel_rows()[0].id_label->width(), width) << card->device_serial().toStdString();
        EXPECT_EQ(card->isHidden(), card->gateway_serial() == "GW0001") << card->device_serial().toStdString();
    }
    config->set_ostrel_hidden("GW0001", false);
    for (const ui::source_card* card : panel->live_cards()) EXPECT_FALSE(card->isHidden());
}

TEST_F(source_panel_test, flexible_column_follows_the_viewport_within_bounds) {
    emit poller.device_added(t::make_device("A00001", 1));
    panel->show();
    const int fixed = ui::source_card::minimum_width(config.get(), 3000ms, theme) - ui::min_flexible_column_width;
    // The cards' room is the viewport less the list's own margins.
    const QMargins margins = panel->scroll()->widget()->layout()->contentsMargins();
    for (int extra : {10, 150, 400}) {
        panel->resize(fixed + extra + 40, 600);
        ASSERT_TRUE(t::wait_until([&] {
            const int w = panel->scroll()->viewport()->width() - margins.left() - margins.right() - fixed;
            return ui::flexible_column_width() == std::clamp(w, 90, 200);
        })) << extra;
        // With room for the least flexible width, the cards fit: no sideways scrolling.
        if (panel->scroll()->viewport()->width() - margins.left() - margins.right() - fixed >= 90) {
            EXPECT_TRUE(t::wait_until([&] {
                return panel->scroll()->widget()->width() <= panel->scroll()->viewport()->width() &&
                       !panel->scroll()->horizontalScrollBar()->isVisible();
            })) << extra
                << ": list " << panel->scroll()->widget()->width() << " in " << panel->scroll()->viewport()->width();
        }
    }
}

// The description column's width for the room left beside every other column at
// its usual least width: 90..200 as long as that room allows, then the alias
// column gives way first, then the description down to its floor.
TEST(source_columns, the_alias_then_the_description_give_way_below_the_usual_least_width) {
    static_assert(ui::alias_give == 84, "the table below is written for these widths");
    const std::pair<int, int> cases[] = {
        {400, 200}, {200, 200}, {150, 150}, {90, 90},  // as wide as the room, 90 to 200
        {89, 90},   {6, 90},                           // the alias column gives way
        {5, 89},    {-28, 56},                         // then the description
        {-29, 56},  {-500, 56},                        // both at their floors
    };
    for (const auto& [spare, width] : cases) EXPECT_EQ(ui::flexible_width_for_spare(spare), width) << spare;
}

// A view narrower than every card at its usual least width: the alias fields
// give way first, then the descriptions, and the cards still fit down to the
// panel's least card width.
TEST_F(source_panel_test, below_the_usual_least_width_the_alias_then_the_description_give_way) {
    emit poller.device_added(t::make_device("A00001", 2));
    panel->show();
    const int usual = ui::source_card::minimum_width(config.get(), 3000ms, theme);
    const QMargins margins = panel->scroll()->widget()->layout()->contentsMargins();
    const auto room = [&] { return panel->scroll()->viewport()->width() - margins.left() - margins.right(); };
    const ui::channel_row& row = panel->live_cards().value("A00001")->channel_rows()[0];
    const auto fits = [&] {
        return panel->scroll()->widget()->width() <= panel->scroll()->viewport()->width() &&
               !panel->scroll()->horizontalScrollBar()->isVisible();
    };
    // The panel's width for a given room (tall enough to need no vertical scroll bar).
    const int beside = panel->width() - panel->scroll()->viewport()->width() + margins.left() + margins.right();
    // Room for the usual least widths, less half of what the alias may give.
    panel->resize(usual + beside - ui::alias_give / 2, 800);
    ASSERT_TRUE(t::wait_until([&] { return room() < usual && fits() && row.alias_editor->width() < 140; }))
        << room() << " " << row.alias_editor->width();
    EXPECT_EQ(ui::flexible_column_width(), ui::min_flexible_column_width);
    EXPECT_EQ(row.alias_editor->width(), ui::alias_column_width - ui::alias_give / 2);
    // Room only for the least card: both at their floors.
    panel->resize(panel->card_minimum_width() + beside, 800);
    ASSERT_TRUE(t::wait_until([&] { return ui::flexible_column_width() < ui::min_flexible_column_width && fits(); }))
        << room() << " " << ui::flexible_column_width();
    EXPECT_EQ(ui::flexible_column_width(), ui::least_flexible_column_width);
    EXPECT_EQ(row.alias_editor->width(), ui::least_alias_column_width);
    EXPECT_EQ(row.description_label->width(), ui::least_flexible_column_width);
}

TEST_F(source_panel_test, hidden_tab_skips_the_refresh_and_catches_up_when_shown) {
    emit poller.device_added(t::make_device("A00001", 1));
    emit poller.channels_updated("A00001", {t::reading("A00001:00", 12.5)});
    QCoreApplication::processEvents();
    const QLabel* value = panel->live_cards().value("A00001")->channel_rows()[0].value_label;
    ASSERT_FALSE(panel->isVisible());
    QMetaObject::invokeMethod(panel->refresh_ticker(), "timeout");
    EXPECT_FALSE(value->text().startsWith("12.5")) << value->text().toStdString();
    panel->show();
    EXPECT_TRUE(t::wait_until([&] { return value->text().startsWith("12.5"); })) << value->text().toStdString();
}

// Readings that arrive while another tab is shown still count for the minimum
// and maximum, although nothing is drawn until the tab is shown again.
TEST_F(source_panel_test, hidden_tab_keeps_the_extremes_of_its_readings) {
    emit poller.device_added(t::make_device("A00001", 1));
    emit poller.channels_updated("A00001", {t::reading("A00001:00", 20.0)});
    QCoreApplication::processEvents();
    panel->show();
    panel->refresh_now();
    const auto& row = panel->live_cards().value("A00001")->channel_rows()[0];
    ASSERT_TRUE(row.maximum_label->text().startsWith("20")) << row.maximum_label->text().toStdString();
    panel->hide();
    for (const double v : {30.0, 5.0, 21.0}) {
        emit poller.channels_updated("A00001", {t::reading("A00001:00", v)});
        QCoreApplication::processEvents();
        QMetaObject::invokeMethod(panel->refresh_ticker(), "timeout");
    }
    panel->show();
    EXPECT_TRUE(t::wait_until([&] { return row.value_label->text().startsWith("21"); }));
    EXPECT_TRUE(row.maximum_label->text().startsWith("30")) << row.maximum_label->text().toStdString();
    EXPECT_TRUE(row.minimum_label->text().startsWith("5")) << row.minimum_label->text().toStdString();
}

TEST_F(source_panel_test, value_columns_widen_at_once) {
    emit poller.device_added(t::make_device("A00001", 1));
    const int before = ui::value_column_width();
    emit poller.channels_updated("A00001", {t::reading("A00001:00", -123456789.125)});
    QCoreApplication::processEvents();
    panel->refresh_now();
    EXPECT_GT(ui::value_column_width(), before);
    EXPECT_EQ(panel->live_cards().value("A00001")->channel_rows()[0].value_label->width(), ui::value_column_width());
}

// A device faster than the poller's tick sends readings that the newest of a delivery
// replaced: each counts for Min/Max, also those held while the device's card waited.
TEST_F(source_panel_test, every_reading_of_a_delivery_counts_for_min_and_max) {
    t::batch_poller batches;
    panel->connect_poller(core::poller_handle(&batches));
    slice_like_a_busy_panel();
    const auto update = [](const QString& serial, QList<double> values) {
        core::channel_update u{serial, {t::reading(serial + ":00", values.takeLast())}};
        for (const double v : values) u.earlier.append({t::reading(serial + ":00", v)});
        return u;
    };
    QStringList serials;
    for (int i = 1; i <= 4; ++i) {
        const QString serial = QStringLiteral("F%1").arg(i, 5, 10, QLatin1Char('0'));
        serials << serial;
        emit batches.device_added(t::make_device(serial, 1));
        emit batches.channels_batch({update(serial, {60.0, -5.0, 21.0})});
        emit batches.channels_batch({update(serial, {-8.0, 22.0})});
    }
    EXPECT_GT(panel->arrivals()->size(), 0) << "some cards wait for a later turn";
    ASSERT_TRUE(t::wait_until([&] { return panel->arrivals()->empty(); }));
    for (const QString& serial : serials) emit batches.channels_batch({update(serial, {-7.5, 50.0, 23.0})});
    panel->refresh_now();
    for (const QString& serial : serials) {
        SCOPED_TRACE(serial.toStdString());
        const ui::channel_row& row = panel->live_cards().value(serial)->channel_rows()[0];
        EXPECT_EQ(row.value_label->text(), "23.000");
        EXPECT_EQ(row.minimum_label->text(), "-8.000");
        EXPECT_EQ(row.maximum_label->text(), "60.000");
    }
    for (const QString& serial : serials) emit batches.channels_batch({update(serial, {-9.0, 24.0})});
    panel->refresh_now();
    EXPECT_EQ(panel->live_cards().value(serials[0])->channel_rows()[0].minimum_label->text(), "-9.000");
}

// Counts the queued calls that reach an object.
class delivery_counter : public QObject {
public:
    int deliveries = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (e->type() == QEvent::MetaCall) ++deliveries;
        return QObject::eventFilter(watched, e);
    }
};

// Ticks of the poller's thread that a busy window has not taken: they wait as one
// delivery (memory bounded whatever their number, no backlog ahead of clicks) that
// still counts each reading of theirs for Min and Max.
TEST_F(source_panel_test, ticks_a_busy_tab_has_not_taken_wait_as_one_delivery_that_keeps_min_and_max) {
    t::batch_poller batches;
    panel->connect_poller(core::poller_handle(&batches));
    const QStringList serials = {"G00001", "G00002", "G00003"};
    for (const QString& serial : serials) emit batches.device_added(t::make_device(serial, 2));
    QCoreApplication::processEvents();
    delivery_counter counter;
    panel->installEventFilter(&counter);
    // Two hundred ticks from the poller's thread while this one is busy; each
    // device sends a few readings per tick; the lowest and the highest come early.
    const auto value = [](int tick, int d) {
        return tick == 7 ? -40.0 - d : tick == 90 ? 80.0 + d : 20.0 + (tick + d) % 5;
    };
    std::thread ticks([&] {
        for (int tick = 1; tick <= 200; ++tick) {
            core::channel_update_batch batch;
            for (int d = 0; d < serials.size(); ++d) {
                const QString& serial = serials[d];
                core::channel_update u{serial,
                                       {t::reading(serial + ":00", 21.0), t::reading(serial + ":01", 30.0 + tick % 3)}};
                u.earlier.append({t::reading(serial + ":00", value(tick, d)), t::reading(serial + ":01", 31.0)});
                batch.append(u);
            }
            emit batches.channels_batch(batch);
        }
    });
    ticks.join();
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.deliveries, 1);
    panel->refresh_now();
    for (int d = 0; d < serials.size(); ++d) {
        SCOPED_TRACE(serials[d].toStdString());
        const ui::source_card* card = panel->live_cards().value(serials[d]);
        ASSERT_NE(card, nullptr);
        const ui::channel_row& row = card->channel_rows()[0];
        EXPECT_EQ(row.value_label->text(), "21.000");
        EXPECT_EQ(row.minimum_label->text(), QString::number(-40.0 - d, 'f', 3));
        EXPECT_EQ(row.maximum_label->text(), QString::number(80.0 + d, 'f', 3));
        const ui::channel_row& other = card->channel_rows()[1];
        EXPECT_EQ(other.value_label->text(), QString::number(30.0 + 200 % 3, 'f', 3));
        EXPECT_EQ(other.minimum_label->text(), "30.000");
        EXPECT_EQ(other.maximum_label->text(), "32.000");
    }
}

// A device whose card waits for the next turn, with its calibration news and its
// announced readings behind it: the readings reach the card once it is made, not at
// the device's next reading (seconds later for a slow device).
TEST_F(source_panel_test, readings_held_for_a_waiting_card_reach_it_behind_the_other_news) {
    slice_like_a_busy_panel();
    for (int i = 1; i <= 4; ++i) {
        const QString serial = QStringLiteral("B%1").arg(i, 5, 10, QLatin1Char('0'));
        core::device_info d = t::make_device(serial, 2);
        d.channels[0].has_asc_support = true;
        emit poller.device_added(d);
        for (const core::channel_info& c : d.channels) {
            emit poller.calibration_points_updated(serial, c.key, {}, QString());
        }
        emit poller.asc_enabled_updated(serial, d.channels[0].key, true, false);
        emit poller.channels_updated(serial, {t::reading(serial + ":00", 10.0 + i), t::reading(serial + ":01", 20.0)});
    }
    EXPECT_GT(panel->arrivals()->size(), 0) << "some cards wait for a later turn";
    ASSERT_TRUE(t::wait_until([&] { return panel->arrivals()->empty(); }));
    panel->refresh_now();
    for (int i = 1; i <= 4; ++i) {
        const QString serial = QStringLiteral("B%1").arg(i, 5, 10, QLatin1Char('0'));
        const ui::source_card* card = panel->live_cards().value(serial);
        ASSERT_NE(card, nullptr) << serial.toStdString();
        EXPECT_EQ(card->channel_rows()[0].value_label->text(), QString::number(10.0 + i, 'f', 3))
            << serial.toStdString();
        EXPECT_EQ(card->channel_rows()[1].value_label->text(), "20.000") << serial.toStdString();
    }
}

// Wide values (an altitude under an absurd reference) widen their columns with room to
// spare: in a narrow window Current, Min. and Max. never run into each other.
TEST_F(source_panel_test, widened_value_columns_keep_their_values_apart) {
    panel->resize(640, 600);
    panel->show();
    emit poller.device_added(t::make_device("A00001", 2));
    for (const double v : {-247919.047, -248334.094, -247886.391}) {
        emit poller.channels_updated("A00001", {t::reading("A00001:00", v, "m"), t::reading("A00001:01", -v, "m")});
        QCoreApplication::processEvents();
        panel->refresh_now();
    }
    QCoreApplication::processEvents();
    const QFontMetrics metrics(ui::value_font());
    for (const ui::channel_row& row : panel->live_cards().value("A00001")->channel_rows()) {
        SCOPED_TRACE(row.channel_id.toStdString());
        const QList<QLabel*> cells{row.value_label, row.minimum_label, row.maximum_label};
        for (qsizetype i = 0; i + 1 < cells.size(); ++i) {
            const QLabel* left = cells[i];
            const QLabel* right = cells[i + 1];
            // Right-aligned texts: where the left one ends and the right one begins.
            const int left_end = left->mapTo(panel.get(), QPoint(left->width(), 0)).x();
            const int right_begin =
                right->mapTo(panel.get(), QPoint(right->width(), 0)).x() - metrics.horizontalAdvance(right->text());
            EXPECT_GE(right_begin - left_end, ui::minmax_column_padding)
                << left->text().toStdString() << " | " << right->text().toStdString();
        }
    }
}

// Ids that share their start and their end are cut by the one id rule, so that they
// read apart, also on different cards.
TEST_F(source_panel_test, long_ids_alike_are_cut_apart) {
    const QString filler(23, QLatin1Char('0'));
    const QStringList serials{
        QStringLiteral("SORVIKTECHNOLOGIESUNITALPHA") + filler + QStringLiteral("XYZ99"),
        QStringLiteral("SORVIKTECHNOLOGIESUNITBRAVO") + filler + QStringLiteral("XYZ99"),
        QStringLiteral("SORVIKTECHNOLOGIESUNITBRAVO") + filler.chopped(1) + QStringLiteral("1XYZ99"),
    };
    for (const QString& serial : serials) emit poller.device_added(t::make_device(serial, 2));
    QSet<QString> shown;
    int cells = 0;
    for (const ui::source_card* card : panel->ordered_cards()) {
        for (const ui::channel_row& row : card->channel_rows()) {
            ++cells;
            const QString text = row.id_label->text();
            shown.insert(text);
            EXPECT_NE(text.indexOf(QChar(0x2026)), -1) << text.toStdString();
            EXPECT_TRUE(text.endsWith(row.channel_id.right(5))) << text.toStdString();
            EXPECT_LE(ui::id_text_width(text), row.id_label->width()) << text.toStdString();
            EXPECT_TRUE(row.id_label->toolTip().contains(row.channel_id));
        }
    }
    EXPECT_EQ(cells, 6);
    EXPECT_EQ(shown.size(), 6) << QStringList(shown.values()).join(" / ").toStdString();
}

TEST_F(source_panel_test, columns_fit_ids_and_absurd_values_keep_a_bounded_width) {
    emit poller.device_added(t::make_device("SIM0002", 12));
    const QString long_serial = QStringLiteral("NET-HUB-0042-BASEMENT");
    emit poller.device_added(t::make_device(long_serial, 3));
    const auto cards = panel->ordered_cards();
    ASSERT_EQ(cards.size(), 2);

    // Every id is shown whole, in one column width shared by all cards and the math card.
    const int width = ui::id_column_width();
    for (const ui::source_card* card : cards) {
        for (const ui::channel_row& row : card->channel_rows()) {
            EXPECT_EQ(row.id_label->text(), row.channel_id);
            EXPECT_EQ(row.id_label->width(), width) << row.channel_id.toStdString();
            EXPECT_GE(row.id_label->width(), ui::id_text_width(row.channel_id)) << row.channel_id.toStdString();
        }
    }
    EXPECT_GE(width, ui::id_text_width(long_serial + ":02"));
    panel->math_channel_card()->add()->click();
    EXPECT_EQ(panel->math_channel_card()->table_rows().first().id_label->width(), width);

    // One absurd reading: exponent form, and the value column stays near its usual width.
    emit poller.channels_updated("SIM0002", {t::reading("SIM0002:00", 1e300), t::reading("SIM0002:01", -1e300)});
    QCoreApplication::processEvents();
    panel->refresh_now();
    const ui::channel_row& row = cards[1]->channel_rows()[0];
    ASSERT_EQ(cards[1]->device_serial(), "SIM0002");
    EXPECT_EQ(row.value_label->text(), "1.000e+300");
    EXPECT_EQ(row.maximum_label->text(), "1.000e+300");
    EXPECT_EQ(cards[1]->channel_rows()[1].minimum_label->text(), "-1.000e+300");
    const QFontMetrics metrics(ui::value_font());
    EXPECT_LE(ui::value_column_width(), metrics.horizontalAdvance(QStringLiteral("-9999999999.999")) + 12);
    EXPECT_LE(ui::minmax_column_width(), metrics.horizontalAdvance(QStringLiteral("-9999999999.999")) + 12);
    EXPECT_LT(panel->scroll()->widget()->minimumSizeHint().width(), 2000);
}

TEST_F(source_panel_test, math_card_columns_line_up_with_the_device_cards) {
    panel->show();
    emit poller.device_added(t::make_device("A00001", 2));
    panel->math_channel_card()->add()->click();
    QWidget* page = panel->scroll()->widget();
    ASSERT_TRUE(t::wait_until([&] {
        QCoreApplication::processEvents();
        return panel->math_channel_card()->table_rows().size() == 1 && page->isVisible();
    }));
    const ui::channel_row& device = panel->live_cards().value("A00001")->channel_rows()[0];
    const ui::math_card::math_row& math = panel->math_channel_card()->table_rows()[0];
    t::expect_columns_line_up(page, device, math, "one device, one math row");
}

// A service that drops hundreds of devices at once while the tab is shown: the
// list of cards is laid out once for the lot, not once per card.
TEST_F(source_panel_test, a_burst_of_removals_lays_out_the_card_list_once) {
    panel->show();
    ASSERT_TRUE(t::wait_until([&] { return panel->isVisible(); }));
    QStringList serials;
    for (int i = 0; i < 100; ++i) serials << QStringLiteral("R%1").arg(i, 5, 10, QLatin1Char('0'));
    for (const QString& serial : serials) emit poller.device_added(t::make_device(serial, 1));
    const qint64 settled = panel->list_layout_passes();
    ASSERT_TRUE(t::wait_until([&] {
        QCoreApplication::processEvents();
        return panel->list_layout_passes() > settled;
    }));

    const qint64 before = panel->list_layout_passes();
    const qint64 pushes = panel->channel_list_pushes();
    for (const QString& serial : serials) emit poller.device_removed(serial);
    EXPECT_LE(panel->list_layout_passes() - before, 1);
    ASSERT_TRUE(t::wait_until([&] {
        QCoreApplication::processEvents();
        return panel->list_layout_passes() > before;
    })) << "the list is never laid out after the burst";
    EXPECT_LE(panel->list_layout_passes() - before, 3);
    // The math card takes the list of every channel at the first and once more,
    // not once per device.
    ASSERT_TRUE(t::wait_until([&] { return panel->math_channel_card()->available_channel_count() == 0; }));
    EXPECT_LE(panel->channel_list_pushes() - pushes, 2);

    EXPECT_TRUE(panel->live_cards().isEmpty());
    ASSERT_EQ(panel->retired_cards().size(), 100);
    int bottom = 0;
    for (const ui::source_card* card : panel->ordered_cards()) {
        EXPECT_TRUE(card->disconnected());
        EXPECT_GE(card->y(), bottom) << card->device_serial().toStdString() << " overlaps the card above";
        bottom = card->y() + card->height();
    }
}

// Hundreds of devices arriving at once are taken in a few per event-loop turn, so
// a click behind them is answered at once; the news of a device that waits for
// its card (readings, its removal) keeps its place, and the cards end in order.
TEST_F(source_panel_test, a_burst_of_arriving_devices_leaves_the_event_loop_free_between_slices) {
    slice_like_a_busy_panel();
    QStringList serials;
    for (int i = 0; i < 60; ++i) serials << QStringLiteral("A%1").arg(i, 5, 10, QLatin1Char('0'));
    for (auto it = serials.crbegin(); it != serials.crend(); ++it) emit poller.device_added(t::make_device(*it, 1));
    EXPECT_EQ(panel->live_cards().size(), 3);
    EXPECT_EQ(panel->arrivals()->size(), 57);

    QObject window;
    int cards_at_click = -1;
    QMetaObject::invokeMethod(
        &window, [&] { cards_at_click = panel->live_cards().size(); }, Qt::QueuedConnection);
    // A00000 arrived last: its readings wait with it, and so do the removal of
    // A00001 and the calibration points of A00002.
    emit poller.channels_updated("A00000", {t::reading("A00000:00", 7.0)});
    emit poller.device_removed("A00001");
    emit poller.calibration_points_updated("A00002", "ch0", {QPointF(1, 2), QPointF(3, 4)}, "C");

    ASSERT_TRUE(t::wait_until([&] { return panel->arrivals()->empty(); }));
    EXPECT_GT(cards_at_click, 0);
    EXPECT_LT(cards_at_click, 10) << "the click waited for the whole burst";
    EXPECT_GE(panel->arrivals()->slices(), 19);
    // The retired card keeps its place among the live ones.
    EXPECT_EQ(order(), serials);
    ASSERT_NE(panel->retired_cards().value("A00001"), nullptr);
    EXPECT_TRUE(panel->retired_cards().value("A00001")->disconnected());
    EXPECT_EQ(panel->math_channel_card()->available_channel_count(), 59);
    // Given once the burst was in (and for the cards made before it was one).
    EXPECT_LE(panel->channel_list_pushes(), 5);
    panel->refresh_now();
    EXPECT_EQ(panel->live_cards().value("A00000")->channel_rows()[0].value_label->text(), "7.000");
    EXPECT_EQ(panel->live_cards().value("A00002")->device().channels[0].calibration_points.size(), 2);
}

// A poller that goes away takes the devices it reported and the panel has not
// taken in yet with it.
TEST_F(source_panel_test, devices_waiting_for_a_card_go_with_their_poller) {
    slice_like_a_busy_panel();
    for (int i = 0; i < 10; ++i) {
        emit poller.device_added(t::make_device(QStringLiteral("B%1").arg(i, 5, 10, QLatin1Char('0')), 1));
    }
    emit poller.channels_updated("B00009", {t::reading("B00009:00", 7.0)});
    ASSERT_EQ(panel->live_cards().size(), 3);
    panel->disconnect_poller(&poller);
    EXPECT_TRUE(panel->arrivals()->empty());
    QCoreApplication::processEvents();
    EXPECT_EQ(panel->live_cards().size(), 3);
}

}  // namespace
