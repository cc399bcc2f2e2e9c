/*
 * Gives group boxes a bold title with room for an icon, either in a row above the box or as a
 * badge laid over its top edge. The row functions put title and box in one column and restyle the
 * box when the dark mode setting changes. The badge is a child of its anchor and watches its
 * target through an event filter, placing itself anew when the target moves, resizes, shows, hides
 * or changes parent. The theme is kept by pointer, so it must live as long as such a change can
 * still reach a box or badge.
 */
#include "sorvik/view/ui/titled_box.hpp"

#include <QEvent>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QVBoxLayout>

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/theme.hpp"

namespace sorvik::view::ui {

namespace {

// The program's fixed accent, independent of the theme.
const QColor fixed_accent(0, 175, 236);

// Goes by the setting and not by the palette a widget has at the moment; without a config the
// light palette is used.
QPalette preferred_palette(const core::theme* theme, const core::app_config* config) {
    const bool dark = config != nullptr && config->dark_mode();
    return dark ? theme->dark_palette() : theme->light_palette();
}

QLabel* make_bold_title(QWidget* parent) {
    auto* title = new QLabel(parent);
    // Titles carry device serials and products: never markup.
    title->setTextFormat(Qt::PlainText);
    QFont bold = title->font();
    bold.setWeight(QFont::Bold);
    title->setFont(bold);
    // A top margin of half the descent, 2 px for a descent of 4, lowers the text slightly against
    // the icon, since letters without descenders leave that space empty below them.
    title->setContentsMargins(0, QFontMetrics(bold).descent() / 2, 0, 0);
    return title;
}

QLabel* make_icon_label(QWidget* parent) {
    auto* icon = new QLabel(parent);
    icon->setFixedSize(16, 16);
    // A hidden widget takes no room in the layout, so the title starts at the left edge until an
    // icon is shown.
    icon->hide();
    return icon;
}

// Replaces the box's whole style sheet. The selector also matches group boxes nested inside this
// one.
void style_box(QGroupBox* box, const core::theme* theme, const core::app_config* config) {
    const QColor background = theme->scroll_area_bg(preferred_palette(theme, config));
    box->setStyleSheet(QStringLiteral("QGroupBox { border: 1px solid %1; border-radius: 4px; "
                                      "background-color: %2; }")
                           .arg(fixed_accent.name(QColor::HexRgb), background.name(QColor::HexRgb)));
}

}  // namespace

box_title_label::box_title_label(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 4);
    row->setSpacing(4);
    icon_label = make_icon_label(this);
    title_label = make_bold_title(this);
    row->addWidget(icon_label, 0, Qt::AlignVCenter);
    row->addWidget(title_label, 0, Qt::AlignVCenter);
    row->addStretch();
}

QWidget* make_titled_box(QGroupBox* box, const QString& title, const core::theme* theme, core::app_config* config,
                         QWidget* parent) {
    // Needs no parent here: adding it to the column puts it under the wrapper, which then owns it.
    // The box is moved under the wrapper in the same way.
    auto* title_row = new box_title_label;
    title_row->title_label->setText(title);

    auto* wrapper = new QWidget(parent);
    auto* column = new QVBoxLayout(wrapper);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    column->addWidget(title_row);
    column->addWidget(box);
    // Styled once it is in place: a styled tree moved under another parent is
    // restyled and re-polished through and through.
    style_box(box, theme, config);
    if (config != nullptr) {
        // The box is the context of the connection, which ends with it, so the captured pointer is
        // not used after the box is gone.
        QObject::connect(config, &core::app_config::dark_mode_changed, box,
                         [box, theme, config](bool) { style_box(box, theme, config); });
    }
    return wrapper;
}

// Keeps the address of the theme beyond the call, so a temporary must not be passed.
QWidget* make_titled_box(QGroupBox* box, const QString& title, const core::theme& theme, core::app_config* config,
                         QWidget* parent) {
    return make_titled_box(box, title, &theme, config, parent);
}

// Returns the box and not the holder around it: to place or hide title and box together, a caller
// has to use the box's parent widget.
QGroupBox* add_titled_box(QWidget* parent, const QString& title, const core::theme& theme, core::app_config* config) {
    auto* holder = new QWidget(parent);
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto* title_row = new box_title_label(holder);
    title_row->title_label->setText(title);
    column->addWidget(title_row);
    // Styled while it is still empty: what is built into it later takes the
    // style as it is made.
    auto* box = new QGroupBox(holder);
    style_box(box, &theme, config);
    if (config != nullptr) {
        QObject::connect(config, &core::app_config::dark_mode_changed, box,
                         [box, theme = &theme, config](bool) { style_box(box, theme, config); });
    }
    column->addWidget(box);
    return box;
}

box_title_badge::box_title_badge(QWidget* target, QWidget* anchor, Qt::Alignment alignment, const core::theme* theme,
                                 core::app_config* config)
    : QWidget(anchor), target(target), anchor(anchor), alignment(alignment), theme(theme), config(config) {
    // A subclass of QWidget paints a style sheet background only with this attribute set.
    setAttribute(Qt::WA_StyledBackground);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 0, 10, 0);
    row->setSpacing(4);
    icon_label = make_icon_label(this);
    title_label = make_bold_title(this);
    row->addWidget(icon_label, 0, Qt::AlignVCenter);
    row->addWidget(title_label, 0, Qt::AlignVCenter);

    restyle();
    if (config != nullptr) {
        connect(config, &core::app_config::dark_mode_changed, this, [this](bool) { restyle(); });
    }
    if (target != nullptr) target->installEventFilter(this);
    position();
}

// The stops at 0.4999 and 0.5 lie so close together that the two colours meet in a hard edge
// instead of blending.
void box_title_badge::restyle() {
    const QPalette palette = preferred_palette(theme, config);
    const QString upper = theme->scroll_area_bg(palette).name(QColor::HexRgb);
    const QString lower = theme->card_accent_bg(palette).name(QColor::HexRgb);
    // Upper half on the page colour, lower half on the card's: the card border runs through the middle.
    setStyleSheet(QStringLiteral("background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 %1, "
                                 "stop:0.4999 %1, stop:0.5 %2, stop:1 %2);")
                      .arg(upper, lower));
}

void box_title_badge::set_text(const QString& text) {
    title_label->setText(text);
    // The text changes the size hint, and with it the badge's width and its centred place.
    position();
}

void box_title_badge::set_icon(const QIcon& icon) {
    icon_label->setVisible(!icon.isNull());
    // For a null icon the old pixmap stays in the label, which is hidden by then.
    if (!icon.isNull()) icon_label->setPixmap(icon.pixmap(16, 16));
    position();
}

bool box_title_badge::eventFilter(QObject* watched, QEvent* event) {
    if (watched == target) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::ParentChange: position(); break;
        default: break;
        }
    }
    // The filter only watches: the target still handles the event itself.
    return false;
}

void box_title_badge::position() {
    if (target == nullptr || anchor == nullptr) {
        hide();
        return;
    }
    bool reached = false;
    // The target may have been moved out of the anchor's tree, and mapTo needs the anchor to be
    // one of its ancestors.
    for (QWidget* w = target; w != nullptr; w = w->parentWidget()) {
        if (w == anchor) {
            reached = true;
            break;
        }
    }
    // isVisibleTo judges a widget against an ancestor, so a target that is the anchor itself is
    // asked for its own hidden flag. Neither test needs the window to be on screen yet.
    const bool shown = target == anchor ? !target->isHidden() : target->isVisibleTo(anchor);
    if (!reached || !shown) {
        hide();
        return;
    }
    resize(sizeHint());
    const QPoint p = target->mapTo(anchor, QPoint(0, 0));
    // For a target at x 10 that is 200 wide and a badge 60 wide, centring gives 10 + 140 / 2 = 80;
    // other alignments give 18.
    const int x = (alignment & Qt::AlignHCenter) ? p.x() + (target->width() - width()) / 2 : p.x() + 8;
    // Half the badge stands above the target's top edge: with the edge at 30 and a height of 20,
    // it starts at 20.
    const int y = p.y() - height() / 2;
    move(x, y);
    show();
    // Siblings made after the badge would otherwise cover it.
    raise();
}

}  // namespace sorvik::view::ui
