#include "graph_panel_fixture.hpp"
#include <QAccessible>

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

// OK refuses a width the field does not take, as Enter does: the dialog stays
// open with the field's note, the pen keeps its width; a width it takes is OK'd.
TEST(graph_line_style_dialog, ok_refuses_a_refused_width) {
    app();
    for (const char* typed : {"7", "1e", "0.2"}) {
        SCOPED_TRACE(typed);
        ui::line_style_dialog d;
        d.set_pen(QPen(Qt::blue, 1.5));
        d.show();
        QApplication::setActiveWindow(&d);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&d));
        QLineEdit* edit = d.width_spin()->findChild<QLineEdit*>();
        ASSERT_NE(edit, nullptr);
        d.width_spin()->setFocus(Qt::TabFocusReason);
        edit->selectAll();
        QTest::keyClicks(edit, QString::fromLatin1(typed));
        QTest::mouseClick(d.ok(), Qt::LeftButton);
        QApplication::processEvents();
        EXPECT_TRUE(d.isVisible());
        EXPECT_NE(d.result(), QDialog::Accepted);
        EXPECT_DOUBLE_EQ(d.pen().widthF(), 1.5);
        EXPECT_TRUE(d.width_spin()->hasFocus());
        auto* note = d.findChild<QLabel*>(QStringLiteral("number_refusal_note"));
        ASSERT_NE(note, nullptr);
        EXPECT_TRUE(note->isVisible());
        EXPECT_TRUE(note->text().contains(QString::fromLatin1(typed))) << note->text().toStdString();
        // Inside the dialog, whole, and over none of its controls.
        QApplication::processEvents();
        const QRect at(note->mapTo(&d, QPoint(0, 0)), note->size());
        EXPECT_TRUE(d.rect().contains(at)) << at.x() << "," << at.y() << " " << at.width() << "x" << at.height()
                                           << " in " << d.width() << "x" << d.height();
        EXPECT_GE(note->height(), note->heightForWidth(note->width()));
        for (QWidget* control : d.findChildren<QWidget*>()) {
            if (control == note || control->isWindow() || !control->isVisible() || control->focusPolicy() == Qt::NoFocus)
                continue;
            const QRect other(control->mapTo(&d, QPoint(0, 0)), control->size());
            if (control->isAncestorOf(note) || note->isAncestorOf(control)) continue;
            EXPECT_FALSE(other.intersects(at)) << control->metaObject()->className() << " "
                                               << control->accessibleName().toStdString();
        }
        // Enter on such a text keeps it open too.
        edit->selectAll();
        QTest::keyClicks(edit, QString::fromLatin1(typed));
        QTest::keyClick(edit, Qt::Key_Return);
        EXPECT_TRUE(d.isVisible());
        // A width it takes: OK closes, with that width.
        edit->selectAll();
        QTest::keyClicks(edit, QStringLiteral("2.5"));
        QTest::mouseClick(d.ok(), Qt::LeftButton);
        EXPECT_FALSE(d.isVisible());
        EXPECT_EQ(d.result(), QDialog::Accepted);
        EXPECT_DOUBLE_EQ(d.pen().widthF(), 2.5);
    }
    // OK after a refusal already said, the field keeping its width: the kept
    // width is confirmed.
    ui::line_style_dialog d;
    d.set_pen(QPen(Qt::blue, 1.5));
    d.show();
    QApplication::setActiveWindow(&d);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&d));
    QLineEdit* edit = d.width_spin()->findChild<QLineEdit*>();
    d.width_spin()->setFocus(Qt::TabFocusReason);
    edit->selectAll();
    QTest::keyClicks(edit, QStringLiteral("7"));
    QTest::keyClick(edit, Qt::Key_Tab);
    EXPECT_FALSE(d.width_spin()->hasFocus());
    QTest::mouseClick(d.ok(), Qt::LeftButton);
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_DOUBLE_EQ(d.pen().widthF(), 1.5);
}

// Each field is announced by what it sets: the style list by its name, not
// by the style it shows.
TEST(graph_line_style_dialog, fields_are_announced_by_their_names) {
    app();
    ui::line_style_dialog d;
    QAccessibleInterface* combo = QAccessible::queryAccessibleInterface(d.style_combo());
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->text(QAccessible::Name), QStringLiteral("Line style"));
    QAccessibleInterface* width = QAccessible::queryAccessibleInterface(d.width_spin());
    ASSERT_NE(width, nullptr);
    EXPECT_EQ(width->text(QAccessible::Name), QStringLiteral("Line width"));
}
