// Expression checker on a machine too busy to run its thread: the limit is the
// thread's own processor time, so waiting for a turn refuses no text, while a
// text that is slow by itself is still refused.

#include <condition_variable>
#include <memory>
#include <mutex>

#include <QObject>
#include <QString>
#include <gtest/gtest.h>

#include "sorvik/view/ui/expression_checker.hpp"
#include "view_test_env.hpp"

using sorvik::view::ui::expression_check;
using sorvik::view::ui::expression_checker;
namespace test = sorvik::view::test;

namespace {

// Where the check's thread waits before it evaluates. Held there it uses no
// processor time, as a thread the scheduler does not run.
class gate {
public:
    void pass() {
        std::unique_lock lock(mutex);
        ++arrivals;
        wake.notify_all();
        wake.wait(lock, [this] { return open; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        wake.notify_all();
    }
    int arrived() {
        std::lock_guard lock(mutex);
        return arrivals;
    }

private:
    std::mutex mutex;
    std::condition_variable wake;
    bool open = false;
    int arrivals = 0;
};

// Holds every check of a checker at a gate; opens it when done with, so no
// thread is left waiting (the thread keeps the gate alive).
class held_checker {
public:
    held_checker() {
        checker.set_evaluation_hook([g = held] { g->pass(); });
    }
    ~held_checker() { held->release(); }

    std::shared_ptr<gate> held = std::make_shared<gate>();
    expression_checker checker;
};

QString verdict(const expression_check& c) {
    return c.ok ? QStringLiteral("ok") : c.timed_out ? QStringLiteral("slow") : QStringLiteral("error");
}

// The product's limit.
constexpr int limit_ms = 10;

// Every check thread a test started has ended, its engine freed, before the
// next test or the end of the run.
class expression_checker_test : public ::testing::Test {
protected:
    void SetUp() override {
        test::app();
        threads_before = test::process_threads();
    }
    void TearDown() override {
        EXPECT_TRUE(test::wait_until([&] { return test::process_threads() <= threads_before; }, 60000))
            << test::process_threads() - threads_before << " check thread(s) still running";
    }

private:
    int threads_before = 0;
};

struct starved_case {
    const char* script;
    const char* verdict;
};

TEST_F(expression_checker_test, a_starved_thread_is_judged_by_the_time_it_ran) {
    const starved_case cases[] = {
        {"1.0 * 1.8 + 32", "ok"},
        {"1 +", "error"},
        {"while(true){}", "slow"},
        {"'x'.repeat(1e8).length", "slow"},  // inside one native call
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        held_checker h;
        QObject owner;
        QStringList answers;
        h.checker.request(&owner, QString::fromUtf8(c.script), limit_ms,
                          [&](const expression_check& check) { answers << verdict(check); });
        ASSERT_TRUE(test::wait_until([&] { return h.held->arrived() == 1; }));
        // The deadline comes and goes while the thread has not run at all.
        const int before = h.checker.deadline_looks();
        ASSERT_TRUE(test::wait_until([&] { return !answers.isEmpty() || h.checker.deadline_looks() >= before + 3; }));
        EXPECT_TRUE(answers.isEmpty()) << "refused while waiting for its turn";
        EXPECT_TRUE(h.checker.running());

        h.held->release();
        ASSERT_TRUE(test::wait_until([&] { return !answers.isEmpty(); }));
        EXPECT_EQ(answers, QStringList{QString::fromUtf8(c.verdict)});
        EXPECT_TRUE(test::wait_until([&] { return h.checker.stuck_workers() == 0 && !h.checker.running(); }));
    }
}

TEST_F(expression_checker_test, a_thread_that_never_runs_is_refused_at_the_idle_limit) {
    held_checker h;
    h.checker.set_idle_limit(100);
    QObject owner;
    QStringList answers;
    h.checker.request(&owner, QStringLiteral("1 + 1"), limit_ms,
                      [&](const expression_check& check) { answers << verdict(check); });
    ASSERT_TRUE(test::wait_until([&] { return !answers.isEmpty(); }));
    EXPECT_EQ(answers, QStringList{QStringLiteral("slow")});
    EXPECT_EQ(h.held->arrived(), 1);
    EXPECT_EQ(h.checker.stuck_workers(), 1);
    // Let go, it ends by itself and its late answer reaches nobody.
    h.held->release();
    ASSERT_TRUE(test::wait_until([&] { return h.checker.stuck_workers() == 0; }));
    EXPECT_EQ(answers, QStringList{QStringLiteral("slow")});
}

// Two threads still busy with refused checks are the most there may be: a
// further check waits, unstarted, until one of them ends. The two are held at
// the gate, so they stay busy however fast or slow the machine is.
TEST_F(expression_checker_test, a_check_waits_while_two_refused_threads_are_still_busy) {
    held_checker h;
    h.checker.set_idle_limit(100);
    QObject first;
    QObject second;
    QObject third;
    QStringList answers;
    auto record = [&](const QString& name) {
        return [&answers, name](const expression_check& c) { answers << name + QLatin1Char(':') + verdict(c); };
    };
    h.checker.request(&first, QStringLiteral("1 + 1"), limit_ms, record(QStringLiteral("first")));
    ASSERT_TRUE(test::wait_until([&] { return answers.size() == 1; }));
    h.checker.request(&second, QStringLiteral("1 + 1"), limit_ms, record(QStringLiteral("second")));
    ASSERT_TRUE(test::wait_until([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers, (QStringList{"first:slow", "second:slow"}));
    ASSERT_EQ(h.checker.stuck_workers(), expression_checker::max_stuck_workers);

    // The third check runs on a machine that only has to be slow, not stuck.
    h.checker.set_idle_limit(expression_checker::default_idle_limit_ms);
    h.checker.request(&third, QStringLiteral("1 + 1"), 5000, record(QStringLiteral("third")));
    EXPECT_FALSE(h.checker.running());
    EXPECT_EQ(h.checker.waiting(), 1);
    EXPECT_EQ(h.held->arrived(), 2);

    // It starts once a busy thread has ended, and is answered.
    h.held->release();
    ASSERT_TRUE(test::wait_until([&] { return answers.size() == 3; }));
    EXPECT_EQ(answers.last(), QStringLiteral("third:ok"));
    EXPECT_EQ(h.held->arrived(), 3);
    EXPECT_TRUE(test::wait_until([&] { return h.checker.stuck_workers() == 0 && !h.checker.running(); }));
}

}  // namespace
