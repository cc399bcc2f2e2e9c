#pragma once
// The plot's axis tickers: time labels that never repeat, base-10 log ticks
// with enough labels between the decades, and powers of ten written out in
// one text; with the tick rules they follow.

#include <qcustomplot.h>

#include <QString>
#include <QVector>

namespace sorvik::view::ui::graph {

// Minor ticks of a base-10 log axis: m x 10^p (m = 2..9) strictly inside
// (lo, hi); none when the range spans more than eight decades or is not positive.
QVector<double> decade_minor_ticks(double lo, double hi);

// Labelled ticks of a base-10 log axis over [lo, hi], so a value can be read
// in any range shown: the densest of every multiple 1 to 9 of the powers of
// ten, their 1, 2 and 5 multiples, or the powers alone, that stays within
// ten labels (many decades: every k-th power). A range too narrow for three
// such ticks gets evenly stepped ones (1, 2, 2.5 or 5 x 10^k). None when the
// range is not positive.
QVector<double> log_major_ticks(double lo, double hi);

// Minor ticks of a log axis: the decade minor ticks that are not labelled.
QVector<double> log_minor_ticks(double lo, double hi, const QVector<double>& major);

// A tick label with its power of ten written out in one text: "1e+249" becomes
// "1×10²⁴⁹", "-2.5e-07" "-2.5×10⁻⁷" (and "10²⁴⁹", "10⁻⁷" for a plain power
// when powers_alone, on a log axis). One text, drawn as one: the plot's own
// two-part power labels read as another number. Other texts come back as
// they are. `exponential` is the locale's exponent sign.
QString power_label(const QString& text, const QString& exponential, bool powers_alone);

// Base-10 log ticks: decades labelled, and enough multiples between them
// that a value can be read in any range shown; minor ticks at the other
// 2..9 times every power of ten inside the range.
class decade_log_ticker : public QCPAxisTickerLog {
public:
    decade_log_ticker();

    void generate(const QCPRange& range, const QLocale& locale, QChar format_char, int precision,
                  QVector<double>& ticks, QVector<double>* sub_ticks, QVector<QString>* tick_labels) override;

protected:
    QString getTickLabel(double tick, const QLocale& locale, QChar format_char, int precision) override;
};

// Linear ticks whose labels write a power of ten out in one text (see
// graph::power_label); the axis itself is told not to split them again.
class power_label_ticker : public QCPAxisTicker {
protected:
    QString getTickLabel(double tick, const QLocale& locale, QChar format_char, int precision) override;
};

// Date-time ticks whose labels never repeat: below a second the step is a
// whole number of milliseconds (1, 2 or 5 times a power of ten), as the
// labels show no finer time, and the date gets its year when the range
// crosses into another year or lies outside this one.
class time_ticker : public QCPAxisTickerDateTime {
public:
    time_ticker();

    void generate(const QCPRange& range, const QLocale& locale, QChar format_char, int precision,
                  QVector<double>& ticks, QVector<double>* sub_ticks, QVector<QString>* tick_labels) override;

    static bool needs_year(const QCPRange& range);

protected:
    double getTickStep(const QCPRange& range) override;
};

}  // namespace sorvik::view::ui::graph
