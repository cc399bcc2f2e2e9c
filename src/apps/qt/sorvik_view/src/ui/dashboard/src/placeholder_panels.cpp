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
    auto* layout = new QVBoxLayout(page);
    auto* label = new QLabel(text, page);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    layout->addWidget(label);
}

}  // namespace

// test_panel

test_panel::test_panel(QWidget* parent) : QWidget(parent) {}

void test_panel::on_fill_complete() {}

// logging_panel

logging_panel::logging_panel(core::app_config*, milliseconds, milliseconds, bool, milliseconds, const core::theme&,
                             QWidget* parent)
    : QWidget(parent) {
    fill_pending_page(this, tr("Interval logging is not part of this build yet."));
}

void logging_panel::connect_poller(const core::poller_handle&) {}
void logging_panel::on_math_channels_updated(QList<core::channel_snapshot>) {}
void logging_panel::on_math_channel_defs_changed(QList<core::math_channel_def>) {}
void logging_panel::on_calibration_toggle_changed(QString, bool) {}

// big_view

big_view::big_view(core::app_config*, QWidget* parent) : QWidget(parent) {
    fill_pending_page(this, tr("The big view is not part of this build yet."));
}

void big_view::connect_poller(const core::poller_handle&) {}
void big_view::on_bigview_channel_toggled(QString, bool) {}
void big_view::on_calibration_toggle_changed(QString, bool) {}
void big_view::on_math_channel_defs_changed(QList<core::math_channel_def>) {}
void big_view::on_math_channels_updated(QList<core::channel_snapshot>) {}

// graph_panel

graph_panel::graph_panel(core::app_config*, milliseconds, const core::theme&, QWidget* parent) : QWidget(parent) {
    fill_pending_page(this, tr("The graph view is not part of this build yet."));
}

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
    fill_pending_page(this, tr("SorvikView shows live readings of Sorvik sensors."));
}

}  // namespace sorvik::view::ui
