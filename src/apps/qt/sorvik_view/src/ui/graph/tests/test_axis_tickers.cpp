/*
 * Checks how the graph's axes choose and word their ticks, first through the free functions and
 * then through a live panel. The function tests feed value ranges to the decade, log-major and
 * log-minor tick generators and short texts to the power label formatter, and compare the results
 * with tables. The panel tests set a range or feed readings, then read the labels from the plot's
 * axis or its ticker. Those that read labels from an axis replot first, because a new range
 * reaches the tick labels only then.
 */
#include "graph_panel_fixture.hpp"
#include "sorvik/view/ui/graph/axis_tickers.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace g = sorvik::view::ui::graph;

namespace {

// NaN makes ordered comparisons false, so a range check written only as lo >= hi would let it
// through; the table below needs a row for it.
constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// Minor ticks are the multiples 2 to 9 of each power of ten strictly inside the range. From 1 to
// 1000 that makes 3 decades of 8, so 24.
TEST(graph_decade_ticks, table) {
    struct row {
        double lo, hi;
        std::vector<double> want;  // empty with count < 0 means: check count only
        // Read only where want is empty; a negative count asks for at least one tick.
        int count;
    };
    // The first row writes 6 * 0.1 and not 0.6 because the lists are compared exactly, and the two
    // differ in the last bit of a double.
    const std::vector<row> rows = {
        {0.5, 3, {6 * 0.1, 7 * 0.1, 8 * 0.1, 9 * 0.1, 2}, 5},
        {2, 9, {3, 4, 5, 6, 7, 8}, 6},
        {1, 1000, {}, 24},
        {0.001, 100000, {}, -1},  // eight decades: some ticks
        {0.001, 110000, {}, 0},   // nine decades: none
        {0, 10, {}, 0},
        {-1, 10, {}, 0},
        {5, 5, {}, 0},
        {nan_v, 10, {}, 0},
    };
    for (const auto& r : rows) {
        const auto t = g::decade_minor_ticks(r.lo, r.hi);
        if (!r.want.empty()) {
            EXPECT_EQ(std::vector<double>(t.begin(), t.end()), r.want) << r.lo << " " << r.hi;
        } else if (r.count >= 0) {
            EXPECT_EQ(t.size(), r.count) << r.lo << " " << r.hi;
        } else {
            EXPECT_GT(t.size(), 0) << r.lo << " " << r.hi;
        }
        // Both ends are exclusive: 2..9 yields 3 to 8, without its own bounds.
        for (double v : t) {
            EXPECT_GT(v, r.lo);
            EXPECT_LT(v, r.hi);
        }
    }
    const auto t = g::decade_minor_ticks(1, 1000);
    EXPECT_DOUBLE_EQ(t.front(), 2);
    // The first decade fills indexes 0 to 7 with 2 to 9. Index 8 is therefore 20, the powers 1 and
    // 10 being left out.
    EXPECT_DOUBLE_EQ(t[8], 20);
    EXPECT_DOUBLE_EQ(t.back(), 900);
}

// Labels thin out as the range grows: every digit over a short range, then 1, 2 and 5 of each
// decade, then the powers alone, then only some of these. Where too few digits fall inside, linear
// steps take over.
TEST(graph_log_ticks, decades_and_enough_between_them) {
    struct row {
        double lo, hi;
        std::vector<double> want;
    };
    const std::vector<row> rows = {
        {1, 1000, {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000}},
        {0.5, 200, {0.5, 1, 2, 5, 10, 20, 50, 100, 200}},
        {1, 1e5, {1, 10, 100, 1000, 10000, 100000}},
        {15, 240, {20, 30, 40, 50, 60, 70, 80, 90, 100, 200}},
        {10, 200, {10, 20, 50, 100, 200}},
        {10, 40, {10, 20, 30, 40}},  // data near 20 with the autoscale margins
        {12, 35, {20, 30}},          // below three in 1..9: linear steps instead
        {20, 25, {20, 21, 22, 23, 24, 25}},
        {0.02, 0.05, {0.02, 0.03, 0.04, 0.05}},
    };
    for (const auto& r : rows) {
        const auto t = g::log_major_ticks(r.lo, r.hi);
        if (r.lo == 12) {
            // 12..35: 20 and 30 are too few; steps of 5.
            EXPECT_EQ(std::vector<double>(t.begin(), t.end()), (std::vector<double>{15, 20, 25, 30, 35}));
            continue;
        }
        // Stops the test on a wrong count, since the loop below indexes the ticks by the table's
        // length.
        ASSERT_EQ(t.size(), static_cast<qsizetype>(r.want.size())) << r.lo << " " << r.hi;
        for (std::size_t i = 0; i < r.want.size(); ++i) {
            // The tolerance is relative to the value, so 0.02 is held as tightly as 100000.
            EXPECT_NEAR(t[static_cast<qsizetype>(i)], r.want[i], 1e-12 * r.want[i]) << r.lo << " " << r.hi;
        }
    }
    // Every positive range gets three to ten labels inside it.
    for (const double lo : {1e-9, 0.7, 3.0, 19.0, 99.0, 1234.0}) {
        // The factors run from a sliver, such as 99 to 99.99, where no digit multiple may fall, up
        // to well over a decade.
        for (const double f : {1.01, 1.3, 2.0, 5.0, 30.0}) {
            const auto t = g::log_major_ticks(lo, lo * f);
            EXPECT_GE(t.size(), 3) << lo << " x" << f;
            EXPECT_LE(t.size(), 10) << lo << " x" << f;
            for (const double v : t) {
                EXPECT_GE(v, lo * (1 - 1e-9));
                EXPECT_LE(v, lo * f * (1 + 1e-9));
            }
        }
    }
    // Twenty decades: every third decade.
    const auto wide = g::log_major_ticks(1e-10, 1e10);
    // The range holds 21 powers of ten, so labelling each would pass this limit; one in three
    // leaves about seven.
    EXPECT_LE(wide.size(), 11);
    EXPECT_GE(wide.size(), 5);
    EXPECT_TRUE(g::log_major_ticks(0, 10).isEmpty());
    EXPECT_TRUE(g::log_major_ticks(5, 5).isEmpty());
    // Labelled ticks are not minor ticks too.
    const auto minor = g::log_minor_ticks(10, 200, g::log_major_ticks(10, 200));
    // The labelled ticks of 10..200 are 10, 20, 50, 100 and 200, so 20 must be gone from the minor
    // ones while 30 stays, once.
    EXPECT_EQ(std::count(minor.begin(), minor.end(), 20.0), 0);
    EXPECT_EQ(std::count(minor.begin(), minor.end(), 30.0), 1);
}

TEST(graph_power_label, powers_of_ten_written_out_in_one_text) {
    struct label_case {
        const char* text;
        // Drops a mantissa of 1, so 1e+249 becomes a bare power; 2.5e-07 keeps its mantissa either
        // way.
        bool powers_alone;
        const char* shown;
    };
    // The exponent loses its plus sign and leading zeros, and a capital E counts as the separator
    // too. Text without both a mantissa and a numeric exponent comes back unchanged.
    const label_case cases[] = {
        {"1e+249", false, "1\u00d710\u00b2\u2074\u2079"},
        {"1e+249", true, "10\u00b2\u2074\u2079"},
        {"-2.5e-07", false, "-2.5\u00d710\u207b\u2077"},
        {"2.5e-07", true, "2.5\u00d710\u207b\u2077"},
        {"1e+00", true, "10\u2070"},
        {"3E+10", false, "3\u00d710\u00b9\u2070"},
        {"0.001", false, "0.001"},
        {"250", true, "250"},
        {"e+5", false, "e+5"},
        {"1e", false, "1e"},
        {"1e+x", false, "1e+x"},
    };
    for (const label_case& c : cases) {
        EXPECT_EQ(g::power_label(QString::fromUtf8(c.text), QStringLiteral("e"), c.powers_alone),
                  QString::fromUtf8(c.shown))
            << c.text;
    }
}

// ---- the panel's axes ---------------------------------------------------------------

namespace {

using namespace sorvik::view;
using namespace sorvik::view::test::graph_fixture;

}  // namespace

TEST_F(graph_panel_test, log_axis_labels_values_near_twenty) {
    show_channel();
    const QString id = QStringLiteral("E100:00");
    const double t = QDateTime::currentMSecsSinceEpoch();
    feed(id, {{t - 3000, 19}, {t - 2000, 20}, {t - 1000, 21}});
    panel->log_y_check()->setChecked(true);
    panel->on_render_tick();
    const QCPRange shown = panel->plot_widget()->yAxis->range();
    // The autoscale margin must leave room on both sides of the data, or the first range below
    // would not be the case meant.
    ASSERT_LT(shown.lower, 19);
    ASSERT_GT(shown.upper, 21);
    auto ticker = panel->plot_widget()->yAxis->ticker();
    // The range autoscale gives, and a wider one kept from an earlier peak
    // (which showed only 50, 100, 150, 200).
    for (const QCPRange range : {shown, QCPRange(10, 200), QCPRange(5, 220), QCPRange(1, 250), QCPRange(15, 240)}) {
        QVector<double> ticks;
        QVector<double> subs;
        QVector<QString> labels;
        // Asking the ticker directly tries each range without moving the axis.
        ticker->generate(range, QLocale::c(), QLatin1Char('g'), 6, ticks, &subs, &labels);
        ASSERT_EQ(labels.size(), ticks.size());
        QStringList inside;
        for (int i = 0; i < ticks.size(); ++i) {
            // A ticker may also return ticks just beyond the range, which the axis doesn't show,
            // so only those inside count.
            if (range.contains(ticks[i])) {
                inside << labels[i];
            }
        }
        const std::string where = std::to_string(range.lower) + ".." + std::to_string(range.upper) + ": " +
                                  inside.join(QLatin1Char(' ')).toStdString();
        EXPECT_GE(inside.size(), 3) << where;
        EXPECT_TRUE(inside.contains(QStringLiteral("20"))) << where;
        // Demands a 10 only where the range holds it: 10..200 does, its lower bound included,
        // while 15..240 is excused.
        EXPECT_TRUE(!range.contains(10) || inside.contains(QStringLiteral("10"))) << where;
        EXPECT_LE(inside.size(), 10) << where;
    }
}

// Huge and tiny values: tick labels write their power of ten out in one text,
// which the axis draws as it is (its own split drew "1·10^249" as "110 249").
TEST_F(graph_panel_test, power_tick_labels_are_one_text_with_a_raised_exponent) {
    QCustomPlot* plot = panel->plot_widget();
    struct range_case {
        bool log;
        double lo, hi;
        const char* expected;  // one of the labels
    };
    const range_case cases[] = {
        {false, 0.0, 4e249, "1\u00d710\u00b2\u2074\u2079"},
        {false, -3e-7, 0.0, "-1\u00d710\u207b\u2077"},
        {true, 1e-12, 1e240, "10\u00b2\u2070\u2078"},
        {true, 1e-9, 1e-3, "10\u207b\u2076"},
    };
    for (const range_case& c : cases) {
        SCOPED_TRACE(QStringLiteral("%1..%2%3").arg(c.lo).arg(c.hi).arg(c.log ? " log" : "").toStdString());
        panel->log_y_check()->setChecked(c.log);
        // Set after the scale is switched, so the range under test holds whatever the switch does
        // to it.
        plot->yAxis->setRange(c.lo, c.hi);
        plot->replot();
        const QVector<QString> labels = plot->yAxis->tickVectorLabels();
        ASSERT_FALSE(labels.isEmpty());
        const std::string all = QStringList(labels.begin(), labels.end()).join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(labels.contains(QString::fromUtf8(c.expected))) << all;
        for (const QString& label : labels) {
            EXPECT_FALSE(label.contains(QLatin1Char('e'))) << all;
        }
        // The axis does not split the labels into a base and an exponent again.
        EXPECT_FALSE(plot->yAxis->numberFormat().contains(QLatin1Char('b')))
            << plot->yAxis->numberFormat().toStdString();
    }
}

// Times within this year show day and month; a range that crosses into
// another year, or lies in another year, shows the year too.
TEST_F(graph_panel_test, time_labels_carry_the_year_where_the_range_needs_it) {
    QCustomPlot* plot = panel->plot_widget();
    const int year = QDate::currentDate().year();
    auto at = [](int y, int mo, int d, int h) {
        return static_cast<double>(QDateTime(QDate(y, mo, d), QTime(h, 0)).toMSecsSinceEpoch());
    };
    struct row {
        double lo;
        double hi;
        bool year_shown;
    };
    const QDate today = QDate::currentDate();
    // An hour ending at noon stays within one day, so the first row can't cross into another year
    // even on 1 January.
    const double noon = static_cast<double>(QDateTime(today, QTime(12, 0)).toMSecsSinceEpoch());
    const std::vector<row> rows = {
        {noon - 3'600'000.0, noon, false},
        {at(year - 1, 12, 31, 20), at(year, 1, 1, 4), true},
        {at(year - 1, 3, 1, 0), at(year - 1, 3, 3, 0), true},
    };
    for (const row& rw : rows) {
        panel->set_x_range_ms(rw.lo, rw.hi);
        plot->replot();
        const auto [ticks, labels] = tick_labels(plot->xAxis);
        // Without labels the row that expects no year would pass for nothing.
        ASSERT_FALSE(labels.isEmpty());
        const QString all = QStringList(labels.begin(), labels.end()).join(QLatin1Char('|'));
        // Looks for the year of the range's start. In the row across New Year that is last year,
        // so the labels before midnight must carry it.
        const bool shown = all.contains(QString::number(QDateTime::fromMSecsSinceEpoch(qint64(rw.lo)).date().year()));
        EXPECT_EQ(shown, rw.year_shown) << all.toStdString();
        expect_distinct_labels(plot->xAxis, all.toStdString());
    }
}
