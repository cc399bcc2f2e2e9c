#pragma once
// The framed box of one device on the Sources tab: a title badge, one row per
// channel (id, description, current, min., max., unit, alias, Big View and
// Graph toggles, calibration action and state) and an About button. Readings
// are stored, and counted for Min and Max, on arrival; they are drawn only when
// the panel calls refresh_values.

#include <chrono>
#include <optional>

#include <QDialog>
#include <QGroupBox>
#include <QList>
#include <QPointF>
#include <QPointer>
#include <QSet>
#include <QString>

#include "sorvik/view/core/records.hpp"

class QCheckBox;
class QComboBox;
class QEventLoop;
class QFontMetrics;
class QGridLayout;
class QLabel;
class QPushButton;
class QToolButton;
class QWidget;

namespace sorvik::view::core {
class app_config;
class theme;
}  // namespace sorvik::view::core

namespace sorvik::view::ui {

class alias_line_edit;
class box_title_badge;

using std::chrono::milliseconds;

struct channel_row {
    QString channel_id;
    QString channel_key;
    int grid_row = 0;
    QLabel* id_label = nullptr;
    QLabel* description_label = nullptr;
    QString description_text;
    QLabel* type_label = nullptr;
    QString type_text;
    QLabel* value_label = nullptr;
    QComboBox* unit_box = nullptr;
    QString displayed_unit;
    QLabel* minimum_label = nullptr;
    QLabel* maximum_label = nullptr;
    QToolButton* reset_button = nullptr;
    alias_line_edit* alias_editor = nullptr;
    QCheckBox* bigview_box = nullptr;
    QCheckBox* graph_box = nullptr;
    QLabel* calibration_icon = nullptr;
    QPushButton* action_button = nullptr;
    double minimum = initial_minimum;
    double maximum = initial_maximum;
    // The unit of minimum and maximum: that of the last reading they took in.
    QString extremes_unit;
    // Minimum, maximum changed since they were last drawn.
    bool minimum_changed = false;
    bool maximum_changed = false;
    core::channel_snapshot latest;
    // When the value shown greyed was read; null while the value is current.
    QDateTime marked_stale_at;
    // Readings taken before this time do not enter the minimum and maximum: they were
    // computed against the reference pressure before its change. Null: every reading does.
    QDateTime extremes_since;
    // The same on the steady clock, which decides for readings that carry their
    // steady time: after a step of the wall clock back, new readings are stamped
    // before the restart.
    std::int64_t extremes_since_ns = 0;

    static constexpr double initial_minimum = 1.7976931348623157e308;
    static constexpr double initial_maximum = -1.7976931348623157e308;
};

class source_card : public QGroupBox {
    Q_OBJECT

public:
    source_card(core::app_config* config, const core::device_info& info, milliseconds calibration_confirm_timeout,
                const core::theme* theme, QWidget* parent = nullptr);
    ~source_card() override;

    static int minimum_width(core::app_config* config, milliseconds calibration_confirm_timeout,
                             const core::theme* theme);
    static int minimum_width(core::app_config* config, milliseconds calibration_confirm_timeout,
                             const core::theme& theme) {
        return minimum_width(config, calibration_confirm_timeout, &theme);
    }

    bool try_update_device(const core::device_info& new_info);
    void mark_disconnected();
    void reload_config();
    void refresh_values();
    int value_text_width(const QFontMetrics& metrics) const;
    int minmax_text_width(const QFontMetrics& metrics) const;
    void set_value_column_widths(int value_width, int minmax_width);
    void set_flexible_column_width(int width);
    // Gives the Big View and Graph columns the width tick_columns_narrow() says.
    void fit_tick_columns();
    // The widest of this card's channel ids, as id_text_width measures it.
    int id_text_width() const;
    void set_id_column_width(int width);

    const QString& device_serial() const { return serial; }
    const QString& device_product() const { return product; }
    const QString& gateway_serial() const { return info.gateway_serial; }
    const core::device_info& device() const { return info; }
    const QList<channel_row>& channel_rows() const { return rows; }
    const QSet<QString>& pending_calibration_keys() const { return pending_calibrations; }
    const QSet<QString>& pending_gas_setting_keys() const { return pending_gas_settings; }
    QDialog* open_dialog() const { return active_dialog; }
    bool disconnected() const { return is_disconnected; }
    QCheckBox* bigview_header_box() const { return bigview_select_all; }
    QCheckBox* graph_header_box() const { return graph_select_all; }
    // How many times a header box was set from its rows; a Select All sets it once.
    int header_updates() const { return header_update_count; }

signals:
    void bigview_channel_toggled(QString channel_id, bool checked);
    void graph_channel_toggled(QString channel_id, bool checked);
    void command_requested(QString json);
    void calibration_confirmed(QString channel_name);
    void command_failed(QString msg);
    void channel_asc_updated(QString channel_name);
    // Relayed only while a gas setting of this card is pending.
    void command_succeeded(QString command);

public slots:
    void on_channels_updated(QString serial, QList<sorvik::view::core::channel_snapshot> snap);
    void update_channel_calibration(QString channel_name, QList<QPointF> pts, QString unit);
    void update_channel_asc(QString channel_name, std::optional<bool> asc_enabled);
    void mark_calibration_pending(QString channel_name);
    void on_command_failed(QString msg);
    void on_command_succeeded(QString command);

private slots:
    void on_alias_edited(QString channel_id, QString alias);
    void set_cal_columns_visible(bool v);

protected:
    void changeEvent(QEvent* event) override;

private:
    friend class calibration_dialog_runner;
    friend class gas_dialog_runner;

    void apply_style();
    void build_table();
    // Adds the row of channel i at grid row r; returns the grid row after it.
    int add_channel_row(int i, int r);
    void make_name_cells(channel_row& row, const core::channel_info& c);
    void add_type_line(channel_row& row, const core::channel_info& c, int r);
    QLabel* make_value_label(int width);
    void make_value_cells(channel_row& row, const core::channel_info& c);
    void make_choice_cells(channel_row& row, const core::channel_info& c);
    void place_row_cells(const channel_row& row, int r);
    void add_action_cell(channel_row& row, const core::channel_info& c, int i, int r);
    void add_calibration_icon_cell(channel_row& row, int r);
    void connect_row(const channel_row& row, int i);
    void refresh_row(channel_row& row);
    // Stores a reading of the row and counts it for the row's minimum and maximum.
    void take_reading(channel_row& row, const core::channel_snapshot& reading);
    // Minimum and maximum into the unit of a reading: converted, or started again
    // when the conversion is refused, so that they never stand under a unit they are not in.
    static void carry_extremes(channel_row& row, const QString& unit);
    // The minimum and maximum labels that changed (both with all), from the values, in the unit shown.
    static void draw_extremes(channel_row& row, int digits, bool all);
    void keep_last_reading(channel_row& row);
    void reset_minmax(int i);
    void restart_altitude_extremes();
    // The row's values mean something else from now on (its calibration was
    // switched or changed): its minimum and maximum start again.
    void restart_extremes(int i);
    void on_apply_calibration_changed(const QString& channel_id);
    static bool counts_for_extremes(const channel_row& row);
    void commit_alias(int i);
    void update_alias_placeholders();
    void update_select_all(QCheckBox* header, bool bigview);
    void select_all(bool bigview, bool checked);
    void on_bigview_toggled(int i, bool checked);
    void on_graph_toggled(int i, bool checked);
    void update_calibration_icon(int i);
    void set_row_apply_calibration(int i, bool apply);
    void on_display_digits_changed(int digits);
    void on_thermocouple_color_system_changed(int system);
    void open_about_dialog();
    void open_calibration_dialog(int row);
    void open_gas_settings_dialog(int row);
    core::channel_info* record_by_key(const QString& key);

    core::app_config* config;
    milliseconds calibration_confirm_timeout;
    const core::theme* theme;
    core::device_info info;
    QString serial;
    QString product;
    QGridLayout* grid = nullptr;
    box_title_badge* title_badge = nullptr;
    QLabel* id_header = nullptr;
    QLabel* current_header = nullptr;
    QLabel* min_header = nullptr;
    QLabel* max_header = nullptr;
    QLabel* description_header = nullptr;
    QList<channel_row> rows;
    QSet<QString> pending_calibrations;
    QSet<QString> pending_gas_settings;
    QPointer<QDialog> active_dialog;
    QPointer<QEventLoop> calibration_wait_loop;
    QCheckBox* bigview_select_all = nullptr;
    QCheckBox* graph_select_all = nullptr;
    bool is_disconnected = false;
    // A Select All sets its header once, after every row.
    bool selecting_all = false;
    int header_update_count = 0;
};

void style_unit_combo(QWidget* source, QComboBox* box);
void set_elided_text(QLabel* label, const QString& text, int width);
// A Source ID cell: the id whole when it fits the column, else cut in the middle, whole in the tooltip.
void set_id_cell(QLabel* label, const QString& id, int width);
QString thermocouple_description(const QString& key, const QString& description, int colour_system);
bool gas_settings_supported(const core::channel_info& c);

}  // namespace sorvik::view::ui
