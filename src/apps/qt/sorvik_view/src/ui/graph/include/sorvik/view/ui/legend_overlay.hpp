#pragma once
// The graph's own legend: a translucent box over the plot area that lists
// each plotted channel with a sample of its line, can be dragged (the place
// is remembered) and reports a double-clicked entry.

#include <QList>
#include <QPen>
#include <QPixmap>
#include <QPoint>
#include <QString>
#include <QWidget>

class QCustomPlot;
class QPainter;

namespace sorvik::view::core {
class app_config;
}

namespace sorvik::view::ui {

struct legend_entry {
    QPen pen;
    QString label;
};

class legend_overlay : public QWidget {
    Q_OBJECT

public:
    // `parent` is the plot widget; the plot's axis rectangle bounds the legend.
    legend_overlay(core::app_config* config, QCustomPlot* plot, QWidget* parent);

    void set_entries(QList<legend_entry> list);
    void set_shown(bool v);
    void reload_from_config();
    void reposition();

    const QList<legend_entry>& current_entries() const { return entries; }
    bool is_user_positioned() const { return user_positioned; }
    // The area the legend stays in, in the parent's coordinates.
    QRect canvas_rect() const;
    QPoint clamp_to_canvas(QPoint p) const;

signals:
    void entry_clicked(int index);

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void update_size();
    void draw_content(QPainter& painter) const;

    core::app_config* config = nullptr;
    QCustomPlot* plot = nullptr;
    QList<legend_entry> entries;
    bool user_positioned = false;
    bool shown = true;
    QPoint press_global;
    QPoint press_pos;
    bool moved = false;
    bool dragging = false;
    QPixmap drawn;  // the box and its entries as last drawn
};

}  // namespace sorvik::view::ui
