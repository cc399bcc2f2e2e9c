// Screenshots of the whole screen (run by hand under a display server with a
// window manager): the main window maximised on every tab, then each dialog
// over it, with devices of every kind (and as many weather stations more as
// asked for) ticked for Big View and Graph, and two math channels. Prints, for
// each picture, whether the window or dialog lies inside the screen and
// whether a page scrolls sideways.
// With a size WxH, the window is shown at that size instead (not maximised),
// as a window manager that does not maximise it leaves it.
// Digits, when given, is the number of digits shown.
// Usage: window_fit_demo <output folder> [light|dark] [more stations] [WxH] [digits]

#include <cmath>
#include <functional>
#include <memory>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QAbstractSpinBox>
#include <QDoubleSpinBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTimer>

#include "sorvik/view/config.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/test_device_poller.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/add_ostrel_dialog.hpp"
#include "sorvik/view/ui/line_style_dialog.hpp"
#include "sorvik/view/ui/log_file_view.hpp"
#include "sorvik/view/ui/source_card.hpp"
#include "sorvik/view/ui/source_panel.hpp"
#include "sorvik/view/ui/text_prompt_dialog.hpp"
#include "sorvik/view/ui/window.hpp"
#include "view_test_env.hpp"
#include "window_fit_devices.hpp"

namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;
namespace t = sorvik::view::test;

namespace {

QString out_folder;

void pause(int ms) {
    t::wait_until([] { return false; }, ms);
}

QString text_of(const QRect& r) {
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// The whole screen as the user sees it, and what lies outside it or scrolls sideways.
void shoot(const QString& name, const QWidget* shown) {
    QScreen* screen = QGuiApplication::primaryScreen();
    screen->grabWindow(0).save(out_folder + QStringLiteral("/") + name + QStringLiteral(".png"));
    const QRect area = screen->availableGeometry();
    const QRect frame = shown->frameGeometry();
    QStringList notes;
    if (!area.contains(frame))
        notes << QStringLiteral("outside the screen: %1 in %2").arg(text_of(frame), text_of(area));
    const QSize least = shown->minimumSize().expandedTo(shown->minimumSizeHint());
    if (least.width() > shown->width() || least.height() > shown->height()) {
        notes << QStringLiteral("squeezed: %1x%2 below %3x%4")
                     .arg(shown->width())
                     .arg(shown->height())
                     .arg(least.width())
                     .arg(least.height());
    }
    for (const QScrollArea* scroll : shown->findChildren<QScrollArea*>()) {
        if (scroll->isVisible() && scroll->horizontalScrollBar()->maximum() > 0) {
            notes << QStringLiteral("%1 scrolls sideways by %2")
                         .arg(scroll->objectName().isEmpty() ? QStringLiteral("a scroll area") : scroll->objectName())
                         .arg(scroll->horizontalScrollBar()->maximum());
        }
    }
    qInfo("%s: %s %s", qPrintable(name), qPrintable(text_of(frame)),
          notes.isEmpty() ? "fits" : qPrintable(notes.join(QStringLiteral("; "))));
}

// The modal dialog shown, else a dialog window shown without blocking.
QWidget* shown_dialog() {
    if (QWidget* modal = QApplication::activeModalWidget(); modal != nullptr && modal->width() > 1) return modal;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (qobject_cast<QDialog*>(w) != nullptr && w->isVisible() && w->width() > 1) return w;
    }
    return nullptr;
}

// Opens a dialog with `open` (run modally or shown), does `before` in it, shoots
// it and closes it.
void shoot_modal(const QString& name, const std::function<void()>& open,
                 const std::function<void(QWidget*)>& before = {}) {
    auto done = std::make_shared<bool>(false);
    QTimer::singleShot(0, [name, done, before] {
        QWidget* dialog = nullptr;
        t::wait_until([&] { return (dialog = shown_dialog()) != nullptr; }, 5000);
        if (dialog == nullptr) {
            qInfo("%s: did not open", qPrintable(name));
        } else {
            pause(700);
            if (before) {
                before(dialog);
                pause(500);
            }
            shoot(name, dialog);
            if (auto* d = qobject_cast<QDialog*>(dialog)) d->reject();
        }
        *done = true;
    });
    open();
    t::wait_until([done] { return *done; }, 10000);
    pause(300);
}

QAbstractButton* button(QWidget* in, const QString& text) {
    for (QAbstractButton* b : in->findChildren<QAbstractButton*>()) {
        if (b->text() == text) return b;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    out_folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    const bool dark = argc > 2 && QString::fromLocal8Bit(argv[2]) == QLatin1String("dark");
    const int more = argc > 3 ? QString::fromLocal8Bit(argv[3]).toInt() : 0;
    const QStringList window_size = argc > 4 ? QString::fromLocal8Bit(argv[4]).split(QLatin1Char('x')) : QStringList();
    QDir().mkpath(out_folder);
    t::app();
    t::load_embedded_fonts();
    QApplication::setFont(QFont(QStringLiteral("Overpass")));
    QApplication::setStyle(core::theme::make_style(QStyleFactory::create(QStringLiteral("Fusion"))));
    t::clear_settings();
    t::store_math_channels();
    core::theme colours;
    colours.apply(dark);
    core::app_config prefs;
    prefs.load();
    prefs.set_dark_mode(dark);
    if (argc > 5) prefs.set_display_digits(QString::fromLocal8Bit(argv[5]).toInt());
    const QList<core::device_info> devices = t::devices_of_every_kind() + t::weather_stations(more);
    for (const core::device_info& d : devices) {
        for (const core::channel_info& c : d.channels) {
            prefs.set_bigview_checked(c.id, true);
            prefs.set_graph_checked(c.id, true);
        }
    }
    prefs.set_alias(QStringLiteral("E01234:00"), QStringLiteral("Outdoor barometer on the north roof"));

    const sorvik::view::config settings;
    ui::dashboard w(&prefs, &settings, core::poller_handle(), colours);
    core::test_device_poller poller;
    w.connect_test_poller(&poller);
    for (const core::device_info& d : devices) emit poller.device_added(d);
    QTimer feed;
    QObject::connect(&feed, &QTimer::timeout, [&] {
        emit poller.channels_batch(t::batch_of(devices));
        QList<core::channel_points> points;
        const double now = static_cast<double>(QDateTime::currentMSecsSinceEpoch());
        int k = 0;
        for (const core::device_info& d : devices) {
            emit poller.channels_updated(d.serial, t::readings_of(d));
            for (const core::channel_info& c : d.channels) {
                points.append({c.id, {QPointF(now, 20.0 + k % 7 * 3.0 + 4.0 * std::sin(now / 4000.0 + k))}});
                ++k;
            }
        }
        emit poller.channel_points_batch_added(points);
    });
    feed.start(500);
    if (window_size.size() == 2) {
        w.setWindowState(Qt::WindowNoState);
        w.resize(window_size[0].toInt(), window_size[1].toInt());
    }
    w.show();
    pause(3000);

    const QStringList names = {"sources", "logging", "bigview", "graph", "network", "config", "about"};
    for (int i = 0; i < w.tabs()->count() && i < names.size(); ++i) {
        w.tabs()->setCurrentIndex(i);
        pause(i == 3 ? 3000 : 1000);
        shoot(QStringLiteral("tab-") + names[i], &w);
    }
    // A text each number field of the Graph and Logging tabs refuses, and its note.
    for (const int i : {1, 3}) {
        w.tabs()->setCurrentIndex(i);
        pause(500);
        for (QAbstractSpinBox* field : w.tabs()->widget(i)->findChildren<QAbstractSpinBox*>()) {
            if (!field->isVisible() || !field->isEnabled()) continue;
            field->setFocus();
            field->findChild<QLineEdit*>()->selectAll();
            field->findChild<QLineEdit*>()->insert(QStringLiteral("abc"));
            QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
            QCoreApplication::sendEvent(field, &enter);
            pause(300);
            shoot(QStringLiteral("tab-%1-refused-%2").arg(names[i], field->accessibleName()).replace(QLatin1Char(' '), QLatin1Char('-')), &w);
        }
    }
    w.tabs()->setCurrentIndex(0);
    pause(500);

    ui::source_panel* sources = w.sources();
    const auto action_of = [sources](const QString& serial) -> QAbstractButton* {
        const ui::source_card* card = sources->live_cards().value(serial);
        return card == nullptr ? nullptr : card->channel_rows().first().action_button;
    };
    shoot_modal(QStringLiteral("dialog-calibration"), [&] { action_of(QStringLiteral("E01235"))->click(); });
    // Points the dialog refuses, and the note under them that says why.
    shoot_modal(
        QStringLiteral("dialog-calibration-refused"), [&] { action_of(QStringLiteral("E01235"))->click(); },
        [](QWidget* dialog) {
            dialog->findChild<QLineEdit*>(QStringLiteral("sensed_1"))->setText(QStringLiteral("abc"));
            dialog->findChild<QPushButton*>(QStringLiteral("ok"))->click();
            pause(800);
        });
    shoot_modal(QStringLiteral("dialog-gas"), [&] { action_of(QStringLiteral("E01236"))->click(); });
    shoot_modal(QStringLiteral("dialog-device-about"),
                [&] { button(sources->live_cards().value(QStringLiteral("E01236")), QObject::tr("About"))->click(); });
    shoot_modal(QStringLiteral("dialog-math-help"), [&] { button(sources, QObject::tr("Help"))->click(); });
    // Its button opens it only with a poller that can add an Ostrel.
    const QSet<QString> known_addresses;
    shoot_modal(QStringLiteral("dialog-add-ostrel"), [&] {
        ui::add_ostrel_dialog dialog(core::poller_handle(), &known_addresses, &colours, &w);
        dialog.exec();
    });
    shoot_modal(QStringLiteral("dialog-log-conversion"),
                [&] { button(w.tabs()->widget(4), QStringLiteral("Convert Log\u2026"))->click(); });
    shoot_modal(QStringLiteral("dialog-line-style"), [&] {
        ui::line_style_dialog dialog(&w);
        dialog.exec();
    });
    // A width the field refuses, and the note that says why.
    shoot_modal(
        QStringLiteral("dialog-line-style-refused"),
        [&] {
            ui::line_style_dialog dialog(&w);
            dialog.exec();
        },
        [](QWidget* dialog) {
            auto* field = static_cast<ui::line_style_dialog*>(dialog)->width_spin();
            QLineEdit* edit = field->findChild<QLineEdit*>();
            field->setFocus();
            edit->selectAll();
            edit->insert(QStringLiteral("7"));
            QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
            QCoreApplication::sendEvent(field, &enter);
        });
    shoot_modal(QStringLiteral("dialog-text-prompt"), [&] {
        ui::text_prompt_dialog dialog(QObject::tr("Graph title"), QObject::tr("Title:"),
                                      QStringLiteral("Untitled Graph"), &w);
        dialog.exec();
    });

    // The View File window, following a log file of a few hundred long lines.
    const QString log_path = out_folder + QStringLiteral("/view-file.csv");
    {
        QFile file(log_path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        for (int i = 0; i < 300; ++i) {
            file.write(QStringLiteral("2026-12-25T10:%1:00.000,%2,21.5,101.325,45.0,-9999.999,12.5\n")
                           .arg(i % 60, 2, 10, QLatin1Char('0'))
                           .arg(i)
                           .toUtf8());
        }
    }
    {
        ui::log_file_view view(log_path, std::chrono::milliseconds(1000), &w);
        view.show();
        pause(1500);
        shoot(QStringLiteral("dialog-view-file"), &view);
    }
    w.disconnect_test_poller(&poller);
    return 0;
}
