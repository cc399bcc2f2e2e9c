#pragma once
// The Sources tab: one card per device that any attached poller reported,
// sorted by serial, then the math card, in one scroll area under a row that
// sets the redraw interval. Routes readings, calibration points, ASC states
// and command answers to the cards, and the cards' commands to the poller
// that reported the device, on that poller's thread.

#include <chrono>

#include <QHash>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/core/records.hpp"
#include "sorvik/view/ui/math_card.hpp"

class QLabel;
class QScrollArea;
class QSpinBox;
class QTimer;
class QVBoxLayout;

namespace sorvik::view::core {
class app_config;
class theme;
}  // namespace sorvik::view::core

namespace sorvik::view::ui {

class source_card;
class sliced_queue;

using std::chrono::milliseconds;

class source_panel : public QWidget {
    Q_OBJECT

public:
    source_panel(core::app_config* config, milliseconds calibration_confirm_timeout,
                 milliseconds expression_validate_debounce, const core::theme& theme, QWidget* parent = nullptr);

    void connect_poller(const core::poller_handle& handle);
    void disconnect_poller(QObject* poller);
    void set_test_poller(QObject* poller);
    void set_math_processor(QObject* processor);

    ui::math_card* math_channel_card() const { return math_card; }
    const QMap<QString, source_card*>& live_cards() const { return cards; }
    const QMap<QString, source_card*>& retired_cards() const { return disconnected_cards; }
    // Cards in their on-screen order.
    QList<source_card*> ordered_cards() const;
    QSpinBox* refresh_spin_box() const { return refresh_spin; }
    QLabel* refresh_warning() const { return warning_label; }
    QTimer* refresh_ticker() const { return refresh_timer; }
    QScrollArea* scroll() const { return scroll_area; }
    int handle_count() const { return handles.size(); }
    // The narrowest a device card can be: source_card::minimum_width (measured
    // when the panel was built or its look last changed) with the alias and
    // description columns given way to their floors and the tick columns narrow.
    int card_minimum_width() const;
    // One refresh tick, as the timer runs it.
    void refresh_now() { on_refresh_tick(); }
    // Cards visited so far by the id-column fit and the gateway-visibility pass.
    qint64 card_pass_visits() const { return card_visits; }
    // How often the math card was given the list of every channel.
    qint64 channel_list_pushes() const { return channel_list_push_count; }
    // Layout passes of the card list so far.
    qint64 list_layout_passes() const { return list_passes; }
    // Arriving devices and their news, taken in a slice per event-loop turn.
    sliced_queue* arrivals() const { return intake; }

signals:
    void bigview_channel_toggled(QString channel_id, bool checked);
    void graph_channel_toggled(QString channel_id, bool checked);
    void math_channel_defs_changed(QList<sorvik::view::core::math_channel_def> defs);

public slots:
    void on_device_removed(QString serial);
    void on_config_reset();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void on_device_added(const core::device_info& info, const core::poller_handle& handle);
    // Hands the readings held while the device's card waited to the card, once nothing waits for it.
    void deliver_held(const QString& serial);
    // Keeps a delivery for a device whose card waits in the intake, behind those kept before.
    void hold_readings(const core::channel_update& update);
    // A delivery to its card: the earlier readings in order, then the newest.
    static void deliver_readings(source_card* card, const core::channel_update& update);
    void apply_background();
    void update_warning();
    void on_spin_changed(int v);
    void on_refresh_interval_changed(milliseconds v);
    void recompute_flexible_width();
    void on_refresh_tick();
    void on_shrink_tick();
    void measure(int& v, int& m) const;
    void apply_value_widths();
    void push_channel_list();
    void push_channel_list_after_removal();
    // Shows or hides every card (or only the one given) as its gateway is shown or hidden.
    void apply_gateway_visibility(source_card* only = nullptr);
    void place_card(source_card* card);
    // Widens (or narrows) the shared Source ID column to the widest id shown.
    void fit_id_column(const source_card* added);
    void cut_wide_ids(const source_card* added);
    // Ties a card's commands and command answers to the poller that reports its device.
    void wire_card(source_card* card, const core::poller_handle& handle);

    core::app_config* config;
    milliseconds calibration_confirm_timeout;
    const core::theme* theme;
    QScrollArea* scroll_area = nullptr;
    QWidget* container = nullptr;
    QVBoxLayout* container_layout = nullptr;
    int fixed_width = 0;
    QList<core::poller_handle> handles;
    QMap<QString, source_card*> cards;
    QMap<QString, source_card*> disconnected_cards;
    // Each card's command path to the poller that reports its device.
    QHash<source_card*, QMetaObject::Connection> command_links;
    QPointer<QObject> test_poller;
    ui::math_card* math_card = nullptr;
    QMap<QString, QList<core::channel_info>> channel_lists;
    QTimer* refresh_timer = nullptr;
    QTimer* shrink_timer = nullptr;
    QSpinBox* refresh_spin = nullptr;
    QLabel* warning_label = nullptr;
    // Widest id among the cards (live and disconnected); -1 when it must be measured again.
    int widest_card_id = -1;
    qint64 card_visits = 0;
    qint64 list_passes = 0;
    sliced_queue* intake = nullptr;
    // The readings of devices whose card waits in the intake, oldest first.
    QHash<QString, core::channel_update> held_readings;
    static constexpr qsizetype max_held_lists = 1024;
    // The math card's channel list is behind the devices, and a removal's push
    // of this event-loop turn is done.
    bool channel_list_stale = false;
    bool removal_push_posted = false;
    qint64 channel_list_push_count = 0;
};

}  // namespace sorvik::view::ui
