// The panel's side of the plot's navigation (see plot_navigation.hpp): the
// ranges and fields a zoom or pan moves, the dialogs it opens.
#include "sorvik/view/ui/graph/panel.hpp"
#include "sorvik/view/ui/graph/focus_frame.hpp"

#include <qcustomplot.h>

#include <QCheckBox>

namespace sorvik::view::ui {

QRect graph_panel::canvas_rect() const { return plot && plot->axisRect() ? plot->axisRect()->rect() : QRect(); }

void graph_panel::show_focus_mark(bool focused) { plot_frame->set_marked(focused); }

// A view the user moves stops following the data on that axis: the time axis
// leaves the live view and its auto scale, the value axis its auto scale.
void graph_panel::freeze_x() {
    if (auto_scale_x) {
        auto_scale_x = false;
        auto_scale_x_box->setChecked(false);
    }
    if (live_view) {
        live_view = false;
        update_live_view_box();
    }
}

void graph_panel::freeze_y() {
    if (auto_scale_y) {
        auto_scale_y = false;
        auto_scale_y_box->setChecked(false);
    }
}

// Back to following the live data with the values scaled to fit.
void graph_panel::reset_zoom() {
    live_view_box->setChecked(true);
    auto_scale_y_box->setChecked(true);
    dirty = true;
    on_render_tick();
}

graph::axis_range graph_panel::values_fit(graph::axis_range now) {
    if (!value_fit) {
        value_fit = now;
    }
    return *value_fit;
}

QStringList graph_panel::legend_names() {
    flush_legend();
    QStringList names;
    for (const QString& id : std::as_const(legend_ids)) {
        const auto it = channels.constFind(id);
        names << (it != channels.cend() ? it->name : id);
    }
    return names;
}

QAction* graph_panel::run_menu(QMenu& menu, QPoint global) { return dialog_seam.run_menu(menu, global); }

std::optional<QString> graph_panel::prompt_text(const QString& window_title, const QString& label,
                                                const QString& text) {
    return dialog_seam.prompt_text(this, window_title, label, text);
}

QString graph_panel::plot_title() const { return title->text(); }

void graph_panel::edit_plot_text(int target) { navigation->edit_plot_text(target); }

}  // namespace sorvik::view::ui
