#pragma once
// A run of the Logging tab, from Start to its end: its own thread, the logger
// that writes its file, the start (the file opened and its header written on
// that thread), its stop and its failures, and the system kept awake while it
// logs. Runs that ended stay here until their thread has done its last work
// (their last lines, flush and close): a target that blocks holds that run's
// thread, never the window nor a later run. What happens is told through
// signals, on the thread the object lives on; the tab says it and shows it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <QDeadlineTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include "sorvik/view/core/range_episodes.hpp"

class QSemaphore;

namespace asio {
class thread_pool;
}

namespace sorvik::common {
class sleep_inhibitor;
struct sleep_control;
}  // namespace sorvik::common

namespace sorvik::common::timing {
struct wall_clock_step;
struct zone_at;
}  // namespace sorvik::common::timing

namespace sorvik::logging {
class interval_logger;
struct file_notice;
}  // namespace sorvik::logging

namespace sorvik::view::ui {

class log_worker;

class logging_run : public QObject {
    Q_OBJECT

public:
    using milliseconds = std::chrono::milliseconds;
    using time_point = std::chrono::system_clock::time_point;

    // What a run takes at its Start.
    struct choices {
        QString path;
        bool append = false;
        bool existed = false;  // the file was there, and no question asked about it
        std::string comment;
        milliseconds interval{1000};
        int separator = 0;     // the field separator's choice
        int decimal = 0;       // the decimal separator's choice
        int error_policy = 0;  // the missing-data choice
        int stamp_format = 0;  // a timestamp format code
        milliseconds grace{5000};
        bool write_bom = false;
        // As the interval logger takes them: serial, id and the four header cells.
        std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string, std::string>> channels;
        QHash<QString, QString> frozen_units;
        QSet<QString> columns;
    };

    // How the start of a run (opening the file and writing its header, on the
    // run's own thread) ended.
    struct start_report {
        bool started = false;
        QString reason;  // the system's words, when it did not start
        // The file is written by another program (or another part of this
        // one), described as far as the system tells: it was left as it was.
        bool busy = false;
        qint64 holder_pid = 0;  // 0: not known
        QString holder_program;
        bool this_process = false;
        bool header_failed = false;  // it opened, but took no header
        // The time the run began, as its file's comment says.
        time_point created;
    };

    // The worker hands the run's logger its readings; `display_digits` is read
    // when the file has opened.
    logging_run(log_worker* worker, std::function<int()> display_digits, QObject* parent = nullptr);
    ~logging_run() override;

    bool running() const { return static_cast<bool>(logger); }
    // A run whose file is still being opened (and its header written); it counts as running.
    bool starting() const { return running() && start_pending; }
    // The number of the latest run (runs are counted from 1).
    std::uint64_t number() const { return run_serial; }
    // Whether run number `run` is the one running.
    bool is_current(std::uint64_t run) const { return running() && run == run_serial; }
    // The file the latest run was started on, and where it writes now (another
    // program moved it or took its name).
    const QString& path() const { return current.path; }
    QString file() const { return current.writes_at.isEmpty() ? current.path : current.writes_at; }
    void follow(const QString& now_at) { current.writes_at = now_at == current.path ? QString() : now_at; }
    // The latest run's columns, and the units they were declared with.
    const QSet<QString>& columns() const { return current.columns; }
    const QHash<QString, QString>& frozen_units() const { return current.frozen_units; }
    int stamp_format() const { return current.stamp_format; }
    std::uint64_t line_count() const;
    // The file of run number `run`, while it runs or its thread has not
    // finished; empty for a run long gone.
    QString path_of(std::uint64_t run) const;
    // Whether a run that ended is still finishing its writing to path.
    bool ended_on(const QString& path) const;
    // Runs that ended and whose thread has not finished yet.
    int unfinished() const { return static_cast<int>(ended_runs.size()); }

    // Replaces how the system is kept awake during a run; not during a run.
    void set_sleep_control(common::sleep_control control);
    // Before a Start: keeps the system awake, and says whether it could.
    void keep_awake();
    // A Start given up before it began: the system may sleep again.
    void let_sleep();

    // Starts a run; `started` or `start_failed` follows once its file has
    // opened or could not.
    void begin(choices c);
    // Stop: `ending`, then `stopped` once the run has ended. Its last lines are
    // written on its thread afterwards.
    void stop();
    // A write of run number `run` failed: that run, if it still goes on, ends
    // as failed (`ending`, then `failed`).
    void on_write_failed(std::uint64_t run, const QString& reason);
    // The start of run number `run` has ended; a run stopped meanwhile is not revived.
    void on_start_finished(std::uint64_t run, const start_report& report);

    // At a shut-down: ends the running run, if any, without a signal; false
    // when the worker did not let go of its logger before the deadline (the
    // logger then stays in place, never destroyed).
    bool end_before(const QDeadlineTimer& deadline);
    // Waits until every ended run's writing has finished; false when the
    // deadline passed first (each writer still working is named in the log
    // and left in place).
    bool wait_for_ended(const QDeadlineTimer& deadline);
    // The ended runs' threads: joined (their last work has run) or let go.
    void join_ended();
    void let_go_ended();
    // Nothing the runs' threads report reaches this object any more.
    void silence();

    // What is said of a file that another program writes.
    static QString busy_text(const QString& path, qint64 pid, const QString& program, bool this_process);

signals:
    // Something to say in Messages.
    void message(const QString& text);
    // The running run's file took its header: the log worker hands it its readings.
    void started();
    // The running run did not start; it has ended, and `failure` says why.
    void start_failed(const QString& failure);
    // The running run is about to end: what it has not said yet is to be said now.
    void ending();
    // The log worker let go of the running run's logger: the out-of-range
    // stretches of its columns still open (the run still counts as running).
    void ranges_open_at_end(const QList<sorvik::view::core::range_episodes::episode>& open);
    // The running run ended at Stop.
    void stopped(bool header_written);
    // The running run ended because a write failed, after `lines` lines.
    void failed(const QString& reason, std::uint64_t lines);
    // The last lines of the latest run, written after its end, failed; said
    // already. The run had written `lines` lines.
    void last_lines_failed(const QString& reason, std::uint64_t lines);
    // What the logger of run number `run` noticed: its file, the clock, a stall.
    void file_noticed(std::uint64_t run, const sorvik::logging::file_notice& notice);
    void clock_stepped(std::uint64_t run, const sorvik::common::timing::wall_clock_step& step,
                       std::optional<std::chrono::system_clock::time_point> first_line);
    void zone_changed(std::uint64_t run, std::chrono::system_clock::time_point line,
                      const sorvik::common::timing::zone_at& before, const sorvik::common::timing::zone_at& after);
    void stalled(std::uint64_t run, std::chrono::system_clock::time_point from,
                 std::chrono::system_clock::time_point to);

private:
    // Where a run's thread reports; emptied when the object goes.
    struct reply_target {
        std::mutex lock;
        logging_run* run = nullptr;
    };
    // Runs `f` on this object's thread, unless it has gone meanwhile (any thread).
    static void reply(const std::shared_ptr<reply_target>& target, std::function<void(logging_run&)> f);
    void watch_logger(std::uint64_t run, int stamp_format);
    void post_logger_start(std::uint64_t run, std::vector<std::shared_ptr<QSemaphore>> earlier_on_file);
    QString start_failure_text(std::uint64_t run, const start_report& report) const;
    void end_failed_start(const QString& failure);
    void hand_to_worker(const start_report& report);
    // The stale report of a run stopped before its start ended.
    void note_late_start(std::uint64_t run, const start_report& report, const QString& failure);
    // Withdraws, stops and retires the running logger; the lines written.
    std::uint64_t end();
    void withdraw_logger();
    bool withdraw_logger_before(const QDeadlineTimer& deadline);
    void stop_logger(const std::shared_ptr<sorvik::logging::interval_logger>& l);
    // The running run's thread joins the ended runs; it is joined once its
    // stop has run. The run's logger, when it has one, tells the lines its
    // file took and how its last write went.
    void retire_run_thread(const std::shared_ptr<sorvik::logging::interval_logger>& l);
    // A retired run's thread has done its last work (its stop, which wrote its
    // last lines): it is joined, and a failure of those last writes is said.
    void on_run_thread_done(std::uint64_t run, std::uint64_t lines, const QString& failure);
    // Lets the system sleep again, and says so when it had been kept awake.
    void restore_sleep();

    log_worker* worker;
    std::function<int()> display_digits;
    // Each run has a thread of its own for its logger.
    std::unique_ptr<asio::thread_pool> run_pool;
    std::shared_ptr<sorvik::logging::interval_logger> logger;
    std::uint64_t run_serial = 0;  // counts the runs started
    bool start_pending = false;
    // What the latest run says and hands the log worker once its file is open.
    struct run_details {
        QString path;
        bool existed = false;
        QHash<QString, QString> frozen_units;
        QSet<QString> columns;
        QString writes_at;  // where the run's file is now, when another program moved it or took its name
        int decimal = 0;
        int error_policy = 0;
        int stamp_format = 0;
    };
    run_details current;
    // A stopped run until its thread has done its last work; one that did not
    // finish within the stop's bound is let go (never joined).
    struct ended_run {
        std::uint64_t run = 0;
        QString path;
        bool header_written = false;
        bool failure_said = false;  // its failure is in Messages already
        std::unique_ptr<asio::thread_pool> pool;
        std::shared_ptr<QSemaphore> done;
    };
    std::vector<ended_run> ended_runs;
    bool runs_let_go = false;  // a run's thread was left in place at the stop
    std::shared_ptr<reply_target> replies;
    std::unique_ptr<common::sleep_inhibitor> sleep;
};

}  // namespace sorvik::view::ui
