// The math card's values: each row's current value, its minimum and maximum,
// when they start afresh, and how they are drawn.

#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QList>
#include <QString>
#include <gtest/gtest.h>

#include <limits>

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/records.hpp"
#include "sorvik/view/ui/expression_editor.hpp"
#include "sorvik/view/ui/math_card.hpp"
#include "math_card_test_support.hpp"
#include "view_test_env.hpp"

using sorvik::view::core::channel_snapshot;
using sorvik::view::ui::math_card;
namespace test = sorvik::view::test;
using test::snapshot;

namespace {

using math_card_test = test::math_card_fixture;

TEST_F(math_card_test, refresh_shows_values_min_max_errors_and_digits) {
    math_card card(config.get(), 100000, &colours);
    card.add()->click();
    const auto& row = card.table_rows().first();
    card.refresh_values();
    EXPECT_EQ(row.current_label->text(), QStringLiteral("No Data"));
    EXPECT_EQ(row.min_label->text(), QStringLiteral("---"));

    card.on_math_channels_updated({snapshot(21.5, true)});
    card.refresh_values();
    EXPECT_EQ(row.current_label->text(), QStringLiteral("21.500"));
    card.on_math_channels_updated({snapshot(19.125, true)});
    card.refresh_values();
    EXPECT_EQ(row.min_label->text(), QStringLiteral("19.125"));
    EXPECT_EQ(row.max_label->text(), QStringLiteral("21.500"));

    config->set_display_digits(1);
    EXPECT_EQ(row.min_label->text(), QStringLiteral("19.1"));
    EXPECT_EQ(row.current_label->text(), QStringLiteral("19.125"));  // follows at the next refresh

    row.reset_button->click();
    EXPECT_EQ(row.min_label->text(), QStringLiteral("---"));
    EXPECT_EQ(row.max_label->text(), QStringLiteral("---"));

    card.on_math_channels_updated(
        {snapshot(0, false, QStringLiteral("Equation too slow")), snapshot(1, true)});  // the second one wins
    card.on_math_channels_updated({snapshot(0, false, QStringLiteral("Equation too slow"))});
    channel_snapshot stranger = snapshot(3, true);
    stranger.channel_id = QStringLiteral("MATH:77");
    card.on_math_channels_updated({stranger});  // no row: only a warning
    card.refresh_values();
    EXPECT_EQ(row.current_label->text(), QStringLiteral("No Data"));
    EXPECT_FALSE(row.editor->warning()->isHidden());
    EXPECT_TRUE(row.editor->warning()->text().contains(QStringLiteral("Equation too slow")));
    EXPECT_EQ(row.current_label->toolTip(), QStringLiteral("Equation too slow"));

    // The processor's reason for a missing value reaches the row; a value clears it.
    card.on_math_channels_updated({snapshot(0, false, QStringLiteral("Channel E1:00 is not available"))});
    card.refresh_values();
    EXPECT_EQ(row.current_label->toolTip(), QStringLiteral("Channel E1:00 is not available"));
    EXPECT_TRUE(row.editor->warning()->text().contains(QStringLiteral("Channel E1:00 is not available")));
    card.on_math_channels_updated({snapshot(2, true)});
    card.refresh_values();
    EXPECT_TRUE(row.current_label->toolTip().isEmpty());
    EXPECT_TRUE(row.editor->warning()->isHidden());
}

// A row draws its first value as it comes, not a refresh interval later; the
// values after it wait for the refresh, as every other value on the tab does.
TEST_F(math_card_test, a_row_draws_its_first_value_as_it_comes_and_the_next_at_the_refresh) {
    math_card card(config.get(), 100000, &colours);
    card.add()->click();
    const auto& row = card.table_rows().first();
    // No value yet: nothing is drawn before the refresh.
    card.on_math_channels_updated({snapshot(0, false, QStringLiteral("Channel E1:00 is not available"))});
    EXPECT_EQ(row.current_label->text(), QStringLiteral("---"));
    card.on_math_channels_updated({snapshot(21.5, true)});
    EXPECT_EQ(row.current_label->text(), QStringLiteral("21.500"));
    EXPECT_TRUE(row.current_label->toolTip().isEmpty());
    card.on_math_channels_updated({snapshot(19.125, true)});
    EXPECT_EQ(row.current_label->text(), QStringLiteral("21.500"));
    card.refresh_values();
    EXPECT_EQ(row.current_label->text(), QStringLiteral("19.125"));
    EXPECT_EQ(row.min_label->text(), QStringLiteral("19.125"));
    EXPECT_EQ(row.max_label->text(), QStringLiteral("21.500"));
}

// Minimum and maximum are values that occurred: an infinite result is an
// extreme like any other, whether the card is drawn at each value or takes in
// several values between two refreshes.
TEST_F(math_card_test, extremes_are_values_that_occurred_infinities_included) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct row_case {
        const char* name;
        QList<double> values;
        const char* minimum;
        const char* maximum;
    };
    const row_case cases[] = {
        {"one over zero", {inf}, "inf", "inf"},
        {"a huge negative product", {-inf}, "-inf", "-inf"},
        {"infinity between finite values", {20, inf, 10}, "10.000", "inf"},
        {"minus infinity first", {-inf, 5}, "-inf", "5.000"},
        {"both infinities", {inf, -inf, 0}, "-inf", "inf"},
        {"huge finite values", {1e300, -2e300}, "-2.000e+300", "1.000e+300"},
    };
    for (const row_case& c : cases) {
        for (const bool between : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (between ? ", all between two refreshes" : ", drawn at each value"));
            math_card card(config.get(), 100000, &colours);
            card.add()->click();
            const auto& row = card.table_rows().first();
            for (const double v : c.values) {
                card.on_math_channels_updated({snapshot(v, true)});
                if (!between) card.refresh_values();
            }
            card.refresh_values();
            EXPECT_EQ(row.min_label->text(), QString::fromUtf8(c.minimum));
            EXPECT_EQ(row.max_label->text(), QString::fromUtf8(c.maximum));
        }
    }
}

// Another expression is another quantity: its extremes start afresh, and a value the
// old one gave (also one typed in passing, as 1/0 on the way) never comes back into them,
// even when it arrives after the change.
TEST_F(math_card_test, extremes_restart_when_the_expression_changes) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    {
        math_card card(config.get(), 100000, &colours);
        card.add()->click();
        const auto& row = card.table_rows().first();
        const auto value = [&](double v, const QDateTime& when) {
            channel_snapshot s = snapshot(v, true);
            s.timestamp = when;
            card.on_math_channels_updated({s});
            card.refresh_values();
        };
        Q_EMIT row.editor->expression_committed(QStringLiteral("1/0"));
        value(inf, QDateTime::currentDateTimeUtc().addSecs(1));
        EXPECT_EQ(row.max_label->text(), "inf");

        const QDateTime before_change = QDateTime::currentDateTimeUtc().addSecs(-1);
        Q_EMIT row.editor->expression_committed(QStringLiteral("[SIM0001:00]"));
        EXPECT_EQ(row.min_label->text(), "---");
        EXPECT_EQ(row.max_label->text(), "---");
        value(inf, before_change);  // evaluated by the old expression, arriving late
        EXPECT_EQ(row.max_label->text(), "---");

        const QDateTime later = QDateTime::currentDateTimeUtc().addSecs(1);
        value(21.5, later);
        value(20.5, later);
        EXPECT_EQ(row.min_label->text(), "20.500");
        EXPECT_EQ(row.max_label->text(), "21.500");
        // The same text committed again is no change.
        Q_EMIT row.editor->expression_committed(QStringLiteral("[SIM0001:00]"));
        EXPECT_EQ(row.max_label->text(), "21.500");
    }
}

// With the steady time of each value known, the restart holds through a step of
// the wall clock: a value computed after it is stamped ten minutes before it
// once the clock stepped back, and still counts.
TEST_F(math_card_test, extremes_restart_by_the_steady_clock_through_a_step_of_the_wall_clock) {
    math_card card(config.get(), 100000, &colours);
    card.add()->click();
    const auto& row = card.table_rows().first();
    const auto value = [&](double v, const QDateTime& when, std::int64_t taken_ns) {
        channel_snapshot s = snapshot(v, true);
        s.timestamp = when;
        s.taken_ns = taken_ns;
        card.on_math_channels_updated({s});
        card.refresh_values();
    };
    Q_EMIT row.editor->expression_committed(QStringLiteral("1/0"));
    const std::int64_t taken_before = sorvik::view::core::snapshot_clock_ns();
    Q_EMIT row.editor->expression_committed(QStringLiteral("[SIM0001:00]"));
    value(99.0, QDateTime::currentDateTimeUtc().addSecs(3600), taken_before);
    EXPECT_EQ(row.max_label->text(), "---") << "computed before the change";
    value(21.5, QDateTime::currentDateTimeUtc().addSecs(-600), sorvik::view::core::snapshot_clock_ns());
    EXPECT_EQ(row.min_label->text(), "21.500");
    EXPECT_EQ(row.max_label->text(), "21.500");
}

// Values of another meaning (the processor begins a new series where an
// input's unit or the expression changed) restart the extremes; more values of
// the same series do not.
TEST_F(math_card_test, extremes_restart_where_the_values_change_meaning) {
    {
        math_card card(config.get(), 100000, &colours);
        card.add()->click();
        const auto& row = card.table_rows().first();
        const auto value = [&](double v, std::uint64_t series) {
            channel_snapshot s = snapshot(v, true);
            s.timestamp = QDateTime::currentDateTimeUtc();
            s.series = series;
            card.on_math_channels_updated({s});
            card.refresh_values();
        };
        value(26.0, 7);
        value(25.0, 7);
        EXPECT_EQ(row.min_label->text(), "25.000");
        EXPECT_EQ(row.max_label->text(), "26.000");
        value(78.8, 9);  // the input now in °F
        EXPECT_EQ(row.min_label->text(), "78.800");
        EXPECT_EQ(row.max_label->text(), "78.800");
        value(80.6, 9);
        EXPECT_EQ(row.min_label->text(), "78.800");
        EXPECT_EQ(row.max_label->text(), "80.600");
    }
}

}  // namespace
