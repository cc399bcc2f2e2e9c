#pragma once
// Math channels: JavaScript expressions over the latest channel values,
// evaluated on a fixed tick in a worker process of their own (math_worker),
// each under the watchdog's time limit and the worker's memory limit. The
// math thread never waits for the worker: a tick sends one batch of inputs,
// the results are emitted when the reply comes, and ticks that come while a
// reply is out are skipped. A definition that made the worker end itself
// (memory, or an evaluation that did not stop) shows why and is not evaluated
// again until its expression changes. So is one whose evaluation the worker
// died on twice ("Equation crashes the script engine"); the first time a new
// worker starts at once, and the definition is evaluated again with the
// others, which go on computing either way.
//
// A definition cut at its time limit is held back: it is evaluated again
// after a pause that doubles from first_pause_ms up to max_pause_ms, and a
// tick tries no more held-back definitions than a quarter of the tick could
// cut (at least one), so that rows cut on every tick cost the others little.
// A changed expression, or an evaluation that is not cut, ends the hold.
// (Held until its inputs change would be no hold at all with live inputs, and
// a condition on them may make it quick again.) In the same way, a definition
// whose evaluation takes more than a tenth of the tick is evaluated again only
// after ten times what it took (at most max_pause_ms), its last result shown
// meanwhile as a repeat: no row takes more than about a tenth of the worker.
//
// A row's values change meaning where its expression, or the unit of one of
// its inputs (a new display unit), changes: from there its results carry a new
// series number (channel_snapshot::series), and the first of them says which
// input changed, so that the views start a new series there. A row not
// computed for now (math_channel_def::suspended: its text is being edited)
// keeps its series, so the same expression back goes on with it.
//
// A lost worker is started again for the next tick, at most max_restarts times
// in restart_window_ms: lost once more within that time, it stays stopped, and
// the rows say so until set_defs (a row edited) or restart_worker tries again.
// That bound is for a worker that dies whatever it computes: a crash blamed
// on a definition (the worker said, as it ended, that it faulted on it)
// counts towards that definition's verdict alone, never towards the bound. The worker is started as
// soon as there are definitions, computed or not, so that it is ready when
// their checks pass. New definitions are computed at once; the same ones given
// again change nothing, and the batch out for them is answered as usual.
// What happened to the worker stays on the rows for note_hold_ms at least, and
// until each has a value again; while a batch is out to a worker that has said
// nothing for waiting_notice_ms, the rows say that they wait for it.
//
// The tick timer runs only while there are definitions, and readings are taken
// on the caller's thread (on_channels_updated is thread-safe), so with no math
// the math thread sleeps, and with math it wakes for its tick alone.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QSet>
#include <QObject>
#include <QString>
#include <QStringList>

#include <sorvik/view/core/math_evaluator.hpp>
#include <sorvik/view/core/records.hpp>

class QTimer;

namespace sorvik::view::core {

class math_worker;

class math_processor : public QObject {
    Q_OBJECT
    // The time one evaluation may run: fixed at construction, so any thread may
    // read it; the expression editor takes the same limit for its checks.
    Q_PROPERTY(int eval_timeout_ms READ eval_timeout CONSTANT)
public:
    using clock = std::chrono::steady_clock;
    // The pauses of a definition cut at its time limit.
    static constexpr int first_pause_ms = 50;
    static constexpr int max_pause_ms = 5000;
    // A definition whose evaluation takes more than this share of the tick is
    // evaluated again only after this many times what it took.
    static constexpr int pace_factor = 10;
    // Restarts of a lost worker allowed within restart_window_ms.
    static constexpr int max_restarts = 5;
    static constexpr int restart_window_ms = 30'000;
    // How long what happened to the worker stays on the rows at least.
    static constexpr int note_hold_ms = 5000;
    // Silence of a worker with a batch out after which the rows say they wait.
    static constexpr int waiting_notice_ms = 1000;

    math_processor(int tick_interval_ms, int eval_timeout_ms, QObject* parent = nullptr);
    ~math_processor() override;

    // Replaces every channel reference "[serial:NN]" or "[serial:NN_nc]" by
    // the cached value in parentheses, or by "(NaN)" when the channel has no
    // valid value, which also sets missing_input (and missing_id, when given,
    // to the first such channel).
    QString substitute_channel_values(const QString& expression, bool& missing_input,
                                      QString* missing_id = nullptr) const;

    int tick_interval() const { return tick_interval_ms; }
    int eval_timeout() const { return eval_timeout_ms; }

    // True while the tick timer runs (only with definitions, after start).
    bool tick_timer_running() const;

    // Time on the clock after which an evaluation that has not used up its
    // limit of processor time is cut all the same.
    void set_idle_limit(int ms);
    // True while a batch is out to the worker.
    bool reply_pending() const;
    // The worker's process id while it runs, else 0.
    qint64 worker_process_id() const;
    // The clock of the holds (tests run their own); null restores the steady clock.
    void set_clock(std::function<clock::time_point()> now);
    // True while a lost worker is not started again (see max_restarts).
    bool restarts_stopped() const { return given_up; }
    // The time a new worker has to start (tests shorten it); before start().
    void set_worker_start_bound(int ms) { start_bound_ms = ms; }

Q_SIGNALS:
    void math_channels_updated(QList<sorvik::view::core::channel_snapshot> snap);
    // The worker was lost too often and is not started again (true), or is
    // tried again (false).
    void worker_restarts_stopped(bool stopped);

public Q_SLOTS:
    void start();
    // Thread-safe: the pollers call it on their own thread, without waking this
    // one, unless a channel gets a value after a tick in which a row lacked an input.
    void on_channels_updated(QString serial, QList<sorvik::view::core::channel_snapshot> snap);
    void on_math_results_available(QList<sorvik::view::core::channel_snapshot> snap);
    void set_defs(QList<sorvik::view::core::math_channel_def> defs);
    void on_device_removed(QString serial);
    void tick();
    // Tries the worker again after it was lost too often.
    void restart_worker();

private:
    // A definition as the worker gets it: its references in order of
    // appearance, each an input of its own.
    struct prepared {
        QStringList inputs;     // channel ids
        int worker_index = -1;  // -1: empty, not sent
    };
    // One row of the batch that is out.
    struct row {
        channel_snapshot snap;  // filled in already when not evaluated
        int worker_index = -1;
        QString missing_id;
    };
    void update_tick_timer();
    // A tick, step by step: the moment it was taken at (the rows' stamp, the
    // snapshot clock, the holds' clock), the held-back definitions it tries,
    // and the rows and requests it makes.
    struct tick_time {
        QDateTime now;
        std::int64_t now_ns = 0;
        clock::time_point at;
    };
    using due_holds = std::vector<std::pair<clock::time_point, QString>>;
    struct tick_batch;
    void send_new_defs();
    void skip_tick();
    due_holds holds_due(clock::time_point at) const;
    bool fill_rows(const tick_time& t, const due_holds& due, tick_batch& batch);
    row fresh_row(const math_channel_def& def, const prepared& p, const tick_time& t);
    bool answered_without_worker(const math_channel_def& def, const prepared& p, const tick_time& t,
                                 const due_holds& due, row& r) const;
    void add_request(const prepared& p, row& r, tick_batch& batch) const;
    void send_batch(tick_batch& batch, clock::time_point at);
    void on_batch(std::vector<math_outcome> results);
    void on_worker_failure(int why, int index, bool faulted);
    struct failure_reason {
        QString text;
        bool blames_a_definition = false;
    };
    failure_reason reason_for(int why, int index, bool faulted) const;
    const row* culprit_of(int index) const;
    QString sent_expression(const QString& id) const;
    bool crashed_before(const QString& id) const;
    void note_crash(const QString& id);
    void set_aside(const QString& id, const QString& reason);
    void emit_rows(std::vector<row>& rows);
    void describe(row& r, const math_outcome& out) const;
    // A definition cut at its time limit, or one that costs much: when it is
    // evaluated again, and what a costly one showed last.
    struct hold {
        QString expression;
        bool cut = false;
        std::chrono::milliseconds pause{0};
        clock::time_point next_try;
        channel_snapshot last;
    };
    void hold_back(const QString& id, const QString& expression, clock::time_point now);
    static QString held_text(clock::time_point next_try, clock::time_point now);
    // What one row means: the expression and the input units it was computed
    // with, and its series number.
    struct meaning {
        QString expression;
        QStringList units;
        std::uint64_t series = 0;
        QString note;  // why the series began, until a result has carried it
    };
    // Notes a change of the row's input units (under cache_lock) and stamps r.
    void stamp_series(const math_channel_def& def, const prepared& p, row& r);
    // Counts a lost worker; true when it is not to be started again.
    bool count_loss(clock::time_point at);
    // A worker lost for reason: counted, and said on the rows; returns what they say.
    QString on_worker_lost(const QString& reason);
    void set_given_up(bool stopped);
    QString given_up_text() const;
    // The rows of the batch out, without a value, saying text.
    void emit_waiting(const QString& text);
    // Adds what happened to the worker to the rows that are to show it.
    void add_worker_note(std::vector<row>& rows, clock::time_point at);

    int tick_interval_ms;
    int eval_timeout_ms;
    int idle_limit_ms;
    int start_bound_ms;
    QTimer* tick_timer = nullptr;
    math_worker* worker = nullptr;
    // Latest value per channel id; written from the pollers' threads.
    mutable std::mutex cache_lock;
    QMap<QString, channel_snapshot> cache;
    // A row lacked an input at the last tick of the timer (or of new
    // definitions): a channel that then gets a value, having had none, has the
    // rows computed at once, not at the next tick.
    std::atomic<bool> inputs_awaited{false};
    // Such a value came while a batch was out: the rows are computed again
    // once it is answered.
    bool tick_when_answered = false;
    bool first_value_tick = false;
    // Takes the snapshots into the cache; true when a channel got its first value.
    bool take_into_cache(const QList<channel_snapshot>& snap);
    void tick_if_awaited(bool first_value);
    void tick_for_first_value();
    QList<math_channel_def> defs;
    std::vector<prepared> prepared_defs;
    // The definitions as the worker gets them, until the next tick sends them.
    std::vector<math_evaluator::definition> worker_defs;
    bool worker_defs_unsent = false;
    // A tick for new definitions is on its way.
    bool defs_tick_due = false;
    // Definitions set aside (they made the worker end itself, or died with it
    // twice): id -> (expression, why).
    QMap<QString, QPair<QString, QString>> banned;
    // Definitions whose evaluation the worker died on once: id -> expression.
    QMap<QString, QString> crashes;
    QMap<QString, hold> held;
    // Each row's last new value, which a row waiting for a silent worker
    // shows meanwhile (only within the series it belongs to).
    QHash<QString, channel_snapshot> last_values;
    std::function<clock::time_point()> clock_now;
    // The batch that is out, and the definitions it was made of.
    std::vector<row> pending;
    QList<math_channel_def> pending_defs;
    std::uint64_t defs_generation = 0;
    std::uint64_t pending_generation = 0;
    QMap<QString, meaning> meanings;
    std::uint64_t last_series = 0;
    // Worker losses within the restart window, and whether restarts stopped.
    std::vector<clock::time_point> losses;
    bool given_up = false;
    // What last happened to the worker, since when, and the rows that have had
    // a value since.
    QString worker_note;
    clock::time_point worker_note_since;
    QSet<QString> valued_since_note;
    // The batch out: when the worker was last heard from, as far as ticks see.
    std::uint64_t words_seen = 0;
    clock::time_point silent_since;
};

}  // namespace sorvik::view::core
