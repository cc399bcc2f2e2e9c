#pragma once
// Time limit for math expressions: a single-shot timer on a thread of its own
// that interrupts the script engine when one evaluation runs too long.

#include <cstdint>
#include <memory>
#include <mutex>

#include <QObject>

class QJSEngine;
class QTimer;

namespace sorvik::view::core {

// Which evaluation is running right now, shared by the evaluating thread and
// the watchdog. A timer armed for one evaluation may fire while the next one
// is already running; the watchdog interrupts only when the generation it was
// armed for is still the one running, and does so under the same lock that
// the evaluating side takes to begin and end an evaluation.
class eval_guard {
public:
    // Begins evaluation number generation (non-zero) with a clear interrupt flag.
    void begin(QJSEngine* engine, std::uint64_t generation);
    // Ends the running evaluation; returns whether it was interrupted and
    // clears the flag, so a late timeout cannot reach the next evaluation.
    bool end(QJSEngine* engine);
    // Interrupts the engine when generation is still running; true when it did.
    bool interrupt_if_running(QJSEngine* engine, std::uint64_t generation);

private:
    std::mutex mutex;
    std::uint64_t running = 0;  // 0: nothing is being evaluated
};

class eval_watchdog : public QObject {
    Q_OBJECT
public:
    eval_watchdog(QJSEngine* engine, std::shared_ptr<eval_guard> guard, QObject* parent = nullptr);

public Q_SLOTS:
    void start();
    // Starts (or restarts) the limit of evaluation number generation.
    void arm(int ms, quint64 generation);
    void disarm();
    void on_timeout();

private:
    QJSEngine* engine;
    QTimer* timer = nullptr;
    std::shared_ptr<eval_guard> guard;
    quint64 armed_generation = 0;
};

}  // namespace sorvik::view::core
