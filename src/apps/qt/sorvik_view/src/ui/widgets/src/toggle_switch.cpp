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
    // The marks of a check box: on, the ticked box's fill; off, its border's
    // colour, each standing 3:1 against the page.
    const bool dark = core::theme::is_dark(palette());
    QColor colour;
    if (isChecked()) {
        colour = theme != nullptr ? theme->checkbox_fill(dark) : palette().color(QPalette::Highlight);
    } else {
        colour = theme != nullptr ? theme->checkbox_border(dark) : palette().color(QPalette::Mid);
    }
    if (!isEnabled()) colour = colour.lighter(130);

    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawRoundedRect(track, 8.0, 8.0, Qt::AbsoluteSize);

    const double knob_left =
        isChecked() ? track.left() + track_width - knob_inset - knob_size : track.left() + knob_inset;
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(knob_left, track.top() + knob_inset, knob_size, knob_size));

    // Reached by the keyboard: a ring around the track in the focus mark's
    // colour (3:1 against the page), as other controls show it.
    if (hasFocus() && window()->testAttribute(Qt::WA_KeyboardFocusChange)) {
        // Two pixels wide, on whole pixels just outside the track.
        painter.setPen(QPen(core::theme::focus_mark(palette()), 2.0));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(track.adjusted(-1.0, -1.0, 1.0, 1.0), 9.0, 9.0, Qt::AbsoluteSize);
    }
}

}  // namespace sorvik::view::ui
