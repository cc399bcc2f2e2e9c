#pragma once
// How the program cuts a text that came from outside it (a file, a frame, a
// USB reply, a configuration value) where a message or a log line quotes it:
// such a text can be as long as its source allows, and a message needs only
// enough of it to be known by. Every view and every log line cuts the same
// way, with the same mark (an ellipsis) where it cut; the text itself stays
// whole where it lies.

#include <string>

#include <QString>

namespace sorvik::view::core {

// The most characters a message quotes of a text from outside.
inline constexpr int quoted_chars = 80;

// The first n UTF-16 units of text, fewer where the cut would fall inside a
// character as the user sees it (a pair of units, a letter and its marks).
QString whole_left(const QString& text, qsizetype n);

// The start of text cut to at most max_chars units, whole characters only,
// ending with an ellipsis where it was cut.
QString cut_end(const QString& text, int max_chars);

// text as a message quotes it: cut to quoted_chars.
inline QString cut_quote(const QString& text) { return cut_end(text, quoted_chars); }

// text as a log line quotes it: cut as a message cuts it, in UTF-8, with each
// control character escaped so that the quote stays on its line.
std::string log_quote(const QString& text);

}  // namespace sorvik::view::core
