#include <gtest/gtest.h>

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>

#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/mark_icon.hpp"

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

// An icon-only button's mark stands 3:1 against the button and the window in
// both themes: its accent strokes are drawn in a shade that does (the file's
// accent gave 2.21:1 on the light theme's buttons), and a change of theme
// draws it anew. Measured on the pixels drawn, at scale 1 and 1.5.
TEST(shared_icon, icon_marks_stand_out_from_the_buttons_of_each_theme) {
    sorvik::view::test::app();
    const sorvik::view::core::theme theme;
    const QPalette before = QApplication::palette();
    for (const QString& file :
         {QStringLiteral(":/assets/svg/icon_undo.svg"), QStringLiteral(":/assets/svg/icon_delete.svg"),
          QStringLiteral(":/assets/svg/icon_configuration.svg")}) {
        for (const bool dark : {false, true}) {
            QApplication::setPalette(dark ? theme.dark_palette() : theme.light_palette());
            const QPalette p = QApplication::palette();
            const QColor button = p.color(QPalette::Active, QPalette::Button);
            const QColor window = p.color(QPalette::Active, QPalette::Window);
            for (const qreal scale : {1.0, 1.5}) {
                const QImage image = ui::shared_icon(file).pixmap(QSize(24, 24), scale).toImage();
                ASSERT_FALSE(image.isNull());
                // The most opaque stroke pixel is the mark's own colour.
                QColor mark;
                for (int y = 0; y < image.height(); ++y) {
                    for (int x = 0; x < image.width(); ++x) {
                        const QColor c = image.pixelColor(x, y);
                        if (c.alpha() == 255) mark = c;
                    }
                }
                ASSERT_TRUE(mark.isValid()) << file.toStdString();
                const double on_button = sorvik::view::core::theme::contrast(mark, button);
                EXPECT_GE(on_button, 3.0)
                    << file.toStdString() << (dark ? " dark " : " light ") << scale << " " << mark.name().toStdString();
                EXPECT_GE(sorvik::view::core::theme::contrast(mark, window), 3.0);
                EXPECT_EQ(mark, ui::mark_icon_colour(p));
            }
        }
    }
    // The dark theme's buttons take the accent as it is.
    EXPECT_EQ(ui::mark_icon_colour(theme.dark_palette()), sorvik::view::core::theme::accent());
    QApplication::setPalette(before);
}

}  // namespace
