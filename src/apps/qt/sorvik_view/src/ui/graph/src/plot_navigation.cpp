#include "sorvik/view/ui/graph/plot_navigation.hpp"

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/ui/name_room.hpp"
#include "sorvik/view/ui/value_text.hpp"

#include <qcustomplot.h>

#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QScreen>
#include <QWheelEvent>

namespace sorvik::view::ui::graph {

namespace {

// Adds an entry that quotes name (text holds %1 for it), the name cut at its
// end to room and shown literally; a cut entry gives the whole name as its tooltip and status tip.
QAction* add_named_entry(QMenu& menu, const QString& text, const QString& name, int room) {
    const QString shown = fit_name(name, menu.font(), room);
    // An ampersand in a name is shown as itself, never as the entry's key.
    QAction* action = menu.addAction(text.arg(QString(shown).replace(QLatin1Char('&'), QStringLiteral("&&"))));
    if (shown != name) {
        const QString whole = text.arg(name);
        action->setToolTip(plain_tooltip(whole));
        action->setStatusTip(whole);
    }
    return action;
}

}  // namespace

plot_navigation::plot_navigation(QCustomPlot* plot_, QCPTextElement* title_, core::app_config* config_,
                                 navigation_host& host_, QWidget* parent)
    : QObject(parent), plot(plot_), title(title_), config(config_), host(&host_), menu_parent(parent) {
    connect(title, &QCPTextElement::doubleClicked, this, [this](QMouseEvent* e) {
        if (e->button() == Qt::LeftButton) {
            edit_plot_text(0);
        }
    });
    connect(plot, &QCustomPlot::axisDoubleClick, this, [this](QCPAxis* axis, QCPAxis::SelectablePart, QMouseEvent* e) {
        if (e->button() != Qt::LeftButton) {
            return;
        }
        if (axis == plot->xAxis) {
            edit_plot_text(1);
        } else if (axis == plot->yAxis) {
            edit_plot_text(2);
        }
    });
    plot->installEventFilter(this);
}

// ---- keyboard ------------------------------------------------------------------------

bool plot_navigation::handle_key(QKeyEvent* e) {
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
    case Qt::Key_Home: host->reset_zoom(); return true;
    case Qt::Key_Menu: open_plot_menu(plot->mapToGlobal(host->canvas_rect().center())); return true;
    case Qt::Key_F10:
        if (e->modifiers().testFlag(Qt::ShiftModifier)) {
            open_plot_menu(plot->mapToGlobal(host->canvas_rect().center()));
            return true;
        }
        return false;
    default: return false;
    }
}

// Keys zoom about the middle of the plot, as the wheel does about the pointer.
void plot_navigation::zoom_keys(double factor, bool y_axis) {
    const QRect r = host->canvas_rect();
    zoom_at(QPointF(r.x() + r.width() / 2.0, r.y() + r.height() / 2.0), factor < 1.0 ? 120 : -120, y_axis);
}

// Moves the view by a share of its width (dx, later times positive) or height
// (dy, higher values positive), freezing what follows that axis.
void plot_navigation::pan_keys(double dx, double dy) {
    if (dx != 0.0) {
        const axis_range x = host->x_view();
        const double shift = dx * (x.hi - x.lo);
        host->set_x_view({x.lo + shift, x.hi + shift});
        host->freeze_x();
    }
    if (dy != 0.0) {
        const int h = host->canvas_rect().height();
        if (h > 0) {
            // A drag down by that many pixels raises the range.
            const axis_range y = host->y_view();
            drag_y_min = y.lo;
            drag_y_max = y.hi;
            pan_y(dy * h);
        }
        host->freeze_y();
    }
    host->mark_dirty();
    host->update_window_field();
}

void plot_navigation::open_plot_menu(QPoint global) {
    QMenu menu(menu_parent);
    menu.setAccessibleName(tr("Graph"));
    QAction* reset = menu.addAction(tr("Reset zoom"));
    reset->setShortcut(QKeySequence(Qt::Key_Home));
    menu.addSeparator();
    QAction* edit_title = menu.addAction(tr("Edit graph title..."));
    QAction* edit_x = menu.addAction(tr("Edit X-axis label..."));
    QAction* edit_y = menu.addAction(tr("Edit Y-axis label..."));
    QList<QAction*> styles;
    const QStringList names = host->legend_names();
    if (!names.isEmpty()) {
        menu.addSeparator();
        menu.setToolTipsVisible(true);
        const QScreen* screen = QGuiApplication::screenAt(global);
        const int room = name_room(menu.font(), screen ? screen : menu.screen());
        for (const QString& name : names) {
            styles.append(add_named_entry(menu, tr("Line style of %1..."), name, room));
        }
    }
    QAction* chosen = host->run_menu(menu, global);
    if (!chosen) {
        return;
    }
    if (chosen == reset) {
        host->reset_zoom();
    } else if (chosen == edit_title) {
        edit_plot_text(0);
    } else if (chosen == edit_x) {
        edit_plot_text(1);
    } else if (chosen == edit_y) {
        edit_plot_text(2);
    } else if (const auto i = styles.indexOf(chosen); i >= 0) {
        host->edit_line_style(static_cast<int>(i));
    }
}

// ---- mouse -------------------------------------------------------------------------

bool plot_navigation::press(QPoint at) {
    dragging = true;
    drag_origin = at;
    const axis_range x = host->x_view();
    const axis_range y = host->y_view();
    drag_x_min = static_cast<std::int64_t>(x.lo);
    drag_x_max = static_cast<std::int64_t>(x.hi);
    drag_y_min = y.lo;
    drag_y_max = y.hi;
    host->freeze_x();
    host->freeze_y();
    host->update_window_field();
    plot->setCursor(Qt::ClosedHandCursor);
    return true;
}

bool plot_navigation::drag_to(QPointF pos) {
    const int w = host->canvas_rect().width();
    if (w <= 0) {
        return false;
    }
    const auto dx =
        static_cast<std::int64_t>((pos.x() - drag_origin.x()) * static_cast<double>(drag_x_max - drag_x_min) / w);
    host->set_x_view({static_cast<double>(drag_x_min - dx), static_cast<double>(drag_x_max - dx)});
    pan_y(pos.y() - drag_origin.y());
    host->mark_dirty();
    host->update_window_field();
    return true;
}

bool plot_navigation::eventFilter(QObject* watched, QEvent* event) {
    if (watched != plot) {
        return QObject::eventFilter(watched, event);
    }
    const QRect canvas = host->canvas_rect();
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() != Qt::LeftButton || !canvas.contains(e->position().toPoint())) {
            break;
        }
        return press(e->position().toPoint());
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
        if (drag_to(e->position())) {
            return true;
        }
        break;
    }
    case QEvent::Resize: host->mark_dirty(); break;
    case QEvent::KeyPress:
        if (handle_key(static_cast<QKeyEvent*>(event))) {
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
    case QEvent::FocusIn: host->show_focus_mark(true); break;
    case QEvent::FocusOut: host->show_focus_mark(false); break;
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
    return QObject::eventFilter(watched, event);
}

void plot_navigation::pan_y(double dy) {
    const int h = host->canvas_rect().height();
    if (h <= 0) {
        return;
    }
    const auto r = graph::pan_y({drag_y_min, drag_y_max}, dy, h, host->log_scale());
    host->set_y_view(r);
}

void plot_navigation::zoom_at(QPointF position, int delta, bool y_axis) {
    const QRect r = host->canvas_rect();
    if (r.width() <= 0 || r.height() <= 0) {
        return;
    }
    const double factor = delta > 0 ? 0.8 : 1.25;
    if (!y_axis) {
        const double fx = (position.x() - r.x()) / r.width();
        zoom_x_by(fx, factor);
        host->freeze_x();
    } else {
        const double fy = (position.y() - r.y()) / r.height();
        zoom_y_by(fy, factor);
        host->freeze_y();
    }
    host->mark_dirty();
    host->update_window_field();
}

// A zoom keeps the time under `fx` (0 left, 1 right) in place and stays
// between the narrowest span the time labels tell apart and the buffer's
// length.
void plot_navigation::zoom_x_by(double fx, double factor) {
    if (const auto r = graph::zoom_x_within(host->x_view(), fx, factor, host->buffer_ms())) {
        host->set_x_view(*r);
    }
}

// A zoom of the values keeps the value under `fy` (0 top, 1 bottom) in place
// and stops where the tick labels could no longer be told apart, or where the
// values in view would fill only ten pixel rows.
void plot_navigation::zoom_y_by(double fy, double factor) {
    const axis_range now = host->y_view();
    const axis_range fit = host->values_fit(now);
    if (const auto r = graph::zoom_y_within(now, fy, factor, host->log_scale(), fit, host->canvas_rect().height())) {
        host->set_y_view(*r);
    }
}

// ---- title and axis labels -----------------------------------------------------------

void plot_navigation::edit_plot_text(int target) {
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
    const auto answer = host->prompt_text(window_title, label, text);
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
    host->mark_dirty();
}

}  // namespace sorvik::view::ui::graph
