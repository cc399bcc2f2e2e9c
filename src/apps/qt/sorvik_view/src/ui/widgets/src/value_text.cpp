/*
 * Formats what a value display shows: the number itself, the tooltip giving the time of its last
 * reading, and tooltip text that must appear literally even when it looks like markup.
 */
#include "sorvik/view/ui/value_text.hpp"

#include <algorithm>
#include <cmath>

#include <QCoreApplication>
#include <QTextDocument>

namespace sorvik::view::ui {

QString value_text(double value, int digits) {
    digits = std::clamp(digits, 0, 15);
    if (std::isfinite(value) && std::abs(value) >= 1e9) {
        const QString fixed = QString::number(value, 'f', digits);
        // Takes off the decimals and their point: 1234567890.50 with 2 digits is 13 characters, so
        // 13 - 2 - 1 = 10. A minus sign counts as well.
        const qsizetype integer_chars = digits > 0 ? fixed.size() - digits - 1 : fixed.size();
        if (integer_chars > max_value_integer_chars) return QString::number(value, 'e', std::min(digits, 6));
        return fixed;
    }
    return QString::number(value, 'f', digits);
}

QString stale_value_tooltip(const QDateTime& reading_time) {
    const QString when = reading_time.isValid()
                             ? reading_time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                             : QCoreApplication::translate("sorvik::view::ui", "unknown");
    return QCoreApplication::translate("sorvik::view::ui", "Not current: last reading at %1").arg(when);
}

QString plain_tooltip(const QString& text) {
    // Escaping keeps tags visible as typed, and the pre style keeps line breaks that HTML would
    // fold.
    if (!Qt::mightBeRichText(text)) return text;
    return QStringLiteral("<p style='white-space:pre'>%1</p>").arg(text.toHtmlEscaped());
}

}  // namespace sorvik::view::ui
