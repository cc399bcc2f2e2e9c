/*
 * Drives select_on_first_hover with a hand-made enter event, so neither a shown window nor a real
 * pointer is needed.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>

#include "view_test_env.hpp"
#include "sorvik/view/ui/hover_selectable.hpp"

namespace ui = sorvik::view::ui;

namespace {

// Selectable from the pointer's first entry on; flags set before stay.
TEST(hover_selectable, a_label_becomes_selectable_when_the_pointer_first_enters) {
    sorvik::view::test::app();
    QLabel label(QStringLiteral("text"));
    label.setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    ui::select_on_first_hover(&label);
    EXPECT_FALSE(label.textInteractionFlags() & Qt::TextSelectableByMouse);
    QEvent enter(QEvent::Enter);
    // sendEvent delivers before it returns, so the flags can be checked without running the event
    // loop.
    QCoreApplication::sendEvent(&label, &enter);
    EXPECT_EQ(label.textInteractionFlags(), Qt::LinksAccessibleByMouse | Qt::TextSelectableByMouse);
}

}  // namespace
