#pragma once
// The plot's navigation: keys, wheel and drags turned into new ranges of the
// view, the plot's menu, and the editing of its title and axis labels. It sits
// on the plot as an event filter and knows the view only through its host.

#include "sorvik/view/ui/graph/view_range.hpp"

#include <QObject>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

class QAction;
class QCPTextElement;
class QCustomPlot;
class QKeyEvent;
class QMenu;
class QWidget;

namespace sorvik::view::core {
class app_config;
}  // namespace sorvik::view::core

namespace sorvik::view::ui::graph {

// What the navigation asks of the view it moves.
class navigation_host {
public:
    // The plot's canvas, in the plot's coordinates.
    virtual QRect canvas_rect() const = 0;
    // The ranges in view: times in milliseconds, values as the Y axis shows them.
    virtual axis_range x_view() const = 0;
    virtual axis_range y_view() const = 0;
    // Each goes through its axis's range rule; false when the rule refuses it.
    virtual bool set_x_view(axis_range r) = 0;
    virtual bool set_y_view(axis_range r) = 0;
    virtual bool log_scale() const = 0;
    // How far back the buffer reaches, in milliseconds: the widest time zoom.
    virtual double buffer_ms() const = 0;
    // The values last in view as auto scale shows them (graph::y_fit); `now` when none are known yet.
    virtual axis_range values_fit(axis_range now) = 0;
    // A view the user moves stops following the data on that axis.
    virtual void freeze_x() = 0;
    virtual void freeze_y() = 0;
    // Back to following the live data with the values scaled to fit.
    virtual void reset_zoom() = 0;
    // The view is drawn again on the next render tick.
    virtual void mark_dirty() = 0;
    // The window field follows the range in view.
    virtual void update_window_field() = 0;
    virtual void show_focus_mark(bool focused) = 0;
    // The shown channels' names in the legend's order; the line style of the one at `index`.
    virtual QStringList legend_names() = 0;
    virtual void edit_line_style(int index) = 0;
    // The dialogs' seams: the menu run at a global position, and a text prompt.
    virtual QAction* run_menu(QMenu& menu, QPoint global) = 0;
    virtual std::optional<QString> prompt_text(const QString& title, const QString& label, const QString& text) = 0;

protected:
    ~navigation_host() = default;
};

class plot_navigation : public QObject {
    Q_OBJECT

public:
    // Installs itself as the plot's event filter; `title` is the plot's title element.
    // The plot's menu opens as a child of `parent`.
    plot_navigation(QCustomPlot* plot, QCPTextElement* title, core::app_config* config, navigation_host& host,
                    QWidget* parent);

    // Runs the title or axis label prompt: 0 title, 1 X label, 2 Y label.
    void edit_plot_text(int target);
    void open_plot_menu(QPoint global);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool handle_key(QKeyEvent* e);
    bool press(QPoint at);
    bool drag_to(QPointF at);
    void pan_y(double dy);
    void zoom_at(QPointF position, int delta, bool y_axis);
    void zoom_x_by(double fx, double factor);
    void zoom_y_by(double fy, double factor);
    void zoom_keys(double factor, bool y_axis);
    void pan_keys(double dx, double dy);

    QCustomPlot* plot = nullptr;
    QCPTextElement* title = nullptr;
    core::app_config* config = nullptr;
    navigation_host* host = nullptr;
    QWidget* menu_parent = nullptr;
    bool dragging = false;
    QPoint drag_origin;
    std::int64_t drag_x_min = 0;
    std::int64_t drag_x_max = 0;
    double drag_y_min = 0.0;
    double drag_y_max = 0.0;
};

}  // namespace sorvik::view::ui::graph
