#pragma once
// One row of the Big View: what it shows of its channel (label, value or
// message, unit) and the six labels that show it in the view's grid.

#include <QDateTime>
#include <QList>
#include <QString>

#include "sorvik/view/core/records.hpp"
#include "sorvik/view/ui/big_view.hpp"

class QFont;
class QGridLayout;
class QWidget;

namespace sorvik::view::ui {

// Between an id and its description in a row's label.
extern const QString big_view_label_separator;

// A value as the rows show it, with the given number of decimals.
QString big_view_value_text(double value, int digits);

// The label of a channel without a custom alias, at most max_chars characters: its
// id, cut to id_width (see cut_id) and padded to it so that the separators line
// up, the separator, then as much of the description as fits. With too little room
// for a readable description, the id alone.
QString big_view_id_label(const QString& id, int at, const QString& description, int id_width, int max_chars);

struct big_view::cell {
    QGridLayout* layout = nullptr;
    grid_cell_label* label_widget = nullptr;
    grid_cell_label* integer_widget = nullptr;
    grid_cell_label* fraction_widget = nullptr;
    grid_cell_label* message_widget = nullptr;
    grid_cell_label* gap_widget = nullptr;
    grid_cell_label* unit_widget = nullptr;
    // The whole label (the alias, or id, separator and description) and, when the
    // row shows no custom alias, its parts, from which a shorter text is cut.
    QString label;
    QString label_id;
    // Where the id differs from others like it, kept when it is cut (see cut_id).
    int label_id_place = -1;
    QString label_description;
    bool custom_label = false;
    // The label as measured: padded, and cut to max_label_chars.
    QString shown_label;
    // The label as shown: as measured, or as much of the whole label as the room
    // of its column takes; and the room (characters, id width) it was cut for.
    QString display_label;
    int display_chars = -1;
    int display_id_width = -1;
    // The whole label padded like the others: shown as is unless it had to be cut.
    QString padded_label;
    QString tooltip;
    bool show_label = false;
    bool show_unit = true;
    int digits = 3;
    bool valid = false;
    // The value shown is the last reading of a channel that stopped reporting.
    bool stale = false;
    bool out_of_range = false;  // in its unit: the message stands under that unit
    QDateTime reading_time;
    // What the widgets show of it, so that an unchanged row costs nothing.
    bool marked = false;
    QDateTime marked_time;
    double value = 0.0;
    QString unit;
    QString error;
    core::channel_snapshot latest;
    QString serial;
    QString channel_id;
    bool is_math = false;
    bool visible = false;
    bool placed = false;
    bool showing_message = false;
    int row = -1;

    // A cell gets its labels when it is first to be shown (big_view::ensure_widgets):
    // every channel and math row has a cell, most of them never in view.
    bool has_widgets() const { return label_widget != nullptr; }
    // Makes the six labels, hidden, in the given holder, and draws the cell on them.
    void make_widgets(QWidget* holder);
    QList<grid_cell_label*> all_widgets() const;

    bool label_shown() const { return show_label && !label.isEmpty(); }
    // The row's label in at most max_chars characters.
    QString label_within(int max_chars, int id_width) const;
    // A label shorter than its whole text shows the whole text in its tooltip.
    // A stale value adds the time of its reading.
    void update_tooltips();
    QString message_text() const;

    // Puts the value's labels (integer and fraction, or the message) in the row.
    void place_value_widgets();
    void take_value_widgets();
    // Out of the grid: all six hidden.
    void hide_widgets();
    void update_texts();
    // A value that is no longer current is greyed, with the time of its reading.
    void show_currentness();
    void apply_font(const QFont& font, int fixed_height);
    void release_widgets();
};

}  // namespace sorvik::view::ui
