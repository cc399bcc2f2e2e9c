#pragma once
// How large the Big View's text can be: the pixel size at which every row fits
// the width and the height of the tab, the widths of the grid's columns at a
// size, and how much of a label fits the room of its column.

#include <functional>

#include <QFont>
#include <QSet>
#include <QString>
#include <QStringList>

#include "sorvik/view/ui/big_view.hpp"

class QFontMetrics;

namespace sorvik::view::ui {

// The texts whose widths decide the columns, gathered once per layout so that
// trying font sizes measures only them.
struct big_view_measured_texts {
    QStringList labels;
    int integer_chars = 0;
    int fraction_chars = 0;
    QSet<QString> units;
    QSet<QString> messages;
};

// The bold monospaced font of the rows at the given pixel size.
QFont big_view_value_font(int pixel_size);

// The height of a row whose text has the given font.
int big_view_row_height(const QFont& font);

// The widths of the five columns for the texts at the font's size.
column_widths big_view_measure_columns(const QFont& font, const big_view_measured_texts& texts);

// The largest pixel size (of those tried, from 300 down) at which the texts fit
// the available width; the smallest tried when none does.
int big_view_fit_width(QFont font, int available, const big_view_measured_texts& texts);

// The largest pixel size at which a row fits the given row height; 1 when the
// row is too low for any legible size.
int big_view_fit_height(int row_height);

// The longest of a label's cuts that fits room pixels: label_within(n) is the
// label in at most n characters, and most the most characters worth trying.
QString big_view_fit_label(const QFontMetrics& metrics, int room, int most,
                           const std::function<QString(int)>& label_within);

}  // namespace sorvik::view::ui
