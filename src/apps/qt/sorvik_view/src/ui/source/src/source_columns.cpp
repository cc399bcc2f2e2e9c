/*
 * Keeps the column widths shared by the source cards and the math card, so that a column has the
 * same width in each. Text and probe widgets are measured on first use and the result is kept in
 * function statics, so a QApplication must exist by then and later font or language changes are
 * not seen. The accessors that return references are the shared state: source_panel writes through
 * them and must then pass the new width to the cards, since nothing here notifies anyone.
 */
#include "sorvik/view/ui/source_columns.hpp"

#include <algorithm>
#include <memory>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QIcon>
#include <QLabel>
#include <QObject>
#include <QPushButton>

#include "sorvik/view/ui/fonts.hpp"
#include "sorvik/view/ui/id_cut.hpp"
#include "sorvik/view/ui/shared_icon.hpp"
#include "sorvik/view/ui/unit_combo.hpp"

namespace sorvik::view::ui {

namespace {

int sample_advance() {
    static const int advance = QFontMetrics(value_font()).horizontalAdvance(QStringLiteral("-9999.999"));
    return advance;
}

// Measures a real check box that is never shown, so the style's own indicator and spacing are
// counted.
int bold_check_width(const QString& text, const QIcon& icon = QIcon()) {
    QCheckBox box(text);
    box.setIcon(icon);
    QFont font = box.font();
    font.setWeight(QFont::Bold);
    box.setFont(font);
    return box.sizeHint().width();
}

QString tick_title(bool bigview) { return bigview ? QObject::tr("Big View") : QObject::tr("Graph"); }

QIcon tick_icon(bool bigview) {
    return shared_icon(bigview ? QStringLiteral(":/assets/svg/icon_big_view.svg")
                               : QStringLiteral(":/assets/svg/icon_graph_view.svg"));
}

int named_bigview_width() {
    static const int width = bold_check_width(tick_title(true));
    return width;
}

int named_graph_width() {
    static const int width = bold_check_width(tick_title(false));
    return width;
}

// A tick with either tab's icon, the wider of the two.
int narrow_tick_width() {
    static const int width =
        std::max(bold_check_width(QString(), tick_icon(true)), bold_check_width(QString(), tick_icon(false)));
    return width;
}

}  // namespace

QFont value_font() { return QFont(mono_font_family); }

int min_value_column_width() {
    static const int width = sample_advance() + value_column_padding;
    return width;
}

int min_minmax_column_width() {
    static const int width = sample_advance() + minmax_column_padding;
    return width;
}

int& flexible_column_width() {
    static int width = max_flexible_column_width;
    return width;
}

// A refresh raises this at once when a reading needs more room; lowering waits for the panel's
// shrink timer and stops at the floor.
int& value_column_width() {
    static int width = min_value_column_width();
    return width;
}

int& minmax_column_width() {
    static int width = min_minmax_column_width();
    return width;
}

int& id_column_width() {
    static int width = min_id_column_width;
    return width;
}

// The 6 pixels must match those taken off wherever ids are cut: a 120 pixel column holds 114
// pixels of text.
int id_text_width(const QString& id) {
    // A QLabel draws with the application font; a few pixels keep the last character clear.
    return QFontMetrics(QApplication::font("QLabel")).horizontalAdvance(id) + 6;
}

QString id_cell_text(const QString& id, int width) {
    if (id_text_width(id) <= width) return id;
    const id_cuts& cuts = id_cell_cuts();
    // The stored cuts were made for one width and for all wide ids together, so they serve no
    // other width.
    if (cuts.cut_width == width) {
        const auto found = cuts.texts.constFind(id);
        if (found != cuts.texts.cend()) return found.value();
    }
    // Cut alone, without regard to similar ids; the full id is the fallback.
    return cut_ids_to_width({id}, QFontMetrics(QApplication::font("QLabel")), width - 6).value(id, id);
}

id_cuts& id_cell_cuts() {
    static id_cuts cuts;
    return cuts;
}

int unit_column_width() {
    static const int width = [] {
        const std::unique_ptr<QComboBox> probe(make_unit_combo(QString(), nullptr));
        return std::max(80, unit_combo_fitting_width(probe.get()));
    }();
    return width;
}

int bigview_column_width() { return tick_columns_narrow() ? narrow_tick_width() : named_bigview_width(); }

int graph_column_width() { return tick_columns_narrow() ? narrow_tick_width() : named_graph_width(); }

bool& tick_columns_narrow() {
    static bool narrow = false;
    return narrow;
}

// Uses the measured widths, not bigview_column_width(), so the answer is the same whether or not
// the columns are narrow now. With names of 90 and 70 and a narrow tick of 40 it is 50 + 30 = 80.
int tick_columns_give() {
    return std::max(0, named_bigview_width() - narrow_tick_width()) +
           std::max(0, named_graph_width() - narrow_tick_width());
}

// Must run again on each header after tick_columns_narrow() flips.
void fit_tick_header(QCheckBox* header, bool bigview) {
    const bool narrow = tick_columns_narrow();
    header->setText(narrow ? QString() : tick_title(bigview));
    header->setIcon(narrow ? tick_icon(bigview) : QIcon());
    header->setToolTip(narrow ? QObject::tr("%1: select/deselect all").arg(tick_title(bigview))
                              : QObject::tr("Select/deselect all"));
    header->setFixedWidth(bigview ? bigview_column_width() : graph_column_width());
}

int action_column_width() {
    static const int width = [] {
        int w = 0;
        for (const QString& text : {QObject::tr("Calibrate"), QObject::tr("Gas calibrate"), QObject::tr("Delete")}) {
            QPushButton button(text);
            w = std::max(w, button.sizeHint().width());
        }
        return w;
    }();
    return width;
}

// If the minimum were 150, the least 80 and alias_give 60, a spare of 120 would give 150, 50 would
// give 110 and -10 would give 80.
int flexible_width_for_spare(int spare) {
    if (spare >= min_flexible_column_width) return std::min(spare, max_flexible_column_width);
    // The alias column gives way first, then the description.
    return std::clamp(spare + alias_give, least_flexible_column_width, min_flexible_column_width);
}

QLabel* make_header_label(const QString& title, Qt::Alignment alignment) {
    auto* label = new QLabel(QStringLiteral("<b>%1</b>").arg(title));
    label->setObjectName(QStringLiteral("source_head"));
    label->setAlignment(alignment);
    return label;
}

void fit_header_label(QLabel* label, const QString& title, int width) {
    label->setFixedWidth(width);
    QFont bold = label->font();
    bold.setWeight(QFont::Bold);
    // Elided before escaping, so an entity such as &amp; is never cut in half.
    const QString shown = QFontMetrics(bold).elidedText(title, Qt::ElideRight, width);
    label->setText(QStringLiteral("<b>%1</b>").arg(shown.toHtmlEscaped()));
    label->setToolTip(shown == title ? QString() : title);
    label->setAccessibleName(shown == title ? QString() : title);
}

}  // namespace sorvik::view::ui
