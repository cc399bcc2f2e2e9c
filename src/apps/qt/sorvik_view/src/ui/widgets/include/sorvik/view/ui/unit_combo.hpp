#pragma once
// The unit lists of channel rows: every unit the program knows, grouped under
// channel kinds, and the rule that maps any unit text onto a listed symbol.

#include <cstdint>

#include <QList>
#include <QString>

class QComboBox;
class QWidget;

namespace sorvik::view::ui {

struct channel_kind {
    QString name;               // English kind name
    QList<std::uint8_t> units;  // unit codes, in list order
};

// The eleven kinds, built once on first use from any thread.
const QList<channel_kind>& channel_kinds();

// The translated text of a kind name; any other text comes back unchanged.
QString kind_display_name(const QString& name);

// The listed symbol for a unit text ("kpa", "kilopascal" -> "kPa"); "arb.unit"
// for a text that is not recognised or whose unit is in no kind.
QString canonical_unit_symbol(const QString& unit);

// A new list of all kinds (bold heading rows that cannot be chosen) and their
// units; the row whose symbol equals current_unit exactly is selected.
QComboBox* make_unit_combo(const QString& current_unit, QWidget* parent);

// The width a unit list needs to show each of its units whole when chosen, with
// its frame and drop-down arrow, in its own font and style.
int unit_combo_fitting_width(QComboBox* combo);

// Remembers the channel's unit in stored_unit and selects its canonical row;
// an empty unit leaves the list without a current row.
void select_unit(QComboBox* combo, QString& stored_unit, const QString& unit);

}  // namespace sorvik::view::ui
