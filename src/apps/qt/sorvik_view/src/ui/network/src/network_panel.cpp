/*
 * Builds the tab that lists gateways as cards and keeps the bookkeeping behind them. Reports enter
 * through the callbacks bound in connect_poller: a gateway report creates or refreshes a card, and
 * a device report goes to the card of its gateway or waits in pending_devices until that card
 * exists. device_gateways remembers which card lists a device, so a later move or removal finds
 * the right one. Cards stay in the map after their gateway has gone and are reused when the same
 * serial returns. known_addresses holds the "host:port" texts of connected gateways and is lent to
 * the add dialog.
 */
#include "sorvik/view/ui/network_panel.hpp"

#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/add_ostrel_dialog.hpp"
#include "sorvik/view/ui/network_links.hpp"
#include "sorvik/view/ui/ostrel_card.hpp"
#include "sorvik/view/ui/titled_box.hpp"

namespace sorvik::view::ui {

namespace {

// The bold tags make QLabel treat the text as rich text, so a title containing < or & would be
// read as markup; the titles passed here are fixed, translated ones.
QLabel* header_label(const QString& title, Qt::Alignment alignment) {
    auto* label = new QLabel;
    label->setText(QStringLiteral("<b>%1</b>").arg(title));
    label->setObjectName(QStringLiteral("source_head"));
    label->setAlignment(alignment);
    return label;
}

QString address_text(const QString& host, int port) { return QStringLiteral("%1:%2").arg(host, QString::number(port)); }

QLabel* note_label(const QString& text) {
    auto* label = new QLabel(text);
    label->setStyleSheet(QStringLiteral("font-weight: normal; font-size: 11px;"));
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

}  // namespace

// theme_ must not be null, since the boxes are built from *theme. The panel goes on using theme_
// and config_ in later slots and hands them to the cards, so both have to outlive it.
network_panel::network_panel(core::app_config* config_, int admin_reenable_delay_ms_, bool write_bom_,
                             const core::theme* theme_, QWidget* parent)
    : QWidget(parent),
      config(config_),
      admin_reenable_delay_ms(admin_reenable_delay_ms_),
      write_bom(write_bom_),
      theme(theme_) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(16);

    auto* column = new QWidget(this);
    column->setFixedWidth(220);
    auto* column_layout = new QVBoxLayout(column);
    column_layout->setContentsMargins(0, 0, 0, 0);
    column_layout->setSpacing(10);

    // Each box is made in place before it is filled: moving a built box under
    // another parent restyles and re-polishes all of it.
    auto make_box = [&](const QString& title, QSizePolicy::Policy horizontal, int spacing,
                        const QList<QWidget*>& widgets) {
        auto* box = add_titled_box(column, title, *theme, config);
        // The box returned sits inside a wrapper, and it is the wrapper, its parent, that belongs
        // in the column layout.
        column_layout->addWidget(box->parentWidget());
        box->setObjectName(QStringLiteral("source"));
        box->setSizePolicy(horizontal, QSizePolicy::Fixed);
        auto* grid = new QGridLayout(box);
        grid->setHorizontalSpacing(10);
        grid->setVerticalSpacing(spacing);
        for (int i = 0; i < widgets.size(); ++i) {
            // One widget per row, in list order. The layout also gives the widgets their parent,
            // which is how the labels and buttons made without one come to be owned.
            grid->addWidget(widgets.at(i), i, 0);
        }
    };

    scan_status_label = new QLabel(tr("Automatic scan: \u2026"));
    scan_status_label->setStyleSheet(QStringLiteral("font-weight: normal;"));
    scan_status_label->setForegroundRole(QPalette::PlaceholderText);
    scan_status_label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    make_box(tr("Ostrel Scan"), QSizePolicy::Preferred, 1,
             {header_label(tr("Status"), Qt::AlignLeft | Qt::AlignVCenter), scan_status_label});

    add_button = new QPushButton(tr("Add Ostrel\u2026"));
    add_button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    make_box(tr("Add Ostrel"), QSizePolicy::Minimum, 4,
             {header_label(tr("Manual Connection"), Qt::AlignLeft | Qt::AlignVCenter),
              note_label(tr("Connect to a Ostrel by entering\nits address and port manually.")), add_button});

    convert_button = new QPushButton(tr("Convert Log\u2026"));
    convert_button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    make_box(tr("Binary Log"), QSizePolicy::Minimum, 4,
             {header_label(tr("Convert a Binary Log"), Qt::AlignLeft | Qt::AlignVCenter),
              note_label(tr("Data logs downloaded in binary format\ncan be converted to CSV here.")), convert_button});
    column_layout->addStretch(0);

    if (config) {
        // The slot is not run once here, so the status keeps its ellipsis until the first signal
        // arrives.
        connect(config, &core::app_config::server_info_changed, this, &network_panel::on_server_info_changed);
    }
    connect(add_button, &QPushButton::clicked, this, &network_panel::on_add_ostrel_clicked);
    layout->addWidget(column);

    auto* devices_box = add_titled_box(this, tr("Ostrel Devices"), *theme, config);
    layout->addWidget(devices_box->parentWidget());
    auto* devices_layout = new QVBoxLayout(devices_box);
    scroll = new QScrollArea(devices_box);
    scroll->setAccessibleName(tr("Gateway devices"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setMinimumWidth(420);
    // Made without a parent because setWidget below takes ownership. Its layout has to be in place
    // before that call for the scroll area to size it properly.
    container = new QWidget;
    container->setObjectName(QStringLiteral("network_devices_container"));
    container_layout = new QVBoxLayout(container);
    container_layout->setAlignment(Qt::AlignTop);
    container_layout->setSpacing(10);
    container_layout->setContentsMargins(0, 0, 0, 0);
    scroll->setWidget(container);
    // Both object names must be set before apply_scroll_style runs, because it builds its
    // selectors from them.
    scroll->viewport()->setObjectName(QStringLiteral("network_devices_viewport"));
    devices_layout->addWidget(scroll);
    apply_scroll_style();
    layout->addStretch(1);

    connect(convert_button, &QPushButton::clicked, this,
            [this] { run_log_conversion(this, config, write_bom, theme); });
}

network_panel::~network_panel() = default;

// Binds whichever callbacks the handle offers; a binder left empty is skipped. Nothing here asks
// for earlier reports again or unbinds a previous handle, so call it once, before the poller
// starts.
void network_panel::connect_poller(const core::poller_handle& handle_) {
    handle = handle_;
    if (handle.bind_ostrel_device_added) {
        handle.bind_ostrel_device_added(this,
                                        [this](const core::ostrel_device_info& info) { on_ostrel_device_added(info); });
    }
    if (handle.bind_ostrel_device_removed) {
        handle.bind_ostrel_device_removed(this, [this](const QString& serial) { on_ostrel_device_removed(serial); });
    }
    if (handle.bind_device_added) {
        handle.bind_device_added(this, [this](const core::device_info& info) { on_device_added(info); });
    }
    if (handle.bind_device_removed) {
        handle.bind_device_removed(this, [this](const QString& serial) { on_device_removed(serial); });
    }
}

void network_panel::on_server_info_changed() {
    const QJsonObject server = config ? config->server_config() : QJsonObject();
    bool on = false;
    // An empty configuration counts as OFF, but a non-empty one that lacks the setting counts as
    // ON: missing levels read as empty objects and toBool falls back to true. So {} gives OFF and
    // {"service":{}} gives ON.
    if (!server.isEmpty()) {
        on = server.value(QStringLiteral("service"))
                 .toObject()
                 .value(QStringLiteral("vareknet"))
                 .toObject()
                 .value(QStringLiteral("enable_udp_scan"))
                 .toBool(true);
    }
    scan_status_label->setText(on ? tr("Automatic scan: ON") : tr("Automatic scan: OFF"));
}

// Serves a new gateway, one that reconnects and one that changes address, told apart by serial.
void network_panel::on_ostrel_device_added(const core::ostrel_device_info& info) {
    const QString address = address_text(info.host, info.port);
    const QString old = gateway_addresses.value(info.serial);
    if (!old.isEmpty() && old != address) {
        known_addresses.remove(old);
    }
    known_addresses.insert(address);
    gateway_addresses.insert(info.serial, address);

    ostrel_card* card = cards.value(info.serial);
    if (card != nullptr) {
        card->update_gateway(info);
    } else {
        card = new ostrel_card(info, admin_reenable_delay_ms, config, theme, container);
        cards.insert(info.serial, card);
        container_layout->addWidget(card);
        // The stored choice is applied before hidden_toggled is connected, and set_hidden is
        // silent as well, so restoring it does not write it back to the configuration.
        card->set_hidden(config && config->ostrel_hidden(info.serial));
        connect(card, &ostrel_card::hidden_toggled, this, [this](const QString& serial, bool hidden) {
            if (config) {
                config->set_ostrel_hidden(serial, hidden);
            }
        });
    }

    // Hands over the devices that were reported before their gateway. Key and value are used
    // before erase, which destroys them and returns the next position; the iterator is advanced by
    // hand only when nothing was erased.
    for (auto it = pending_devices.begin(); it != pending_devices.end();) {
        if (it.value().gateway_serial == info.serial) {
            device_gateways.insert(it.key(), info.serial);
            card->add_device(it.value());
            it = pending_devices.erase(it);
        } else {
            ++it;
        }
    }
}

// Keeps the card and only marks it disconnected, while freeing the address so that it can be added
// again. An unknown serial yields no card and an empty address, and nothing changes.
void network_panel::on_ostrel_device_removed(const QString& serial) {
    if (ostrel_card* card = cards.value(serial)) {
        card->set_disconnected();
    }
    const QString address = gateway_addresses.take(serial);
    if (!address.isEmpty()) {
        known_addresses.remove(address);
    }
}

// Takes first reports, repeated ones and moves. An empty gateway_serial means a direct connection,
// which this tab does not list.
void network_panel::on_device_added(const core::device_info& info) {
    const QString previous = device_gateways.value(info.serial);
    if (info.gateway_serial.isEmpty()) {
        // Now reached directly: it is no longer behind the gateway it was listed on.
        if (!previous.isEmpty()) {
            device_gateways.remove(info.serial);
            if (ostrel_card* card = cards.value(previous)) {
                card->remove_device(info.serial);
            }
        }
        pending_devices.remove(info.serial);
        return;
    }
    // On a move the old card lets go first, so the device is not listed under two gateways.
    if (!previous.isEmpty() && previous != info.gateway_serial) {
        if (ostrel_card* card = cards.value(previous)) {
            card->remove_device(info.serial);
        }
    }
    if (ostrel_card* card = cards.value(info.gateway_serial)) {
        device_gateways.insert(info.serial, info.gateway_serial);
        card->add_device(info);
        return;
    }
    if (!previous.isEmpty()) {
        // The new gateway has no card yet, so the link to the old one must go, while the device
        // waits below with its latest details.
        device_gateways.remove(info.serial);
    }
    pending_devices.insert(info.serial, info);
}

void network_panel::on_device_removed(const QString& serial) {
    // Without this, a device that left before its gateway was reported would still appear on the
    // card later.
    pending_devices.remove(serial);
    const QString gateway = device_gateways.take(serial);
    if (!gateway.isEmpty()) {
        if (ostrel_card* card = cards.value(gateway)) {
            card->remove_device(serial);
        }
    }
}

void network_panel::on_add_ostrel_clicked() {
    // Until connect_poller has supplied a poller, the button does nothing.
    if (handle.poller == nullptr) {
        return;
    }
    // On the heap, because open() returns at once while the dialog stays up; WA_DeleteOnClose then
    // frees it. It receives a pointer to the panel's own address set.
    auto* dialog = new add_ostrel_dialog(handle, &known_addresses, theme, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

void network_panel::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        // The style sheets contain a colour written out as text, so they do not follow a palette
        // change unless they are rebuilt.
        apply_scroll_style();
    }
}

// With a theme, the palette is chosen by the configured dark mode, not taken from the widget;
// without one, the widget's own palette serves.
void network_panel::apply_scroll_style() {
    const bool dark = config && config->dark_mode();
    const QPalette palette = theme ? (dark ? theme->dark_palette() : theme->light_palette()) : this->palette();
    const QString background = (theme ? theme->scroll_area_bg(palette) : palette.color(QPalette::Window)).name();
    scroll->setStyleSheet(QStringLiteral("QScrollArea { border: none; background: %1; }").arg(background));
    // The #name selector limits the background to the viewport itself; a rule without a selector
    // would also reach the cards inside it.
    scroll->viewport()->setStyleSheet(
        QStringLiteral("#%1 { background: %2; }").arg(scroll->viewport()->objectName(), background));
    container->setStyleSheet(QStringLiteral("#%1 { background: %2; }").arg(container->objectName(), background));
}

}  // namespace sorvik::view::ui
