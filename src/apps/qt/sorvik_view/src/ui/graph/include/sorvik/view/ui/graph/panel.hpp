#pragma once
// The Graph View tab: every channel sampled into bounded stores, the shown
// ones drawn over time with gaps, log Y, zoom and pan, a movable legend,
// line styles and PNG export.

#include "sorvik/view/core/records.hpp"
#include "sorvik/view/ui/graph/channel_series.hpp"
#include "sorvik/view/ui/graph/clock_step.hpp"
#include "sorvik/view/ui/graph/plot_navigation.hpp"
#include "sorvik/view/ui/graph/view_range.hpp"
#include "sorvik/view/ui/legend_overlay.hpp"

#include <QDateTime>
#include <QFont>
#include <QFuture>
#include <QHash>
#include <QLocale>
#include <QMap>
#include <QMutex>
#include <QPen>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <cfloat>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

class QAction;
class QCheckBox;
class QMenu;
class QCPGraph;
class QCPTextElement;
class QCPItemText;
class QCustomPlot;
class QDoubleSpinBox;
class QFileDialog;
class QLabel;
class QPushButton;
class QSpinBox;
class QVBoxLayout;

namespace sorvik::view::core {
class app_config;
class theme;
struct poller_handle;
}  // namespace sorvik::view::core

namespace sorvik::view::ui::graph {
class plot_focus_frame;
}  // namespace sorvik::view::ui::graph

namespace sorvik::view::ui {

class line_style_dialog;

class graph_panel : public QWidget, private graph::navigation_host {
    Q_OBJECT

public:
    // What the intake gathered for one channel since the last sample tick.
    struct latest_sample {
        bool has_value = false;
        double time_ms = 0.0;
        std::int64_t taken_ns = 0;  // channel_snapshot::taken_ns
        double value = 0.0;
        QString unit;
        // The source marked the channel late (not current): before the value
        // held here, or after it (or with none).
        bool late_before = false;
        bool late_after = false;
        // A math channel's series (channel_snapshot::series).
        std::uint64_t series = 0;
    };

    // The dialogs the panel opens; tests replace them so nothing waits for a person.
    struct dialogs {
        // Runs the save dialog the panel set up (exec by default); its result code.
        std::function<int(QFileDialog& dialog)> run_save_dialog;
        std::function<std::optional<QString>(QWidget* parent, const QString& title, const QString& label,
                                             const QString& text)>
            prompt_text;
        std::function<int(line_style_dialog& dialog)> run_line_style;
        // Runs the graph's menu at a global position (exec by default); the chosen action or null.
        std::function<QAction*(QMenu& menu, QPoint global)> run_menu;
    };

    graph_panel(core::app_config* config, std::chrono::milliseconds render_interval, const core::theme& theme,
                QWidget* parent = nullptr);
    ~graph_panel() override;

    void connect_poller(const core::poller_handle& handle);
    void set_test_serial(const QString& serial);
    void set_dialogs(dialogs d);
    // The clock of the sample tick (milliseconds since the epoch); tests run
    // their own. Null restores the system clock. Steps of a clock of the test's
    // own are followed only with a steady clock beside it.
    void set_clock(std::function<qint64()> clock, graph::clock_follow::steady_source steady = {});

    // Intake of the poller's readings; runs on the poller's thread.
    void on_channels_updated(const QString& serial, const QList<core::channel_snapshot>& snapshots);

    // Points allowed across all stores (raw and levels of every channel).
    std::size_t point_budget() const { return budget; }
    void set_point_budget(std::size_t points);

    // Starts the export of the plot as it is shown; the future gives the result.
    QFuture<bool> export_png(const QString& path);

    // For the main window's tests and demos.
    QCustomPlot* plot_widget() const { return plot; }
    // The legend as it stands after every change made so far (see legend_soon).
    legend_overlay* legend_widget() const;
    QCheckBox* live_view_check() const { return live_view_box; }
    QCheckBox* auto_scale_x_check() const { return auto_scale_x_box; }
    QCheckBox* auto_scale_y_check() const { return auto_scale_y_box; }
    QCheckBox* log_y_check() const { return log_y_box; }
    QCheckBox* legend_check() const { return legend_box; }
    QDoubleSpinBox* window_spin() const { return window_box; }
    QSpinBox* sample_interval_spin() const { return sample_interval_box; }
    QSpinBox* buffer_days_spin() const { return buffer_days_box; }
    QLabel* memory_text_label() const { return memory_label; }
    QLabel* export_status_label() const { return export_label; }
    QLabel* unit_note_label() const { return unit_note; }
    QLabel* interval_warning_label() const { return interval_warning; }
    QWidget* plot_area() const;
    // The frame around the plot that marks its keyboard focus.
    QWidget* plot_focus_mark() const;
    QStringList legend_channel_ids() const;
    // How many times the legend was built; a burst of changes builds it once.
    int legend_build_count() const { return legend_builds; }
    const graph::channel_series* series_of(const QString& id) const;
    bool is_shown(const QString& id) const;
    QPen pen_of(const QString& id) const;
    QString name_of(const QString& id) const;
    int curve_point_count(const QString& id) const;
    double x_min_ms() const { return x_min; }
    double x_max_ms() const { return x_max; }
    double y_lo() const { return y_min; }
    double y_hi() const { return y_max; }
    // The note shown while values in view lie beyond what the Y axis can show; empty when hidden.
    QString off_scale_text() const;
    bool is_live_view() const { return live_view; }
    bool is_dirty() const { return dirty; }
    QString plot_title() const;
    // Sets the X range in milliseconds through the X range rule.
    void set_x_range_ms(double a, double b);
    // Runs the title or axis label prompt: 0 title, 1 X label, 2 Y label.
    void edit_plot_text(int target);

public slots:
    void on_graph_channel_toggled(const QString& channel_id, bool checked);
    void on_channel_points_batch_added(const QList<core::channel_points>& batch);
    void on_device_added(const core::device_info& info);
    void on_device_removed(const QString& serial);
    void on_math_channel_defs_changed(const QList<core::math_channel_def>& defs);
    void on_math_channels_updated(const QList<core::channel_snapshot>& snap);
    void on_ostrel_hidden_changed(const QString& ostrel_serial, bool hidden);
    void on_sample_tick();
    void on_render_tick();
    void on_live_view_changed(bool checked);
    void on_sample_interval_changed(int ms);
    void on_live_window_changed(double val);
    void on_auto_scale_x_changed(bool checked);
    void on_auto_scale_y_changed(bool checked);
    void on_log_y_changed(bool checked);
    void on_buffer_days_changed(int days);
    void update_memory_label();
    void on_save_png_clicked();
    void on_reset_graph_clicked();
    void on_show_legend_changed(bool checked);
    void on_legend_entry_clicked(int index);
    void on_alias_changed(const QString& channel_id, const QString& alias);
    void on_config_reset();

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    struct channel_state {
        QString name;
        QString default_label;
        QString serial;
        QString gateway_serial;
        QCPGraph* graph = nullptr;  // non-null exactly while the channel is shown
        QPen pen{Qt::NoPen};
        graph::channel_series series;
    };

    void build_plot();
    void build_controls();
    // The builders of the controls' fields, rows and notes; each gives what the layout places.
    QWidget* build_window_field();
    QWidget* build_interval_field();
    QWidget* build_buffer_field();
    void build_view_checks();
    QWidget* build_buttons();
    QLabel* build_hint();
    QVBoxLayout* build_notes();
    void apply_theme_colors();
    void add_curve(channel_state& record);
    void remove_curve(channel_state& record);
    void set_curve_runs(channel_state& record, const std::vector<QPolygonF>& runs);
    void append_curve_points(channel_state& record, const QPolygonF& points);
    void rebuild_legend();
    // The legend is built again on the next event-loop turn: a burst of toggles
    // (Select All, many devices arriving) builds it once, not once per channel
    // over every shown channel.
    void legend_soon();
    // Builds the legend now if a change waits for it.
    void flush_legend() const;
    void update_x_tick_count(int width);
    void fit_x_to_data();
    void follow_live_x();
    bool set_x_range(double a, double b);
    bool set_y_range(double lo, double hi);
    void apply_x_axis();
    void apply_y_axis(double lo, double hi);
    void update_off_scale_note(bool shown, double lo, double hi);
    void update_interval_warning();
    void update_live_view_box();
    void update_window_box();
    void keep_focus_out_of(QWidget* field);
    // What the plot's navigation asks of the panel (graph::navigation_host).
    QRect canvas_rect() const override;
    graph::axis_range x_view() const override { return {x_min, x_max}; }
    graph::axis_range y_view() const override { return {y_min, y_max}; }
    bool set_x_view(graph::axis_range r) override { return set_x_range(r.lo, r.hi); }
    bool set_y_view(graph::axis_range r) override { return set_y_range(r.lo, r.hi); }
    bool log_scale() const override { return log_y; }
    double buffer_ms() const override { return window_ms(); }
    graph::axis_range values_fit(graph::axis_range now) override;
    void freeze_x() override;
    void freeze_y() override;
    void reset_zoom() override;
    void mark_dirty() override { dirty = true; }
    void update_window_field() override { update_window_box(); }
    void show_focus_mark(bool focused) override;
    QStringList legend_names() override;
    void edit_line_style(int index) override { on_legend_entry_clicked(index); }
    QAction* run_menu(QMenu& menu, QPoint global) override;
    std::optional<QString> prompt_text(const QString& title, const QString& label, const QString& text) override;
    void assign_default_pen(channel_state& record);
    // A reading or definition of the channel comes in `unit`: its history goes
    // over to that unit (converted, or cleared with a note). True when the unit changed.
    bool take_unit(const QString& id, channel_state& record, const QString& unit,
                   const graph::unit_conversion& convert);
    static graph::unit_conversion device_unit_conversion();
    // The outcome of the newest save: a failure with its reason, or nothing.
    void show_export_result(const QString& path, const QString& reason);
    void style_export_label();
    double window_ms() const { return buffer_days * 86'400'000.0; }

    QCustomPlot* plot = nullptr;
    graph::plot_focus_frame* plot_frame = nullptr;
    QCPTextElement* title = nullptr;
    graph::plot_navigation* navigation = nullptr;
    QCPItemText* off_scale_note = nullptr;
    legend_overlay* legend = nullptr;
    QSpinBox* sample_interval_box = nullptr;
    QLabel* interval_warning = nullptr;
    QSpinBox* buffer_days_box = nullptr;
    QCheckBox* live_view_box = nullptr;
    QCheckBox* auto_scale_x_box = nullptr;
    QCheckBox* auto_scale_y_box = nullptr;
    QCheckBox* log_y_box = nullptr;
    QCheckBox* legend_box = nullptr;
    QLabel* window_label = nullptr;
    QDoubleSpinBox* window_box = nullptr;
    QLabel* buffer_label = nullptr;
    QLabel* memory_label = nullptr;
    QLabel* export_label = nullptr;
    QLabel* unit_note = nullptr;
    QPushButton* save_button = nullptr;
    QPushButton* reset_button = nullptr;
    QString test_serial;
    QMap<QString, channel_state> channels;
    QStringList legend_ids;
    bool legend_stale = false;
    int legend_builds = 0;
    QTimer legend_timer;
    QMap<QString, QStringList> device_channels;
    QSet<QString> math_ids;
    QMutex latest_mutex;
    QHash<QString, latest_sample> latest_samples;
    QTimer render_timer;
    QTimer sample_timer;
    core::app_config* config = nullptr;
    std::int64_t render_interval = 33;
    const core::theme* theme = nullptr;
    std::int64_t sample_interval = 1000;
    int live_window_secs = 60;
    int buffer_days = 2;
    bool auto_scale_x = false;
    bool auto_scale_y = true;
    bool log_y = false;
    bool dirty = false;
    bool live_view = true;
    int color_index = 0;
    double x_min = 0.0;
    double x_max = 1000.0;
    // Time of the last sample tick that found samples: the live view's right
    // edge, so it moves on at every tick while slow channels wait for their next reading.
    double live_edge_ms = -DBL_MAX;
    double y_min = 0.0;
    double y_max = 1.0;
    // The widest X tick label, for the font and locale it was measured in.
    struct label_width {
        QFont font;
        QLocale locale;
        int width = -1;
    } widest_x_label;
    // The values last in view, as auto scale shows them (graph::y_fit).
    std::optional<graph::axis_range> value_fit;
    std::size_t budget = 0;
    int export_count = 0;
    dialogs dialog_seam;
    std::function<qint64()> clock_ms = [] { return QDateTime::currentMSecsSinceEpoch(); };
    graph::clock_follow clock_follow;
    // Every channel and the view take a step of the wall clock (see clock_step.hpp).
    void follow_clock_step(const common::timing::wall_clock_step& step);
};

}  // namespace sorvik::view::ui
