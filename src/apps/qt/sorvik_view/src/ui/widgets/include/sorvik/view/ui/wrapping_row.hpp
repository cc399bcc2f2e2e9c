#pragma once
// A layout of widgets in a row that wraps onto further lines.

#include <QLayout>
#include <QList>
#include <QRect>
#include <QSize>

namespace sorvik::view::ui {

// A row of controls that goes on onto further lines when the width runs out,
// each item at its preferred size: on a narrow window the controls stay in
// view and the plot gives up the height.
class wrapping_row : public QLayout {
public:
    explicit wrapping_row(int h_spacing, int v_spacing);
    ~wrapping_row() override;

    void addItem(QLayoutItem* item) override { items.append(item); }
    int count() const override { return static_cast<int>(items.size()); }
    QLayoutItem* itemAt(int index) const override { return items.value(index); }
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
    void setGeometry(const QRect& rect) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;

private:
    // Lays the items out in `rect` (or only measures), each centred on the
    // height of its line: the height used.
    int arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> items;
    int h_gap;
    int v_gap;
};

}  // namespace sorvik::view::ui
