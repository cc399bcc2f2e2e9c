/*
 * Checks how values, aliases and titles are put on screen: numbers in a bounded width, markup
 * shown as typed, and long aliases cut without losing the full text. The number tests compare
 * strings, while the widget tests drive real widgets with resizes and focus events and then read
 * back their state. For a cut alias the reference is a second field that holds the shortened text
 * itself, compared pixel by pixel.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <QAccessible>
#include <QApplication>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QGroupBox>
#include <QImage>
#include <QPixmap>
#include <QLabel>
#include <QTextDocument>

#include "view_test_env.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/alias_line_edit.hpp"
#include "sorvik/view/ui/titled_box.hpp"
#include "sorvik/view/ui/value_text.hpp"

namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;

namespace {

// How QLabel decides: plain format, or automatic format on text that does not look like markup.
bool shows_literally(const QLabel* label) {
    // Qt::mightBeRichText is true for a title such as "<b>SER</b>", so under automatic format that
    // title fails here and only plain format passes.
    return label->textFormat() == Qt::PlainText ||
           (label->textFormat() == Qt::AutoText && !Qt::mightBeRichText(label->text()));
}

class value_text_test : public ::testing::Test {
protected:
    void SetUp() override { sorvik::view::test::app(); }
};

TEST_F(value_text_test, bounded_width) {
    struct row {
        double value;
        int digits;
        const char* text;
    };
    // Up to ten characters before the point, sign included, stay in fixed notation; beyond that
    // the exponent form takes over. So 9999999999 keeps its three decimals, while its negative
    // needs eleven characters and becomes -1.000e+10. The exponent form has at most six decimals,
    // even when ten are asked for.
    const row rows[] = {
        {12.3456, 3, "12.346"},
        {-9999.999, 3, "-9999.999"},
        {0.0, 0, "0"},
        {1e-300, 3, "0.000"},
        {999999999.5, 1, "999999999.5"},
        {9999999999.0, 3, "9999999999.000"},  // ten integer characters still fit
        {-9999999999.0, 3, "-1.000e+10"},     // the sign makes eleven
        {1e300, 3, "1.000e+300"},
        {-1e300, 0, "-1e+300"},
        {1.7976931348623157e308, 10, "1.797693e+308"},
        {12345678901.0, 2, "1.23e+10"},
    };
    for (const row& r : rows) EXPECT_EQ(ui::value_text(r.value, r.digits), QString::fromLatin1(r.text)) << r.text;
    for (int digits = 0; digits <= 10; ++digits) {
        for (double v : {1e300, -1e300, 1e15, -3.3e12}) {
            // The terms after the integer part are the point, six decimals and an exponent such as
            // e+300. In fixed notation 1e300 alone would need 301 digits.
            EXPECT_LE(ui::value_text(v, digits).size(), ui::max_value_integer_chars + 1 + 6 + 5) << v;
        }
    }
    EXPECT_EQ(ui::value_text(std::numeric_limits<double>::quiet_NaN(), 3), QStringLiteral("nan"));
    EXPECT_EQ(ui::value_text(std::numeric_limits<double>::infinity(), 3), QStringLiteral("inf"));
}

TEST_F(value_text_test, tooltip_shows_markup_literally) {
    EXPECT_EQ(ui::plain_tooltip(QStringLiteral("SIM0001:00 - Temperature")),
              QStringLiteral("SIM0001:00 - Temperature"));
    const QString markup = QStringLiteral("<b>bold</b> & <img src=x>");
    const QString tip = ui::plain_tooltip(markup);
    // Reads the tooltip as rich text; getting the original characters back shows that the tags
    // were escaped and not applied.
    QTextDocument doc;
    doc.setHtml(tip);
    EXPECT_EQ(doc.toPlainText(), markup);
}

TEST_F(value_text_test, alias_field_returns_to_the_start_when_left) {
    const QString alias = QStringLiteral("A very long alias that does not fit the field - %1").arg(QString(80, 'x'));
    ui::alias_line_edit edit(alias);
    edit.resize(140, edit.sizeHint().height());
    edit.show();
    EXPECT_EQ(edit.cursorPosition(), 0);
    // Focus events are sent directly, so the test does not depend on the window system giving the
    // field focus, and sendEvent returns only after they are handled.
    QFocusEvent in(QEvent::FocusIn, Qt::TabFocusReason);
    QApplication::sendEvent(&edit, &in);
    edit.setCursorPosition(alias.size());
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(&edit, &out);
    EXPECT_EQ(edit.cursorPosition(), 0);
}

// An alias longer than its field: cut with an ellipsis while the field has no
// focus, drawn as the field draws a text that fits, and whole in the tooltip
// and for a screen reader; one that fits has no tooltip.
TEST_F(value_text_test, a_cut_alias_shows_an_ellipsis_and_is_whole_in_its_tooltip) {
    const QString alias = QStringLiteral("SIM0002:00 -- Atmospheric pressure");
    ui::alias_line_edit cut(alias);
    cut.resize(90, cut.sizeHint().height());
    cut.show();
    ASSERT_TRUE(cut.text_cut());
    EXPECT_EQ(cut.toolTip(), alias);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&cut);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->text(QAccessible::Value), alias);

    // Only a starting length: 90 is the width of the whole widget, frame included, so this text
    // may still be too long for the room inside.
    const QString shown = cut.fontMetrics().elidedText(alias, Qt::ElideRight, 90);
    ui::alias_line_edit fitting(QString{});
    fitting.resize(cut.size());
    fitting.show();
    // The ellipsis and what stands before it, as a field that holds only that text shows it.
    for (int chars = static_cast<int>(shown.size()); chars > 0; --chars) {
        fitting.setText(shown.left(chars - 1) + QChar(0x2026));
        if (!fitting.text_cut()) break;
    }
    ASSERT_FALSE(fitting.text_cut());
    EXPECT_TRUE(fitting.toolTip().isEmpty());
    EXPECT_EQ(cut.grab().toImage(), fitting.grab().toImage()) << fitting.text().toStdString();

    cut.resize(2000, cut.height());
    EXPECT_FALSE(cut.text_cut());
    EXPECT_TRUE(cut.toolTip().isEmpty());
}

TEST_F(value_text_test, box_titles_are_plain_text) {
    // The theme and the configuration are handed over by pointer, so they are declared before the
    // widgets and destroyed after them.
    core::theme theme;
    core::app_config config(nullptr);
    const QString markup = QStringLiteral("<b>SER</b> : <font color=red>Product</font>");

    QGroupBox card;
    ui::box_title_badge badge(&card, &card, Qt::AlignHCenter, &theme, &config);
    badge.set_text(markup);
    int badge_titles = 0;
    for (const QLabel* label : badge.findChildren<QLabel*>()) {
        if (label->text() != markup) continue;
        ++badge_titles;
        EXPECT_TRUE(shows_literally(label));
    }
    EXPECT_EQ(badge_titles, 1);

    auto* box = new QGroupBox;
    QWidget* wrapper = ui::make_titled_box(box, markup, &theme, &config);
    // Without this flag the test would pass when no label carries the title, as the loop would
    // then check nothing.
    bool found = false;
    for (const QLabel* label : wrapper->findChildren<QLabel*>()) {
        if (label->text() != markup) continue;
        found = true;
        EXPECT_TRUE(shows_literally(label));
    }
    EXPECT_TRUE(found);
    delete wrapper;
}

}  // namespace
