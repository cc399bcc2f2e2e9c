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

TEST(theme, defaults) {
    const theme t;
    EXPECT_FALSE(t.loaded);
    EXPECT_EQ(t.light.window, QColor("#FFFFFF"));
    EXPECT_EQ(t.dark.window, QColor("#353535"));
    EXPECT_EQ(t.dark.tooltip_base, t.dark.tooltip_text);
    EXPECT_EQ(t.grid_line(false), QColor(0, 0, 0, 28));
    EXPECT_EQ(t.grid_line(true), QColor(255, 255, 255, 40));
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
        QColor (theme::*get)(const QPalette&) const;
        const char* light;
        const char* dark;
    };
    const row rows[] = {
        {&theme::error_text, "#CC0000", "#FF6B6B"},         {&theme::success_text, "#2E7D32", "#66BB6A"},
        {&theme::tab_bar_background, "#EBEBEB", "#222222"}, {&theme::scroll_area_bg, "#FFFFFF", "#2A2A2A"},
        {&theme::card_accent_bg, "#FFFFFF", "#3A3A3A"},     {&theme::checkbox_accent, "#00AFEC", "#00AFEC"},
        {&theme::tab_title_inactive, "#757575", "#9A9A9A"}, {&theme::code_block_bg, "#F4F4F4", "#2A2A2A"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ((t.*r.get)(l), QColor(r.light)) << r.light;
        EXPECT_EQ((t.*r.get)(d), QColor(r.dark)) << r.dark;
    }
}

TEST(theme, palette_roles) {
    const theme t;
    const QPalette d = t.dark_palette();
    EXPECT_EQ(d.color(QPalette::Active, QPalette::Window), QColor("#353535"));
    EXPECT_EQ(d.color(QPalette::Inactive, QPalette::Base), QColor("#191919"));
    EXPECT_EQ(d.color(QPalette::Active, QPalette::HighlightedText), QColor("#000000"));
    EXPECT_EQ(d.color(QPalette::Disabled, QPalette::Text), QColor("#7A7A7A"));
    EXPECT_EQ(d.color(QPalette::Active, QPalette::Text), QColor("#FFFFFF"));
    const QPalette l = t.light_palette();
    EXPECT_EQ(l.color(QPalette::Active, QPalette::PlaceholderText), QColor("#909090"));
    EXPECT_EQ(l.color(QPalette::Disabled, QPalette::WindowText), QColor("#A0A0A0"));
}

TEST(theme, colour_strings) {
    struct row {
        const char* text;
        bool ok;
        QColor colour;
    };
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
    const theme d;
    const std::vector<row> rows = {
        {"one semantic colour", json::parse(R"({"dark":{"semantic":{"error_text":"#FF000080"}}})"),
         [&](const theme& t) {
             return t.semantic.error_text.dark == QColor(255, 0, 0, 128) &&
                    t.semantic.error_text.light == d.semantic.error_text.light && t.dark.window == d.dark.window;
         }},
        {"seven characters ignored", json::parse(R"({"light":{"window":"#FF0000"}})"),
         [&](const theme& t) { return t.light.window == d.light.window; }},
        {"number and array ignored", json::parse(R"({"light":{"window":1,"text":["#00000000"]}})"),
         [&](const theme& t) { return t.light.window == d.light.window && t.light.text == d.light.text; }},
        {"disabled role", json::parse(R"({"light":{"disabled":{"text":"#01020304"}}})"),
         [&](const theme& t) { return t.light.disabled_text == QColor(1, 2, 3, 4); }},
        {"grid line", json::parse(R"({"dark":{"grid_line":"#10203040"}})"),
         [&](const theme& t) { return t.grid_line(true) == QColor(0x10, 0x20, 0x30, 0x40); }},
        {"fifteen cycle colours change ten",
         [] {
             json a = json::array();
             for (int i = 0; i < 15; ++i) {
                 a.push_back("#000000FF");
             }
             return json{{"colour_cycle", a}};
         }(),
         [&](const theme& t) { return t.colour_cycle.size() == 10U && t.colour_cycle[9] == QColor(0, 0, 0); }},
        {"cycle as object", json::parse(R"({"colour_cycle":{"3":"#112233FF"}})"),
         [&](const theme& t) { return t.colour_cycle[3] == QColor(0x11, 0x22, 0x33); }},
        {"array document", json::parse("[1,2]"), [&](const theme& t) { return t.light.window == d.light.window; }},
    };
    for (const auto& r : rows) {
        theme t;
        EXPECT_TRUE(t.from_json(r.document)) << r.name;
        EXPECT_TRUE(t.loaded) << r.name;
        EXPECT_TRUE(r.check(t)) << r.name;
        EXPECT_FALSE(t.from_json(json::parse(R"({"light":{"window":"#00000000"}})")));
        EXPECT_EQ(t.light.window, r.check(t) ? t.light.window : QColor());
    }
}

TEST(theme, load_and_skip) {
    sorvik::test_support::log_capture capture;
    sorvik::test_support::temp_folder folder;
    EXPECT_EQ(theme::file_path(folder.path()), folder.path() / "theme.json");
    theme missing = theme::load(folder.path());
    EXPECT_TRUE(missing.loaded);
    EXPECT_TRUE(capture.messages().empty());
    missing.skip();
    EXPECT_EQ(capture.count_containing("theme: cannot skip, already loaded"), 1U);

    folder.write("theme.json", "{ not json");
    const theme broken = theme::load(folder.path());
    EXPECT_TRUE(broken.loaded);
    EXPECT_EQ(capture.count_containing("theme: unable to read theme.json("), 1U);
    EXPECT_EQ(broken.light.window, theme().light.window);

    folder.write("theme.json", R"({"light":{"window":"#102030FF"}})");
    const theme good = theme::load(folder.path());
    EXPECT_EQ(good.light.window, QColor(0x10, 0x20, 0x30));
}

TEST(theme, style_sheets) {
    theme t;
    t.semantic.checkbox_accent = {QColor("#112233"), QColor("#445566")};
    for (const bool dark : {false, true}) {
        const QString sheet = t.style_sheet(dark);
        const QString accent = dark ? "#445566" : "#112233";
        EXPECT_TRUE(
            sheet.startsWith("QCheckBox::indicator { width: 14px; height: 14px; border: 1px solid "
                             "palette(mid); border-radius: 2px; }QCheckBox::indicator:checked { background: " +
                             accent + "; border-color: " + accent + ";"));
        EXPECT_TRUE(sheet.contains("QScrollBar:vertical { background: rgba(0, 175, 236, 150); width: 12px;"));
        EXPECT_TRUE(sheet.contains("QScrollBar:horizontal { background: rgba(0, 175, 236, 150); height: 12px;"));
        EXPECT_TRUE(sheet.endsWith("QScrollBar::add-page, QScrollBar::sub-page { background: none; }"));
        EXPECT_EQ(sheet.count("url(:/assets/svg/icon_checkbox_"), 2);
    }
}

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
