#include "big_view_text_fit.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <QFontMetrics>
#include <QList>

#include "sorvik/view/ui/fonts.hpp"

namespace sorvik::view::ui {

namespace {

// Room above and below the text of a row.
constexpr int row_padding = 12;

// The pixel sizes tried for the width, largest first: 300, then each 0.9 times the last.
const std::vector<int>& width_sizes() {
    static const std::vector<int> sizes = [] {
        std::vector<int> out{300};
        double x = 300.0;
        while (x > 4.0) {
            x *= 0.9;
            out.push_back(std::max(1, static_cast<int>(x)));
        }
        return out;
    }();
    return sizes;
}

}  // namespace

QFont big_view_value_font(int pixel_size) {
    QFont font(mono_font_family);
    font.setWeight(QFont::Bold);
    font.setPixelSize(std::max(1, pixel_size));
    return font;
}

int big_view_row_height(const QFont& font) { return QFontMetrics(font).height() + row_padding; }

column_widths big_view_measure_columns(const QFont& font, const big_view_measured_texts& texts) {
    const QFontMetrics metrics(font);
    int label_width = 0;
    const int blank = metrics.horizontalAdvance(QLatin1Char(' '));
    // Every label keeps a blank before the number, so that it cannot read as part of it.
    for (const QString& label : texts.labels)
        label_width = std::max(label_width, metrics.horizontalAdvance(label) + blank);
    int unit_width = 0;
    for (const QString& unit : texts.units) unit_width = std::max(unit_width, metrics.horizontalAdvance(unit));
    int message_width = 0;
    for (const QString& m : texts.messages) message_width = std::max(message_width, metrics.horizontalAdvance(m));
    column_widths w{};
    w[0] = label_width;
    w[1] = metrics.horizontalAdvance(QString(texts.integer_chars, QLatin1Char('0')));
    w[2] = texts.fraction_chars == 0
               ? 0
               : metrics.horizontalAdvance(QLatin1Char('.') + QString(texts.fraction_chars - 1, QLatin1Char('0')));
    w[3] = texts.units.isEmpty() ? 0 : 2 * blank;
    w[4] = unit_width;
    // The message spans the integer and fraction columns.
    if (message_width > w[1] + w[2]) w[2] = message_width - w[1];
    return w;
}

int big_view_fit_width(QFont font, int available, const big_view_measured_texts& texts) {
    // Wider text at a larger size: a binary search finds the largest size that
    // fits in a few measurements of every row instead of one per size tried.
    // The search measures only the labels widest at one size; widths grow alike
    // with the size, and the size found is checked against every label.
    constexpr qsizetype searched_labels = 8;
    big_view_measured_texts widest = texts;
    if (texts.labels.size() > searched_labels) {
        font.setPixelSize(100);
        const QFontMetrics metrics(font);
        QList<std::pair<int, qsizetype>> by_width;
        by_width.reserve(texts.labels.size());
        for (qsizetype i = 0; i < texts.labels.size(); ++i) {
            by_width.append({metrics.horizontalAdvance(texts.labels[i]), i});
        }
        std::partial_sort(by_width.begin(), by_width.begin() + searched_labels, by_width.end(),
                          [](const auto& a, const auto& b) { return a.first > b.first; });
        widest.labels.clear();
        for (qsizetype k = 0; k < searched_labels; ++k) widest.labels.append(texts.labels[by_width[k].second]);
    }
    const std::vector<int>& sizes = width_sizes();
    auto fits = [&](int pixel_size, const big_view_measured_texts& measured) {
        font.setPixelSize(pixel_size);
        const column_widths w = big_view_measure_columns(font, measured);
        return w[0] + w[1] + w[2] + w[3] + w[4] <= available;
    };
    std::size_t low = 0;
    std::size_t high = sizes.size() - 1;  // the last size is taken when nothing fits
    while (low < high) {
        const std::size_t mid = (low + high) / 2;
        if (fits(sizes[mid], widest)) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    while (low + 1 < sizes.size() && widest.labels.size() != texts.labels.size() && !fits(sizes[low], texts)) ++low;
    return sizes[low];
}

int big_view_fit_height(int row_height) {
    if (row_height < 13) return 1;
    double x = row_height * 0.75;
    int pixel_size = std::max(1, static_cast<int>(x));
    while (x > 4.0) {
        if (big_view_row_height(big_view_value_font(pixel_size)) <= row_height) break;
        x *= 0.9;
        pixel_size = std::max(1, static_cast<int>(x));
    }
    return pixel_size;
}

QString big_view_fit_label(const QFontMetrics& metrics, int room, int most,
                           const std::function<QString(int)>& label_within) {
    // The most characters that fit (wide glyphs take more than one place).
    int fits = 0;
    int over = most + 1;
    const QString whole = label_within(over - 1);
    if (metrics.horizontalAdvance(whole) <= room) return whole;
    while (over - fits > 1) {
        const int mid = (fits + over) / 2;
        if (metrics.horizontalAdvance(label_within(mid)) <= room) {
            fits = mid;
        } else {
            over = mid;
        }
    }
    return label_within(fits);
}

}  // namespace sorvik::view::ui
