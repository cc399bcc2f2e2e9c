/*
 * Feeds one working page from pollers and gives the other tabs inert ones with the same interface.
 * In source_panel, poller callbacks build the device rows and fill a cache of readings, and a
 * timer copies that cache into the tree, so the speed of the readings does not set the speed of
 * drawing. Math channel definitions start in math_card and go out through a signal of source_panel
 * to whoever is connected. The remaining panels accept the same calls with empty bodies.
 */
#pragma once
// Stand-ins for the tabs that are built elsewhere: each offers what the main
// window and the harness use of the real panel (constructor, connect_poller,
// the slots and signals they wire), and shows a plain page. The Sources
// stand-in lists the devices and their latest readings so that live data can
// be seen. Replace a class here by including the real panel's header.

#include <chrono>

#include <QHash>
#include <QList>
#include <QString>
#include <QWidget>

#include "sorvik/view/core/records.hpp"
#include "sorvik/view/ui/logging_panel.hpp"

// Forward declarations are enough here, as the header uses these types only through pointers.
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

// The math channel card of the Sources tab.
class math_card : public QWidget {
    Q_OBJECT

public:
    explicit math_card(QWidget* parent = nullptr);
    // Hands out its own copy of the list, so a caller can keep or change it without touching the
    // card.
    QList<core::math_channel_def> defs() const { return defs_; }
    void set_math_processor(QObject* processor);

signals:
    void bigview_channel_toggled(QString channel_id, bool checked);
    void graph_channel_toggled(QString channel_id, bool checked);
    // The type is written with its full namespace because moc records signal parameters as text,
    // and queued or by-name connections look the type up by that text.
    void math_channel_defs_changed(QList<sorvik::view::core::math_channel_def> defs);

public slots:
    void on_math_channels_updated(QList<sorvik::view::core::channel_snapshot> snap);

private:
    QList<core::math_channel_def> defs_;
    // Borrowed, not owned: the card never deletes it. Null means no processor is set.
    QObject* processor_ = nullptr;
};

class source_card {
public:
    // Gives the same width for any arguments and reads none of them.
    static int minimum_width(core::app_config* config, milliseconds calibration_confirm_timeout,
                             const core::theme& theme);
};

class source_panel : public QWidget {
    Q_OBJECT

public:
    // The config must not be null, since the constructor reads the refresh interval from it. The
    // two durations and the theme are accepted but not used.
    source_panel(core::app_config* config, milliseconds calibration_confirm_timeout,
                 milliseconds expression_validate_debounce, const core::theme& theme, QWidget* parent = nullptr);

    // May be called for several pollers; their devices share one tree and one cache.
    void connect_poller(const core::poller_handle& handle);
    // Stops the signals only. The device's rows and cached readings stay until on_device_removed
    // is called with its serial.
    void disconnect_poller(QObject* poller);
    void set_test_poller(QObject* poller);
    void set_math_processor(QObject* processor);
    // The card is a child of the panel and is deleted with it, so callers must not delete it.
    math_card* math_channel_card() const { return math_card_; }

signals:
    void bigview_channel_toggled(QString channel_id, bool checked);
    void graph_channel_toggled(QString channel_id, bool checked);
    void calibration_toggle_changed(QString channel_id, bool apply_calibration);
    void math_channel_defs_changed(QList<sorvik::view::core::math_channel_def> defs);

public slots:
    void on_device_removed(QString serial);
    void on_config_reset();

private:
    void on_device_added(const core::device_info& info);
    void on_channels_updated(const QString& serial, const QList<core::channel_snapshot>& snap);
    void refresh();

    // Borrowed, and read on every refresh, so it must outlive the panel.
    core::app_config* config_;
    QTreeWidget* tree_;
    QTimer* refresh_timer_;
    math_card* math_card_;
    // Top-level rows by device serial. The tree owns the items; an entry stays after its device is
    // removed, so a returning device gets its old row back.
    QHash<QString, QTreeWidgetItem*> devices_;
    // Rows of all devices by channel id, with no device in the key, so an id must be unique across
    // devices.
    QHash<QString, QTreeWidgetItem*> channels_;
    // The newest snapshot by channel id, written by on_channels_updated, copied to the tree by
    // refresh and erased when the device is removed.
    QHash<QString, core::channel_snapshot> latest_;
    QObject* test_poller_ = nullptr;
    QList<QObject*> pollers_;
};

class test_panel : public QWidget {
    Q_OBJECT

public:
    explicit test_panel(QWidget* parent = nullptr);

signals:
    void start_requested(sorvik::view::core::test_config config);
    void stop_requested();

public slots:
    void on_fill_complete();
};

class big_view : public QWidget {
    Q_OBJECT

public:
    explicit big_view(core::app_config* config, QWidget* parent = nullptr);
    void connect_poller(const core::poller_handle& handle);

public slots:
    void on_bigview_channel_toggled(QString channel_id, bool checked);
    void on_calibration_toggle_changed(QString channel_id, bool apply_calibration);
    void on_math_channel_defs_changed(QList<sorvik::view::core::math_channel_def> defs);
    void on_math_channels_updated(QList<sorvik::view::core::channel_snapshot> snap);
};

class graph_panel : public QWidget {
    Q_OBJECT

public:
    graph_panel(core::app_config* config, milliseconds render_interval, const core::theme& theme,
                QWidget* parent = nullptr);
    void connect_poller(const core::poller_handle& handle);
    // The serial is only stored and given back by test_serial().
    void set_test_serial(const QString& serial) { test_serial_ = serial; }
    QString test_serial() const { return test_serial_; }

public slots:
    void on_graph_channel_toggled(QString channel_id, bool checked);
    void on_calibration_toggle_changed(QString channel_id, bool apply_calibration);
    void on_math_channel_defs_changed(QList<sorvik::view::core::math_channel_def> defs);
    void on_math_channels_updated(QList<sorvik::view::core::channel_snapshot> snap);
    void on_device_added(sorvik::view::core::device_info info);
    void on_device_removed(QString serial);
    void on_channel_points_batch_added(QList<sorvik::view::core::channel_points> batch);

private:
    QString test_serial_;
};

class network_panel : public QWidget {
    Q_OBJECT

public:
    network_panel(core::app_config* config, milliseconds ostrel_admin_reenable_delay, bool write_bom,
                  const core::theme& theme, QWidget* parent = nullptr);
    void connect_poller(const core::poller_handle& handle);
};

class config_panel : public QWidget {
    Q_OBJECT

public:
    config_panel(core::app_config* config, const QString& service_host, int service_port, const core::theme& theme,
                 QWidget* parent = nullptr);
};

class about_panel : public QWidget {
    Q_OBJECT

public:
    about_panel(core::app_config* config, const core::theme& theme, QWidget* parent = nullptr);
};

}  // namespace sorvik::view::ui
