/*
 * Turns arrival and removal reports for gateways and devices, received through slots, into cards
 * and lookup tables held by the panel. A removal report carries only a serial, so whatever belongs
 * to it has to be found in state kept from earlier reports. The accessors for that state return
 * references to the live containers, not snapshots.
 */
#pragma once
// The Network tab: the automatic scan state, adding an Ostrel gateway by
// address, the binary log conversion, and one card per gateway with the
// devices reached through it.

#include <QMap>
#include <QSet>
#include <QString>
#include <QWidget>

#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/core/records.hpp"

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace sorvik::view::core {
class app_config;
class theme;
}  // namespace sorvik::view::core

namespace sorvik::view::ui {

class ostrel_card;

class network_panel : public QWidget {
    Q_OBJECT

public:
    network_panel(core::app_config* config, int admin_reenable_delay_ms, bool write_bom, const core::theme* theme,
                  QWidget* parent = nullptr);
    ~network_panel() override;

    void connect_poller(const core::poller_handle& handle);

    const QSet<QString>& addresses() const { return known_addresses; }
    const QMap<QString, ostrel_card*>& gateway_cards() const { return cards; }
    const QMap<QString, QString>& device_gateway_map() const { return device_gateways; }
    const QMap<QString, core::device_info>& pending() const { return pending_devices; }
    QLabel* scan_status() const { return scan_status_label; }
    QPushButton* add_ostrel_button() const { return add_button; }
    QPushButton* convert_log_button() const { return convert_button; }
    QWidget* device_container() const { return container; }

public Q_SLOTS:
    void on_ostrel_device_added(const core::ostrel_device_info& info);
    void on_ostrel_device_removed(const QString& serial);
    void on_device_added(const core::device_info& info);
    void on_device_removed(const QString& serial);
    void on_add_ostrel_clicked();
    void on_server_info_changed();

protected:
    void changeEvent(QEvent* event) override;

private:
    void apply_scroll_style();

    core::app_config* config;
    int admin_reenable_delay_ms;
    // run_log_conversion passes this on only when it first makes the panel's dialog; a dialog
    // already built keeps the value it got.
    bool write_bom;
    const core::theme* theme;
    core::poller_handle handle;
    QSet<QString> known_addresses;
    QMap<QString, QString> gateway_addresses;
    // Plain pointers: deleting a card does not clear its entry, so the two must go together.
    QMap<QString, ostrel_card*> cards;
    QMap<QString, QString> device_gateways;
    QMap<QString, core::device_info> pending_devices;
    QLabel* scan_status_label = nullptr;
    QPushButton* add_button = nullptr;
    QPushButton* convert_button = nullptr;
    QScrollArea* scroll = nullptr;
    QWidget* container = nullptr;
    QVBoxLayout* container_layout = nullptr;
};

}  // namespace sorvik::view::ui
