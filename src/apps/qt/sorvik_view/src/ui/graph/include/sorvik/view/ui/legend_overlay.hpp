#pragma once
// The graph's own legend: a translucent box over the plot area that lists
// each plotted channel with a sample of its line, can be dragged (the place
// is remembered) and reports a double-clicked entry. It covers at most half
// the plot area's width and height, so that the curves stay readable: a label
// too long for that is cut (whole in the tooltip), and entries more than fit
// are scrolled with the wheel over the legend.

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
    // The end of `label` that is never cut while it has room (" [°C]": the
    // unit tells two curves of one name apart); the label is cut before it.
    QString tail;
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
    // The entries in view: `visible_count` of them from `first_visible`.
    int first_visible() const { return first_row; }
    int visible_count() const { return visible_rows; }
    // The text an entry shows: its label, cut to the legend's width.
    QString shown_label(int index) const;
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
    void wheelEvent(QWheelEvent* event) override;
    bool event(QEvent* event) override;

private:
    void update_size();
    // Sizes the legend to its entries within its share of the plot area.
    void fit_to_canvas();
    // The entry at a point of the legend, or -1.
    int entry_at(QPoint p) const;
    int text_room() const;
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
    int first_row = 0;
    int visible_rows = 0;
    QPixmap drawn;  // the box and its entries as last drawn
    int widest_label = -1;  // the entries' widest label in the font, measured when either changes
};

}  // namespace sorvik::view::ui
