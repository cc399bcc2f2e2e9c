#pragma once
// Checks math expressions in a script engine on a worker thread, so that no
// text, however slow, can hold up the window.
//
// One check runs at a time; each owner (an editor) has at most one check
// waiting, and a newer text replaces it (and stops the owner's running one).
// The limit is the processor time the check's thread has spent evaluating, not
// the time on the clock: on a busy machine the thread may wait a long while
// for its turn, and a good text must not be refused for that. A check that has
// used up its limit is refused as "Equation too slow" by this side, whether or
// not its thread has stopped: an engine busy inside one native call (a huge
// string or array) does not see the interrupt until that call returns. Such a
// thread is left to finish on its own and its late result is dropped; later
// checks get a fresh thread. A check that neither ends nor uses the processor
// for idle_limit_ms on the clock is refused the same way.

#include <chrono>
#include <functional>
#include <memory>

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include "sorvik/view/core/eval_watchdog.hpp"

namespace sorvik::view::ui {

// Outcome of evaluating one expression under a time limit in a fresh engine.
struct expression_check {
    bool ok = true;
    bool timed_out = false;
    QString message;  // the engine's error message when not ok
};

class expression_checker : public QObject {
    Q_OBJECT

public:
    using reply = std::function<void(const expression_check&)>;

    // Threads still busy with a refused check beyond which new checks wait:
    // each may hold a lot of memory until its native call returns.
    static constexpr int max_stuck_workers = 2;
    // Clock time after which a check that has not used up its processor time
    // is refused all the same (it waits on something that may never come):
    // the same as for the math processor's evaluations.
    static constexpr int default_idle_limit_ms = core::eval_guard::default_idle_limit_ms;

    explicit expression_checker(QObject* parent = nullptr);
    // Drops the waiting checks and every reply; threads still running are
    // interrupted and left to end by themselves (never joined here).
    ~expression_checker() override;

    // Queues a check of script for owner, replacing the owner's check that has
    // not started yet and stopping (unanswered) the one that runs. done runs
    // on this object's thread when the check ends.
    void request(const QObject* owner, const QString& script, int limit_ms, reply done);
    // Forgets the owner's waiting check and stops its running one unanswered.
    void cancel(const QObject* owner);

    void set_idle_limit(int ms) { idle_limit_ms = ms; }
    // Runs on each check's thread just before its evaluation (tests hold the
    // thread there, as a machine too busy to run it would).
    void set_evaluation_hook(std::function<void()> hook) { evaluation_hook = std::move(hook); }

    bool running() const { return current != nullptr; }
    int waiting() const { return static_cast<int>(queue.size()); }
    int stuck_workers() const;
    // Times the running checks' deadlines have come (a check not yet run for
    // its limit is looked at again later).
    int deadline_looks() const { return looks; }

private:
    struct job;
    struct pending {
        const QObject* owner = nullptr;
        QString script;
        int limit_ms = 0;
        reply done;
    };

    static void run(const std::shared_ptr<job>& j, const QString& script, int limit_ms,
                    const std::function<void()>& hook);
    void arm_deadline();
    void start_next();
    void abandon_current();
    void on_started(const std::shared_ptr<job>& j);
    void on_finished(const std::shared_ptr<job>& j);
    void on_deadline();
    void finish_current(const expression_check& result);

    QList<pending> queue;
    std::shared_ptr<job> current;
    QList<std::shared_ptr<job>> stuck;
    QTimer deadline;
    int idle_limit_ms = default_idle_limit_ms;
    int looks = 0;
    std::function<void()> evaluation_hook;
};

}  // namespace sorvik::view::ui
