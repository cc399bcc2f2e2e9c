// Saves PNGs of the math card (valid, failing and too slow rows, with the real
// math processor), its help page, the Network tab with two gateways (one
// disconnected) and the test panel, in the light and the dark theme:
// mathnet_demo [output folder] (default: the current folder). Not a test.

#include <cstdio>

#include <QApplication>
#include <QDialog>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QLineEdit>
#include <QSettings>
#include <QSpinBox>
#include <QThread>
#include <QVBoxLayout>

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/math_processor.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/expression_editor.hpp"
#include "sorvik/view/ui/math_card.hpp"
#include "sorvik/view/ui/math_channel_help.hpp"
#include "sorvik/view/ui/add_ostrel_dialog.hpp"
#include "sorvik/view/ui/network_panel.hpp"
#include "sorvik/view/ui/test_panel.hpp"
#include "view_test_env.hpp"

using namespace sorvik::view;

namespace {

// Renders the widget to an image and writes it. The target folder is not created, so a missing one
// makes this print FAILED and return false.
bool save(QWidget* w, const QString& path) {
    const bool ok = w->grab().save(path);
    std::printf("%s %s\n", ok ? "saved" : "FAILED", qPrintable(path));
    return ok;
}

core::device_info remote(const QString& serial, const QString& gateway, const QString& product) {
    core::device_info info;
    info.serial = serial;
    info.gateway_serial = gateway;
    info.product = product;
    return info;
}

}  // namespace

int main(int argc, char** argv) {
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    // The application object has to exist before any widget is made.
    test::app();
    test::load_embedded_fonts();
    // Wipes the stored settings before app_config is created, so that values from an earlier run
    // do not change the pictures.
    QSettings().clear();

    core::theme theme;
    core::app_config config;
    bool ok = true;

    QThread math_thread;
    // Has no parent, since an object with one cannot be moved to another thread. It is started
    // from its thread's started signal and deleted when that thread finishes.
    auto* processor = new core::math_processor(33, 10);
    processor->moveToThread(&math_thread);
    QObject::connect(&math_thread, &QThread::started, processor, &core::math_processor::start);
    QObject::connect(&math_thread, &QThread::finished, processor, &QObject::deleteLater);
    math_thread.start();

    // One processor, configuration and theme serve both passes, while the widgets are made anew in
    // each.
    for (const bool dark : {false, true}) {
        const QString mode = dark ? QStringLiteral("dark") : QStringLiteral("light");
        // Mode and theme are switched before any widget of this pass is built, because widgets
        // read them during construction.
        config.set_dark_mode(dark);
        theme.apply(dark);

        // Math card inside a plain page, as in the Sources tab.
        QSettings().remove(QStringLiteral("mathChannels"));
        QWidget page;
        page.setPalette(dark ? theme.dark_palette() : theme.light_palette());
        auto* layout = new QVBoxLayout(&page);
        layout->setContentsMargins(12, 24, 12, 12);
        auto* card = new ui::math_card(&config, 100, &theme, &page);
        layout->addWidget(card);
        layout->addStretch();
        QObject::connect(processor, &core::math_processor::math_channels_updated, card,
                         &ui::math_card::on_math_channels_updated);
        core::channel_info channel;
        channel.id = QStringLiteral("E01234:00");
        card->set_available_channels({channel});
        // The saved channels were removed above, so these three are the only rows and the indexes
        // 0 to 2 below refer to them, in the second pass too.
        for (int i = 0; i < 3; ++i) {
            card->add()->click();
        }
        const auto rows = card->table_rows();
        // With the input of 21.5 this gives 21.5 * 9 / 5 + 32 = 70.7.
        rows.at(0).editor->set_expression(QStringLiteral("[E01234:00] * 9 / 5 + 32"));
        // The open parenthesis is never closed, which produces the validation error.
        rows.at(1).editor->set_expression(QStringLiteral("[E01234:00] * (2 +"));
        // 21.5 is greater than 2, so the endless loop is the branch taken and the row ends up with
        // the warning; an input of 2 or less would simply give 1.
        rows.at(2).editor->set_expression(QStringLiteral("[E01234:00] > 2 ? (function(){ for(;;){} })() : 1"));
        card->set_math_processor(processor);
        core::channel_snapshot input;
        input.channel_id = channel.id;
        input.value = 21.5;
        input.valid = true;
        // The processor lives in another thread, so the call is queued to run there. The slot is
        // looked up by name, and the type names in Q_ARG have to match its signature.
        QMetaObject::invokeMethod(processor, "on_channels_updated", Qt::QueuedConnection,
                                  Q_ARG(QString, QStringLiteral("E01234")),
                                  Q_ARG(QList<sorvik::view::core::channel_snapshot>, {input}));
        page.resize(1180, 260);
        page.show();
        // Waits until all three rows have reached their outcome: a value, an error and a warning.
        // The result is not checked, so after five seconds the picture is taken of whatever is
        // shown.
        test::wait_until(
            [&] {
                card->refresh_values();
                return rows.at(0).current_label->text() != QStringLiteral("No Data") &&
                       rows.at(1).editor->validation_error_shown_now() && !rows.at(2).editor->warning()->isHidden();
            },
            5000);
        // save stands before && so that it still runs after an earlier failure; ok stays false
        // once one picture has failed.
        ok = save(&page, QStringLiteral("%1/mathnet-math-card-%2.png").arg(out, mode)) && ok;
        // The processor carries on into the next pass, so its updates are cut off from this card,
        // which is about to go.
        QObject::disconnect(processor, nullptr, card, nullptr);

        QDialog* help = ui::make_math_channel_help(&page, &theme);
        help->show();
        // The condition is never true, which makes this a fixed wait of 200 ms for the window to
        // be laid out and painted.
        test::wait_until([] { return false; }, 200);
        ok = save(help, QStringLiteral("%1/mathnet-help-%2.png").arg(out, mode)) && ok;
        help->close();

        // Network tab with two gateways, the second disconnected.
        ui::network_panel network(&config, 2000, true, &theme);
        network.setPalette(dark ? theme.dark_palette() : theme.light_palette());
        // Sent after the panel exists, because the panel learns the scan state only from the
        // resulting signal. With enable_udp_scan false it reads "Automatic scan: OFF".
        config.on_server_connected(
            QJsonObject{
                {QStringLiteral("service"),
                 QJsonObject{{QStringLiteral("vareknet"), QJsonObject{{QStringLiteral("enable_udp_scan"), false}}}}}},
            {}, {});
        core::ostrel_device_info first;
        first.serial = QStringLiteral("OS10042");
        first.host = QStringLiteral("192.168.1.100");
        first.port = 10395;
        // Copies the port as well, so only serial and host need changing.
        core::ostrel_device_info second = first;
        second.serial = QStringLiteral("OS10043");
        second.host = QStringLiteral("fe80::1c2a");
        // Both gateways come before their devices, so the devices go straight onto the cards
        // instead of waiting as pending.
        network.on_ostrel_device_added(first);
        network.on_ostrel_device_added(second);
        network.on_device_added(remote(QStringLiteral("E01234"), first.serial, QStringLiteral("Thermo 4")));
        network.on_device_added(remote(QStringLiteral("E05678"), first.serial, QStringLiteral("Baro 2")));
        network.on_device_added(remote(QStringLiteral("E09999"), second.serial, QStringLiteral("Gas 1")));
        // Comes last, so the second card had a device and now shows "Disconnected" in place of its
        // count.
        network.on_ostrel_device_removed(second.serial);
        network.resize(1000, 520);
        network.show();
        test::wait_until([] { return false; }, 200);
        ok = save(&network, QStringLiteral("%1/mathnet-network-%2.png").arg(out, mode)) && ok;

        // Add Ostrel with a port typed out of range and the field left: it keeps
        // the typed port, which the message names.
        const core::poller_handle no_poller;
        // Declared before the dialog, which is given its address, so that it is destroyed after
        // it.
        const QSet<QString> known;
        ui::add_ostrel_dialog add(no_poller, &known, &theme);
        add.setPalette(dark ? theme.dark_palette() : theme.light_palette());
        add.show();
        add.activateWindow();
        // Focus changes reach the fields only in the active window, and the steps below depend on
        // the port field gaining and losing focus.
        test::wait_until([&] { return add.isActiveWindow(); }, 2000);
        add.host()->setText(QStringLiteral("127.0.0.1"));
        add.port()->setFocus();
        auto* port_edit = add.port()->findChild<QLineEdit*>();
        port_edit->selectAll();
        // 70000 lies above the highest port, 65535. Moving the focus to the host field then counts
        // as leaving the port field.
        port_edit->insert(QStringLiteral("70000"));
        add.host()->setFocus();
        test::wait_until([] { return false; }, 200);
        ok = save(&add, QStringLiteral("%1/mathnet-add-ostrel-port-%2.png").arg(out, mode)) && ok;
        // The field cleared and Enter pressed: it stays empty and says why.
        add.port()->setFocus();
        port_edit->selectAll();
        port_edit->del();
        // Can live on the stack because sendEvent delivers it at once and does not take ownership.
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(add.port(), &enter);
        add.host()->setFocus();
        test::wait_until([] { return false; }, 200);
        ok = save(&add, QStringLiteral("%1/mathnet-add-ostrel-port-empty-%2.png").arg(out, mode)) && ok;
        add.close();

        ui::test_panel tests;
        tests.setPalette(dark ? theme.dark_palette() : theme.light_palette());
        tests.resize(640, 560);
        tests.show();
        test::wait_until([] { return false; }, 100);
        ok = save(&tests, QStringLiteral("%1/mathnet-test-panel-%2.png").arg(out, mode)) && ok;
    }
    // The thread has to be stopped and waited for before math_thread is destroyed, as destroying a
    // running QThread aborts the program.
    math_thread.quit();
    math_thread.wait();
    // One picture that could not be saved is enough for exit code 1.
    return ok ? 0 : 1;
}
