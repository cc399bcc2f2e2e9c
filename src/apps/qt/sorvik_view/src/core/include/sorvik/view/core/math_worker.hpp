#pragma once
// The program's side of a math worker process (sorvik-view-math): it starts
// the process when a request needs it, writes requests to it and reads its
// replies from this object's event loop, never waiting for them. One request
// is out at a time: a batch, or checks that the worker answers in turn. A
// worker that ends itself (too much memory, an evaluation that did not stop),
// dies, sends a line longer than the wire's bound, falls silent, or does not
// answer within the reply bound is killed; the failure names the request and
// the definition it was on; the next request starts a new one.
//
// The process is started on a thread of its own (worker_launcher.hpp): this
// object's thread never waits for it. A process that has not begun to run its
// program within the start bound (held on its way) is killed, and the request
// fails as one whose worker could not start.
//
// Silent means: no byte at all for silence_ms while a request is out, from a
// worker that has spoken since it started (it says it is alive every pulse
// while it works). Before its first word a worker may be slow to start (a busy
// machine, a sanitizer build): only the reply bound applies then.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <sorvik/view/core/math_evaluator.hpp>

class QProcess;

namespace sorvik::view::core {

class worker_launcher;

class math_worker : public QObject {
    Q_OBJECT
public:
    // What the worker holds at most, and how long an evaluation cut at its
    // time limit may take to return before the worker ends itself.
    static constexpr int memory_limit_mb = 256;
    static constexpr int grace_ms = 250;
    // Silence after which a worker that has spoken is taken to have stopped
    // (a dozen of its pulses missed).
    static constexpr int silence_ms = 3000;
    // Time a new process has to begin running its program.
    static constexpr int start_bound_ms = 10000;

    // The worker program: the one set here (tests and tools take the path
    // their build gives), else the one beside this program.
    static void set_program(const QString& path);
    static QString program();

    struct failure {
        // no_answer: no reply within the reply bound; stopped_answering: silent
        // (see above); bad_reply: a line longer than the wire's bound, or one
        // that does not fit the request; slow_to_start: not running its
        // program within the start bound.
        enum class kind { memory, slow, died, no_answer, stopped_answering, bad_reply, cannot_start, slow_to_start };
        kind why = kind::died;
        int index = -1;  // the definition that was evaluated, -1 when unknown or a check
        // died: the signal that ended the worker, 0 when it exited; and whether
        // the worker said, as it ended, that a fault ended it while it worked
        // on the request (then index names the definition, -1 for a check).
        int signal = 0;
        bool faulted = false;
        // The worker had answered nothing before this request (a new one).
        bool fresh = false;
    };
    struct request {
        int index = 0;
        std::vector<double> inputs;
    };

    explicit math_worker(QObject* parent = nullptr);
    // The start bound (tests shorten it).
    void set_start_bound(int ms) { start_bound = std::max(1, ms); }
    int start_bound_seconds() const { return (start_bound + 999) / 1000; }
    // Kills the process, waiting for it within what is left of the stop.
    ~math_worker() override;

    // The limits of each evaluation (sent now and to every new worker).
    void set_limits(int limit_ms, int idle_limit_ms);
    // The definitions (kept, and sent again to every new worker).
    void set_defs(std::vector<math_evaluator::definition> defs);

    // Checks that may be out at once: the worker answers them one after
    // another, in the order sent, so that it need not wait for this object's
    // thread between them.
    static constexpr int max_checks_out = 64;

    // Sends a request; false when one is still out (a batch, or as many
    // checks as may be) or no worker could start (then the failure callback
    // has run, or runs, for it). A failure while checks are out is for the
    // first of them (the one the worker works on): the others are gone
    // unanswered with it.
    bool evaluate(const std::vector<request>& batch);
    // Starts a worker now, when none runs, so that it is ready for the first
    // request (its engines are built as the limits and definitions come).
    void prepare() { (void)ensure_started(); }
    // The next request starts a new worker even within the pause after a
    // start that failed (a request tried once more with a new worker).
    void forget_failed_start() { since_start_failure.invalidate(); }
    bool check(const QString& script);
    bool busy() const { return out != nullptr_request; }
    // Kills the process now (the request out gets no answer).
    void stop();
    // The process id while one runs, else 0.
    qint64 process_id() const;
    // How many times a worker has been heard from: unchanged while it is silent.
    std::uint64_t words() const { return heard_count; }
    // How a worker ended, as the log says it: "with exit code 3", or
    // "by signal 9 (SIGKILL)".
    static QString end_text(int exit_code, bool crashed);

    std::function<void(std::vector<math_outcome>)> on_batch;
    std::function<void(math_outcome)> on_check;
    std::function<void(failure)> on_failure;
    // The worker ended while no request was out (killed, for one).
    std::function<void()> on_ended;

private:
    static constexpr int nullptr_request = 0;
    bool ensure_started();
    void adopt(QProcess* started, QByteArray unwritten);
    void on_start_bound();
    void start_failed(failure::kind why);
    int reply_bound() const;
    void write(const QByteArray& data);
    void send_setup();
    void sent();
    void on_ready_read();
    void take_line(QByteArray line);
    void refuse(const char* what);
    void on_finished();
    void on_reply_timeout();
    void on_silence();
    void fail(failure f);
    void drop_process();

    QProcess* process = nullptr;
    worker_launcher* launcher = nullptr;
    QTimer start_timer;
    int start_bound = start_bound_ms;
    QTimer reply_timer;
    QTimer silence_timer;
    QElapsedTimer since_start_failure;
    failure::kind last_start_failure = failure::kind::cannot_start;
    std::uint64_t seq = 0;
    int out = nullptr_request;             // 'E' or 'C' while a request is out
    std::deque<std::uint64_t> checks_out;  // their numbers, in the order sent
    int limit_ms = 10;
    int idle_limit_ms = 30000;
    std::vector<math_evaluator::definition> defs;
    // Reading a batch reply: results still to come, and how many were asked for.
    int results_left = 0;
    int results_asked = 0;
    std::vector<math_outcome> results;
    // Whether the running worker has said anything yet, the definition its
    // last pulse named, and how many times it has been heard from.
    bool heard = false;
    int pulse_index = -1;
    std::uint64_t heard_count = 0;
    bool refused_before = false;
    // Requests the running worker has answered.
    int answered = 0;
    // The worker's last word, when it ended itself.
    bool ended_itself = false;
    failure last_word;
};

}  // namespace sorvik::view::core
