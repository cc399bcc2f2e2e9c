/*
 * Checks the toggle switch, the titled group box and the title badge by what they draw and where
 * they sit. The switch is grabbed into an image and probed at fixed pixels, while the box and
 * badge are checked through style sheets, layouts and geometry. The theme supplies the expected
 * colours, so a test compares a widget with the theme rather than with a copied value. Box and
 * badge tests also build a config, and flipping its dark mode must restyle the widgets during that
 * call, since no event loop turn follows before the check.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QVBoxLayout>

#include "view_test_env.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/titled_box.hpp"
#include <QLineEdit>
#include <QTest>
#include "sorvik/view/ui/toggle_switch.hpp"

namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;

namespace {

// The theme is a member, so it is built before SetUp runs and outlives the widgets a test body
// creates with a pointer to it.
class titled_widgets : public ::testing::Test {
protected:
    // Qt widgets can't be built without an application object, so it is asked for before the test
    // body runs.
    void SetUp() override { sorvik::view::test::app(); }
    core::theme theme;
};

// RGB32 has no alpha, so the colours compared are opaque. A grab is in device pixels, so the fixed
// coordinates in the tests hold at a device pixel ratio of 1.
QImage render(QWidget& w) { return w.grab().toImage().convertToFormat(QImage::Format_RGB32); }

// Compares channel by channel, limit included, and ignores alpha: with the default of 3, a red of
// 100 matches 103 but not 104.
bool near(QColor a, QColor b, int tolerance = 3) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// Being a macro, it reports a failure at the caller's line. Its arguments are evaluated more than
// once, so they must have no side effects.
#define EXPECT_PIXEL(image, x, y, colour)                                                                        \
    EXPECT_TRUE(near((image).pixelColor(x, y), colour))                                                          \
        << "(" << (x) << "," << (y) << ") is " << (image).pixelColor(x, y).name().toStdString() << ", expected " \
        << QColor(colour).name().toStdString()

TEST_F(titled_widgets, toggle_switch_pixels) {
    struct state {
        bool checked;
        bool enabled;
    };
    for (const state s : {state{true, true}, state{false, true}, state{true, false}, state{false, false}}) {
        ui::toggle_switch sw(&theme, nullptr);
        sw.setPalette(theme.light_palette());
        sw.resize(sw.sizeHint());
        // The pixel positions below are worked out for this size, so another hint ends the test
        // here.
        ASSERT_EQ(sw.sizeHint(), QSize(32, 32));
        sw.setChecked(s.checked);
        sw.setEnabled(s.enabled);
        QColor track = s.checked ? theme.checkbox_fill(false) : theme.checkbox_border(false);
        // Both stand 3:1 against the page (the knob is white).
        EXPECT_GE(core::theme::contrast(track, theme.light.window), core::theme::mark_contrast);
        // Only the enabled colour is held to the contrast limit above; a disabled switch is
        // expected 30% brighter, so this has to come after that check.
        if (!s.enabled) track = track.lighter(130);
        const QImage img = render(sw);
        // Track spans x 2..30, y 8..24; the knob sits 2 px inside one end.
        const int knob_x = s.checked ? 22 : 10;
        // The knob is 12 px wide: x 16..28 when checked, 4..16 when not. So 7 and 25 each hit bare
        // track on the side the knob has left.
        const int bare_x = s.checked ? 7 : 25;
        EXPECT_PIXEL(img, knob_x, 16, QColor(Qt::white));
        EXPECT_PIXEL(img, bare_x, 16, track);
        // One pixel below the track's top edge and just above the knob, so it shows the track
        // colour in both positions.
        EXPECT_PIXEL(img, 16, 9, track);
        EXPECT_FALSE(near(img.pixelColor(16, 4), track));  // outside the track
        EXPECT_TRUE(sw.isCheckable());
        EXPECT_EQ(sw.cursor().shape(), Qt::PointingHandCursor);
    }
}

// Reached by Tab, the switch shows a ring around its track that stands 3:1
// against the page, in both themes; before, it showed nothing.
TEST_F(titled_widgets, toggle_switch_shows_a_focus_mark_after_tab) {
    for (const bool dark : {false, true}) {
        QWidget window;
        window.setPalette(dark ? theme.dark_palette() : theme.light_palette());
        auto* layout = new QVBoxLayout(&window);
        auto* before = new QLineEdit(&window);
        auto* sw = new ui::toggle_switch(&theme, &window);
        layout->addWidget(before);
        layout->addWidget(sw);
        window.show();
        window.activateWindow();
        // Keyboard focus is only given in an active window, so without this wait the Tab below
        // might not move it.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        before->setFocus();
        // Taken while the line edit has the focus, so the only expected difference from the later
        // picture is the focus mark.
        const QImage plain = sw->grab().toImage();
        // Tab follows the order of creation by default, which is why the line edit is made before
        // the switch.
        QTest::keyClick(before, Qt::Key_Tab);
        ASSERT_TRUE(sw->hasFocus());
        const QImage focused = sw->grab().toImage();
        const QColor page = window.palette().color(QPalette::Window);
        // Above the track's middle, in the ring's line.
        const int x = focused.width() / 2;
        // Walks down from the top edge to the first pixel that focus changed. Reaching the full
        // height means nothing changed, and the assertion then stops the test before that row is
        // read.
        int y = 0;
        while (y < focused.height() && focused.pixelColor(x, y) == plain.pixelColor(x, y)) ++y;
        ASSERT_LT(y, focused.height()) << (dark ? "dark" : "light") << ": no mark";
        EXPECT_GE(sorvik::view::core::theme::contrast(focused.pixelColor(x, y), page), 3.0)
            << focused.pixelColor(x, y).name().toStdString();
    }
}

TEST_F(titled_widgets, toggle_switch_track_stays_centred_when_larger) {
    ui::toggle_switch sw(&theme, nullptr);
    sw.setPalette(theme.light_palette());
    // The track keeps its 28 by 16 size and is centred: (64 - 28) / 2 = 18 and (48 - 16) / 2 = 16.
    // A stretched track would cover x 10, which must stay bare.
    sw.resize(64, 48);
    sw.setChecked(true);
    const QImage img = render(sw);
    // Track at x 18..46, y 16..32; knob from x 32 to 44.
    EXPECT_PIXEL(img, 38, 24, QColor(Qt::white));
    EXPECT_PIXEL(img, 23, 24, theme.checkbox_fill(false));
    EXPECT_FALSE(near(img.pixelColor(10, 24), theme.checkbox_fill(false)));
}

TEST_F(titled_widgets, titled_box_follows_dark_mode) {
    core::app_config config(nullptr);
    config.set_dark_mode(false);
    auto* box = new QGroupBox;
    // With no parent passed, the caller owns the wrapper, and the box goes with it as its child.
    // The config is declared first, so it outlives both.
    std::unique_ptr<QWidget> wrapper(ui::make_titled_box(box, "Units", theme, &config));
    EXPECT_EQ(wrapper->parent(), nullptr);
    EXPECT_EQ(box->parentWidget(), wrapper.get());
    EXPECT_TRUE(box->title().isEmpty());
    const QString light_bg = theme.scroll_area_bg(theme.light_palette()).name();
    const QString dark_bg = theme.scroll_area_bg(theme.dark_palette()).name();
    EXPECT_EQ(box->styleSheet(),
              QStringLiteral("QGroupBox { border: 1px solid #00afec; border-radius: 4px; background-color: %1; }")
                  .arg(light_bg));
    config.set_dark_mode(true);
    EXPECT_TRUE(box->styleSheet().contains(dark_bg));
    auto* title = wrapper->findChild<ui::box_title_label*>();
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->title_label->text(), "Units");
    EXPECT_EQ(title->title_label->font().weight(), QFont::Bold);
    // isHidden reads the label's own flag; isVisible would be false anyway, as the wrapper is
    // never shown.
    EXPECT_TRUE(title->icon_label->isHidden());
    auto* column = qobject_cast<QVBoxLayout*>(wrapper->layout());
    ASSERT_NE(column, nullptr);
    EXPECT_EQ(column->itemAt(0)->widget(), title);
    EXPECT_EQ(column->itemAt(1)->widget(), box);
}

// Built in place, in the parent it keeps, a titled box is the same: the holder
// with the title row above the box, styled, following dark mode.
TEST_F(titled_widgets, titled_box_built_in_its_parent) {
    core::app_config config(nullptr);
    config.set_dark_mode(false);
    const QString light_bg = theme.scroll_area_bg(theme.light_palette()).name();
    const QString dark_bg = theme.scroll_area_bg(theme.dark_palette()).name();
    QWidget page;
    auto* made = ui::add_titled_box(&page, "Output File", theme, &config);
    auto* given = new QGroupBox;
    QWidget* given_holder = ui::make_titled_box(given, "Controls", theme, &config, &page);
    EXPECT_EQ(given->parentWidget(), given_holder);
    // One box is made by the call and the other handed in; both must pass the same checks.
    const std::vector<std::pair<QGroupBox*, QString>> boxes = {{made, "Output File"}, {given, "Controls"}};
    for (const auto& [box, title_text] : boxes) {
        QWidget* holder = box->parentWidget();
        ASSERT_NE(holder, nullptr);
        EXPECT_EQ(holder->parentWidget(), &page);
        EXPECT_TRUE(box->title().isEmpty());
        EXPECT_EQ(box->styleSheet(),
                  QStringLiteral("QGroupBox { border: 1px solid #00afec; border-radius: 4px; background-color: %1; }")
                      .arg(light_bg));
        auto* title = holder->findChild<ui::box_title_label*>();
        ASSERT_NE(title, nullptr);
        EXPECT_EQ(title->title_label->text(), title_text);
        EXPECT_EQ(title->title_label->font().weight(), QFont::Bold);
        EXPECT_TRUE(title->icon_label->isHidden());
        auto* column = qobject_cast<QVBoxLayout*>(holder->layout());
        ASSERT_NE(column, nullptr);
        ASSERT_EQ(column->count(), 2);
        EXPECT_EQ(column->itemAt(0)->widget(), title);
        EXPECT_EQ(column->itemAt(1)->widget(), box);
    }
    config.set_dark_mode(true);
    EXPECT_TRUE(made->styleSheet().contains(dark_bg));
    EXPECT_TRUE(given->styleSheet().contains(dark_bg));
}

TEST_F(titled_widgets, badge_follows_its_target) {
    core::app_config config(nullptr);
    QWidget anchor;
    anchor.resize(400, 300);
    auto* card = new QWidget(&anchor);
    card->setGeometry(50, 60, 200, 100);
    // The badge can only count as visible once its parent is shown.
    anchor.show();
    auto* badge = new ui::box_title_badge(card, &anchor, Qt::AlignHCenter, &theme, &config);
    badge->set_text("E10001 Thermometer");
    EXPECT_TRUE(badge->isVisible());
    // Centred on the card and straddling its top edge. A badge 120 wide and 24 high would sit at x
    // 50 + 40 = 90, y 60 - 12 = 48. The real size depends on the font, so it is read back.
    EXPECT_EQ(badge->x(), 50 + (200 - badge->width()) / 2);
    EXPECT_EQ(badge->y(), 60 - badge->height() / 2);

    card->move(80, 120);
    EXPECT_EQ(badge->x(), 80 + (200 - badge->width()) / 2);
    EXPECT_EQ(badge->y(), 120 - badge->height() / 2);

    card->hide();
    EXPECT_FALSE(badge->isVisible());
    card->show();
    EXPECT_TRUE(badge->isVisible());

    card->resize(300, 100);
    EXPECT_EQ(badge->x(), 80 + (300 - badge->width()) / 2);

    const QString light_style = badge->styleSheet();
    EXPECT_TRUE(light_style.contains(theme.card_accent_bg(theme.light_palette()).name()));
    // Flips whatever mode is set and asks only that the style changes.
    config.set_dark_mode(!config.dark_mode());
    EXPECT_NE(badge->styleSheet(), light_style);
}

TEST_F(titled_widgets, badge_left_aligned_and_icon) {
    core::app_config config(nullptr);
    QWidget anchor;
    auto* card = new QWidget(&anchor);
    card->setGeometry(10, 40, 200, 100);
    anchor.show();
    ui::box_title_badge* badge = new ui::box_title_badge(card, &anchor, Qt::AlignLeft, &theme, &config);
    badge->set_text("Math");
    // The card's left edge at 10 plus an inset of 8.
    EXPECT_EQ(badge->x(), 18);
    // Takes the first label found as the icon, so the badge must create it before its text label.
    // value(0) gives null on an empty list.
    auto* icon = badge->findChildren<QLabel*>().value(0);
    ASSERT_NE(icon, nullptr);
    EXPECT_TRUE(icon->isHidden());
    QPixmap pm(16, 16);
    pm.fill(Qt::red);
    badge->set_icon(QIcon(pm));
    EXPECT_FALSE(icon->isHidden());
    // A null icon must hide the label again, not leave the old picture showing.
    badge->set_icon(QIcon());
    EXPECT_TRUE(icon->isHidden());
}

}  // namespace
