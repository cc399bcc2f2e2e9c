#pragma once
// Every colour of the user interface: light and dark palettes, semantic
// colours, the plot grid line and the curve colour cycle. Built-in defaults;
// an optional "theme.json" in the per-user data folder overrides any of them.

#include <filesystem>
#include <vector>

#include <QColor>
#include <QPalette>
#include <QString>

#include <nlohmann/json_fwd.hpp>

class QStyle;

namespace sorvik::view::core {

struct color_pair {
    QColor light;
    QColor dark;
};

struct palette_colors {
    QColor window;
    QColor window_text;
    QColor base;
    QColor alternate_base;
    QColor tooltip_base;
    QColor tooltip_text;
    QColor text;
    QColor button;
    QColor button_text;
    QColor bright_text;
    QColor link;
    QColor highlight;
    QColor highlighted_text;
    QColor placeholder_text;
    QColor mid;
    QColor disabled_window_text;
    QColor disabled_text;
    QColor disabled_button_text;
};

struct semantic_colors {
    color_pair error_text;
    color_pair success_text;
    color_pair tab_bar_background;
    color_pair scroll_area_bg;
    color_pair plain_box_border;
    color_pair card_accent_bg;
    color_pair checkbox_accent;
    color_pair tab_title_inactive;
    color_pair code_block_bg;
};

class theme {
public:
    // The fixed accent of the program (also the scroll-bar colour).
    static constexpr int accent_red = 0;
    static constexpr int accent_green = 175;
    static constexpr int accent_blue = 236;
    static QColor accent() { return QColor(accent_red, accent_green, accent_blue); }

    theme();

    // Defaults, overridden by folder's theme.json when it can be read.
    static theme load(const std::filesystem::path& folder);
    static std::filesystem::path file_path(const std::filesystem::path& folder);

    // Reads the colours a document holds; false when already loaded.
    bool from_json(const nlohmann::json& document);
    void skip();

    QPalette light_palette() const;
    QPalette dark_palette() const;
    // The application palette and style sheet for the given mode.
    void apply(bool dark) const;
    // The application style sheet for the given mode.
    QString style_sheet(bool dark) const;

    // True when the palette's window colour has lightness below 128.
    static bool is_dark(const QPalette& palette);

    // The colour of the keyboard focus mark on this palette: the highlight,
    // darkened (light palettes) or lightened (dark ones) until it stands out
    // at least 3:1 from both the window and the base colour.
    static QColor focus_mark(const QPalette& palette);
    // The contrast ratio of two colours, from 1 (alike) to 21 (black on white),
    // from their relative luminance.
    static double contrast(const QColor& a, const QColor& b);
    // The application's style: the given one (Fusion) with the focus mark
    // drawn in focus_mark()'s colour, two pixels wide on field and button frames.
    static QStyle* make_style(QStyle* base);

    QColor error_text(const QPalette& palette) const;
    QColor success_text(const QPalette& palette) const;
    QColor tab_bar_background(const QPalette& palette) const;
    QColor scroll_area_bg(const QPalette& palette) const;
    QColor card_accent_bg(const QPalette& palette) const;
    QColor checkbox_accent(const QPalette& palette) const;
    QColor tab_title_inactive(const QPalette& palette) const;
    QColor code_block_bg(const QPalette& palette) const;
    QColor grid_line(bool dark) const;

    // One colour string "#RRGGBBAA"; false (out unchanged) for anything else.
    static bool parse_color(const QString& text, QColor& out);

    bool loaded = false;
    palette_colors light;
    palette_colors dark;
    semantic_colors semantic;
    color_pair grid_lines;
    std::vector<QColor> colour_cycle;

private:
    static QPalette make_palette(const palette_colors& colors);
    static QColor pick(const color_pair& pair, const QPalette& palette);
};

}  // namespace sorvik::view::core
