#pragma once
// Text of a measured value for the screen, and tooltips that show outside text
// (device names, units, aliases) literally.

#include <QDateTime>
#include <QString>

namespace sorvik::view::ui {

// Fixed notation keeps at most this many characters before the decimal point
// (sign included); a larger magnitude is shown in exponent form, so one absurd
// reading cannot widen the shared value columns without bound.
inline constexpr int max_value_integer_chars = 10;

// The value with `digits` decimals, in exponent form (at most 6 decimals) when its
// integer part would be longer than max_value_integer_chars. Files keep their own format.
QString value_text(double value, int digits);

// The tooltip of a value that is no longer current: when it was read (local time).
QString stale_value_tooltip(const QDateTime& reading_time);

// A tooltip that shows `text` as written even when it looks like markup.
QString plain_tooltip(const QString& text);

}  // namespace sorvik::view::ui
