// The log header comes before any Qt header: Qt's "emit" keyword macro
// would otherwise rewrite a function name in it.
#include "sorvik/common/log.hpp"
#include "sorvik/view/core/theme.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

#include <QApplication>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleOption>

#include <nlohmann/json.hpp>

#include "sorvik/common/json.hpp"

namespace sorvik::view::core {

namespace {

QColor rgb(unsigned v) {
    return QColor(static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF));
}

// Each role: its member, key suffix, colour groups and role.
struct role_entry {
    QColor palette_colors::*member;
    const char* suffix;
    bool disabled_only;
    QPalette::ColorRole role;
};

const role_entry roles[] = {
    {&palette_colors::window, "/window", false, QPalette::Window},
    {&palette_colors::window_text, "/window_text", false, QPalette::WindowText},
    {&palette_colors::base, "/base", false, QPalette::Base},
    {&palette_colors::alternate_base, "/alternate_base", false, QPalette::AlternateBase},
    {&palette_colors::tooltip_base, "/tooltip_base", false, QPalette::ToolTipBase},
    {&palette_colors::tooltip_text, "/tooltip_text", false, QPalette::ToolTipText},
    {&palette_colors::text, "/text", false, QPalette::Text},
    {&palette_colors::button, "/button", false, QPalette::Button},
    {&palette_colors::button_text, "/button_text", false, QPalette::ButtonText},
    {&palette_colors::bright_text, "/bright_text", false, QPalette::BrightText},
    {&palette_colors::link, "/link", false, QPalette::Link},
    {&palette_colors::highlight, "/highlight", false, QPalette::Highlight},
    {&palette_colors::highlighted_text, "/highlighted_text", false, QPalette::HighlightedText},
    {&palette_colors::placeholder_text, "/placeholder_text", false, QPalette::PlaceholderText},
    {&palette_colors::mid, "/mid", false, QPalette::Mid},
    {&palette_colors::disabled_window_text, "/disabled/window_text", true, QPalette::WindowText},
    {&palette_colors::disabled_text, "/disabled/text", true, QPalette::Text},
    {&palette_colors::disabled_button_text, "/disabled/button_text", true, QPalette::ButtonText},
};

struct semantic_entry {
    color_pair semantic_colors::*member;
    const char* name;
};

const semantic_entry semantics[] = {
    {&semantic_colors::error_text, "error_text"},
    {&semantic_colors::success_text, "success_text"},
    {&semantic_colors::tab_bar_background, "tab_bar_background"},
    {&semantic_colors::scroll_area_bg, "scroll_area_bg"},
    {&semantic_colors::plain_box_border, "plain_box_border"},
    {&semantic_colors::card_accent_bg, "card_accent_bg"},
    {&semantic_colors::checkbox_accent, "checkbox_accent"},
    {&semantic_colors::tab_title_inactive, "tab_title_inactive"},
    {&semantic_colors::code_block_bg, "code_block_bg"},
};

void read_color(const nlohmann::json& document, const std::string& pointer, QColor& value) {
    if (!sorvik::common::json::is_string(document, {pointer}, false)) {
        return;
    }
    theme::parse_color(QString::fromStdString(sorvik::common::json::string_or(document, pointer, std::string())),
                       value);
}

const char* const style_template =
    "QCheckBox::indicator { width: 14px; height: 14px; border: 1px solid palette(mid); border-radius: 2px; }"
    "QCheckBox::indicator:checked { background: %1; border-color: %1; image: "
    "url(:/assets/svg/icon_checkbox_check.svg); }"
    "QCheckBox::indicator:indeterminate { background: %1; border-color: %1; image: "
    "url(:/assets/svg/icon_checkbox_indeterminate.svg); }"
    "QScrollBar:vertical { background: rgba(%2, %3, %4, 150); width: 12px; margin: 0; border: none; }"
    "QScrollBar:horizontal { background: rgba(%2, %3, %4, 150); height: 12px; margin: 0; border: none; }"
    "QScrollBar::handle { background: palette(mid); border-radius: 4px; min-height: 24px; min-width: 24px; }"
    "QScrollBar::handle:hover { background: palette(dark); }"
    "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }"
    "QScrollBar::add-page, QScrollBar::sub-page { background: none; }";

// The relative luminance of a colour, 0 (black) to 1 (white).
double luminance(const QColor& c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// Fusion shows the keyboard focus in a light tint of the highlight (1.8:1 on
// white with the default one). This style draws its own mark over it, in a
// colour that stands out from the palette's backgrounds.
class focus_mark_style : public QProxyStyle {
public:
    explicit focus_mark_style(QStyle* base) : QProxyStyle(base) {}

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element == PE_FrameFocusRect) {
            // Around a check box's text, a tab, a tool button: after keyboard use only.
            if (option->state & State_KeyboardFocusChange) {
                mark(painter, option->rect, option->palette, 1);
            }
            return;
        }
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        const bool field = element == PE_FrameLineEdit;
        const bool button = element == PE_PanelButtonCommand && (option->state & State_KeyboardFocusChange);
        if ((field || button) && (option->state & State_HasFocus)) {
            mark(painter, option->rect, option->palette, 2);
        }
    }

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        if ((control == CC_SpinBox || control == CC_ComboBox) && (option->state & State_HasFocus)) {
            mark(painter, option->rect, option->palette, 2);
        }
    }

private:
    static void mark(QPainter* painter, const QRect& r, const QPalette& palette, int width) {
        const QColor colour = theme::focus_mark(palette);
        painter->save();
        painter->fillRect(QRect(r.left(), r.top(), r.width(), width), colour);
        painter->fillRect(QRect(r.left(), r.bottom() - width + 1, r.width(), width), colour);
        painter->fillRect(QRect(r.left(), r.top(), width, r.height()), colour);
        painter->fillRect(QRect(r.right() - width + 1, r.top(), width, r.height()), colour);
        painter->restore();
    }
};

}  // namespace

theme::theme() {
    light = {rgb(0xFFFFFF), rgb(0x000000), rgb(0xEBEBEB), rgb(0xF5F5F5), rgb(0xFFFFFF), rgb(0x000000),
             rgb(0x000000), rgb(0xF0F0F0), rgb(0x000000), rgb(0xFF0000), rgb(0x00AFEC), rgb(0x00AFEC),
             rgb(0xFFFFFF), rgb(0x909090), rgb(0xA0A0A0), rgb(0xA0A0A0), rgb(0xA0A0A0), rgb(0xA0A0A0)};
    dark = {rgb(0x353535), rgb(0xFFFFFF), rgb(0x191919), rgb(0x353535), rgb(0xFFFFFF), rgb(0xFFFFFF),
            rgb(0xFFFFFF), rgb(0x353535), rgb(0xFFFFFF), rgb(0xFF0000), rgb(0x00AFEC), rgb(0x00AFEC),
            rgb(0x000000), rgb(0x808080), rgb(0x7A7A7A), rgb(0x7A7A7A), rgb(0x7A7A7A), rgb(0x7A7A7A)};
    semantic = {{rgb(0xCC0000), rgb(0xFF6B6B)}, {rgb(0x2E7D32), rgb(0x66BB6A)}, {rgb(0xEBEBEB), rgb(0x222222)},
                {rgb(0xFFFFFF), rgb(0x2A2A2A)}, {rgb(0x555555), rgb(0x808080)}, {rgb(0xFFFFFF), rgb(0x3A3A3A)},
                {rgb(0x00AFEC), rgb(0x00AFEC)}, {rgb(0x757575), rgb(0x9A9A9A)}, {rgb(0xF4F4F4), rgb(0x2A2A2A)}};
    grid_lines = {QColor(0, 0, 0, 28), QColor(255, 255, 255, 40)};
    colour_cycle = {rgb(0x1F77B4), rgb(0xFF7F0E), rgb(0x2CA02C), rgb(0xD62728), rgb(0x9467BD),
                    rgb(0x8C564B), rgb(0xE377C2), rgb(0x7F7F7F), rgb(0xBCBD22), rgb(0x17BECF)};
}

std::filesystem::path theme::file_path(const std::filesystem::path& folder) { return folder / "theme.json"; }

theme theme::load(const std::filesystem::path& folder) {
    theme result;
    const std::filesystem::path path = file_path(folder);
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) {
        result.skip();
        return result;
    }
    nlohmann::json document;
    if (sorvik::common::json::read_file(path, document, sorvik::common::log_policy::unless_missing)) {
        result.from_json(document);
        return result;
    }
    SORVIK_LOG_WARNING("theme: unable to read theme.json({}): using default theme values", path.string());
    result.skip();
    return result;
}

bool theme::parse_color(const QString& text, QColor& out) {
    if (text.size() != 9 || text.at(0) != QLatin1Char('#')) {
        return false;
    }
    // Exactly eight hexadecimal digits: no sign, blank or "0x" prefix.
    for (int i = 1; i < 9; ++i) {
        const QChar c = text.at(i);
        const bool hex = (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                         (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
                         (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
        if (!hex) {
            return false;
        }
    }
    bool ok = false;
    const unsigned v = text.mid(1).toUInt(&ok, 16);
    if (!ok) {
        return false;
    }
    out = QColor(static_cast<int>((v >> 24) & 0xFF), static_cast<int>((v >> 16) & 0xFF),
                 static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF));
    return true;
}

bool theme::from_json(const nlohmann::json& document) {
    if (loaded) {
        return false;
    }
    for (const auto& r : roles) {
        read_color(document, std::string("/light") + r.suffix, light.*r.member);
    }
    for (const auto& r : roles) {
        read_color(document, std::string("/dark") + r.suffix, dark.*r.member);
    }
    for (const auto& s : semantics) {
        read_color(document, std::string("/light/semantic/") + s.name, (semantic.*s.member).light);
        read_color(document, std::string("/dark/semantic/") + s.name, (semantic.*s.member).dark);
    }
    read_color(document, "/light/grid_line", grid_lines.light);
    read_color(document, "/dark/grid_line", grid_lines.dark);
    for (std::size_t i = 0; i < colour_cycle.size(); ++i) {
        read_color(document, "/colour_cycle/" + std::to_string(i), colour_cycle[i]);
    }
    loaded = true;
    return true;
}

void theme::skip() {
    if (loaded) {
        SORVIK_LOG_WARNING("theme: cannot skip, already loaded");
        return;
    }
    loaded = true;
}

QPalette theme::make_palette(const palette_colors& colors) {
    QPalette palette;
    for (const auto& r : roles) {
        const QBrush brush(colors.*r.member, Qt::SolidPattern);
        if (r.disabled_only) {
            palette.setBrush(QPalette::Disabled, r.role, brush);
        } else {
            palette.setBrush(QPalette::All, r.role, brush);
        }
    }
    return palette;
}

QPalette theme::light_palette() const { return make_palette(light); }

QPalette theme::dark_palette() const { return make_palette(dark); }

QString theme::style_sheet(bool is_dark_mode) const {
    const QColor accent_colour = is_dark_mode ? semantic.checkbox_accent.dark : semantic.checkbox_accent.light;
    return QString::fromLatin1(style_template)
        .arg(accent_colour.name())
        .arg(accent_red)
        .arg(accent_green)
        .arg(accent_blue);
}

void theme::apply(bool is_dark_mode) const {
    QApplication::setPalette(is_dark_mode ? dark_palette() : light_palette());
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        app->setStyleSheet(style_sheet(is_dark_mode));
    }
}

bool theme::is_dark(const QPalette& palette) {
    return palette.color(palette.currentColorGroup(), QPalette::Window).lightness() < 128;
}

double theme::contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor theme::focus_mark(const QPalette& palette) {
    constexpr double wanted = 3.0;
    const QColor window = palette.color(QPalette::Active, QPalette::Window);
    const QColor base = palette.color(QPalette::Active, QPalette::Base);
    const QColor highlight = palette.color(QPalette::Active, QPalette::Highlight);
    const int step = is_dark(palette) ? 4 : -4;
    float hue = 0;
    float saturation = 0;
    float lightness = 0;
    highlight.getHslF(&hue, &saturation, &lightness);
    // In steps of lightness toward white or black, which stand out from any
    // background of their own side.
    for (int l = static_cast<int>(lightness * 255); l >= 0 && l <= 255; l += step) {
        const QColor c = QColor::fromHslF(hue, saturation, static_cast<float>(l) / 255.0F);
        if (std::min(contrast(c, window), contrast(c, base)) >= wanted) {
            return c;
        }
    }
    return step > 0 ? QColor(Qt::white) : QColor(Qt::black);
}

QStyle* theme::make_style(QStyle* base) { return new focus_mark_style(base); }

QColor theme::pick(const color_pair& pair, const QPalette& palette) {
    return is_dark(palette) ? pair.dark : pair.light;
}

QColor theme::error_text(const QPalette& p) const { return pick(semantic.error_text, p); }
QColor theme::success_text(const QPalette& p) const { return pick(semantic.success_text, p); }
QColor theme::tab_bar_background(const QPalette& p) const { return pick(semantic.tab_bar_background, p); }
QColor theme::scroll_area_bg(const QPalette& p) const { return pick(semantic.scroll_area_bg, p); }
QColor theme::card_accent_bg(const QPalette& p) const { return pick(semantic.card_accent_bg, p); }
QColor theme::checkbox_accent(const QPalette& p) const { return pick(semantic.checkbox_accent, p); }
QColor theme::tab_title_inactive(const QPalette& p) const { return pick(semantic.tab_title_inactive, p); }
QColor theme::code_block_bg(const QPalette& p) const { return pick(semantic.code_block_bg, p); }
QColor theme::grid_line(bool is_dark_mode) const { return is_dark_mode ? grid_lines.dark : grid_lines.light; }

}  // namespace sorvik::view::core
