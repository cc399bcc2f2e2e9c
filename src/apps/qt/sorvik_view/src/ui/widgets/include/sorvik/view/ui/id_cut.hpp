#pragma once
// The one rule by which every view cuts a channel id that is too long for its place.
// An id is cut in its middle, so that its start and its end with the channel number
// stay. Ids that share their start and their end (serials of one maker and model with
// a running part inside) would read alike that way: such an id keeps its start, the
// part where it differs from the ids most like it, and its end.

#include <QHash>
#include <QString>
#include <QStringList>

class QFontMetrics;

namespace sorvik::view::ui {

// Ids beside a description are cut to at most this many characters, so that the
// description keeps its room.
inline constexpr int max_id_chars_beside_text = 20;

// The first, the last, or from `start` the next n units of a text, fewer where
// the cut would fall inside a character as the user sees it (a pair of UTF-16
// units, a letter and its marks): no character is split.
QString whole_left(const QString& text, qsizetype n);
QString whole_right(const QString& text, qsizetype n);
QString whole_mid(const QString& text, qsizetype start, qsizetype n);

// Every cut below keeps whole characters, so a cut text may be a little shorter.
// The start of a text, cut to at most max_chars characters with an ellipsis.
QString cut_end(const QString& text, int max_chars);
// A text cut in its middle to at most max_chars characters.
QString cut_middle(const QString& text, int max_chars);
// An id cut to at most max_chars characters. Without a place of its own (at < 0), in
// its middle; else keeping its start, the part from `at` on and its end.
QString cut_id(const QString& id, int max_chars, int at);
// For ids that read alike when cut in their middle to max_chars, the place in each
// where it differs from the one most like it; ids that read apart get none.
QHash<QString, int> distinct_places(QStringList ids, int max_chars);
// The same rule for a place measured in pixels: each id that is wider than width in
// metrics, cut so that it fits, mapped to its cut text. Ids that fit are not in it.
QHash<QString, QString> cut_ids_to_width(const QStringList& ids, const QFontMetrics& metrics, int width);

}  // namespace sorvik::view::ui
