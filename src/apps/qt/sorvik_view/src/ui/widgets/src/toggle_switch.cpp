#include "sorvik/view/ui/toggle_switch.hpp"

#include <QPainter>
#include <QPainterPath>

#include "sorvik/view/core/theme.hpp"

namespace sorvik::view::ui {

namespace {

constexpr double track_width = 28.0;
constexpr double track_height = 16.0;
constexpr double knob_size = 12.0;
constexpr double knob_inset = 2.0;

}  // namespace

toggle_switch::toggle_switch(const core::theme* theme, QWidget* parent) : QAbstractButton(parent), theme(theme) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
}

QSize toggle_switch::sizeHint() const { return {32, 32}; }

void toggle_switch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    const QRectF track((width() - track_width) / 2.0, (height() - track_height) / 2.0, track_width, track_height);
    QColor colour;
    if (isChecked()) {
        colour = theme != nullptr ? theme->checkbox_accent(palette()) : palette().color(QPalette::Highlight);
    } else {
        colour = palette().color(QPalette::Mid);
    }
    if (!isEnabled()) colour = colour.lighter(130);

    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawRoundedRect(track, 8.0, 8.0, Qt::AbsoluteSize);

    const double knob_left =
        isChecked() ? track.left() + track_width - knob_inset - knob_size : track.left() + knob_inset;
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(knob_left, track.top() + knob_inset, knob_size, knob_size));
}

}  // namespace sorvik::view::ui
