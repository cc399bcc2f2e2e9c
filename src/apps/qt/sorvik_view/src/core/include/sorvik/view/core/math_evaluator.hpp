#pragma once
// The script side of math channels, as the math worker process runs it: one
// engine whose built-ins are frozen once at start, and each expression
// evaluated in a function of its own, so that no evaluation can leave anything
// behind for another channel or for its own next run. Every evaluation runs
// under the watchdog's limit of processor time.
//
// Expressions reach it with their channel references already replaced by
// input names (input_name(k)); the values come with each evaluation.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <QList>
#include <QString>

class QJSEngine;
class QJSValue;
class QThread;

namespace sorvik::view::core {

class eval_guard;
class eval_watchdog;

struct math_outcome {
    enum class kind : char {
        number = 'n',
        error = 'e',       // the script threw: text is the error as text
        not_number = 'x',  // text is the result as text (at most 40 characters)
        nan = 'a',
        too_slow = 's',
    };
    kind what = kind::number;
    double value = 0.0;
    QString text;
    QString message;           // an error's own message, without its name
    std::int64_t cost_us = 0;  // the processor time the evaluation used
};

class math_evaluator {
public:
    explicit math_evaluator(int limit_ms);
    ~math_evaluator();
    math_evaluator(const math_evaluator&) = delete;
    math_evaluator& operator=(const math_evaluator&) = delete;

    // The name by which an expression reads its input number k.
    static QString input_name(int k);

    void set_limit(int ms) { limit_ms = ms; }
    void set_idle_limit(int ms);
    int limit() const { return limit_ms; }

    struct definition {
        QString source;  // references replaced by input names
        int inputs = 0;
    };
    void set_defs(const std::vector<definition>& defs);
    int def_count() const { return static_cast<int>(wrappers.size()); }

    // A batch of evaluations under one arming of the watchdog.
    void begin_batch();
    void end_batch();
    // Evaluates definition index with its inputs (missing ones are NaN).
    math_outcome evaluate(int index, const std::vector<double>& inputs);
    // Evaluates a text once, for the editor's check: no inputs.
    math_outcome check(const QString& script);
    // Frees what the evaluations left: with the built-ins and the functions
    // the texts run in frozen, nothing they made is reachable after them.
    void collect_garbage();

    eval_guard& guard() { return *guard_; }
    std::shared_ptr<eval_guard> shared_guard() const { return guard_; }
    // Runs on the evaluating thread just before each evaluation (tests hold
    // the thread there, as a machine too busy to run it would).
    void set_evaluation_hook(std::function<void()> hook) { evaluation_hook = std::move(hook); }
    // Times the watchdog has looked at a running evaluation.
    int watchdog_looks() const;

private:
    struct wrapper;
    // Freezes the built-ins by the ways an earlier engine of this process
    // found (by a walk, when none has yet); false when they did not fit.
    bool freeze_by_ways();
    void freeze_by_walk();
    QJSValue frozen_function(const QString& source);
    math_outcome run(wrapper& w, const QString& source, const std::vector<double>& inputs);

    int limit_ms;
    QJSEngine* engine = nullptr;
    std::shared_ptr<eval_guard> guard_;
    QThread* watchdog_thread = nullptr;
    eval_watchdog* watchdog = nullptr;
    std::vector<std::unique_ptr<wrapper>> wrappers;
    std::unique_ptr<wrapper> check_wrapper;
    std::unique_ptr<wrapper> freezer;
    std::uint64_t generation = 0;
    bool armed = false;
    std::function<void()> evaluation_hook;
};

}  // namespace sorvik::view::core
