#pragma once
// Time limit for math expressions: a single-shot timer on a thread of its own
// that interrupts the script engine when one evaluation runs too long.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include <QObject>

class QJSEngine;
class QTimer;

namespace sorvik::view::core {

// Which evaluation is running right now and since when, shared by the
// evaluating thread and the watchdog. The watchdog interrupts only an
// evaluation that has itself run past the limit, under the same lock that the
// evaluating side takes to begin and end an evaluation, so a timer left over
// from one evaluation can never cut short the next.
class eval_guard {
public:
    using clock = std::chrono::steady_clock;

    // Begins evaluation number generation (non-zero) with a clear interrupt flag.
    void begin(QJSEngine* engine, std::uint64_t generation);
    // Ends the running evaluation; returns whether it was interrupted and
    // clears the flag, so a late timeout cannot reach the next evaluation.
    bool end(QJSEngine* engine);
    // Interrupts the engine when generation is still running; true when it did.
    bool interrupt_if_running(QJSEngine* engine, std::uint64_t generation);
    // Interrupts the running evaluation once it has run for limit; otherwise
    // returns how long it may still run (the whole limit when none runs).
    std::chrono::milliseconds check(QJSEngine* engine, std::chrono::milliseconds limit);

private:
    std::mutex mutex;
    std::uint64_t running = 0;  // 0: nothing is being evaluated
    clock::time_point since;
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
    // Starts watching with ms as the limit of each evaluation.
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
