/*
 * Holds what one gateway's card shows. Gateway and device changes come in as direct calls, and a
 * change of the hide switch goes out as a signal. Serial, host and port are the card's own copies,
 * while config and theme are plain pointers that nothing here keeps alive.
 */
#pragma once
// One Ostrel gateway in the Network tab: serial, address, connection state,
// the devices reached through it, a switch that hides them and a button that
// opens its web interface.

#include <QGroupBox>
#include <QList>
#include <QString>
#include <QTimer>

#include "sorvik/view/core/records.hpp"

class QComboBox;
class QLabel;
class QToolButton;

namespace sorvik::view::core {
class app_config;
class theme;
}  // namespace sorvik::view::core

namespace sorvik::view::ui {

class toggle_switch;

class ostrel_card : public QGroupBox {
    Q_OBJECT

public:
    struct device_entry {
        QString serial;
        QString product;
        bool present = false;
    };

    ostrel_card(const core::ostrel_device_info& info, int admin_reenable_delay_ms, core::app_config* config,
                const core::theme* theme, QWidget* parent = nullptr);

    void update_gateway(const core::ostrel_device_info& info);
    void set_disconnected();
    void add_device(const core::device_info& info);
    void remove_device(const QString& serial);
    void set_hidden(bool hidden);

    const QString& gateway_serial() const { return serial; }
    bool is_connected() const { return connected; }
    const QList<device_entry>& entries() const { return devices; }
    QComboBox* device_list() const { return device_combo; }
    QLabel* address() const { return address_label; }
    QLabel* status_icon() const { return status_label; }
    toggle_switch* hide_switch() const { return switch_; }
    QToolButton* web_button() const { return admin_button; }

Q_SIGNALS:
    // Carries the serial so that one receiver can serve several cards without asking which one
    // sent it.
    void hidden_toggled(const QString& serial, bool hidden);

public Q_SLOTS:
    void on_admin_clicked();

private:
    void apply_style();
    void show_status();
    void rebuild_list();

    QString serial;
    QString host;
    int port = 0;
    bool connected = true;
    // Handed out by reference through entries(): adding or removing an entry can invalidate
    // iterators and element references taken from it.
    QList<device_entry> devices;
    core::app_config* config;
    const core::theme* theme;
    QLabel* status_label = nullptr;
    QLabel* address_label = nullptr;
    QComboBox* device_combo = nullptr;
    // The trailing underscore is needed because switch is a C++ keyword.
    toggle_switch* switch_ = nullptr;
    QToolButton* admin_button = nullptr;
    // Held by value, so it is destroyed with the card and a pending timeout cannot fire after the
    // card is gone.
    QTimer reenable_timer;
};

}  // namespace sorvik::view::ui
