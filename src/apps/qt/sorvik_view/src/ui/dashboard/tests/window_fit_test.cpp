// The main window and the program's dialogs on a small screen. The test runs
// on an offscreen screen of 1024 x 600 logical pixels (small_screen.json),
// the smallest the window is made for.

#include <functional>
#include <memory>
#include <vector>

#include <QApplication>
#include <QDialog>
#include <QScreen>
#include <QScrollArea>
#include <QSet>
#include <QTabWidget>
#include <QTimer>

#include <gtest/gtest.h>

#include "sorvik/view/config.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/test_device_poller.hpp"
#include "sorvik/view/ui/add_ostrel_dialog.hpp"
#include "sorvik/view/ui/line_style_dialog.hpp"
#include "sorvik/view/ui/log_conversion_dialog.hpp"
#include "sorvik/view/ui/math_channel_help.hpp"
#include "sorvik/view/ui/text_prompt_dialog.hpp"
#include "sorvik/view/ui/window.hpp"
#include "view_test_env.hpp"
#include "window_test_devices.hpp"

namespace {

using sorvik::view::core::poller_handle;
using sorvik::view::ui::dashboard;
namespace t = sorvik::view::test;

const QSize small_screen(1024, 600);

QString text_of(const QRect& r) {
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

class window_fit_test : public t::window_test {
protected:
    void SetUp() override {
        ASSERT_EQ(QGuiApplication::primaryScreen()->availableGeometry(), QRect(QPoint(0, 0), small_screen))
            << "the test expects the offscreen screen of small_screen.json";
        t::window_test::SetUp();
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
        QTimer::singleShot(0, dialog, [dialog, &shown] {
            shown = dialog->frameGeometry();
            dialog->reject();
        });
        dialog->exec();
        EXPECT_FALSE(shown.isEmpty()) << c.name;
        EXPECT_TRUE(area().contains(shown)) << c.name << ": " << text_of(shown).toStdString();
        delete dialog;
    }
}

}  // namespace
