// The log header comes first: Qt's `emit` keyword would clash with it.
#include "sorvik/common/log.hpp"
#include "sorvik/common/string.hpp"

#include "sorvik/view/ui/graph/panel.hpp"
#include "sorvik/view/ui/graph/axis_tickers.hpp"
#include "sorvik/view/ui/graph/focus_frame.hpp"
#include "sorvik/view/ui/graph/image_plot.hpp"
#include "sorvik/view/ui/graph/point_budget.hpp"

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/fonts.hpp"
#include "sorvik/view/ui/line_style_dialog.hpp"
#include "sorvik/view/ui/text_prompt_dialog.hpp"

#include <qcustomplot.h>

#include <QDateTime>
#include <QFileDialog>
#include <QMenu>

#include <algorithm>

namespace sorvik::view::ui {

graph_panel::graph_panel(core::app_config* config_, std::chrono::milliseconds render_interval_,
                         const core::theme& theme_, QWidget* parent)
    : QWidget(parent), config(config_), render_interval(render_interval_.count()), theme(&theme_) {
    budget = graph::default_point_budget(graph::physical_memory_bytes());
    live_window_secs = std::clamp(config->live_window_secs(), 1, 2'592'000);
    sample_interval = std::clamp<std::int64_t>(config->graph_sample_interval().count(), 100, 60'000);

    dialog_seam.run_save_dialog = [](QFileDialog& dialog) { return dialog.exec(); };
    dialog_seam.prompt_text = [](QWidget* parent_widget, const QString& t, const QString& label,
                                 const QString& text) -> std::optional<QString> {
        text_prompt_dialog dialog(t, label, text, parent_widget);
        if (dialog.exec() == QDialog::Accepted) {
            return dialog.text();
        }
        return std::nullopt;
    };
    dialog_seam.run_line_style = [](line_style_dialog& dialog) { return dialog.exec(); };
    dialog_seam.run_menu = [](QMenu& menu, QPoint global) { return menu.exec(global); };

    sample_timer.setInterval(static_cast<int>(sample_interval));
    connect(&sample_timer, &QTimer::timeout, this, &graph_panel::on_sample_tick);
    sample_timer.start();

    build_plot();
    build_controls();

    connect(config, &core::app_config::alias_changed, this, &graph_panel::on_alias_changed);
    connect(config, &core::app_config::config_reset, this, &graph_panel::on_config_reset);
    connect(config, &core::app_config::server_info_changed, this, [this] { update_interval_warning(); });
    connect(config, &core::app_config::ostrel_hidden_changed, this, &graph_panel::on_ostrel_hidden_changed);
    connect(config, &core::app_config::dark_mode_changed, this,
            [this](bool) { QTimer::singleShot(0, this, [this] { apply_theme_colors(); }); });

    legend_timer.setSingleShot(true);
    legend_timer.setInterval(0);
    connect(&legend_timer, &QTimer::timeout, this, [this] { flush_legend(); });

    render_timer.setInterval(static_cast<int>(render_interval));
    connect(&render_timer, &QTimer::timeout, this, &graph_panel::on_render_tick);
    render_timer.start();

    on_buffer_days_changed(buffer_days);
    update_memory_label();
}

graph_panel::~graph_panel() {
    // The navigation goes first: the plot's last events (its focus going as
    // the window closes) must not reach a panel half torn down.
    delete navigation;
    navigation = nullptr;
    sample_timer.stop();
    render_timer.stop();
}

void graph_panel::build_plot() {
    plot = new graph::image_plot(this);
    // The legend is our own overlay. The plot's built-in legend, hidden, would still be
    // measured on every replot, shaping the text of each channel's entry.
    plot->setAutoAddPlottableToLegend(false);
    plot->setCursor(Qt::OpenHandCursor);
    plot->setMouseTracking(true);
    // The plot gives up height to the controls down to a readable size; below
    // it the tab scrolls.
    plot->setMinimumHeight(200);
    // A Tab stop: keys zoom and pan it, and its menu reaches the titles and line styles.
    plot->setFocusPolicy(Qt::StrongFocus);
    plot->setAccessibleName(tr("Graph"));
    plot->setAccessibleDescription(
        tr("Plus and minus zoom the time axis, with Ctrl the value axis; the arrow keys pan; Home resets the "
           "zoom; the menu key opens the graph menu: titles, axis labels and each channel's line style"));
    // Solid curves are stroked a segment at a time, not as one polyline with
    // joins (the curve painter strokes its lines the same way).
    plot->setPlottingHint(QCP::phFastPolylines, true);
    // Nothing of the panel's is drawn on the plot's top layer, which would
    // otherwise keep a buffer of its own, cleared and blended over the
    // picture at every redraw: it shares the buffer of the layers under it.
    if (QCPLayer* overlay = plot->layer(QStringLiteral("overlay"))) {
        overlay->setMode(QCPLayer::lmLogical);
    }

    plot->plotLayout()->insertRow(0);
    title = new QCPTextElement(plot, config->graph_title());
    QFont title_font = font();
    title_font.setWeight(QFont::Bold);
    title_font.setPointSizeF(title_font.pointSizeF() * 1.2);
    title->setFont(title_font);
    plot->plotLayout()->addElement(0, 0, title);

    plot->xAxis->setTicker(QSharedPointer<graph::time_ticker>::create());
    plot->xAxis->setSubTicks(false);
    plot->xAxis->setTickLabelFont(QFont(mono_font_family));
    plot->xAxis->setLabel(config->graph_x_axis_label());
    plot->yAxis->setLabel(config->graph_y_axis_label());
    plot->yAxis->setSubTicks(false);
    // Powers of ten come written out by the tickers ("1×10²⁴⁹"): the axis's own
    // split into a base and a raised exponent drew them as two numbers.
    plot->yAxis->setNumberFormat(QStringLiteral("g"));
    plot->yAxis->setTicker(QSharedPointer<graph::power_label_ticker>::create());
    plot->xAxis->grid()->setVisible(true);
    plot->yAxis->grid()->setVisible(true);
    plot->xAxis->grid()->setSubGridVisible(false);
    plot->yAxis->grid()->setSubGridVisible(false);

    const double now = static_cast<double>(QDateTime::currentMSecsSinceEpoch());
    set_x_range(now - 60'000.0, now);
    set_y_range(log_y ? 1e-10 : 0.0, 1.0);

    // The plot area's size is known only after the layout pass.
    connect(plot, &QCustomPlot::afterLayout, this, [this] {
        const QRect r = canvas_rect();
        if (legend && r.isValid()) {
            legend->reposition();
        }
        update_x_tick_count(r.width());
    });
    // Keys, wheel, drags, the plot's menu and the editing of its texts.
    navigation = new graph::plot_navigation(plot, title, config, *this, this);

    legend = new legend_overlay(config, plot, plot);
    connect(legend, &legend_overlay::entry_clicked, this, &graph_panel::on_legend_entry_clicked);
    apply_theme_colors();
}

QWidget* graph_panel::plot_area() const { return plot; }

QWidget* graph_panel::plot_focus_mark() const { return plot_frame; }

void graph_panel::set_dialogs(dialogs d) {
    if (d.run_save_dialog) {
        dialog_seam.run_save_dialog = std::move(d.run_save_dialog);
    }
    if (d.prompt_text) {
        dialog_seam.prompt_text = std::move(d.prompt_text);
    }
    if (d.run_line_style) {
        dialog_seam.run_line_style = std::move(d.run_line_style);
    }
    if (d.run_menu) {
        dialog_seam.run_menu = std::move(d.run_menu);
    }
}

void graph_panel::set_point_budget(std::size_t points) {
    budget = std::max<std::size_t>(points, 1);
    update_memory_label();
}

// ---- theme -----------------------------------------------------------------

void graph_panel::apply_theme_colors() {
    const QPalette pal = palette();
    const bool dark = core::theme::is_dark(pal);
    const QColor window = pal.color(QPalette::Window);
    const QColor text = pal.color(QPalette::WindowText);
    plot->setBackground(QBrush(window));
    // The plot's background is under the axis rect already: filling the rect
    // again in the same colour would only cost a pass over its pixels.
    plot->axisRect()->setBackground(QBrush(Qt::NoBrush));
    QColor major = theme->grid_line(dark);
    QColor minor = major;
    minor.setAlphaF(std::min(1.0f, static_cast<float>(major.alphaF() * 0.8)));
    for (QCPAxis* axis : {plot->xAxis, plot->yAxis}) {
        QPen gp(major, 0.5);
        gp.setCosmetic(true);
        axis->grid()->setPen(gp);
        QPen zp = gp;
        axis->grid()->setZeroLinePen(zp);
        QPen sp(minor, 0.5);
        sp.setCosmetic(true);
        axis->grid()->setSubGridPen(sp);
        axis->setBasePen(QPen(text));
        axis->setTickPen(QPen(text));
        axis->setSubTickPen(QPen(text));
        axis->setTickLabelColor(text);
        axis->setLabelColor(text);
    }
    for (QCPAxis* axis : {plot->xAxis2, plot->yAxis2}) {
        axis->setBasePen(QPen(text));
    }
    title->setTextColor(text);
    if (export_label) {
        style_export_label();
    }
    dirty = true;
    plot->replot(QCustomPlot::rpQueuedReplot);
}

void graph_panel::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && plot) {
        apply_theme_colors();
    }
}

void graph_panel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    legend->reposition();
}

// ---- inspection --------------------------------------------------------------------

const graph::channel_series* graph_panel::series_of(const QString& id) const {
    const auto it = channels.constFind(id);
    return it == channels.cend() ? nullptr : &it->series;
}

bool graph_panel::is_shown(const QString& id) const {
    const auto it = channels.constFind(id);
    return it != channels.cend() && it->graph != nullptr;
}

QPen graph_panel::pen_of(const QString& id) const {
    const auto it = channels.constFind(id);
    return it == channels.cend() ? QPen() : it->pen;
}

QString graph_panel::name_of(const QString& id) const {
    const auto it = channels.constFind(id);
    return it == channels.cend() ? QString() : it->name;
}

}  // namespace sorvik::view::ui
