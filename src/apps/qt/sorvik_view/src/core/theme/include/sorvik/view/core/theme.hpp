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

#include "sorvik/common/json.hpp"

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

// One pair of colours meant to be read: a text colour and a background it is
// drawn on, by their theme.json names, and their contrast ratio (a text colour
// with alpha taken as drawn over the background).
struct text_pair {
    QString text_name;
    QColor text;
    QString background_name;
    QColor background;
    double ratio = 1.0;
};

class theme {
public:
    // Least contrast of text meant to be read and of a focus mark against what
    // surrounds it (WCAG 2 levels AA for text and for non-text marks).
    static constexpr double text_contrast = 4.5;
    static constexpr double mark_contrast = 3.0;

    // The fixed accent of the program (card borders).
    static constexpr int accent_red = 0;
    static constexpr int accent_green = 175;
    static constexpr int accent_blue = 236;
    static QColor accent() { return QColor(accent_red, accent_green, accent_blue); }

    theme();

    // Defaults, overridden by folder's theme.json when it can be read.
    static theme load(const std::filesystem::path& folder);
    // The same, saying in failure why a theme.json that is there gave no colours
    // (what is none when there is no file, or it was read).
    static theme load(const std::filesystem::path& folder, sorvik::common::json::read_failure& failure);
    static std::filesystem::path file_path(const std::filesystem::path& folder);

    // Reads the colours a document holds; false when already loaded. A text
    // colour that the document leaves below text_contrast against a background
    // it is drawn on is replaced by readable()'s shade of it, with a warning in
    // the log (a file that gives tooltips the same text and base colour still
    // gets readable tooltips).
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
    // The colour as seen drawn over an opaque background (alpha blended).
    static QColor over(const QColor& colour, const QColor& background);
    // The colour itself when it stands at least `wanted` against every one of
    // the backgrounds; else the nearest shade of its hue, darker on light
    // backgrounds and lighter on dark ones, that does (black or white when
    // none does).
    static QColor readable(const QColor& colour, const std::vector<QColor>& backgrounds, double wanted = text_contrast);
    // Every pair of this theme's colours that holds text meant to be read, in
    // the light (false) or dark (true) variant: each text role and semantic
    // text colour against each background it is drawn on.
    std::vector<text_pair> text_pairs(bool dark) const;
    // The application's style: the given one (Fusion) with the focus mark
    // drawn in focus_mark()'s colour, two pixels wide on field and button frames,
    // and as a ring around a check box's indicator (ticked or not) when the box
    // has no text, one pixel of the page's colour between the two.
    static QStyle* make_style(QStyle* base);

    QColor error_text(const QPalette& palette) const;
    QColor success_text(const QPalette& palette) const;
    QColor tab_bar_background(const QPalette& palette) const;
    QColor scroll_area_bg(const QPalette& palette) const;
    QColor card_accent_bg(const QPalette& palette) const;
    QColor checkbox_accent(const QPalette& palette) const;
    // The marks of a check box and a switch, drawn on the pages of the theme
    // (window, cards, scroll areas, alternate rows): the border of an empty
    // box, the mid colour shaded to stand 3:1 against them; the fill of a
    // ticked box (and of a switch that is on), the accent shaded to stand 3:1
    // against them and against the white tick drawn on it.
    QColor checkbox_border(bool dark) const;
    QColor checkbox_fill(bool dark) const;
    // The edge of an enabled field that takes typing (the style draws it once
    // apply() ran): the mid colour shaded to stand 3:1 against those pages and
    // the field's own fill.
    QColor field_edge(bool dark) const;
    QColor tab_title_inactive(const QPalette& palette) const;
    QColor code_block_bg(const QPalette& palette) const;
    QColor grid_line(bool dark) const;
    // The highlight as text on the window colour (a selected tab's title):
    // readable()'s shade of it.
    static QColor accent_text(const QPalette& palette);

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
    // The backgrounds a check box or a switch is drawn on.
    std::vector<QColor> mark_pages(bool dark) const;
    void mend_unreadable();
    static QColor pick(const color_pair& pair, const QPalette& palette);
};

}  // namespace sorvik::view::core
