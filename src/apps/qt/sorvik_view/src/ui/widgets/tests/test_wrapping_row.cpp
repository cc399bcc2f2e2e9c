#include <gtest/gtest.h>

#include <QWidget>

#include "view_test_env.hpp"
#include "sorvik/view/ui/wrapping_row.hpp"

namespace ui = sorvik::view::ui;

namespace {

// A widget of a fixed preferred size.
class block : public QWidget {
public:
    explicit block(QSize size, QWidget* parent) : QWidget(parent), size(size) {}
    QSize sizeHint() const override { return size; }

private:
    QSize size;
};

}  // namespace

// Items at their preferred size side by side while the width lasts, then on
// further lines, each centred on its line's height; the height for a width
// counts the lines, and the row is never narrower than its widest item.
TEST(wrapping_row, items_go_on_to_further_lines_when_the_width_runs_out) {
    sorvik::view::test::app();
    QWidget holder;
    auto* row = new ui::wrapping_row(10, 4);
    holder.setLayout(row);
    block* a = new block(QSize(100, 20), &holder);
    block* b = new block(QSize(60, 30), &holder);
    block* c = new block(QSize(80, 20), &holder);
    for (QWidget* w : {static_cast<QWidget*>(a), static_cast<QWidget*>(b), static_cast<QWidget*>(c)}) {
        row->addWidget(w);
    }
    EXPECT_EQ(row->sizeHint(), QSize(100 + 10 + 60 + 10 + 80, 30));
    EXPECT_EQ(row->minimumSize(), QSize(100, 30));
    EXPECT_EQ(row->heightForWidth(260), 30);
    EXPECT_EQ(row->heightForWidth(259), 30 + 4 + 20);
    EXPECT_EQ(row->heightForWidth(100), 20 + 4 + 30 + 4 + 20);

    row->setGeometry(QRect(0, 0, 200, row->heightForWidth(200)));
    EXPECT_EQ(a->geometry(), QRect(0, 5, 100, 20));
    EXPECT_EQ(b->geometry(), QRect(110, 0, 60, 30));
    EXPECT_EQ(c->geometry(), QRect(0, 34, 80, 20));
    // A hidden item takes no room.
    b->hide();
    row->setGeometry(QRect(0, 0, 200, row->heightForWidth(200)));
    EXPECT_EQ(row->heightForWidth(200), 20);
    EXPECT_EQ(c->geometry(), QRect(110, 0, 80, 20));
}
