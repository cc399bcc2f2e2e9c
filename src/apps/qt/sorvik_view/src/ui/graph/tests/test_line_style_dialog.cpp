#include "graph_panel_fixture.hpp"

using namespace sorvik::view;
using namespace sorvik::view::test::graph_fixture;
using sorvik::view::test::app;
using sorvik::view::test::wait_until;

// ---- line style dialog ----------------------------------------------------------------

TEST(graph_line_style_dialog, loading_pens_table) {
    app();
    struct row {
        QPen pen;
        double box_width;
        int combo;
        double pen_width;
        Qt::PenStyle pen_style;
    };
    const std::vector<row> rows = {
        {QPen(Qt::red, 2.5, Qt::DashLine), 2.5, 1, 2.5, Qt::DashLine},
        {QPen(Qt::red, 0.2, Qt::DotLine), 0.5, 2, 0.2, Qt::DotLine},  // box clamps, pen keeps 0.2
        {QPen(Qt::red, 9, Qt::DashDotDotLine), 5.0, 4, 9, Qt::DashDotDotLine},
        {QPen(QBrush(Qt::red), 1, Qt::NoPen), 1.0, 0, 1, Qt::NoPen},  // shows Solid, stays NoPen
        {QPen(QBrush(Qt::red), 1, Qt::CustomDashLine), 1.0, 0, 1, Qt::CustomDashLine},
    };
    for (const auto& r : rows) {
        ui::line_style_dialog d;
        d.set_pen(r.pen);
        EXPECT_DOUBLE_EQ(d.width_spin()->value(), r.box_width);
        EXPECT_EQ(d.style_combo()->currentIndex(), r.combo);
        EXPECT_DOUBLE_EQ(d.pen().widthF(), r.pen_width);
        EXPECT_EQ(d.pen().style(), r.pen_style);
    }
}

TEST(graph_line_style_dialog, edits_and_colour_chooser) {
    app();
    ui::line_style_dialog d;
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Edit graph line style"));
    ASSERT_EQ(d.style_combo()->count(), 5);
    EXPECT_EQ(d.style_combo()->itemText(4), QStringLiteral("Dash-Dot-Dot"));
    EXPECT_EQ(d.pen().color(), QColor(Qt::black));

    d.set_pen(QPen(Qt::blue, 1.5));
    d.style_combo()->setCurrentIndex(4);
    EXPECT_EQ(d.pen().style(), Qt::DashDotDotLine);
    d.width_spin()->setValue(3.0);
    EXPECT_DOUBLE_EQ(d.pen().widthF(), 3.0);

    // A cancelled colour chooser keeps pen and swatch.
    d.choose_color = [](const QColor&, QWidget*) { return QColor(); };
    const QImage before = d.swatch_label()->pixmap().toImage();
    d.change_color_button()->click();
    EXPECT_EQ(d.pen().color(), QColor(Qt::blue));
    EXPECT_EQ(d.swatch_label()->pixmap().toImage().pixelColor(2, 2), before.pixelColor(2, 2));
    // A chosen colour changes both.
    d.choose_color = [](const QColor& initial, QWidget*) {
        EXPECT_EQ(initial, QColor(Qt::blue));
        return QColor(Qt::green);
    };
    d.change_color_button()->click();
    EXPECT_EQ(d.pen().color(), QColor(Qt::green));
    EXPECT_EQ(d.swatch_label()->pixmap().toImage().pixelColor(2, 2), QColor(Qt::green));
}

// The dialog names the channel it edits, and opens wide enough for a window
// manager to show its whole title beside its icon and buttons.
TEST(graph_line_style_dialog, names_its_channel_and_shows_its_whole_title) {
    app();
    ui::line_style_dialog d;
    EXPECT_FALSE(d.channel_name_label()->isVisibleTo(&d));
    d.set_channel(QStringLiteral("SIM0002:01 -- Temperature"));
    d.show();
    QApplication::processEvents();
    EXPECT_TRUE(d.channel_name_label()->isVisible());
    EXPECT_TRUE(d.channel_name_label()->text().contains(QStringLiteral("SIM0002:01 -- Temperature")));
    EXPECT_TRUE(d.accessibleDescription().contains(QStringLiteral("SIM0002:01")));
    QFont bold = d.font();
    bold.setBold(true);
    const int need = QFontMetrics(bold).horizontalAdvance(d.windowTitle()) + 5 * QFontMetrics(d.font()).height();
    EXPECT_GE(d.width(), need);
}
