#include "sorvik/test_support/log_capture.hpp"
#include "sorvik/view/ui/window.hpp"

#include <algorithm>

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QToolButton>
#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QElapsedTimer>
#include <QPointer>
#include <QProxyStyle>
#include <QScopeGuard>
#include <QStyleFactory>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QResizeEvent>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>

#include <gtest/gtest.h>

#include "view_test_env.hpp"
#include "sorvik/view/config.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/test_device_poller.hpp"
#include "sorvik/view/ui/about_panel.hpp"
#include "sorvik/view/ui/big_view.hpp"
#include "sorvik/view/ui/config_panel.hpp"
#include "sorvik/view/ui/graph/panel.hpp"
#include "sorvik/view/ui/panels.hpp"
#include "sorvik/view/ui/source_panel.hpp"
#include "sorvik/view/ui/status_label.hpp"
#include "sorvik/view/ui/logging_panel.hpp"
#include "sorvik/view/ui/alias_line_edit.hpp"
#include "sorvik/view/ui/expression_editor.hpp"
#include "sorvik/view/ui/math_card.hpp"

namespace {

using sorvik::view::core::app_config;
using sorvik::view::core::channel_info;
using sorvik::view::core::device_info;
using sorvik::view::core::make_channel_id;
using sorvik::view::core::poller_handle;
using sorvik::view::core::theme;
using sorvik::view::test::clear_settings;
using sorvik::view::ui::dashboard;

class dashboard_test : public ::testing::Test {
protected:
    void SetUp() override {
        clear_settings();
        settings.ui_resize_save_debounce = std::chrono::milliseconds(50);
        prefs = std::make_unique<app_config>();
        prefs->load();
        QObject::connect(prefs.get(), &app_config::has_changes, [this](const QString& key, const QVariant&) {
            if (key == QStringLiteral("geometry")) {
                ++geometry_writes;
            }
        });
    }

    // Waits (bounded) until pred holds, processing events.
    static bool wait_for(const std::function<bool()>& pred, int bound_ms = 10000) {
        return sorvik::view::test::wait_until(pred, bound_ms);
    }

    sorvik::view::config settings;
    std::unique_ptr<app_config> prefs;
    theme colours;
    int geometry_writes = 0;
};

TEST_F(dashboard_test, tabs_title_and_footer) {
    dashboard w(prefs.get(), &settings, poller_handle(), colours);
    EXPECT_EQ(w.windowTitle(), "SorvikView v3.8.1");
    EXPECT_EQ(w.windowTitle(), "SorvikView v" + sorvik::view::ui::about::version_text());
    EXPECT_FALSE(w.windowIcon().isNull());
    const QStringList titles = {"Sources", "Logging", "Big View", "Graph View", "Network", "Configuration", "About..."};
    ASSERT_EQ(w.tabs()->count(), titles.size());
    for (int i = 0; i < titles.size(); ++i) {
        EXPECT_EQ(w.tabs()->tabText(i), titles.at(i)) << i;
        EXPECT_FALSE(w.tabs()->tabIcon(i).isNull()) << i;
    }
    EXPECT_EQ(w.tabs()->widget(0), w.sources());
    EXPECT_EQ(w.tabs()->indexOf(w.test()), -1);
    auto* quit = w.findChild<QPushButton*>("quit_button");
    ASSERT_NE(quit, nullptr);
    EXPECT_EQ(quit->text(), "Quit");
    EXPECT_EQ(quit->iconSize(), QSize(24, 24));
    // One device card's width, as far as the screen allows (the offscreen
    // screen is narrower than a card).
    const int screen_width = w.screen()->availableGeometry().width();
    const int card_width = sorvik::view::ui::source_card::minimum_width(prefs.get(), {}, colours) + 40;
    EXPECT_LE(w.minimumWidth(), screen_width);
    EXPECT_GE(w.minimumWidth(), std::min(card_width, screen_width - 40));
    EXPECT_TRUE(w.tabs()->styleSheet().startsWith("QTabBar::tab { background-color: #ebebeb; color: #666666;"))
        << w.tabs()->styleSheet().toStdString();
}

// The page a tab shows: the panel itself, or the panel inside the scroll area
// that lets it keep its size on a small screen.
QWidget* page_of(const dashboard& w, int index) {
    QWidget* page = w.tabs()->widget(index);
    if (auto* scroll = qobject_cast<QScrollArea*>(page)) {
        return scroll->widget();
    }
    return page;
}

TEST_F(dashboard_test, tabs_hold_the_real_views) {
    dashboard w(prefs.get(), &settings, poller_handle(), colours);
    w.show();
    // Each page is in its tab once the tab has been shown.
    for (int i = 0; i < w.tabs()->count(); ++i) {
        w.tabs()->setCurrentIndex(i);
    }
    // The Big View page scrolls its rows when they do not fit at a legible size.
    auto* big_scroll = qobject_cast<QScrollArea*>(w.tabs()->widget(2));
    ASSERT_NE(big_scroll, nullptr);
    EXPECT_NE(qobject_cast<sorvik::view::ui::big_view*>(big_scroll->widget()), nullptr);
    EXPECT_NE(qobject_cast<sorvik::view::ui::graph_panel*>(page_of(w, 3)), nullptr);
    EXPECT_NE(qobject_cast<sorvik::view::ui::config_panel*>(page_of(w, 5)), nullptr);
    EXPECT_NE(qobject_cast<sorvik::view::ui::about_panel*>(page_of(w, 6)), nullptr);
    EXPECT_EQ(big_scroll->widget(), w.big());
    EXPECT_EQ(page_of(w, 3), w.graph());
    EXPECT_EQ(page_of(w, 1), w.logging());
    for (int i = 0; i < w.tabs()->count(); ++i) {
        EXPECT_TRUE(w.tabs()->widget(i)->isAncestorOf(page_of(w, i))) << w.tabs()->tabText(i).toStdString();
    }
}

// A page joins the window when its tab is first shown (each move of a built
// page into the window polishes all of it again), yet it takes the readings
// from the start, and a page never shown goes with the window all the same.
TEST_F(dashboard_test, a_page_joins_the_window_when_its_tab_is_first_shown_and_is_fed_before) {
    auto w = std::make_unique<dashboard>(prefs.get(), &settings, poller_handle(), colours);
    w->show();
    ASSERT_EQ(w->tabs()->currentIndex(), 0);
    auto* graph_scroll = qobject_cast<QScrollArea*>(w->tabs()->widget(3));
    ASSERT_NE(graph_scroll, nullptr);
    EXPECT_EQ(graph_scroll->widget(), nullptr);
    EXPECT_FALSE(w->isAncestorOf(w->graph()));
    EXPECT_FALSE(w->isAncestorOf(w->logging()));

    // Fed while its tab was never shown.
    device_info info;
    info.serial = QStringLiteral("SIM0001");
    info.product = QStringLiteral("VCP-WEN420");
    channel_info c;
    c.id = make_channel_id(info.serial, 0);
    c.description = QStringLiteral("Channel 0");
    info.channels.append(c);
    prefs->set_graph_checked(c.id, true);
    w->graph()->on_device_added(info);
    const double now = static_cast<double>(QDateTime::currentMSecsSinceEpoch());
    w->graph()->on_channel_points_batch_added({{c.id, {QPointF(now - 2000.0, 1.0), QPointF(now - 1000.0, 2.0)}}});
    ASSERT_NE(w->graph()->series_of(c.id), nullptr);

    w->tabs()->setCurrentIndex(3);
    EXPECT_EQ(graph_scroll->widget(), w->graph());
    EXPECT_TRUE(w->graph()->isVisible());
    EXPECT_NE(w->graph()->series_of(c.id), nullptr);
    // Once: back and forth leaves it in place.
    w->tabs()->setCurrentIndex(0);
    w->tabs()->setCurrentIndex(3);
    EXPECT_EQ(graph_scroll->widget(), w->graph());

    QPointer<QWidget> never_shown = w->logging();
    QPointer<QWidget> shown = w->graph();
    w.reset();
    EXPECT_TRUE(never_shown.isNull());
    EXPECT_TRUE(shown.isNull());
}

// Counts, widget by widget, each polish by the application's style; a style
// sheet's style polishes through it too.
class polish_counter : public QProxyStyle {
public:
    using QProxyStyle::polish;
    using QProxyStyle::QProxyStyle;
    void polish(QWidget* widget) override {
        if (!counts.contains(widget)) {
            // A widget made later at the same address starts from nothing.
            connect(widget, &QObject::destroyed, this, [this, widget] { counts.remove(widget); });
        }
        ++counts[widget];
        QProxyStyle::polish(widget);
    }
    // Of the controls in the page: buttons, boxes, fields and text areas.
    int control_polishes_within(const QWidget* page) const {
        int total = 0;
        for (const QWidget* w : page->findChildren<QWidget*>()) {
            if (qobject_cast<const QAbstractButton*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
                qobject_cast<const QComboBox*>(w) || qobject_cast<const QLineEdit*>(w) ||
                qobject_cast<const QTextEdit*>(w)) {
                total += counts.value(w);
            }
        }
        return total;
    }
    QHash<const QWidget*, int> counts;
};

// The window's build polishes none of the controls of the pages not shown
// yet: they are polished when their page first shows. (Built by moving built
// parts under other parents, a page is restyled and polished part by part as
// it is made, and the window takes that much longer to appear.) Nor are they
// polished on the event-loop turns after the window shows, before its first
// picture, as Qt asks of every new widget.
TEST_F(dashboard_test, pages_not_shown_yet_are_not_polished_while_the_window_is_built) {
    auto* counter = new polish_counter(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setStyle(counter);
    const auto restore = qScopeGuard([] { QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion"))); });
    dashboard w(prefs.get(), &settings, poller_handle(), colours);
    const std::vector<std::pair<const char*, QWidget*>> pages = {
        {"Logging", w.logging()}, {"Graph View", w.graph()}, {"Network", w.network()}};
    for (const auto& [name, page] : pages) {
        EXPECT_EQ(counter->control_polishes_within(page), 0) << name;
    }
    w.show();
    QCoreApplication::processEvents();
    for (const auto& [name, page] : pages) {
        EXPECT_EQ(counter->control_polishes_within(page), 0) << name << " after the window shows";
    }
    // Shown, each is polished (the count sees it).
    for (int i = 0; i < w.tabs()->count(); ++i) {
        w.tabs()->setCurrentIndex(i);
    }
    for (const auto& [name, page] : pages) {
        EXPECT_GT(counter->control_polishes_within(page), 0) << name;
    }
}

// Counts, widget by widget, the style changes Qt sends.
class style_change_counter : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::StyleChange && watched->isWidgetType()) ++counts[watched];
        return false;
    }
    QHash<const QObject*, int> counts;
};

void store_math_rows(int n) {
    QSettings stored;
    stored.beginWriteArray(QStringLiteral("mathChannels"), n);
    for (int i = 0; i < n; ++i) {
        stored.setArrayIndex(i);
        const QString id = QStringLiteral("MATH:%1").arg(i, 2, 10, QLatin1Char('0'));
        stored.setValue(QStringLiteral("id"), id);
        stored.setValue(QStringLiteral("name"), id);
        stored.setValue(QStringLiteral("expression"), QStringLiteral("%1 + 1").arg(i));
        stored.setValue(QStringLiteral("unit"), QStringLiteral("arb.unit"));
    }
    stored.endArray();
    stored.sync();
}

// The Sources page, shown first, is built in its tab: each of its widgets
// takes its style once, as it is made. (Built apart and moved in, every widget
// of the page was restyled again, and each such change laid the math card's
// rows out anew: start-up grew with the square of the stored rows.)
TEST_F(dashboard_test, the_sources_page_is_built_in_its_tab) {
    store_math_rows(3);
    style_change_counter counter;
    qApp->installEventFilter(&counter);
    dashboard w(prefs.get(), &settings, poller_handle(), colours);
    qApp->removeEventFilter(&counter);
    EXPECT_EQ(w.tabs()->widget(0), w.sources());
    const auto& rows = w.sources()->math_channel_card()->table_rows();
    ASSERT_EQ(rows.size(), 3);
    QStringList restyled;
    for (const auto& row : rows) {
        const QWidget* parts[] = {row.id_label,      row.editor,       row.current_label, row.min_label,
                                  row.max_label,     row.reset_button, row.unit_combo,    row.alias_edit,
                                  row.bigview_check, row.graph_check,  row.delete_button};
        for (const QWidget* part : parts) {
            if (counter.counts.value(part) > 1) {
                restyled << QStringLiteral("%1 %2").arg(part->metaObject()->className(), part->accessibleName());
            }
        }
    }
    EXPECT_TRUE(restyled.isEmpty()) << restyled.size() << " widgets restyled, such as "
                                    << restyled.mid(0, 4).join(QStringLiteral(", ")).toStdString();
}

TEST_F(dashboard_test, many_big_view_rows_never_make_the_window_taller_than_a_screen) {
    dashboard w(prefs.get(), &settings, poller_handle(), colours);
    for (int d = 0; d < 50; ++d) {
        device_info info;
        info.serial = QStringLiteral("SIM%1").arg(d, 4, 10, QLatin1Char('0'));
        info.product = QStringLiteral("VCP-WEN420");
        for (int i = 0; i < 9; ++i) {
            channel_info c;
            c.id = make_channel_id(info.serial, i);
            c.description = QStringLiteral("Channel %1").arg(i);
            info.channels.append(c);
            prefs->set_bigview_checked(c.id, true);
        }
        w.big()->on_device_added(info);
    }
    ASSERT_EQ(w.big()->shown_rows().size(), 450);
    EXPECT_LT(w.minimumSizeHint().height(), 700);
    EXPECT_LT(w.big()->minimumSizeHint().width(), 100);
}

// The test source sends every live sample to the graph as a one-point batch;
// its channel updates repeat the same sample with a later time, so the graph
// must not take them as well (each sample would be drawn twice).
TEST_F(dashboard_test, test_source_reaches_the_graph_through_batches_only) {
    using sorvik::view::core::test_device_poller;
    dashboard w(prefs.get(), &settings, poller_handle(), colours);
    test_device_poller poller;
    w.connect_test_poller(&poller);
    EXPECT_FALSE(QObject::disconnect(&poller, &test_device_poller::channels_updated, w.graph(), nullptr));
    EXPECT_FALSE(QObject::disconnect(&poller, &test_device_poller::channels_batch, w.graph(), nullptr));
    EXPECT_TRUE(QObject::disconnect(&poller, &test_device_poller::channels_batch, w.big(), nullptr));
    EXPECT_TRUE(QObject::disconnect(&poller, &test_device_poller::channel_points_batch_added, w.graph(), nullptr));
    w.disconnect_test_poller(&poller);
}

// Stopping the test source is its device going away in every tab: the Sources
// card is marked disconnected, Big View no longer shows its last reading as
// live, and the Logging rows show their warning and count as disconnected.
TEST_F(dashboard_test, configuration_page_is_built_when_first_shown) {
    dashboard w(prefs.get(), &settings, poller_handle(), colours);
    // Its tab not shown yet, the page waits outside the window.
    sorvik::view::ui::config_panel* page = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (auto* c = qobject_cast<sorvik::view::ui::config_panel*>(top)) page = c;
    }
    ASSERT_NE(page, nullptr);
    w.show();
    EXPECT_FALSE(page->built());
    EXPECT_TRUE(page->findChildren<QSpinBox*>().isEmpty());
    w.tabs()->setCurrentIndex(5);
    EXPECT_EQ(page_of(w, 5), page);
    EXPECT_TRUE(page->built());
    const auto spins = page->findChildren<QSpinBox*>();
    ASSERT_FALSE(spins.isEmpty());
    EXPECT_TRUE(spins.first()->isVisible());
    // Built late, the fields still follow the preferences.
    prefs->set_display_digits(5);
    EXPECT_EQ(page->findChild<QSpinBox*>(QStringLiteral("display_digits"))->value(), 5);
}

TEST_F(dashboard_test, stopping_the_test_source_removes_its_device_everywhere) {
    using namespace sorvik::view::core;
    dashboard w(prefs.get(), &settings, poller_handle(), colours);
    test_device_poller poller;
    device_info device;
    device.serial = poller.serial;
    device.product = QStringLiteral("Test source");
    channel_info channel;
    channel.id = make_channel_id(poller.serial, 0);
    channel.key = channel.label = channel.description = QStringLiteral("temperature");
    device.channels << channel;
    prefs->set_bigview_checked(channel.id, true);
    w.tabs()->setCurrentIndex(2);  // the Big View page: it lays out while it is shown
    w.show();
    w.connect_test_poller(&poller);
    emit poller.device_added(device);
    channel_snapshot reading;
    reading.channel_id = channel.id;
    reading.value = 21.5;
    reading.unit = QStringLiteral("\u00B0C");
    reading.valid = true;
    reading.timestamp = QDateTime::currentDateTimeUtc();
    emit poller.channels_batch({{poller.serial, {reading}}});
    w.big()->on_refresh_tick();
    ASSERT_EQ(w.big()->shown_rows().size(), 1);
    EXPECT_FALSE(w.big()->shown_rows().first().showing_message);
    ASSERT_TRUE(w.logging()->source_rows().contains(channel.id));
    EXPECT_TRUE(w.logging()->source_rows().value(channel.id).connected);

    w.disconnect_test_poller(&poller);
    w.remove_test_device(poller.serial);
    EXPECT_TRUE(wait_for([&] { return !w.logging()->source_rows().value(channel.id).connected; }));
    EXPECT_FALSE(w.logging()->source_rows().value(channel.id).warning_icon->isHidden());
    EXPECT_TRUE(w.sources()->retired_cards().contains(poller.serial));
    w.big()->on_refresh_tick();
    ASSERT_EQ(w.big()->shown_rows().size(), 1);
    EXPECT_TRUE(w.big()->shown_rows().first().showing_message);
}

TEST_F(dashboard_test, first_start_is_maximised_and_saves_once_shown) {
    dashboard w(prefs.get(), &settings, poller_handle(), colours);
    EXPECT_TRUE(w.windowState() & Qt::WindowMaximized);
    EXPECT_EQ(geometry_writes, 0);
    w.show();
    EXPECT_TRUE(wait_for([&] { return geometry_writes >= 1; }));
    EXPECT_FALSE(prefs->geometry().isEmpty());
}

TEST_F(dashboard_test, stored_geometry_is_restored_not_maximised) {
    QByteArray stored;
    int width = 0;
    {
        dashboard first(prefs.get(), &settings, poller_handle(), colours);
        first.setWindowState(Qt::WindowNoState);
        // The window's minimum width, which follows the source card and the screen.
        width = first.minimumWidth();
        first.setGeometry(2, 40, width, 500);
        stored = first.saveGeometry();
    }
    prefs->set_geometry(stored);
    geometry_writes = 0;
    dashboard w(prefs.get(), &settings, poller_handle(), colours);
    EXPECT_FALSE(w.windowState() & Qt::WindowMaximized);
    EXPECT_EQ(w.size(), QSize(width, 500));
    EXPECT_EQ(geometry_writes, 0);
}

TEST_F(dashboard_test, resize_storm_saves_once_and_close_flushes_a_pending_save) {
    settings.ui_resize_save_debounce = std::chrono::milliseconds(300000);
    dashboard w(prefs.get(), &settings, poller_handle(), colours);
    w.setWindowState(Qt::WindowNoState);
    QCoreApplication::processEvents();
    geometry_writes = 0;
    for (int i = 0; i < 20; ++i) {
        QResizeEvent e(QSize(800 + i, 600), QSize(800, 600));
        QApplication::sendEvent(&w, &e);
    }
    EXPECT_EQ(geometry_writes, 0);
    w.close();
    EXPECT_EQ(geometry_writes, 1);

    // Nothing pending: closing writes nothing.
    dashboard quiet(prefs.get(), &settings, poller_handle(), colours);
    geometry_writes = 0;
    quiet.close();
    EXPECT_EQ(geometry_writes, 0);
}

TEST_F(dashboard_test, restore_defaults_maximises) {
    dashboard w(prefs.get(), &settings, poller_handle(), colours);
    w.setWindowState(Qt::WindowNoState);
    prefs->restore_defaults();
    EXPECT_TRUE(w.windowState() & Qt::WindowMaximized);
}

TEST_F(dashboard_test, palette_change_restyles_tabs) {
    dashboard w(prefs.get(), &settings, poller_handle(), colours);
    w.setPalette(colours.dark_palette());
    EXPECT_TRUE(w.tabs()->styleSheet().startsWith("QTabBar::tab { background-color: #222222; color: #9a9a9a;"));
    EXPECT_TRUE(w.tabs()->styleSheet().contains("QTabBar::tab:selected { background-color: #353535;"));
    w.setPalette(colours.light_palette());
    EXPECT_TRUE(w.tabs()->styleSheet().startsWith("QTabBar::tab { background-color: #ebebeb;"));
}

// The selected tab's title is text to read: the accent, shaded to stand 4.5:1
// against the page it sits on, in both themes.
TEST_F(dashboard_test, selected_tab_title_is_readable_in_both_themes) {
    dashboard w(prefs.get(), &settings, poller_handle(), colours);
    for (const QPalette& p : {colours.light_palette(), colours.dark_palette()}) {
        w.setPalette(p);
        const QString sheet = w.tabs()->styleSheet();
        const QString rule = QStringLiteral("border-bottom: 2px solid ");
        const int at = sheet.indexOf(rule);
        ASSERT_GE(at, 0) << sheet.toStdString();
        const QColor title(sheet.mid(at + rule.size(), 7));
        ASSERT_TRUE(title.isValid());
        EXPECT_TRUE(sheet.contains(QStringLiteral("color: %1; }").arg(title.name()))) << sheet.toStdString();
        EXPECT_GE(theme::contrast(title, p.color(QPalette::Window)), 4.5) << title.name().toStdString();
    }
}

// The Logging tab's status after a failure, in the width a 1280-pixel screen
// at scale 1.5 leaves: the reason stays whole on the screen (the status wraps)
// and the status's tooltip holds the whole text.
TEST_F(dashboard_test, logging_status_keeps_the_reason_of_a_failure_readable_when_narrow) {
    dashboard w(prefs.get(), &settings, poller_handle(), colours);
    w.resize(853, 600);
    w.show();
    for (int i = 0; i < w.tabs()->count(); ++i) {
        if (w.tabs()->tabText(i) == QStringLiteral("Logging")) w.tabs()->setCurrentIndex(i);
    }
    ASSERT_EQ(w.tabs()->tabText(w.tabs()->currentIndex()), QStringLiteral("Logging"));
    auto* status = qobject_cast<sorvik::view::ui::status_label*>(w.logging()->status());
    ASSERT_NE(status, nullptr);
    const QString failed = QStringLiteral("Failed: No space left on device. Lines written: ");
    status->setText(failed);
    ASSERT_TRUE(wait_for([&] { return status->isVisible() && status->width() > 0; }));
    QCoreApplication::processEvents();
    const QString shown = status->shown_text();
    const QString flat = QString(shown).replace(QLatin1Char('\n'), QLatin1Char(' ')).simplified();
    EXPECT_TRUE(flat.contains(QStringLiteral("No space left on device"))) << shown.toStdString();
    EXPECT_FALSE(shown.contains(QChar(0x2026))) << shown.toStdString();
    // Every line within the width it has, and the label tall enough for them all.
    const QStringList lines = shown.split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        EXPECT_LE(status->fontMetrics().horizontalAdvance(line), status->contentsRect().width()) << line.toStdString();
    }
    EXPECT_GE(status->height(), static_cast<int>(lines.size()) * status->fontMetrics().height());
    // A narrower row still: three lines at most, the last cut at its end.
    status->resize(60, status->heightForWidth(60));
    const QStringList narrow = status->shown_text().split(QLatin1Char('\n'));
    EXPECT_LE(narrow.size(), sorvik::view::ui::status_label::max_lines);
    EXPECT_TRUE(narrow.first().startsWith(QStringLiteral("Failed:"))) << narrow.first().toStdString();
}

// The test source's panel is in no tab: it is made when first asked for, not
// with the window, and once.
TEST_F(dashboard_test, test_panel_is_made_when_first_asked_for) {
    const auto test_panels = [] {
        int n = 0;
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (qobject_cast<sorvik::view::ui::test_panel*>(top) != nullptr) ++n;
        }
        return n;
    };
    const int before = test_panels();
    dashboard w(prefs.get(), &settings, poller_handle(), colours);
    EXPECT_EQ(test_panels(), before);
    auto* panel = w.test();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(test_panels(), before + 1);
    EXPECT_EQ(w.test(), panel);
    EXPECT_EQ(test_panels(), before + 1);
}

TEST_F(dashboard_test, test_panel_requests_are_re_emitted) {
    dashboard w(prefs.get(), &settings, poller_handle(), colours);
    QSignalSpy start(&w, &dashboard::test_start_requested);
    QSignalSpy stop(&w, &dashboard::test_stop_requested);
    emit w.test()->start_requested(sorvik::view::core::test_config());
    emit w.test()->stop_requested();
    EXPECT_EQ(start.count(), 1);
    EXPECT_EQ(stop.count(), 1);
}

TEST_F(dashboard_test, closing_logs) {
    sorvik::test_support::log_capture capture;
    dashboard w(prefs.get(), &settings, poller_handle(), colours);
    w.close();
    EXPECT_EQ(capture.count_containing("closing event received"), 1U);
}

}  // namespace
