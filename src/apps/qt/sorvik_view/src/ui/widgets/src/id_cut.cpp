/*
 * Shortens ids too long to show, by character count or by pixel width, with an ellipsis where text
 * is left out. Ids are first cut in the middle; those whose cuts read alike are sorted and
 * compared with their neighbours to find where they differ. distinct_places returns that place in
 * the form cut_id takes, while cut_ids_to_width also makes the new cut. Lengths count UTF-16
 * units, and a cut can come out shorter than its limit so as not to split a grapheme.
 */
#include "sorvik/view/ui/id_cut.hpp"

#include <algorithm>
#include <functional>

#include <QFontMetrics>
#include <QTextBoundaryFinder>

#include "sorvik/view/core/text_cut.hpp"

namespace sorvik::view::ui {

namespace {

const QChar ellipsis(0x2026);

// Length of the common start of two texts.
int common_start(const QString& a, const QString& b) {
    const qsizetype n = std::min(a.size(), b.size());
    qsizetype i = 0;
    while (i < n && a[i] == b[i]) ++i;
    return static_cast<int>(i);
}

// The most characters, up to the id's own, whose cut still fits; at least 1.
int fitting_chars(const QString& id, const std::function<QString(int)>& cut, const QFontMetrics& metrics, int width) {
    int low = 1;
    int high = static_cast<int>(id.size());
    while (low < high) {
        // Rounded up so that low = mid always moves on: with low 4 and high 5, rounding down would
        // give 4 again and never end.
        const int mid = (low + high + 1) / 2;
        if (metrics.horizontalAdvance(cut(mid)) <= width) {
            low = mid;
        } else {
            high = mid - 1;
        }
    }
    return low;
}

}  // namespace

QString whole_left(const QString& text, qsizetype n) { return core::whole_left(text, n); }

QString whole_right(const QString& text, qsizetype n) {
    if (n >= text.size()) return text;
    if (n <= 0) return QString();
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    qsizetype from = text.size() - n;
    graphemes.setPosition(from);
    // A start inside a grapheme moves forward to the next boundary, so the result can have fewer
    // than n units.
    if (!graphemes.isAtBoundary()) {
        const qsizetype next = graphemes.toNextBoundary();
        from = next < 0 ? text.size() : next;
    }
    return text.mid(from);
}

// Both ends move inward, the start forward and the end back, so a range within a single grapheme
// gives an empty string.
QString whole_mid(const QString& text, qsizetype start, qsizetype n) {
    start = std::clamp<qsizetype>(start, 0, text.size());
    qsizetype end = std::clamp<qsizetype>(start + std::max<qsizetype>(n, 0), start, text.size());
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    graphemes.setPosition(start);
    if (!graphemes.isAtBoundary()) {
        const qsizetype next = graphemes.toNextBoundary();
        start = next < 0 ? text.size() : next;
    }
    graphemes.setPosition(end);
    if (!graphemes.isAtBoundary()) end = std::max<qsizetype>(graphemes.toPreviousBoundary(), 0);
    return end > start ? text.mid(start, end - start) : QString();
}

QString cut_end(const QString& text, int max_chars) { return core::cut_end(text, max_chars); }

QString cut_middle(const QString& text, int max_chars) {
    if (text.size() <= max_chars) return text;
    if (max_chars <= 1) return cut_end(text, max_chars);
    const int head = (max_chars - 1) / 2;
    const int tail = max_chars - 1 - head;
    return whole_left(text, head) + ellipsis + whole_right(text, tail);
}

QString cut_id(const QString& id, int max_chars, int at) {
    if (id.size() <= max_chars) return id;
    constexpr int min_window_chars = 10;  // head, window and tail of a few characters each
    if (at < 0 || max_chars < min_window_chars) return cut_middle(id, max_chars);
    // For max_chars 20 the tail is 6, the head 3 and the window 9, which leaves 2 for the
    // ellipses.
    const int tail = (max_chars - 2) / 3;
    const int head = (max_chars - 2) / 5;
    const int window = max_chars - 2 - head - tail;
    // Keeps the window from running into the tail: with those sizes and an id of 30 characters it
    // starts at 15 at the latest.
    const int start = std::min(at, static_cast<int>(id.size()) - tail - window);
    // Up to here the first ellipsis would replace one character at most, so the head runs on to
    // where the window could end: 13 for a limit of 20.
    if (start <= head + 1) {
        // The part that differs is near the start: one cut, after it.
        return whole_left(id, max_chars - 1 - tail) + ellipsis + whole_right(id, tail);
    }
    return whole_left(id, head) + ellipsis + whole_mid(id, start, window) + ellipsis + whole_right(id, tail);
}

QHash<QString, int> distinct_places(QStringList ids, int max_chars) {
    QHash<QString, int> places;
    QHash<QString, QStringList> by_cut;
    for (const QString& id : std::as_const(ids)) {
        if (id.size() > max_chars) by_cut[cut_middle(id, max_chars)].append(id);
    }
    for (auto it = by_cut.begin(); it != by_cut.end(); ++it) {
        QStringList& alike = it.value();
        if (alike.size() < 2) continue;
        // Sorted, each id is most like one of its neighbours.
        alike.sort();
        for (qsizetype i = 0; i < alike.size(); ++i) {
            int at = 0;
            // The longer common start counts: "ab34" between "ab12" and "ac56" gets 2, not 1, as
            // only from there does it differ from both.
            if (i > 0) at = std::max(at, common_start(alike[i], alike[i - 1]));
            if (i + 1 < alike.size()) at = std::max(at, common_start(alike[i], alike[i + 1]));
            places.insert(alike[i], at);
        }
    }
    return places;
}

QHash<QString, QString> cut_ids_to_width(const QStringList& ids, const QFontMetrics& metrics, int width) {
    // First as distinct_places does with characters: each cut in its middle as far as
    // needed; those that then read alike keep the part where they differ.
    QHash<QString, QString> cuts;
    QHash<QString, QStringList> by_cut;
    for (const QString& id : ids) {
        // An id that fits gets no entry in the result. A repeated one is skipped, or it would be
        // grouped with itself as if two ids read alike.
        if (metrics.horizontalAdvance(id) <= width || cuts.contains(id)) continue;
        const auto middle = [&id](int n) { return cut_middle(id, n); };
        const QString text = cut_middle(id, fitting_chars(id, middle, metrics, width));
        cuts.insert(id, text);
        by_cut[text].append(id);
    }
    for (auto it = by_cut.begin(); it != by_cut.end(); ++it) {
        QStringList& alike = it.value();
        if (alike.size() < 2) continue;
        alike.sort();
        for (qsizetype i = 0; i < alike.size(); ++i) {
            const QString& id = alike[i];
            int at = 0;
            if (i > 0) at = std::max(at, common_start(id, alike[i - 1]));
            if (i + 1 < alike.size()) at = std::max(at, common_start(id, alike[i + 1]));
            const auto placed = [&id, at](int n) { return cut_id(id, n, at); };
            // Replaces the middle cut. The fit is searched again, since as many characters taken
            // from other places can have another width.
            cuts.insert(id, cut_id(id, fitting_chars(id, placed, metrics, width), at));
        }
    }
    return cuts;
}

}  // namespace sorvik::view::ui
