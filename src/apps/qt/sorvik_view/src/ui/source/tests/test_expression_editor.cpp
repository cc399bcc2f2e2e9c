// Expression editor: validation outcomes, time limit, clean engine per text,
// checks off the GUI thread, debounce, keys and paste, warning label.

#include <signal.h>

#include <atomic>

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QTimer>
#include <gtest/gtest.h>

#include "sorvik/view/core/math_worker.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/expression_checker.hpp"
#include "sorvik/view/ui/expression_editor.hpp"
#include "math_worker_stand_in.hpp"
#include "view_test_env.hpp"

using sorvik::view::core::channel_info;
using sorvik::view::core::theme;
using sorvik::view::ui::evaluate_bounded;
using sorvik::view::ui::expression_check;
using sorvik::view::ui::expression_checker;
using sorvik::view::ui::expression_editor;
namespace test = sorvik::view::test;

namespace {

// Nothing running, waiting or still busy: no answer can come any more.
bool idle(const expression_checker& checker) { return !checker.running() && checker.waiting() == 0; }

class expression_editor_test : public ::testing::Test {
protected:
    void SetUp() override {
        test::app();
        threads_before = test::process_threads();
    }
    // Every check thread a test started has ended, its engine freed, before
    // the next test (or the end of the run).
    void TearDown() override {
        EXPECT_TRUE(test::wait_until([&] { return test::process_threads() <= threads_before; }, 60000))
            << test::process_threads() - threads_before << " check thread(s) still running";
    }

    // Sets the text and waits for the one validation that follows it.
    // Returns "ok:<text>" or "fail".
    // The first check of an editor starts its worker process.
    QString validate(expression_editor& editor, const QString& text, int bound_ms = 30000) {
        QSignalSpy committed(&editor, &expression_editor::expression_committed);
        QSignalSpy failed(&editor, &expression_editor::validation_failed);
        editor.set_expression(text);
        EXPECT_TRUE(test::wait_until([&] { return committed.size() + failed.size() > 0; }, bound_ms))
            << text.toStdString();
        if (!committed.isEmpty()) {
            return QStringLiteral("ok:") + committed.first().first().toString();
        }
        return QStringLiteral("fail");
    }

    theme colours;
    int threads_before = 0;
};

// Validation runs against a wall-clock limit (10 ms in the product). Tests
// that are not about the limit give it room, so a loaded machine that
// deschedules the evaluation cannot turn a valid text into "Equation too slow".
constexpr int roomy_limit_ms = 5000;
// Long enough for every valid text of the table under load, short enough
// that its one endless loop does not hold the run up.
constexpr int table_limit_ms = 1000;

struct validation_case {
    const char* text;
    const char* outcome;  // "ok:<committed>" or "fail"
};

TEST_F(expression_editor_test, validation_table) {
    const validation_case cases[] = {
        {"[E01234:00] + 0.5", "ok:[E01234:00] + 0.5"},
        {"   [E01234:00] + 0.5  ", "ok:[E01234:00] + 0.5"},
        {"[X9:99] + 1", "ok:[X9:99] + 1"},  // unknown channel: not an error
        {"[E01234:00_nc] * 2", "ok:[E01234:00_nc] * 2"},
        {"'text'", "ok:'text'"},
        {"0/0", "ok:0/0"},
        {"Math.max(1, 2, 3)", "ok:Math.max(1, 2, 3)"},
        {"", "ok:"},
        {"   ", "ok:"},
        {"1 +", "fail"},                 // syntax error
        {"(1 + 2", "fail"},              // unclosed parenthesis
        {"undefined_name + 1", "fail"},  // runtime error
        {"null.x", "fail"},              // runtime error
        {"[E01234:0a] + 1", "fail"},     // not a reference, reaches the engine as written
        {"[E01234:00_NC]", "fail"},
        {"while(true){}", "fail"},  // endless: stopped by the time limit
    };
    expression_editor editor(1, &colours);
    editor.set_eval_limit(table_limit_ms);
    for (const auto& c : cases) {
        EXPECT_EQ(validate(editor, QString::fromUtf8(c.text)), QString::fromUtf8(c.outcome)) << c.text;
        EXPECT_EQ(editor.validation_error_shown_now(), QString::fromUtf8(c.outcome) == QLatin1String("fail")) << c.text;
    }
}

TEST_F(expression_editor_test, endless_loop_is_interrupted_while_the_event_loop_runs) {
    expression_editor editor(1, &colours);
    editor.set_eval_limit(50);
    // A timer that fires while the validation is pending and after it: the
    // event loop keeps turning, the window stays responsive.
    std::atomic<int> ticks{0};
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(5);
    EXPECT_EQ(validate(editor, QStringLiteral("for(;;){}")), QStringLiteral("fail"));
    EXPECT_TRUE(editor.warning()->text().contains(QStringLiteral("Equation too slow")));
    const int before = ticks.load();
    EXPECT_TRUE(test::wait_until([&] { return ticks.load() > before + 2; }));
    // The editor keeps working afterwards.
    editor.set_eval_limit(roomy_limit_ms);
    EXPECT_EQ(validate(editor, QStringLiteral("1 + 1")), QStringLiteral("ok:1 + 1"));
}

TEST_F(expression_editor_test, bounded_evaluation_reports_time_out_and_errors) {
    const auto slow = evaluate_bounded(QStringLiteral("while(true){}"), 20);
    EXPECT_FALSE(slow.ok);
    EXPECT_TRUE(slow.timed_out);
    const auto bad = evaluate_bounded(QStringLiteral("1 +"), 1000);
    EXPECT_FALSE(bad.ok);
    EXPECT_FALSE(bad.timed_out);
    EXPECT_FALSE(bad.message.isEmpty());
    EXPECT_TRUE(evaluate_bounded(QStringLiteral("2 * 3"), 1000).ok);
}

// One native call of the engine that does not look at the interrupt flag
// until it returns: a walk over 2^32 - 1 holes, seconds on any machine, in
// no memory to speak of (so it is refused as slow, never for its memory).
const QString stuck_text = QStringLiteral("Array(2**32 - 1).includes(1)");

TEST_F(expression_editor_test, a_check_stuck_in_a_native_call_is_refused_and_the_next_text_checked) {
    expression_editor editor(1, &colours);
    editor.set_eval_limit(50);
    QSignalSpy committed(&editor, &expression_editor::expression_committed);
    QSignalSpy failed(&editor, &expression_editor::validation_failed);
    editor.set_expression(stuck_text);
    ASSERT_TRUE(test::wait_until([&] { return failed.size() > 0; }));
    EXPECT_TRUE(editor.warning()->text().contains(QStringLiteral("Equation too slow")));
    EXPECT_FALSE(editor.checking());

    editor.set_eval_limit(roomy_limit_ms);
    editor.set_expression(QStringLiteral("1 + 1"));
    ASSERT_TRUE(test::wait_until([&] { return committed.size() > 0; }));
    EXPECT_EQ(committed.first().first().toString(), QStringLiteral("1 + 1"));
    EXPECT_EQ(failed.size(), 1);
    EXPECT_FALSE(editor.validation_error_shown_now());
}

// A text that takes memory without end, typed as a user types it: every
// prefix is checked, the runaway one is refused with the reason, and the
// editor goes on checking. (At the product's limit the same text is cut as
// too slow before it has taken much.)
TEST_F(expression_editor_test, a_runaway_text_is_refused_with_its_reason) {
    expression_editor editor(1, &colours);
    editor.set_eval_limit(3'600'000);
    const QString text = QStringLiteral("new Float64Array(1e8).fill(1).length");
    for (qsizetype n = 1; n < text.size(); ++n) {
        editor.set_expression(text.left(n));
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(validate(editor, text, 120000), QStringLiteral("fail"));
    EXPECT_TRUE(editor.warning()->text().contains(QStringLiteral("Equation uses too much memory")))
        << editor.warning()->text().toStdString();
    EXPECT_EQ(validate(editor, QStringLiteral("[E01234:00] * 2")), QStringLiteral("ok:[E01234:00] * 2"));
}

TEST_F(expression_editor_test, a_slow_check_is_shown_as_running) {
    expression_editor editor(1, &colours);
    editor.set_eval_limit(roomy_limit_ms);
    editor.set_error_text(QStringLiteral("Channel E1:00 is not available"));
    editor.set_expression(QStringLiteral("for (var i = 0; i < 1e12; ++i) {}"));
    ASSERT_TRUE(test::wait_until([&] { return editor.checking_notice_shown(); }));
    EXPECT_TRUE(editor.checking());
    EXPECT_FALSE(editor.warning()->isHidden());
    EXPECT_TRUE(editor.warning()->text().contains(QStringLiteral("Checking")));
    // A short text replaces it: the long one's verdict is never shown.
    QSignalSpy failed(&editor, &expression_editor::validation_failed);
    QSignalSpy committed(&editor, &expression_editor::expression_committed);
    editor.set_eval_limit(200);
    editor.set_expression(QStringLiteral("2 * 3"));
    ASSERT_TRUE(test::wait_until([&] { return committed.size() > 0; }));
    EXPECT_EQ(failed.size(), 0);
    EXPECT_FALSE(editor.checking_notice_shown());
    EXPECT_TRUE(editor.warning()->text().contains(QStringLiteral("Channel E1:00 is not available")));
}

TEST_F(expression_editor_test, checker_runs_one_check_at_a_time_and_a_newer_text_replaces_a_waiting_one) {
    expression_checker checker;
    QObject first;
    QObject second;
    QObject third;
    QStringList answers;
    auto record = [&](const QString& name) {
        return [&answers, name](const expression_check& c) {
            answers << name + QLatin1Char(':') +
                           (c.ok          ? QStringLiteral("ok")
                            : c.timed_out ? QStringLiteral("slow")
                                          : QStringLiteral("error"));
        };
    };
    checker.request(&first, QStringLiteral("while (true) {}"), 300, record(QStringLiteral("loop")));
    EXPECT_TRUE(checker.running());
    checker.request(&second, QStringLiteral("1 +"), roomy_limit_ms, record(QStringLiteral("replaced")));
    checker.request(&third, QStringLiteral("nope"), roomy_limit_ms, record(QStringLiteral("other")));
    checker.request(&second, QStringLiteral("2 * 3"), roomy_limit_ms, record(QStringLiteral("newer")));
    ASSERT_TRUE(test::wait_until([&] { return idle(checker); }));
    // One after another, in the order sent (the replaced text had been sent
    // ahead to the worker: it runs, and its answer goes nowhere).
    EXPECT_EQ(answers, (QStringList{"loop:slow", "other:error", "newer:ok"}));

    // A newer text of the same owner stops its running check unanswered.
    answers.clear();
    checker.request(&first, QStringLiteral("while (true) {}"), roomy_limit_ms, record(QStringLiteral("superseded")));
    checker.request(&first, QStringLiteral("1"), roomy_limit_ms, record(QStringLiteral("latest")));
    ASSERT_TRUE(test::wait_until([&] { return idle(checker); }));
    EXPECT_EQ(answers, QStringList{"latest:ok"});

    // A cancelled owner gets no answer, neither for its waiting nor its running check.
    answers.clear();
    checker.request(&first, QStringLiteral("while (true) {}"), roomy_limit_ms, record(QStringLiteral("cancelled")));
    checker.request(&second, QStringLiteral("1 +"), roomy_limit_ms, record(QStringLiteral("cancelled too")));
    checker.request(&third, QStringLiteral("1"), roomy_limit_ms, record(QStringLiteral("kept")));
    checker.cancel(&first);
    checker.cancel(&second);
    ASSERT_TRUE(test::wait_until([&] { return idle(checker); }));
    EXPECT_EQ(answers, QStringList{"kept:ok"});
}

// The editor goes while a check runs: its checker's worker goes with it.
TEST_F(expression_editor_test, a_running_check_ends_with_the_editor) {
    auto* editor = new expression_editor(1, &colours);
    editor->set_eval_limit(3'600'000);
    editor->set_expression(QStringLiteral("while (true) {}"));
    expression_checker* checker = nullptr;
    ASSERT_TRUE(test::wait_until([&] {
        checker = editor->findChild<expression_checker*>();
        return checker != nullptr && checker->running() && checker->worker_process_id() != 0;
    }));
    const qint64 worker = checker->worker_process_id();
    delete editor;
    EXPECT_NE(::kill(static_cast<pid_t>(worker), 0), 0);
}

TEST_F(expression_editor_test, each_text_is_validated_in_a_clean_engine) {
    expression_editor editor(1, &colours);
    editor.set_eval_limit(roomy_limit_ms);
    EXPECT_EQ(validate(editor, QStringLiteral("x = 5")), QStringLiteral("ok:x = 5"));
    EXPECT_EQ(validate(editor, QStringLiteral("x + 1")), QStringLiteral("fail"));
    EXPECT_EQ(validate(editor, QStringLiteral("Math.sin = null")), QStringLiteral("ok:Math.sin = null"));
    EXPECT_EQ(validate(editor, QStringLiteral("Math.sin(1)")), QStringLiteral("ok:Math.sin(1)"));
}

TEST_F(expression_editor_test, typing_quickly_validates_once_after_the_pause) {
    expression_editor editor(150, &colours);
    editor.set_eval_limit(roomy_limit_ms);
    QSignalSpy committed(&editor, &expression_editor::expression_committed);
    QSignalSpy failed(&editor, &expression_editor::validation_failed);
    editor.show();
    editor.focus_input();
    for (const char c : {'1', '+', '2'}) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(QLatin1Char(c)));
        QApplication::sendEvent(editor.input_widget(), &press);
    }
    EXPECT_EQ(editor.text(), QStringLiteral("1+2"));
    EXPECT_EQ(committed.size() + failed.size(), 0);
    ASSERT_TRUE(test::wait_until([&] { return committed.size() > 0; }));
    // Nothing further arrives after the one validation: nothing is left to check.
    auto* checker = editor.findChild<expression_checker*>();
    ASSERT_NE(checker, nullptr);
    ASSERT_TRUE(test::wait_until([&] { return !editor.check_scheduled() && !editor.checking() && idle(*checker); }));
    EXPECT_EQ(committed.size(), 1);
    EXPECT_EQ(failed.size(), 0);
    EXPECT_EQ(committed.first().first().toString(), QStringLiteral("1+2"));
}

TEST_F(expression_editor_test, return_is_ignored_and_pasted_lines_are_joined) {
    expression_editor editor(1, &colours);
    editor.set_expression(QStringLiteral("1"));
    auto* input = editor.input_widget();
    input->moveCursor(QTextCursor::End);
    for (const auto mods : {Qt::NoModifier, Qt::ShiftModifier, Qt::ControlModifier}) {
        for (const int key : {Qt::Key_Return, Qt::Key_Enter}) {
            QKeyEvent press(QEvent::KeyPress, key, mods, QStringLiteral("\r"));
            QApplication::sendEvent(input, &press);
        }
    }
    EXPECT_EQ(editor.text(), QStringLiteral("1"));
    QMimeData data;
    data.setText(QStringLiteral("+ 2\r\n+ 3"));
    data.setHtml(QStringLiteral("<b>rich</b>"));
    QTextCursor cursor = input->textCursor();
    cursor.movePosition(QTextCursor::End);
    input->setTextCursor(cursor);
    struct opener : expression_editor::single_line_edit {
        static void insert(expression_editor::single_line_edit* e, const QMimeData* d) {
            (e->*(&opener::insertFromMimeData))(d);
        }
    };
    opener::insert(input, &data);
    EXPECT_TRUE(editor.text().endsWith(QStringLiteral("+ 2+ 3"))) << editor.text().toStdString();
    EXPECT_EQ(input->document()->blockCount(), 1);
}

TEST_F(expression_editor_test, warning_label_escapes_and_keeps_the_validation_message_first) {
    expression_editor editor(1, &colours);
    editor.set_eval_limit(roomy_limit_ms);
    editor.set_error_text(QStringLiteral("a < b & c"));
    EXPECT_FALSE(editor.warning()->isHidden());
    EXPECT_TRUE(editor.warning()->text().contains(QStringLiteral("a &lt; b &amp; c")));

    EXPECT_EQ(validate(editor, QStringLiteral("1 +")), QStringLiteral("fail"));
    const QString validation_text = editor.warning()->text();
    editor.set_error_text(QStringLiteral("Equation too slow"));
    EXPECT_EQ(editor.warning()->text(), validation_text);  // only stored while the validation error shows
    EXPECT_EQ(validate(editor, QStringLiteral("1 + 1")), QStringLiteral("ok:1 + 1"));
    EXPECT_TRUE(editor.warning()->text().contains(QStringLiteral("Equation too slow")));
    editor.set_error_text(QString());
    EXPECT_TRUE(editor.warning()->isHidden());
}

// A decimal comma in an expression: warned, with the dot it needs, and still run.
TEST_F(expression_editor_test, a_number_with_a_decimal_comma_is_warned_and_still_runs) {
    struct comma_case {
        const char* text;
        const char* warned;  // the number quoted, or nullptr for no warning
    };
    const comma_case cases[] = {
        {"[SIM0002:01] * 1,5", "1,5"},
        {"[SIM0002:01] + 0.5,25", "0.5,25"},
        {"[SIM0002:01] + 1.5,25", "1.5,25"},
        {"Math.max(1,5)", "1,5"},  // a list without a space reads alike: said, not refused
        {"[SIM0002:01] * 1.5", nullptr},
        {"Math.max(1, 5)", nullptr},
        {"'1,5'", nullptr},
        {"\"a 2,5\" + [SIM0002:01]", nullptr},
        {"[SIM0002:01] ,5", nullptr},
        {"x1,5", nullptr},
    };
    for (const comma_case& c : cases) {
        SCOPED_TRACE(c.text);
        const QString warning = sorvik::view::ui::decimal_comma_warning(QString::fromUtf8(c.text));
        if (c.warned == nullptr) {
            EXPECT_TRUE(warning.isEmpty()) << warning.toStdString();
            continue;
        }
        EXPECT_TRUE(warning.contains(QStringLiteral("JavaScript uses a dot for decimals"))) << warning.toStdString();
        EXPECT_TRUE(warning.contains(QString::fromUtf8(c.warned))) << warning.toStdString();
    }

    // The advice is a number, or there is none: where the comma stands between a
    // decimal and another number, the note says it separates two values.
    struct advice_case {
        const char* text;
        const char* said;
    };
    const advice_case advice[] = {
        {"[SIM0002:01] * 1,5",
         "JavaScript uses a dot for decimals: 1,5 is read as 1, then 5 (write 1.5 for a "
         "decimal number)."},
        {"[SIM0002:01] * 1.5,25",
         "JavaScript uses a dot for decimals: in 1.5,25 the comma separates two values, "
         "1.5 and 25."},
        {"Math.max(1,5.25)",
         "JavaScript uses a dot for decimals: in 1,5.25 the comma separates two values, 1 and "
         "5.25."},
        {"Math.max(0.5,2.5)",
         "JavaScript uses a dot for decimals: in 0.5,2.5 the comma separates two values, 0.5 "
         "and 2.5."},
    };
    for (const advice_case& c : advice) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(sorvik::view::ui::decimal_comma_warning(QString::fromUtf8(c.text)).toStdString(), c.said);
    }

    // In the editor: the row still takes the text, and the note stands under it.
    expression_editor editor(1, &colours);
    editor.set_eval_limit(roomy_limit_ms);
    EXPECT_EQ(validate(editor, QStringLiteral("[SIM0002:01] * 1,5")), QStringLiteral("ok:[SIM0002:01] * 1,5"));
    EXPECT_FALSE(editor.warning()->isHidden());
    EXPECT_TRUE(editor.warning()->text().contains(QStringLiteral("write 1.5")))
        << editor.warning()->text().toStdString();
    EXPECT_EQ(validate(editor, QStringLiteral("[SIM0002:01] * 1.5")), QStringLiteral("ok:[SIM0002:01] * 1.5"));
    EXPECT_TRUE(editor.warning()->isHidden());
}

TEST_F(expression_editor_test, references_are_coloured_by_the_known_channels) {
    expression_editor editor(1000, &colours);
    editor.set_expression(QStringLiteral("[E1:00] + [X9:99]"));
    auto format_at = [&](int pos) {
        const QTextBlock block = editor.input_widget()->document()->firstBlock();
        for (const auto& range : block.layout()->formats()) {
            if (pos >= range.start && pos < range.start + range.length) {
                return range.format;
            }
        }
        return QTextCharFormat();
    };
    // Before any channel list every reference is unknown.
    EXPECT_EQ(format_at(1).underlineStyle(), QTextCharFormat::SpellCheckUnderline);
    channel_info channel;
    channel.id = QStringLiteral("E1:00");
    editor.set_channels({channel});
    EXPECT_NE(format_at(1).underlineStyle(), QTextCharFormat::SpellCheckUnderline);
    EXPECT_EQ(format_at(12).underlineStyle(), QTextCharFormat::SpellCheckUnderline);
    EXPECT_TRUE(editor.syntax()->ids().contains(QStringLiteral("E1:00_nc")));
    const int count = editor.syntax()->rehighlight_count();
    editor.set_channels({channel});
    EXPECT_EQ(editor.syntax()->rehighlight_count(), count);
}

// Colouring the references anew (the known channels came) leaves the text as
// it is: it is not checked again for that, while a text set, even the same,
// and one typed are.
TEST_F(expression_editor_test, a_text_coloured_anew_is_not_checked_again) {
    expression_editor editor(100'000, &colours);
    editor.set_expression(QStringLiteral("[E1:00] + 1"));
    ASSERT_TRUE(editor.check_scheduled());
    editor.check_now();
    ASSERT_FALSE(editor.check_scheduled());
    channel_info channel;
    channel.id = QStringLiteral("E1:00");
    const int count = editor.syntax()->rehighlight_count();
    editor.set_channels({channel});
    ASSERT_GT(editor.syntax()->rehighlight_count(), count);
    EXPECT_FALSE(editor.check_scheduled());
    editor.set_expression(QStringLiteral("[E1:00] + 1"));
    EXPECT_TRUE(editor.check_scheduled());
    editor.check_now();
    editor.input_widget()->moveCursor(QTextCursor::End);
    editor.input_widget()->insertPlainText(QStringLiteral("2"));
    EXPECT_TRUE(editor.check_scheduled());
}

// The waiting words count from when a text was sent to a worker: a check that
// waits its turn behind another row's is not "no answer" however long it
// waits, and says it checks.
TEST_F(expression_editor_test, a_check_waiting_its_turn_is_not_said_to_have_no_answer) {
    expression_checker checker;
    checker.set_idle_limit(3'600'000);
    expression_editor running(1, &colours);
    expression_editor waiting(1, &colours);
    running.set_checker(&checker);
    waiting.set_checker(&checker);
    // Runs until it is stopped.
    running.set_eval_limit(3'600'000);
    running.set_expression(QStringLiteral("while (true) {}"));
    ASSERT_TRUE(test::wait_until([&] { return checker.running(); }));
    waiting.set_expression(QStringLiteral("1 + 1"));
    ASSERT_TRUE(test::wait_until([&] { return waiting.checking(); }));
    // Past the waiting notice for the one that waits too (the labels are
    // redrawn each second).
    ASSERT_TRUE(test::wait_until(
        [&] { return running.warning()->text().contains(QStringLiteral("(no answer for 5 s)")); }, 60000))
        << running.warning()->text().toStdString();
    // Queued for nearly as long as the other has gone unanswered.
    EXPECT_TRUE(waiting.checking());
    EXPECT_EQ(waiting.warning()->text(), QStringLiteral("Checking the expression\u2026"));
    // Its turn comes once the other text is gone.
    QSignalSpy committed(&waiting, &expression_editor::expression_committed);
    running.set_expression(QString());
    ASSERT_TRUE(test::wait_until([&] { return !committed.isEmpty(); }, 30000));
    EXPECT_EQ(committed.first().first().toString(), QStringLiteral("1 + 1"));
}

// A text whose check could not run is checked again later: what the editor
// then says counts from when the text was first sent, not from the try again.
TEST_F(expression_editor_test, the_wait_for_a_text_counts_from_when_it_was_first_sent) {
    // Workers that never say a word.
    const test::stand_in_worker silent(QStringLiteral("exec sleep 600\n"));

    expression_checker checker;
    // Each try is answered as not run after the reply bound (about 3 s).
    checker.set_idle_limit(1000);
    expression_editor editor(1, &colours);
    editor.set_checker(&checker);
    editor.set_recheck_pauses(200, 200);
    editor.set_expression(QStringLiteral("1 + 2"));
    ASSERT_TRUE(test::wait_until([&] { return editor.unchecked(); }, 60000));
    // Two tries, each for a reply bound, came before the check again.
    const int waited_before = 2 * (1000 + sorvik::view::core::math_worker::grace_ms + 2000) / 1000;
    const QString prefix = QStringLiteral("Checking the expression\u2026 (no answer for ");
    ASSERT_TRUE(test::wait_until(
        [&] { return editor.checking() && !editor.recheck_scheduled() && editor.warning()->text().contains(prefix); },
        30000))
        << editor.warning()->text().toStdString();
    const QString said = editor.warning()->text();
    const int seconds = said.mid(said.indexOf(prefix) + prefix.size()).section(QLatin1Char(' '), 0, 0).toInt();
    EXPECT_GE(seconds, waited_before) << said.toStdString();
}

}  // namespace
