/*
 * Shows one gateway as a group box with its status, address, device list, a show/hide switch and a
 * button for its web page. The owner drives it through update_gateway, set_disconnected,
 * add_device and remove_device, which change the stored state and then have rebuild_list
 * regenerate the combo box from it. Devices that leave are only flagged as not present, so one
 * that returns gets its former place in the list. The hide choice is not stored here: the switch
 * reports it through hidden_toggled, and the owner puts it back with set_hidden.
 */
#include "sorvik/view/ui/ostrel_card.hpp"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QToolButton>

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/network_links.hpp"
#include "sorvik/view/ui/shared_icon.hpp"
#include "sorvik/view/ui/toggle_switch.hpp"

namespace sorvik::view::ui {

ostrel_card::ostrel_card(const core::ostrel_device_info& info, int admin_reenable_delay_ms, core::app_config* config_,
                         const core::theme* theme_, QWidget* parent)
    : QGroupBox(parent), serial(info.serial), host(info.host), port(info.port), config(config_), theme(theme_) {
    setObjectName(QStringLiteral("source"));
    setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Minimum);
    apply_style();
    if (config) {
        // The colours are fixed inside the style sheet text, so it has to be built again when the
        // mode changes.
        connect(config, &core::app_config::dark_mode_changed, this, [this](bool) { apply_style(); });
    }
    setTitle(serial + QStringLiteral(" : Ostrel"));

    auto* grid = new QGridLayout(this);
    grid->setVerticalSpacing(1);
    grid->setHorizontalSpacing(10);
    grid->setColumnStretch(2, 1);

    status_label = new QLabel(this);
    status_label->setFixedSize(32, 32);
    grid->addWidget(status_label, 0, 0, 2, 1, Qt::AlignCenter);
    // Needs status_label, just as rebuild_list at the end needs device_combo; neither call can
    // move above the widget it fills.
    show_status();

    address_label = new QLabel(QStringLiteral("%1:%2").arg(host, QString::number(port)), this);
    // The host text comes from outside, and plain format keeps something like <i>host</i> from
    // being rendered as markup.
    address_label->setTextFormat(Qt::PlainText);
    address_label->setStyleSheet(QStringLiteral("font-weight: normal; font-size: 11px;"));
    address_label->setForegroundRole(QPalette::PlaceholderText);
    grid->addWidget(address_label, 0, 1);

    device_combo = new QComboBox(this);
    device_combo->setFixedWidth(150);
    // Named by what it lists, not by the count it shows.
    device_combo->setAccessibleName(tr("%1 devices").arg(serial));
    grid->addWidget(device_combo, 1, 1);
    // The first row is the summary, so the list is for reading only and jumps back to it after a
    // choice. activated is emitted for user choices only, so setting the index here does not call
    // this again.
    connect(device_combo, &QComboBox::activated, this, [this](int) { device_combo->setCurrentIndex(0); });

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    switch_ = new toggle_switch(theme, this);
    switch_->setToolTip(tr("Hide this Ostrel's devices"));
    switch_->setAccessibleName(tr("%1 Show devices").arg(serial));
    // The switch is on when devices are shown, the opposite of what the signal carries: checked
    // true is sent as hidden false.
    connect(switch_, &toggle_switch::toggled, this, [this](bool checked) { Q_EMIT hidden_toggled(serial, !checked); });
    buttons->addWidget(switch_);
    admin_button = new QToolButton(this);
    admin_button->setIcon(shared_icon(QStringLiteral(":/assets/svg/icon_configuration.svg")));
    admin_button->setIconSize(QSize(24, 24));
    admin_button->setToolTip(tr("Open web interface"));
    admin_button->setAccessibleName(tr("%1 Open web interface").arg(serial));
    admin_button->setAutoRaise(true);
    admin_button->setFixedSize(32, 32);
    buttons->addWidget(admin_button);
    grid->addLayout(buttons, 0, 3, 2, 1, Qt::AlignCenter);

    // Together with on_admin_clicked this keeps quick repeated clicks from opening several pages:
    // with a delay of 2000 the button returns after two seconds.
    reenable_timer.setSingleShot(true);
    reenable_timer.setInterval(admin_reenable_delay_ms);
    connect(&reenable_timer, &QTimer::timeout, this, [this] { admin_button->setEnabled(true); });
    connect(admin_button, &QToolButton::clicked, this, &ostrel_card::on_admin_clicked);

    rebuild_list();
}

void ostrel_card::apply_style() {
    const bool dark = config && config->dark_mode();
    const QPalette palette = theme ? (dark ? theme->dark_palette() : theme->light_palette()) : this->palette();
    const QColor background = theme ? theme->card_accent_bg(palette) : palette.color(QPalette::Window);
    setStyleSheet(QStringLiteral("QGroupBox { border: 2px solid %1; border-radius: 5px; margin-top: 7px; "
                                 "font-weight: bold; font-size: 14px; background-color: %2; }"
                                 "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top center; "
                                 "padding: 1px 3px; }")
                      .arg(core::theme::accent().name(), background.name()));
}

void ostrel_card::show_status() {
    const QIcon icon(connected ? QStringLiteral(":/assets/svg/icon_connected.svg")
                               : QStringLiteral(":/assets/svg/icon_delete.svg"));
    status_label->setPixmap(icon.pixmap(32, 32, QIcon::Normal, QIcon::Off));
    status_label->setToolTip(connected ? tr("Connected") : tr("Disconnected"));
}

// Also marks the card connected again. Device flags are left alone, so after a disconnect the list
// starts at "0 device" and fills as the devices are reported.
void ostrel_card::update_gateway(const core::ostrel_device_info& info) {
    host = info.host;
    port = info.port;
    address_label->setText(QStringLiteral("%1:%2").arg(host, QString::number(port)));
    connected = true;
    show_status();
    rebuild_list();
}

void ostrel_card::set_disconnected() {
    connected = false;
    show_status();
    // The flags are cleared so that devices from before the disconnect do not reappear on
    // reconnection without a report of their own.
    for (auto& entry : devices) {
        entry.present = false;
    }
    rebuild_list();
}

// A serial already in the list is updated in place, so reporting A1 as alpha and then as alpha2
// leaves one row with the new product.
void ostrel_card::add_device(const core::device_info& info) {
    for (auto& entry : devices) {
        if (entry.serial == info.serial) {
            entry.product = info.product;
            entry.present = true;
            rebuild_list();
            return;
        }
    }
    devices.append({info.serial, info.product, true});
    rebuild_list();
}

void ostrel_card::remove_device(const QString& device_serial) {
    for (auto& entry : devices) {
        // An unknown device or one already absent changes nothing and causes no rebuild.
        if (entry.serial == device_serial && entry.present) {
            entry.present = false;
            rebuild_list();
            return;
        }
    }
}

void ostrel_card::set_hidden(bool hidden) {
    // Without the block, putting back a stored choice would emit hidden_toggled as if the user had
    // clicked. The earlier blocking state is restored, not simply switched off.
    const bool blocked = switch_->blockSignals(true);
    switch_->setChecked(!hidden);
    switch_->blockSignals(blocked);
}

// The first row is the summary and the present devices follow. With A1 and B2 present it reads "2
// devices" and two rows come after it; counts of 0 and 1 both take the singular.
void ostrel_card::rebuild_list() {
    int n = 0;
    for (const auto& entry : devices) {
        n += entry.present ? 1 : 0;
    }
    device_combo->clear();
    // A hub that is gone says so where its device count would be.
    device_combo->addItem(connected ? QStringLiteral("%1 %2").arg(n).arg(n < 2 ? tr("device") : tr("devices"))
                                    : tr("Disconnected"));
    for (const auto& entry : devices) {
        if (entry.present) {
            device_combo->addItem(entry.serial + QStringLiteral(": ") + entry.product);
        }
    }
    device_combo->setCurrentIndex(0);
}

void ostrel_card::on_admin_clicked() {
    admin_button->setEnabled(false);
    reenable_timer.start();
    open_url(gateway_web_url(host));
}

}  // namespace sorvik::view::ui
