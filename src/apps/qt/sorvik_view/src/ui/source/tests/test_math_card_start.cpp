// Math card at start: the stored rows and their choices are read with the
// card; their texts are checked when it gets its processor, and their widgets
// made once it has been drawn, in the Tab order rows made with the card have.

// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/test_support/log_capture.hpp"

#include <QCheckBox>
#include <QDeadlineTimer>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/alias_line_edit.hpp"
#include "sorvik/view/ui/expression_checker.hpp"
#include "sorvik/view/ui/expression_editor.hpp"
#include "sorvik/view/ui/math_card.hpp"
#include "sorvik/view/ui/value_text.hpp"
#include "math_card_test_support.hpp"
#include "view_test_env.hpp"

using sorvik::view::core::channel_info;
using sorvik::view::core::channel_snapshot;
using sorvik::view::core::math_channel_def;
using sorvik::view::ui::expression_editor;
using sorvik::view::ui::math_card;
namespace test = sorvik::view::test;

namespace {

QString row_id(int i) { return QStringLiteral("MATH:%1").arg(i, 2, 10, QLatin1Char('0')); }

// Stored rows: id MATH:nn, the text of each in turn.
void store_rows(const QStringList& expressions) {
    QList<QStringList> rows;
    for (int i = 0; i < expressions.size(); ++i) {
        rows << QStringList{row_id(i), row_id(i), expressions.at(i), QStringLiteral("arb.unit")};
    }
    test::store_math_rows(rows);
}

QStringList numbered_texts(int n) {
    QStringList out;
    for (int i = 0; i < n; ++i) out << QStringLiteral("%1 + 1").arg(i);
    return out;
}

// Stands in for the math processor: keeps the last definitions it was given.
class defs_recorder : public QObject {
    Q_OBJECT
    Q_PROPERTY(int eval_timeout_ms READ eval_timeout CONSTANT)
public:
    int eval_timeout() const { return 5000; }
    // What the row computes now: "" while it is not computed.
    QString computed(const QString& id) const {
        for (const auto& d : last) {
            if (d.id == id) return d.suspended ? QString() : d.expression;
        }
        return QStringLiteral("<none>");
    }
    QList<math_channel_def> last;
public Q_SLOTS:
    void set_defs(QList<sorvik::view::core::math_channel_def> defs) { last = defs; }
};

// Stands in for the math processor on a thread of its own, as the real one
// runs: counts the rows it was given to compute.
class threaded_recorder : public QObject {
    Q_OBJECT
public:
    int computed() const {
        const std::lock_guard lock(mutex);
        return live;
    }
public Q_SLOTS:
    void set_defs(QList<sorvik::view::core::math_channel_def> defs) {
        const std::lock_guard lock(mutex);
        live = static_cast<int>(std::count_if(defs.cbegin(), defs.cend(), [](const auto& d) { return !d.suspended; }));
    }

private:
    mutable std::mutex mutex;
    int live = 0;
};

// The Tab stops from first on, by accessible name (or text), up to stop.
QStringList tab_stops(QWidget* first, const QWidget* stop) {
    QStringList out;
    for (QWidget* w = first->nextInFocusChain(); w != stop && w != first; w = w->nextInFocusChain()) {
        if (!(w->focusPolicy() & Qt::TabFocus)) continue;
        QString name = w->accessibleName();
        if (name.isEmpty()) {
            if (auto* button = qobject_cast<QAbstractButton*>(w)) name = button->text();
        }
        out << name;
    }
    return out;
}

using math_card_start_test = test::math_card_fixture;

// The stored rows come with the card, their widgets once it has been drawn;
// the choices they show (alias, Big View and Graph ticks) are those read with
// the card, and the select-all boxes say so from the start. Each row shows
// its value (or that it has none) as soon as it is made.
TEST_F(math_card_start_test, rows_are_made_after_the_card_is_drawn_with_the_choices_read_with_it) {
    store_rows(numbered_texts(30));
    config->set_alias(row_id(1), QStringLiteral("Flow"));
    config->set_bigview_checked(row_id(2), true);
    config->set_graph_checked(row_id(3), true);
    math_card card(config.get(), 100000, &colours);
    EXPECT_EQ(card.defs().size(), 30);
    EXPECT_EQ(card.rows_to_make(), 30);
    EXPECT_TRUE(card.findChildren<expression_editor*>().isEmpty());
    EXPECT_EQ(card.bigview_select_all()->checkState(), Qt::PartiallyChecked);
    EXPECT_EQ(card.graph_select_all()->checkState(), Qt::PartiallyChecked);
    // Changed behind the card: the rows show what was stored when it was made.
    config->set_bigview_checked(row_id(2), false);
    // Drawn before its rows are made: each row shows what a refresh shows, once made.
    card.refresh_values();

    card.show();
    ASSERT_TRUE(test::wait_until([&] { return card.rows_to_make() == 0; }));
    EXPECT_EQ(card.findChildren<expression_editor*>().size(), 30);
    const auto& rows = card.table_rows();
    ASSERT_EQ(rows.size(), 30);
    EXPECT_EQ(rows.at(1).alias_edit->text(), QStringLiteral("Flow"));
    EXPECT_EQ(rows.at(0).alias_edit->text(), QStringLiteral("MATH:00 -- MATH:00"));
    EXPECT_TRUE(rows.at(2).bigview_check->isChecked());
    EXPECT_FALSE(rows.at(3).bigview_check->isChecked());
    EXPECT_TRUE(rows.at(3).graph_check->isChecked());
    for (int i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows.at(i).current_label->text(), QStringLiteral("No Data")) << i;
        EXPECT_EQ(rows.at(i).editor->text(), QStringLiteral("%1 + 1").arg(i));
        EXPECT_EQ(rows.at(i).delete_button->isEnabled(), i == 29) << i;
    }
}

// A value that came before its row was made is drawn as the row is made,
// with its minimum and maximum, not at the card's next refresh.
TEST_F(math_card_start_test, a_value_that_came_before_its_row_was_made_shows_as_the_row_is_made) {
    store_rows(numbered_texts(12));
    math_card card(config.get(), 100000, &colours);
    QList<channel_snapshot> values;
    for (int i = 0; i < 12; ++i) {
        channel_snapshot s;
        s.channel_id = row_id(i);
        s.valid = true;
        s.value = i + 1.5;
        s.series = 1;
        values << s;
    }
    card.on_math_channels_updated(values);

    card.show();
    ASSERT_TRUE(test::wait_until([&] { return card.rows_to_make() == 0; }));
    const auto& rows = card.rows_as_made();
    ASSERT_EQ(rows.size(), 12);
    const int digits = config->display_digits();
    for (int i = 0; i < rows.size(); ++i) {
        const QString shown = sorvik::view::ui::value_text(i + 1.5, digits);
        EXPECT_EQ(rows.at(i).current_label->text(), shown) << i;
        EXPECT_EQ(rows.at(i).min_label->text(), shown) << i;
        EXPECT_EQ(rows.at(i).max_label->text(), shown) << i;
    }
}

// Made after the rest of the window, the rows' fields still come between the
// card's footer and what follows the card, as with rows made with the card;
// so do those of a row added later.
TEST_F(math_card_start_test, rows_made_later_keep_the_tab_order_of_rows_made_with_the_card) {
    store_rows(numbered_texts(3));
    const auto build = [this](QWidget& window, bool rows_at_once) {
        auto* layout = new QVBoxLayout(&window);
        auto* before = new QPushButton(QStringLiteral("before"), &window);
        auto* card = new math_card(config.get(), 100000, &colours, &window);
        if (rows_at_once) (void)card->table_rows();
        auto* after = new QPushButton(QStringLiteral("after"), &window);
        layout->addWidget(before);
        layout->addWidget(card);
        layout->addWidget(after);
        return std::make_tuple(before, card, after);
    };
    QWidget made_with_card;
    const auto [before_a, card_a, after_a] = build(made_with_card, true);
    const QStringList expected = tab_stops(before_a, after_a);
    ASSERT_GT(expected.size(), 3 * 7);
    EXPECT_TRUE(expected.contains(QStringLiteral("MATH:02 Expression")));

    QWidget made_later;
    const auto [before_b, card_b, after_b] = build(made_later, false);
    made_later.show();
    ASSERT_TRUE(test::wait_until([card = card_b] { return card->rows_to_make() == 0; }));
    EXPECT_EQ(tab_stops(before_b, after_b), expected);

    // So does a row added later.
    card_b->add()->click();
    const QStringList with_added = tab_stops(before_b, after_b);
    ASSERT_EQ(with_added.size(), expected.size() + 7);
    EXPECT_EQ(with_added.mid(with_added.size() - 7, 2),
              (QStringList{QStringLiteral("MATH:03 Expression"), QStringLiteral("MATH:03 Reset min/max")}));
}

// The stored texts are checked when the card gets its processor, or after the
// typing pause without one, each once: the rows compute before their
// widgets are made, and their editors take the answers instead of checking
// again. A text that passes as stored changes no definition, so nothing is
// announced.
TEST_F(math_card_start_test, stored_texts_are_checked_once_and_rows_compute_before_their_widgets_are_made) {
    const QStringList texts = {QStringLiteral("1 + 1"), QStringLiteral("[A:00] * 2"), QStringLiteral("2 * 3")};
    store_rows(texts);
    const auto all_computed = [&texts](const defs_recorder& processor) {
        return processor.computed(row_id(0)) == texts.at(0) && processor.computed(row_id(1)) == texts.at(1) &&
               processor.computed(row_id(2)) == texts.at(2);
    };
    // Not drawn: as the card gets its processor.
    math_card card(config.get(), 1, &colours);
    QSignalSpy announced(&card, &math_card::math_channel_defs_changed);
    defs_recorder processor;
    card.set_math_processor(&processor);
    ASSERT_TRUE(test::wait_until([&] { return all_computed(processor); }));
    EXPECT_EQ(card.rows_to_make(), 3);
    EXPECT_TRUE(announced.isEmpty());

    const auto& rows = card.table_rows();
    for (const auto& row : rows) {
        EXPECT_FALSE(row.editor->checking()) << row.id.toStdString();
        EXPECT_FALSE(row.editor->check_scheduled()) << row.id.toStdString();
        EXPECT_FALSE(row.editor->validation_error_shown_now()) << row.id.toStdString();
        EXPECT_TRUE(row.passed);
    }
    EXPECT_FALSE(card.checker()->running());
    EXPECT_EQ(card.checker()->waiting(), 0);
    EXPECT_TRUE(announced.isEmpty());

    // Drawn, with a long pause: at once all the same.
    math_card drawn(config.get(), 3'600'000, &colours);
    defs_recorder other;
    drawn.set_math_processor(&other);
    drawn.show();
    ASSERT_TRUE(test::wait_until([&] { return all_computed(other); }));
}

// Once the last stored text's check is answered, the processor has the texts
// to compute without waiting for the window thread's next turn, which making
// and drawing rows may hold: here a turn that holds the window thread until
// the processor has them (or the bound has passed).
TEST_F(math_card_start_test, the_processor_has_the_checked_texts_without_another_turn_of_the_window) {
    store_rows(numbered_texts(6));
    math_card card(config.get(), 3'600'000, &colours);
    QThread processor_thread;
    threaded_recorder processor;
    processor.moveToThread(&processor_thread);
    processor_thread.start();
    card.set_math_processor(&processor);
    bool held = false;
    bool had_them = false;
    std::function<void()> hold_once_answered = [&] {
        const auto& rows = card.rows_as_made();
        const bool answered = std::all_of(rows.cbegin(), rows.cend(), [](const math_card::math_row& row) {
            return row.stored_check_sent && row.stored_check == nullptr;
        });
        if (!answered) {
            QTimer::singleShot(0, &card, hold_once_answered);
            return;
        }
        held = true;
        // Not a wait that runs the window's events: this turn holds them.
        const QDeadlineTimer bound(test::scaled_ms(2000));
        while (processor.computed() != 6 && !bound.hasExpired()) QThread::msleep(1);
        had_them = processor.computed() == 6;
    };
    QTimer::singleShot(0, &card, hold_once_answered);
    EXPECT_TRUE(test::wait_until([&] { return held; }));
    EXPECT_TRUE(had_them);
    processor_thread.quit();
    processor_thread.wait();
}

// A stored text refused at start stays out of the processor, and its row
// shows why as soon as it is made, without a check of its own; so does a row
// made while the card's checks are out.
TEST_F(math_card_start_test, a_stored_text_refused_at_start_says_why_once_its_row_is_made) {
    store_rows({QStringLiteral("1 +"), QStringLiteral("4 * 2")});
    math_card card(config.get(), 1, &colours);
    defs_recorder processor;
    card.set_math_processor(&processor);
    ASSERT_TRUE(test::wait_until([&] { return processor.computed(row_id(1)) == QStringLiteral("4 * 2"); }));
    ASSERT_TRUE(test::wait_until([&] { return !card.checker()->running() && card.checker()->waiting() == 0; }));
    EXPECT_EQ(processor.computed(row_id(0)), QString());
    const auto& rows = card.table_rows();
    EXPECT_TRUE(rows.at(0).editor->validation_error_shown_now());
    EXPECT_FALSE(rows.at(0).editor->check_scheduled());
    EXPECT_FALSE(rows.at(0).editor->warning()->text().isEmpty());
    EXPECT_FALSE(rows.at(1).editor->validation_error_shown_now());

    math_card early(config.get(), 1, &colours);
    defs_recorder other;
    early.set_math_processor(&other);
    ASSERT_TRUE(test::wait_until([&] { return early.checker()->running(); }));
    const auto& early_rows = early.table_rows();
    for (const auto& row : early_rows) EXPECT_FALSE(row.editor->check_scheduled()) << row.id.toStdString();
    ASSERT_TRUE(test::wait_until([&] { return early_rows.at(0).editor->validation_error_shown_now(); }));
    ASSERT_TRUE(test::wait_until([&] { return other.computed(row_id(1)) == QStringLiteral("4 * 2"); }));
    EXPECT_FALSE(early_rows.at(1).editor->checking());
    EXPECT_FALSE(early_rows.at(0).editor->check_scheduled());
}

// A change of the colours alone (the channel references highlighted anew as
// devices come and go) does not check the text again.
TEST_F(math_card_start_test, new_highlighting_alone_does_not_check_the_text_again) {
    expression_editor editor(1, &colours);
    editor.set_expression(QStringLiteral("[A:00] + 1"));
    ASSERT_TRUE(test::wait_until([&] { return !editor.check_scheduled() && !editor.checking(); }));
    channel_info channel;
    channel.id = QStringLiteral("A:00");
    const int before = editor.syntax()->rehighlight_count();
    editor.set_channels({channel});
    ASSERT_GT(editor.syntax()->rehighlight_count(), before);
    EXPECT_FALSE(editor.check_scheduled());
    EXPECT_FALSE(editor.checking());
}

}  // namespace

#include "test_math_card_start.moc"
