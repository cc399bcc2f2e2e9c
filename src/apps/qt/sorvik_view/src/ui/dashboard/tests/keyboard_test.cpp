// The main window by keyboard and screen reader: every control that Tab
// reaches has a name that a screen reader can say, Tab leaves the math
// expression editor as it leaves every other field, and the focus mark stands
// out from its background in both themes.

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QSet>
#include <QTimer>
#include <QSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "sorvik/view/config.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/test_device_poller.hpp"
#include "sorvik/view/ui/add_ostrel_dialog.hpp"
#include "sorvik/view/ui/expression_editor.hpp"
#include "sorvik/view/ui/line_style_dialog.hpp"
#include "sorvik/view/ui/log_conversion_dialog.hpp"
#include "sorvik/view/ui/math_channel_help.hpp"
#include "sorvik/view/ui/text_prompt_dialog.hpp"
#include "sorvik/view/ui/math_card.hpp"
#include "sorvik/view/ui/source_panel.hpp"
#include "sorvik/view/ui/window.hpp"
#include "view_test_env.hpp"
#include "window_test_devices.hpp"

namespace {

using sorvik::view::core::poller_handle;
using sorvik::view::core::theme;
using sorvik::view::ui::dashboard;
namespace t = sorvik::view::test;

// What a screen reader says for the widget: its accessible name, else what
// Qt derives from its text or its label's buddy.
QString spoken_name(QWidget* w) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
    return iface != nullptr ? iface->text(QAccessible::Name).trimmed() : QString();
}

QString describe(const QWidget* w) {
    QString path;
    for (const QObject* o = w; o != nullptr; o = o->parent()) {
        path.prepend(QStringLiteral("/%1(%2)").arg(QString::fromLatin1(o->metaObject()->className()), o->objectName()));
        if (o->isWidgetType() && static_cast<const QWidget*>(o)->isWindow()) break;
    }
    return path;
}

// The controls of the window that Tab can reach and a screen reader cannot name.
QStringList unnamed_controls(QWidget* window) {
    QStringList out;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!(w->focusPolicy() & Qt::TabFocus) || !w->isVisibleTo(window) || w->focusProxy() != nullptr) continue;
        // The text field inside a spin box or a combo box is spoken as that box.
        QWidget* control = w;
        if (w->parentWidget() != nullptr && (qobject_cast<QAbstractSpinBox*>(w->parentWidget()) != nullptr ||
                                             qobject_cast<QComboBox*>(w->parentWidget()) != nullptr)) {
            control = w->parentWidget();
        }
        if (spoken_name(control).isEmpty()) out << describe(control);
    }
    out.removeDuplicates();
    return out;
}

// The controls of the window that Tab can reach, each with what a screen
// reader says for it (as unnamed_controls sees them).
std::vector<std::pair<QWidget*, QString>> focusable_controls(QWidget* window) {
    std::vector<std::pair<QWidget*, QString>> out;
    QSet<QWidget*> seen;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!(w->focusPolicy() & Qt::TabFocus) || !w->isVisibleTo(window) || w->focusProxy() != nullptr) continue;
        QWidget* control = w;
        if (w->parentWidget() != nullptr && (qobject_cast<QAbstractSpinBox*>(w->parentWidget()) != nullptr ||
                                             qobject_cast<QComboBox*>(w->parentWidget()) != nullptr)) {
            control = w->parentWidget();
        }
        if (seen.contains(control)) continue;
        seen.insert(control);
        out.emplace_back(control, spoken_name(control));
    }
    return out;
}

using keyboard_test = t::window_test;

TEST_F(keyboard_test, every_control_that_tab_reaches_has_a_name_on_every_tab) {
    t::window_with_devices with_devices(*prefs, settings, colours);
    dashboard& w = with_devices.window;
    ASSERT_TRUE(t::wait_for_window_test_cards(w));
    w.show();
    // A math row too, with its expression editor.
    auto* card = w.sources()->findChild<sorvik::view::ui::math_card*>();
    ASSERT_NE(card, nullptr);
    for (auto* button : card->findChildren<QPushButton*>()) {
        if (button->text() == QStringLiteral("Add")) button->click();
    }
    ASSERT_NE(card->findChild<sorvik::view::ui::expression_editor*>(), nullptr);
    for (int i = 0; i < w.tabs()->count(); ++i) {
        w.tabs()->setCurrentIndex(i);
        QCoreApplication::processEvents();
        const QStringList unnamed = unnamed_controls(w.tabs()->currentWidget());
        EXPECT_TRUE(unnamed.isEmpty()) << w.tabs()->tabText(i).toStdString() << ":\n"
                                       << unnamed.join(QLatin1Char('\n')).toStdString();
    }
    const QStringList unnamed = unnamed_controls(&w);
    EXPECT_TRUE(unnamed.isEmpty()) << unnamed.join(QLatin1Char('\n')).toStdString();
}

// Runs open() (which shows a modal dialog), and gives the dialog that shows to
// look(), then closes it.
void with_modal_dialog(const std::function<void()>& open, const std::function<void(QWidget*)>& look) {
    bool seen = false;
    // A timer of this scope: when open() shows nothing, it never fires later.
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        t::wait_until([] { return QApplication::activeModalWidget() != nullptr; });
        if (QWidget* dialog = QApplication::activeModalWidget()) {
            seen = true;
            look(dialog);
            if (auto* d = qobject_cast<QDialog*>(dialog)) d->reject();
        }
    });
    timer.start(0);
    open();
    EXPECT_TRUE(seen);
}

TEST_F(keyboard_test, every_control_that_tab_reaches_in_a_dialog_has_a_name) {
    t::window_with_devices with_devices(*prefs, settings, colours);
    dashboard& w = with_devices.window;
    ASSERT_TRUE(t::wait_for_window_test_cards(w));
    w.show();
    const QSet<QString> known_addresses;
    QPushButton* calibrate = nullptr;
    QPushButton* gas = nullptr;
    QPushButton* about = nullptr;
    for (auto* button : w.sources()->findChildren<QPushButton*>()) {
        if (button->text() == QStringLiteral("Calibrate")) calibrate = button;
        if (button->text() == QStringLiteral("Gas calibrate") && button->isEnabled()) gas = button;
        if (button->objectName() == QStringLiteral("about_button")) about = button;
    }
    struct dialog_case {
        const char* name;
        std::function<void()> open;
    };
    const std::vector<dialog_case> cases = {
        {"calibration",
         [&] {
             ASSERT_NE(calibrate, nullptr);
             calibrate->click();
         }},
        {"gas calibration",
         [&] {
             ASSERT_NE(gas, nullptr);
             gas->click();
         }},
        {"device about",
         [&] {
             ASSERT_NE(about, nullptr);
             about->click();
         }},
        {"line style", [&] { sorvik::view::ui::line_style_dialog(&w).exec(); }},
        {"add gateway",
         [&] { sorvik::view::ui::add_ostrel_dialog(poller_handle(), &known_addresses, &colours, &w).exec(); }},
        {"log conversion", [&] { sorvik::view::ui::log_conversion_dialog(prefs.get(), false, &colours, &w).exec(); }},
        {"text prompt", [&] { sorvik::view::ui::text_prompt_dialog("Title", "Name:", "text", &w).exec(); }},
        {"math help", [&] { sorvik::view::ui::make_math_channel_help(&w, &colours)->exec(); }},
    };
    for (const dialog_case& c : cases) {
        with_modal_dialog(c.open, [&](QWidget* dialog) {
            const QStringList unnamed = unnamed_controls(dialog);
            EXPECT_TRUE(unnamed.isEmpty()) << c.name << ":\n" << unnamed.join(QLatin1Char('\n')).toStdString();
        });
    }
}

TEST_F(keyboard_test, tab_and_shift_tab_leave_the_expression_editor) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* before = new QLineEdit(&window);
    auto* editor = new sorvik::view::ui::expression_editor(50, &colours, &window);
    auto* after = new QLineEdit(&window);
    layout->addWidget(before);
    layout->addWidget(editor);
    layout->addWidget(after);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    auto* input = editor->input_widget();
    editor->set_expression(QStringLiteral("[SIM0001:00] + 1"));
    editor->focus_input();
    ASSERT_TRUE(input->hasFocus());
    QTest::keyClick(input, Qt::Key_Tab);
    EXPECT_TRUE(after->hasFocus());
    EXPECT_EQ(editor->text(), QStringLiteral("[SIM0001:00] + 1"));
    editor->focus_input();
    QTest::keyClick(input, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_TRUE(before->hasFocus());
    EXPECT_EQ(editor->text(), QStringLiteral("[SIM0001:00] + 1"));
}

// The mark's colour against the window and the field colours of both
// palettes, and on the screen: the frame of a focused field is drawn in it.
TEST_F(keyboard_test, focus_mark_stands_out_three_to_one_in_both_themes) {
    QApplication::setStyle(theme::make_style(QStyleFactory::create(QStringLiteral("Fusion"))));
    for (const bool dark : {false, true}) {
        const QPalette palette = dark ? colours.dark_palette() : colours.light_palette();
        const QColor mark = theme::focus_mark(palette);
        const char* name = dark ? "dark" : "light";
        EXPECT_GE(theme::contrast(mark, palette.color(QPalette::Window)), 3.0)
            << name << " " << mark.name().toStdString();
        EXPECT_GE(theme::contrast(mark, palette.color(QPalette::Base)), 3.0)
            << name << " " << mark.name().toStdString();

        QWidget window;
        window.setPalette(palette);
        auto* layout = new QVBoxLayout(&window);
        auto* field = new QLineEdit(&window);
        auto* other = new QLineEdit(&window);
        layout->addWidget(field);
        layout->addWidget(other);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        field->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(field->hasFocus());
        const QImage image = field->grab().toImage();
        const QColor edge = image.pixelColor(image.width() / 2, 0);
        EXPECT_GE(theme::contrast(edge, palette.color(QPalette::Window)), 3.0)
            << name << " " << edge.name().toStdString();
    }
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
}

// A field that takes typing shows it, in both themes: its edge stands 3:1
// against the window, and its fill is not the flat fill of a disabled one
// (the light theme's fields were the grey of a disabled control). Measured on
// the pixels drawn: a line edit and a spin box, enabled and disabled.
TEST_F(keyboard_test, fields_that_take_typing_do_not_look_disabled) {
    QApplication::setStyle(theme::make_style(QStyleFactory::create(QStringLiteral("Fusion"))));
    for (const bool dark : {false, true}) {
        const QPalette palette = dark ? colours.dark_palette() : colours.light_palette();
        const char* name = dark ? "dark" : "light";
        QWidget window;
        window.setPalette(palette);
        auto* layout = new QVBoxLayout(&window);
        auto* field = new QLineEdit(QStringLiteral("alias"), &window);
        auto* spin = new QSpinBox(&window);
        auto* off = new QLineEdit(QStringLiteral("alias"), &window);
        auto* spin_off = new QSpinBox(&window);
        off->setEnabled(false);
        spin_off->setEnabled(false);
        for (QWidget* w : {static_cast<QWidget*>(field), static_cast<QWidget*>(spin), static_cast<QWidget*>(off),
                           static_cast<QWidget*>(spin_off)}) {
            w->setFixedWidth(160);
            layout->addWidget(w);
        }
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        const QColor page = palette.color(QPalette::Window);
        const auto fill_of = [](QWidget* w) {
            const QImage image = w->grab().toImage();
            return image.pixelColor(image.width() - 40, image.height() / 2);
        };
        for (QWidget* w : {static_cast<QWidget*>(field), static_cast<QWidget*>(spin)}) {
            const QImage image = w->grab().toImage();
            const QColor edge = image.pixelColor(image.width() / 2, 0);
            EXPECT_GE(theme::contrast(edge, page), 3.0)
                << name << " " << w->metaObject()->className() << " edge " << edge.name().toStdString();
            EXPECT_NE(fill_of(w), fill_of(w == field ? static_cast<QWidget*>(off) : spin_off))
                << name << " " << w->metaObject()->className() << " fill " << fill_of(w).name().toStdString();
        }
        EXPECT_EQ(fill_of(field), palette.color(QPalette::Active, QPalette::Base)) << name;
        EXPECT_EQ(fill_of(off), palette.color(QPalette::Active, QPalette::Button)) << name;
    }
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
}

// Every control that Tab reaches, on every tab of the window with devices and
// a math row: no two share what the screen reader says, and a combo box is
// heard by the name the code gave it, never by its current item.
TEST_F(keyboard_test, no_two_controls_share_a_name_and_combo_boxes_say_their_own) {
    t::window_with_devices with_devices(*prefs, settings, colours);
    dashboard& w = with_devices.window;
    ASSERT_TRUE(t::wait_for_window_test_cards(w));
    w.show();
    auto* card = w.sources()->findChild<sorvik::view::ui::math_card*>();
    ASSERT_NE(card, nullptr);
    for (int added = 0; added < 2; ++added) {
        for (auto* button : card->findChildren<QPushButton*>()) {
            if (button->text() == QStringLiteral("Add")) {
                button->click();
                break;
            }
        }
    }
    ASSERT_EQ(card->findChildren<sorvik::view::ui::expression_editor*>().size(), 2);
    std::map<QString, QStringList> by_name;
    int combos = 0;
    for (int i = 0; i < w.tabs()->count(); ++i) {
        w.tabs()->setCurrentIndex(i);
        QCoreApplication::processEvents();
        for (const auto& [control, name] : focusable_controls(w.tabs()->currentWidget())) {
            by_name[name] << w.tabs()->tabText(i) + QStringLiteral(": ") + describe(control);
            if (auto* box = qobject_cast<QComboBox*>(control)) {
                ++combos;
                EXPECT_FALSE(box->accessibleName().isEmpty()) << describe(box).toStdString();
                EXPECT_EQ(name, box->accessibleName().trimmed()) << describe(box).toStdString();
                QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(box);
                ASSERT_NE(iface, nullptr);
                EXPECT_EQ(iface->text(QAccessible::Value), box->currentText()) << describe(box).toStdString();
                EXPECT_EQ(iface->role(), QAccessible::ComboBox);
                EXPECT_GE(iface->childCount(), 1);
            }
        }
    }
    for (const auto& [control, name] : focusable_controls(&w)) {
        if (w.tabs()->isAncestorOf(control)) continue;
        by_name[name] << QStringLiteral("window: ") + describe(control);
    }
    EXPECT_GE(combos, 8);
    for (const auto& [name, controls] : by_name) {
        EXPECT_EQ(controls.size(), 1) << '"' << name.toStdString() << "\" said for:\n"
                                      << controls.join(QLatin1Char('\n')).toStdString();
    }
    // Buttons and boxes of one label say which row or field they belong to.
    for (const char* wanted : {"Calibrate SIM0001:00 temperature", "About SIM0001 VCP-WEN420", "SIM0001:00 Unit"}) {
        EXPECT_EQ(by_name.count(QString::fromLatin1(wanted)), 1U) << wanted;
    }
}

// The two Browse buttons of the log conversion dialog say which field they fill.
TEST_F(keyboard_test, conversion_dialog_browse_buttons_name_their_field) {
    sorvik::view::ui::log_conversion_dialog dialog(prefs.get(), false, &colours);
    QStringList names;
    for (auto* b : dialog.findChildren<QPushButton*>()) {
        if (b->text() == QStringLiteral("Browse...")) names << spoken_name(b);
    }
    names.sort();
    EXPECT_EQ(names, QStringList({"Browse for the input binary log", "Browse for the output CSV"}));
}

// The colours of a grabbed picture: the commonest (the background) and the
// one that stands out most from it (the core of the text or mark).
struct picture_colours {
    QColor background;
    QColor strongest;
    double ratio = 1.0;
};

picture_colours measure(const QImage& image) {
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y) | 0xFF000000U];
    }
    picture_colours out;
    int most = 0;
    for (const auto& [rgb, n] : counts) {
        if (n > most) {
            most = n;
            out.background = QColor::fromRgb(rgb);
        }
    }
    out.strongest = out.background;
    for (const auto& [rgb, n] : counts) {
        const double r = theme::contrast(QColor::fromRgb(rgb), out.background);
        if (r > out.ratio) {
            out.ratio = r;
            out.strongest = QColor::fromRgb(rgb);
        }
    }
    return out;
}

// The Reset min/max tooltip of a device row, shown as a pointer over it
// shows it, read back from the screen in both themes: its text stands out
// 4.5:1 or more from its box (the dark theme's box was one colour).
TEST_F(keyboard_test, reset_min_max_tooltip_is_readable_in_both_themes) {
    t::window_with_devices with_devices(*prefs, settings, colours);
    dashboard& w = with_devices.window;
    ASSERT_TRUE(t::wait_for_window_test_cards(w));
    w.show();
    QToolButton* reset = nullptr;
    for (auto* b : w.sources()->findChildren<QToolButton*>()) {
        if (b->toolTip() == QStringLiteral("Reset min/max")) reset = b;
    }
    ASSERT_NE(reset, nullptr);
    for (const bool dark : {false, true}) {
        colours.apply(dark);
        QCoreApplication::processEvents();
        QToolTip::showText(reset->mapToGlobal(reset->rect().center()), reset->toolTip(), reset);
        QWidget* tip = nullptr;
        ASSERT_TRUE(t::wait_until([&tip] {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (top->inherits("QTipLabel") && top->isVisible()) tip = top;
            }
            return tip != nullptr;
        }));
        const picture_colours c = measure(tip->grab().toImage());
        EXPECT_GE(c.ratio, 4.5) << (dark ? "dark" : "light") << ": " << c.strongest.name().toStdString() << " on "
                                << c.background.name().toStdString();
        const QPalette palette = dark ? colours.dark_palette() : colours.light_palette();
        EXPECT_EQ(c.background, palette.color(QPalette::ToolTipBase)) << (dark ? "dark" : "light");
        QToolTip::hideText();
        QCoreApplication::processEvents();
    }
    colours.apply(false);
}

// A check box with no text of its own (a row's Big View or Graph tick): focused
// by keyboard, ticked or not, it shows a mark that stands 3:1 against what was
// there before, in both themes.
TEST_F(keyboard_test, focus_mark_of_a_ticked_box_stands_out_in_both_themes) {
    QApplication::setStyle(theme::make_style(QStyleFactory::create(QStringLiteral("Fusion"))));
    for (const bool dark : {false, true}) {
        colours.apply(dark);
        for (const bool ticked : {false, true}) {
            const std::string name = std::string(dark ? "dark" : "light") + (ticked ? " ticked" : " unticked");
            QWidget window;
            auto* layout = new QVBoxLayout(&window);
            auto* box = new QCheckBox(&window);
            box->setChecked(ticked);
            auto* other = new QLineEdit(&window);
            layout->addWidget(box);
            layout->addWidget(other);
            window.show();
            window.activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
            other->setFocus(Qt::TabFocusReason);
            const QImage plain = box->grab().toImage();
            // By the keyboard, as a user reaches it.
            QTest::keyClick(other, Qt::Key_Backtab, Qt::ShiftModifier);
            ASSERT_TRUE(box->hasFocus());
            const QImage focused = box->grab().toImage();
            ASSERT_EQ(plain.size(), focused.size());
            std::map<QRgb, int> marks;
            std::map<QRgb, int> before;
            int changed = 0;
            for (int y = 0; y < plain.height(); ++y) {
                for (int x = 0; x < plain.width(); ++x) {
                    if (plain.pixel(x, y) == focused.pixel(x, y)) continue;
                    ++changed;
                    ++marks[focused.pixel(x, y)];
                    ++before[plain.pixel(x, y)];
                }
            }
            EXPECT_GE(changed, 40) << name;
            if (changed == 0) continue;
            auto commonest = [](const std::map<QRgb, int>& m) {
                return QColor::fromRgb(std::max_element(m.begin(), m.end(), [](const auto& a, const auto& b) {
                                           return a.second < b.second;
                                       })->first);
            };
            const QColor mark = commonest(marks);
            const QColor under = commonest(before);
            EXPECT_GE(theme::contrast(mark, under), 3.0)
                << name << ": " << mark.name().toStdString() << " over " << under.name().toStdString();
        }
    }
    colours.apply(false);
    qApp->setStyleSheet(QString());
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
}

TEST_F(keyboard_test, contrast_ratio_of_known_pairs) {
    struct pair_case {
        QColor a;
        QColor b;
        double ratio;
    };
    const pair_case cases[] = {
        {Qt::black, Qt::white, 21.0},
        {Qt::white, Qt::white, 1.0},
        {QColor(0x41, 0xD0, 0xFF), Qt::white, 1.80},  // Fusion's own focus tint on white
        {QColor(0x76, 0x76, 0x76), Qt::white, 4.54},
    };
    for (const pair_case& c : cases) {
        EXPECT_NEAR(theme::contrast(c.a, c.b), c.ratio, 0.01) << c.a.name().toStdString();
        EXPECT_NEAR(theme::contrast(c.b, c.a), c.ratio, 0.01) << c.a.name().toStdString();
    }
}

}  // namespace
