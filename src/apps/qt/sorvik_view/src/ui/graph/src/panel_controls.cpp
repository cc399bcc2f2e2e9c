/*
 * Lays out the plot and the fields, check boxes and buttons under it, and turns what the user does
 * there into panel state and stored settings. Handlers of the view settings set dirty instead of
 * drawing, and the render tick redraws later if the panel is visible. In the other direction, the
 * update functions write panel state back into the widgets with signals blocked, so that such a
 * write is not taken for an edit. build_controls() has to run first, since it creates the widgets
 * the others use, and it needs plot, config and theme to be there already.
 */
#include "sorvik/view/ui/graph/panel.hpp"
#include "sorvik/view/ui/graph/focus_frame.hpp"
#include "sorvik/view/ui/graph/point_budget.hpp"
#include "sorvik/view/ui/graph/window_field.hpp"
#include "sorvik/view/ui/input_helpers.hpp"
#include "sorvik/view/ui/line_style_dialog.hpp"
#include "sorvik/view/ui/titled_box.hpp"
#include "sorvik/view/ui/wrapping_row.hpp"

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/theme.hpp"

#include <qcustomplot.h>

#include <QApplication>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace sorvik::view::ui {

namespace {

// Widgets kept side by side on one line of a wrapping row.
QWidget* group(std::initializer_list<QWidget*> widgets, int spacing = 6) {
    auto* holder = new QWidget;
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    for (QWidget* w : widgets) {
        row->addWidget(w);
    }
    return holder;
}

}  // namespace

// The controls under the plot, each field and row of check boxes built by a
// function of its own, in the order they are met.
void graph_panel::build_controls() {
    QWidget* window_field = build_window_field();
    QWidget* interval_field = build_interval_field();
    QWidget* buffer_field = build_buffer_field();
    build_view_checks();
    QWidget* buttons = build_buttons();
    QLabel* hint = build_hint();

    // The check boxes, the buttons and the fields each wrap onto further
    // lines where the window is too narrow for them; the hint wraps too.
    auto* row1 = new wrapping_row(12, 2);
    row1->addWidget(live_view_box);
    row1->addWidget(auto_scale_x_box);
    row1->addWidget(auto_scale_y_box);
    row1->addWidget(log_y_box);
    row1->addWidget(legend_box);
    row1->addWidget(buttons);

    auto* row2 = new wrapping_row(16, 2);
    row2->addWidget(window_field);
    row2->addWidget(interval_field);
    row2->addWidget(buffer_field);
    row2->addWidget(memory_label);

    auto* rows = new QVBoxLayout;
    rows->setSpacing(2);
    rows->addLayout(row1);
    rows->addLayout(row2);
    rows->addWidget(hint);
    rows->addLayout(build_notes());
    auto* box = new QGroupBox;
    // Setting the layout gives the widgets of the nested rows to the box as children, so the group
    // holders, made without a parent, get their owner here.
    box->setLayout(rows);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(4);
    // The plot sits in a frame that marks it while it has the keyboard focus.
    plot_frame = new graph::plot_focus_frame(this);
    auto* frame_layout = new QVBoxLayout(plot_frame);
    frame_layout->setContentsMargins(3, 3, 3, 3);
    frame_layout->addWidget(plot);
    layout->addWidget(plot_frame, 1);
    // Titled in place, where it stays.
    layout->addWidget(make_titled_box(box, tr("Controls"), *theme, config, this), 0);

    update_interval_warning();
    update_window_box();
}

QWidget* graph_panel::build_window_field() {
    window_label = new QLabel(tr("Window:"), this);
    window_box = new decimal_spin_box(this);
    window_box->setAccessibleName(tr("Window"));
    window_box->setDecimals(0);
    // 2'592'000 seconds are 30 days of 86'400. on_config_reset() clamps the stored window to the
    // same limits, so the two have to change together.
    window_box->setRange(1, 2'592'000);
    window_box->setSingleStep(5);
    window_box->setValue(live_window_secs);
    window_box->setSuffix(tr(" s"));
    window_box->setFixedWidth(100);
    clear_selection_on_change_double(window_box);
    install_focus_select_all(window_box);
    connect(window_box, &QDoubleSpinBox::valueChanged, this, &graph_panel::on_live_window_changed);
    return group({window_label, window_box});
}

QWidget* graph_panel::build_interval_field() {
    auto* interval_label = new QLabel(tr("Sample interval:"), this);
    sample_interval_box = new whole_spin_box(this);
    sample_interval_box->setAccessibleName(tr("Sample interval"));
    // In milliseconds, from a tenth of a second to one minute. The clamps in
    // on_sample_interval_changed() and on_config_reset() repeat these limits.
    sample_interval_box->setRange(100, 60'000);
    sample_interval_box->setSingleStep(100);
    // Must stay ahead of the connection below: on_sample_interval_changed() goes on to use
    // interval_warning, buffer_label and memory_label, none of which has been created at this
    // point.
    sample_interval_box->setValue(static_cast<int>(sample_interval));
    sample_interval_box->setSuffix(tr(" ms"));
    sample_interval_box->setToolTip(tr("How often the graph samples new data"));
    clear_selection_on_change(sample_interval_box);
    install_focus_select_all(sample_interval_box);
    connect(sample_interval_box, &QSpinBox::valueChanged, this, &graph_panel::on_sample_interval_changed);

    interval_warning = new QLabel(this);
    interval_warning->setPixmap(QIcon(QStringLiteral(":/assets/svg/icon_orange_warning.svg")).pixmap(16, 16));
    interval_warning->setToolTip(tr("Graph sample interval is faster than the sampling interval"));
    return group({interval_label, sample_interval_box, interval_warning});
}

QWidget* graph_panel::build_buffer_field() {
    auto* buffer_title = new QLabel(tr("Buffer:"), this);
    buffer_days_box = new whole_spin_box(this);
    buffer_days_box->setAccessibleName(tr("Buffer"));
    // The range has to precede the value. A QSpinBox starts out with 0 to 99, so a depth of 120
    // set first would be cut to 99.
    buffer_days_box->setRange(1, 365);
    buffer_days_box->setValue(buffer_days);
    buffer_days_box->setSuffix(tr(" d"));
    buffer_days_box->setToolTip(tr("How many days of raw samples to keep in memory"));
    clear_selection_on_change(buffer_days_box);
    install_focus_select_all(buffer_days_box);
    connect(buffer_days_box, &QSpinBox::valueChanged, this, &graph_panel::on_buffer_days_changed);

    buffer_label = new QLabel(this);
    buffer_label->setToolTip(tr("Estimated maximum sample count given current buffer depth and sample interval"));
    // The memory the buffers take stands on the row beside them.
    memory_label = new QLabel(this);
    return group({buffer_title, buffer_days_box, buffer_label});
}

void graph_panel::build_view_checks() {
    live_view_box = new QCheckBox(tr("Live view"), this);
    update_live_view_box();
    auto_scale_x_box = new QCheckBox(tr("Auto scale X"), this);
    auto_scale_x_box->setChecked(auto_scale_x);
    auto_scale_x_box->setToolTip(
        tr("Keep the X axis window fixed at the current zoom level while following live data"));
    auto_scale_y_box = new QCheckBox(tr("Auto scale Y"), this);
    auto_scale_y_box->setChecked(auto_scale_y);
    auto_scale_y_box->setToolTip(tr("Automatically scale the Y axis to the visible data range"));
    log_y_box = new QCheckBox(tr("Log Y"), this);
    log_y_box->setChecked(log_y);
    log_y_box->setToolTip(tr("Switch the Y axis to a base-10 logarithmic scale (positive values only)"));
    legend_box = new QCheckBox(tr("Legend"), this);
    legend_box->setChecked(config->graph_legend_visible());
    legend_box->setToolTip(tr("Show or hide the channel legend overlay"));

    // Connected once the starting ticks are in place; otherwise setting them could already run the
    // handlers, and on_show_legend_changed() would write the legend setting straight back to the
    // configuration.
    connect(live_view_box, &QCheckBox::toggled, this, &graph_panel::on_live_view_changed);
    connect(auto_scale_x_box, &QCheckBox::toggled, this, &graph_panel::on_auto_scale_x_changed);
    connect(auto_scale_y_box, &QCheckBox::toggled, this, &graph_panel::on_auto_scale_y_changed);
    connect(log_y_box, &QCheckBox::toggled, this, &graph_panel::on_log_y_changed);
    connect(legend_box, &QCheckBox::toggled, this, &graph_panel::on_show_legend_changed);
}

QWidget* graph_panel::build_buttons() {
    save_button = new QPushButton(QIcon(QStringLiteral(":/assets/svg/icon_save_graph_to_file.svg")),
                                  tr("Save graph to file..."), this);
    reset_button = new QPushButton(tr("Reset"), this);
    reset_button->setToolTip(tr("Clear all graph lines and flush all sample buffers"));
    connect(save_button, &QPushButton::clicked, this, &graph_panel::on_save_png_clicked);
    connect(reset_button, &QPushButton::clicked, this, &graph_panel::on_reset_graph_clicked);
    return group({save_button, reset_button});
}

QLabel* graph_panel::build_hint() {
    auto* hint = new QLabel(tr("Wheel: zoom X   Ctrl+Wheel: zoom Y   Drag: pan X+Y   Drag legend: reposition   "
                               "Double-click legend entry: edit style   Double-click title/axis label: edit text   "
                               "Keys on the graph: +/- zoom, arrows pan, Home resets the zoom, Menu key: titles and "
                               "line styles"),
                            this);
    hint->setEnabled(false);
    hint->setWordWrap(true);
    return hint;
}

// The notes get a line of their own, so that neither they nor the hint are cut.
QVBoxLayout* graph_panel::build_notes() {
    // A failed export is told here, in the window, not only in the log.
    export_label = new QLabel(this);
    // Hidden while there is nothing to tell, so it takes no room in the layout.
    // show_export_result() shows it after a failed save.
    export_label->setVisible(false);
    export_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    export_label->setWordWrap(true);

    // A history that could not follow a change of unit is said here.
    unit_note = new QLabel(this);
    unit_note->setVisible(false);
    unit_note->setTextInteractionFlags(Qt::TextSelectableByMouse);
    unit_note->setWordWrap(true);

    auto* notes = new QVBoxLayout;
    notes->addWidget(unit_note);
    notes->addWidget(export_label);
    return notes;
}

// Adds up the points of all channels, hidden ones included, because a channel taken off the plot
// keeps its series. With 1,000,000 points the label is given 16,000,000 bytes, while the tooltip
// multiplies the same count by resident_bytes_per_point.
void graph_panel::update_memory_label() {
    std::size_t count = 0;
    for (const auto& record : std::as_const(channels)) {
        count += record.series.counted_points();
    }
    // The label counts 16 bytes a point; the tooltip tells what the points
    // really hold in memory, the figure the limit is kept in.
    const auto points = static_cast<double>(count);
    memory_label->setText(graph::memory_text(16.0 * points));
    memory_label->setToolTip(
        tr("Approximate RAM used by all raw sample buffers") + QLatin1Char('\n') +
        tr("Resident memory of the buffers: %1 (%2 bytes a point)")
            .arg(graph::memory_text(graph::resident_bytes_per_point * points))
            .arg(graph::resident_bytes_per_point, 0, 'f', 0) +
        QLatin1Char('\n') +
        tr("Limit for all buffers together: %1")
            .arg(graph::memory_amount(graph::resident_bytes_per_point * static_cast<double>(budget))));
}

// ---- controls ----------------------------------------------------------------------

void graph_panel::on_live_view_changed(bool checked) {
    live_view = checked;
    dirty = true;
    update_live_view_box();
    update_window_box();
}

void graph_panel::on_live_window_changed(double val) {
    // Values the panel itself puts in the field come with signals blocked and do not get here, so
    // what is stored as the live window is what the user entered.
    live_window_secs = graph::live_window_from_box(val);
    config->set_live_window_secs(live_window_secs);
    dirty = true;
}

void graph_panel::on_sample_interval_changed(int ms) {
    sample_interval = std::clamp<std::int64_t>(ms, 100, 60'000);
    sample_timer.setInterval(static_cast<int>(sample_interval));
    config->set_graph_sample_interval(std::chrono::milliseconds(sample_interval));
    update_interval_warning();
    on_buffer_days_changed(buffer_days);
}

void graph_panel::on_buffer_days_changed(int days) {
    buffer_days = std::clamp(days, 1, 365);
    buffer_label->setText(tr("(%1 d window)").arg(buffer_days));
    update_memory_label();
}

void graph_panel::on_auto_scale_x_changed(bool checked) {
    // While this is on, the render tick fits the X axis to the data and does not look at
    // live_view. The window field's state depends on both flags, hence the update below.
    auto_scale_x = checked;
    dirty = true;
    update_window_box();
}

void graph_panel::on_auto_scale_y_changed(bool checked) {
    auto_scale_y = checked;
    dirty = true;
}

void graph_panel::on_show_legend_changed(bool checked) {
    config->set_graph_legend_visible(checked);
    legend->set_shown(checked);
}

void graph_panel::update_interval_warning() {
    const auto p = config->server_client_polling_interval().count();
    // Shown when the graph samples faster than the poller delivers: against a polling interval of
    // 1000, a sample interval of 500 shows the mark and 1000 does not. A polling interval of 0
    // hides it. The comparison needs both numbers in the same unit, milliseconds.
    interval_warning->setVisible(p > 0 && sample_interval < p);
}

void graph_panel::update_live_view_box() {
    // Without the blocker, setting the tick would emit toggled and run on_live_view_changed(),
    // which calls this function again.
    const QSignalBlocker block(live_view_box);
    live_view_box->setChecked(live_view);
    live_view_box->setToolTip(live_view ? tr("Uncheck to stop following live data") : tr("Check to follow live data"));
}

void graph_panel::update_window_box() {
    const auto s = graph::window_box_for(live_view, auto_scale_x, live_window_secs, x_min, x_max);
    // Has to come before the signals are blocked: leaving the field takes what was typed in it,
    // and that value still has to reach on_live_window_changed().
    if (!s.enabled) {
        keep_focus_out_of(window_box);
    }
    const QSignalBlocker block(window_box);
    window_box->setEnabled(s.enabled);
    window_box->setToolTip(s.tooltip);
    // Each of these writes the field's text anew: only what changed is set, so
    // that a window being typed is not overwritten on the next render tick.
    if (window_box->decimals() != s.decimals) window_box->setDecimals(s.decimals);
    if (window_box->suffix() != s.suffix) window_box->setSuffix(s.suffix);
    // Compares texts rather than numbers: with 0 decimals, 60 held and 60.2 wanted both read 60
    // and nothing is written. The decimals must already be set, as they decide both texts and how
    // setValue() rounds.
    if (window_box->textFromValue(window_box->value()) != window_box->textFromValue(s.value)) {
        window_box->setValue(s.value);
    }
}

// A field about to be greyed while it holds the keyboard focus would pass
// the focus on to the next field, text selected, where the next key would
// overwrite it: the focus goes to the plot instead, whose zoom or pan greys
// the field. Leaving the field first takes what was typed in it.
void graph_panel::keep_focus_out_of(QWidget* field) {
    const QWidget* focused = QApplication::focusWidget();
    // focusWidget() is null while the application has no focus, and nothing is moved then. The
    // render tick comes here repeatedly, so a field already greyed is passed over.
    if (field->isEnabled() && focused && (focused == field || field->isAncestorOf(focused))) {
        plot->setFocus(Qt::OtherFocusReason);
    }
}

void graph_panel::on_reset_graph_clicked() {
    {
        // Readings still waiting for the sample tick go too, or the next tick would put points
        // from before the reset back. The lock guards latest_samples alone and is given up before
        // the series are cleared.
        const QMutexLocker lock(&latest_mutex);
        latest_samples.clear();
    }
    for (auto& record : channels) {
        auto& s = record.series;
        graph::clear_series(s);
        // NaN equals no number and a count is not negative, so these marks of the last window
        // drawn cannot match the next one.
        s.window_x_min = std::nan("");
        s.window_x_max = std::nan("");
        s.window_count = -1;
        s.drawn_count = 0;
        s.drawn_x_min = std::nan("");
        s.drawn_raw = false;
        // The curve holds its own copy of the points, so clearing the series does not empty it. A
        // hidden channel has no curve.
        if (record.graph) {
            record.graph->data()->clear();
        }
    }
    unit_note->clear();
    unit_note->setVisible(false);
    update_memory_label();
    dirty = true;
}

// Reads titles, window, sample interval, legend and pens back from the configuration. The fields
// and the legend check box are written with signals blocked; otherwise their handlers would answer
// by storing the same values again.
void graph_panel::on_config_reset() {
    title->setText(config->graph_title());
    plot->xAxis->setLabel(config->graph_x_axis_label());
    plot->yAxis->setLabel(config->graph_y_axis_label());

    live_window_secs = std::clamp(config->live_window_secs(), 1, 2'592'000);
    {
        const QSignalBlocker block(window_box);
        window_box->setValue(live_window_secs);
    }
    sample_interval = std::clamp<std::int64_t>(config->graph_sample_interval().count(), 100, 60'000);
    {
        const QSignalBlocker block(sample_interval_box);
        sample_interval_box->setValue(static_cast<int>(sample_interval));
    }
    // With the field's signals blocked, on_sample_interval_changed() does not run, so its work on
    // the timer and the warning is done here.
    sample_timer.setInterval(static_cast<int>(sample_interval));
    update_interval_warning();
    {
        const QSignalBlocker block(legend_box);
        legend_box->setChecked(config->graph_legend_visible());
    }
    legend->reload_from_config();

    for (auto it = channels.begin(); it != channels.end(); ++it) {
        channel_state& record = *it;
        // Starts from the default pen and lays the stored parts over it, so a part that is not
        // stored falls back to the default. Hidden channels are included and get their pen for
        // later.
        assign_default_pen(record);
        const QColor c = config->graph_line_color(it.key());
        if (c.isValid()) {
            record.pen.setColor(c);
        }
        // A negative width or style means that none is stored. Zero is a real value for both: Qt
        // draws width 0 as a one-pixel line, and style 0 is Qt::NoPen.
        const double w = config->graph_line_width(it.key());
        if (w >= 0) {
            record.pen.setWidthF(w);
        }
        const int st = config->graph_line_style(it.key());
        if (st >= 0) {
            record.pen.setStyle(static_cast<Qt::PenStyle>(st));
        }
        if (record.graph) {
            record.graph->setPen(record.pen);
        }
    }
    legend_soon();
    dirty = true;
}

void graph_panel::on_legend_entry_clicked(int index) {
    if (index < 0 || index >= legend_ids.size()) {
        return;
    }
    // Copied, not referenced: the dialog can run the event loop, and legend_ids may change
    // meanwhile.
    const QString id = legend_ids[index];
    auto it = channels.find(id);
    if (it == channels.end()) {
        return;
    }
    line_style_dialog dialog(this);
    dialog.set_channel(it->name);
    dialog.set_pen(it->pen);
    if (dialog_seam.run_line_style(dialog) != QDialog::Accepted) {
        return;
    }
    // The dialog may have run the event loop: look the record up again.
    it = channels.find(id);
    // A math channel can be removed while the dialog is open, since on_math_channel_defs_changed()
    // erases its record. The chosen pen is then dropped and nothing is stored.
    if (it == channels.end()) {
        return;
    }
    it->pen = dialog.pen();
    if (it->graph) {
        it->graph->setPen(it->pen);
    }
    config->set_graph_line_color(id, it->pen.color());
    config->set_graph_line_width(id, it->pen.widthF());
    config->set_graph_line_style(id, static_cast<int>(it->pen.style()));
    legend_soon();
    dirty = true;
}

}  // namespace sorvik::view::ui
