#pragma once
// Time limit for math expressions: a single-shot timer on a thread of its own
// that interrupts the script engine when one evaluation runs too long.
//
// The limit is the processor time the evaluating thread has spent on the
// evaluation, not the time on the clock: on a busy machine the thread may wait
// a long while for its turn, and a cheap expression must not be cut for that.
// An evaluation that neither ends nor uses the processor is cut all the same
// once it has taken the idle limit on the clock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include <QObject>

class QJSEngine;
class QTimer;

namespace sorvik::common {
class thread_stopwatch;
}

namespace sorvik::view::core {

// Which evaluation is running right now and what it has cost its thread,
// shared by the evaluating thread and the watchdog. The watchdog interrupts
// only an evaluation that has itself run past the limit, under the same lock
// that the evaluating side takes to begin and end an evaluation, so a timer
// left over from one evaluation can never cut short the next.
class eval_guard {
public:
    // Time on the clock after which an evaluation that has not used up its
    // limit is cut all the same (it waits on something that may never come).
    static constexpr int default_idle_limit_ms = 30000;

    eval_guard();
    ~eval_guard();
    eval_guard(const eval_guard&) = delete;
    eval_guard& operator=(const eval_guard&) = delete;

    // Begins evaluation number generation (non-zero) with a clear interrupt
    // flag; it runs on the calling thread, whose processor time is its cost.
    void begin(QJSEngine* engine, std::uint64_t generation);
    // Ends the running evaluation; returns whether it was interrupted and
    // clears the flag, so a late timeout cannot reach the next evaluation.
    // cost, when given, gets the processor time the evaluation used (the time
    // on the clock when that was below a tenth of a millisecond: no system
    // call for the many quick ones).
    bool end(QJSEngine* engine, std::chrono::nanoseconds* cost = nullptr);
    // Interrupts the engine when generation is still running; true when it did.
    bool interrupt_if_running(QJSEngine* engine, std::uint64_t generation);
    // Interrupts the running evaluation once its thread has spent limit on it,
    // or it has taken the idle limit on the clock; otherwise returns how long
    // it could take to reach either. With none running (or one just cut):
    // the shorter of the two limits.
    std::chrono::milliseconds check(QJSEngine* engine, std::chrono::milliseconds limit);

    void set_idle_limit(std::chrono::milliseconds limit);
    // Times check() has looked at a running evaluation.
    int looks() const;
    // True when the running evaluation was interrupted at least grace ago on
    // the clock and has not returned: it is stuck where the engine does not
    // look at its interrupt flag (inside one long native call).
    bool overdue(std::chrono::milliseconds grace) const;
    // What the running evaluation has cost its thread so far; 0 with none.
    std::chrono::nanoseconds spent() const;

private:
    mutable std::mutex mutex;
    std::uint64_t running = 0;  // 0: nothing is being evaluated
    // When the running evaluation was interrupted (no value: it was not).
    std::chrono::steady_clock::time_point cut{};
    std::unique_ptr<common::thread_stopwatch> cost;
    std::chrono::milliseconds idle_limit{default_idle_limit_ms};
    int looked = 0;
};

// Watches the evaluations of one tick: armed once when the tick begins and
// disarmed when it ends, it wakes only when the running evaluation could have
// reached the limit, and not for every evaluation.
class eval_watchdog : public QObject {
    Q_OBJECT
public:
    eval_watchdog(QJSEngine* engine, std::shared_ptr<eval_guard> guard, QObject* parent = nullptr);

public Q_SLOTS:
    void start();
    // Starts watching with ms as the limit of each evaluation (and looks at
    // once at the one that may already run).
    void arm(int ms);
    void disarm();
    void on_timeout();

private:
    QJSEngine* engine;
    QTimer* timer = nullptr;
    std::shared_ptr<eval_guard> guard;
    int limit_ms = 0;
};

}  // namespace sorvik::view::core
