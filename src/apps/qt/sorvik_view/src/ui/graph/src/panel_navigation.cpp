#include "sorvik/view/ui/graph/panel.hpp"
#include "sorvik/view/ui/graph/focus_frame.hpp"
#include "sorvik/view/ui/graph/view_range.hpp"

#include "sorvik/view/core/app_config.hpp"

#include <qcustomplot.h>

#include <QCheckBox>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace sorvik::view::ui {

// ---- keyboard ------------------------------------------------------------------------

void graph_panel::show_focus_mark(bool focused) { plot_frame->set_marked(focused); }

bool graph_panel::handle_plot_key(QKeyEvent* e) {
    const bool ctrl = e->modifiers().testFlag(Qt::ControlModifier);
    switch (e->key()) {
    case Qt::Key_Plus:
    case Qt::Key_Equal: zoom_keys(0.8, ctrl); return true;
    case Qt::Key_Minus:
    case Qt::Key_Underscore: zoom_keys(1.25, ctrl); return true;
    case Qt::Key_Left: pan_keys(-0.1, 0.0); return true;
    case Qt::Key_Right: pan_keys(0.1, 0.0); return true;
    case Qt::Key_Up: pan_keys(0.0, 0.1); return true;
    case Qt::Key_Down: pan_keys(0.0, -0.1); return true;
    case Qt::Key_Home: reset_zoom(); return true;
    case Qt::Key_Menu: open_plot_menu(plot->mapToGlobal(canvas_rect().center())); return true;
    case Qt::Key_F10:
        if (e->modifiers().testFlag(Qt::ShiftModifier)) {
            open_plot_menu(plot->mapToGlobal(canvas_rect().center()));
            return true;
        }
        return false;
    default: return false;
    }
}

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

// Keys zoom about the middle of the plot, as the wheel does about the pointer.
void graph_panel::zoom_keys(double factor, bool y_axis) {
    const QRect r = canvas_rect();
    zoom_at(QPointF(r.x() + r.width() / 2.0, r.y() + r.height() / 2.0), factor < 1.0 ? 120 : -120, y_axis);
}

// Moves the view by a share of its width (dx, later times positive) or height
// (dy, higher values positive), freezing what follows that axis.
void graph_panel::pan_keys(double dx, double dy) {
    if (dx != 0.0) {
        const double shift = dx * (x_max - x_min);
        set_x_range(x_min + shift, x_max + shift);
        freeze_x();
    }
    if (dy != 0.0) {
        const int h = canvas_rect().height();
        if (h > 0) {
            // A drag down by that many pixels raises the range.
            drag_y_min = y_min;
            drag_y_max = y_max;
            pan_y(dy * h);
        }
        freeze_y();
    }
    dirty = true;
    update_window_box();
}

// Back to following the live data with the values scaled to fit.
void graph_panel::reset_zoom() {
    live_view_box->setChecked(true);
    auto_scale_y_box->setChecked(true);
    dirty = true;
    on_render_tick();
}

void graph_panel::open_plot_menu(QPoint global) {
    QMenu menu(this);
    menu.setAccessibleName(tr("Graph"));
    QAction* reset = menu.addAction(tr("Reset zoom"));
    reset->setShortcut(QKeySequence(Qt::Key_Home));
    menu.addSeparator();
    QAction* edit_title = menu.addAction(tr("Edit graph title..."));
    QAction* edit_x = menu.addAction(tr("Edit X-axis label..."));
    QAction* edit_y = menu.addAction(tr("Edit Y-axis label..."));
    QList<QAction*> styles;
    flush_legend();
    if (!legend_ids.isEmpty()) {
        menu.addSeparator();
        for (const QString& id : std::as_const(legend_ids)) {
            const auto it = channels.constFind(id);
            styles.append(menu.addAction(tr("Line style of %1...").arg(it != channels.cend() ? it->name : id)));
        }
    }
    QAction* chosen = dialog_seam.run_menu(menu, global);
    if (!chosen) {
        return;
    }
    if (chosen == reset) {
        reset_zoom();
    } else if (chosen == edit_title) {
        edit_plot_text(0);
    } else if (chosen == edit_x) {
        edit_plot_text(1);
    } else if (chosen == edit_y) {
        edit_plot_text(2);
    } else if (const auto i = styles.indexOf(chosen); i >= 0) {
        on_legend_entry_clicked(static_cast<int>(i));
    }
}

// ---- mouse -------------------------------------------------------------------------

bool graph_panel::eventFilter(QObject* watched, QEvent* event) {
    if (watched != plot) {
        return QWidget::eventFilter(watched, event);
    }
    const QRect canvas = canvas_rect();
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() != Qt::LeftButton || !canvas.contains(e->position().toPoint())) {
            break;
        }
        dragging = true;
        drag_origin = e->position().toPoint();
        drag_x_min = static_cast<std::int64_t>(x_min);
        drag_x_max = static_cast<std::int64_t>(x_max);
        drag_y_min = y_min;
        drag_y_max = y_max;
        freeze_x();
        freeze_y();
        update_window_box();
        plot->setCursor(Qt::ClosedHandCursor);
        return true;
    }
    case QEvent::MouseButtonRelease:
        if (dragging) {
            dragging = false;
            plot->setCursor(Qt::OpenHandCursor);
            return true;
        }
        break;
    case QEvent::MouseMove: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (!dragging) {
            plot->setCursor(canvas.contains(e->position().toPoint()) ? Qt::OpenHandCursor : Qt::PointingHandCursor);
            break;
        }
        const int w = canvas.width();
        if (w <= 0) {
            break;
        }
        const QPointF pos = e->position();
        const auto dx =
            static_cast<std::int64_t>((pos.x() - drag_origin.x()) * static_cast<double>(drag_x_max - drag_x_min) / w);
        set_x_range(static_cast<double>(drag_x_min - dx), static_cast<double>(drag_x_max - dx));
        pan_y(pos.y() - drag_origin.y());
        dirty = true;
        update_window_box();
        return true;
    }
    case QEvent::Resize: dirty = true; break;
    case QEvent::KeyPress:
        if (handle_plot_key(static_cast<QKeyEvent*>(event))) {
            return true;
        }
        break;
    case QEvent::ShortcutOverride: {
        // The plot's keys stay the plot's while it has the focus.
        auto* e = static_cast<QKeyEvent*>(event);
        switch (e->key()) {
        case Qt::Key_Plus:
        case Qt::Key_Equal:
        case Qt::Key_Minus:
        case Qt::Key_Underscore:
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_Home: e->accept(); return true;
        default: break;
        }
        break;
    }
    case QEvent::ContextMenu: open_plot_menu(static_cast<QContextMenuEvent*>(event)->globalPos()); return true;
    case QEvent::FocusIn: show_focus_mark(true); break;
    case QEvent::FocusOut: show_focus_mark(false); break;
    case QEvent::Wheel: {
        auto* e = static_cast<QWheelEvent*>(event);
        if (!canvas.contains(e->position().toPoint())) {
            break;
        }
        const bool y_only = QGuiApplication::keyboardModifiers().testFlag(Qt::ControlModifier);
        zoom_at(e->position(), e->angleDelta().y(), y_only);
        // The keys then go on with what the wheel did, on the plot: a zoom of
        // the values greys no field, and a field that kept the focus would
        // take the next arrow key unseen.
        if (!plot->hasFocus()) {
            plot->setFocus(Qt::MouseFocusReason);
        }
        return true;
    }
    default: break;
    }
    return QWidget::eventFilter(watched, event);
}

void graph_panel::pan_y(double dy) {
    const int h = canvas_rect().height();
    if (h <= 0) {
        return;
    }
    const auto r = graph::pan_y({drag_y_min, drag_y_max}, dy, h, log_y);
    set_y_range(r.lo, r.hi);
}

void graph_panel::zoom_at(QPointF position, int delta, bool y_axis) {
    const QRect r = canvas_rect();
    if (r.width() <= 0 || r.height() <= 0) {
        return;
    }
    const double factor = delta > 0 ? 0.8 : 1.25;
    if (!y_axis) {
        const double fx = (position.x() - r.x()) / r.width();
        zoom_x_by(fx, factor);
        freeze_x();
    } else {
        const double fy = (position.y() - r.y()) / r.height();
        zoom_y_by(fy, factor);
        freeze_y();
    }
    dirty = true;
    update_window_box();
}

// A zoom keeps the time under `fx` (0 left, 1 right) in place and stays
// between the narrowest span the time labels tell apart and the buffer's
// length.
void graph_panel::zoom_x_by(double fx, double factor) {
    if (const auto r = graph::zoom_x_within({x_min, x_max}, fx, factor, window_ms())) {
        set_x_range(r->lo, r->hi);
    }
}

// A zoom of the values keeps the value under `fy` (0 top, 1 bottom) in place
// and stops where the tick labels could no longer be told apart, or where the
// values in view would fill only ten pixel rows.
void graph_panel::zoom_y_by(double fy, double factor) {
    const graph::axis_range now{y_min, y_max};
    if (!value_fit) {
        value_fit = now;
    }
    if (const auto r = graph::zoom_y_within(now, fy, factor, log_y, *value_fit, canvas_rect().height())) {
        set_y_range(r->lo, r->hi);
    }
}

QString graph_panel::plot_title() const { return title->text(); }

void graph_panel::edit_plot_text(int target) {
    QString window_title;
    QString label;
    QString text;
    switch (target) {
    case 0:
        window_title = tr("Enter graph title");
        label = tr("Title:");
        text = title->text();
        break;
    case 1:
        window_title = tr("Enter X-axis label");
        label = tr("Label:");
        text = plot->xAxis->label();
        break;
    default:
        window_title = tr("Enter Y-axis label");
        label = tr("Label:");
        text = plot->yAxis->label();
        break;
    }
    const auto answer = dialog_seam.prompt_text(this, window_title, label, text);
    if (!answer) {
        return;
    }
    const QString value = answer->trimmed();
    switch (target) {
    case 0:
        title->setText(value);
        config->set_graph_title(value);
        break;
    case 1:
        plot->xAxis->setLabel(value);
        config->set_graph_x_axis_label(value);
        break;
    default:
        plot->yAxis->setLabel(value);
        config->set_graph_y_axis_label(value);
        break;
    }
    dirty = true;
}

}  // namespace sorvik::view::ui
