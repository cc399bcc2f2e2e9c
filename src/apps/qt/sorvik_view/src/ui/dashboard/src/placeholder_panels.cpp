#include "sorvik/view/ui/placeholder_panels.hpp"

#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QMetaObject>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/core/theme.hpp"

namespace sorvik::view::ui {

namespace {

// A page that says its tab is not part of this build yet.
void fill_pending_page(QWidget* page, const QString& text) {
    // Passing the page as parent installs the layout on it and makes the page the owner of layout
    // and label. The page must not have a layout already.
    auto* layout = new QVBoxLayout(page);
    auto* label = new QLabel(text, page);
    label->setAlignment(Qt::AlignCenter);
    // Wrapping lets the text break over lines, so a long message does not force the page to be
    // wide.
    label->setWordWrap(true);
    layout->addWidget(label);
}

}  // namespace

// math_card

math_card::math_card(QWidget* parent) : QWidget(parent) {}

// Remembers the processor and hands it the current definitions at once. Null only clears the
// pointer.
void math_card::set_math_processor(QObject* processor) {
    processor_ = processor;
    if (processor_ != nullptr) {
        // The slot is found by name at run time, so its name and argument type must match the text
        // here. The queued call copies the list and runs in the processor's own thread.
        QMetaObject::invokeMethod(processor_, "set_defs", Qt::QueuedConnection,
                                  Q_ARG(QList<sorvik::view::core::math_channel_def>, defs_));
    }
}

void math_card::on_math_channels_updated(QList<core::channel_snapshot>) {}

int source_card::minimum_width(core::app_config*, milliseconds, const core::theme&) {
    return 600;
}

// source_panel

source_panel::source_panel(core::app_config* config, milliseconds, milliseconds, const core::theme&, QWidget* parent)
    : QWidget(parent), config_(config), tree_(new QTreeWidget(this)), refresh_timer_(new QTimer(this)),
      math_card_(new math_card(this)) {
    auto* layout = new QVBoxLayout(this);
    tree_->setColumnCount(3);
    tree_->setHeaderLabels({tr("Channel"), tr("Current"), tr("Unit")});
    // The name column takes the width that the other two columns leave.
    tree_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    tree_->setRootIsDecorated(true);
    // Sorting stays on, so rows added later fall into place by their text: an id ending in 10
    // comes before one ending in 2.
    tree_->setSortingEnabled(true);
    tree_->sortByColumn(0, Qt::AscendingOrder);
    layout->addWidget(tree_);
    // The card is in no layout. Left unhidden, it would show on top of the tree together with the
    // panel.
    math_card_->hide();
    // One signal is wired straight to the other, so definitions changed in the card leave through
    // the panel.
    connect(math_card_, &math_card::math_channel_defs_changed, this, &source_panel::math_channel_defs_changed);
    refresh_timer_->setInterval(static_cast<int>(config_->source_ui_refresh_interval().count()));
    connect(refresh_timer_, &QTimer::timeout, this, &source_panel::refresh);
    // A changed preference takes effect on the running timer. With the panel as context, the
    // connection ends when the panel is destroyed.
    connect(config_, &core::app_config::source_ui_refresh_interval_changed, this,
            [this](milliseconds v) { refresh_timer_->setInterval(static_cast<int>(v.count())); });
    refresh_timer_->start();
}

void source_panel::connect_poller(const core::poller_handle& handle) {
    pollers_.push_back(handle.poller);
    handle.connect_device_added(this, [this](const core::device_info& info) { on_device_added(info); });
    handle.connect_device_removed(this, [this](const QString& serial) { on_device_removed(serial); });
    // An automatic connection runs the callback directly in the panel's own thread and queues it
    // from any other, as the widgets may be touched only in the GUI thread.
    handle.connect_channels_updated(
        this, [this](const QString& serial, const QList<core::channel_snapshot>& snap) { on_channels_updated(serial, snap); },
        Qt::AutoConnection);
}

void source_panel::disconnect_poller(QObject* poller) {
    pollers_.removeAll(poller);
    if (poller != nullptr) {
        // The null arguments act as wildcards: every connection from this poller to the panel
        // goes, while those of other pollers stay.
        QObject::disconnect(poller, nullptr, this, nullptr);
    }
}

void source_panel::set_test_poller(QObject* poller) {
    test_poller_ = poller;
}

// The card gets the processor first. The signal then goes out even if nothing changed, so that
// connected views start from the same definitions.
void source_panel::set_math_processor(QObject* processor) {
    math_card_->set_math_processor(processor);
    emit math_channel_defs_changed(math_card_->defs());
}

// Serves both a new device and one that returns or is announced again: existing rows are found in
// the maps and updated, not doubled.
void source_panel::on_device_added(const core::device_info& info) {
    QTreeWidgetItem* device = devices_.value(info.serial);
    if (device == nullptr) {
        // Constructing the item with the tree adds it as a top-level row and gives the tree
        // ownership.
        device = new QTreeWidgetItem(tree_);
        devices_.insert(info.serial, device);
    }
    device->setText(0, info.serial + QStringLiteral("  ") + info.model);
    device->setDisabled(false);
    for (const auto& channel : info.channels) {
        QTreeWidgetItem* item = channels_.value(channel.id);
        if (item == nullptr) {
            item = new QTreeWidgetItem(device);
            channels_.insert(channel.id, item);
        }
        item->setText(0, channel.id + QStringLiteral("  ") + channel.description);
        // Holds until the next refresh finds a snapshot for this channel.
        item->setText(1, tr("No Data"));
        item->setText(2, channel.unit);
    }
    device->setExpanded(true);
}

// Greys the device out and keeps its rows, so the pointers in both maps stay valid. An unknown
// serial changes no row.
void source_panel::on_device_removed(QString serial) {
    if (QTreeWidgetItem* device = devices_.value(serial)) {
        device->setDisabled(true);
        for (int i = 0; i < device->childCount(); ++i) {
            device->child(i)->setText(1, tr("No Data"));
        }
    }
    for (auto it = latest_.begin(); it != latest_.end();) {
        // The colon ends the serial: removing "A1" drops "A1:0" but keeps "A12:0". erase returns
        // the next entry, so the iterator is advanced only when nothing was erased.
        it = it.key().startsWith(serial + QLatin1Char(':')) ? latest_.erase(it) : std::next(it);
    }
}

void source_panel::on_config_reset() {}

// Only stores, never draws: of several readings of a channel between two ticks, the last one is
// shown.
void source_panel::on_channels_updated(const QString&, const QList<core::channel_snapshot>& snap) {
    for (const auto& s : snap) {
        // Channels with the uncalibrated suffix are left out, so they take no part in refresh.
        if (!s.channel_id.endsWith(core::uncalibrated_suffix())) {
            latest_.insert(s.channel_id, s);
        }
    }
}

void source_panel::refresh() {
    // Read on each tick, so a changed number of digits shows at the next refresh.
    const int digits = config_->display_digits();
    for (auto it = latest_.cbegin(); it != latest_.cend(); ++it) {
        QTreeWidgetItem* item = channels_.value(it.key());
        // A reading can come before its device is announced. It stays cached and appears once the
        // row exists.
        if (item == nullptr) {
            continue;
        }
        const core::channel_snapshot& s = it.value();
        // The C locale gives a decimal point on any system: 3.14159 with two digits becomes
        // "3.14". An invalid reading shows its error text instead.
        item->setText(1, s.valid ? QLocale::c().toString(s.value, 'f', digits) : s.error);
        // The snapshot's unit replaces the one the device announced.
        item->setText(2, s.unit);
    }
}

// test_panel

test_panel::test_panel(QWidget* parent) : QWidget(parent) {}

void test_panel::on_fill_complete() {}

// big_view

big_view::big_view(core::app_config*, QWidget* parent) : QWidget(parent) {
    fill_pending_page(this, tr("The big view is not part of this build yet."));
}

// These empty bodies let the window connect and call the page as usual; readings and toggles have
// no effect on it.
void big_view::connect_poller(const core::poller_handle&) {}
void big_view::on_bigview_channel_toggled(QString, bool) {}
void big_view::on_calibration_toggle_changed(QString, bool) {}
void big_view::on_math_channel_defs_changed(QList<core::math_channel_def>) {}
void big_view::on_math_channels_updated(QList<core::channel_snapshot>) {}

// graph_panel

graph_panel::graph_panel(core::app_config*, milliseconds, const core::theme&, QWidget* parent) : QWidget(parent) {
    fill_pending_page(this, tr("The graph view is not part of this build yet."));
}

// Accepts the same traffic as the big view, plus devices and batches of points, and drops it all.
void graph_panel::connect_poller(const core::poller_handle&) {}
void graph_panel::on_graph_channel_toggled(QString, bool) {}
void graph_panel::on_calibration_toggle_changed(QString, bool) {}
void graph_panel::on_math_channel_defs_changed(QList<core::math_channel_def>) {}
void graph_panel::on_math_channels_updated(QList<core::channel_snapshot>) {}
void graph_panel::on_device_added(core::device_info) {}
void graph_panel::on_device_removed(QString) {}
void graph_panel::on_channel_points_batch_added(QList<core::channel_points>) {}

// network_panel

network_panel::network_panel(core::app_config*, milliseconds, bool, const core::theme&, QWidget* parent)
    : QWidget(parent) {
    fill_pending_page(this, tr("The network tab is not part of this build yet."));
}

void network_panel::connect_poller(const core::poller_handle&) {}

// config_panel

config_panel::config_panel(core::app_config*, const QString&, int, const core::theme&, QWidget* parent)
    : QWidget(parent) {
    fill_pending_page(this, tr("The configuration tab is not part of this build yet."));
}

// about_panel

about_panel::about_panel(core::app_config*, const core::theme&, QWidget* parent) : QWidget(parent) {
    // Unlike the other pages filled this way, this one describes the program.
    fill_pending_page(this, tr("SorvikView shows live readings of Sorvik sensors."));
}

}  // namespace sorvik::view::ui
