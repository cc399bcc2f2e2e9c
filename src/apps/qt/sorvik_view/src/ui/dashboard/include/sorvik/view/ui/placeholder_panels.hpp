#pragma once
// Stand-ins for the tabs that are built elsewhere: each offers what the main
// window and the harness use of the real panel (constructor, connect_poller,
// the slots and signals they wire), and shows a plain page. Replace a class
// here by including the real panel's header (the Sources tab already is).

#include <chrono>

#include <QHash>
#include <QList>
#include <QString>
#include <QWidget>

#include "sorvik/view/core/records.hpp"
#include "sorvik/view/ui/source_card.hpp"
#include "sorvik/view/ui/source_panel.hpp"
#include "sorvik/view/ui/network_panel.hpp"
#include "sorvik/view/ui/test_panel.hpp"

class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace sorvik::view::core {
class app_config;
class theme;
struct poller_handle;
}  // namespace sorvik::view::core

namespace sorvik::view::ui {

using std::chrono::milliseconds;

class logging_panel : public QWidget {
    Q_OBJECT

public:
    logging_panel(core::app_config* config, milliseconds counter_interval, milliseconds follow_interval,
                  bool write_bom, milliseconds device_repeat_interval, const core::theme& theme,
                  QWidget* parent = nullptr);
    void connect_poller(const core::poller_handle& handle);

public slots:
    void on_math_channels_updated(QList<sorvik::view::core::channel_snapshot> snap);
    void on_math_channel_defs_changed(QList<sorvik::view::core::math_channel_def> defs);
    void on_calibration_toggle_changed(QString channel_id, bool apply_calibration);
};

}  // namespace sorvik::view::ui
