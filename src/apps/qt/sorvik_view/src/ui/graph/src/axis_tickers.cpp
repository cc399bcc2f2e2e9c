/*
 * Decides where axis ticks go and what their labels say, for logarithmic, plain numeric and time
 * axes. The free functions do the arithmetic on bare bounds, and the ticker classes plug the
 * results into QCustomPlot's virtual hooks. On a log axis the labelled ticks are chosen first,
 * because the minor ticks are then whatever multiples remain between them. Labels are first
 * written by the locale or the base class, and then any exponent is rewritten as a raised power of
 * ten. The time ticker picks its date format before handing over to the base class, and takes over
 * the step only for short ranges.
 */
#include "sorvik/view/ui/graph/axis_tickers.hpp"

#include <QDate>
#include <QDateTime>
#include <QLocale>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace sorvik::view::ui::graph {

namespace {

const QString time_format = QStringLiteral("hh:mm:ss.zzz\nddd dd/MM");
const QString time_format_with_year = QStringLiteral("hh:mm:ss.zzz\nddd dd/MM/yyyy");

}  // namespace

// Collects 2 to 9 times each power of ten strictly between the bounds: 5 to 200 gives 6 to 9 and
// 20 to 90, without 200 itself. The powers themselves are left out.
QVector<double> decade_minor_ticks(double lo, double hi) {
    QVector<double> ticks;
    // Written as negations so that NaN bounds are refused as well.
    if (!(lo > 0.0) || !(hi > lo)) {
        return ticks;
    }
    const int p0 = static_cast<int>(std::floor(std::log10(lo)));
    const int p1 = static_cast<int>(std::ceil(std::log10(hi)));
    // Beyond eight decades there are no minor ticks, which holds the result to about 64 values.
    if (p1 - p0 > 8) {
        return ticks;
    }
    for (int p = p0; p <= p1; ++p) {
        const double b = std::pow(10.0, p);
        for (int m = 2; m <= 9; ++m) {
            const double v = m * b;
            if (lo < v && v < hi) {
                ticks.append(v);
            }
        }
    }
    return ticks;
}

// Turns "2.5e-05" into 2.5×10⁻⁵. Text that does not have the form digit, exponent sign, digits
// comes back unchanged. With `powers_alone`, "1e+06" becomes 10⁶ rather than 1×10⁶.
QString power_label(const QString& text, const QString& exponential, bool powers_alone) {
    const qsizetype e = exponential.isEmpty() ? -1 : text.indexOf(exponential, 0, Qt::CaseInsensitive);
    // The digit in front tells an exponent from a letter that merely occurs in a word; a missing
    // or leading match fails here too.
    if (e <= 0 || !text.at(e - 1).isDigit()) {
        return text;
    }
    QString power = text.mid(e + exponential.size());
    bool negative = false;
    if (power.startsWith(QLatin1Char('+')) || power.startsWith(QLatin1Char('-'))) {
        negative = power.startsWith(QLatin1Char('-'));
        power.remove(0, 1);
    }
    if (power.isEmpty()) {
        return text;
    }
    // Drops the padding of "06" but keeps a lone "0".
    while (power.size() > 1 && power.startsWith(QLatin1Char('0'))) {
        power.remove(0, 1);
    }
    static const char16_t superscript_digits[] = {u'\u2070', u'\u00b9', u'\u00b2', u'\u00b3', u'\u2074',
                                                  u'\u2075', u'\u2076', u'\u2077', u'\u2078', u'\u2079'};
    QString raised = negative ? QString(QChar(u'\u207b')) : QString();
    for (const QChar c : std::as_const(power)) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return text;
        }
        raised += QChar(superscript_digits[c.unicode() - u'0']);
    }
    const QString base = text.left(e);
    const QString ten = QStringLiteral("10") + raised;
    return powers_alone && base == QLatin1String("1") ? ten : base + QChar(u'\u00d7') + ten;
}

// Tries ever sparser sets of multiples until at most ten ticks fit. For 1 to 100 the full set
// gives 19, so 1, 2 and 5 are tried and give 7. An empty result means the bounds cannot be shown
// on a log scale.
QVector<double> log_major_ticks(double lo, double hi) {
    QVector<double> ticks;
    if (!(lo > 0.0) || !(hi > lo) || !std::isfinite(hi)) {
        return ticks;
    }
    // A hair of slack so bounds that are exact ticks stay in.
    const double a = lo * (1.0 - 1e-9);
    const double b = hi * (1.0 + 1e-9);
    const int p0 = static_cast<int>(std::floor(std::log10(lo)));
    const int p1 = static_cast<int>(std::ceil(std::log10(hi)));
    constexpr int max_labels = 10;
    // Densest first: every multiple 1..9, then 1, 2 and 5, then powers of ten.
    const int mult_sets[3][10] = {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 5}, {1}};
    for (const auto& set : mult_sets) {
        ticks.clear();
        for (int p = p0; p <= p1; ++p) {
            for (const int m : set) {
                // The sets are shorter than their arrays, so the zero fill marks where each one
                // ends.
                if (m == 0) {
                    break;
                }
                // 3 x 10^-1 as 3 / 10 keeps the tick exact where it can be.
                const double v = p >= 0 ? m * std::pow(10.0, p) : m / std::pow(10.0, -p);
                if (v >= a && v <= b) {
                    ticks.append(v);
                }
            }
        }
        if (ticks.size() <= max_labels) {
            if (ticks.size() >= 3) {
                return ticks;
            }
            break;  // too narrow for multiples: linear steps below
        }
        // A zero in second place identifies the last set, the bare powers of ten.
        if (set[1] == 0) {
            // Powers of ten only and still too many: keep every k-th decade.
            const int k = static_cast<int>((ticks.size() + max_labels - 1) / max_labels);
            QVector<double> kept;
            for (const double v : ticks) {
                const int p = static_cast<int>(std::lround(std::log10(v)));
                if (p % k == 0) {
                    kept.append(v);
                }
            }
            return kept;
        }
    }
    // Too narrow for that: linear steps of a readable size, at most a third
    // of the range (each step choice is at most twice the next smaller one).
    const double raw = (hi - lo) / 6.0;
    const double mag = std::pow(10.0, std::floor(std::log10(raw)));
    // Used when none of the factors reaches `raw`. For 100 to 150, `raw` is 8.33 and `mag` is 1,
    // so the step is 10 and six ticks result.
    double step = 10.0 * mag;
    for (const double f : {1.0, 2.0, 2.5, 5.0}) {
        if (f * mag >= raw) {
            step = f * mag;
            break;
        }
    }
    ticks.clear();
    // Each tick is a whole multiple of the step, so rounding errors do not add up along the axis;
    // the slack keeps bounds that are ticks themselves.
    for (auto k = static_cast<std::int64_t>(std::ceil(lo / step - 1e-9)); k * step <= hi + step * 1e-9; ++k) {
        ticks.append(static_cast<double>(k) * step);
    }
    return ticks;
}

QVector<double> log_minor_ticks(double lo, double hi, const QVector<double>& major) {
    QVector<double> out;
    for (const double v : decade_minor_ticks(lo, hi)) {
        // Compared with a relative tolerance, since the two lists compute a value differently: 3 *
        // 0.1 and 3 / 10 differ in the last bit.
        const bool labelled =
            std::any_of(major.begin(), major.end(), [v](double m) { return std::abs(m - v) <= 1e-9 * v; });
        if (!labelled) {
            out.append(v);
        }
    }
    return out;
}

decade_log_ticker::decade_log_ticker() { setLogBase(10.0); }

void decade_log_ticker::generate(const QCPRange& range, const QLocale& locale, QChar format_char, int precision,
                                 QVector<double>& ticks, QVector<double>* sub_ticks, QVector<QString>* tick_labels) {
    ticks = graph::log_major_ticks(range.lower, range.upper);
    // Bounds that are not positive and ascending get the base class's ticks and labels.
    if (ticks.isEmpty()) {
        QCPAxisTickerLog::generate(range, locale, format_char, precision, ticks, sub_ticks, tick_labels);
        return;
    }
    if (sub_ticks) {
        *sub_ticks = graph::log_minor_ticks(range.lower, range.upper, ticks);
    }
    if (tick_labels) {
        tick_labels->clear();
        for (const double t : std::as_const(ticks)) {
            tick_labels->append(graph::power_label(locale.toString(t, 'g', 6), locale.exponential(), true));
        }
    }
}

QString decade_log_ticker::getTickLabel(double tick, const QLocale& locale, QChar format_char, int precision) {
    return graph::power_label(QCPAxisTickerLog::getTickLabel(tick, locale, format_char, precision),
                              locale.exponential(), true);
}

// Keeps the factor 1, so 1×10⁶ matches neighbours such as 2×10⁶.
QString power_label_ticker::getTickLabel(double tick, const QLocale& locale, QChar format_char, int precision) {
    return graph::power_label(QCPAxisTicker::getTickLabel(tick, locale, format_char, precision), locale.exponential(),
                              false);
}

time_ticker::time_ticker() {
    setDateTimeSpec(Qt::LocalTime);
    setDateTimeFormat(time_format);
    setTickCount(7);
}

void time_ticker::generate(const QCPRange& range, const QLocale& locale, QChar format_char, int precision,
                           QVector<double>& ticks, QVector<double>* sub_ticks, QVector<QString>* tick_labels) {
    // Must come before the base call, which writes the labels with this format.
    setDateTimeFormat(needs_year(range) ? time_format_with_year : time_format);
    QCPAxisTickerDateTime::generate(range, locale, format_char, precision, ticks, sub_ticks, tick_labels);
}

// The year is shown when the range crosses a new year or lies outside the current one. Range
// bounds are in seconds.
bool time_ticker::needs_year(const QCPRange& range) {
    const int lo = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(range.lower * 1000.0)).date().year();
    const int hi = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(range.upper * 1000.0)).date().year();
    return lo != hi || lo != QDate::currentDate().year();
}

double time_ticker::getTickStep(const QCPRange& range) {
    const double raw = range.size() / (static_cast<double>(mTickCount) + 1e-10);  // seconds
    // NaN also goes to the base class; in the loop below it would never satisfy the comparison.
    if (!(raw < 0.5)) {
        return QCPAxisTickerDateTime::getTickStep(range);
    }
    // The strategy outlives a call, so one left by a wider range would still align these ticks to
    // days or months.
    mDateStrategy = dsNone;
    // Steps run 1, 2, 5 per decade from one millisecond, the finest the label shows. A range of 2
    // s over 7 ticks asks for 0.286 s and gets 0.5 s.
    for (double step = 0.001;; step *= 10.0) {
        for (const double f : {1.0, 2.0, 5.0}) {
            if (f * step >= raw) {
                return f * step;
            }
        }
    }
}

}  // namespace sorvik::view::ui::graph
