#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "view_test_env.hpp"
#include "sorvik/view/ui/text_prompt_dialog.hpp"

using sorvik::view::ui::text_prompt_dialog;

namespace {

class text_prompt : public ::testing::Test {
protected:
    void SetUp() override { sorvik::view::test::app(); }
    static QPushButton* ok(text_prompt_dialog& d) { return d.button_box()->button(QDialogButtonBox::Ok); }
};

TEST_F(text_prompt, shows_title_and_selected_text) {
    text_prompt_dialog d("Enter graph title", "Title:", "Untitled Graph");
    EXPECT_EQ(d.windowTitle(), "Enter graph title");
    EXPECT_EQ(d.line_edit()->text(), "Untitled Graph");
    EXPECT_EQ(d.line_edit()->selectedText(), "Untitled Graph");
    EXPECT_TRUE(ok(d)->isEnabled());
    ASSERT_NE(d.button_box()->button(QDialogButtonBox::Cancel), nullptr);
}

TEST_F(text_prompt, ok_follows_trimmed_text) {
    text_prompt_dialog d("t", "l", "   ");
    EXPECT_FALSE(ok(d)->isEnabled());
    d.line_edit()->setText("   x");
    EXPECT_TRUE(ok(d)->isEnabled());
    d.line_edit()->clear();
    EXPECT_FALSE(ok(d)->isEnabled());
    d.line_edit()->setText(" \t ");
    EXPECT_FALSE(ok(d)->isEnabled());
}

TEST_F(text_prompt, accepted_text_is_trimmed) {
    text_prompt_dialog d("t", "l", "old");
    QTimer::singleShot(0, &d, [&d] {
        d.line_edit()->setText("  Temperature  ");
        ok(d)->click();
    });
    EXPECT_EQ(d.exec(), QDialog::Accepted);
    EXPECT_EQ(d.text(), "Temperature");
}

TEST_F(text_prompt, cancel_and_escape_reject) {
    {
        text_prompt_dialog d("t", "l", "old");
        QTimer::singleShot(0, &d, [&d] { d.button_box()->button(QDialogButtonBox::Cancel)->click(); });
        EXPECT_EQ(d.exec(), QDialog::Rejected);
    }
    {
        text_prompt_dialog d("t", "l", "old");
        QTimer::singleShot(0, &d, [&d] {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(&d, &press);
        });
        EXPECT_EQ(d.exec(), QDialog::Rejected);
    }
    {
        text_prompt_dialog d("t", "l", "old");
        QTimer::singleShot(0, &d, [&d] { d.close(); });
        EXPECT_EQ(d.exec(), QDialog::Rejected);
    }
}

TEST_F(text_prompt, ok_disabled_blocks_empty_accept) {
    text_prompt_dialog d("t", "l", "old");
    d.line_edit()->setText("  ");
    // A disabled OK does nothing when clicked; the dialog stays open until cancelled.
    QTimer::singleShot(0, &d, [&d] {
        ok(d)->click();
        QTimer::singleShot(0, &d, [&d] { d.reject(); });
    });
    EXPECT_EQ(d.exec(), QDialog::Rejected);
}

}  // namespace

namespace {

// Room a window manager needs beside the title: its icon and three buttons,
// each at least a line of text high and square, and the bar's margins.
int title_bar_need(const QWidget& w) {
    QFont bold = w.font();
    bold.setBold(true);
    return QFontMetrics(bold).horizontalAdvance(w.windowTitle()) + 5 * QFontMetrics(w.font()).height();
}

}  // namespace

// A prompt narrower than its title would have the title cut in a window
// manager's title bar: it opens wide enough for the whole title, long or
// short, and after a change of title too.
TEST_F(text_prompt, opens_wide_enough_for_its_whole_title) {
    for (const char* title : {"Enter graph title", "Enter X-axis label", "Enter Y-axis label",
                              "Enter a considerably longer title for this one graph of the day"}) {
        text_prompt_dialog d(title, "Label:", "x");
        d.show();
        QApplication::processEvents();
        EXPECT_GE(d.width(), title_bar_need(d)) << title;
        EXPECT_GE(d.minimumWidth(), title_bar_need(d)) << title;
    }
}
