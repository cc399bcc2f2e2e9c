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

#include <QAbstractScrollArea>
#include <QApplication>
#include <QCheckBox>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleOption>

#include <nlohmann/json.hpp>

#include "sorvik/common/json.hpp"

namespace sorvik::view::core {

namespace {

// Turns built-in light and dark colours, with those of a JSON document laid over them, into a Qt
// palette, a style sheet and the colours a proxy style paints with. load() starts from the
// constructor's defaults; from_json() overwrites colours key by key, then mend_unreadable()
// corrects text shades with too little contrast, and the loaded flag lets this happen once per
// object. One table of text and background pairs drives both that correction and text_pairs().
// apply() first stores two colours in function-local statics, then sets the palette and style
// sheet; focus_mark_style reads those statics while it paints. The derived shades rest on
// contrast(), over() and readable().
QColor rgb(unsigned v) {
    // 0x00AFEC splits into red 0, green 175 and blue 236. The alpha is left at its default of 255,
    // so a translucent colour has to be built directly, as the grid lines are.
    return QColor(static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF));
}

// Each role: its member, key suffix, colour groups and role.
struct role_entry {
    // A member pointer, so that one row serves both the light and the dark palette_colors object.
    QColor palette_colors::*member;
    // Appended to "/light" or "/dark" to form a JSON pointer: "/disabled/text" becomes
    // "/dark/disabled/text", a key nested one level deeper.
    const char* suffix;
    // True puts the colour into the Disabled group alone; false puts it into every colour group.
    bool disabled_only;
    QPalette::ColorRole role;
};

// Row order matters to make_palette(). WindowText, Text and ButtonText occur twice, first for all
// groups and then for the disabled one; a disabled row moved ahead of its general row would be
// overwritten by it.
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
    // Points at a whole light and dark pair; from_json() reads its two halves from
    // "/light/semantic/" and "/dark/semantic/" plus the name.
    color_pair semantic_colors::*member;
    const char* name;
};

// from_json() reaches the semantic colours through this table alone, so a new member of
// semantic_colors needs a row here before a document can change it.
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

// A colour of the theme by its theme.json name: a palette role or a semantic pair.
struct colour_ref {
    // Exactly one of role and semantic is set and the other is null; colour_of() tests role first
    // and relies on this.
    QColor palette_colors::*role;
    color_pair semantic_colors::*semantic;
    const char* name;
};

constexpr colour_ref role_ref(QColor palette_colors::*member, const char* name) { return {member, nullptr, name}; }
constexpr colour_ref semantic_ref(color_pair semantic_colors::*member, const char* name) {
    return {nullptr, member, name};
}

const colour_ref window_ref = role_ref(&palette_colors::window, "window");
const colour_ref base_ref = role_ref(&palette_colors::base, "base");
const colour_ref alternate_base_ref = role_ref(&palette_colors::alternate_base, "alternate_base");
const colour_ref button_ref = role_ref(&palette_colors::button, "button");
const colour_ref highlight_ref = role_ref(&palette_colors::highlight, "highlight");
const colour_ref tooltip_base_ref = role_ref(&palette_colors::tooltip_base, "tooltip_base");
// Semantic names carry the "semantic/" prefix, so the name shown in a warning matches the key's
// path below "light" or "dark".
const colour_ref scroll_area_ref = semantic_ref(&semantic_colors::scroll_area_bg, "semantic/scroll_area_bg");
const colour_ref card_ref = semantic_ref(&semantic_colors::card_accent_bg, "semantic/card_accent_bg");
const colour_ref code_block_ref = semantic_ref(&semantic_colors::code_block_bg, "semantic/code_block_bg");
const colour_ref tab_bar_ref = semantic_ref(&semantic_colors::tab_bar_background, "semantic/tab_bar_background");

// Each text colour of the theme and the backgrounds it is drawn on: labels on
// the window, the scroll-area page and the cards; field text on the field
// colour; status colours wherever a label or a field shows them.
struct text_entry {
    colour_ref text;
    // Must hold at least one entry, because mend_unreadable() takes front() as its first
    // candidate.
    std::vector<colour_ref> backgrounds;
};

// Built on the first call and shared from then on. A background added to a row is both reported by
// text_pairs() and enforced by mend_unreadable(). No colour serves as text in one row and as
// background in another, so mending one row cannot spoil the result of a row already handled.
const std::vector<text_entry>& text_entries() {
    static const std::vector<text_entry> entries = {
        {role_ref(&palette_colors::window_text, "window_text"),
         {window_ref, alternate_base_ref, scroll_area_ref, card_ref, code_block_ref}},
        {role_ref(&palette_colors::text, "text"), {base_ref, alternate_base_ref, code_block_ref}},
        {role_ref(&palette_colors::button_text, "button_text"), {button_ref}},
        {role_ref(&palette_colors::tooltip_text, "tooltip_text"), {tooltip_base_ref}},
        {role_ref(&palette_colors::highlighted_text, "highlighted_text"), {highlight_ref}},
        {role_ref(&palette_colors::placeholder_text, "placeholder_text"),
         {base_ref, window_ref, alternate_base_ref, scroll_area_ref, card_ref}},
        {role_ref(&palette_colors::link, "link"), {window_ref, base_ref, scroll_area_ref, card_ref, code_block_ref}},
        {role_ref(&palette_colors::disabled_window_text, "disabled/window_text"),
         {window_ref, scroll_area_ref, card_ref}},
        {role_ref(&palette_colors::disabled_text, "disabled/text"), {base_ref, button_ref}},
        {role_ref(&palette_colors::disabled_button_text, "disabled/button_text"), {button_ref}},
        {semantic_ref(&semantic_colors::error_text, "semantic/error_text"),
         {window_ref, base_ref, scroll_area_ref, card_ref}},
        {semantic_ref(&semantic_colors::success_text, "semantic/success_text"),
         {window_ref, base_ref, scroll_area_ref, card_ref}},
        {semantic_ref(&semantic_colors::tab_title_inactive, "semantic/tab_title_inactive"), {tab_bar_ref}},
    };
    return entries;
}

// Theme is deduced as const or non-const, and auto& follows it: text_pairs() gets a read-only
// reference, while mend_unreadable() gets one it can assign through to change the theme itself.
template <typename Theme>
auto& colour_of(Theme& t, bool dark, const colour_ref& ref) {
    if (ref.role != nullptr) {
        // Through a named reference: GCC 12 at -O2 reads a member pointer
        // applied to the conditional itself from a temporary copy.
        auto& colors = dark ? t.dark : t.light;
        return colors.*ref.role;
    }
    auto& pair = t.semantic.*ref.semantic;
    return dark ? pair.dark : pair.light;
}

// Opaque colours give "#RRGGBB". Others give Qt's "#AARRGGBB" with alpha in front, whereas
// parse_color() expects it at the end: white with alpha 40 is written #28FFFFFF here but is
// #FFFFFF28 in theme.json.
std::string hex(const QColor& c) {
    return (c.alpha() == 255 ? c.name(QColor::HexRgb) : c.name(QColor::HexArgb)).toUpper().toStdString();
}

// A value that is not a string returns early, and a malformed string leaves the target untouched
// in parse_color(). Either way the default already held in value stays, so one bad entry does not
// affect the others.
void read_color(const nlohmann::json& document, const std::string& pointer, QColor& value) {
    if (!sorvik::common::json::is_string(document, {pointer}, false)) {
        return;
    }
    theme::parse_color(QString::fromStdString(sorvik::common::json::string_or(document, pointer, std::string())),
                       value);
}

// style_sheet() fills the places by number: %1 the tick box fill, %2 the scroll bar groove, %3 its
// handle, %4 the handle under the pointer, %5 the border of an empty box. The numbers must keep to
// the argument order there.
const char* const style_template =
    "QCheckBox::indicator { width: 14px; height: 14px; border: 1px solid %5; border-radius: 2px; }"
    "QCheckBox::indicator:checked { background: %1; border-color: %1; image: "
    "url(:/assets/svg/icon_checkbox_check.svg); }"
    "QCheckBox::indicator:indeterminate { background: %1; border-color: %1; image: "
    "url(:/assets/svg/icon_checkbox_indeterminate.svg); }"
    "QScrollBar:vertical { background: %2; width: 12px; margin: 0; border: none; }"
    "QScrollBar:horizontal { background: %2; height: 12px; margin: 0; border: none; }"
    "QScrollBar::handle { background: %3; border-radius: 4px; min-height: 24px; min-width: 24px; }"
    "QScrollBar::handle:hover { background: %4; }"
    "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }"
    "QScrollBar::add-page, QScrollBar::sub-page { background: none; }";

// The relative luminance of a colour, 0 (black) to 1 (white).
double luminance(const QColor& c) {
    // Undoes the sRGB transfer curve, linear near black and a power curve above. A channel of 0x35
    // (0.208) becomes about 0.036, far less than its stored value suggests.
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    // The weights add up to 1, so a grey's luminance equals that of its single channel value.
    // Alpha plays no part, which is why callers blend a translucent colour with over() first.
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// The check box accent of the style sheet that apply() set last (invalid before).
QColor& applied_check_accent() {
    // One value for the whole process, not one per theme object: the last apply() decides what the
    // style paints.
    static QColor colour;
    return colour;
}

// The edge of a field that apply() set last (invalid before): it knows the
// pages of the theme (cards among them), which no palette role holds.
QColor& applied_field_edge() {
    static QColor colour;
    return colour;
}

// Fusion shows the keyboard focus in a light tint of the highlight (1.8:1 on
// white with the default one). This style draws its own mark over it, in a
// colour that stands out from the palette's backgrounds.
class focus_mark_style : public QProxyStyle {
public:
    // QProxyStyle takes ownership of base, so the caller must not delete it afterwards.
    explicit focus_mark_style(QStyle* base) : QProxyStyle(base) {}

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        // This branch returns without calling the base style, so the base's own focus rectangle is
        // never drawn; with no keyboard focus change nothing is drawn at all.
        if (element == PE_FrameFocusRect) {
            // Around a check box's text, a tab, a tool button: after keyboard use only.
            if (option->state & State_KeyboardFocusChange) {
                // The cast gives null for another widget type or for no widget, and the plain one
                // pixel mark is then used.
                const auto* box = qobject_cast<const QCheckBox*>(widget);
                if (box != nullptr && box->text().isEmpty() && box->icon().isNull()) {
                    // The rectangle is the indicator's inside: the mark is a ring
                    // within its border, on the accent's fill when ticked, so
                    // it takes a shade that stands out from that fill.
                    const bool filled = (option->state & (State_On | State_NoChange)) != 0;
                    const QColor plain = theme::focus_mark(option->palette);
                    // A mark chosen against the page could vanish on a ticked box's fill, so it is
                    // shaded again until it stands 3:1 from that fill.
                    const QColor colour =
                        filled ? theme::readable(plain, {check_accent(option->palette)}, theme::mark_contrast) : plain;
                    ring(painter, option->rect, colour, 2);
                } else {
                    mark(painter, option->rect, option->palette, 1);
                }
            }
            return;
        }
        // The base style paints first, so that the marks and edges below land on top of its frame.
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        // A text area that holds the focus (a help page, the Messages): Tab
        // lands there visibly, and the arrow keys then scroll it.
        if (element == PE_Frame && (option->state & State_HasFocus) &&
            qobject_cast<const QAbstractScrollArea*>(widget) != nullptr) {
            mark(painter, option->rect, option->palette, 2);
            return;
        }
        const bool field = element == PE_FrameLineEdit;
        // A button is marked only after keyboard use, while a line edit is marked whenever it has
        // the focus, however it got there.
        const bool button = element == PE_PanelButtonCommand && (option->state & State_KeyboardFocusChange);
        if ((field || button) && (option->state & State_HasFocus)) {
            // The focus mark takes the place of the field's edge: a focused field gets two pixels
            // of the mark, any other field the one pixel edge.
            mark(painter, option->rect, option->palette, 2);
        } else if (field) {
            edge(painter, option);
        }
    }

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        // Null for anything but a combo box option, so the test for editable below has to check
        // the pointer first.
        const auto* combo = qstyleoption_cast<const QStyleOptionComboBox*>(option);
        const bool field = control == CC_SpinBox || (combo != nullptr && combo->editable);
        // A combo box that cannot be edited gets the focus mark but no edge, since it does not
        // take typing.
        if ((control == CC_SpinBox || control == CC_ComboBox) && (option->state & State_HasFocus)) {
            mark(painter, option->rect, option->palette, 2);
        } else if (field) {
            edge(painter, option);
        }
    }

private:
    static QColor check_accent(const QPalette& palette) {
        const QColor applied = applied_check_accent();
        return applied.isValid() ? applied : palette.color(QPalette::Active, QPalette::Highlight);
    }

    // The edge of a field that takes typing, while it is enabled: the mid
    // colour shaded to stand 3:1 against the window and the field itself, so
    // that the field shows where it is (a disabled one keeps the style's faint
    // frame on its flat fill).
    static void edge(QPainter* painter, const QStyleOption* option) {
        if (!(option->state & State_Enabled)) return;
        const QPalette& p = option->palette;
        const QColor applied = applied_field_edge();
        const QColor colour = applied.isValid() ? applied
                                                : theme::readable(p.color(QPalette::Active, QPalette::Mid),
                                                                  {p.color(QPalette::Active, QPalette::Window),
                                                                   p.color(QPalette::Active, QPalette::Base)},
                                                                  theme::mark_contrast);
        ring(painter, option->rect, colour, 1);
    }

    // Works out the colour afresh on each paint from the option's palette, so a palette change
    // shows at the next repaint with nothing to reset.
    static void mark(QPainter* painter, const QRect& r, const QPalette& palette, int width) {
        ring(painter, r, theme::focus_mark(palette), width);
    }

    // Draws four filled bands wholly inside r, so the mark never spills over neighbouring widgets,
    // and overlaps them at the corners to leave no gaps.
    static void ring(QPainter* painter, const QRect& r, const QColor& colour, int width) {
        painter->save();
        painter->fillRect(QRect(r.left(), r.top(), r.width(), width), colour);
        // QRect::bottom() is the last row inside the rectangle, hence the + 1. For a top of 0, a
        // height of 20 and a width of 2, bottom() is 19 and the band starts at 18, covering rows
        // 18 and 19.
        painter->fillRect(QRect(r.left(), r.bottom() - width + 1, r.width(), width), colour);
        painter->fillRect(QRect(r.left(), r.top(), width, r.height()), colour);
        painter->fillRect(QRect(r.right() - width + 1, r.top(), width, r.height()), colour);
        painter->restore();
    }
};

}  // namespace

theme::theme() {
    // Every text colour stands at least 4.5:1 against each background it is
    // drawn on (text_pairs()); the tooltip is white on near black in dark mode.
    light = {rgb(0xFFFFFF), rgb(0x000000), rgb(0xFFFFFF), rgb(0xF5F5F5), rgb(0xFFFFFF), rgb(0x000000),
             rgb(0x000000), rgb(0xF0F0F0), rgb(0x000000), rgb(0xFF0000), rgb(0x00709A), rgb(0x00AFEC),
             rgb(0x000000), rgb(0x696969), rgb(0xA0A0A0), rgb(0x696969), rgb(0x696969), rgb(0x696969)};
    // The values are matched to members by position, in the declaration order of palette_colors:
    // the third is base, the fourth alternate_base. All are QColor, so two swapped values still
    // compile.
    dark = {rgb(0x353535), rgb(0xFFFFFF), rgb(0x191919), rgb(0x353535), rgb(0x1F1F1F), rgb(0xFFFFFF),
            rgb(0xFFFFFF), rgb(0x353535), rgb(0xFFFFFF), rgb(0xFF0000), rgb(0x00B4F2), rgb(0x00AFEC),
            rgb(0x000000), rgb(0xA6A6A6), rgb(0x7A7A7A), rgb(0xA6A6A6), rgb(0xA6A6A6), rgb(0xA6A6A6)};
    // One pair per semantic colour, light first and dark second, in the declaration order of
    // semantic_colors.
    semantic = {{rgb(0xCC0000), rgb(0xFF8080)}, {rgb(0x2B7530), rgb(0x66BB6A)}, {rgb(0xEBEBEB), rgb(0x222222)},
                {rgb(0xFFFFFF), rgb(0x2A2A2A)}, {rgb(0x555555), rgb(0x808080)}, {rgb(0xFFFFFF), rgb(0x3A3A3A)},
                {rgb(0x00AFEC), rgb(0x00AFEC)}, {rgb(0x666666), rgb(0x9A9A9A)}, {rgb(0xF4F4F4), rgb(0x2A2A2A)}};
    // Black at 28/255 (about 11%) and white at 40/255 (about 16%): the lines are translucent and
    // tint whatever lies beneath them.
    grid_lines = {QColor(0, 0, 0, 28), QColor(255, 255, 255, 40)};
    // from_json() replaces these entries by index, so the number given here is also the number a
    // loaded theme has.
    colour_cycle = {rgb(0x1F77B4), rgb(0xFF7F0E), rgb(0x2CA02C), rgb(0xD62728), rgb(0x9467BD),
                    rgb(0x8C564B), rgb(0xE377C2), rgb(0x7F7F7F), rgb(0xBCBD22), rgb(0x17BECF)};
}

std::filesystem::path theme::file_path(const std::filesystem::path& folder) { return folder / "theme.json"; }

theme theme::load(const std::filesystem::path& folder) {
    sorvik::common::json::read_failure ignored;
    return load(folder, ignored);
}

theme theme::load(const std::filesystem::path& folder, sorvik::common::json::read_failure& failure) {
    // Cleared first, so that an object the caller uses again does not carry over the reason of an
    // earlier load.
    failure = sorvik::common::json::read_failure{};
    theme result;
    const std::filesystem::path path = file_path(folder);
    std::error_code ec;
    // The error_code overload reports a failed lookup through ec instead of throwing, so a file
    // that is absent leads to the default colours without an exception.
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) {
        // Marks the result as loaded, so that a later from_json() on it returns false and the
        // defaults stay.
        result.skip();
        return result;
    }
    nlohmann::json document;
    if (sorvik::common::json::read_file(path, document, sorvik::common::log_policy::unless_missing, failure)) {
        // result is fresh here, so from_json() cannot be turned away by the loaded flag.
        result.from_json(document);
        return result;
    }
    SORVIK_LOG_WARNING("theme: unable to read theme.json({}): using default theme values", path.string());
    result.skip();
    return result;
}

// Writes to out only after every check has passed; read_color() relies on this to keep the default
// for a malformed string.
bool theme::parse_color(const QString& text, QColor& out) {
    // Nine characters are the '#' and eight digits. The common short form "#1F77B4" has seven and
    // is refused, so alpha must be written out even for an opaque colour.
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
    // Alpha is the lowest byte: "#FF7F0E80" gives red 255, green 127, blue 14 and alpha 128.
    out = QColor(static_cast<int>((v >> 24) & 0xFF), static_cast<int>((v >> 16) & 0xFF),
                 static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF));
    return true;
}

// Works once per object: a second call, or one after skip(), returns false and changes nothing.
// Keys the document lacks keep their defaults, so a file may name just the colours it changes.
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
    // Bounded by the built-in cycle: entry 3 is read from "/colour_cycle/3", missing positions
    // keep their default, and entries past the end are ignored.
    for (std::size_t i = 0; i < colour_cycle.size(); ++i) {
        read_color(document, "/colour_cycle/" + std::to_string(i), colour_cycle[i]);
    }
    // Has to follow every read above, since a document may change a text colour, its background or
    // both, and the contrast is known only once both are final.
    mend_unreadable();
    loaded = true;
    return true;
}

void theme::mend_unreadable() {
    for (const bool is_dark_mode : {false, true}) {
        const char* mode = is_dark_mode ? "dark" : "light";
        for (const text_entry& e : text_entries()) {
            // A reference into this theme, so the assignment at the end of the loop replaces the
            // stored colour.
            QColor& text = colour_of(*this, is_dark_mode, e.text);
            std::vector<QColor> backgrounds;
            // 21 is the highest ratio there is, so any lower one replaces it; if none is lower,
            // the first background stays as worst_ref.
            double worst = 21.0;
            const colour_ref* worst_ref = &e.backgrounds.front();
            for (const colour_ref& b : e.backgrounds) {
                const QColor background = colour_of(*this, is_dark_mode, b);
                backgrounds.push_back(background);
                const double ratio = contrast(over(text, background), background);
                if (ratio < worst) {
                    worst = ratio;
                    worst_ref = &b;
                }
            }
            if (worst >= text_contrast) {
                continue;
            }
            // Passing all the row's backgrounds at once finds a shade that suits each of them, not
            // just the worst. White text on a white tooltip stands at 1:1 and is darkened in steps
            // to #767676, at about 4.54:1.
            const QColor mended = readable(text, backgrounds);
            SORVIK_LOG_WARNING(
                "theme: theme.json's {} {} {} stands {:.2f}:1 against {} {}, below {}:1 for text: using {}", mode,
                e.text.name, hex(text), worst, worst_ref->name, hex(colour_of(*this, is_dark_mode, *worst_ref)),
                text_contrast, hex(mended));
            text = mended;
        }
    }
}

// Works out the ratios from the current colours on each call, blending translucent text the same
// way as mend_unreadable().
std::vector<text_pair> theme::text_pairs(bool is_dark_mode) const {
    std::vector<text_pair> out;
    for (const text_entry& e : text_entries()) {
        const QColor text = colour_of(*this, is_dark_mode, e.text);
        for (const colour_ref& b : e.backgrounds) {
            const QColor background = colour_of(*this, is_dark_mode, b);
            out.push_back({QString::fromLatin1(e.text.name), text, QString::fromLatin1(b.name), background,
                           contrast(over(text, background), background)});
        }
    }
    return out;
}

// Settles for the colours the object holds: it resets nothing, and only sets the flag that makes
// from_json() refuse.
void theme::skip() {
    if (loaded) {
        SORVIK_LOG_WARNING("theme: cannot skip, already loaded");
        return;
    }
    loaded = true;
}

QPalette theme::make_palette(const palette_colors& colors) {
    QPalette palette;
    // Must run before the disabled Base brush is set below, because the general Base row fills all
    // groups, Disabled included.
    for (const auto& r : roles) {
        const QBrush brush(colors.*r.member, Qt::SolidPattern);
        if (r.disabled_only) {
            palette.setBrush(QPalette::Disabled, r.role, brush);
        } else {
            palette.setBrush(QPalette::All, r.role, brush);
        }
    }
    // A disabled field takes the button colour: the same flat fill as a
    // disabled button, never the white of a field that takes typing.
    palette.setBrush(QPalette::Disabled, QPalette::Base, QBrush(colors.button, Qt::SolidPattern));
    return palette;
}

QPalette theme::light_palette() const { return make_palette(light); }

QPalette theme::dark_palette() const { return make_palette(dark); }

std::vector<QColor> theme::mark_pages(bool is_dark_mode) const {
    const palette_colors& colors = is_dark_mode ? dark : light;
    const auto pick_of = [is_dark_mode](const color_pair& pair) { return is_dark_mode ? pair.dark : pair.light; };
    // The field colour (base) is not among these pages; field_edge() adds it itself.
    return {colors.window, colors.alternate_base, pick_of(semantic.scroll_area_bg), pick_of(semantic.card_accent_bg)};
}

QColor theme::checkbox_border(bool is_dark_mode) const {
    const palette_colors& colors = is_dark_mode ? dark : light;
    // In the default light theme the mid colour #A0A0A0 stands only about 2.4:1 on the alternate
    // row #F5F5F5. readable() darkens it to #8E8E8E, the first grey to reach 3:1 there and so on
    // the white pages too.
    return readable(colors.mid, mark_pages(is_dark_mode), mark_contrast);
}

QColor theme::field_edge(bool is_dark_mode) const {
    const palette_colors& colors = is_dark_mode ? dark : light;
    std::vector<QColor> around = mark_pages(is_dark_mode);
    around.push_back(colors.base);
    // The face of a tab page, which the style draws a shade off the window
    // (#434343 on the dark theme's #353535).
    around.push_back(colors.window.lighter(130));
    // A slightly darker window colour: white becomes about #F3F3F3. Both this and the lighter
    // shade are added in either mode; an extra background can only make the demand on the edge
    // stricter.
    around.push_back(colors.window.darker(105));
    return readable(colors.mid, around, mark_contrast);
}

// The white tick counts as a background in dark mode too. There it lifts the mean luminance to
// about 0.23, so readable() tries darker shades first. The default accent #00AFEC stands only
// about 2.5:1 against white and is darkened until it has 3:1 against the tick while still 3:1 from
// the dark pages.
QColor theme::checkbox_fill(bool is_dark_mode) const {
    std::vector<QColor> around = mark_pages(is_dark_mode);
    around.emplace_back(Qt::white);  // the tick
    return readable(is_dark_mode ? semantic.checkbox_accent.dark : semantic.checkbox_accent.light, around,
                    mark_contrast);
}

QString theme::style_sheet(bool is_dark_mode) const {
    const QColor accent_colour = checkbox_fill(is_dark_mode);
    // The page of a scroll bar is the theme's field (base) colour; its handle
    // the mid colour, shaded to stand 3:1 against the page, and darker or
    // lighter still (4.5:1) under the pointer.
    const palette_colors& colors = is_dark_mode ? dark : light;
    // Blended over the window so that the groove is opaque: name() below writes no alpha, and the
    // handle must be measured against the colour really shown.
    const QColor groove = over(colors.base, colors.window);
    const QColor handle = readable(colors.mid, {groove}, mark_contrast);
    // Starts from the handle's shade and asks for more contrast. On the default white groove the
    // handle is #949494 and the hover shade #767676.
    const QColor hover = readable(handle, {groove}, text_contrast);
    // All values go into one arg() call, which matches them to %1 to %5 in this order.
    return QString::fromLatin1(style_template)
        .arg(accent_colour.name(), groove.name(), handle.name(), hover.name(), checkbox_border(is_dark_mode).name());
}

void theme::apply(bool is_dark_mode) const {
    // The two stored colours are set before the palette and style sheet, so that any repaint those
    // cause already finds the new mode's values.
    applied_check_accent() = checkbox_fill(is_dark_mode);
    applied_field_edge() = field_edge(is_dark_mode);
    QApplication::setPalette(is_dark_mode ? dark_palette() : light_palette());
    // The cast fails when no QApplication exists, and the style sheet is then not set.
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        app->setStyleSheet(style_sheet(is_dark_mode));
    }
}

bool theme::is_dark(const QPalette& palette) {
    return palette.color(palette.currentColorGroup(), QPalette::Window).lightness() < 128;
}

// The order of the arguments does not matter. The 0.05 keeps the divisor above zero for black:
// black on white is 1.05 / 0.05 = 21.
double theme::contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Returns an opaque colour and ignores the alpha of background, so a translucent background has to
// be flattened first. An opaque colour comes back as it is, apart from float rounding.
QColor theme::over(const QColor& colour, const QColor& background) {
    const double a = colour.alphaF();
    auto mix = [a](double top, double bottom) { return top * a + bottom * (1.0 - a); };
    return QColor::fromRgbF(static_cast<float>(mix(colour.redF(), background.redF())),
                            static_cast<float>(mix(colour.greenF(), background.greenF())),
                            static_cast<float>(mix(colour.blueF(), background.blueF())));
}

QColor theme::readable(const QColor& colour, const std::vector<QColor>& backgrounds, double wanted) {
    // The score of a shade is its lowest ratio over all backgrounds, each first flattened over
    // white, so a shade passes only if it suits every one.
    auto worst = [&backgrounds](const QColor& c) {
        double least = 21.0;
        for (const QColor& b : backgrounds) {
            const QColor opaque = over(b, Qt::white);
            least = std::min(least, contrast(over(c, opaque), opaque));
        }
        return least;
    };
    // An empty list must return here, because the code below divides by its size and takes
    // front(). A colour that already passes is returned unchanged, alpha included; every other
    // result is opaque.
    if (backgrounds.empty() || worst(colour) >= wanted) {
        return colour;
    }
    // Toward black on light backgrounds and toward white on dark ones (the
    // side of the mean luminance where black and white stand out alike);
    // the other way when that side has no shade that is enough.
    double mean = 0;
    for (const QColor& b : backgrounds) {
        mean += luminance(over(b, Qt::white));
    }
    mean /= static_cast<double>(backgrounds.size());
    // A translucent colour is flattened over the first background, so the order of the list can
    // shift the shade the search starts from.
    const QColor opaque = over(colour, over(backgrounds.front(), Qt::white));
    float hue = 0;
    float saturation = 0;
    float lightness = 0;
    opaque.getHslF(&hue, &saturation, &lightness);
    const int start = static_cast<int>(std::lround(lightness * 255.0F));
    // A luminance of 0.179 is where black and white stand out equally, at about 4.6:1 each: 1.05 /
    // 0.229 for white and 0.229 / 0.05 for black.
    const int first = mean > 0.179 ? -1 : 1;
    for (const int step : {first, -first}) {
        // Moves one lightness level at a time from the starting shade, so the first hit is the
        // nearest in that direction. Hue and saturation stay fixed.
        for (int l = start; l >= 0 && l <= 255; l += step) {
            // Judged as it will be drawn and written: in 8-bit channels.
            const QColor c(QColor::fromHslF(hue, saturation, static_cast<float>(l) / 255.0F).rgb());
            if (worst(c) >= wanted) {
                return c;
            }
        }
    }
    // Reached when no shade of this hue suffices, for instance with black, white and a middle grey
    // all in the list. The extreme with the better worst ratio is taken; with black and white both
    // present each scores 1, and the tie goes to black.
    return worst(QColor(Qt::black)) >= worst(QColor(Qt::white)) ? QColor(Qt::black) : QColor(Qt::white);
}

QColor theme::accent_text(const QPalette& palette) {
    // The default #00AFEC has about 4.9:1 on the dark window #353535 and is kept; on white it has
    // about 2.5:1 and is darkened to reach 4.5:1.
    return readable(palette.color(QPalette::Active, QPalette::Highlight),
                    {palette.color(QPalette::Active, QPalette::Window)});
}

QColor theme::focus_mark(const QPalette& palette) {
    // The same value as mark_contrast; the two need to stay equal for the focus mark to match the
    // other marks.
    constexpr double wanted = 3.0;
    const QColor window = palette.color(QPalette::Active, QPalette::Window);
    const QColor base = palette.color(QPalette::Active, QPalette::Base);
    const QColor highlight = palette.color(QPalette::Active, QPalette::Highlight);
    // Searches in one direction only, unlike readable(), and in steps of 4 out of 255 levels.
    const int step = is_dark(palette) ? 4 : -4;
    float hue = 0;
    float saturation = 0;
    float lightness = 0;
    highlight.getHslF(&hue, &saturation, &lightness);
    // In steps of lightness toward white or black, which stand out from any
    // background of their own side.
    for (int l = static_cast<int>(lightness * 255); l >= 0 && l <= 255; l += step) {
        const QColor c(QColor::fromHslF(hue, saturation, static_cast<float>(l) / 255.0F).rgb());
        // The lower of the two ratios decides, because the same mark may lie on the window or on a
        // field. In the default dark theme the highlight itself passes at the first step.
        if (std::min(contrast(c, window), contrast(c, base)) >= wanted) {
            return c;
        }
    }
    // Reached when the lightness leaves 0 to 255 without a hit. As steps of 4 can jump past the
    // end value itself, pure white or black is given here.
    return step > 0 ? QColor(Qt::white) : QColor(Qt::black);
}

// The new style has no parent, so it belongs to the caller until it is handed to an owner such as
// QApplication::setStyle().
QStyle* theme::make_style(QStyle* base) { return new focus_mark_style(base); }

// Chooses by the window colour of the palette passed in, not by the mode given to apply(): a
// lightness of 53 (#353535) picks dark, 255 picks light. The accessors below that take a palette
// all go through here.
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
// Takes the mode as a flag instead of a palette, and returns the colour with its alpha, which the
// drawing code has to keep for the line to stay faint.
QColor theme::grid_line(bool is_dark_mode) const { return is_dark_mode ? grid_lines.dark : grid_lines.light; }

}  // namespace sorvik::view::core
