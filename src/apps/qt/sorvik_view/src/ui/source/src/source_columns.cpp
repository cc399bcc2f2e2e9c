#include "sorvik/view/ui/source_columns.hpp"

#include <algorithm>
#include <memory>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QObject>
#include <QPushButton>

#include "sorvik/view/ui/fonts.hpp"
#include "sorvik/view/ui/id_cut.hpp"
#include "sorvik/view/ui/unit_combo.hpp"

namespace sorvik::view::ui {

namespace {

int sample_advance() {
    static const int advance = QFontMetrics(value_font()).horizontalAdvance(QStringLiteral("-9999.999"));
    return advance;
}

int bold_check_width(const QString& text) {
    QCheckBox box(text);
    QFont font = box.font();
    font.setWeight(QFont::Bold);
    box.setFont(font);
    return box.sizeHint().width();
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

int id_text_width(const QString& id) {
    // A QLabel draws with the application font; a few pixels keep the last character clear.
    return QFontMetrics(QApplication::font("QLabel")).horizontalAdvance(id) + 6;
}

QString id_cell_text(const QString& id, int width) {
    if (id_text_width(id) <= width) return id;
    const id_cuts& cuts = id_cell_cuts();
    if (cuts.cut_width == width) {
        const auto found = cuts.texts.constFind(id);
        if (found != cuts.texts.cend()) return found.value();
    }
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

int bigview_column_width() {
    static const int width = bold_check_width(QObject::tr("Big View"));
    return width;
}

int graph_column_width() {
    static const int width = bold_check_width(QObject::tr("Graph"));
    return width;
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
    const QString shown = QFontMetrics(bold).elidedText(title, Qt::ElideRight, width);
    label->setText(QStringLiteral("<b>%1</b>").arg(shown.toHtmlEscaped()));
    label->setToolTip(shown == title ? QString() : title);
    label->setAccessibleName(shown == title ? QString() : title);
}

}  // namespace sorvik::view::ui
