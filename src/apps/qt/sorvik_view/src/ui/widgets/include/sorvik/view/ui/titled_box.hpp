#pragma once
// Bold titles for framed sections: a title row above a group box, and a badge
// that floats across the top edge of a card.

#include <QString>
#include <QWidget>

class QGroupBox;
class QIcon;
class QLabel;

namespace sorvik::view::core {
class app_config;
class theme;
}  // namespace sorvik::view::core

namespace sorvik::view::ui {

// The row above a titled box: a hidden 16x16 icon and a bold title.
class box_title_label : public QWidget {
    Q_OBJECT

public:
    explicit box_title_label(QWidget* parent = nullptr);

    QLabel* icon_label = nullptr;
    QLabel* title_label = nullptr;
};

// A title that straddles the top edge of its target widget and follows it.
class box_title_badge : public QWidget {
    Q_OBJECT

public:
    box_title_badge(QWidget* target, QWidget* anchor, Qt::Alignment alignment, const core::theme* theme,
                    core::app_config* config);

    void set_text(const QString& text);
    void set_icon(const QIcon& icon);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void restyle();
    void position();

    QWidget* target;
    QWidget* anchor;
    Qt::Alignment alignment;
    const core::theme* theme;
    core::app_config* config;
    QLabel* icon_label = nullptr;
    QLabel* title_label = nullptr;
};

// Styles the box, follows dark mode, and returns a new widget, a child of
// `parent` (or parentless), that holds the title row above the box; put it
// where the box would have gone. Given the parent it keeps, the holder is made
// there and the styled box is never moved again: moving a styled tree under
// another parent restyles and re-polishes the whole of it.
QWidget* make_titled_box(QGroupBox* box, const QString& title, const core::theme* theme, core::app_config* config,
                         QWidget* parent = nullptr);
QWidget* make_titled_box(QGroupBox* box, const QString& title, const core::theme& theme, core::app_config* config,
                         QWidget* parent = nullptr);

// The same built in place: a holder made a child of `parent` at once, with the
// title row above a new, empty, styled box that follows dark mode; returns the
// box (the holder is its parent widget: put that where the box belongs).
// Filling the box afterwards keeps every widget where it is made: moving a
// built tree under another parent restyles and re-polishes the whole of it.
QGroupBox* add_titled_box(QWidget* parent, const QString& title, const core::theme& theme, core::app_config* config);

}  // namespace sorvik::view::ui
