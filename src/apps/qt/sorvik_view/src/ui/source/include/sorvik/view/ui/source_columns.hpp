#pragma once
// Column widths shared by every source card and the math card, so that their
// columns line up without a layout pass across cards; the source panel widens
// and narrows the value columns and the flexible (description) column.

#include <QFont>
#include <QHash>
#include <QStringList>
#include <QString>

class QCheckBox;
class QLabel;

namespace sorvik::view::ui {

// The monospaced font of live values, aliases and every value-column measurement.
QFont value_font();

// Width of the description column, kept within 90..200 by the panel.
int& flexible_column_width();
// Widths of the Current column and of the Min./Max. columns.
int& value_column_width();
int& minmax_column_width();

// Room beside the widest value of the Current and the Min./Max. columns, so that
// neighbouring values never touch.
inline constexpr int value_column_padding = 12;
inline constexpr int minmax_column_padding = 8;
// Advance of "-9999.999" in the value font plus the column's padding.
int min_value_column_width();
int min_minmax_column_width();

// Width of the Source ID column: fits the widest id shown, kept within
// min_id_column_width..max_id_column_width by the panel.
int& id_column_width();
// The width a channel id needs in an id cell (label font, small margin).
int id_text_width(const QString& id);
// An id as shown in a cell of the given width: whole when it fits, else cut by the
// shared id rule (the channel number at its end stays readable; ids in id_cell_cuts
// keep the part where they differ from ids like them).
QString id_cell_text(const QString& id, int width);
// Ids of the tab that are wider than any id column, with their cut texts for a cell
// of cut_width, kept by the panel so that ids alike stay apart across cards.
struct id_cuts {
    QStringList ids;
    int cut_width = 0;
    QHash<QString, QString> texts;
};
id_cuts& id_cell_cuts();

// Width of the Unit column: a unit list with its drop-down arrow shows each unit
// whole ("arb.unit" included), and never less than 80.
int unit_column_width();
// Widths of the Big View and Graph columns as they are now (see tick_columns_narrow).
int bigview_column_width();
int graph_column_width();
int action_column_width();

// Where even the alias and description columns at their floors leave too little
// room (values wider than usual, more digits), the Big View and Graph columns
// narrow to a tick: their header boxes show the tab's icon in place of its name,
// the name in the tooltip and for a screen reader.
bool& tick_columns_narrow();
// How much narrower the two columns are together when narrow.
int tick_columns_give();
// Gives a header box of the Big View (or Graph) column its look: named, or the
// icon alone where the columns are narrow.
void fit_tick_header(QCheckBox* header, bool bigview);

inline constexpr int min_flexible_column_width = 90;
inline constexpr int max_flexible_column_width = 200;

// Where the view is too narrow for every column at its usual least width (a
// screen 1024 logical pixels wide), the alias column gives way from its usual
// least width to its own floor, then the description column from
// min_flexible_column_width to its floor; both show their whole text in the
// tooltip. The Source ID, value, unit, tick and action columns never give way.
inline constexpr int alias_column_width = 140;
inline constexpr int least_alias_column_width = 56;
inline constexpr int least_flexible_column_width = 56;
// How much narrower the alias column may get than its usual least width.
inline constexpr int alias_give = alias_column_width - least_alias_column_width;
// The description column's width when `spare` pixels are left beside every
// other column at its usual least width (the alias at alias_column_width).
int flexible_width_for_spare(int spare);

// Room between two columns of a card's table.
inline constexpr int column_spacing = 4;
inline constexpr int min_id_column_width = 80;
inline constexpr int max_id_column_width = 260;

// A bold header cell ("source_head") with the given alignment; parentless.
QLabel* make_header_label(const QString& title, Qt::Alignment alignment);
// Gives a header cell the fixed width, its title cut with an ellipsis where it does
// not fit, then whole in the tooltip and the accessible name.
void fit_header_label(QLabel* label, const QString& title, int width);

}  // namespace sorvik::view::ui
