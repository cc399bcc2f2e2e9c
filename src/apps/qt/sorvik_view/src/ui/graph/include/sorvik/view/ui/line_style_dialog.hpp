#pragma once
// The small modal dialog in which the user picks colour, width and dash
// style of one graph curve.

#include <QDialog>
#include <QPen>

#include <array>
#include <functional>

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;

namespace sorvik::view::ui {

struct line_style_choice {
    Qt::PenStyle style;
    const char* name;
};

// The five dash styles in combo box order.
const std::array<line_style_choice, 5>& line_style_choices();

class line_style_dialog : public QDialog {
    Q_OBJECT

public:
    explicit line_style_dialog(QWidget* parent = nullptr);

    void set_pen(const QPen& p);
    // Names the channel whose curve the dialog edits, above the colour.
    void set_channel(const QString& name);
    QPen pen() const { return pen_; }

    QLabel* channel_name_label() const { return channel_label; }
    QLabel* swatch_label() const { return swatch; }
    QPushButton* change_color_button() const { return change_button; }
    QDoubleSpinBox* width_spin() const { return width_box; }
    QComboBox* style_combo() const { return style_box; }
    QPushButton* ok() const { return ok_button; }

    // Asks for a colour; an invalid colour means cancelled. Tests replace it.
    std::function<QColor(const QColor& initial, QWidget* parent)> choose_color;

private slots:
    void change_color();
    // OK: accepts unless the width typed is refused.
    void confirm();
    void width_changed(double w);
    void style_changed(int index);

private:
    void refresh_swatch();

    QPen pen_;
    QLabel* channel_label = nullptr;
    QLabel* swatch = nullptr;
    QPushButton* change_button = nullptr;
    QDoubleSpinBox* width_box = nullptr;
    QComboBox* style_box = nullptr;
    QPushButton* ok_button = nullptr;
};

}  // namespace sorvik::view::ui
