#pragma once
// Checks math expressions in a worker process of its own (the math worker),
// so that no text, however slow or however much memory it takes, can hold up
// the window or grow the program.
//
// One check runs at a time; each owner (an editor) has at most one check
// waiting, and a newer text replaces it. A few checks are sent ahead to the
// worker, which answers them one after another without waiting for this
// object's thread between them; a check is running once the worker works on
// it. A running check for a text that is gone is stopped with its worker,
// unanswered (the next check starts a new one); one sent ahead for such a
// text runs, and its answer goes nowhere. The worker cuts a check at its limit of processor time (not time
// on the clock: on a busy machine a good text must not be refused for the
// wait) and ends itself when a check takes too much memory or does not stop
// when cut (inside one long native call); either way the text is refused with
// the reason. A check that neither ends nor uses the processor for
// idle_limit_ms on the clock is refused as too slow (by the worker, which
// says so). A check that could not run (its worker stopped answering, did
// not answer within the reply bound, sent what cannot be read, died, could
// not start or did not start within its bound) is tried once more with a new
// worker before it is answered as not run: the text is then neither passed
// nor refused. A text that ends fresh workers (ones that had answered nothing
// before) by a fault twice in a row is refused: it crashes the script engine.

#include <deque>
#include <functional>

#include <QList>
#include <QObject>
#include <QString>

#include "sorvik/view/core/eval_watchdog.hpp"
#include "sorvik/view/core/math_worker.hpp"

namespace sorvik::view::ui {

// Outcome of evaluating one expression under the limits.
struct expression_check {
    bool ok = true;
    bool timed_out = false;
    // The check could not run, twice: nothing is known of the text.
    bool not_run = false;
    QString message;  // the engine's error message, or the reason, when not ok
};

class expression_checker : public QObject {
    Q_OBJECT

public:
    using reply = std::function<void(const expression_check&)>;

    // Clock time after which a check that has not used up its processor time
    // is refused all the same (it waits on something that may never come):
    // the same as for the math processor's evaluations.
    static constexpr int default_idle_limit_ms = core::eval_guard::default_idle_limit_ms;

    explicit expression_checker(QObject* parent = nullptr);
    // Drops the waiting checks and every reply; the worker is killed.
    ~expression_checker() override;

    // Queues a check of script for owner, replacing the owner's check that has
    // not started yet and stopping (unanswered) the one that runs. done runs
    // on this object's thread when the check ends; sent, when given, each
    // time a worker begins to work on it (it may wait its turn before that).
    void request(const QObject* owner, const QString& script, int limit_ms, reply done,
                 std::function<void()> sent = {});
    // Forgets the owner's waiting check and stops its running one unanswered.
    void cancel(const QObject* owner);

    void set_idle_limit(int ms);
    // The time a new worker has to start (tests shorten it).
    void set_start_bound(int ms);

    bool running() const { return !in_flight.empty(); }
    int waiting() const { return static_cast<int>(queue.size()); }
    // The worker's process id while it runs, else 0.
    qint64 worker_process_id() const;

private:
    struct pending {
        const QObject* owner = nullptr;
        QString script;
        int limit_ms = 0;
        reply done;
        std::function<void()> sent;
        // Tries that could not run, and fresh workers it has ended by a
        // fault, one after another.
        int failures = 0;
        int fresh_crashes = 0;
        // Its owner was told that the worker works on it.
        bool told_started = false;
        // Its text is gone: its answer goes nowhere.
        bool dropped = false;
    };

    static expression_check answer_for(const core::math_worker::failure& f, int start_bound_s);
    void on_failure(const core::math_worker::failure& f);
    void drop_sent(const QObject* owner);
    void put_back_in_flight();
    void start_next();
    void send_what_fits();
    void tell_started();
    void finish_first(const expression_check& result);
    void answer(pending done, const expression_check& result);

    QList<pending> queue;
    // Sent to the worker and not answered, in the order sent (it answers in
    // that order, one at a time).
    std::deque<pending> in_flight;
    bool sending = false;
    bool send_again = false;
    core::math_worker* worker = nullptr;
    int idle_limit_ms = default_idle_limit_ms;
};

}  // namespace sorvik::view::ui
