// The log capture comes before any Qt header (Qt's "emit" macro).
#include "sorvik/test_support/log_capture.hpp"
#include "sorvik/view/core/theme.hpp"

#include <QApplication>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "view_test_env.hpp"
#include "sorvik/test_support/temp_folder.hpp"

namespace {

using nlohmann::json;
using sorvik::view::core::theme;

// A default-constructed theme has to be complete on its own: loaded is still false here, yet every
// colour checked below is already set. Later tests use such an object as the baseline that a file
// may change.
TEST(theme, defaults) {
    const theme t;
    EXPECT_FALSE(t.loaded);
    EXPECT_EQ(t.light.window, QColor("#FFFFFF"));
    EXPECT_EQ(t.dark.window, QColor("#353535"));
    EXPECT_EQ(t.dark.tooltip_base, QColor("#1F1F1F"));
    EXPECT_EQ(t.dark.tooltip_text, QColor("#FFFFFF"));
    EXPECT_GE(theme::contrast(t.dark.tooltip_text, t.dark.tooltip_base), 4.5);
    EXPECT_GE(theme::contrast(t.light.tooltip_text, t.light.tooltip_base), 4.5);
    // QColor compares alpha as well, so the low opacity (28 and 40 of 255) is part of what is
    // fixed here, not only black or white.
    EXPECT_EQ(t.grid_line(false), QColor(0, 0, 0, 28));
    EXPECT_EQ(t.grid_line(true), QColor(255, 255, 255, 40));
    // ASSERT rather than EXPECT, because front() and back() on an empty container would be
    // undefined.
    ASSERT_EQ(t.colour_cycle.size(), 10U);
    EXPECT_EQ(t.colour_cycle.front(), QColor("#1F77B4"));
    EXPECT_EQ(t.colour_cycle.back(), QColor("#17BECF"));
    EXPECT_TRUE(theme::is_dark(t.dark_palette()));
    EXPECT_FALSE(theme::is_dark(t.light_palette()));
}

TEST(theme, semantic_accessors_follow_the_palette) {
    const theme t;
    const QPalette l = t.light_palette();
    const QPalette d = t.dark_palette();
    struct row {
        // A pointer to a const member function lets one table drive all the accessors. Each of
        // them picks its variant from the palette it is given: the same const theme must answer
        // both columns.
        QColor (theme::*get)(const QPalette&) const;
        const char* light;
        const char* dark;
    };
    // checkbox_accent is the same in both columns, so that row fixes the value but cannot show
    // that the variant is switched.
    const row rows[] = {
        {&theme::error_text, "#CC0000", "#FF8080"},         {&theme::success_text, "#2B7530", "#66BB6A"},
        {&theme::tab_bar_background, "#EBEBEB", "#222222"}, {&theme::scroll_area_bg, "#FFFFFF", "#2A2A2A"},
        {&theme::card_accent_bg, "#FFFFFF", "#3A3A3A"},     {&theme::checkbox_accent, "#00AFEC", "#00AFEC"},
        {&theme::tab_title_inactive, "#666666", "#9A9A9A"}, {&theme::code_block_bg, "#F4F4F4", "#2A2A2A"},
    };
    for (const auto& r : rows) {
        // Rows carry no name, so the expected colour is what identifies a failing one.
        EXPECT_EQ((t.*r.get)(l), QColor(r.light)) << r.light;
        EXPECT_EQ((t.*r.get)(d), QColor(r.dark)) << r.dark;
    }
}

// QPalette keeps a separate colour for each pair of group and role. The Inactive and Disabled
// lookups are there because a colour set for Active alone would leave the other groups with
// different values.
TEST(theme, palette_roles) {
    const theme t;
    const QPalette d = t.dark_palette();
    EXPECT_EQ(d.color(QPalette::Active, QPalette::Window), QColor("#353535"));
    EXPECT_EQ(d.color(QPalette::Inactive, QPalette::Base), QColor("#191919"));
    EXPECT_EQ(d.color(QPalette::Active, QPalette::HighlightedText), QColor("#000000"));
    // The disabled text must differ from the Active text checked next. Setting a role without
    // naming a group writes all groups, which would wipe out this difference if done last.
    EXPECT_EQ(d.color(QPalette::Disabled, QPalette::Text), QColor("#A6A6A6"));
    EXPECT_EQ(d.color(QPalette::Active, QPalette::Text), QColor("#FFFFFF"));
    EXPECT_EQ(d.color(QPalette::Active, QPalette::ToolTipBase), QColor("#1F1F1F"));
    const QPalette l = t.light_palette();
    EXPECT_EQ(l.color(QPalette::Active, QPalette::PlaceholderText), QColor("#696969"));
    EXPECT_EQ(l.color(QPalette::Disabled, QPalette::WindowText), QColor("#696969"));
    EXPECT_EQ(l.color(QPalette::Active, QPalette::HighlightedText), QColor("#000000"));
}

// Every colour pair meant to be read, in both variants of the built-in theme:
// 4.5:1 or more (WCAG 2, level AA).
TEST(theme, every_text_colour_stands_four_and_a_half_to_one_on_its_backgrounds) {
    const theme t;
    for (const bool dark : {false, true}) {
        const std::vector<sorvik::view::core::text_pair> pairs = t.text_pairs(dark);
        // A lower bound, so that pairs can be added freely, while an empty or badly shortened list
        // cannot pass the loop below by having nothing to check.
        EXPECT_GE(pairs.size(), 30U);
        for (const auto& p : pairs) {
            EXPECT_GE(p.ratio, theme::text_contrast)
                << (dark ? "dark " : "light ") << p.text_name.toStdString() << " " << p.text.name().toStdString()
                << " on " << p.background_name.toStdString() << " " << p.background.name().toStdString() << ": "
                << p.ratio;
            // The ratio is recomputed from the pair's own two colours. Without this, a stored
            // ratio that had drifted from the colours could pass the bar above.
            EXPECT_NEAR(p.ratio, theme::contrast(p.text, p.background), 1e-9);
        }
    }
    // The pairs that were under the bar: the dark tooltip (one colour), light
    // links, selection, placeholder and disabled text, the dark error colour.
    auto ratio_of = [&t](bool dark, const char* text, const char* background) {
        // Both names have to match, since one text colour can be paired with several backgrounds.
        // Prefixes such as "disabled/" and "semantic/" are part of the name.
        for (const auto& p : t.text_pairs(dark)) {
            if (p.text_name == QLatin1String(text) && p.background_name == QLatin1String(background)) return p.ratio;
        }
        // ADD_FAILURE does not leave the function, so a value must still be returned. 0.0 lies
        // below every bound used below, so a renamed pair fails there too.
        ADD_FAILURE() << text << " on " << background << " is not a pair";
        return 0.0;
    };
    // White on #1F1F1F comes to about 16.5:1. The light bound of 20 is close to the greatest
    // possible ratio, 21:1 for black on white.
    EXPECT_GT(ratio_of(true, "tooltip_text", "tooltip_base"), 15.0);
    EXPECT_GT(ratio_of(false, "tooltip_text", "tooltip_base"), 20.0);
    EXPECT_GE(ratio_of(false, "link", "window"), 4.5);
    EXPECT_GE(ratio_of(false, "highlighted_text", "highlight"), 4.5);
    EXPECT_GE(ratio_of(false, "placeholder_text", "base"), 4.5);
    EXPECT_GE(ratio_of(false, "disabled/window_text", "window"), 4.5);
    EXPECT_GE(ratio_of(true, "semantic/error_text", "semantic/card_accent_bg"), 4.5);
}

TEST(theme, readable_shades_a_colour_only_as_far_as_needed) {
    const QColor white(Qt::white);
    const QColor dark_grey("#353535");
    // Already readable: itself.
    EXPECT_EQ(theme::readable(QColor("#000000"), {white}), QColor("#000000"));
    // White on white: a dark shade, just over the bar.
    const QColor on_white = theme::readable(white, {white});
    EXPECT_GE(theme::contrast(on_white, white), 4.5);
    // The upper bound shows that shading stops soon after the bar is reached. Plain black would
    // pass the lower bound with 21:1 but fail this one.
    EXPECT_LT(theme::contrast(on_white, white), 4.8);
    // The accent keeps its hue, darkened on white and as it is on dark grey.
    const QColor accent("#00AFEC");
    // The accent gives only about 2.5:1 on white, so it has to be darkened to pass.
    const QColor darker = theme::readable(accent, {white});
    EXPECT_GE(theme::contrast(darker, white), 4.5);
    // hslHueF runs from 0 to 1, so 0.01 is 3.6 degrees: room for rounding in the colour
    // conversions, but not for a visibly different hue.
    EXPECT_NEAR(darker.hslHueF(), accent.hslHueF(), 0.01);
    // On #353535 the same accent gives about 4.6:1, just over the bar, so it must come back
    // untouched.
    EXPECT_EQ(theme::readable(accent, {dark_grey}), accent);
    // A mark against the accent itself (a ticked box's fill): 3:1.
    EXPECT_GE(theme::contrast(theme::readable(accent, {accent}, theme::mark_contrast), accent), 3.0);
    // Half-transparent red over dark grey is judged as drawn.
    const QColor faint(255, 0, 0, 128);
    // Confirms the starting point: half red over #353535 is drawn as roughly (154, 26, 26), only
    // about 1.4:1. Both checks blend with over() first, because the raw red without its alpha
    // would give a misleading ratio.
    EXPECT_LT(theme::contrast(theme::over(faint, dark_grey), dark_grey), 3.0);
    const QColor mended = theme::readable(faint, {dark_grey});
    EXPECT_GE(theme::contrast(theme::over(mended, dark_grey), dark_grey), 4.5);
    // No background: unchanged.
    EXPECT_EQ(theme::readable(faint, {}), faint);
}

// A theme file that gives tooltips one colour for text and base still gets
// readable tooltips, and says so in the log; a readable file changes nothing.
TEST(theme, a_file_with_unreadable_text_colours_is_mended_with_a_warning) {
    // The capture has to exist before from_json runs, since the warnings are logged during that
    // call.
    sorvik::test_support::log_capture capture;
    theme t;
    ASSERT_TRUE(t.from_json(json::parse(
        R"({"dark":{"tooltip_base":"#FFFFFFFF","tooltip_text":"#FFFFFFFF"},
            "light":{"tooltip_base":"#202020FF","tooltip_text":"#202020FF","link":"#0000EEFF"}})")));
    // Only the text colour is moved; the background stays as the file gave it. The link, at about
    // 9:1 on white, is left alone too.
    EXPECT_EQ(t.dark.tooltip_base, QColor("#FFFFFF"));
    EXPECT_GE(theme::contrast(t.dark.tooltip_text, t.dark.tooltip_base), 4.5);
    EXPECT_EQ(t.light.tooltip_base, QColor("#202020"));
    EXPECT_GE(theme::contrast(t.light.tooltip_text, t.light.tooltip_base), 4.5);
    EXPECT_EQ(t.light.link, QColor("#0000EE"));
    // The searched text stops at "using #", so the test fixes the warning and its ratio but not
    // the replacement shade. Two equal colours give 1.00:1.
    EXPECT_EQ(capture.count_containing("theme: theme.json's dark tooltip_text #FFFFFF stands 1.00:1 against "
                                       "tooltip_base #FFFFFF, below 4.5:1 for text: using #"),
              1U);
    EXPECT_EQ(capture.count_containing("theme: theme.json's light tooltip_text #202020"), 1U);
    // Exactly two: one warning for each mended colour, and none for the readable link.
    EXPECT_EQ(capture.count_containing("theme: theme.json's"), 2U);
    for (const bool dark : {false, true}) {
        for (const auto& p : t.text_pairs(dark)) EXPECT_GE(p.ratio, 4.5) << p.text_name.toStdString();
    }

    // A new capture, made after the two warnings above, so that the zero below speaks for the
    // second theme alone.
    sorvik::test_support::log_capture quiet;
    theme u;
    ASSERT_TRUE(u.from_json(json::parse(R"({"dark":{"tooltip_base":"#FFFFE0FF","tooltip_text":"#000000FF"}})")));
    EXPECT_EQ(u.dark.tooltip_text, QColor("#000000"));
    EXPECT_EQ(quiet.count_containing("theme: theme.json's"), 0U);
}

TEST(theme, colour_strings) {
    struct row {
        const char* text;
        bool ok;
        QColor colour;
    };
    // Accepted is "#" and exactly eight hex digits with alpha last: "#FF000080" is red 255 with
    // alpha 128. QColor's own eight-digit form puts alpha first, so it cannot stand in for this
    // parser. The rows with a sign, a blank or "0x" have the right length and are forms that
    // common number parsers accept, so every digit has to be checked.
    const row rows[] = {
        {"#FF000080", true, QColor(255, 0, 0, 128)},
        {"#ffffffff", true, QColor(255, 255, 255, 255)},
        {"#FFFFFFFF", true, QColor(255, 255, 255, 255)},
        {"#FF0000", false, {}},
        {"FF0000800", false, {}},
        {"#-F000080", false, {}},
        {"#+F000080", false, {}},
        {"# F000080", false, {}},
        {"#0x000080", false, {}},
        {"#GG000080", false, {}},
        {"#FF0000801", false, {}},
    };
    for (const auto& r : rows) {
        // An arbitrary start value that no row yields: after a refused string it must still be
        // there, which lets callers keep their default.
        QColor out(1, 2, 3);
        EXPECT_EQ(theme::parse_color(QString::fromLatin1(r.text), out), r.ok) << r.text;
        EXPECT_EQ(out, r.ok ? r.colour : QColor(1, 2, 3)) << r.text;
    }
}

TEST(theme, from_json_changes_only_good_colours) {
    struct row {
        const char* name;
        json document;
        std::function<bool(const theme&)> check;
    };
    // The untouched baseline. The checks capture it by reference, so it must be declared before
    // the rows and outlive them.
    const theme d;
    const std::vector<row> rows = {
        {"one semantic colour", json::parse(R"({"dark":{"semantic":{"error_text":"#FFE0E0C0"}}})"),
         [&](const theme& t) {
             // Alpha 0xC0 is 192. The other two comparisons make sure that setting one dark
             // semantic colour leaves its light partner and the ordinary roles alone.
             return t.semantic.error_text.dark == QColor(255, 224, 224, 192) &&
                    t.semantic.error_text.light == d.semantic.error_text.light && t.dark.window == d.dark.window;
         }},
        {"one unreadable semantic colour, mended", json::parse(R"({"dark":{"semantic":{"error_text":"#FF000080"}}})"),
         [&](const theme& t) {
             // The replacement shade is left open: it must differ from the file's colour and reach
             // 4.5:1 on the card.
             const QColor card = t.semantic.card_accent_bg.dark;
             return t.semantic.error_text.dark != QColor(255, 0, 0, 128) &&
                    theme::contrast(t.semantic.error_text.dark, card) >= 4.5 &&
                    t.semantic.error_text.light == d.semantic.error_text.light && t.dark.window == d.dark.window;
         }},
        {"seven characters ignored", json::parse(R"({"light":{"window":"#FF0000"}})"),
         [&](const theme& t) { return t.light.window == d.light.window; }},
        {"number and array ignored", json::parse(R"({"light":{"window":1,"text":["#00000000"]}})"),
         [&](const theme& t) { return t.light.window == d.light.window && t.light.text == d.light.text; }},
        {"disabled role", json::parse(R"({"light":{"disabled":{"text":"#010203F0"}}})"),
         [&](const theme& t) { return t.light.disabled_text == QColor(1, 2, 3, 240); }},
        {"grid line", json::parse(R"({"dark":{"grid_line":"#10203040"}})"),
         [&](const theme& t) { return t.grid_line(true) == QColor(0x10, 0x20, 0x30, 0x40); }},
        {"fifteen cycle colours change ten",
         [] {
             // Entries past the tenth are dropped and the cycle never grows, so index 9 is the
             // last one changed.
             json a = json::array();
             for (int i = 0; i < 15; ++i) {
                 a.push_back("#000000FF");
             }
             // A braced list whose elements are pairs starting with a string becomes a JSON object
             // in nlohmann::json, here one with a single key.
             return json{{"colour_cycle", a}};
         }(),
         [&](const theme& t) { return t.colour_cycle.size() == 10U && t.colour_cycle[9] == QColor(0, 0, 0); }},
        {"cycle as object", json::parse(R"({"colour_cycle":{"3":"#112233FF"}})"),
         [&](const theme& t) { return t.colour_cycle[3] == QColor(0x11, 0x22, 0x33); }},
        {"array document", json::parse("[1,2]"), [&](const theme& t) { return t.light.window == d.light.window; }},
    };
    for (const auto& r : rows) {
        // A fresh theme for each row, because one that is already loaded refuses another document.
        theme t;
        // True means the document was taken, not that a colour changed: rows with bad values, and
        // even the array document, return true.
        EXPECT_TRUE(t.from_json(r.document)) << r.name;
        EXPECT_TRUE(t.loaded) << r.name;
        EXPECT_TRUE(r.check(t)) << r.name;
        // The second document is well formed, so the refusal comes from the theme being loaded
        // already.
        EXPECT_FALSE(t.from_json(json::parse(R"({"light":{"window":"#00000000"}})")));
        // While the row's check still holds, both sides are the same colour and this passes. If
        // the refused call had upset the check, the right side would be an invalid QColor and the
        // comparison would fail.
        EXPECT_EQ(t.light.window, r.check(t) ? t.light.window : QColor());
    }
}

TEST(theme, load_and_skip) {
    sorvik::test_support::log_capture capture;
    sorvik::test_support::temp_folder folder;
    EXPECT_EQ(theme::file_path(folder.path()), folder.path() / "theme.json");
    // No file is a normal case: the theme counts as loaded and nothing is logged. The empty log
    // has to be checked before skip(), which writes a message.
    theme missing = theme::load(folder.path());
    EXPECT_TRUE(missing.loaded);
    EXPECT_TRUE(capture.messages().empty());
    missing.skip();
    EXPECT_EQ(capture.count_containing("theme: cannot skip, already loaded"), 1U);

    // Text that does not parse must not throw out of load(): it logs one message and returns a
    // loaded theme with the built-in colours.
    folder.write("theme.json", "{ not json");
    const theme broken = theme::load(folder.path());
    EXPECT_TRUE(broken.loaded);
    EXPECT_EQ(capture.count_containing("theme: unable to read theme.json("), 1U);
    EXPECT_EQ(broken.light.window, theme().light.window);

    folder.write("theme.json", R"({"light":{"window":"#102030FF"}})");
    // load() reads the folder anew on each call, so the rewritten file takes effect.
    const theme good = theme::load(folder.path());
    EXPECT_EQ(good.light.window, QColor(0x10, 0x20, 0x30));
}

TEST(theme, style_sheets) {
    theme t;
    // Set directly on the field, so from_json's mending plays no part; any shading seen below
    // happens when the sheet's colours are worked out.
    t.semantic.checkbox_accent = {QColor("#112233"), QColor("#445566")};
    for (const bool dark : {false, true}) {
        const QString sheet = t.style_sheet(dark);
        // The accent as a ticked box's fill: shaded where it would not stand out
        // (#445566 on the dark pages), kept where it does.
        const QString accent = t.checkbox_fill(dark).name();
        // Read it as: the raw accent is kept exactly when the variant is light. In the dark one
        // #445566 gives only about 1.5:1 on #353535, so the fill must differ from it.
        EXPECT_EQ(accent == (dark ? "#445566" : "#112233"), !dark);
        EXPECT_TRUE(sheet.startsWith("QCheckBox::indicator { width: 14px; height: 14px; border: 1px solid " +
                                     t.checkbox_border(dark).name() +
                                     "; border-radius: 2px; }QCheckBox::indicator:checked { background: " + accent +
                                     "; border-color: " + accent + ";"))
            << sheet.toStdString();
        // The scroll bar's page in the field colour, not the accent; its handle
        // 3:1 against it, 4.5:1 under the pointer.
        const QString groove = dark ? "#191919" : "#ffffff";
        EXPECT_TRUE(sheet.contains("QScrollBar:vertical { background: " + groove + "; width: 12px;"))
            << sheet.toStdString();
        EXPECT_TRUE(sheet.contains("QScrollBar:horizontal { background: " + groove + "; height: 12px;"));
        // 0, 175, 236 is the default accent #00AFEC in decimal.
        EXPECT_FALSE(sheet.contains("rgba(0, 175, 236"));
        // Takes the seven characters "#rrggbb" right after the rule's text. A missing rule gives
        // an invalid colour, which the ASSERT below reports before any contrast is worked out.
        const auto colour_after = [&sheet](const QString& rule) {
            const int at = sheet.indexOf(rule);
            return at < 0 ? QColor() : QColor(sheet.mid(at + rule.size(), 7));
        };
        const QColor handle = colour_after("QScrollBar::handle { background: ");
        const QColor hover = colour_after("QScrollBar::handle:hover { background: ");
        ASSERT_TRUE(handle.isValid() && hover.isValid());
        EXPECT_GE(theme::contrast(handle, QColor(groove)), 3.0) << handle.name().toStdString();
        EXPECT_GE(theme::contrast(hover, QColor(groove)), 4.5) << hover.name().toStdString();
        EXPECT_TRUE(sheet.endsWith("QScrollBar::add-page, QScrollBar::sub-page { background: none; }"));
        EXPECT_EQ(sheet.count("url(:/assets/svg/icon_checkbox_"), 2);
    }
}

// apply() changes the palette and style sheet of the whole application, not of this object. Going
// dark first shows that light replaces both fully, and it leaves the light theme in place for
// tests that run later.
TEST(theme, apply_dark_then_light_restores_light) {
    const theme t;
    t.apply(true);
    EXPECT_TRUE(theme::is_dark(QApplication::palette()));
    EXPECT_EQ(qApp->styleSheet(), t.style_sheet(true));
    t.apply(false);
    EXPECT_FALSE(theme::is_dark(QApplication::palette()));
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor("#FFFFFF"));
    EXPECT_EQ(qApp->styleSheet(), t.style_sheet(false));
}

}  // namespace

// The marks of a check box stand 3:1 against every page it is drawn on, in
// both themes: an empty box's border, a ticked box's fill, and the white tick
// against that fill (the defaults gave 2.61:1, 2.65:1 and 2.52:1).
TEST(theme, check_box_marks_stand_out_three_to_one) {
    // This test stands after the unnamed namespace closes, but the using declaration for theme
    // made inside it is still visible in the rest of the file.
    const theme t;
    for (const bool dark : {false, true}) {
        const sorvik::view::core::palette_colors& c = dark ? t.dark : t.light;
        const QPalette p = dark ? t.dark_palette() : t.light_palette();
        // The first two pages are plain colours of the variant; the other two come from accessors
        // that need the matching QPalette to choose their side.
        const std::vector<std::pair<const char*, QColor>> pages = {{"window", c.window},
                                                                   {"alternate_base", c.alternate_base},
                                                                   {"scroll_area", t.scroll_area_bg(p)},
                                                                   {"card", t.card_accent_bg(p)}};
        for (const auto& [name, page] : pages) {
            EXPECT_GE(theme::contrast(t.checkbox_border(dark), page), theme::mark_contrast)
                << (dark ? "dark " : "light ") << name << " border " << t.checkbox_border(dark).name().toStdString();
            EXPECT_GE(theme::contrast(t.checkbox_fill(dark), page), theme::mark_contrast)
                << (dark ? "dark " : "light ") << name << " fill " << t.checkbox_fill(dark).name().toStdString();
        }
        for (const auto& [name, page] : pages) {
            EXPECT_GE(theme::contrast(t.field_edge(dark), page), theme::mark_contrast)
                << (dark ? "dark " : "light ") << name << " field edge " << t.field_edge(dark).name().toStdString();
        }
        // The edge has the page on one side and the field's own base colour on the other, so it
        // must stand out from both.
        EXPECT_GE(theme::contrast(t.field_edge(dark), c.base), theme::mark_contrast);
        // On a tab page's face too (measured #434343 in the dark theme).
        EXPECT_GE(theme::contrast(t.field_edge(dark), dark ? QColor("#434343") : QColor("#FCFCFC")),
                  theme::mark_contrast);
        // In the dark theme the fill is bounded from both sides. 3:1 under a white tick needs a
        // luminance of at most 0.30, while 3:1 on the card #3A3A3A needs at least about 0.23. The
        // plain accent, at about 0.37, is too light, so a change to these page colours can close
        // the gap.
        EXPECT_GE(theme::contrast(t.checkbox_fill(dark), Qt::white), theme::mark_contrast)
            << (dark ? "dark" : "light") << " tick on " << t.checkbox_fill(dark).name().toStdString();
    }
}
