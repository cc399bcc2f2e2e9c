#pragma once
// The math worker's request/reply lines (standard input and output), one
// message per line, UTF-8. Text fields are escaped so that a line stays a line.
//
// To the worker:
//   L <limit ms> <idle limit ms>          limits of each evaluation
//   D <n>, then n lines "<inputs> <text>" the definitions, inputs named
//                                         math_evaluator::input_name(k)
//   E <seq> <k>, then k lines "<index> <value>..."
//                                         one batch: each line a definition and its inputs
//   C <seq> <text>                        one check of a text without inputs
// From the worker:
//   R <seq> <k>, then k lines "<kind> <value> <cost> <text>"
//                                         a batch's results (cost: processor
//                                         time in microseconds)
//   K <seq> <kind> <text>                 a check's result (text: the error's message)
//   X <why> <index> <bytes>               its last line before it ends itself:
//                                         why is "memory" or "slow", index the
//                                         definition (-1 for a check)
//   A                                     it is alive: written at its start and
//                                         every pulse_ms while it works on a line
//
// Every text the worker writes is cut to max_text characters first, so no
// line from it is longer than max_line bytes; the program refuses one that is.

#include <limits>

#include <QByteArray>
#include <QString>

namespace sorvik::view::core::math_wire {

// The longest text (in UTF-16 units) a reply carries: an error or a result
// shown on a card needs no more, and a script can make one of any size.
inline constexpr qsizetype max_text = 200;
// The longest line either side writes, newline included: a text of max_text
// units is at most 3 bytes a unit in UTF-8, and escaping never grows those.
inline constexpr qsizetype max_line = 4096;
static_assert(max_text * 3 + 3 + 64 < max_line);
// How often a working worker says it is alive.
inline constexpr int pulse_ms = 250;

// text cut to max_text units, never inside a surrogate pair, with an ellipsis
// where it was cut.
inline QString bounded(const QString& text) {
    if (text.size() <= max_text) {
        return text;
    }
    qsizetype n = max_text - 1;
    if (text.at(n - 1).isHighSurrogate()) {
        --n;
    }
    return text.left(n) + QChar(0x2026);
}

inline QByteArray escape(const QString& text) {
    QByteArray out;
    const QByteArray utf8 = text.toUtf8();
    out.reserve(utf8.size());
    for (const char c : utf8) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

inline QString unescape(QByteArrayView text) {
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            const char n = text[++i];
            out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
        } else {
            out += c;
        }
    }
    return QString::fromUtf8(out);
}

// Whatever the locale: "nan", "inf" and "-inf" included.
inline QByteArray number(double value) { return QByteArray::number(value, 'g', 17); }

inline double to_number(QByteArrayView text) {
    bool ok = false;
    const double value = text.toByteArray().toDouble(&ok);
    return ok ? value : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace sorvik::view::core::math_wire
