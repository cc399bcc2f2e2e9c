#pragma once
// The user's preferences: one in-memory copy, written on the GUI thread. Setters
// update memory and announce has_changes(key, value); only the settings
// writer writes the store. Every view reads a choice from here when it needs
// it, so that a stored choice counts from the start as a click would; the
// apply-calibration flags are read from other threads too (shared_flags).

#include <chrono>
#include <memory>

#include <QByteArray>
#include <QColor>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPoint>
#include <QString>
#include <QVariant>

#include "sorvik/view/core/shared_flags.hpp"

namespace sorvik::view::core {

class app_config : public QObject {
    Q_OBJECT

public:
    using milliseconds = std::chrono::milliseconds;

    // Ranges that the panels allow for values used as timer intervals;
    // load() takes the default for a stored value outside them.
    static constexpr int min_live_window_secs = 1;
    static constexpr int max_live_window_secs = 2'592'000;
    static constexpr milliseconds min_graph_sample_interval{100};
    static constexpr milliseconds max_graph_sample_interval{60'000};
    static constexpr milliseconds min_source_ui_refresh_interval{100};
    static constexpr milliseconds max_source_ui_refresh_interval{10'000};
    // Reference sea-level pressures (kPa) that altitudes are re-based to: every sea-level
    // pressure ever recorded (about 87 to 108.5 kPa) and the pressure of any place from
    // about 9 km up to below the Dead Sea, so a reference may also be a local pressure.
    // Outside it an altitude means nothing (a few pascals give hundreds of kilometres).
    static constexpr double min_ref_slp_kpa = 30.0;
    static constexpr double max_ref_slp_kpa = 110.0;
    static bool ref_slp_in_range(double kpa) { return kpa >= min_ref_slp_kpa && kpa <= max_ref_slp_kpa; }

    explicit app_config(QObject* parent = nullptr);

    // Reads the store. Emits nothing.
    void load();

    // True when the platform palette looks dark (window colour lightness below
    // 128); a palette the program set itself does not count.
    static bool platform_dark();

    int display_digits() const { return display_digits_; }
    double ref_slp() const { return ref_slp_; }
    // The stored reference that load() found out of range or not a number, as stored;
    // empty when the stored one is in use.
    QString refused_stored_ref_slp() const { return refused_stored_ref_slp_; }
    double server_sea_level_pressure() const { return server_sea_level_pressure_; }
    bool show_cal_buttons() const { return show_cal_buttons_; }
    bool dark_mode() const { return dark_mode_; }
    bool bigview_show_aliases() const { return bigview_show_aliases_; }
    bool bigview_show_units() const { return bigview_show_units_; }
    QString temperature_unit() const { return temperature_unit_; }
    QString pressure_unit() const { return pressure_unit_; }
    QString frequency_unit() const { return frequency_unit_; }
    QString voltage_unit() const { return voltage_unit_; }
    QString current_unit() const { return current_unit_; }
    QString power_unit() const { return power_unit_; }
    QString length_unit() const { return length_unit_; }
    QString concentration_unit() const { return concentration_unit_; }
    int thermocouple_color_system() const { return thermocouple_color_system_; }
    int live_window_secs() const { return live_window_secs_; }
    milliseconds graph_sample_interval() const { return graph_sample_interval_; }
    milliseconds source_ui_refresh_interval() const { return source_ui_refresh_interval_; }
    bool has_graph_legend_pos() const { return has_graph_legend_pos_; }
    QPoint graph_legend_pos() const { return graph_legend_pos_; }
    bool graph_legend_visible() const { return graph_legend_visible_; }
    QString graph_title() const { return graph_title_; }
    QString graph_x_axis_label() const { return graph_x_axis_label_; }
    QString graph_y_axis_label() const { return graph_y_axis_label_; }
    QString logger_path() const { return logger_path_; }
    double logger_interval_s() const { return logger_interval_s_; }
    int logger_separator() const { return logger_separator_; }
    int logger_decimal_point() const { return logger_decimal_point_; }
    int logger_timestamp() const { return logger_timestamp_; }
    int logger_error_policy() const { return logger_error_policy_; }
    int logger_file_exists() const { return logger_file_exists_; }
    QString logger_comment() const { return logger_comment_; }
    QByteArray logger_splitter_state() const { return logger_splitter_state_; }
    QByteArray geometry() const { return geometry_; }
    bool direct_mode() const { return direct_mode_; }
    void set_direct_mode(bool v) { direct_mode_ = v; }
    QJsonObject server_config() const { return server_config_; }
    QJsonObject server_info() const { return server_info_; }
    QJsonObject server_features() const { return server_features_; }
    // The data source's USB polling interval; -1 ms when it gave none.
    milliseconds server_client_polling_interval() const;

    // Per-channel choices.
    bool bigview_checked(const QString& channel_id) const;
    bool graph_checked(const QString& channel_id) const;
    bool apply_calibration(const QString& channel_id) const;
    // The apply-calibration flags themselves, for a reader on another thread:
    // what every view and the log take, whether a click or the store set it.
    std::shared_ptr<const shared_flags> apply_calibration_flags() const { return apply_calibration_; }
    bool source_checked(const QString& channel_id) const;
    bool ostrel_hidden(const QString& serial) const;
    bool ostrel_visible(const QString& serial) const;
    QColor graph_line_color(const QString& channel_id) const;
    double graph_line_width(const QString& channel_id) const;
    int graph_line_style(const QString& channel_id) const;

    void set_bigview_checked(const QString& channel_id, bool v);
    void set_graph_checked(const QString& channel_id, bool v);
    void set_graph_checked_default(const QString& channel_id, bool v);
    void set_apply_calibration(const QString& channel_id, bool v);
    void set_source_checked(const QString& channel_id, bool v);
    void set_ostrel_hidden(const QString& serial, bool hidden);
    void set_graph_line_color(const QString& channel_id, const QColor& v);
    void set_graph_line_width(const QString& channel_id, double v);
    void set_graph_line_style(const QString& channel_id, int v);

    // Aliases and labels.
    QString alias(const QString& channel_id) const;
    void set_alias(const QString& channel_id, const QString& alias);
    static QString default_label(const QString& channel_id, const QString& description);
    bool has_custom_alias(const QString& channel_id, const QString& description) const;
    static QString padded_label(const QString& channel_id, const QString& description, int width,
                                const QString& separator);
    QString display_label(const QString& channel_id, const QString& description, int width,
                          const QString& separator) const;

    // Setters without change detection.
    void set_source_ui_refresh_interval(milliseconds v);
    void set_graph_sample_interval(milliseconds v);
    void set_live_window_secs(int v);
    void set_graph_legend_visible(bool v);
    void set_graph_title(const QString& v);
    void set_graph_x_axis_label(const QString& v);
    void set_graph_y_axis_label(const QString& v);
    void set_graph_legend_pos(const QPoint& v);
    void set_logger_path(const QString& v);
    void set_logger_comment(const QString& v);
    void set_logger_interval_s(double v);
    void set_logger_separator(int v);
    void set_logger_decimal_point(int v);
    void set_logger_timestamp(int v);
    void set_logger_error_policy(int v);
    void set_logger_file_exists(int v);
    void set_logger_splitter_state(const QByteArray& v);
    void set_geometry(const QByteArray& v);

    // The Configuration tab's Restore Defaults.
    void restore_defaults();

    // Equality of doubles used by the change-detecting setters.
    static bool same_double(double a, double b);

signals:
    void display_digits_changed(int n);
    void ref_slp_changed(double kpa);
    void server_sea_level_pressure_changed(double kpa);
    void show_cal_buttons_changed(bool v);
    void dark_mode_changed(bool v);
    void bigview_show_aliases_changed(bool v);
    void bigview_show_units_changed(bool v);
    void temperature_unit_changed(QString v);
    void pressure_unit_changed(QString v);
    void frequency_unit_changed(QString v);
    void voltage_unit_changed(QString v);
    void current_unit_changed(QString v);
    void power_unit_changed(QString v);
    void length_unit_changed(QString v);
    void concentration_unit_changed(QString v);
    void thermocouple_color_system_changed(int v);
    void server_info_changed();
    void alias_changed(QString channel_id, QString alias);
    void config_reset();
    void source_ui_refresh_interval_changed(std::chrono::milliseconds v);
    void graph_sample_interval_changed(std::chrono::milliseconds v);
    void has_changes(QString key, QVariant value);
    void ostrel_hidden_changed(QString serial, bool hidden);
    // A channel's calibration choice changed (a click or Restore Defaults): its
    // values now mean something else in every view and in a running log.
    void apply_calibration_changed(QString channel_id, bool apply);

public slots:
    void set_display_digits(int n);
    void set_ref_slp(double kpa);
    void set_show_cal_buttons(bool v);
    void set_dark_mode(bool v);
    void set_bigview_show_aliases(bool v);
    void set_bigview_show_units(bool v);
    void set_temperature_unit(QString v);
    void set_pressure_unit(QString v);
    void set_frequency_unit(QString v);
    void set_voltage_unit(QString v);
    void set_current_unit(QString v);
    void set_power_unit(QString v);
    void set_length_unit(QString v);
    void set_concentration_unit(QString v);
    void set_thermocouple_color_system(int v);
    void on_server_connected(QJsonObject config, QJsonObject info, QJsonObject features);
    void on_server_disconnected();

private:
    void load_ref_slp(const QVariant& stored);

    int display_digits_ = 3;
    double ref_slp_ = 101.325;
    QString refused_stored_ref_slp_;
    double server_sea_level_pressure_ = 101.325;
    bool show_cal_buttons_ = true;
    bool dark_mode_ = false;
    bool bigview_show_aliases_ = true;
    bool bigview_show_units_ = true;
    QHash<QString, QString> aliases_;
    QString temperature_unit_ = QStringLiteral("celsius");
    QString pressure_unit_ = QStringLiteral("kPa");
    QString frequency_unit_ = QStringLiteral("mHz");
    QString voltage_unit_ = QStringLiteral("V");
    QString current_unit_ = QStringLiteral("A");
    QString power_unit_ = QStringLiteral("W");
    QString length_unit_ = QStringLiteral("m");
    QString concentration_unit_ = QStringLiteral("default");
    int thermocouple_color_system_ = 0;
    QHash<QString, bool> bigview_checked_;
    QHash<QString, bool> graph_checked_;
    std::shared_ptr<shared_flags> apply_calibration_ = std::make_shared<shared_flags>(true);
    QHash<QString, bool> source_checked_;
    QHash<QString, bool> hidden_ostrels_;
    int live_window_secs_ = 60;
    milliseconds graph_sample_interval_{1000};
    milliseconds source_ui_refresh_interval_{1000};
    bool has_graph_legend_pos_ = false;
    QPoint graph_legend_pos_{0, 0};
    bool graph_legend_visible_ = true;
    QString graph_title_ = QStringLiteral("Untitled Graph");
    QString graph_x_axis_label_ = QStringLiteral("Time");
    QString graph_y_axis_label_ = QStringLiteral("Value");
    QHash<QString, QColor> graph_line_colors_;
    QHash<QString, double> graph_line_widths_;
    QHash<QString, int> graph_line_styles_;
    QString logger_path_;
    double logger_interval_s_ = 1.0;
    int logger_separator_ = 0;
    int logger_decimal_point_ = 1;
    int logger_timestamp_ = 1;
    int logger_error_policy_ = 0;
    int logger_file_exists_ = 2;  // overwrite with confirmation: never empty an old log unasked
    QString logger_comment_;
    QByteArray logger_splitter_state_;
    QByteArray geometry_;
    bool direct_mode_ = false;
    QJsonObject server_config_;
    QJsonObject server_info_;
    QJsonObject server_features_;
};

}  // namespace sorvik::view::core
