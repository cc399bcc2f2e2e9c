// Expression checker: each check runs in the checker's math worker, which
// ends itself for a text that takes too much memory or does not stop when cut;
// the text is refused with the reason and the next one gets a new worker. A
// worker that does not answer at all is killed. (How a machine too busy to run
// the worker is judged, by the time the evaluation ran, is tested on the
// worker's evaluator in the math suite.)

#include <signal.h>

#include <algorithm>

#include <QFile>
#include <QObject>
#include <QString>
#include <QTimer>
#include <gtest/gtest.h>

#include "sorvik/view/core/math_worker.hpp"
#include "math_worker_stand_in.hpp"
#include "sorvik/view/ui/expression_checker.hpp"
#include "view_test_env.hpp"

using sorvik::view::ui::expression_check;
using sorvik::view::ui::expression_checker;
namespace test = sorvik::view::test;
using sorvik::view::test::on_its_way;
using sorvik::view::test::process_exists;

namespace {

QString verdict(const expression_check& c) {
    const QString kind = c.ok ? QStringLiteral("ok") : c.timed_out ? QStringLiteral("slow") : QStringLiteral("error");
    return c.ok || c.timed_out ? kind : kind + QLatin1Char(':') + c.message;
}

// The product's limit.
constexpr int limit_ms = 10;

class expression_checker_test : public ::testing::Test {
protected:
    void SetUp() override {
        test::app();
        // Memory, not the clock, ends the ones with time to spare, however
        // busy the machine.
        checker.set_idle_limit(3'600'000);
    }

    QString check(const QString& script, int limit = limit_ms) {
        QStringList answers;
        checker.request(&owner, script, limit, [&](const expression_check& c) { answers << verdict(c); });
        EXPECT_TRUE(test::wait_until([&] { return !answers.isEmpty(); }, 120000)) << script.toStdString();
        return answers.value(0);
    }

    QObject owner;
    expression_checker checker;
};

// What becomes of the worker that checked a text.
enum class fate {
    stays,   // cut by the engine at its limit: the worker goes on
    ends,    // it ended itself over the text
    either,  // the engine's cut or the worker's end, by where the limit finds the script
};

struct check_case {
    const char* script;
    const char* verdict;  // its start
    fate worker;
    int limit_ms;
};

TEST_F(expression_checker_test, each_text_gets_its_verdict_and_a_runaway_one_ends_only_its_worker) {
    const check_case cases[] = {
        {"1.0 * 1.8 + 32", "ok", fate::stays, limit_ms},
        {"1 +", "error:", fate::stays, limit_ms},
        {"while(true){}", "slow", fate::stays, limit_ms},  // cut by the engine at its limit
        // Inside one native call from the first step on, where the engine does
        // not look at the cut: a walk over 2^32 - 1 holes, seconds of processor
        // time on any machine, in no memory to speak of, so neither its end
        // nor the memory limit comes before the worker's grace is over.
        {"Array(2**32 - 1).includes(1)", "slow", fate::ends, limit_ms},
        // A few script calls first (microseconds), then the same native call:
        // the cut finds the native call however slow the machine.
        {"[3, 1, 2].sort().concat([Math.abs(-1)]).length + Array(2**32 - 1).includes(1)", "slow", fate::ends, limit_ms},
        // Script calls first, then one long native call: a quick machine reaches
        // the sort before the limit, a slower one is cut by the engine on the way.
        {"new Array(3e6).fill(0).map(Math.random).sort().length", "slow", fate::either, limit_ms},
        // With time to spare, memory runs out first: in a native call, and in script code.
        {"new Float64Array(1e8).fill(1).length", "error:Equation uses too much memory", fate::ends, 3'600'000},
        // An array of a million elements: the engine keeps each on a stack of
        // its own while it reads them, which must not run out before memory.
        {"JSON.parse('[' + '1,'.repeat(1e6) + '1]').length", "ok", fate::stays, 3'600'000},
        {"var a = []; for (;;) a.push('x'.repeat(1e6) + a.length)", "error:Equation uses too much memory", fate::ends,
         3'600'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // A worker is up: a plain check first.
        ASSERT_EQ(check(QStringLiteral("2 * 3")), QStringLiteral("ok"));
        const qint64 worker = checker.worker_process_id();
        ASSERT_TRUE(process_exists(worker));

        const QString got = check(QString::fromUtf8(c.script), c.limit_ms);
        EXPECT_TRUE(got.startsWith(QString::fromUtf8(c.verdict))) << got.toStdString();
        if (c.worker != fate::either) {
            EXPECT_EQ(!process_exists(worker), c.worker == fate::ends);
        }
        EXPECT_FALSE(checker.running());
        // The next text is checked as ever, and no worker is left over: the one
        // that checked the text is gone or is the one that checks the next.
        EXPECT_EQ(check(QStringLiteral("Math.max(1, 2)")), QStringLiteral("ok"));
        EXPECT_TRUE(!process_exists(worker) || checker.worker_process_id() == worker);
    }
}

// A worker that stops answering (here: stopped, as a machine may never run
// it) is killed once it has been silent for the silence bound, far sooner
// than the reply bound (an hour here), and the check is tried once more with a
// new worker. A check that cannot run the second time either is answered as
// not run, with what happened to the worker: the text is neither passed nor
// refused (nor taken as too slow).
TEST_F(expression_checker_test, a_check_whose_worker_is_lost_is_tried_once_more_with_a_new_one) {
    ASSERT_EQ(check(QStringLiteral("1")), QStringLiteral("ok"));
    const qint64 worker = checker.worker_process_id();
    ASSERT_EQ(::kill(static_cast<pid_t>(worker), SIGSTOP), 0);
    QList<expression_check> answers;
    checker.request(&owner, QStringLiteral("1 +"), 3'600'000, [&](const expression_check& c) { answers << c; });
    ASSERT_TRUE(test::wait_until([&] { return !answers.isEmpty(); }, 60000));
    ASSERT_EQ(answers.size(), 1);
    EXPECT_FALSE(answers[0].not_run);
    EXPECT_TRUE(verdict(answers[0]).startsWith(QStringLiteral("error:"))) << verdict(answers[0]).toStdString();
    EXPECT_NE(answers[0].message,
              QStringLiteral("The expression could not be checked: the math worker stopped answering"));
    EXPECT_FALSE(process_exists(worker));
    EXPECT_NE(checker.worker_process_id(), worker);

    struct lost_case {
        const char* what;
        const char* script;  // the worker program
        const char* message;
        int idle_limit_ms;  // and so the reply bound
    };
    const lost_case cases[] = {
        {"a worker that ends at once", "exit 3\n",
         "The expression could not be checked: the check stopped unexpectedly", 3'600'000},
        {"a worker that sends what cannot be read", "head -c 9000 /dev/zero | tr '\\0' x; echo; exec sleep 600\n",
         "The expression could not be checked: the math worker sent a reply that cannot be read", 3'600'000},
        // Not a word past the reply bound: no verdict on the text (a worker
        // that runs cuts a slow text itself, and says so).
        {"a worker that never answers", "exec sleep 600\n",
         "The expression could not be checked: the math worker did not answer", 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            checker.set_idle_limit(c.idle_limit_ms);
            const test::stand_in_worker fake(QString::fromUtf8(c.script));
            // The running worker goes: the next check starts the fake.
            ::kill(static_cast<pid_t>(checker.worker_process_id()), SIGKILL);
            ASSERT_TRUE(test::wait_until([&] { return checker.worker_process_id() == 0; }));
            answers.clear();
            checker.request(&owner, QStringLiteral("1 + 1"), limit_ms,
                            [&](const expression_check& got) { answers << got; });
            ASSERT_TRUE(test::wait_until([&] { return !answers.isEmpty(); }, 60000));
            ASSERT_EQ(answers.size(), 1);
            EXPECT_TRUE(answers[0].not_run);
            EXPECT_FALSE(answers[0].ok);
            EXPECT_FALSE(answers[0].timed_out);
            EXPECT_EQ(answers[0].message.toStdString(), c.message);
            EXPECT_EQ(fake.starts(), 2) << "tried other than once more";
        }
        checker.set_idle_limit(3'600'000);
        EXPECT_EQ(check(QStringLiteral("1 + 1")), QStringLiteral("ok"));
    }
}

// Each check starts from the same state: what an earlier text took (a string
// that only the collector would free) is gone before the next one runs, so
// that one gets the verdict a new worker gives it, not "uses too much
// memory". The sizes are taken from the room the worker has below its limit
// (less in a sanitizer build): each text alone fits in it, both do not.
TEST_F(expression_checker_test, a_verdict_does_not_depend_on_what_was_checked_before) {
    ASSERT_EQ(check(QStringLiteral("1")), QStringLiteral("ok"));
    QFile statm(QStringLiteral("/proc/%1/statm").arg(checker.worker_process_id()));
    ASSERT_TRUE(statm.open(QIODevice::ReadOnly));
    const double resident_mb = statm.readAll().split(' ').value(1).toDouble() * 4096 / (1 << 20);
    const double room_mb = sorvik::view::core::math_worker::memory_limit_mb - resident_mb;
    ASSERT_GT(room_mb, 50) << resident_mb << " MB resident";
    // Characters of two bytes: 70 and 50 per cent of the room.
    const auto text_of = [](double mb, char c) {
        return QStringLiteral("'%1'.repeat(%2).length").arg(QLatin1Char(c)).arg(static_cast<qint64>(mb * (1 << 19)));
    };
    const QString big = text_of(room_mb * 0.7, 'x');
    const QString next = text_of(room_mb * 0.5, 'y');
    ASSERT_EQ(check(next, 3'600'000), QStringLiteral("ok")) << next.toStdString();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(check(big, 3'600'000), QStringLiteral("ok")) << big.toStdString();
        EXPECT_EQ(check(next, 3'600'000), QStringLiteral("ok")) << next.toStdString();
    }
}

// A text that asks for more than the memory limit in one block is refused for
// its memory, whichever of the limits would come first by the time it takes
// to fill the block: also with the product's time limit, and with a worker
// whose grace after the cut is over at once (as on a machine far slower at
// filling memory than at counting processor time).
TEST_F(expression_checker_test, a_text_that_asks_for_more_memory_than_the_limit_is_refused_for_it) {
    const char* const texts[] = {"'x'.repeat(2**29)", "new Float64Array(2**28)", "new Float64Array(2**28).length"};
    struct worker_case {
        const char* what;
        const char* script;  // the worker program, run with its arguments
    };
    const worker_case workers[] = {
        {"the worker", "exec \"$worker\" \"$@\"\n"},
        {"a worker whose grace is over at once", "exec \"$worker\" \"$@\" --grace-ms 1\n"},
    };
    for (const auto& w : workers) {
        SCOPED_TRACE(w.what);
        const test::stand_in_worker stand_in(QString::fromUtf8(w.script));
        for (const char* text : texts) {
            SCOPED_TRACE(text);
            EXPECT_EQ(check(QString::fromUtf8(text)).toStdString(), "error:Equation uses too much memory");
        }
    }
}

// Nor does it depend on what an earlier text did where it ran: a text finds
// nothing another one, checked before it in any of the worker's engines,
// hung on the function it runs in or tried to leave behind. Each text goes
// to every engine (six are the most a worker keeps), each check a quick one.
TEST_F(expression_checker_test, a_text_finds_nothing_an_earlier_one_left_where_it_ran) {
    const struct {
        const char* left;
        const char* found;
    } cases[] = {
        {"arguments.callee.seen = 1", "arguments.callee.seen"},
        {"arguments.callee.prototype.seen = 1", "arguments.callee.prototype.seen"},
        {"Object.getPrototypeOf(arguments.callee).seen = 1", "Object.getPrototypeOf(arguments.callee).seen"},
        {"var seen = 1; seen", "typeof seen === 'undefined' ? undefined : 1"},
        {"seen = 1", "typeof seen === 'undefined' ? undefined : 1"},
        {"(0, eval)('var seen = 1; 1')", "typeof seen === 'undefined' ? undefined : 1"},
        {"Math.seen = 1", "Math.seen"},
    };
    constexpr int engines = 6;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left);
        for (int i = 0; i < engines; ++i) (void)check(QString::fromUtf8(c.left));
        const QString found =
            QStringLiteral("if ((%1) !== undefined) throw new Error('found'); 1").arg(QString::fromUtf8(c.found));
        for (int i = 0; i < engines; ++i) EXPECT_EQ(check(found), QStringLiteral("ok")) << i;
    }
}

// What a check says is cut inside the worker: a script can make an error's
// message of any size, and it must not cross to the program whole.
TEST_F(expression_checker_test, a_long_error_message_is_cut_before_it_reaches_the_program) {
    const QString got = check(QStringLiteral("throw new Error('x'.repeat(4e6))"), 3'600'000);
    EXPECT_TRUE(got.startsWith(QStringLiteral("error:xxx"))) << got.left(80).toStdString();
    EXPECT_LE(got.size(), 6 + 200) << got.size();
}

// A newer text of the same owner stops the running check with its worker at
// once: it need not run to its limit first.
TEST_F(expression_checker_test, a_newer_text_stops_the_running_check_and_its_worker) {
    ASSERT_EQ(check(QStringLiteral("1")), QStringLiteral("ok"));
    const qint64 worker = checker.worker_process_id();
    QStringList answers;
    checker.request(&owner, QStringLiteral("while (true) {}"), 3'600'000,
                    [&](const expression_check& c) { answers << QStringLiteral("old:") + verdict(c); });
    checker.request(&owner, QStringLiteral("2 + 2"), limit_ms,
                    [&](const expression_check& c) { answers << QStringLiteral("new:") + verdict(c); });
    ASSERT_TRUE(test::wait_until([&] { return !answers.isEmpty(); }));
    EXPECT_EQ(answers, QStringList{QStringLiteral("new:ok")});
    EXPECT_FALSE(process_exists(worker));
}

// The checker's worker goes with the checker.
TEST_F(expression_checker_test, the_worker_ends_with_the_checker) {
    auto* own = new expression_checker();
    QStringList answers;
    own->request(&owner, QStringLiteral("while (true) {}"), 3'600'000,
                 [&](const expression_check& c) { answers << verdict(c); });
    ASSERT_TRUE(test::wait_until([&] { return own->worker_process_id() != 0; }));
    const qint64 worker = own->worker_process_id();
    ASSERT_TRUE(process_exists(worker));
    delete own;
    EXPECT_FALSE(process_exists(worker));
    EXPECT_TRUE(answers.isEmpty());
}

// The engine's value stack made small, as an environment may set it: a parse
// of a few hundred thousand elements then faults inside the engine, the way a
// larger one did with the engine's own size. A text that ends fresh workers
// by a fault twice in a row is refused; a worker that had checked other texts
// before does not count towards that, so one more fresh worker is tried. A
// worker that ends by a signal without saying it faulted on the text gives no
// verdict.
TEST_F(expression_checker_test, a_text_that_crashes_fresh_workers_twice_is_refused) {
    const QString crashing = QStringLiteral("JSON.parse('[' + '1,'.repeat(3e5) + '1]').length");
    const QString small_stack = QStringLiteral("QV4_JS_MAX_STACK_SIZE=1048576 exec '%1' \"$@\"\n")
                                    .arg(sorvik::view::core::math_worker::program());
    struct crash_case {
        const char* what;
        QString worker;       // the worker program's script
        bool checked_before;  // the worker has answered a check already
        const char* verdict;
        bool not_run;
        int starts;  // of the worker program, the one that checked before included
    };
    const crash_case cases[] = {
        {"fresh workers", small_stack, false, "error:Equation crashes the script engine", false, 2},
        {"a worker that checked before, then fresh ones", small_stack, true, "error:Equation crashes the script engine",
         false, 3},
        {"workers ended by a signal, saying nothing", QStringLiteral("read line\nkill -SEGV $$\n"), false,
         "error:The expression could not be checked: the check stopped unexpectedly", true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const test::stand_in_worker fake(c.worker);
        if (checker.worker_process_id() != 0) {
            ::kill(static_cast<pid_t>(checker.worker_process_id()), SIGKILL);
            ASSERT_TRUE(test::wait_until([&] { return checker.worker_process_id() == 0; }));
        }
        if (c.checked_before) {
            ASSERT_EQ(check(QStringLiteral("1 + 1")), QStringLiteral("ok"));
        }
        QList<expression_check> answers;
        checker.request(&owner, crashing, 3'600'000, [&](const expression_check& got) { answers << got; });
        ASSERT_TRUE(test::wait_until([&] { return !answers.isEmpty(); }, 60000));
        ASSERT_EQ(answers.size(), 1);
        EXPECT_EQ(verdict(answers[0]).toStdString(), c.verdict);
        EXPECT_EQ(answers[0].not_run, c.not_run);
        EXPECT_EQ(fake.starts(), c.starts);
    }
    // The same text with the engine's own stack: it gets its verdict.
    EXPECT_EQ(check(crashing, 3'600'000), QStringLiteral("ok"));
}

// A new worker held on its way to its program (here each child sleeps before
// it runs it, as one whose program lies on a disk that does not answer): the
// window's thread goes on meanwhile, the held child is killed once the start
// bound has passed, and the check is tried once more with a new worker, which
// really starts (and is held too): only then is it answered as not run, in
// words a user follows (no path of the program). The next start, not held,
// checks as ever.
TEST_F(expression_checker_test, a_worker_held_on_its_way_holds_up_nothing_and_is_killed) {
    test::held_worker_starts held;
    if (checker.worker_process_id() != 0) {
        ::kill(static_cast<pid_t>(checker.worker_process_id()), SIGKILL);
        ASSERT_TRUE(test::wait_until([&] { return checker.worker_process_id() == 0; }));
    }
    checker.set_start_bound(test::scaled_ms(1000));
    QList<expression_check> answers;
    checker.request(&owner, QStringLiteral("1 + 1"), limit_ms, [&](const expression_check& got) { answers << got; });
    // This thread's events run while the child is held on its way.
    bool ran_while_held = false;
    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(test::wait_until([&] { return !held.pids().isEmpty(); }));
        ran_while_held = on_its_way(held.pids().first()) && answers.isEmpty();
    });
    ASSERT_TRUE(test::wait_until([&] { return !answers.isEmpty(); }, 60000));
    EXPECT_TRUE(ran_while_held);
    ASSERT_EQ(answers.size(), 1);
    EXPECT_TRUE(answers[0].not_run);
    EXPECT_EQ(answers[0].message.toStdString(),
              QStringLiteral("The expression could not be checked: the math worker did not start within %1 s")
                  .arg((test::scaled_ms(1000) + 999) / 1000)
                  .toStdString());
    // Tried once more with a second child, held as the first; both are gone.
    EXPECT_EQ(held.pids().size(), 2);
    EXPECT_TRUE(test::wait_until([&] {
        const auto list = held.pids();
        return std::none_of(list.cbegin(), list.cend(), process_exists);
    }));

    held.release();
    checker.set_start_bound(sorvik::view::core::math_worker::start_bound_ms);
    // A start that failed is not tried again for a moment.
    ASSERT_TRUE(test::wait_until([&] { return check(QStringLiteral("2 + 2")) == QStringLiteral("ok"); }, 30000));
}

}  // namespace
