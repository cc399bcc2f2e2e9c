#pragma once
// The frame that marks the plot while it has the keyboard focus.

#include <QWidget>

class QPaintEvent;

namespace sorvik::view::ui::graph {

// A frame around the plot, drawn in the focus mark's colour (the palette's
// highlight, shaded to stand out 3:1 from the window) while the plot has the
// keyboard focus, outside the plot, so no curve is mistaken for it.
class plot_focus_frame : public QWidget {
public:
    using QWidget::QWidget;

    void set_marked(bool on);
    bool is_marked() const { return marked; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool marked = false;
};

}  // namespace sorvik::view::ui::graph
