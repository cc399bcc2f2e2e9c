// Before Qt's headers: their emit keyword would clash with the log's.
#include "sorvik/common/log.hpp"
#include "sorvik/common/string.hpp"
#include "sorvik/view/core/app_config.hpp"

#include <atomic>

#include <algorithm>
#include <cmath>

#include <QGuiApplication>
#include <QJsonValue>
#include <QPalette>
#include <QSettings>
#include <QStringList>

namespace sorvik::view::core {

namespace {

const QString alias_prefix = QStringLiteral("sourcesAliases/");
const QString bigview_prefix = QStringLiteral("bigviewChecked/");
const QString graph_prefix = QStringLiteral("graphChecked/");
const QString calibration_prefix = QStringLiteral("applyCalibration/");
const QString source_prefix = QStringLiteral("sourcesChecked/");
const QString ostrel_prefix = QStringLiteral("hiddenOstrels/");
const QString color_prefix = QStringLiteral("graphLineColor/");
const QString width_prefix = QStringLiteral("graphLineWidth/");
const QString style_prefix = QStringLiteral("graphLineStyle/");

constexpr double default_slp_pa = 101325.0;
constexpr double default_ref_slp_kpa = 101.325;

// Pa to kPa: the one pressure conversion these preferences need.
double pa_to_kpa(double pa) { return pa / 1000.0; }

template <typename T>
T clamp_value(T v, T lo, T hi) {
    return std::min(std::max(v, lo), hi);
}

}  // namespace

app_config::app_config(QObject* parent) : QObject(parent) { server_sea_level_pressure_ = pa_to_kpa(default_slp_pa); }

bool app_config::platform_dark() {
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
        return false;
    }
    // Qt 6.4 has no colour-scheme hint: judge by the platform palette. Once
    // the program sets a palette of its own (the theme), the application
    // palette is that one and says nothing about the platform, so the answer
    // from before is kept (Restore Defaults asks after Dark mode was applied).
    static std::atomic<int> platform_answer{-1};
    if (!QCoreApplication::testAttribute(Qt::AA_SetPalette)) {
        platform_answer = QGuiApplication::palette().color(QPalette::Window).lightness() < 128 ? 1 : 0;
    } else if (platform_answer < 0) {
        return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
    }
    return platform_answer == 1;
}

bool app_config::same_double(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) {
        return false;
    }
    if (std::isfinite(a) && std::isfinite(b)) {
        return std::fabs(a - b) <= 2.220446049250313e-16;
    }
    return a == b;
}

void app_config::load() {
    QSettings s;
    display_digits_ = s.value(QStringLiteral("data/display_digits"), 3).toInt();
    load_ref_slp(s.value(QStringLiteral("data/ref_slp")));
    show_cal_buttons_ = s.value(QStringLiteral("ui/show_cal_buttons"), true).toBool();
    dark_mode_ = s.value(QStringLiteral("ui/dark_mode"), platform_dark()).toBool();
    bigview_show_aliases_ = s.value(QStringLiteral("bigview/show_aliases"), true).toBool();
    bigview_show_units_ = s.value(QStringLiteral("bigview/show_units"), true).toBool();
    temperature_unit_ = s.value(QStringLiteral("units/temperature"), QStringLiteral("celsius")).toString();
    pressure_unit_ = s.value(QStringLiteral("units/pressure"), QStringLiteral("kPa")).toString();
    frequency_unit_ = s.value(QStringLiteral("units/frequency"), QStringLiteral("mHz")).toString();
    voltage_unit_ = s.value(QStringLiteral("units/voltage"), QStringLiteral("V")).toString();
    current_unit_ = s.value(QStringLiteral("units/current"), QStringLiteral("A")).toString();
    power_unit_ = s.value(QStringLiteral("units/power"), QStringLiteral("W")).toString();
    length_unit_ = s.value(QStringLiteral("units/length"), QStringLiteral("m")).toString();
    concentration_unit_ = s.value(QStringLiteral("units/concentration"), QStringLiteral("default")).toString();
    thermocouple_color_system_ = s.value(QStringLiteral("data/thermocouple_color_system"), 0).toInt();
    // Values that panels use as timer intervals are brought into the ranges
    // those panels allow: a stored 0 or negative count would make a busy or
    // broken timer.
    live_window_secs_ =
        clamp_value(s.value(QStringLiteral("liveWindowSecs"), 60).toInt(), min_live_window_secs, max_live_window_secs);
    graph_sample_interval_ = clamp_value(milliseconds(s.value(QStringLiteral("sampleIntervalMs"), 1000).toLongLong()),
                                         min_graph_sample_interval, max_graph_sample_interval);
    source_ui_refresh_interval_ =
        clamp_value(milliseconds(s.value(QStringLiteral("sourceUiRefreshIntervalMs"), 1000).toLongLong()),
                    min_source_ui_refresh_interval, max_source_ui_refresh_interval);
    has_graph_legend_pos_ = s.contains(QStringLiteral("graphLegendPos"));
    graph_legend_pos_ = s.value(QStringLiteral("graphLegendPos")).toPoint();
    graph_legend_visible_ = s.value(QStringLiteral("graphLegendVisible"), true).toBool();
    graph_title_ = s.value(QStringLiteral("graphTitle"), QStringLiteral("Untitled Graph")).toString();
    graph_x_axis_label_ = s.value(QStringLiteral("graphXAxisLabel"), QStringLiteral("Time")).toString();
    graph_y_axis_label_ = s.value(QStringLiteral("graphYAxisLabel"), QStringLiteral("Value")).toString();
    logger_path_ = s.value(QStringLiteral("logger/path")).toString();
    logger_interval_s_ = s.value(QStringLiteral("logger/interval_s"), 1.0).toDouble();
    logger_separator_ = s.value(QStringLiteral("logger/separator"), 0).toInt();
    logger_decimal_point_ = s.value(QStringLiteral("logger/decimal_point"), 1).toInt() == 2 ? 2 : 1;
    logger_timestamp_ = s.value(QStringLiteral("logger/timestamp"), 1).toInt();
    logger_error_policy_ = s.value(QStringLiteral("logger/error_policy"), 0).toInt();
    logger_file_exists_ = s.value(QStringLiteral("logger/file_exists"), 2).toInt();
    logger_comment_ = s.value(QStringLiteral("logger/comment")).toString();
    logger_splitter_state_ = s.value(QStringLiteral("logger/splitter_state")).toByteArray();
    geometry_ = s.value(QStringLiteral("geometry")).toByteArray();

    const QStringList keys = s.allKeys();
    for (const QString& key : keys) {
        if (key.startsWith(alias_prefix)) {
            aliases_.insert(key.mid(alias_prefix.size()), s.value(key).toString());
        } else if (key.startsWith(bigview_prefix)) {
            bigview_checked_.insert(key.mid(bigview_prefix.size()), s.value(key).toBool());
        } else if (key.startsWith(graph_prefix)) {
            graph_checked_.insert(key.mid(graph_prefix.size()), s.value(key).toBool());
        } else if (key.startsWith(calibration_prefix)) {
            apply_calibration_.insert(key.mid(calibration_prefix.size()), s.value(key).toBool());
        } else if (key.startsWith(source_prefix)) {
            source_checked_.insert(key.mid(source_prefix.size()), s.value(key).toBool());
        } else if (key.startsWith(ostrel_prefix)) {
            hidden_ostrels_.insert(key.mid(ostrel_prefix.size()), s.value(key).toBool());
        } else if (key.startsWith(color_prefix)) {
            graph_line_colors_.insert(key.mid(color_prefix.size()), s.value(key).value<QColor>());
        } else if (key.startsWith(width_prefix)) {
            graph_line_widths_.insert(key.mid(width_prefix.size()), s.value(key).toDouble());
        } else if (key.startsWith(style_prefix)) {
            graph_line_styles_.insert(key.mid(style_prefix.size()), s.value(key).toInt());
        }
    }
}

app_config::milliseconds app_config::server_client_polling_interval() const {
    const QJsonObject service = server_config_.value(QStringLiteral("service")).toObject();
    const QJsonObject usb = service.value(QStringLiteral("usb")).toObject();
    return milliseconds(usb.value(QStringLiteral("client_polling_interval")).toInt(-1));
}

// Change-detecting setters.

#define SORVIK_SET_CHANGED(member, key, signal_name)    \
    if (member == v) {                                  \
        return;                                         \
    }                                                   \
    member = v;                                         \
    emit has_changes(QStringLiteral(key), QVariant(v)); \
    emit signal_name(v);

void app_config::set_display_digits(int v) {
    SORVIK_SET_CHANGED(display_digits_, "data/display_digits", display_digits_changed)
}
void app_config::load_ref_slp(const QVariant& stored) {
    ref_slp_ = default_ref_slp_kpa;
    refused_stored_ref_slp_.clear();
    if (!stored.isValid()) return;
    bool ok = false;
    const double kpa = stored.toDouble(&ok);
    if (ok && ref_slp_in_range(kpa)) {
        ref_slp_ = kpa;
        return;
    }
    // Shown and used alike: the default, with the refused text kept for the Configuration tab.
    refused_stored_ref_slp_ = stored.toString();
    SORVIK_LOG_WARNING("settings: data/ref_slp '{}' is not a reference pressure from {} to {} kPa; using {} kPa",
                       sorvik::common::string::clip(refused_stored_ref_slp_.toStdString()), min_ref_slp_kpa,
                       max_ref_slp_kpa, default_ref_slp_kpa);
}

void app_config::set_ref_slp(double v) {
    // Every reference that reaches the pollers and the store is one altitudes can be re-based to.
    if (!ref_slp_in_range(v)) {
        SORVIK_LOG_WARNING("settings: reference pressure {} kPa refused: outside {} to {} kPa", v, min_ref_slp_kpa,
                           max_ref_slp_kpa);
        return;
    }
    refused_stored_ref_slp_.clear();
    if (same_double(ref_slp_, v)) {
        return;
    }
    ref_slp_ = v;
    emit has_changes(QStringLiteral("data/ref_slp"), QVariant(v));
    emit ref_slp_changed(v);
}
void app_config::set_show_cal_buttons(bool v) {
    SORVIK_SET_CHANGED(show_cal_buttons_, "ui/show_cal_buttons", show_cal_buttons_changed)
}
void app_config::set_dark_mode(bool v) { SORVIK_SET_CHANGED(dark_mode_, "ui/dark_mode", dark_mode_changed) }
void app_config::set_bigview_show_aliases(bool v) {
    SORVIK_SET_CHANGED(bigview_show_aliases_, "bigview/show_aliases", bigview_show_aliases_changed)
}
void app_config::set_bigview_show_units(bool v) {
    SORVIK_SET_CHANGED(bigview_show_units_, "bigview/show_units", bigview_show_units_changed)
}
void app_config::set_temperature_unit(QString v) {
    SORVIK_SET_CHANGED(temperature_unit_, "units/temperature", temperature_unit_changed)
}
void app_config::set_pressure_unit(QString v) {
    SORVIK_SET_CHANGED(pressure_unit_, "units/pressure", pressure_unit_changed)
}
void app_config::set_frequency_unit(QString v) {
    SORVIK_SET_CHANGED(frequency_unit_, "units/frequency", frequency_unit_changed)
}
void app_config::set_voltage_unit(QString v) {
    SORVIK_SET_CHANGED(voltage_unit_, "units/voltage", voltage_unit_changed)
}
void app_config::set_current_unit(QString v) {
    SORVIK_SET_CHANGED(current_unit_, "units/current", current_unit_changed)
}
void app_config::set_power_unit(QString v) { SORVIK_SET_CHANGED(power_unit_, "units/power", power_unit_changed) }
void app_config::set_length_unit(QString v) { SORVIK_SET_CHANGED(length_unit_, "units/length", length_unit_changed) }
void app_config::set_concentration_unit(QString v) {
    SORVIK_SET_CHANGED(concentration_unit_, "units/concentration", concentration_unit_changed)
}
void app_config::set_thermocouple_color_system(int v) {
    SORVIK_SET_CHANGED(thermocouple_color_system_, "data/thermocouple_color_system", thermocouple_color_system_changed)
}

#undef SORVIK_SET_CHANGED

// Setters without change detection.

void app_config::set_source_ui_refresh_interval(milliseconds v) {
    source_ui_refresh_interval_ = v;
    emit has_changes(QStringLiteral("sourceUiRefreshIntervalMs"), QVariant(static_cast<int>(v.count())));
    emit source_ui_refresh_interval_changed(v);
}
void app_config::set_graph_sample_interval(milliseconds v) {
    graph_sample_interval_ = v;
    emit has_changes(QStringLiteral("sampleIntervalMs"), QVariant(static_cast<int>(v.count())));
    emit graph_sample_interval_changed(v);
}
void app_config::set_live_window_secs(int v) {
    live_window_secs_ = v;
    emit has_changes(QStringLiteral("liveWindowSecs"), QVariant(v));
}
void app_config::set_graph_legend_visible(bool v) {
    graph_legend_visible_ = v;
    emit has_changes(QStringLiteral("graphLegendVisible"), QVariant(v));
}
void app_config::set_graph_title(const QString& v) {
    graph_title_ = v;
    emit has_changes(QStringLiteral("graphTitle"), QVariant(v));
}
void app_config::set_graph_x_axis_label(const QString& v) {
    graph_x_axis_label_ = v;
    emit has_changes(QStringLiteral("graphXAxisLabel"), QVariant(v));
}
void app_config::set_graph_y_axis_label(const QString& v) {
    graph_y_axis_label_ = v;
    emit has_changes(QStringLiteral("graphYAxisLabel"), QVariant(v));
}
void app_config::set_graph_legend_pos(const QPoint& v) {
    graph_legend_pos_ = v;
    has_graph_legend_pos_ = true;
    emit has_changes(QStringLiteral("graphLegendPos"), QVariant(v));
}
void app_config::set_logger_path(const QString& v) {
    logger_path_ = v;
    emit has_changes(QStringLiteral("logger/path"), QVariant(v));
}
void app_config::set_logger_comment(const QString& v) {
    logger_comment_ = v;
    emit has_changes(QStringLiteral("logger/comment"), QVariant(v));
}
void app_config::set_logger_interval_s(double v) {
    logger_interval_s_ = v;
    emit has_changes(QStringLiteral("logger/interval_s"), QVariant(v));
}
void app_config::set_logger_separator(int v) {
    logger_separator_ = v;
    emit has_changes(QStringLiteral("logger/separator"), QVariant(v));
}
void app_config::set_logger_decimal_point(int v) {
    logger_decimal_point_ = v;
    emit has_changes(QStringLiteral("logger/decimal_point"), QVariant(v));
}
void app_config::set_logger_timestamp(int v) {
    logger_timestamp_ = v;
    emit has_changes(QStringLiteral("logger/timestamp"), QVariant(v));
}
void app_config::set_logger_error_policy(int v) {
    logger_error_policy_ = v;
    emit has_changes(QStringLiteral("logger/error_policy"), QVariant(v));
}
void app_config::set_logger_file_exists(int v) {
    logger_file_exists_ = v;
    emit has_changes(QStringLiteral("logger/file_exists"), QVariant(v));
}
void app_config::set_logger_splitter_state(const QByteArray& v) {
    logger_splitter_state_ = v;
    emit has_changes(QStringLiteral("logger/splitter_state"), QVariant(v));
}
void app_config::set_geometry(const QByteArray& v) {
    geometry_ = v;
    emit has_changes(QStringLiteral("geometry"), QVariant(v));
}

// Per-channel maps.

bool app_config::bigview_checked(const QString& id) const { return bigview_checked_.value(id, false); }
bool app_config::graph_checked(const QString& id) const { return graph_checked_.value(id, false); }
bool app_config::apply_calibration(const QString& id) const { return apply_calibration_.value(id, true); }
bool app_config::source_checked(const QString& id) const { return source_checked_.value(id, false); }
bool app_config::ostrel_hidden(const QString& serial) const { return hidden_ostrels_.value(serial, false); }
bool app_config::ostrel_visible(const QString& serial) const { return serial.isEmpty() || !ostrel_hidden(serial); }
QColor app_config::graph_line_color(const QString& id) const { return graph_line_colors_.value(id, QColor()); }
double app_config::graph_line_width(const QString& id) const { return graph_line_widths_.value(id, -1.0); }
int app_config::graph_line_style(const QString& id) const { return graph_line_styles_.value(id, -1); }

void app_config::set_bigview_checked(const QString& id, bool v) {
    bigview_checked_.insert(id, v);
    emit has_changes(bigview_prefix + id, QVariant(v));
}
void app_config::set_graph_checked(const QString& id, bool v) {
    graph_checked_.insert(id, v);
    emit has_changes(graph_prefix + id, QVariant(v));
}
void app_config::set_graph_checked_default(const QString& id, bool v) {
    if (graph_checked_.contains(id)) {
        return;
    }
    set_graph_checked(id, v);
}
void app_config::set_apply_calibration(const QString& id, bool v) {
    apply_calibration_.insert(id, v);
    emit has_changes(calibration_prefix + id, QVariant(v));
}
void app_config::set_source_checked(const QString& id, bool v) {
    source_checked_.insert(id, v);
    emit has_changes(source_prefix + id, QVariant(v));
}
void app_config::set_ostrel_hidden(const QString& serial, bool hidden) {
    hidden_ostrels_.insert(serial, hidden);
    emit has_changes(ostrel_prefix + serial, QVariant(hidden));
    emit ostrel_hidden_changed(serial, hidden);
}
void app_config::set_graph_line_color(const QString& id, const QColor& v) {
    graph_line_colors_.insert(id, v);
    emit has_changes(color_prefix + id, QVariant(v));
}
void app_config::set_graph_line_width(const QString& id, double v) {
    graph_line_widths_.insert(id, v);
    emit has_changes(width_prefix + id, QVariant(v));
}
void app_config::set_graph_line_style(const QString& id, int v) {
    graph_line_styles_.insert(id, v);
    emit has_changes(style_prefix + id, QVariant(v));
}

// Aliases.

QString app_config::alias(const QString& id) const { return aliases_.value(id); }

void app_config::set_alias(const QString& id, const QString& alias) {
    const QString trimmed = alias.trimmed();
    if (trimmed == aliases_.value(id)) {
        return;
    }
    QVariant value;
    if (!trimmed.isEmpty()) {
        aliases_.insert(id, trimmed);
        value = QVariant(trimmed);
    } else {
        aliases_.remove(id);
    }
    emit has_changes(alias_prefix + id, value);
    emit alias_changed(id, trimmed);
}

QString app_config::default_label(const QString& id, const QString& description) {
    return id + QStringLiteral(" -- ") + description;
}

bool app_config::has_custom_alias(const QString& id, const QString& description) const {
    const auto it = aliases_.constFind(id);
    return it != aliases_.constEnd() && !it->isEmpty() && *it != default_label(id, description);
}

QString app_config::padded_label(const QString& id, const QString& description, int width, const QString& separator) {
    return id.leftJustified(width, QLatin1Char(' '), false) + separator + description;
}

QString app_config::display_label(const QString& id, const QString& description, int width,
                                  const QString& separator) const {
    return has_custom_alias(id, description) ? alias(id) : padded_label(id, description, width, separator);
}

// Data source.

void app_config::on_server_connected(QJsonObject config, QJsonObject info, QJsonObject features) {
    server_config_ = config;
    server_info_ = info;
    server_features_ = features;
    const double pa = config.value(QStringLiteral("service"))
                          .toObject()
                          .value(QStringLiteral("units"))
                          .toObject()
                          .value(QStringLiteral("default"))
                          .toObject()
                          .value(QStringLiteral("sea_level_pressure"))
                          .toDouble(0.0);
    if (pa > 0.0) {
        const double kpa = pa_to_kpa(pa);
        if (!same_double(kpa, server_sea_level_pressure_)) {
            server_sea_level_pressure_ = kpa;
            emit server_sea_level_pressure_changed(kpa);
        }
    }
    emit server_info_changed();
}

void app_config::on_server_disconnected() {
    server_config_ = QJsonObject();
    server_info_ = QJsonObject();
    server_features_ = QJsonObject();
    const double kpa = pa_to_kpa(default_slp_pa);
    if (!same_double(kpa, server_sea_level_pressure_)) {
        server_sea_level_pressure_ = kpa;
        emit server_sea_level_pressure_changed(kpa);
    }
    emit server_info_changed();
}

// Restore Defaults.

namespace {
template <typename Map>
void drop_all(app_config& self, Map& map, const QString& prefix) {
    const auto ids = map.keys();
    for (const QString& id : ids) {
        emit self.has_changes(prefix + id, QVariant());
    }
    map.clear();
}
}  // namespace

void app_config::restore_defaults() {
    const QStringList alias_ids = aliases_.keys();
    for (const QString& id : alias_ids) {
        set_alias(id, QString());
    }
    drop_all(*this, bigview_checked_, bigview_prefix);
    drop_all(*this, graph_checked_, graph_prefix);
    drop_all(*this, apply_calibration_, calibration_prefix);
    drop_all(*this, source_checked_, source_prefix);
    drop_all(*this, hidden_ostrels_, ostrel_prefix);
    drop_all(*this, graph_line_colors_, color_prefix);
    drop_all(*this, graph_line_widths_, width_prefix);
    drop_all(*this, graph_line_styles_, style_prefix);

    const app_config d;
    set_display_digits(d.display_digits());
    set_ref_slp(d.ref_slp());
    set_show_cal_buttons(d.show_cal_buttons());
    set_dark_mode(platform_dark());
    set_bigview_show_aliases(d.bigview_show_aliases());
    set_bigview_show_units(d.bigview_show_units());
    set_temperature_unit(d.temperature_unit());
    set_pressure_unit(d.pressure_unit());
    set_frequency_unit(d.frequency_unit());
    set_voltage_unit(d.voltage_unit());
    set_current_unit(d.current_unit());
    set_power_unit(d.power_unit());
    set_length_unit(d.length_unit());
    set_concentration_unit(d.concentration_unit());
    set_thermocouple_color_system(d.thermocouple_color_system());
    set_source_ui_refresh_interval(d.source_ui_refresh_interval());
    set_graph_sample_interval(d.graph_sample_interval());
    set_live_window_secs(d.live_window_secs());

    has_graph_legend_pos_ = false;
    graph_legend_pos_ = QPoint(0, 0);
    emit has_changes(QStringLiteral("graphLegendPos"), QVariant());

    set_graph_legend_visible(d.graph_legend_visible());
    set_graph_title(d.graph_title());
    set_graph_x_axis_label(d.graph_x_axis_label());
    set_graph_y_axis_label(d.graph_y_axis_label());
    set_logger_path(d.logger_path());
    set_logger_interval_s(d.logger_interval_s());
    set_logger_separator(d.logger_separator());
    set_logger_decimal_point(d.logger_decimal_point());
    set_logger_timestamp(d.logger_timestamp());
    set_logger_error_policy(d.logger_error_policy());
    set_logger_file_exists(d.logger_file_exists());
    set_logger_comment(d.logger_comment());
    set_logger_splitter_state(QByteArray(""));
    set_geometry(QByteArray(""));
    emit config_reset();
}

}  // namespace sorvik::view::core
