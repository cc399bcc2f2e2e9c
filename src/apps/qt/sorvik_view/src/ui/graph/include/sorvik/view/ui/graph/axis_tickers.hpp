#pragma once
// The ticks and labels of the value axis: log ticks and powers of ten
// written out.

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

}  // namespace sorvik::view::ui::graph
