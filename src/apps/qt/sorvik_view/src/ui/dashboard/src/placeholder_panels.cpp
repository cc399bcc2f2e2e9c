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

}  // namespace sorvik::view::ui
