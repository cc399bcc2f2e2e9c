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
//   R <seq> <k>, then k lines "<kind> <value> <text>"   a batch's results
//   K <seq> <kind> <text>                 a check's result (text: the error's message)
//   X <why> <index> <bytes>               its last line before it ends itself:
//                                         why is "memory" or "slow", index the
//                                         definition (-1 for a check)

#include <limits>

#include <QByteArray>
#include <QString>

namespace sorvik::view::core::math_wire {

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
