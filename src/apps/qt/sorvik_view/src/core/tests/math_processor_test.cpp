#include <sorvik/view/core/eval_watchdog.hpp>
#include <sorvik/view/core/math_evaluator.hpp>
#include <sorvik/view/core/math_processor.hpp>
#include <sorvik/view/core/math_wire.hpp>
#include <sorvik/view/core/math_worker.hpp>

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QJSEngine>
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>

#include <sorvik/test_support/log_capture.hpp>
#include <sorvik/test_support/time_scale.hpp>

#include "math_worker_stand_in.hpp"

using sorvik::view::core::channel_snapshot;
using sorvik::view::core::eval_guard;
using sorvik::view::core::eval_watchdog;
using sorvik::view::core::math_channel_def;
using sorvik::view::core::math_evaluator;
using sorvik::view::core::math_outcome;
using sorvik::view::core::math_processor;
using sorvik::view::test::held_worker_starts;
using sorvik::view::test::on_its_way;
using sorvik::view::test::process_exists;
using sorvik::view::test::stand_in_worker;

namespace {

QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "math_processor_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

channel_snapshot snap(const QString& id, double value, bool valid = true, const QString& unit = QStringLiteral("°C")) {
    channel_snapshot s;
    s.channel_id = id;
    s.value = value;
    s.unit = unit;
    s.timestamp = QDateTime::currentDateTimeUtc();
    s.valid = valid;
    return s;
}

// Runs this thread's events (the worker's replies come through them) until
// done() holds or the scaled bound has passed.
template <class Done>
bool pump_until(Done&& done, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + sorvik::test_support::scaled(bound);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return done();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

math_channel_def def(const QString& id, const QString& expression, const QString& unit = QStringLiteral("arb.unit")) {
    math_channel_def d;
    d.id = id;
    d.name = id;
    d.expression = expression;
    d.unit = unit;
    return d;
}

// A processor on the test thread (ticks are driven by hand; its own timer is
// set far apart) with its watchdog on the watchdog's own thread.
class math_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        // A limit well above what a plain expression needs on a loaded machine: an
        // evaluation is cut short when it has run this long by the wall clock,
        // time spent off the CPU included.
        use_limit(limit_ms);
    }

    void use_limit(int ms) {
        processor = std::make_unique<math_processor>(3'600'000, ms);
        processor->start();
        QObject::connect(processor.get(), &math_processor::math_channels_updated,
                         [this](QList<channel_snapshot> s) { emitted.append(s); });
    }

    QList<channel_snapshot> run(const QList<math_channel_def>& defs) {
        processor->set_defs(defs);
        return tick();
    }

    // One tick and its results, once the worker has answered.
    QList<channel_snapshot> tick(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        emitted.clear();
        processor->tick();
        if (!pump_until([this] { return !emitted.isEmpty(); }, bound)) {
            return {};
        }
        return emitted.last();
    }

    void feed(const QList<channel_snapshot>& s) { processor->on_channels_updated(QStringLiteral("ignored"), s); }

    const int limit_ms = sorvik::test_support::scaled_ms(500);
    std::unique_ptr<math_processor> processor;
    QList<QList<channel_snapshot>> emitted;
};

TEST_F(math_fixture, no_definitions_emit_nothing) {
    processor->set_defs({});
    processor->tick();
    EXPECT_TRUE(emitted.isEmpty());
}

// An expression of any length (one from the settings file) is taken whole;
// the log line that lists what was taken quotes it cut.
TEST_F(math_fixture, a_long_expression_is_logged_cut) {
    const QString expression = QString(100'000, QLatin1Char('1'));
    sorvik::test_support::log_capture logs;
    processor->set_defs({{QStringLiteral("MATH:00"), QStringLiteral("MATH:00"), expression, QString()}});
    std::size_t said = 0;
    for (const std::string& message : logs.messages()) {
        if (message.find("set_defs: id=MATH:00") != std::string::npos) {
            ++said;
            EXPECT_LT(message.size(), 400U) << message.substr(0, 400);
            EXPECT_NE(message.find(std::string(79, '1') + "\u2026\""), std::string::npos) << message.substr(0, 400);
        }
    }
    EXPECT_EQ(said, 1U) << logs.dump().substr(0, 2000);
}

// With no definitions the math thread has nothing to do: its timer stops, and
// readings are taken without a call onto its thread.
TEST_F(math_fixture, the_tick_timer_runs_only_with_definitions) {
    EXPECT_FALSE(processor->tick_timer_running());
    processor->set_defs({def("M:00", "1 + 1")});
    EXPECT_TRUE(processor->tick_timer_running());
    processor->set_defs({});
    EXPECT_FALSE(processor->tick_timer_running());

    // Readings fed from another thread are there for the next tick.
    std::thread poller([this] { feed({snap("E01234:00", 4.0)}); });
    poller.join();
    const auto r = run({def("M:00", "[E01234:00] * 2")});
    ASSERT_EQ(r.size(), 1);
    EXPECT_DOUBLE_EQ(r[0].value, 8.0);
}

TEST_F(math_fixture, reference_is_replaced_by_cached_value) {
    feed({snap("E01234:00", 21.5), snap("E01234:00_nc", 20.0)});
    const auto before = QDateTime::currentDateTimeUtc();
    const auto r = run({def("M:00", "[E01234:00] + 0.5", "°C"), def("M:01", "[E01234:00_nc] + 0.5")});
    ASSERT_EQ(r.size(), 2);
    EXPECT_EQ(r[0].channel_id, "M:00");
    EXPECT_TRUE(r[0].valid);
    EXPECT_DOUBLE_EQ(r[0].value, 22.0);
    EXPECT_EQ(r[0].unit, "°C");
    EXPECT_TRUE(r[0].error.isEmpty());
    EXPECT_EQ(r[0].timestamp.timeSpec(), Qt::UTC);
    EXPECT_GE(r[0].timestamp, before.addMSecs(-1));
    EXPECT_TRUE(r[1].valid);
    EXPECT_DOUBLE_EQ(r[1].value, 20.5);
    EXPECT_EQ(r[1].unit, "arb.unit");
}

TEST_F(math_fixture, substitution_text) {
    feed({snap("A:00", 21.5), snap("B:00", -2), snap("C:00", 0.00001), snap("D:00", 1e20)});
    bool missing = false;
    EXPECT_EQ(processor->substitute_channel_values("[A:00] + 0.5", missing), "(21.5) + 0.5");
    EXPECT_FALSE(missing);
    EXPECT_EQ(processor->substitute_channel_values("[A:00]-[B:00]", missing), "(21.5)-(-2)");
    EXPECT_EQ(processor->substitute_channel_values("[C:00]*[D:00]", missing), "(1e-05)*(1e+20)");
    EXPECT_FALSE(missing);
    feed({snap("I:00", std::numeric_limits<double>::infinity()),
          snap("J:00", -std::numeric_limits<double>::infinity())});
    EXPECT_EQ(processor->substitute_channel_values("[I:00]-[J:00]", missing), "(Infinity)-(-Infinity)");
    EXPECT_FALSE(missing);
    EXPECT_EQ(processor->substitute_channel_values("[A:0] + [Z:00]", missing), "(NaN) + (NaN)");
    EXPECT_TRUE(missing);
    missing = false;
    // Not references: text outside the pattern stays as written.
    EXPECT_EQ(processor->substitute_channel_values("[A-1:00] + [A:xx]", missing), "[A-1:00] + [A:xx]");
    EXPECT_FALSE(missing);
}

TEST_F(math_fixture, negative_value_behind_minus_is_valid) {
    feed({snap("A:00", 5), snap("B:00", -2)});
    const auto r = run({def("M:00", "[A:00]-[B:00]"), def("M:01", "[A:00] - [B:00]")});
    ASSERT_EQ(r.size(), 2);
    EXPECT_TRUE(r[0].valid);
    EXPECT_DOUBLE_EQ(r[0].value, 7.0);
    EXPECT_TRUE(r[1].valid);
    EXPECT_DOUBLE_EQ(r[1].value, 7.0);
}

TEST_F(math_fixture, empty_expression_keeps_its_place) {
    feed({snap("A:00", 1)});
    const auto r = run({def("A", "[A:00] * 2"), def("B", "   \t "), def("C", "3", "V")});
    ASSERT_EQ(r.size(), 3);
    EXPECT_EQ(r[0].channel_id, "A");
    EXPECT_EQ(r[1].channel_id, "B");
    EXPECT_EQ(r[2].channel_id, "C");
    EXPECT_FALSE(r[1].valid);
    EXPECT_EQ(r[1].value, 0.0);
    EXPECT_EQ(r[1].unit, "arb.unit");
    EXPECT_TRUE(r[1].error.isEmpty());
    EXPECT_TRUE(r[0].valid);
    EXPECT_TRUE(r[2].valid);
    EXPECT_EQ(r[2].unit, "V");
}

TEST_F(math_fixture, result_kinds) {
    feed({snap("A:00", 1), snap("I:00", std::numeric_limits<double>::infinity()),
          snap("J:00", -std::numeric_limits<double>::infinity())});
    struct row {
        const char* expression;
        bool valid;
        double value;
        const char* error;  // a part of the reason an invalid result carries
    };
    const row rows[] = {
        {"1/0", true, std::numeric_limits<double>::infinity(), ""},
        {"0/0", false, 0, "not a number (NaN)"},
        {"true", false, 0, "not a number: true"},
        {"'abc'", false, 0, "not a number: abc"},
        {"undefined", false, 0, "not a number: undefined"},
        {"({a: 1})", false, 0, "not a number"},
        {"1 +", false, 0, "SyntaxError"},  // does not compile
        {"throw new Error('x')", false, 0, "Error: x"},
        {"null.x", false, 0, "TypeError"},
        // Infinite inputs reach the script as its own infinities.
        {"[I:00] + 1", true, std::numeric_limits<double>::infinity(), ""},
        {"[J:00] * 2", true, -std::numeric_limits<double>::infinity(), ""},
        {"[I:00] + [J:00]", false, 0, "not a number (NaN)"},
        {"Math.max([A:00], 4)", true, 4, ""},
        // Statements and expressions alike give what the text as a whole gives.
        {"var k = 2; k * 3", true, 6, ""},
        {"{a: 1}", true, 1, ""},  // a block, as written
        {"1 // note", true, 1, ""},
        {"1), (2", false, 0, "SyntaxError"},
        {"return 5", false, 0, "SyntaxError"},
    };
    QList<math_channel_def> defs;
    for (const auto& r : rows) {
        defs.append(def(QString::fromUtf8(r.expression), QString::fromUtf8(r.expression)));
    }
    const auto r = run(defs);
    ASSERT_EQ(r.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].expression);
        EXPECT_EQ(r[i].valid, rows[i].valid);
        EXPECT_EQ(r[i].value, rows[i].value);
        if (rows[i].valid) {
            EXPECT_TRUE(r[i].error.isEmpty());
        } else {
            EXPECT_TRUE(r[i].error.contains(QString::fromUtf8(rows[i].error))) << r[i].error.toStdString();
        }
    }
}

TEST_F(math_fixture, missing_or_invalid_inputs_give_invalid_results) {
    feed({snap("E01234:00", 1), snap("E01234:00_nc", 1), snap("E012345:00", 2)});
    processor->on_device_removed(QStringLiteral("E01234"));
    const auto r = run({
        def("a", "[E01234:00] + 1"), def("b", "[E01234:00_nc] + 1"),
        def("c", "[E012345:00] + 1"),  // another device whose serial only begins alike
        def("d", "[E01234:0] + 1"), def("e", "[M:00] + 1"),
        def("f", "isNaN([X:00]) ? 1 : 2"),  // a number, yet an input is missing
    });
    ASSERT_EQ(r.size(), 6);
    EXPECT_FALSE(r[0].valid);
    EXPECT_FALSE(r[1].valid);
    EXPECT_TRUE(r[2].valid);
    EXPECT_DOUBLE_EQ(r[2].value, 3.0);
    EXPECT_FALSE(r[3].valid);
    EXPECT_FALSE(r[4].valid);
    EXPECT_FALSE(r[5].valid);
    // Each says which channel it lacks: one that went away, or one never seen.
    EXPECT_EQ(r[0].error, QStringLiteral("No current value from E01234:00"));
    EXPECT_EQ(r[1].error, QStringLiteral("No current value from E01234:00_nc"));
    EXPECT_TRUE(r[2].error.isEmpty());
    EXPECT_EQ(r[3].error, QStringLiteral("Channel E01234:0 is not available"));
    EXPECT_EQ(r[4].error, QStringLiteral("Channel M:00 is not available"));
    EXPECT_EQ(r[5].error, QStringLiteral("Channel X:00 is not available"));

    // Fresh snapshots of the device make it usable again.
    feed({snap("E01234:00", 4)});
    const auto again = run({def("a", "[E01234:00] + 1")});
    ASSERT_EQ(again.size(), 1);
    EXPECT_TRUE(again[0].valid);
    EXPECT_DOUBLE_EQ(again[0].value, 5.0);
}

// A poller feeds new channels on its own thread while the tick names the
// input it lacks: the tick looks the channel up only under the cache lock
// (the thread sanitizer build reports any access outside it).
TEST_F(math_fixture, a_tick_names_a_missing_input_while_a_thread_feeds_new_channels) {
    std::atomic<int> fed{0};
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        // Each reading is a channel the cache has not seen and the smallest key
        // after an input the tick lacks: every insert writes where that
        // look-up ends.
        for (int i = 0; i < 200'000 && !stop.load(); ++i) {
            feed({snap(QStringLiteral("Z%1:00#%2").arg(i % 20).arg(999'999 - i, 6, 10, QLatin1Char('0')), i)});
            fed.store(i + 1);
        }
    });
    // Stops and joins the poller on every way out, a failed assertion included.
    struct joiner {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~joiner() {
            stop.store(true);
            thread.join();
        }
    } const join_on_exit{stop, poller};
    ASSERT_TRUE(sorvik::test_support::wait_until([&] { return fed.load() > 0; }));

    QList<math_channel_def> defs;
    for (int i = 0; i < 20; ++i) {
        defs.append(def(QStringLiteral("m%1").arg(i), QStringLiteral("[Z%1:00] + 1").arg(i)));
    }
    processor->set_defs(defs);
    // Ticks until the poller has fed a good deal more while they ran.
    const int fed_before = fed.load();
    bool all_named = true;
    int ticks = 0;
    const auto deadline = std::chrono::steady_clock::now() + sorvik::test_support::scaled(std::chrono::seconds(20));
    while (ticks < 1'000 && (ticks < 20 || fed.load() < fed_before + 2'000) &&
           std::chrono::steady_clock::now() < deadline) {
        const auto r = tick();
        ++ticks;
        ASSERT_EQ(r.size(), defs.size());
        for (int i = 0; i < r.size(); ++i) {
            all_named =
                all_named && !r[i].valid && r[i].error == QStringLiteral("Channel Z%1:00 is not available").arg(i);
        }
    }
    EXPECT_TRUE(all_named);
    EXPECT_GT(fed.load(), fed_before);
}

// A row whose input has no value yet computes as the input's first value
// comes, not at the next tick. That tick waits for no other first value:
// channels that keep appearing make the rows compute at most once more
// between two ticks of the timer.
TEST_F(math_fixture, a_row_computes_as_its_missing_input_gets_its_first_value) {
    const auto r = run({def("M:00", "[E01234:00] * 2"), def("M:01", "[X:00] + 1")});
    ASSERT_EQ(r.size(), 2);
    EXPECT_FALSE(r[0].valid);

    // No tick by hand from here on, and the timer's is an hour away.
    emitted.clear();
    std::thread poller([this] { feed({snap("E01234:00", 4.0)}); });
    poller.join();
    ASSERT_TRUE(pump_until([this] { return !emitted.isEmpty(); }, std::chrono::seconds(5)));
    ASSERT_EQ(emitted.last().size(), 2);
    EXPECT_TRUE(emitted.last()[0].valid);
    EXPECT_DOUBLE_EQ(emitted.last()[0].value, 8.0);
    EXPECT_FALSE(emitted.last()[1].valid);

    // X:00 is still missing, yet another new channel computes nothing until
    // the next tick of the timer (here by hand), which waits again.
    emitted.clear();
    feed({snap("E05678:00", 1.0)});
    // The wake, had there been one, is a call posted to the processor.
    QCoreApplication::sendPostedEvents(processor.get(), QEvent::MetaCall);
    EXPECT_FALSE(processor->reply_pending());
    EXPECT_TRUE(emitted.isEmpty());
    ASSERT_EQ(tick().size(), 2);
    emitted.clear();
    feed({snap("X:00", 2.0)});
    ASSERT_TRUE(pump_until([this] { return !emitted.isEmpty(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(emitted.last()[1].valid);
    EXPECT_DOUBLE_EQ(emitted.last()[1].value, 3.0);
}

// A first value that comes while a batch is out is computed once that batch
// is answered, not at the next tick of the timer.
TEST_F(math_fixture, a_first_value_that_comes_while_a_batch_is_out_is_computed_once_it_is_answered) {
    ASSERT_EQ(run({def("M:00", "[E01234:00] * 2")}).size(), 1);
    emitted.clear();
    processor->tick();
    ASSERT_TRUE(processor->reply_pending());
    feed({snap("E01234:00", 4.0)});
    // The wake is taken while the batch is out: the worker's answer is read
    // only by the event loop below.
    QCoreApplication::sendPostedEvents(processor.get(), QEvent::MetaCall);
    ASSERT_TRUE(pump_until([this] { return emitted.size() >= 2; }, std::chrono::seconds(5)));
    ASSERT_EQ(emitted.last().size(), 1);
    EXPECT_TRUE(emitted.last()[0].valid);
    EXPECT_DOUBLE_EQ(emitted.last()[0].value, 8.0);
}

// A reading marked stale by its poller is no current value: the result says
// so, and the channel's next reading is used again.
TEST_F(math_fixture, a_stale_input_gives_no_value_until_it_reports_again) {
    feed({snap("E01234:00", 21.554)});
    ASSERT_TRUE(run({def("a", "[E01234:00] + 1")}).at(0).valid);

    channel_snapshot silent = snap("E01234:00", 21.554, false);
    silent.stale = true;
    feed({silent});
    const auto r = run({def("a", "[E01234:00] + 1")});
    ASSERT_EQ(r.size(), 1);
    EXPECT_FALSE(r[0].valid);
    EXPECT_EQ(r[0].error, QStringLiteral("No current value from E01234:00"));

    feed({snap("E01234:00", 22.0)});
    const auto again = run({def("a", "[E01234:00] + 1")});
    EXPECT_TRUE(again.at(0).valid);
    EXPECT_DOUBLE_EQ(again.at(0).value, 23.0);
}

TEST(math_processor_limit_test, the_limit_is_readable_as_a_property) {
    math_processor processor(33, 1234);
    EXPECT_EQ(processor.property("eval_timeout_ms").toInt(), 1234);
}

// Every engine freezes every built-in object it can reach: the first of a
// process by walking them all, every later one by the ways the first found,
// which lead it to the same objects (it walks them all too when they do not).
TEST(math_evaluator_test, every_engine_freezes_every_built_in_it_can_reach) {
    app();
    // Reachable objects times 1000, plus those of them not frozen.
    const QString walk = QStringLiteral(R"JS(
        (function (global) {
            var seen = new Set();
            var todo = [];
            function add(value) {
                if (value !== null && (typeof value === 'object' || typeof value === 'function') && !seen.has(value)) {
                    seen.add(value);
                    todo.push(value);
                }
            }
            // What a text can reach without a global name for it (matchAll
            // cannot run on frozen built-ins: its iterator is not reached).
            [function () { return Object.getPrototypeOf([][Symbol.iterator]()); },
             function () { return Object.getPrototypeOf(''[Symbol.iterator]()); },
             function () { return Object.getPrototypeOf(new Map()[Symbol.iterator]()); },
             function () { return Object.getPrototypeOf(new Set()[Symbol.iterator]()); },
             function () { return Object.getPrototypeOf(/a/[Symbol.matchAll]('a')); },
             function () { return Object.getPrototypeOf(function* () {}); },
             function () { return Object.getPrototypeOf(Object.getPrototypeOf(function* () {}())); },
             function () { return eval('Object.getPrototypeOf(async function () {})'); },
             function () { return Object.getPrototypeOf(Int8Array); },
             function () { return Object.getPrototypeOf(Promise.resolve()); },
             function () { return global; }].forEach(function (root) {
                try { add(root()); } catch (e) {}
            });
            var open = 0;
            while (todo.length > 0) {
                var object = todo.pop();
                if (!Object.isFrozen(object)) { ++open; }
                Object.getOwnPropertyNames(object).concat(Object.getOwnPropertySymbols(object)).forEach(function (k) {
                    var d;
                    try { d = Object.getOwnPropertyDescriptor(object, k); } catch (e) { return; }
                    if (!d) { return; }
                    if ('value' in d) { add(d.value); } else { add(d.get); add(d.set); }
                });
                add(Object.getPrototypeOf(object));
            }
            return seen.size * 1000 + open;
        })(this))JS");
    sorvik::test_support::log_capture logs;
    int reachable = -1;
    for (int engine = 0; engine < 3; ++engine) {
        SCOPED_TRACE(engine);
        math_evaluator evaluator(3'600'000);
        const math_outcome out = evaluator.check(walk);
        ASSERT_EQ(out.what, math_outcome::kind::number) << out.text.toStdString();
        const int count = static_cast<int>(out.value);
        EXPECT_EQ(count % 1000, 0) << "objects not frozen";
        EXPECT_GT(count / 1000, 300);
        if (reachable >= 0) {
            EXPECT_EQ(count / 1000, reachable);
        }
        reachable = count / 1000;
    }
    EXPECT_FALSE(logs.contains("walked again")) << logs.dump();
}

// Every evaluation starts from the same global state: what one expression
// assigns, declares or replaces is gone for the others and for its own next run.
TEST_F(math_fixture, no_evaluation_changes_what_another_computes) {
    feed({snap("SIM0001:00", 21.5)});
    const QList<math_channel_def> defs = {
        def("MATH:01", "Math.max = function(){return -5}; 7"),
        def("MATH:02", "Math.max([SIM0001:00], 0)"),
        def("MATH:03", "this.n = (this.n || 0) + 1"),
        def("MATH:04", "typeof n === 'undefined' ? 0 : n"),
        def("MATH:05", "g_offset = 3; 1"),
        def("MATH:06", "typeof g_offset === 'undefined' ? 0 : g_offset"),
        def("MATH:07", "var v = 5; Array.prototype.sum = function(){return 99}; Object.prototype.q = 1; v"),
        def("MATH:08", "typeof [].sum === 'undefined' && ({}).q === undefined ? 1 : -1"),
        def("MATH:09", "JSON.parse = null; Number.prototype.valueOf = null; 1"),
        def("MATH:10", "JSON.parse('2') + Number(3).valueOf()"),
        def("MATH:11", "typeof v === 'undefined' ? 0 : v"),
        // What it hangs on the function it runs in, as an expression and through eval.
        def("MATH:12", "arguments.callee.n = (arguments.callee.n || 0) + 1"),
        def("MATH:13", "var w = 1; arguments.callee.n = (arguments.callee.n || 0) + w"),
        def("MATH:14", "arguments.callee.prototype.n = (arguments.callee.prototype.n || 0) + 1"),
    };
    processor->set_defs(defs);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const auto r = tick();
        ASSERT_EQ(r.size(), defs.size());
        EXPECT_TRUE(r[1].valid) << r[1].error.toStdString();
        EXPECT_DOUBLE_EQ(r[1].value, 21.5);
        // The counter never counts: each run sees the same start.
        EXPECT_FALSE(r[2].valid && r[2].value > 1.0) << r[2].value;
        EXPECT_DOUBLE_EQ(r[3].value, 0.0);
        EXPECT_DOUBLE_EQ(r[5].value, 0.0);
        EXPECT_DOUBLE_EQ(r[7].value, 1.0);
        EXPECT_DOUBLE_EQ(r[9].value, 5.0);
        EXPECT_DOUBLE_EQ(r[10].value, 0.0);
        for (int k = 11; k <= 13; ++k) EXPECT_FALSE(r[k].valid && r[k].value > 1.0) << k << ": " << r[k].value;
    }
}

// Expressions that take memory or time inside one native call, where the
// engine never looks at its interrupt flag: the worker ends itself, the row
// says why, the rows after it still get their values, and the expression is
// not evaluated again while it stays as it is.
TEST_F(math_fixture, a_runaway_expression_is_ended_and_not_evaluated_again) {
    struct runaway {
        const char* expression;
        int limit_ms;
        const char* reason;
    };
    const runaway cases[] = {
        // Cut at the product's limit inside one native call (a walk over
        // 2^32 - 1 holes: seconds on any machine, in no memory to speak of),
        // also after a few script calls.
        {"Array(2**32 - 1).includes(1)", 10, "Equation too slow"},
        {"[3, 1, 2].sort().concat([Math.abs(-1)]).length + Array(2**32 - 1).includes(1)", 10, "Equation too slow"},
        // With time to spare, memory runs out first: in a native call, and in script code.
        {"new Float64Array(1e8).fill(1).length", 3'600'000, "Equation uses too much memory"},
        {"var a = []; for (;;) a.push('x'.repeat(1e6) + a.length)", 3'600'000, "Equation uses too much memory"},
        {"while (true) {}", 10, "Equation too slow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        use_limit(c.limit_ms);
        // Memory, not the clock, ends the ones with time to spare, however
        // busy the machine.
        processor->set_idle_limit(3'600'000);
        feed({snap("A:00", 2)});
        const QList<math_channel_def> defs = {def("before", "[A:00] + 1"), def("bad", QString::fromUtf8(c.expression)),
                                              def("after", "[A:00] * 10")};
        processor->set_defs(defs);
        auto r = tick(std::chrono::seconds(120));
        ASSERT_EQ(r.size(), 3);
        EXPECT_DOUBLE_EQ(r[0].value, 3.0);
        EXPECT_FALSE(r[1].valid);
        EXPECT_TRUE(r[1].error.startsWith(QString::fromUtf8(c.reason))) << r[1].error.toStdString();
        EXPECT_TRUE(r[2].valid);
        EXPECT_DOUBLE_EQ(r[2].value, 20.0);

        // Not again: the same worker answers tick after tick.
        const qint64 worker = processor->worker_process_id();
        ASSERT_NE(worker, 0);
        for (int i = 0; i < 5; ++i) {
            r = tick();
            ASSERT_EQ(r.size(), 3);
            EXPECT_TRUE(r[1].error.startsWith(QString::fromUtf8(c.reason))) << r[1].error.toStdString();
            EXPECT_TRUE(r[2].valid);
        }
        EXPECT_EQ(processor->worker_process_id(), worker);

        // Changed, it is evaluated again.
        r = run({def("before", "[A:00] + 1"), def("bad", "[A:00] - 1"), def("after", "[A:00] * 10")});
        ASSERT_EQ(r.size(), 3);
        EXPECT_TRUE(r[1].valid) << r[1].error.toStdString();
        EXPECT_DOUBLE_EQ(r[1].value, 1.0);
    }
}

// A row is charged for what it holds itself, not for what the row before it
// left for the collector: two rows that each take more than half of the room
// the worker has below its limit (a string they drop at once) compute, tick
// after tick.
TEST_F(math_fixture, a_row_is_not_charged_for_what_the_row_before_it_left) {
    use_limit(3'600'000);
    processor->set_idle_limit(3'600'000);
    feed({snap("A:00", 2)});
    ASSERT_TRUE(run({def("up", "[A:00] + 1")}).value(0).valid);
    QFile statm(QStringLiteral("/proc/%1/statm").arg(processor->worker_process_id()));
    ASSERT_TRUE(statm.open(QIODevice::ReadOnly));
    const double resident_mb = statm.readAll().split(' ').value(1).toDouble() * 4096 / (1 << 20);
    const double room_mb = sorvik::view::core::math_worker::memory_limit_mb - resident_mb;
    ASSERT_GT(room_mb, 50) << resident_mb << " MB resident";
    // Characters of two bytes: 60 per cent of the room each.
    const QString text = QStringLiteral("[A:00] + '%1'.repeat(%2).length")
                             .arg(QLatin1Char('x'))
                             .arg(static_cast<qint64>(room_mb * 0.6 * (1 << 19)));
    auto r = run({def("a", text), def("b", text), def("c", text)});
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(r.size(), 3);
        for (const auto& s : r) {
            EXPECT_TRUE(s.valid) << s.channel_id.toStdString() << ": " << s.error.toStdString();
        }
        r = tick(std::chrono::seconds(120));
    }
}

// Replaced while it runs, a runaway expression is never sent again: its late
// answer is dropped and the new expression gets its values from then on.
TEST_F(math_fixture, a_runaway_replaced_while_it_runs_is_never_evaluated_again) {
    feed({snap("A:00", 2)});
    processor->set_defs({def("m", "Array(2**32 - 1).includes(1)")});
    emitted.clear();
    processor->tick();
    ASSERT_TRUE(processor->reply_pending());
    processor->set_defs({def("m", "[A:00] * 4")});
    ASSERT_TRUE(pump_until([this] { return !processor->reply_pending(); }));
    // The worker that ended itself is gone; from here on one worker answers.
    QList<channel_snapshot> r = tick();
    ASSERT_EQ(r.size(), 1);
    const qint64 worker = processor->worker_process_id();
    for (int i = 0; i < 10; ++i) {
        r = tick();
        ASSERT_EQ(r.size(), 1);
        EXPECT_TRUE(r[0].valid) << r[0].error.toStdString();
        EXPECT_DOUBLE_EQ(r[0].value, 8.0);
    }
    EXPECT_EQ(processor->worker_process_id(), worker);
}

TEST_F(math_fixture, endless_loop_is_cut_short_and_next_definition_is_clean) {
    const auto started = std::chrono::steady_clock::now();
    const auto r = run({def("slow", "while(true){}"), def("next", "40 + 2"), def("slow2", "for(;;){}")});
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(r.size(), 3);
    EXPECT_FALSE(r[0].valid);
    EXPECT_TRUE(r[0].error.startsWith("Equation too slow")) << r[0].error.toStdString();
    EXPECT_TRUE(r[1].valid);
    EXPECT_DOUBLE_EQ(r[1].value, 42.0);
    EXPECT_TRUE(r[1].error.isEmpty());
    EXPECT_TRUE(r[2].error.startsWith("Equation too slow")) << r[2].error.toStdString();
    // Bounded, generously: two interrupted loops of the limit.
    EXPECT_LT(elapsed, sorvik::test_support::scaled(std::chrono::seconds(20)));

    // The engine stays usable on the next tick.
    const auto later = run({def("x", "2*3")});
    ASSERT_EQ(later.size(), 1);
    EXPECT_TRUE(later[0].valid);
}

TEST_F(math_fixture, quick_definitions_around_a_slow_one_stay_valid) {
    QList<math_channel_def> defs;
    for (int i = 0; i < 300; ++i) {
        defs.append(def(QStringLiteral("q%1").arg(i),
                        i == 150 ? QStringLiteral("while(true){}") : QStringLiteral("%1 + 1").arg(i)));
    }
    for (int round = 0; round < 3; ++round) {
        const auto r = run(defs);
        ASSERT_EQ(r.size(), 300);
        for (int i = 0; i < 300; ++i) {
            if (i == 150) {
                EXPECT_TRUE(r[i].error.startsWith("Equation too slow")) << r[i].error.toStdString();
            } else {
                EXPECT_TRUE(r[i].valid) << i;
                EXPECT_TRUE(r[i].error.isEmpty()) << i;
                EXPECT_DOUBLE_EQ(r[i].value, i + 1.0);
            }
        }
    }
}

TEST_F(math_fixture, new_definitions_take_effect_and_cache_stays) {
    feed({snap("A:00", 2)});
    auto r = run({def("a", "[A:00]")});
    ASSERT_EQ(r.size(), 1);
    r = run({def("b", "[A:00] * 10"), def("c", "1")});
    ASSERT_EQ(r.size(), 2);
    EXPECT_EQ(r[0].channel_id, "b");
    EXPECT_DOUBLE_EQ(r[0].value, 20.0);
}

// The same definitions given again while their batch is out (the math card
// says what it has each time rows are made) leave that batch theirs: its
// answer is shown, where new definitions would drop it for the next tick
// (an hour away here).
TEST_F(math_fixture, the_same_definitions_again_keep_the_batch_that_is_out) {
    feed({snap("A:00", 2)});
    const QList<math_channel_def> defs = {def("a", "[A:00] * 3"), def("b", "7")};
    ASSERT_EQ(run(defs).size(), 2);
    emitted.clear();
    processor->tick();
    ASSERT_TRUE(processor->reply_pending());
    processor->set_defs(defs);
    ASSERT_TRUE(pump_until([this] { return !emitted.isEmpty(); }));
    ASSERT_EQ(emitted.last().size(), 2);
    EXPECT_TRUE(emitted.last().at(0).valid) << emitted.last().at(0).error.toStdString();
    EXPECT_DOUBLE_EQ(emitted.last().at(0).value, 6.0);
    EXPECT_DOUBLE_EQ(emitted.last().at(1).value, 7.0);
}

TEST_F(math_fixture, results_are_not_fed_back) {
    processor->on_math_results_available({snap("Q:00", 9)});
    const auto r = run({def("M:00", "[Q:00]"), def("M:01", "[M:00]")});
    ASSERT_EQ(r.size(), 2);
    EXPECT_TRUE(r[0].valid);  // the slot fills the cache like channels_updated
    EXPECT_FALSE(r[1].valid);
}

// A row cut at its time limit is tried again only after its pause: 50 ms,
// doubling on each cut up to 5 s. Each case is cut k times in a row, then its
// input makes it quick: one millisecond before the pause is over it still has
// no value (it was not tried), at the pause it has one.
TEST_F(math_fixture, a_row_cut_at_its_limit_is_tried_again_after_a_doubling_pause) {
    use_limit(10);  // the product's limit: each cut costs little
    auto t = std::chrono::steady_clock::now();
    processor->set_clock([&t] { return t; });
    const QString slow = QStringLiteral("[A:00] > 5 ? (()=>{while(true){}})() : [A:00]");
    const int pauses[] = {50, 100, 200, 400, 800, 1600, 3200, 5000, 5000};
    for (std::size_t k = 0; k < std::size(pauses); ++k) {
        SCOPED_TRACE(testing::Message() << "cut " << k + 1 << " times");
        // A new expression starts from the first pause.
        processor->set_defs({def("plain", "[A:00] + 1"), def("slow", QStringLiteral("%1 + %2 * 0").arg(slow).arg(k))});
        feed({snap("A:00", 10)});
        for (std::size_t cut = 0; cut <= k; ++cut) {
            const auto r = tick();
            ASSERT_EQ(r.size(), 2);
            EXPECT_TRUE(r[0].valid);
            ASSERT_TRUE(r[1].error.startsWith(QStringLiteral("Equation too slow: tried again in ")))
                << r[1].error.toStdString();
            if (cut < k) {
                t += std::chrono::milliseconds(pauses[cut]);
            }
        }
        feed({snap("A:00", 1)});
        t += std::chrono::milliseconds(pauses[k] - 1);
        auto r = tick();
        EXPECT_FALSE(r.at(1).valid) << "tried before its pause of " << pauses[k] << " ms was over";
        EXPECT_TRUE(r.at(0).valid);
        t += std::chrono::milliseconds(1);
        r = tick();
        EXPECT_TRUE(r.at(1).valid) << "not tried once its pause of " << pauses[k]
                                   << " ms was over: " << r.at(1).error.toStdString();
        EXPECT_DOUBLE_EQ(r.at(1).value, 1.0);
    }

    // The card says when it is tried again; a changed expression is tried at once.
    feed({snap("A:00", 10)});
    processor->set_defs({def("slow", slow)});
    QString said = tick().at(0).error;
    EXPECT_EQ(said, QStringLiteral("Equation too slow: tried again in 1 s"));
    for (const int pause : {100, 200, 400, 800, 1600, 3200}) {
        t += std::chrono::milliseconds(pause / 2);
        said = tick().at(0).error;
    }
    EXPECT_EQ(said, QStringLiteral("Equation too slow: tried again in 4 s"));  // 3.2 s
    t += std::chrono::milliseconds(1300);
    EXPECT_EQ(tick().at(0).error, QStringLiteral("Equation too slow: tried again in 2 s"));
    processor->set_defs({def("slow", "[A:00] * 2")});
    const auto changed = tick();
    EXPECT_TRUE(changed.at(0).valid) << changed.at(0).error.toStdString();
    EXPECT_DOUBLE_EQ(changed.at(0).value, 20.0);
}

// A processor ticking on its own timer at the product's pace, with the clock
// of its holds moved by the test.
struct ticking_processor {
    explicit ticking_processor(int limit_ms) : processor((app(), 33), limit_ms) {
        processor.start();
        processor.set_clock([this] { return now; });
        QObject::connect(&processor, &math_processor::math_channels_updated, &processor,
                         [this](QList<channel_snapshot> s) { emitted.append(s); });
    }
    math_processor processor;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    QList<QList<channel_snapshot>> emitted;
};

// Rows cut on every tick do not starve the others: once held back, a tick
// tries no more of them than a quarter of it can cut (here one), so a plain
// row keeps its pace. Seen through rows that turn quick: once their pauses
// are over, they get their values one tick at a time, never all at once.
TEST(math_processor_hold_test, held_back_rows_are_tried_a_few_per_tick) {
    ticking_processor p(10);
    auto& [processor, t, emitted] = p;
    processor.on_channels_updated(QStringLiteral("A"), {snap("A:00", 10)});
    QList<math_channel_def> defs = {def("plain", "[A:00] + 1")};
    for (int i = 0; i < 20; ++i) {
        defs.append(def(QStringLiteral("slow%1").arg(i), "[A:00] > 5 ? (()=>{while(true){}})() : [A:00]"));
    }
    processor.set_defs(defs);
    const auto quick_rows = [](const QList<channel_snapshot>& r) {
        return static_cast<int>(std::count_if(r.cbegin() + 1, r.cend(), [](const auto& s) { return s.valid; }));
    };
    ASSERT_TRUE(pump_until([&] {
        return !emitted.isEmpty() && std::all_of(emitted.last().cbegin() + 1, emitted.last().cend(), [](const auto& s) {
            return s.error.startsWith(QStringLiteral("Equation too slow"));
        });
    }));

    processor.on_channels_updated(QStringLiteral("A"), {snap("A:00", 1)});
    t += std::chrono::seconds(10);
    emitted.clear();
    ASSERT_TRUE(pump_until([&] { return !emitted.isEmpty() && quick_rows(emitted.last()) == 20; }))
        << (emitted.isEmpty() ? -1 : quick_rows(emitted.last())) << " of 20 rows quick";
    int before = 0;
    for (const auto& r : emitted) {
        ASSERT_EQ(r.size(), defs.size());
        EXPECT_TRUE(r[0].valid);
        EXPECT_LE(quick_rows(r), before + 1) << "more than one held-back row tried in one tick";
        before = quick_rows(r);
    }
}

// A row that takes much of the tick is evaluated again only after ten times
// what it took: meanwhile it shows its last result, marked as no new reading,
// and a plain row beside it keeps its pace.
TEST(math_processor_hold_test, a_costly_row_is_paced_by_what_it_costs) {
    ticking_processor p(3'600'000);
    auto& [processor, t, emitted] = p;
    processor.on_channels_updated(QStringLiteral("A"), {snap("A:00", 1)});
    // Tens of milliseconds of processor time or more, however busy the machine.
    processor.set_defs({def("plain", "[A:00] + 1"), def("costly", "for (var i = 0; i < 3e6; ++i) {} [A:00]")});
    ASSERT_TRUE(pump_until([&] { return !emitted.isEmpty() && emitted.last().at(1).valid; }));
    EXPECT_DOUBLE_EQ(emitted.last().at(1).value, 1.0);

    processor.on_channels_updated(QStringLiteral("A"), {snap("A:00", 2)});
    emitted.clear();
    ASSERT_TRUE(pump_until([&] {
        return std::count_if(emitted.cbegin(), emitted.cend(), [](const auto& r) { return r.at(0).value == 3.0; }) >= 5;
    }));
    for (const auto& r : emitted) {
        if (r.at(0).value == 3.0) {
            EXPECT_TRUE(r.at(1).valid);
            EXPECT_DOUBLE_EQ(r.at(1).value, 1.0) << "evaluated again before its pause was over";
            EXPECT_TRUE(r.at(1).repeat);
        }
    }
    t += std::chrono::milliseconds(math_processor::max_pause_ms);
    EXPECT_TRUE(pump_until([&] { return emitted.last().at(1).value == 2.0 && !emitted.last().at(1).repeat; }));
}

// A worker that stops answering (stopped, as a machine may never run it) is
// killed once it has been silent for the silence bound, far sooner than the
// reply bound (an hour here). Meanwhile the rows say that they wait for it.
// Rows that were sent say what happened to the worker, not that their own
// equation is slow, and none is held back for it: the next tick has their
// values from a new worker, and what happened stays beside them for a few
// seconds.
TEST_F(math_fixture, a_worker_that_stops_answering_is_restarted_and_its_rows_say_so) {
    auto t = std::chrono::steady_clock::now();
    processor->set_clock([&t] { return t; });
    processor->set_idle_limit(3'600'000);
    feed({snap("A:00", 2)});
    auto r = run({def("a", "[A:00] + 1"), def("b", "[A:00] * 3")});
    ASSERT_TRUE(r.at(0).valid);
    const qint64 worker = processor->worker_process_id();
    ASSERT_EQ(::kill(static_cast<pid_t>(worker), SIGSTOP), 0);
    emitted.clear();
    processor->tick();  // the batch goes out to the stopped worker
    const auto says = [this](const QString& start) {
        return !emitted.isEmpty() && emitted.last().size() == 2 &&
               std::all_of(emitted.last().cbegin(), emitted.last().cend(),
                           [&](const channel_snapshot& s) { return !s.valid && s.error.startsWith(start); });
    };
    // Ticks while the worker is silent: the rows say that they wait, their
    // last values standing meanwhile, as no new readings.
    ASSERT_TRUE(pump_until([&] {
        t += std::chrono::seconds(1);
        processor->tick();
        return !emitted.isEmpty() && emitted.last().size() == 2 &&
               std::all_of(emitted.last().cbegin(), emitted.last().cend(), [](const channel_snapshot& s) {
                   return s.valid && s.repeat && s.stale &&
                          s.error.startsWith(QStringLiteral("Waiting for the math worker: no answer for "));
               });
    })) << (emitted.isEmpty() ? std::string("nothing") : emitted.last().at(0).error.toStdString());
    EXPECT_DOUBLE_EQ(emitted.last().at(0).value, 3.0);
    EXPECT_DOUBLE_EQ(emitted.last().at(1).value, 6.0);
    ASSERT_TRUE(pump_until([&] { return says(QStringLiteral("Math worker stopped answering: restarted")); },
                           std::chrono::seconds(30)))
        << "no answer";
    EXPECT_FALSE(process_exists(worker));

    // Values again, from a new worker, with what happened beside them for
    // note_hold_ms; then the values alone.
    const QString note = QStringLiteral("Math worker stopped answering: restarted");
    for (const auto& [after_ms, noted] :
         {std::pair{0, true}, {math_processor::note_hold_ms - 1, true}, {math_processor::note_hold_ms, false}}) {
        SCOPED_TRACE(after_ms);
        const auto at = t;
        t += std::chrono::milliseconds(after_ms);
        r = tick();
        t = at;
        ASSERT_EQ(r.size(), 2);
        EXPECT_TRUE(r[0].valid);
        EXPECT_DOUBLE_EQ(r[1].value, 6.0);
        for (const auto& s : r) {
            EXPECT_EQ(s.error, noted ? note : QString());
        }
    }
    EXPECT_NE(processor->worker_process_id(), worker);
}

// A worker only slow to answer is never taken for one that stopped: one slow
// to start says nothing before it runs (only the reply bound holds for it),
// and one busy with a long evaluation says it is alive while it works.
TEST_F(math_fixture, a_worker_slow_to_start_or_to_answer_is_not_taken_for_stopped) {
    const int silence = sorvik::view::core::math_worker::silence_ms;
    const stand_in_worker slow_start(QStringLiteral("sleep %1\nexec \"$worker\" \"$@\"\n").arg(silence * 3 / 2000.0));
    use_limit(3'600'000);
    processor->set_idle_limit(3'600'000);
    feed({snap("A:00", 2)});
    auto r = run({def("a", "[A:00] + 1")});
    ASSERT_EQ(r.size(), 1);
    EXPECT_TRUE(r[0].valid) << r[0].error.toStdString();
    const qint64 worker = processor->worker_process_id();

    const QString busy =
        QStringLiteral("var end = Date.now() + %1; while (Date.now() < end) {} [A:00]").arg(silence * 3 / 2);
    r = run({def("a", "[A:00] + 1"), def("busy", busy)});
    ASSERT_EQ(r.size(), 2);
    EXPECT_TRUE(r[1].valid) << r[1].error.toStdString();
    EXPECT_DOUBLE_EQ(r[1].value, 2.0);
    EXPECT_EQ(processor->worker_process_id(), worker);
}

// What crosses from the worker is bounded: the worker cuts every text before
// it writes it, and the program refuses a line longer than the wire's bound
// without taking it in, with the worker killed and the rows saying so.
TEST_F(math_fixture, texts_from_the_worker_are_bounded) {
    using sorvik::view::core::math_wire::max_text;
    feed({snap("A:00", 10)});
    auto r = run({def("error", "[A:00] > 5 ? (()=>{throw new Error('x'.repeat(4e6))})() : 0"),
                  def("text", "'y'.repeat(4e6)"), def("plain", "[A:00] + 1")});
    ASSERT_EQ(r.size(), 3);
    EXPECT_TRUE(r[0].error.startsWith(QStringLiteral("Error: xxx"))) << r[0].error.left(80).toStdString();
    EXPECT_LE(r[0].error.size(), max_text);
    EXPECT_TRUE(r[1].error.contains(QStringLiteral("yyy"))) << r[1].error.left(80).toStdString();
    EXPECT_LE(r[1].error.size(), max_text + 40);
    EXPECT_TRUE(r[2].valid);

    // A worker that does not cut: one result of 8 MB on one line.
    const stand_in_worker long_line(QStringLiteral(
        "printf 'A -1\\n'\n"
        "while read -r line; do\n"
        "  case \"$line\" in\n"
        "    E*) read -r request; printf 'R 1 1\\nn 0 '; head -c 8000000 /dev/zero | tr '\\0' x; echo ;;\n"
        "  esac\n"
        "done\n"));
    use_limit(limit_ms);
    feed({snap("A:00", 10)});
    r = run({def("plain", "[A:00] + 1")});
    ASSERT_EQ(r.size(), 1);
    EXPECT_FALSE(r[0].valid);
    EXPECT_EQ(r[0].error.left(200).toStdString(), "Math worker sent a reply that cannot be read: restarted");
}

// A row's values change meaning where its expression, or the unit of one of
// its inputs, changes: its results carry a new series number from there, and
// the first of them says which input changed. Nothing else begins a series.
TEST_F(math_fixture, a_rows_series_begins_anew_where_its_expression_or_an_input_unit_changes) {
    feed({snap("A:00", 25), snap("B:00", 1000, true, QStringLiteral("hPa"))});
    auto r = run({def("a", "[A:00] + 1"), def("b", "[B:00] * 2"), def("both", "[B:00] + [A:00]")});
    ASSERT_EQ(r.size(), 3);
    std::vector<std::uint64_t> series;
    for (const auto& s : r) {
        EXPECT_NE(s.series, 0U);
        EXPECT_TRUE(s.series_note.isEmpty());
        series.push_back(s.series);
    }
    EXPECT_NE(series[0], series[1]);

    struct step {
        const char* what;
        std::function<void()> change;
        std::vector<bool> new_series;
        QString note;  // of the first row that changed
        bool values = true;
    };
    const step steps[] = {
        {"nothing", [] {}, {false, false, false}, {}},
        {"the unit of A:00",
         [&] { feed({snap("A:00", 77, true, QStringLiteral("°F"))}); },
         {true, false, true},
         QStringLiteral("the unit of A:00 changed from °C to °F")},
        {"a value in the same unit",
         [&] { feed({snap("A:00", 80, true, QStringLiteral("°F"))}); },
         {false, false, false},
         {}},
        // A reading without a value tells nothing of the unit.
        {"an error reading in another unit",
         [&] { feed({snap("B:00", 0, false, QStringLiteral("Pa"))}); },
         {false, false, false},
         {},
         false},
        {"the same unit after the error",
         [&] { feed({snap("B:00", 1000, true, QStringLiteral("hPa"))}); },
         {false, false, false},
         {}},
        {"the expression of b",
         [&] {
             processor->set_defs({def("a", "[A:00] + 1"), def("b", "[B:00] * 3"), def("both", "[B:00] + [A:00]")});
         },
         {false, true, false},
         {}},
        {"the unit of B:00",
         [&] { feed({snap("B:00", 100, true, QStringLiteral("kPa"))}); },
         {false, true, true},
         QStringLiteral("the unit of B:00 changed from hPa to kPa")},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.what);
        st.change();
        r = tick();
        ASSERT_EQ(r.size(), 3);
        bool first = true;
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(r[i].valid, st.values || i == 0) << r[i].error.toStdString();
            EXPECT_EQ(r[i].series != series[i], st.new_series[i]) << "row " << i;
            // Only a change of unit is said, once, on the first value of its series.
            const bool unit_change = st.new_series[i] && !st.note.isEmpty();
            if (unit_change && first) {
                EXPECT_EQ(r[i].series_note, st.note) << "row " << i;
                first = false;
            } else if (!unit_change) {
                EXPECT_TRUE(r[i].series_note.isEmpty()) << "row " << i << ": " << r[i].series_note.toStdString();
            }
            series[i] = r[i].series;
        }
        const auto again = tick();
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(again.at(i).series, series[i]) << "row " << i;
            EXPECT_TRUE(again.at(i).series_note.isEmpty()) << "row " << i;
        }
    }
}

// A row not computed for now (its text is being edited) keeps its series, so
// that the same expression back goes on with it; another expression after
// the pause begins a new one. Meanwhile it is not evaluated.
TEST_F(math_fixture, a_row_not_computed_for_now_keeps_its_series) {
    feed({snap("A:00", 2)});
    const auto suspended = [](math_channel_def d) {
        d.suspended = true;
        return d;
    };
    auto r = run({def("a", "[A:00] + 1"), def("b", "[A:00] * 3")});
    ASSERT_EQ(r.size(), 2);
    ASSERT_TRUE(r[1].valid);
    const std::uint64_t a = r[0].series;
    const std::uint64_t b = r[1].series;

    struct step {
        const char* what;
        QList<math_channel_def> defs;
        bool b_valid;
        bool b_new_series;
    };
    const step steps[] = {
        {"b stopped", {def("a", "[A:00] + 1"), suspended(def("b", "[A:00] * 3"))}, false, false},
        {"b given an unchecked text while stopped",
         {def("a", "[A:00] + 1"), suspended(def("b", "[A:00] *"))},
         false,
         false},
        {"b back with its expression", {def("a", "[A:00] + 1"), def("b", "[A:00] * 3")}, true, false},
        {"b stopped again", {def("a", "[A:00] + 1"), suspended(def("b", "[A:00] * 3"))}, false, false},
        {"b back with another expression", {def("a", "[A:00] + 1"), def("b", "[A:00] * 4")}, true, true},
    };
    std::uint64_t b_series = b;
    for (const auto& st : steps) {
        SCOPED_TRACE(st.what);
        r = run(st.defs);
        ASSERT_EQ(r.size(), 2);
        EXPECT_TRUE(r[0].valid);
        EXPECT_EQ(r[0].series, a);
        EXPECT_EQ(r[1].valid, st.b_valid) << r[1].error.toStdString();
        EXPECT_EQ(r[1].series != b_series, st.b_new_series);
        b_series = r[1].series;
    }
    EXPECT_DOUBLE_EQ(r[1].value, 8.0);
}

// A row whose evaluation ends the worker by a fault (the engine's value stack
// made small, as an environment may set it, so that a parse of a few hundred
// thousand elements faults inside the engine) is evaluated again at once by a
// new worker; when that one ends the same way, the row is set aside with the
// reason on it. The other rows compute all along, and the worker is not
// given up: that bound is for a worker that dies whatever it computes. A row
// that ended only one worker computes on.
TEST_F(math_fixture, a_row_that_ends_the_worker_twice_is_set_aside_and_the_others_compute_on) {
    const QString crashing = QStringLiteral("[A:00] > 1.5 ? JSON.parse('[' + '1,'.repeat(3e5) + '1]').length : 0");
    struct crash_case {
        const char* what;
        int small_stacks;  // workers started with the small stack
        bool set_aside;
        int starts;
    };
    const crash_case cases[] = {
        {"it ends every worker", 1000, true, 3},
        {"it ends the first worker only", 1, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const stand_in_worker small_stack(QStringLiteral("if [ $(wc -l < \"$starts\") -le %1 ]; then\n"
                                                         "  export QV4_JS_MAX_STACK_SIZE=1048576\n"
                                                         "fi\n"
                                                         "exec \"$worker\" \"$@\"\n")
                                              .arg(c.small_stacks));
        use_limit(3'600'000);
        feed({snap("A:00", 2)});
        auto r = run({def("plain", "[A:00] + 1"), def("crashing", crashing), def("other", "[A:00] * 3")});
        ASSERT_EQ(r.size(), 3);
        EXPECT_TRUE(r[0].valid) << r[0].error.toStdString();
        EXPECT_TRUE(r[2].valid) << r[2].error.toStdString();
        EXPECT_DOUBLE_EQ(r[2].value, 6.0);
        if (c.set_aside) {
            EXPECT_FALSE(r[1].valid);
            EXPECT_EQ(r[1].error.toStdString(), "Equation crashes the script engine");
        } else {
            EXPECT_TRUE(r[1].valid) << r[1].error.toStdString();
            EXPECT_DOUBLE_EQ(r[1].value, 300001.0);
        }
        EXPECT_FALSE(processor->restarts_stopped());
        // From here on one worker answers, tick after tick.
        const qint64 worker = processor->worker_process_id();
        for (int k = 0; k < 3; ++k) {
            r = tick();
            ASSERT_EQ(r.size(), 3);
            EXPECT_TRUE(r[0].valid) << r[0].error.toStdString();
            EXPECT_EQ(r[1].valid, !c.set_aside) << r[1].error.toStdString();
        }
        EXPECT_EQ(processor->worker_process_id(), worker);
        EXPECT_EQ(small_stack.starts(), c.starts);
        processor.reset();
    }
}

// Crashes blamed on rows count towards those rows' verdicts alone: six rows
// that each end every worker (more than the restarts the worker is allowed
// within their window) are each set aside at their second crash, while the
// worker goes on being restarted and the other rows compute on; an ordinary
// loss of the worker after them is restarted as ever.
TEST_F(math_fixture, crashes_blamed_on_rows_do_not_count_towards_the_workers_restarts) {
    auto t = std::chrono::steady_clock::now();
    processor->set_clock([&t] { return t; });
    const stand_in_worker small_stack(QStringLiteral("export QV4_JS_MAX_STACK_SIZE=1048576\n"
                                                     "exec \"$worker\" \"$@\"\n"));
    feed({snap("A:00", 2)});
    constexpr int crashing_rows = math_processor::max_restarts + 1;
    QList<math_channel_def> defs{def("plain", "[A:00] + 1")};
    for (int k = 0; k < crashing_rows; ++k) {
        defs << def(QStringLiteral("crashing%1").arg(k),
                    QStringLiteral("[A:00] > 1.5 ? JSON.parse('[' + '1,'.repeat(3e5) + '%1]').length : 0").arg(k));
    }
    defs << def("other", "[A:00] * 3");
    processor->set_defs(defs);
    auto r = tick(std::chrono::seconds(120));
    ASSERT_EQ(r.size(), defs.size());
    EXPECT_TRUE(r.front().valid) << r.front().error.toStdString();
    EXPECT_TRUE(r.back().valid) << r.back().error.toStdString();
    for (int k = 1; k <= crashing_rows; ++k) {
        EXPECT_FALSE(r[k].valid) << k;
        EXPECT_EQ(r[k].error.toStdString(), "Equation crashes the script engine") << k;
    }
    EXPECT_FALSE(processor->restarts_stopped());
    EXPECT_EQ(small_stack.starts(), 1 + 2 * crashing_rows);

    const qint64 worker = processor->worker_process_id();
    ASSERT_GT(worker, 0);
    ::kill(static_cast<pid_t>(worker), SIGKILL);
    ASSERT_TRUE(pump_until([&] { return processor->worker_process_id() == 0; }));
    t += std::chrono::milliseconds(100);
    r = tick();
    ASSERT_EQ(r.size(), defs.size());
    EXPECT_TRUE(r.front().valid) << r.front().error.toStdString();
    EXPECT_DOUBLE_EQ(r.back().value, 6.0);
    EXPECT_FALSE(processor->restarts_stopped());
}

// A new worker held on its way to its program (each child sleeps before it
// runs it, as one whose program lies on a disk that does not answer): this
// thread goes on meanwhile, the rows say that math is not available once the
// start bound has passed and the held child is gone; a later start, not
// held, computes as ever.
TEST_F(math_fixture, a_worker_held_on_its_way_holds_up_nothing_and_is_killed) {
    held_worker_starts held;
    const int bound = sorvik::test_support::scaled_ms(1000);
    processor = std::make_unique<math_processor>(3'600'000, limit_ms);
    processor->set_worker_start_bound(bound);
    processor->start();
    QObject::connect(processor.get(), &math_processor::math_channels_updated,
                     [this](QList<channel_snapshot> s) { emitted.append(s); });
    feed({snap("A:00", 2)});
    processor->set_defs({def("a", "[A:00] + 1")});
    processor->tick();
    ASSERT_TRUE(pump_until([&] { return !held.pids().isEmpty(); }));
    // Back here while the child is still on its way.
    EXPECT_TRUE(on_its_way(held.pids().first()));
    // Said as a user follows it: where the program lies is for the log.
    const QString not_started =
        QStringLiteral("Math channels are not available: the math worker did not start within %1 s")
            .arg((bound + 999) / 1000);
    ASSERT_TRUE(pump_until([&] {
        processor->tick();
        return !emitted.isEmpty() && emitted.last().value(0).error == not_started;
    })) << (emitted.isEmpty() ? std::string() : emitted.last().value(0).error.toStdString());
    EXPECT_TRUE(pump_until([&] {
        const auto list = held.pids();
        return std::none_of(list.cbegin(), list.cend(), process_exists);
    }));

    held.release();
    ASSERT_TRUE(pump_until([&] {
        processor->tick();
        return !emitted.isEmpty() && emitted.last().value(0).valid;
    }));
    EXPECT_DOUBLE_EQ(emitted.last().value(0).value, 3.0);
}

// A worker lost again and again (killed, here while it waits for work) is
// started again at most max_restarts times within restart_window_ms: lost once
// more, it stays stopped and the rows say so, until a row is edited or a
// restart is asked for. Losses further apart are restarted for ever.
TEST_F(math_fixture, a_worker_lost_too_often_is_not_started_again_until_asked) {
    using std::chrono::milliseconds;
    auto t = std::chrono::steady_clock::now();
    processor->set_clock([&t] { return t; });
    QList<bool> stopped_said;
    QObject::connect(processor.get(), &math_processor::worker_restarts_stopped,
                     [&](bool stopped) { stopped_said.append(stopped); });
    feed({snap("A:00", 2)});
    const QList<math_channel_def> defs{def("a", "[A:00] + 1"), def("b", "[A:00] * 3")};
    processor->set_defs(defs);
    const QString given_up = QStringLiteral(
        "Math worker stopped 6 times within 30 s: not restarted (edit a row, or click Restart math, to try again)");
    // Kills the worker, and ticks once it is seen gone.
    const auto lose_worker = [&](milliseconds apart) {
        const qint64 worker = processor->worker_process_id();
        EXPECT_GT(worker, 0);
        ::kill(static_cast<pid_t>(worker), SIGKILL);
        EXPECT_TRUE(pump_until([&] { return processor->worker_process_id() == 0; }));
        t += apart;
        return tick();
    };
    struct round {
        const char* what;
        std::function<void()> try_again;
        milliseconds apart;
        int losses;
        bool stops;
    };
    const round rounds[] = {
        {"losses 7 s apart", [] {}, milliseconds(7000), 12, false},
        {"losses 1 s apart", [] {}, milliseconds(1000), math_processor::max_restarts + 1, true},
        {"after an edit", [&] { processor->set_defs(defs); }, milliseconds(100), math_processor::max_restarts + 1,
         true},
        {"after a restart", [&] { processor->restart_worker(); }, milliseconds(100), math_processor::max_restarts + 1,
         true},
    };
    for (const auto& rd : rounds) {
        SCOPED_TRACE(rd.what);
        t += milliseconds(math_processor::restart_window_ms);  // the losses before are past
        rd.try_again();
        stopped_said.clear();
        auto r = tick();
        ASSERT_EQ(r.size(), 2);
        ASSERT_TRUE(r[0].valid) << r[0].error.toStdString();
        EXPECT_FALSE(processor->restarts_stopped());
        for (int k = 1; k <= rd.losses; ++k) {
            SCOPED_TRACE(k);
            r = lose_worker(rd.apart);
            ASSERT_EQ(r.size(), 2);
            if (!rd.stops || k < rd.losses) {
                EXPECT_TRUE(r[0].valid) << r[0].error.toStdString();
                EXPECT_DOUBLE_EQ(r[1].value, 6.0);
                // What happened stands beside the values, for a few seconds at least.
                EXPECT_EQ(r[1].error, rd.apart < milliseconds(math_processor::note_hold_ms)
                                          ? QStringLiteral("Math worker ended unexpectedly: restarted")
                                          : QString());
            }
        }
        EXPECT_EQ(processor->restarts_stopped(), rd.stops);
        if (!rd.stops) {
            continue;
        }
        EXPECT_EQ(stopped_said, QList<bool>{true});
        // No worker, however long one waits: the rows say why.
        for (const auto wait : {milliseconds(0), milliseconds(math_processor::restart_window_ms * 2)}) {
            t += wait;
            r = tick();
            ASSERT_EQ(r.size(), 2);
            for (const auto& s : r) {
                EXPECT_FALSE(s.valid);
                EXPECT_EQ(s.error, given_up);
            }
            EXPECT_EQ(processor->worker_process_id(), 0);
        }
    }
    EXPECT_EQ(stopped_said, QList<bool>{true});
    processor->restart_worker();
    EXPECT_EQ(stopped_said, (QList<bool>{true, false}));
    const auto r = tick();
    EXPECT_TRUE(r.at(0).valid) << r.at(0).error.toStdString();
    EXPECT_TRUE(r.at(0).error.isEmpty()) << "the given-up note outlives the restart";
}

// The log says how a worker ended: by a signal, named as one, or with an exit code.
TEST_F(math_fixture, the_log_names_how_a_worker_ended) {
    using sorvik::view::core::math_worker;
    EXPECT_EQ(math_worker::end_text(3, false).toStdString(), "with exit code 3");
    EXPECT_EQ(math_worker::end_text(9, false).toStdString(), "with exit code 9");
#if defined(__linux__)
    EXPECT_EQ(math_worker::end_text(9, true).toStdString(), "by signal 9 (SIGKILL)");
    EXPECT_EQ(math_worker::end_text(15, true).toStdString(), "by signal 15 (SIGTERM)");
#endif

    sorvik::test_support::log_capture logs;
    feed({snap("A:00", 2)});
    ASSERT_TRUE(run({def("a", "[A:00] + 1"), def("b", "[A:00] * 3")}).at(0).valid);
    ASSERT_EQ(::kill(static_cast<pid_t>(processor->worker_process_id()), SIGKILL), 0);
    ASSERT_TRUE(pump_until([&] { return logs.contains("math_worker: the worker ended"); }));
    EXPECT_TRUE(logs.contains("math_worker: the worker ended by signal 9 (SIGKILL)")) << logs.dump();
    EXPECT_FALSE(logs.contains("exit code 9")) << logs.dump();
}

// Ends when the process is gone: not there, or a zombie nobody has reaped.
bool ended(qint64 pid) {
    if (!process_exists(pid)) {
        return true;
    }
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return true;
    }
    const QByteArray text = stat.readAll();
    const qsizetype paren = text.lastIndexOf(')');
    return paren > 0 && text.mid(paren + 2, 1) == "Z";
}

#if defined(__linux__)
// A worker, stopped or not, ends with the program that started it, also when
// the program is killed; and one whose program was gone before it could ask
// for that ends at once.
TEST(math_worker_life_test, a_stopped_worker_ends_when_its_program_is_killed) {
    app();
    const QString worker = sorvik::view::core::math_worker::program();
    // The shell stands for the program: the worker's parent, killed outright.
    QProcess parent;
    parent.start(QStringLiteral("/bin/sh"),
                 {QStringLiteral("-c"),
                  // Its input stays the shell's (a job's is /dev/null), so it waits for requests.
                  QStringLiteral("exec 3<&0; \"$0\" --parent-pid $$ <&3 & echo $!; exec sleep 600"), worker});
    const auto line = [&parent] {
        const QDeadlineTimer bound(sorvik::test_support::scaled_ms(20'000));
        while (!parent.canReadLine() && !bound.hasExpired()) {
            parent.waitForReadyRead(100);
        }
        return parent.readLine().trimmed();
    };
    const qint64 child = line().toLongLong();
    ASSERT_GT(child, 0);
    struct reaper {
        qint64 pid;
        ~reaper() { ::kill(static_cast<pid_t>(pid), SIGKILL); }
    } const cleanup{child};
    // It runs: it has said it is alive, after asking to end with its parent.
    ASSERT_TRUE(line().startsWith("A"));
    ASSERT_EQ(::kill(static_cast<pid_t>(child), SIGSTOP), 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(parent.processId()), SIGKILL), 0);
    ASSERT_TRUE(parent.waitForFinished(sorvik::test_support::scaled_ms(20'000)));
    EXPECT_TRUE(sorvik::test_support::wait_until([&] { return ended(child); })) << "the stopped worker stayed behind";
}

TEST(math_worker_life_test, a_worker_whose_program_is_already_gone_ends_at_once) {
    app();
    QProcess worker;
    // Its parent is this test, not process 1: as if the program that started
    // it had ended, and it had been given to another, before it asked.
    worker.start(sorvik::view::core::math_worker::program(), {QStringLiteral("--parent-pid"), QStringLiteral("1")});
    ASSERT_TRUE(worker.waitForStarted(sorvik::test_support::scaled_ms(20'000)));
    const bool finished = worker.waitForFinished(sorvik::test_support::scaled_ms(20'000));
    EXPECT_TRUE(finished) << "it waits for requests nobody will send";
    if (!finished) {
        worker.kill();
        worker.waitForFinished();
    }
}
#endif

// The watchdog on its own thread interrupts an evaluation that runs past
// the limit, and leaves the flag clear for the one that follows.
TEST(eval_watchdog_test, interrupts_a_long_evaluation_on_its_own_thread) {
    app();
    QJSEngine engine;
    auto guard = std::make_shared<eval_guard>();
    QThread thread;
    auto* dog = new eval_watchdog(&engine, guard);
    dog->moveToThread(&thread);
    QObject::connect(&thread, &QThread::started, dog, &eval_watchdog::start);
    QObject::connect(&thread, &QThread::finished, dog, &QObject::deleteLater);
    thread.start();

    QMetaObject::invokeMethod(dog, "arm", Qt::QueuedConnection, Q_ARG(int, 1));
    guard->begin(&engine, 1);
    // The stand-in for the evaluation keeps its thread busy: the limit is
    // processor time.
    QDeadlineTimer deadline(sorvik::test_support::scaled_ms(20'000));
    while (!engine.isInterrupted() && !deadline.hasExpired()) {}
    EXPECT_TRUE(engine.isInterrupted());
    EXPECT_TRUE(guard->end(&engine));
    EXPECT_FALSE(engine.isInterrupted());  // end() leaves the flag clear
    QMetaObject::invokeMethod(dog, "disarm", Qt::QueuedConnection);

    thread.quit();
    thread.wait();
}

// Where the math thread waits before it evaluates. Held there it uses no
// processor time, as a thread the scheduler does not run.
class gate {
public:
    void pass() {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return open; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        wake.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable wake;
    bool open = false;
};

// The worker's evaluator with the product's limit whose one evaluation is
// held at a gate until ready() holds (asked on a thread of its own), or a
// bound has passed.
class held_evaluator {
public:
    explicit held_evaluator(int limit_ms) : evaluator((app(), limit_ms)) {
        evaluator.set_evaluation_hook([this] { hold(); });
    }

    math_outcome run(const QString& expression, const std::function<bool()>& ready) {
        evaluator.set_defs({{expression, 0}});
        std::thread opener([&] {
            const auto bound =
                std::chrono::steady_clock::now() + sorvik::test_support::scaled(std::chrono::seconds(20));
            while (!ready() && std::chrono::steady_clock::now() < bound) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ready_in_time = ready();
            held.release();
        });
        evaluator.begin_batch();
        const math_outcome out = evaluator.evaluate(0, {});
        evaluator.end_batch();
        opener.join();
        return out;
    }

    math_evaluator evaluator;
    std::atomic<bool> holding{false};
    std::atomic<std::chrono::steady_clock::time_point> held_at{};
    bool ready_in_time = false;

private:
    void hold() {
        held_at = std::chrono::steady_clock::now();
        holding = true;
        held.pass();
    }

    gate held;
};

struct held_case {
    const char* expression;
    math_outcome::kind what;
};

// On a machine too busy to run the math thread, an evaluation uses its limit
// only while the thread runs: held well past its limit on the clock (the
// watchdog has looked at it again and again), a cheap expression still gets
// its value, and an endless one is still cut at its limit once it runs.
TEST(eval_watchdog_test, a_held_evaluation_is_judged_by_the_time_it_ran) {
    const held_case cases[] = {
        {"1.0 * 1.8 + 32", math_outcome::kind::number},
        {"1 +", math_outcome::kind::error},
        {"while(true){}", math_outcome::kind::too_slow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression);
        held_evaluator h(10);  // the product's limit
        const auto r =
            h.run(QString::fromUtf8(c.expression), [&] { return h.holding && h.evaluator.watchdog_looks() >= 3; });
        EXPECT_TRUE(h.ready_in_time) << h.evaluator.watchdog_looks() << " looks";
        EXPECT_EQ(static_cast<char>(r.what), static_cast<char>(c.what)) << r.text.toStdString();
        if (c.what == math_outcome::kind::error) {
            EXPECT_TRUE(r.text.startsWith(QStringLiteral("SyntaxError"))) << r.text.toStdString();
        }
    }
}

// An evaluation that neither ends nor runs is cut at the idle limit on the
// clock, however much of its processor time is left.
TEST(eval_watchdog_test, an_evaluation_that_neither_ends_nor_runs_is_cut_at_the_idle_limit) {
    held_evaluator h(3'600'000);
    const auto idle = std::chrono::milliseconds(50);
    h.evaluator.set_idle_limit(static_cast<int>(idle.count()));
    int looks_after_idle = -1;
    const auto r = h.run(QStringLiteral("1 + 1"), [&] {
        if (!h.holding || std::chrono::steady_clock::now() < h.held_at.load() + idle) {
            return false;
        }
        // A look after the idle limit has passed.
        if (looks_after_idle < 0) {
            looks_after_idle = h.evaluator.watchdog_looks();
        }
        return h.evaluator.watchdog_looks() > looks_after_idle;
    });
    EXPECT_TRUE(h.ready_in_time);
    EXPECT_EQ(static_cast<char>(r.what), static_cast<char>(math_outcome::kind::too_slow));
}

// The tie between a limit and its evaluation: each evaluation is measured from
// its own start, so whatever a previous one used up never counts against the
// next, and nothing is interrupted between evaluations.
TEST(eval_guard_test, limit_runs_from_each_evaluation_start) {
    app();
    using std::chrono::milliseconds;
    QJSEngine engine;
    eval_guard guard;
    EXPECT_EQ(guard.check(&engine, milliseconds(10)), milliseconds(10));  // nothing running
    EXPECT_FALSE(engine.isInterrupted());

    guard.begin(&engine, 1);
    EXPECT_GT(guard.check(&engine, std::chrono::hours(1)), milliseconds(0));
    EXPECT_FALSE(engine.isInterrupted());
    guard.check(&engine, milliseconds(0));  // this one has used up a zero limit
    EXPECT_TRUE(engine.isInterrupted());
    EXPECT_TRUE(guard.end(&engine));

    guard.begin(&engine, 2);
    EXPECT_FALSE(engine.isInterrupted());
    EXPECT_GT(guard.check(&engine, std::chrono::hours(1)), milliseconds(0));
    EXPECT_FALSE(engine.isInterrupted());
    EXPECT_FALSE(guard.interrupt_if_running(&engine, 1));  // a stale generation
    EXPECT_FALSE(engine.isInterrupted());
    EXPECT_FALSE(guard.end(&engine));
    EXPECT_EQ(guard.check(&engine, milliseconds(0)), milliseconds(0));  // ended: nothing to interrupt
    EXPECT_FALSE(engine.isInterrupted());
}

TEST(eval_guard_test, interrupt_only_while_that_generation_runs) {
    app();
    QJSEngine engine;
    eval_guard guard;
    EXPECT_FALSE(guard.interrupt_if_running(&engine, 1));  // nothing running
    guard.begin(&engine, 1);
    EXPECT_FALSE(guard.interrupt_if_running(&engine, 0));
    EXPECT_FALSE(guard.interrupt_if_running(&engine, 2));
    EXPECT_FALSE(engine.isInterrupted());
    EXPECT_TRUE(guard.interrupt_if_running(&engine, 1));
    EXPECT_TRUE(engine.isInterrupted());
    EXPECT_TRUE(guard.end(&engine));
    EXPECT_FALSE(guard.interrupt_if_running(&engine, 1));
    EXPECT_FALSE(engine.isInterrupted());
}

// The processor on its own thread, as the application runs it: definitions and
// channels arrive by queued calls, results by the signal.
TEST(math_processor_thread_test, ticks_on_its_own_thread) {
    app();
    qRegisterMetaType<QList<channel_snapshot>>();
    qRegisterMetaType<QList<math_channel_def>>();
    QThread thread;
    auto* processor = new math_processor(5, 10);
    processor->moveToThread(&thread);
    QObject::connect(&thread, &QThread::started, processor, &math_processor::start);
    QObject::connect(&thread, &QThread::finished, processor, &QObject::deleteLater);

    std::mutex mutex;
    QList<channel_snapshot> last;
    QObject::connect(
        processor, &math_processor::math_channels_updated, processor,
        [&](QList<channel_snapshot> s) {
            std::lock_guard lock(mutex);
            last = s;
        },
        Qt::DirectConnection);
    thread.start();

    QMetaObject::invokeMethod(processor, "set_defs", Qt::QueuedConnection,
                              Q_ARG(QList<sorvik::view::core::math_channel_def>, {def("m", "[S:00] * 2")}));
    QMetaObject::invokeMethod(processor, "on_channels_updated", Qt::QueuedConnection, Q_ARG(QString, "S"),
                              Q_ARG(QList<sorvik::view::core::channel_snapshot>, {snap("S:00", 4)}));

    QDeadlineTimer deadline(sorvik::test_support::scaled_ms(20'000));
    bool ok = false;
    while (!ok && !deadline.hasExpired()) {
        {
            std::lock_guard lock(mutex);
            ok = last.size() == 1 && last[0].valid && last[0].value == 8.0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(ok);
    qint64 worker = 0;
    QMetaObject::invokeMethod(
        processor, [&] { worker = processor->worker_process_id(); }, Qt::BlockingQueuedConnection);
    EXPECT_TRUE(process_exists(worker));
    // The stop ends the worker with the thread, before the wait returns.
    thread.quit();
    thread.wait();
    EXPECT_FALSE(process_exists(worker));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
