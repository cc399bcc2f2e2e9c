/*
 * Shortens text by UTF-16 units without splitting a visible character, and quotes it for logs.
 */
#include "sorvik/view/core/text_cut.hpp"

#include <algorithm>

#include <QTextBoundaryFinder>

#include <sorvik/common/string.hpp>

namespace sorvik::view::core {

QString whole_left(const QString& text, qsizetype n) {
    if (n >= text.size()) return text;
    if (n <= 0) return QString();
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    graphemes.setPosition(n);
    // A cut inside a surrogate pair or combining sequence moves back to its start, so the result
    // may be shorter than n.
    if (!graphemes.isAtBoundary()) n = std::max<qsizetype>(graphemes.toPreviousBoundary(), 0);
    return text.left(n);
}

QString cut_end(const QString& text, int max_chars) {
    if (text.size() <= max_chars) return text;
    if (max_chars <= 0) return QString();
    // One unit is kept for the ellipsis.
    return whole_left(text, max_chars - 1) + QChar(0x2026);
}

std::string log_quote(const QString& text) { return sorvik::common::string::clip(cut_quote(text).toStdString()); }

}  // namespace sorvik::view::core
