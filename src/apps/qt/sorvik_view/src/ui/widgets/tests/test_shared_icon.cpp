#include <gtest/gtest.h>

#include <QIcon>

#include "view_test_env.hpp"
#include "sorvik/view/ui/shared_icon.hpp"

namespace ui = sorvik::view::ui;

namespace {

// One icon per file for the whole run: its pixmaps are drawn once.
TEST(shared_icon, one_icon_per_file) {
    sorvik::view::test::app();
    const QString undo = QStringLiteral(":/assets/svg/icon_undo.svg");
    const QIcon first = ui::shared_icon(undo);
    EXPECT_FALSE(first.isNull());
    EXPECT_EQ(ui::shared_icon(undo).cacheKey(), first.cacheKey());
    EXPECT_NE(ui::shared_icon(QStringLiteral(":/assets/svg/icon_help.svg")).cacheKey(), first.cacheKey());
    EXPECT_NE(QIcon(undo).cacheKey(), first.cacheKey());
}

}  // namespace
