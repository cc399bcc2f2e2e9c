// The math card's values: each row's latest value as it comes, its minimum and
// maximum since the last reset, and how they are drawn at the refresh.

// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include <sorvik/common/log.hpp>
#include "sorvik/view/ui/math_card.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <QComboBox>
#include <QLabel>

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/ui/expression_editor.hpp"
#include "sorvik/view/ui/value_text.hpp"

namespace sorvik::view::ui {

namespace {

// No extreme yet. Not a finite bound: an infinite result is an extreme like any other.
constexpr double no_extreme = std::numeric_limits<double>::quiet_NaN();

bool lowers(double minimum, double value) { return std::isnan(minimum) || value < minimum; }
bool raises(double maximum, double value) { return std::isnan(maximum) || value > maximum; }

// Whether the row's latest value may enter its minimum and maximum.
bool counts_for_extremes(const math_card::math_row& row) {
    if (row.extremes_since.isNull()) return true;
    if (row.last.taken_ns != 0) return row.last.taken_ns >= row.extremes_since_ns;
    return row.last.timestamp >= row.extremes_since;
}

std::string utf8(const QString& text) { return text.toStdString(); }

}  // namespace

void math_card::on_math_channels_updated(QList<core::channel_snapshot> snap) {
    for (const auto& s : snap) {
        SORVIK_LOG_DEBUG("math_card::on_math_channels_updated: id={} valid={} magnitude={} error=\"{}\"",
                         utf8(s.channel_id), s.valid, s.value, utf8(s.error));
        const int r = row_index(s.channel_id);
        if (r >= 0) {
            // Values of another meaning (another expression, an input in
            // another unit): the extremes start afresh.
            if (s.series != rows[r].series) {
                if (rows[r].series != 0) {
                    on_reset(s.channel_id);
                }
                rows[r].series = s.series;
            }
            rows[r].last = s;
            // Every value counts for the extremes as it comes; they are drawn at the refresh.
            take_extremes(rows[r]);
            // A row that has drawn no value yet draws its first as it comes.
            if (s.valid && rows[r].built() && !rows[r].value_drawn) {
                refresh_row(rows[r]);
            }
        } else {
            SORVIK_LOG_WARNING(
                "math_card::on_math_channels_updated: no row matches snapshot id={} - value not displayed",
                utf8(s.channel_id));
        }
    }
}

void math_card::show_value(QLabel* label, double value) const {
    const int digits = config ? config->display_digits() : 3;
    label->setText(value_text(value, digits));
}

void math_card::take_extremes(math_row& row) {
    if (!row.last.valid || !counts_for_extremes(row)) return;
    if (lowers(row.min_value, row.last.value)) {
        row.min_value = row.last.value;
        row.min_changed = true;
    }
    if (raises(row.max_value, row.last.value)) {
        row.max_value = row.last.value;
        row.max_changed = true;
    }
}

void math_card::refresh_values() {
    values_drawn = true;
    for (auto& row : rows) {
        // A row whose widgets are not made yet keeps its extremes, counted as
        // its values came; it draws them once made.
        if (row.built()) refresh_row(row);
    }
}

void math_card::refresh_row(math_row& row) {
    if (row.min_changed) show_value(row.min_label, row.min_value);
    if (row.max_changed) show_value(row.max_label, row.max_value);
    row.min_changed = row.max_changed = false;
    if (row.last.valid) {
        show_value(row.current_label, row.last.value);
        row.value_drawn = true;
    } else {
        row.current_label->setText(QStringLiteral("No Data"));
    }
    // What happened to the math worker a moment ago, beside the value.
    row.editor->set_error_text(row.last.error);
    // Why there is no value, also where the value would be.
    const QString why = row.last.error;
    if (row.current_label->toolTip() != why) {
        row.current_label->setToolTip(why);
    }
    show_unit(row);
}

// The row's unit box shows the unit of its definition.
void math_card::show_unit(const math_row& row) const {
    const auto def = std::find_if(_defs.cbegin(), _defs.cend(), [&row](const auto& d) { return d.id == row.id; });
    if (def == _defs.cend() || row.unit_combo->currentData(Qt::UserRole).toString() == def->unit) {
        return;
    }
    const int k = row.unit_combo->findData(def->unit, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (k >= 0) {
        const bool blocked = row.unit_combo->blockSignals(true);
        row.unit_combo->setCurrentIndex(k);
        row.unit_combo->blockSignals(blocked);
    }
}

void math_card::on_digits_changed() {
    for (auto& row : rows) {
        if (row.built() && !std::isnan(row.min_value)) {
            show_value(row.min_label, row.min_value);
            show_value(row.max_label, row.max_value);
        }
    }
}

void math_card::on_reset(const QString& id) {
    const int r = row_index(id);
    if (r < 0) {
        return;
    }
    rows[r].min_value = no_extreme;
    rows[r].max_value = no_extreme;
    rows[r].min_changed = rows[r].max_changed = false;
    if (rows[r].built()) {
        rows[r].min_label->setText(QStringLiteral("---"));
        rows[r].max_label->setText(QStringLiteral("---"));
    }
}

}  // namespace sorvik::view::ui
