#include <gtest/gtest.h>

#include <QApplication>
#include <QDoubleSpinBox>
#include <QFocusEvent>
#include <QLineEdit>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QWidget>

#include "view_test_env.hpp"
#include "sorvik/view/ui/alias_line_edit.hpp"
#include "sorvik/view/ui/fonts.hpp"
#include "sorvik/view/ui/input_helpers.hpp"

namespace ui = sorvik::view::ui;
using sorvik::view::test::wait_until;

namespace {

class input_helpers : public ::testing::Test {
protected:
    void SetUp() override { sorvik::view::test::app(); }
};

void send_focus_in(QWidget* w) {
    QFocusEvent in(QEvent::FocusIn, Qt::TabFocusReason);
    QApplication::sendEvent(w, &in);
}

QLineEdit* edit_of(QWidget* w) { return w->findChild<QLineEdit*>(); }

TEST_F(input_helpers, focus_selects_all_of_spin_box) {
    QSpinBox spin;
    spin.setRange(0, 100000);
    spin.setValue(101325 % 100000);
    ui::install_focus_select_all(&spin);
    edit_of(&spin)->deselect();
    send_focus_in(&spin);
    EXPECT_TRUE(wait_until([&] { return edit_of(&spin)->selectedText() == edit_of(&spin)->text(); }));
}

TEST_F(input_helpers, value_change_leaves_nothing_selected) {
    QSpinBox spin;
    spin.setRange(0, 10);
    ui::clear_selection_on_change(&spin);
    edit_of(&spin)->selectAll();
    spin.stepUp();
    EXPECT_TRUE(wait_until([&] { return !edit_of(&spin)->hasSelectedText(); }));

    QDoubleSpinBox dspin;
    dspin.setRange(0, 10);
    ui::clear_selection_on_change_double(&dspin);
    edit_of(&dspin)->selectAll();
    dspin.stepUp();
    EXPECT_TRUE(wait_until([&] { return !edit_of(&dspin)->hasSelectedText(); }));
}

TEST_F(input_helpers, alias_field_starts_at_beginning_and_selects_on_focus) {
    const QString long_alias = QString(200, QChar('a')) + "END";
    ui::alias_line_edit edit(long_alias, nullptr);
    EXPECT_EQ(edit.cursorPosition(), 0);
    EXPECT_EQ(edit.font().family(), ui::mono_font_family);
    EXPECT_TRUE(edit.alignment() & Qt::AlignLeft);
    send_focus_in(&edit);
    EXPECT_TRUE(wait_until([&] { return edit.selectedText() == long_alias; }));
}

}  // namespace
