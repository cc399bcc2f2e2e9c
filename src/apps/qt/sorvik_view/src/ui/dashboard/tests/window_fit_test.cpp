// The main window and the program's dialogs on a small screen. The test runs
// on an offscreen screen of 1024 x 600 logical pixels (small_screen.json),
// the smallest the window is made for, and again on one of 1536 x 900 pixels
// at scale 1.5 (small_screen_scaled.json): the same logical size. It uses the
// program's own style, style sheet and font, which set the widths of the columns.

#include <functional>
#include <memory>
#include <vector>

#include <QAbstractButton>
#include <QPushButton>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QSettings>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QWindow>

#include <gtest/gtest.h>

#include "sorvik/view/config.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/test_device_poller.hpp"
#include "sorvik/view/ui/add_ostrel_dialog.hpp"
#include "sorvik/view/ui/line_style_dialog.hpp"
#include "sorvik/view/ui/log_conversion_dialog.hpp"
#include "sorvik/view/ui/alias_line_edit.hpp"
#include "sorvik/view/ui/expression_editor.hpp"
#include "sorvik/view/ui/fitted_label.hpp"
#include "sorvik/view/ui/logging_panel.hpp"
#include "sorvik/view/ui/math_card.hpp"
#include "sorvik/view/ui/math_channel_help.hpp"
#include "sorvik/view/ui/source_card.hpp"
#include "sorvik/view/ui/source_columns.hpp"
#include "sorvik/view/ui/source_panel.hpp"
#include "sorvik/view/ui/unit_combo.hpp"
#include "sorvik/view/ui/text_prompt_dialog.hpp"
#include "sorvik/view/ui/window.hpp"
#include "column_line_up.hpp"
#include "view_test_env.hpp"
#include "window_test_devices.hpp"
#include "window_fit_devices.hpp"

namespace {

using sorvik::view::core::poller_handle;
using sorvik::view::ui::dashboard;
namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;
namespace t = sorvik::view::test;

const QSize small_screen(1024, 600);

#ifdef SORVIK_WINDOW_FIT_SCALE
// Before the application is made (the test environment makes it): every test at this scale.
const bool scaled = qputenv("QT_SCALE_FACTOR", SORVIK_WINDOW_FIT_SCALE);
#endif

QString text_of(const QRect& r) {
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

class window_fit_test : public t::window_test {
protected:
    void SetUp() override {
        ASSERT_EQ(QGuiApplication::primaryScreen()->availableGeometry(), QRect(QPoint(0, 0), small_screen))
            << "the test expects the offscreen screen of small_screen.json";
        // The program's look, as its start sets it.
        static const bool styled = [] {
            t::load_embedded_fonts();
            QApplication::setFont(QFont(QStringLiteral("Overpass")));
            QApplication::setStyle(core::theme::make_style(QStyleFactory::create(QStringLiteral("Fusion"))));
            return true;
        }();
        (void)styled;
        t::window_test::SetUp();
        colours.apply(false);
    }

    QRect area() const { return QGuiApplication::primaryScreen()->availableGeometry(); }

    // The smallest size the window's layout and its own limits allow.
    static QSize effective_minimum(const QWidget& w) { return w.minimumSize().expandedTo(w.minimumSizeHint()); }

    // On every tab the window lies inside the screen and no page is squeezed
    // below its minimum: a page that needs more room scrolls.
    void expect_fits_on_every_tab(dashboard& w, const char* how) {
        for (int i = 0; i < w.tabs()->count(); ++i) {
            w.tabs()->setCurrentIndex(i);
            QCoreApplication::processEvents();
            const QString tab = w.tabs()->tabText(i);
            EXPECT_TRUE(area().contains(w.frameGeometry()))
                << how << ", " << tab.toStdString() << ": " << text_of(w.frameGeometry()).toStdString();
            const QSize minimum = effective_minimum(w);
            EXPECT_LE(minimum.width(), small_screen.width()) << how << ", " << tab.toStdString();
            EXPECT_LE(minimum.height(), small_screen.height()) << how << ", " << tab.toStdString();
            QWidget* page = w.tabs()->widget(i);
            if (qobject_cast<QScrollArea*>(page) == nullptr) {
                EXPECT_GE(page->height(), page->minimumSizeHint().height()) << how << ", " << tab.toStdString();
                EXPECT_GE(page->width(), page->minimumSizeHint().width()) << how << ", " << tab.toStdString();
            }
        }
    }
};

TEST_F(window_fit_test, window_fits_the_screen_maximised_and_not_with_devices_on_every_tab) {
    t::window_with_devices with_devices(*prefs, settings, colours);
    dashboard& w = with_devices.window;
    ASSERT_TRUE(t::wait_for_window_test_cards(w));
    w.show();
    ASSERT_TRUE(w.windowState() & Qt::WindowMaximized);
    expect_fits_on_every_tab(w, "maximised");

    w.setWindowState(Qt::WindowNoState);
    QCoreApplication::processEvents();
    expect_fits_on_every_tab(w, "not maximised");
}

// Every cell of a device card's rows: ids, values and units whole; a cut
// description or alias whole in its tooltip, and for a screen reader.
void expect_rows_readable(const ui::source_card& card, const std::string& how) {
    for (const ui::channel_row& row : card.channel_rows()) {
        const std::string at = how + ", " + row.channel_id.toStdString();
        EXPECT_EQ(row.id_label->text(), row.channel_id) << at;
        for (const QLabel* value : {row.value_label, row.minimum_label, row.maximum_label}) {
            EXPECT_GE(value->width(), value->fontMetrics().horizontalAdvance(value->text())) << at;
        }
        EXPECT_EQ(row.unit_box->width(), ui::unit_column_width()) << at;
        const QString whole = row.description_label->textFormat() == Qt::RichText
                                  ? QStringLiteral("Type-K Thermocouple")
                                  : row.description_text;
        if (row.description_label->text() != row.description_text) {
            EXPECT_EQ(row.description_label->accessibleName(), whole) << at;
            EXPECT_EQ(row.description_label->toolTip(), whole) << at;
        }
        if (row.alias_editor->text_cut()) {
            EXPECT_EQ(row.alias_editor->toolTip(), row.alias_editor->text()) << at;
        }
        QAccessibleInterface* alias = QAccessible::queryAccessibleInterface(row.alias_editor);
        ASSERT_NE(alias, nullptr) << at;
        EXPECT_EQ(alias->text(QAccessible::Value), row.alias_editor->text()) << at;
    }
}

// On the narrowest screen the window is made for, the Sources tab shows every
// column of every kind of device without scrolling sideways, in both themes:
// the alias and description columns give way, ids, values and units never do.
TEST_F(window_fit_test, sources_tab_fits_without_sideways_scrolling_with_every_kind_of_device) {
    t::store_math_channels();
    const QList<core::device_info> devices = t::devices_of_every_kind();
    dashboard w(prefs.get(), &settings, poller_handle(), colours);
    core::test_device_poller poller;
    w.connect_test_poller(&poller);
    for (const core::device_info& d : devices) emit poller.device_added(d);
    ui::source_panel* sources = w.sources();
    ASSERT_TRUE(t::wait_until([&] { return sources->live_cards().size() == devices.size(); }));
    w.show();
    w.tabs()->setCurrentIndex(0);
    emit poller.channels_batch(t::batch_of(devices));
    QCoreApplication::processEvents();
    sources->refresh_now();
    ASSERT_EQ(sources->live_cards().value("E01234")->channel_rows().first().value_label->text(), "-9999.999");
    ASSERT_EQ(sources->math_channel_card()->table_rows().size(), 2);
    QScrollArea* scroll = sources->scroll();
    QWidget* page = scroll->widget();
    for (const bool dark : {false, true}) {
        const std::string how = dark ? "dark" : "light";
        // Light as the program starts; then switched to dark, as the Configuration tab does.
        if (dark) {
            colours.apply(true);
            prefs->set_dark_mode(true);
        }
        // Laid out: the list has taken its width in the view.
        EXPECT_TRUE(t::wait_until([&] {
            return page->minimumSizeHint().width() <= scroll->viewport()->width() &&
                   scroll->horizontalScrollBar()->maximum() == 0;
        })) << how
            << ": the list needs " << page->minimumSizeHint().width() << " px in a view of "
            << scroll->viewport()->width();
        EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible()) << how;
        EXPECT_LE(page->width(), scroll->viewport()->width()) << how;
        ui::math_card& math = *sources->math_channel_card();
        for (const ui::source_card* card : sources->ordered_cards()) {
            ASSERT_FALSE(card->channel_rows().isEmpty());
            EXPECT_LE(card->x() + card->width(), scroll->viewport()->width()) << how;
            expect_rows_readable(*card, how + ", " + card->device_serial().toStdString());
            t::expect_columns_line_up(page, card->channel_rows().first(), math.table_rows().first(),
                                      how + ", " + card->device_serial().toStdString());
        }
        for (const ui::math_card::math_row& row : math.table_rows()) {
            // An expression keeps at least the room of the widest description column.
            EXPECT_GE(row.editor->width(), ui::max_flexible_column_width) << how << ", " << row.id.toStdString();
            EXPECT_LE(row.editor->x() + row.editor->width(), row.alias_edit->x() + row.alias_edit->width()) << how;
        }
    }
    w.disconnect_test_poller(&poller);
}

// A geometry stored on a larger screen, or at a larger scale, or where a
// second screen was, opens inside this one.
TEST_F(window_fit_test, stored_geometry_larger_than_the_screen_opens_inside_it) {
    struct stored_case {
        const char* name;
        QRect geometry;
    };
    const std::vector<stored_case> cases = {
        {"larger than the screen", QRect(0, 0, 2400, 1500)},
        {"taller than the screen", QRect(10, 10, 900, 1200)},
        {"off the screen's right and bottom", QRect(3000, 2000, 800, 500)},
    };
    for (const stored_case& c : cases) {
        QByteArray stored;
        {
            QWidget other_screen;
            other_screen.setGeometry(c.geometry);
            stored = other_screen.saveGeometry();
        }
        prefs->set_geometry(stored);
        dashboard w(prefs.get(), &settings, poller_handle(), colours);
        EXPECT_FALSE(w.windowState() & Qt::WindowMaximized) << c.name;
        EXPECT_TRUE(area().contains(w.geometry())) << c.name << ": " << text_of(w.geometry()).toStdString();
        w.show();
        QCoreApplication::processEvents();
        EXPECT_TRUE(area().contains(w.frameGeometry())) << c.name << ": " << text_of(w.frameGeometry()).toStdString();
    }
}

// Each dialog, opened over the window, shows whole on the screen; a dialog
// larger than the screen is cut to it.
TEST_F(window_fit_test, every_dialog_opens_inside_the_screen) {
    dashboard w(prefs.get(), &settings, poller_handle(), colours);
    w.show();
    QCoreApplication::processEvents();
    const QSet<QString> known_addresses;
    struct dialog_case {
        const char* name;
        std::function<QDialog*()> make;
    };
    const std::vector<dialog_case> cases = {
        {"line style", [&] { return new sorvik::view::ui::line_style_dialog(&w); }},
        {"add gateway",
         [&] { return new sorvik::view::ui::add_ostrel_dialog(poller_handle(), &known_addresses, &colours, &w); }},
        {"log conversion",
         [&] { return new sorvik::view::ui::log_conversion_dialog(prefs.get(), false, &colours, &w); }},
        {"text prompt", [&] { return new sorvik::view::ui::text_prompt_dialog("Title", "Name:", "text", &w); }},
        {"math help", [&] { return sorvik::view::ui::make_math_channel_help(&w, &colours); }},
        {"larger than the screen",
         [&] {
             auto* d = new QDialog(&w);
             d->resize(2400, 1500);
             return d;
         }},
    };
    for (const dialog_case& c : cases) {
        QDialog* dialog = c.make();
        dialog->setAttribute(Qt::WA_DeleteOnClose, false);
        const QSize minimum = effective_minimum(*dialog);
        EXPECT_LE(minimum.width(), small_screen.width()) << c.name;
        EXPECT_LE(minimum.height(), small_screen.height()) << c.name;
        QRect shown;
        QSize steps_from;
        QTimer::singleShot(0, dialog, [dialog, &shown, &steps_from] {
            shown = dialog->frameGeometry();
            steps_from = dialog->windowHandle()->baseSize();
            dialog->reject();
        });
        dialog->exec();
        EXPECT_FALSE(shown.isEmpty()) << c.name;
        EXPECT_TRUE(area().contains(shown)) << c.name << ": " << text_of(shown).toStdString();
        // A window manager that sizes it in steps counts them from its least size.
        if (dialog->minimumSize() != QSize(0, 0)) EXPECT_EQ(steps_from, dialog->minimumSize()) << c.name;
        delete dialog;
    }
}

// Each dialog a device card opens (a channel's calibration, a gas sensor's
// settings, the device's details) lies inside the screen and is given at least
// the room its contents need, so that no frame or label of it is cut.
TEST_F(window_fit_test, dialogs_of_the_device_cards_show_their_contents_whole) {
    const QList<core::device_info> devices = t::devices_of_every_kind();
    dashboard w(prefs.get(), &settings, poller_handle(), colours);
    core::test_device_poller poller;
    w.connect_test_poller(&poller);
    for (const core::device_info& d : devices) emit poller.device_added(d);
    ui::source_panel* sources = w.sources();
    ASSERT_TRUE(t::wait_until([&] { return sources->live_cards().size() == devices.size(); }));
    w.show();
    QCoreApplication::processEvents();
    const auto card_button = [&](const QString& serial, const QString& about) -> QAbstractButton* {
        const ui::source_card* card = sources->live_cards().value(serial);
        if (card == nullptr) return nullptr;
        if (about.isEmpty()) return static_cast<QAbstractButton*>(card->channel_rows().first().action_button);
        for (QAbstractButton* b : card->findChildren<QAbstractButton*>()) {
            if (b->text() == about) return b;
        }
        return nullptr;
    };
    struct card_dialog {
        const char* name;
        QString serial;
        QString button;                        // empty: the first channel's action
        std::function<bool(QWidget*)> before;  // done in the open dialog; true once it shows what it should
    };
    // Points the calibration dialog refuses: a note under them says why, and the dialog grows.
    const auto refuse_points = [](QWidget* dialog) {
        auto* note = dialog->findChild<QLabel*>(QStringLiteral("notice"));
        if (note == nullptr) return false;
        dialog->findChild<QLineEdit*>(QStringLiteral("sensed_1"))->setText(QStringLiteral("abc"));
        dialog->findChild<QPushButton*>(QStringLiteral("ok"))->click();
        const bool ok = t::wait_until([&] { return note->isVisible() && dialog->size() == dialog->minimumSize(); });
        return ok;
    };
    const std::vector<card_dialog> cases = {
        {"calibration", "E01235", {}, {}},
        {"calibration with a refused point", "E01235", {}, refuse_points},
        {"gas settings", "E01236", {}, {}},
        {"device details", "E01236", QObject::tr("About"), {}},
    };
    for (const card_dialog& c : cases) {
        QAbstractButton* button = card_button(c.serial, c.button);
        ASSERT_NE(button, nullptr) << c.name;
        QRect shown;
        QSize size;
        QSize least;
        QSize steps_from;
        bool done = true;
        QTimer::singleShot(0, [&] {
            QWidget* dialog = nullptr;
            t::wait_until([&] { return (dialog = QApplication::activeModalWidget()) != nullptr; });
            if (dialog == nullptr) return;
            QCoreApplication::processEvents();
            if (c.before) done = c.before(dialog);
            QCoreApplication::processEvents();
            shown = dialog->frameGeometry();
            size = dialog->size();
            least = effective_minimum(*dialog);
            steps_from = dialog->windowHandle()->baseSize();
            if (auto* d = qobject_cast<QDialog*>(dialog)) d->reject();
        });
        button->click();
        ASSERT_FALSE(shown.isEmpty()) << c.name << ": did not open";
        EXPECT_TRUE(done) << c.name;
        EXPECT_TRUE(area().contains(shown)) << c.name << ": " << text_of(shown).toStdString();
        EXPECT_GE(size.width(), least.width()) << c.name;
        EXPECT_GE(size.height(), least.height()) << c.name;
        // A window manager that sizes it in steps counts them from its least size.
        EXPECT_EQ(steps_from, least) << c.name;
    }
    w.disconnect_test_poller(&poller);
}

// A window manager that does not maximise the window leaves it the screen less
// its frame (about 1016 x 568 on a 1024 x 600 screen), less again where a panel
// takes a strip. Values wider than usual (more digits) widen the value columns:
// the alias and description columns give way, then the Big View and Graph
// columns narrow to their ticks, and no tab scrolls sideways.
TEST_F(window_fit_test, no_tab_scrolls_sideways_in_the_room_a_window_manager_leaves) {
    struct room_case {
        QSize client;
        int digits;
        bool dark;
    };
    const std::vector<room_case> cases = {
        {QSize(1016, 568), 3, false},
        {QSize(1016, 568), 4, false},
        {QSize(1016, 568), 6, true},
        {QSize(1016, 536), 6, false},
    };
    t::store_math_channels();
    const QList<core::device_info> devices = t::devices_of_every_kind();
    // A row of the Logging tab longer than its list: an alias after the description.
    const QString alias = QStringLiteral("Outdoor barometer on the north roof");
    prefs->set_alias(QStringLiteral("E01234:00"), alias);
    for (const room_case& c : cases) {
        const std::string how = std::to_string(c.client.width()) + "x" + std::to_string(c.client.height()) + ", " +
                                std::to_string(c.digits) + " digits, " + (c.dark ? "dark" : "light");
        colours.apply(c.dark);
        prefs->set_dark_mode(c.dark);
        prefs->set_display_digits(c.digits);
        dashboard w(prefs.get(), &settings, poller_handle(), colours);
        core::test_device_poller poller;
        w.connect_test_poller(&poller);
        for (const core::device_info& d : devices) emit poller.device_added(d);
        ui::source_panel* sources = w.sources();
        ASSERT_TRUE(t::wait_until([&] { return sources->live_cards().size() == devices.size(); })) << how;
        w.setWindowState(Qt::WindowNoState);
        w.resize(c.client);
        w.show();
        w.tabs()->setCurrentIndex(0);
        emit poller.channels_batch(t::batch_of(devices));
        QCoreApplication::processEvents();
        sources->refresh_now();
        ASSERT_EQ(w.size(), c.client) << how;
        const QSize least = effective_minimum(w);
        EXPECT_LE(least.width(), c.client.width()) << how;
        EXPECT_LE(least.height(), c.client.height()) << how;
        for (int i = 0; i < w.tabs()->count(); ++i) {
            w.tabs()->setCurrentIndex(i);
            const std::string tab = how + ", " + w.tabs()->tabText(i).toStdString();
            // Laid out: each scroll area of the tab has taken its width.
            QList<QScrollArea*> scrolling;
            EXPECT_TRUE(t::wait_until([&] {
                QCoreApplication::processEvents();
                scrolling.clear();
                for (QScrollArea* scroll : w.tabs()->widget(i)->findChildren<QScrollArea*>()) {
                    if (scroll->isVisible() && scroll->horizontalScrollBar()->maximum() > 0) scrolling << scroll;
                }
                if (auto* page = qobject_cast<QScrollArea*>(w.tabs()->widget(i));
                    page != nullptr && page->horizontalScrollBar()->maximum() > 0)
                    scrolling << page;
                return scrolling.isEmpty();
            })) << tab << ": " << scrolling.first()->accessibleName().toStdString() << " "
                << scrolling.first()->objectName().toStdString() << " scrolls sideways by "
                << scrolling.first()->horizontalScrollBar()->maximum();
        }
        // The Logging tab's long row is cut to its list, and whole in its tooltip and for a screen reader.
        const ui::fitted_label* row = w.logging()->source_rows().value(QStringLiteral("E01234:00")).text_label;
        ASSERT_NE(row, nullptr) << how;
        EXPECT_EQ(row->full_text(), QStringLiteral("E01234:00  --  Atmospheric pressure: ") + alias) << how;
        EXPECT_TRUE(row->cut()) << how;
        EXPECT_TRUE(row->text().startsWith(QStringLiteral("E01234:00  --  Atmospheric"))) << how;
        EXPECT_EQ(row->toolTip(), row->full_text()) << how;
        EXPECT_EQ(row->accessibleName(), row->full_text()) << how;
        w.tabs()->setCurrentIndex(0);
        QCoreApplication::processEvents();
        ui::math_card& math = *sources->math_channel_card();
        for (const ui::source_card* card : sources->ordered_cards()) {
            EXPECT_LE(card->x() + card->width(), sources->scroll()->viewport()->width()) << how;
            expect_rows_readable(*card, how + ", " + card->device_serial().toStdString());
            t::expect_columns_line_up(sources->scroll()->widget(), card->channel_rows().first(),
                                      math.table_rows().first(), how + ", " + card->device_serial().toStdString());
            // A tick column's header says its name, as text or in its tooltip.
            for (const QCheckBox* header : card->findChildren<QCheckBox*>()) {
                if (!header->isTristate() && header->text().isEmpty() && header->toolTip().isEmpty()) continue;
                EXPECT_TRUE(!header->text().isEmpty() || header->toolTip().contains(QObject::tr("Big View")) ||
                            header->toolTip().contains(QObject::tr("Graph")))
                    << how << ": " << header->accessibleName().toStdString();
            }
        }
        w.disconnect_test_poller(&poller);
    }
}

}  // namespace
