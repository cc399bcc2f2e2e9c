// Network tab: gateway and device bookkeeping, the Ostrel card, the add
// dialog's checks and outcomes, links; and the whole tab against stand-in
// hubs on loopback in direct mode (broadcast scan off).

// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include <sorvik/common/config.hpp>

#include <QApplication>
#include <QComboBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QLabel>
#include <QTextDocument>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include <test_hub.hpp>

#include "direct_poller_fixture.hpp"
#include "sorvik/view/core/service_device_poller.hpp"
#include "test_service.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/add_ostrel_dialog.hpp"
#include "sorvik/view/ui/network_links.hpp"
#include "sorvik/view/ui/network_panel.hpp"
#include "sorvik/view/ui/ostrel_card.hpp"
#include "sorvik/view/ui/toggle_switch.hpp"
#include "view_test_env.hpp"

using sorvik::view::core::app_config;
using sorvik::view::core::device_info;
using sorvik::view::core::ostrel_device_info;
using sorvik::view::core::poller_handle;
using sorvik::view::core::theme;
using sorvik::view::ui::add_ostrel_dialog;
using sorvik::view::ui::network_panel;
using sorvik::view::ui::ostrel_card;
namespace test = sorvik::view::test;

namespace {

ostrel_device_info gateway(const QString& serial, const QString& host, int port = 10395) {
    ostrel_device_info info;
    info.serial = serial;
    info.host = host;
    info.port = port;
    return info;
}

device_info device(const QString& serial, const QString& gateway_serial, const QString& product = "probe") {
    device_info info;
    info.serial = serial;
    info.product = product;
    info.gateway_serial = gateway_serial;
    return info;
}

QStringList items(const QComboBox* combo) {
    QStringList list;
    for (int i = 0; i < combo->count(); ++i) {
        list << combo->itemText(i);
    }
    return list;
}

class network_test : public ::testing::Test {
protected:
    void SetUp() override {
        test::app();
        config = std::make_unique<app_config>();
        opened.clear();
        sorvik::view::ui::set_url_opener([this](const QUrl& url) {
            opened << url.toString();
            return true;
        });
    }
    void TearDown() override { sorvik::view::ui::set_url_opener({}); }

    // Shows the dialog as the active window with 127.0.0.1 as the host, so
    // that only its port is left to type: its Port field, which has the focus.
    static QSpinBox* show_for_port(add_ostrel_dialog& dialog) {
        dialog.show();
        dialog.activateWindow();
        QApplication::setActiveWindow(&dialog);
        dialog.host()->setText(QStringLiteral("127.0.0.1"));
        dialog.port()->setFocus();
        return dialog.port();
    }

    std::unique_ptr<app_config> config;
    theme colours;
    QStringList opened;
};

TEST_F(network_test, card_lists_present_devices_and_its_state) {
    ostrel_card card(gateway("OS1", "10.0.0.5"), 1000, config.get(), &colours);
    EXPECT_EQ(card.title(), QStringLiteral("OS1 : Ostrel"));
    EXPECT_EQ(card.address()->text(), QStringLiteral("10.0.0.5:10395"));
    EXPECT_TRUE(card.is_connected());
    EXPECT_EQ(items(card.device_list()), QStringList{"0 device"});
    card.add_device(device("A1", "OS1", "alpha"));
    card.add_device(device("B2", "OS1", "beta"));
    EXPECT_EQ(items(card.device_list()), (QStringList{"2 devices", "A1: alpha", "B2: beta"}));
    card.add_device(device("A1", "OS1", "alpha2"));  // reported again: one line, new product
    card.remove_device("B2");
    EXPECT_EQ(items(card.device_list()), (QStringList{"1 device", "A1: alpha2"}));
    card.device_list()->setCurrentIndex(1);
    Q_EMIT card.device_list()->activated(1);
    EXPECT_EQ(card.device_list()->currentIndex(), 0);

    card.set_disconnected();
    EXPECT_FALSE(card.is_connected());
    EXPECT_EQ(items(card.device_list()), QStringList{"Disconnected"});
    EXPECT_EQ(card.status_icon()->toolTip(), QStringLiteral("Disconnected"));
    card.update_gateway(gateway("OS1", "10.0.0.6"));
    EXPECT_TRUE(card.is_connected());
    EXPECT_EQ(card.address()->text(), QStringLiteral("10.0.0.6:10395"));
    EXPECT_EQ(items(card.device_list()), QStringList{"0 device"});
}

TEST_F(network_test, card_switch_and_web_button) {
    ostrel_card card(gateway("OS1", "fe80::1"), 100000, config.get(), &colours);
    QSignalSpy hidden(&card, &ostrel_card::hidden_toggled);
    card.set_hidden(true);
    EXPECT_FALSE(card.hide_switch()->isChecked());
    EXPECT_EQ(hidden.size(), 0);
    card.hide_switch()->click();
    ASSERT_EQ(hidden.size(), 1);
    EXPECT_FALSE(hidden.first().at(1).toBool());

    card.web_button()->click();
    EXPECT_EQ(opened, QStringList{"http://[fe80::1]"});
    EXPECT_FALSE(card.web_button()->isEnabled());
    card.web_button()->click();  // disabled until the delay has passed
    EXPECT_EQ(opened.size(), 1);
}

TEST_F(network_test, web_links_are_built_with_qurl) {
    const std::pair<const char*, const char*> cases[] = {
        {"192.168.1.100", "http://192.168.1.100"},
        {"::1", "http://[::1]"},
        {"[2001:db8::5]", "http://[2001:db8::5]"},
        {"ostrel.local", "http://ostrel.local"},
    };
    for (const auto& [host, url] : cases) {
        EXPECT_EQ(sorvik::view::ui::gateway_web_url(QString::fromUtf8(host)).toString(), QString::fromUtf8(url));
    }
    // A host text that would smuggle a path or credentials in gives no page to open.
    EXPECT_FALSE(sorvik::view::ui::open_url(sorvik::view::ui::gateway_web_url(QStringLiteral("evil/x@y"))));
    EXPECT_TRUE(opened.isEmpty());
}

TEST_F(network_test, panel_bookkeeping) {
    network_panel panel(config.get(), 1000, true, &colours);
    // A device before its gateway is held until the card exists.
    panel.on_device_added(device("D1", "OS1"));
    panel.on_device_added(device("USB1", QString()));  // not behind a gateway
    EXPECT_TRUE(panel.gateway_cards().isEmpty());
    EXPECT_TRUE(panel.pending().contains("D1"));
    EXPECT_FALSE(panel.pending().contains("USB1"));

    panel.on_ostrel_device_added(gateway("OS1", "10.0.0.1"));
    ASSERT_EQ(panel.gateway_cards().size(), 1);
    ostrel_card* one = panel.gateway_cards().value("OS1");
    EXPECT_EQ(items(one->device_list()), (QStringList{"1 device", "D1: probe"}));
    EXPECT_TRUE(panel.pending().isEmpty());
    EXPECT_TRUE(panel.addresses().contains("10.0.0.1:10395"));

    // Same serial at another address: no second card, address swapped.
    panel.on_ostrel_device_added(gateway("OS1", "10.0.0.2"));
    EXPECT_EQ(panel.gateway_cards().size(), 1);
    EXPECT_EQ(panel.addresses(), QSet<QString>{"10.0.0.2:10395"});
    EXPECT_EQ(one->address()->text(), QStringLiteral("10.0.0.2:10395"));

    // A device that moves to another gateway leaves the old card.
    panel.on_ostrel_device_added(gateway("OS2", "10.0.0.3"));
    ostrel_card* two = panel.gateway_cards().value("OS2");
    panel.on_device_added(device("D1", "OS2"));
    EXPECT_EQ(items(one->device_list()), QStringList{"0 device"});
    EXPECT_EQ(items(two->device_list()), (QStringList{"1 device", "D1: probe"}));

    // A device that moves from behind a gateway to a direct connection leaves the card.
    panel.on_device_added(device("D1", QString()));
    EXPECT_EQ(items(two->device_list()), QStringList{"0 device"});
    EXPECT_FALSE(panel.device_gateway_map().contains("D1"));

    // Removal: card stays, address freed, devices come back with their own reports.
    panel.on_device_added(device("D2", "OS2"));
    panel.on_ostrel_device_removed("OS2");
    EXPECT_FALSE(two->is_connected());
    EXPECT_FALSE(panel.addresses().contains("10.0.0.3:10395"));
    panel.on_ostrel_device_added(gateway("OS2", "10.0.0.3"));
    EXPECT_TRUE(two->is_connected());
    EXPECT_EQ(panel.gateway_cards().value("OS2"), two);
    EXPECT_EQ(items(two->device_list()), QStringList{"0 device"});
    panel.on_device_added(device("D2", "OS2"));
    panel.on_device_removed("D2");
    EXPECT_EQ(items(two->device_list()), QStringList{"0 device"});
    panel.on_device_removed("NOPE");
    panel.on_ostrel_device_removed("NOPE");

    // The hide switch stores the choice.
    two->hide_switch()->click();
    EXPECT_TRUE(config->ostrel_hidden("OS2"));
}

TEST_F(network_test, scan_status_follows_the_server_configuration) {
    network_panel panel(config.get(), 1000, true, &colours);
    EXPECT_EQ(panel.scan_status()->text(), QStringLiteral("Automatic scan: \u2026"));
    const std::pair<const char*, const char*> cases[] = {
        {"{}", "Automatic scan: OFF"},
        {R"({"service":{"vareknet":{"enable_udp_scan":false}}})", "Automatic scan: OFF"},
        {R"({"service":{"vareknet":{"enable_udp_scan":true}}})", "Automatic scan: ON"},
        {R"({"service":{}})", "Automatic scan: ON"},
    };
    for (const auto& [json, text] : cases) {
        config->on_server_connected(QJsonDocument::fromJson(json).object(), {}, {});
        EXPECT_EQ(panel.scan_status()->text(), QString::fromUtf8(text)) << json;
    }
}

TEST_F(network_test, add_button_without_poller_opens_nothing) {
    network_panel panel(config.get(), 1000, true, &colours);
    panel.add_ostrel_button()->click();
    EXPECT_EQ(panel.findChild<add_ostrel_dialog*>(), nullptr);
}

// A poller stand-in whose command outcomes the test emits.
class fake_poller : public QObject {
    Q_OBJECT
public:
    QStringList sent;
Q_SIGNALS:
    void command_succeeded(QString command);
    void command_failed(QString message);
    void clients_file_noted(sorvik::view::core::clients_file_notice notice);
};

poller_handle fake_handle(fake_poller& p) {
    poller_handle h;
    h.poller = &p;
    h.send_command = [&p](const QString& text) { p.sent << text; };
    h.bind_command_succeeded = [&p](QObject* context, poller_handle::text_fn f) {
        return QObject::connect(&p, &fake_poller::command_succeeded, context, f);
    };
    h.bind_command_failed = [&p](QObject* context, poller_handle::text_fn f) {
        return QObject::connect(&p, &fake_poller::command_failed, context, f);
    };
    h.bind_clients_file_noted = [&p](QObject* context, poller_handle::clients_file_fn f) {
        return QObject::connect(&p, &fake_poller::clients_file_noted, context, f);
    };
    return h;
}

TEST_F(network_test, add_dialog_input_checks) {
    fake_poller p;
    const QSet<QString> present{"192.168.1.100:10395"};
    add_ostrel_dialog dialog(fake_handle(p), &present, &colours);
    EXPECT_FALSE(dialog.connect_button()->isEnabled());
    dialog.host()->setText("   ");
    EXPECT_FALSE(dialog.connect_button()->isEnabled());
    EXPECT_TRUE(dialog.status()->isHidden());
    dialog.host()->setText("  192.168.1.100 ");
    EXPECT_FALSE(dialog.connect_button()->isEnabled());
    EXPECT_EQ(dialog.status()->text(), QStringLiteral("This Ostrel is already connected."));
    dialog.port()->setValue(10396);
    EXPECT_TRUE(dialog.connect_button()->isEnabled());
    EXPECT_TRUE(dialog.status()->isHidden());
    // "host:port" in the Host field is read as both.
    dialog.host()->setText("192.168.1.100:10395");
    EXPECT_FALSE(dialog.connect_button()->isEnabled());
    EXPECT_EQ(dialog.status()->text(), QStringLiteral("This Ostrel is already connected."));
}

// Types into the Port field as a user does, so that the field's own
// correction on leaving it comes into play.
void type_port(add_ostrel_dialog& dialog, const QString& text) {
    auto* edit = dialog.port()->findChild<QLineEdit*>();
    edit->selectAll();
    edit->del();
    for (const QChar c : text) {
        edit->insert(QString(c));
        Q_EMIT edit->textEdited(edit->text());
    }
}

struct address_case {
    const char* host;
    const char* port;  // typed into the Port field, or "" to leave it at 10395
    const char* sent;  // the payload asked for, or "" when refused
    const char* problem;
};

TEST_F(network_test, add_dialog_reads_or_refuses_the_address) {
    const address_case cases[] = {
        {"10.1.2.3", "", R"({"host":"10.1.2.3","port":10395})", ""},
        {"127.0.0.1:45000", "", R"({"host":"127.0.0.1","port":45000})", ""},
        {" host.example:2000 ", "", R"({"host":"host.example","port":2000})", ""},
        {"[::1]:45000", "", R"({"host":"::1","port":45000})", ""},
        {"fe80::1", "", R"({"host":"fe80::1","port":10395})", ""},
        {"10.1.2.3", "45001", R"({"host":"10.1.2.3","port":45001})", ""},
        {"10.1.2.3", "1", "", "Port \"1\" is out of range: use a port from 1025 to 65535."},
        // One digit too many: the field keeps the keystroke, so the port is not taken as 7000.
        {"10.1.2.3", "70000", "", "Port \"70000\" is out of range: use a port from 1025 to 65535."},
        {"10.1.2.3", "655350", "", "Port \"655350\" is out of range: use a port from 1025 to 65535."},
        {"127.0.0.1:1", "", "", "Port \"1\" in the Host field is not a port from 1025 to 65535."},
        {"127.0.0.1:abc", "", "", "Port \"abc\" in the Host field is not a port from 1025 to 65535."},
        {"127.0.0.1:", "", "", "Port \"\" in the Host field is not a port from 1025 to 65535."},
        {":45000", "", "", "Enter the host name or address of the Ostrel."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + std::string(" / ") + c.port);
        fake_poller p;
        const QSet<QString> present;
        add_ostrel_dialog dialog(fake_handle(p), &present, &colours);
        dialog.show();
        dialog.host()->setText(QString::fromUtf8(c.host));
        if (*c.port) {
            type_port(dialog, QString::fromUtf8(c.port));
        }
        // Leaving the field puts the previous value back; the refusal stays.
        dialog.host()->setFocus();
        dialog.port()->setFocus();
        dialog.connect_button()->setFocus();
        QApplication::processEvents();
        dialog.on_connect_clicked();  // also what a click would do, were the button enabled
        // The command goes to the poller by a queued call: deliver what is
        // queued for it, so a refusal is seen to have sent nothing.
        QCoreApplication::sendPostedEvents(&p, QEvent::MetaCall);
        if (*c.sent) {
            ASSERT_EQ(p.sent.size(), 1);
            EXPECT_EQ(
                p.sent.first(),
                QStringLiteral(R"({"command":"add_vareknet_client","payload":%1})").arg(QString::fromUtf8(c.sent)));
            EXPECT_TRUE(dialog.is_connecting());
            // The fields show what was asked for.
            EXPECT_EQ(QStringLiteral("%1:%2").arg(dialog.host()->text()).arg(dialog.port()->value()),
                      QJsonDocument::fromJson(QByteArray(c.sent)).object().value("host").toString() + ":" +
                          QString::number(QJsonDocument::fromJson(QByteArray(c.sent)).object().value("port").toInt()));
        } else {
            EXPECT_TRUE(p.sent.isEmpty());
            EXPECT_FALSE(dialog.is_connecting());
            EXPECT_FALSE(dialog.connect_button()->isEnabled());
            EXPECT_FALSE(dialog.status()->isHidden());
            EXPECT_EQ(dialog.status()->text(), QString::fromUtf8(c.problem));
        }
    }
}

// A port typed out of range is refused however it is confirmed (Enter, leaving
// the field, Connect), and the field keeps showing the port the message names:
// it used to fall back to the last good value passed while typing (7000 for
// "70000") and Enter connected to that at once.
TEST_F(network_test, add_dialog_refuses_an_out_of_range_port_however_confirmed) {
    enum class confirm { enter, leave, connect };
    struct port_case {
        const char* typed;
        confirm how;
    };
    const port_case cases[] = {
        {"70000", confirm::enter}, {"99999", confirm::enter},   {"70000", confirm::leave},
        {"99999", confirm::leave}, {"70000", confirm::connect}, {"1", confirm::enter},
    };
    for (const port_case& c : cases) {
        const char* const how[] = {"Enter", "leaving the field", "Connect"};
        SCOPED_TRACE(std::string(c.typed) + ", " + how[static_cast<int>(c.how)]);
        fake_poller p;
        const QSet<QString> present;
        add_ostrel_dialog dialog(fake_handle(p), &present, &colours);
        QSpinBox* port = show_for_port(dialog);
        port->selectAll();
        QTest::keyClicks(port, QString::fromUtf8(c.typed));
        switch (c.how) {
        case confirm::enter: QTest::keyClick(port, Qt::Key_Return); break;
        case confirm::leave:
            QTest::keyClick(port, Qt::Key_Tab);
            dialog.host()->setFocus();  // whichever way the focus goes
            break;
        case confirm::connect:
            QTest::mouseClick(dialog.connect_button(), Qt::LeftButton);
            dialog.on_connect_clicked();  // what a click would do, were the button enabled
            break;
        }
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(&p, QEvent::MetaCall);
        EXPECT_TRUE(p.sent.isEmpty()) << p.sent.join(QLatin1Char(' ')).toStdString();
        EXPECT_FALSE(dialog.is_connecting());
        EXPECT_EQ(port->text(), QString::fromUtf8(c.typed));
        EXPECT_EQ(dialog.status()->text(),
                  QStringLiteral("Port \"%1\" is out of range: use a port from 1025 to 65535.").arg(c.typed));
        EXPECT_FALSE(dialog.status()->isHidden());
        EXPECT_FALSE(dialog.connect_button()->isEnabled());

        // Mended, Enter connects to the port shown.
        port->setFocus();
        port->selectAll();
        QTest::keyClicks(port, QStringLiteral("45000"));
        QTest::keyClick(port, Qt::Key_Return);
        QCoreApplication::sendPostedEvents(&p, QEvent::MetaCall);
        ASSERT_EQ(p.sent.size(), 1);
        EXPECT_EQ(p.sent.first(),
                  QStringLiteral(R"({"command":"add_vareknet_client","payload":{"host":"127.0.0.1","port":45000}})"));
    }
}

// Every key typed into the Port field stays: a text that is no port is kept as
// typed, refused whole with a note that names it, and heard from the field
// itself. A field that dropped the keys it could not use made "20x00" into
// 2000 and connected to it.
TEST_F(network_test, add_dialog_keeps_every_port_as_typed_and_refuses_it_whole) {
    struct port_case {
        const char* typed;
        const char* problem;
    };
    const port_case cases[] = {
        {"20x00", "Port \"20x00\" is not a number: use a port from 1025 to 65535."},
        {"-3", "Port \"-3\" is out of range: use a port from 1025 to 65535."},
        {"1e3", "Port \"1e3\" is not a number: use a port from 1025 to 65535."},
        {"abc", "Port \"abc\" is not a number: use a port from 1025 to 65535."},
        {"4000.5", "Port \"4000.5\" is not a whole number: use a port from 1025 to 65535."},
        {"45000 x", "Port \"45000 x\" is not a number: use a port from 1025 to 65535."},
    };
    for (const port_case& c : cases) {
        for (const bool enter : {true, false}) {
            SCOPED_TRACE(std::string(c.typed) + (enter ? ", Enter" : ", leaving the field"));
            fake_poller p;
            const QSet<QString> present;
            add_ostrel_dialog dialog(fake_handle(p), &present, &colours);
            QSpinBox* port = show_for_port(dialog);
            QTest::keyClick(port, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClicks(port, QString::fromUtf8(c.typed));
            EXPECT_EQ(port->text(), QString::fromUtf8(c.typed)) << "every key stays";
            if (enter) {
                QTest::keyClick(port, Qt::Key_Return);
            } else {
                dialog.host()->setFocus();
            }
            QApplication::processEvents();
            QCoreApplication::sendPostedEvents(&p, QEvent::MetaCall);
            EXPECT_TRUE(p.sent.isEmpty()) << p.sent.join(QLatin1Char(' ')).toStdString();
            EXPECT_EQ(port->text(), QString::fromUtf8(c.typed));
            EXPECT_EQ(dialog.status()->text(), QString::fromUtf8(c.problem));
            EXPECT_FALSE(dialog.status()->isHidden());
            EXPECT_FALSE(dialog.connect_button()->isEnabled());
            EXPECT_EQ(port->accessibleDescription(), QString::fromUtf8(c.problem));
            dialog.on_connect_clicked();  // what a click would do, were the button enabled
            QCoreApplication::sendPostedEvents(&p, QEvent::MetaCall);
            EXPECT_TRUE(p.sent.isEmpty());
        }
    }
    // Under ar_EG the note gives the bounds in the digits the field shows.
    const QLocale before;
    const auto restore = qScopeGuard([&] { QLocale::setDefault(before); });
    QLocale::setDefault(QLocale(QStringLiteral("ar_EG")));
    fake_poller p;
    const QSet<QString> present;
    add_ostrel_dialog dialog(fake_handle(p), &present, &colours);
    dialog.host()->setText(QStringLiteral("127.0.0.1"));
    type_port(dialog, QStringLiteral("\u0667\u0660\u0660\u0660\u0660"));  // 70000
    EXPECT_EQ(dialog.status()->text(),
              QStringLiteral("Port \"\u0667\u0660\u0660\u0660\u0660\" is out of range: use a port from "
                             "\u0661\u0660\u0662\u0665 to \u0666\u0665\u0665\u0663\u0665."));
}

TEST_F(network_test, add_dialog_outcomes) {
    fake_poller p;
    const QSet<QString> present;
    {
        add_ostrel_dialog dialog(fake_handle(p), &present, &colours);
        dialog.host()->setText(" 10.1.2.3 ");
        dialog.connect_button()->click();
        EXPECT_TRUE(dialog.is_connecting());
        EXPECT_FALSE(dialog.host()->isEnabled());
        EXPECT_EQ(dialog.status()->text(), QStringLiteral("Connecting\u2026"));
        ASSERT_TRUE(test::wait_until([&] { return !p.sent.isEmpty(); }));
        EXPECT_EQ(p.sent.first(),
                  QStringLiteral(R"({"command":"add_vareknet_client","payload":{"host":"10.1.2.3","port":10395}})"));
        Q_EMIT p.command_succeeded("set_user_calibration");      // another command's success
        Q_EMIT p.command_failed("unknown command: set_zam_kz");  // names another command
        // Failures only another command can give.
        Q_EMIT p.command_failed("'ppm' must be between 0 and 220000");
        Q_EMIT p.command_failed("device(G00001) does not support asc");
        Q_EMIT p.command_failed("unable to find serial(G00001)");
        Q_EMIT p.command_failed("missing or invalid 'enabled' field");
        EXPECT_TRUE(dialog.is_connecting());
        Q_EMIT p.command_failed("Unable to connect to Vareknet host");
        EXPECT_FALSE(dialog.is_connecting());
        // The poller's text is the reason inside the dialog's own message.
        const QString failed =
            QStringLiteral("Could not add the Ostrel at 10.1.2.3:10395: Unable to connect to Vareknet host");
        EXPECT_EQ(dialog.status()->text(), failed);
        EXPECT_TRUE(dialog.connect_button()->isEnabled());
        Q_EMIT p.command_failed("late");  // no request in flight: nothing
        EXPECT_EQ(dialog.status()->text(), failed);

        dialog.connect_button()->click();
        Q_EMIT p.command_succeeded("add_vareknet_client");
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }
    {
        // No answer at all: the wait ends.
        add_ostrel_dialog dialog(fake_handle(p), &present, &colours);
        dialog.set_answer_timeout(50);
        dialog.host()->setText("10.1.2.3");
        dialog.connect_button()->click();
        ASSERT_TRUE(test::wait_until([&] { return !dialog.is_connecting(); }));
        EXPECT_EQ(dialog.status()->text(),
                  QStringLiteral("No answer from the data source about the Ostrel at 10.1.2.3:10395."));
        EXPECT_TRUE(dialog.host()->isEnabled());
    }
}

// An Ostrel that connects while its address cannot be kept for the next start:
// the dialog stays, says so and why, and offers only Close. A note for another
// address changes nothing.
TEST_F(network_test, add_dialog_says_when_the_ostrel_is_connected_but_not_kept) {
    using sorvik::view::core::clients_file_notice;
    fake_poller p;
    const QSet<QString> present;
    add_ostrel_dialog dialog(fake_handle(p), &present, &colours);
    dialog.show();
    dialog.host()->setText("10.1.2.3");
    dialog.connect_button()->click();
    clients_file_notice other;
    other.what = clients_file_notice::kind::not_kept;
    other.address = QStringLiteral("10.9.9.9:10395");
    other.reason = QStringLiteral("elsewhere");
    Q_EMIT p.clients_file_noted(other);
    clients_file_notice notice = other;
    notice.address = QStringLiteral("10.1.2.3:10395");
    notice.reason = QStringLiteral(
        "the clients file sorvik-vareknet-clients-config.json cannot be read (it ends "
        "inside a value)");
    Q_EMIT p.clients_file_noted(notice);
    Q_EMIT p.command_succeeded("add_vareknet_client");
    EXPECT_FALSE(dialog.is_connecting());
    EXPECT_TRUE(dialog.isVisible()) << "not closed as if all were well";
    EXPECT_EQ(dialog.result(), 0);
    EXPECT_EQ(dialog.status()->text(),
              QStringLiteral("The Ostrel at 10.1.2.3:10395 is connected for this run, but could not be kept for the "
                             "next start: the clients file sorvik-vareknet-clients-config.json cannot be read (it "
                             "ends inside a value)."));
    EXPECT_TRUE(dialog.connect_button()->isHidden());
    EXPECT_FALSE(dialog.host()->isEnabled());
    QApplication::processEvents();
    EXPECT_GE(dialog.status()->height(), dialog.status()->heightForWidth(dialog.status()->width()))
        << "the note shows whole";
    EXPECT_EQ(dialog.cancel_button()->text(), QStringLiteral("Close"));
    dialog.cancel_button()->click();
    EXPECT_EQ(dialog.result(), QDialog::Rejected);

    // The next dialog, whose Ostrel is kept, closes on success as ever.
    add_ostrel_dialog next(fake_handle(p), &present, &colours);
    next.show();
    next.host()->setText("10.9.9.9");
    next.connect_button()->click();
    Q_EMIT p.command_succeeded("add_vareknet_client");
    EXPECT_EQ(next.result(), QDialog::Accepted);
}

TEST_F(network_test, add_dialog_ignores_answers_to_attempts_that_timed_out) {
    fake_poller p;
    const QSet<QString> present;
    add_ostrel_dialog dialog(fake_handle(p), &present, &colours);
    dialog.set_answer_timeout(50);
    dialog.host()->setText("10.0.0.1");
    dialog.connect_button()->click();
    ASSERT_TRUE(test::wait_until([&] { return !dialog.is_connecting(); }));
    EXPECT_EQ(dialog.owed_answers(), 1);
    const QString timed_out = dialog.status()->text();

    // A late failure of that attempt changes nothing.
    Q_EMIT p.command_failed("Unable to connect to Vareknet host");
    EXPECT_EQ(dialog.status()->text(), timed_out);
    EXPECT_EQ(dialog.owed_answers(), 0);

    // Times out again, then a retry to another host goes out: the first
    // answer after it is the earlier attempt's, not the retry's.
    dialog.connect_button()->click();
    ASSERT_TRUE(test::wait_until([&] { return !dialog.is_connecting(); }));
    dialog.set_answer_timeout(100000);
    dialog.host()->setText("10.0.0.2");
    dialog.connect_button()->click();
    ASSERT_TRUE(dialog.is_connecting());
    Q_EMIT p.command_succeeded("add_vareknet_client");  // late: for 10.0.0.1
    EXPECT_TRUE(dialog.is_connecting());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    Q_EMIT p.command_failed("host unreachable");  // the retry's own answer
    EXPECT_FALSE(dialog.is_connecting());
    EXPECT_EQ(dialog.status()->text(), QStringLiteral("Could not add the Ostrel at 10.0.0.2:10395: host unreachable"));
}

TEST_F(network_test, hub_and_service_text_is_shown_literally) {
    // How QLabel decides: plain format, or automatic format on text that does not look like markup.
    const auto shows_literally = [](const QLabel* label) {
        return label->textFormat() == Qt::PlainText ||
               (label->textFormat() == Qt::AutoText && !Qt::mightBeRichText(label->text()));
    };
    fake_poller p;
    const QSet<QString> present;
    add_ostrel_dialog dialog(fake_handle(p), &present, &colours);
    dialog.host()->setText("10.1.2.3");
    dialog.connect_button()->click();
    const QString markup = QStringLiteral("<b>refused</b><img src=x>");
    Q_EMIT p.command_failed(markup);
    EXPECT_EQ(dialog.status()->text(), QStringLiteral("Could not add the Ostrel at 10.1.2.3:10395: ") + markup);
    EXPECT_TRUE(shows_literally(dialog.status()));

    ostrel_card card(gateway("OS1", "<i>host</i>"), 1000, config.get(), &colours);
    EXPECT_EQ(card.address()->text(), QStringLiteral("<i>host</i>:10395"));
    EXPECT_TRUE(shows_literally(card.address()));
    // A link-local address with its zone index keeps its percent sign and number.
    card.update_gateway(gateway("OS1", "fe80::1%2"));
    EXPECT_EQ(card.address()->text(), QStringLiteral("fe80::1%2:10395"));
    const ostrel_card zoned(gateway("OS2", "fe80::1%1"), 1000, config.get(), &colours);
    EXPECT_EQ(zoned.address()->text(), QStringLiteral("fe80::1%1:10395"));
}

// --- The whole tab against stand-in hubs, direct mode ---------------------------

namespace hubs = sorvik::vareknet::testing;

hubs::sensor remote_sensor(const std::string& serial) {
    hubs::sensor s;
    s.serial = serial;
    s.name = "remote";
    s.chip_ids = {52};
    s.readings = {hubs::reading::of_float(0x01, 21.5f)};
    return s;
}

TEST_F(network_test, tab_against_two_hubs_in_direct_mode) {
    sorvik::view::core::testing::direct_options options;
    options.sim_enable = false;
    options.reconnect_backoff_max = 500;
    auto poller = sorvik::view::core::testing::make_direct_poller(options);
    const poller_handle handle(poller.get());
    network_panel panel(config.get(), 1000, true, &colours);
    panel.connect_poller(handle);
    ASSERT_TRUE(poller->start());

    hubs::hub_options first_options;
    first_options.serial = "HUB0001";
    hubs::hub first(first_options);
    first.plug(remote_sensor("VK00001"));
    hubs::hub_options second_options;
    second_options.serial = "HUB0002";
    auto second = std::make_unique<hubs::hub>(second_options);

    // Add the first hub through the dialog.
    panel.add_ostrel_button()->click();
    auto* dialog = panel.findChild<add_ostrel_dialog*>();
    ASSERT_NE(dialog, nullptr);
    dialog->host()->setText(QString::fromStdString(first.host()));
    dialog->port()->setValue(first.port());
    QSignalSpy accepted(dialog, &QDialog::accepted);
    dialog->connect_button()->click();
    ASSERT_TRUE(test::wait_until([&] { return accepted.size() > 0; }, 30000));

    const QString first_address = QStringLiteral("127.0.0.1:%1").arg(first.port());
    ASSERT_TRUE(test::wait_until(
        [&] {
            auto* card = panel.gateway_cards().value("HUB0001");
            return card && card->device_list()->count() == 2;
        },
        30000));
    EXPECT_TRUE(panel.addresses().contains(first_address));
    ostrel_card* one = panel.gateway_cards().value("HUB0001");
    EXPECT_TRUE(items(one->device_list()).at(1).startsWith("VK00001: "));

    // The same address again is refused by the dialog.
    {
        add_ostrel_dialog again(handle, &panel.addresses(), &colours);
        again.host()->setText("127.0.0.1");
        again.port()->setValue(first.port());
        EXPECT_FALSE(again.connect_button()->isEnabled());
    }

    // The second hub, added by address through the handle.
    QMetaObject::invokeMethod(poller.get(), [&] {
        handle.send_command(
            QStringLiteral(R"({"command":"add_vareknet_client","payload":{"host":"127.0.0.1","port":%1}})")
                .arg(second->port()));
    });
    ASSERT_TRUE(test::wait_until([&] { return panel.gateway_cards().contains("HUB0002"); }, 30000));
    ostrel_card* two = panel.gateway_cards().value("HUB0002");

    // The device moves from the first hub to the second.
    first.unplug("VK00001");
    second->plug(remote_sensor("VK00001"));
    EXPECT_TRUE(test::wait_until(
        [&] { return items(one->device_list()) == QStringList{"0 device"} && two->device_list()->count() == 2; },
        30000))
        << items(one->device_list()).join('|').toStdString() << " / "
        << items(two->device_list()).join('|').toStdString();

    // The second hub goes away: its card stays, disconnected, and its address is free again.
    const QString second_address = QStringLiteral("127.0.0.1:%1").arg(second->port());
    second.reset();
    EXPECT_TRUE(test::wait_until([&] { return !two->is_connected(); }, 30000));
    EXPECT_FALSE(panel.addresses().contains(second_address));
    EXPECT_EQ(items(two->device_list()), QStringList{"Disconnected"});

    // The first hub drops its connection and is reached again.
    first.close_sessions();
    EXPECT_TRUE(test::wait_until([&] { return !one->is_connected(); }, 30000));
    EXPECT_TRUE(test::wait_until([&] { return one->is_connected(); }, 30000));
    EXPECT_EQ(panel.gateway_cards().size(), 2);
}

// The Port field as a user types into it, in one dialog opened from the tab of
// a running direct poller: 70000 + Enter, then the field cleared + Enter (and
// Tab, and a click on Connect), then "abc" + Enter. None of them may ask for a
// client or save one; the field used to fall back to the last good value it
// passed (7000, or the default 10395) and Enter connected to that. A port
// typed in full afterwards is the only client asked for and saved, which also
// shows that nothing earlier was still on its way.
TEST_F(network_test, add_dialog_acts_only_on_a_port_the_field_shows) {
    sorvik::view::core::testing::direct_options options;
    options.sim_enable = false;
    options.clients_file = "port-field-clients.json";
    auto poller = sorvik::view::core::testing::make_direct_poller(options);
    const std::filesystem::path clients_file = sorvik::common::config::folder(false) / options.clients_file;
    std::filesystem::remove(clients_file);

    std::mutex sent_mutex;
    QStringList sent;
    poller_handle handle(poller.get());
    const auto forward = handle.send_command;
    handle.send_command = [&, forward](const QString& text) {
        {
            std::lock_guard<std::mutex> lock(sent_mutex);
            sent << text;
        }
        forward(text);
    };
    const auto sent_so_far = [&] {
        std::lock_guard<std::mutex> lock(sent_mutex);
        return sent;
    };
    network_panel panel(config.get(), 1000, true, &colours);
    panel.connect_poller(handle);
    ASSERT_TRUE(poller->start());
    panel.show();

    panel.add_ostrel_button()->click();
    auto* dialog = panel.findChild<add_ostrel_dialog*>();
    ASSERT_NE(dialog, nullptr);
    QApplication::setActiveWindow(dialog);
    QSpinBox* port = dialog->port();
    auto* port_edit = port->findChild<QLineEdit*>();
    QTest::keyClicks(dialog->host(), QStringLiteral("127.0.0.1"));

    const auto refused = [&](const char* step, const QString& shown, const QString& message) {
        SCOPED_TRACE(step);
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(poller.get(), QEvent::MetaCall);
        EXPECT_TRUE(sent_so_far().isEmpty()) << sent_so_far().join(QLatin1Char(' ')).toStdString();
        EXPECT_FALSE(dialog->is_connecting());
        EXPECT_EQ(port_edit->text(), shown);
        EXPECT_EQ(dialog->status()->text(), message);
        EXPECT_FALSE(dialog->status()->isHidden());
        EXPECT_FALSE(dialog->connect_button()->isEnabled());
        EXPECT_TRUE(dialog->isVisible());
    };
    const QString out_of_range = QStringLiteral("Port \"70000\" is out of range: use a port from 1025 to 65535.");
    const QString empty = QStringLiteral("Enter a port from 1025 to 65535.");

    port->setFocus();
    QTest::keyClick(port, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(port, QStringLiteral("70000"));
    QTest::keyClick(port, Qt::Key_Return);
    refused("70000 + Enter", QStringLiteral("70000"), out_of_range);

    QTest::keyClick(port, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(port, Qt::Key_Backspace);
    ASSERT_TRUE(port_edit->text().isEmpty());
    QTest::keyClick(port, Qt::Key_Return);
    refused("cleared + Enter", QString(), empty);
    QTest::keyClick(port, Qt::Key_Tab);
    dialog->host()->setFocus();  // whichever way the focus went
    refused("cleared + Tab", QString(), empty);
    QTest::mouseClick(dialog->connect_button(), Qt::LeftButton);
    refused("cleared + Connect", QString(), empty);

    port->setFocus();
    QTest::keyClicks(port, QStringLiteral("abc"));
    QTest::keyClick(port, Qt::Key_Return);
    const QString not_a_number = QStringLiteral("Port \"abc\" is not a number: use a port from 1025 to 65535.");
    refused("abc + Enter", QStringLiteral("abc"), not_a_number);
    QTest::keyClick(dialog->host(), Qt::Key_Return);
    refused("Enter in Host", QStringLiteral("abc"), not_a_number);
    QTest::keyClick(port, Qt::Key_A, Qt::ControlModifier);

    // A port typed in full is the one asked for, and the only one saved.
    hubs::hub_options hub_options;
    hub_options.serial = "HUB0003";
    hubs::hub hub(hub_options);
    port->setFocus();
    QTest::keyClicks(port, QString::number(hub.port()));
    QSignalSpy accepted(dialog, &QDialog::accepted);
    QTest::keyClick(port, Qt::Key_Return);
    ASSERT_TRUE(test::wait_until([&] { return accepted.size() > 0; }, 30000));
    EXPECT_EQ(
        sent_so_far(),
        QStringList{QStringLiteral(R"({"command":"add_vareknet_client","payload":{"host":"127.0.0.1","port":%1}})")
                        .arg(hub.port())});
    nlohmann::json saved;
    ASSERT_TRUE(test::wait_until(
        [&] {
            std::ifstream in(clients_file);
            saved = nlohmann::json::parse(in, nullptr, false);
            return saved.is_object() && saved.contains("vareknet") && !saved["vareknet"]["clients"].empty();
        },
        30000));
    ASSERT_EQ(saved["vareknet"]["clients"].size(), 1u) << saved.dump();
    const auto& entry = saved["vareknet"]["clients"].begin().value();
    EXPECT_EQ(entry.value("host", std::string()), "127.0.0.1");
    EXPECT_EQ(entry.value("port", 0), hub.port());
}

// The same tab in service mode, against the loopback stand-in of the service.
TEST_F(network_test, tab_against_the_test_service) {
    sorvik::view::testing::test_service service;
    service.set_greeting(sorvik::view::testing::test_service::load_fixture(QStringLiteral("gateway.json")));
    ASSERT_TRUE(service.listen());
    sorvik::view::core::service_device_poller poller(service.ws_url(), 33, 300, 200);
    const poller_handle handle(&poller);
    network_panel panel(config.get(), 1000, true, &colours);
    panel.connect_poller(handle);
    poller.start();

    ASSERT_TRUE(test::wait_until([&] { return panel.gateway_cards().contains("OST0042"); }, 20000));
    ostrel_card* card = panel.gateway_cards().value("OST0042");
    EXPECT_TRUE(panel.addresses().contains("127.0.0.1:10395"));

    // The service answers the request: accepted.
    auto connect_to = [&](const QString& host) {
        auto* dialog = new add_ostrel_dialog(handle, &panel.addresses(), &colours, &panel);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->host()->setText(host);
        dialog->connect_button()->click();
        return QPointer<add_ostrel_dialog>(dialog);
    };
    auto ok = connect_to("10.9.8.7");
    QSignalSpy accepted(ok.data(), &QDialog::accepted);
    ASSERT_TRUE(test::wait_until([&] { return accepted.size() > 0; }, 20000));
    EXPECT_TRUE(service.received_commands().last().contains("\"add_vareknet_client\""));

    // The service refuses: the dialog shows its message and stays open.
    service.set_reply(true, false, QStringLiteral("host unreachable"));
    auto refused = connect_to("10.9.8.6");
    ASSERT_TRUE(test::wait_until([&] { return refused && !refused->is_connecting(); }, 20000));
    EXPECT_EQ(refused->status()->text(),
              QStringLiteral("Could not add the Ostrel at 10.9.8.6:10395: host unreachable"));

    // The gateway leaves.
    service.send_json(sorvik::view::testing::test_service::load_fixture(QStringLiteral("gateway_remove.json")).first());
    EXPECT_TRUE(test::wait_until([&] { return !card->is_connected(); }, 20000));
    EXPECT_FALSE(panel.addresses().contains("127.0.0.1:10395"));

    // The connection is down: the request fails (at once, or when the bounded
    // wait ends if it went out just before the socket noticed) instead of
    // waiting forever.
    service.set_refuse(true);
    service.close_clients();
    refused->set_answer_timeout(2000);
    refused->connect_button()->click();
    EXPECT_TRUE(test::wait_until([&] { return !refused->is_connecting(); }, 20000));
    EXPECT_TRUE(refused->status()->text().startsWith("Could not add the Ostrel at 10.9.8.6:10395: ") ||
                refused->status()->text().startsWith("No answer from the data source"))
        << refused->status()->text().toStdString();
}

}  // namespace

#include "test_network_panel.moc"
