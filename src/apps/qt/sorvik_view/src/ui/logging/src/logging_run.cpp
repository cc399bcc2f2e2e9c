// A run of the Logging tab: its thread and logger, its start and its end.
// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/common/log.hpp"
#include "sorvik/view/ui/logging_run.hpp"

#include <algorithm>
#include <utility>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <QFileInfo>
#include <QSemaphore>

#include <sorvik/common/sleep.hpp>
#include <sorvik/common/string.hpp>
#include <sorvik/logging/interval_csv.hpp>
#include <sorvik/logging/interval_logger.hpp>
#include <sorvik/protocol/utils.hpp>

#include "sorvik/view/core/shutdown_wait.hpp"
#include "sorvik/view/ui/log_worker.hpp"

namespace sorvik::view::ui {

namespace {

bool same_file_name(const QString& a, const QString& b) {
    return QFileInfo(a).absoluteFilePath() == QFileInfo(b).absoluteFilePath();
}

}  // namespace

logging_run::logging_run(log_worker* worker_, std::function<int()> display_digits_, QObject* parent)
    : QObject(parent),
      worker(worker_),
      display_digits(std::move(display_digits_)),
      replies(std::make_shared<reply_target>()),
      sleep(std::make_unique<common::sleep_inhibitor>("SorvikView logging")) {
    replies->run = this;
}

logging_run::~logging_run() { silence(); }

void logging_run::silence() {
    const std::lock_guard lock(replies->lock);
    replies->run = nullptr;
}

void logging_run::reply(const std::shared_ptr<reply_target>& target, std::function<void(logging_run&)> f) {
    const std::lock_guard lock(target->lock);
    if (target->run != nullptr) {
        QMetaObject::invokeMethod(
            target->run, [r = target->run, f = std::move(f)] { f(*r); }, Qt::QueuedConnection);
    }
}

std::uint64_t logging_run::line_count() const { return logger ? logger->line_count() : 0; }

QString logging_run::path_of(std::uint64_t run) const {
    QString path;
    if (is_current(run)) {
        path = current.path;
    }
    for (const ended_run& r : ended_runs) {
        if (r.run == run) {
            path = r.path;
        }
    }
    return path;
}

bool logging_run::ended_on(const QString& path) const {
    return std::any_of(ended_runs.begin(), ended_runs.end(),
                       [&](const ended_run& r) { return same_file_name(r.path, path); });
}

void logging_run::set_sleep_control(common::sleep_control control) {
    if (running()) {
        return;
    }
    sleep = std::make_unique<common::sleep_inhibitor>("SorvikView logging", std::move(control));
}

void logging_run::keep_awake() {
    sleep->prevent();
    if (sleep->held()) {
        emit message(tr("System will stay awake during logging, but screen may turn off"));
    } else {
        emit message(tr("Warning: System sleep could not be prevented: the computer may sleep during logging"));
    }
}

void logging_run::let_sleep() { sleep->allow(); }

void logging_run::restore_sleep() {
    const bool was_held = sleep->held();
    sleep->allow();
    if (was_held) {
        emit message(tr("System sleep prevention disabled - normal power settings restored"));
    }
}

void logging_run::begin(choices c) {
    const int format = c.stamp_format;
    const std::size_t channel_count = c.channels.size();
    run_pool = std::make_unique<asio::thread_pool>(1);
    logger = std::make_shared<sorvik::logging::interval_logger>(
        run_pool->get_executor(), c.path.toStdU16String(), c.interval, protocol::separator_text(c.separator),
        static_cast<protocol::error_policy>(c.error_policy),
        c.append ? sorvik::logging::file_policy::append : sorvik::logging::file_policy::overwrite, c.comment,
        sorvik::logging::timestamp_column_names(format),
        [format](std::chrono::system_clock::time_point t) { return sorvik::logging::format_timestamp(format, t); },
        c.grace, milliseconds(20), milliseconds(1), 0, std::move(c.channels), c.write_bom);
    const std::uint64_t run = ++run_serial;
    watch_logger(run, format);
    current = {c.path, c.existed, std::move(c.frozen_units), std::move(c.columns), QString(), c.decimal,
               c.error_policy, format};
    start_pending = true;
    SORVIK_LOG_INFO("logging run {}: starting to {} ({} channels, interval {} ms)", run,
                    common::string::clip(c.path.toStdString()), channel_count, c.interval.count());
    // Readings taken between the start and the hand-over of the logger belong
    // to its first lines: queued before the start time is taken, so the worker
    // holds every one of them.
    QMetaObject::invokeMethod(
        worker, [w = worker] { w->expect_run(); }, Qt::QueuedConnection);
    std::vector<std::shared_ptr<QSemaphore>> earlier;
    for (const ended_run& r : ended_runs) {
        if (same_file_name(r.path, c.path)) {
            earlier.push_back(r.done);
        }
    }
    post_logger_start(run, std::move(earlier));
}

void logging_run::watch_logger(std::uint64_t run, int stamp_format) {
    // Told on the logger's threads; the run ends, and the tab speaks, on this
    // one. A report of a run that has ended is its own (or dropped).
    logger->set_error_handler([run, target = replies](const std::string& reason) {
        reply(target, [run, reason = QString::fromStdString(reason)](logging_run& r) { r.on_write_failed(run, reason); });
    });
    logger->set_notice_handler([run, target = replies](const sorvik::logging::file_notice& notice) {
        reply(target, [run, notice](logging_run& r) { emit r.file_noticed(run, notice); });
    });
    logger->set_clock_step_handler([run, target = replies](const common::timing::wall_clock_step& step,
                                                           std::optional<std::chrono::system_clock::time_point> first) {
        reply(target, [run, step, first](logging_run& r) { emit r.clock_stepped(run, step, first); });
    });
    logger->set_stall_handler([run, target = replies](time_point from, time_point to) {
        reply(target, [run, from, to](logging_run& r) { emit r.stalled(run, from, to); });
    });
    const bool local_stamps = stamp_format != static_cast<int>(sorvik::logging::timestamp_format::none) &&
                              stamp_format != static_cast<int>(sorvik::logging::timestamp_format::epoch_ms);
    if (!local_stamps) {
        // Milliseconds since 1970 UTC, or no stamp: no offset changes what they mean.
        return;
    }
    logger->set_zone_change_handler([run, target = replies](time_point line, const common::timing::zone_at& before,
                                                            const common::timing::zone_at& after) {
        reply(target, [run, line, before, after](logging_run& r) { emit r.zone_changed(run, line, before, after); });
    });
}

void logging_run::post_logger_start(std::uint64_t run, std::vector<std::shared_ptr<QSemaphore>> earlier_on_file) {
    // The file is opened and its header written on the run's own thread, where
    // its lines are written: a target that blocks (a pipe nobody reads, a
    // mount that hangs) holds that thread, never the window nor a later run.
    // A run that ended on the same file is let finish its writing first
    // (within the stop's bound): its lock goes with its last line.
    const auto bound = static_cast<int>(core::shutdown::wait_bound().count());
    asio::post(*run_pool, [l = logger, run, target = replies, earlier = std::move(earlier_on_file), bound] {
        for (const auto& done : earlier) {
            if (done->tryAcquire(1, bound)) {
                done->release();
            }
        }
        start_report report;
        // On a whole millisecond, as the readings' times and the file's are.
        report.created = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
        const auto began = std::chrono::steady_clock::now();
        report.started = l->start(report.created);
        if (report.started) {
            // A slow device's first reading may be far off: the lines begin at
            // the start, not at it. They keep the start's pace however long the
            // file took to open: the readings of that time are held for them.
            l->open_first_interval(report.created, began);
        } else {
            report.reason = QString::fromStdString(l->error());
            const auto failure = l->failure_at_start();
            report.busy = failure == sorvik::logging::start_failure::busy;
            report.header_failed = failure == sorvik::logging::start_failure::cannot_write;
            const auto holder = l->busy_holder();
            report.holder_pid = holder.pid;
            report.holder_program = QString::fromStdString(holder.program);
            report.this_process = holder.this_process;
        }
        reply(target, [run, report](logging_run& r) { r.on_start_finished(run, report); });
    });
}

QString logging_run::busy_text(const QString& path, qint64 pid, const QString& program, bool this_process) {
    QString who;
    if (this_process) {
        return tr("This program is writing %1 already (a log conversion, or another run): this run does not "
                  "start, and the file is left as it is.")
            .arg(path);
    }
    if (pid > 0) {
        who = program.isEmpty() ? tr(" (process %1)").arg(pid) : tr(" (process %1, %2)").arg(pid).arg(program);
    }
    return tr("Another program is writing %1%2: this run does not start, and the file is left as it is.")
        .arg(path, who);
}

QString logging_run::start_failure_text(std::uint64_t run, const start_report& report) const {
    QString path = current.path;
    for (const ended_run& r : ended_runs) {
        if (r.run == run) {
            path = r.path;
        }
    }
    if (report.busy) {
        return busy_text(path, report.holder_pid, report.holder_program, report.this_process);
    }
    if (report.header_failed) {
        // The file opened: what failed is the first write, its header.
        return report.reason.isEmpty() ? tr("Could not write to output file.")
                                       : tr("Could not write to output file: %1.").arg(report.reason);
    }
    return report.reason.isEmpty() ? tr("Could not open output file.")
                                   : tr("Could not open output file: %1.").arg(report.reason);
}

void logging_run::on_start_finished(std::uint64_t run, const start_report& report) {
    const QString failure = report.started ? QString() : start_failure_text(run, report);
    if (report.started) {
        SORVIK_LOG_INFO("logging run {}: the file took its header", run);
    } else {
        SORVIK_LOG_WARNING("logging run {}: did not start: {}", run, common::string::clip(failure.toStdString()));
    }
    if (!is_current(run)) {
        note_late_start(run, report, failure);
        return;
    }
    start_pending = false;
    if (!report.started) {
        end_failed_start(failure);
        return;
    }
    // Said once the file is open, not before an error that ends the start.
    emit message(tr("Logging started: %1").arg(current.path));
    if (current.existed) {
        emit message(tr("Warning: File already exists"));
    }
    hand_to_worker(report);
    emit started();
}

void logging_run::note_late_start(std::uint64_t run, const start_report& report, const QString& failure) {
    // Stopped before its start ended: its stop follows on its own thread.
    for (ended_run& r : ended_runs) {
        if (r.run != run) {
            continue;
        }
        if (report.started) {
            r.header_written = true;
            emit message(tr("The stopped run to %1 ended: its file took the header after Stop, and nothing more.")
                             .arg(r.path));
        } else {
            r.failure_said = true;
            emit message(tr("ERROR: %1").arg(failure));
        }
    }
}

void logging_run::hand_to_worker(const start_report& report) {
    const int digits = display_digits ? display_digits() : 6;
    QMetaObject::invokeMethod(worker, [w = worker, units = current.frozen_units, digits, decimal = current.decimal,
                                       policy = current.error_policy, columns = current.columns, l = logger.get(),
                                       created = report.created] {
        w->set_error_policy(policy);
        w->set_frozen_units(units);
        w->set_display_digits(digits);
        w->set_decimal_separator(decimal);
        w->set_run_start(created);
        w->set_logger(l);
        w->set_logger_channels(columns);
        w->release_held();
    });
}

void logging_run::end_failed_start(const QString& failure) {
    QMetaObject::invokeMethod(
        worker, [w = worker] { w->set_logger(nullptr); }, Qt::QueuedConnection);
    logger.reset();
    retire_run_thread(nullptr);
    if (!ended_runs.empty()) {
        ended_runs.back().failure_said = true;
    }
    emit message(tr("ERROR: %1").arg(failure));
    sleep->allow();
    emit start_failed(failure);
}

void logging_run::stop() {
    if (!running()) {
        return;
    }
    const bool header_written = !start_pending;
    const std::uint64_t run = run_serial;
    const QString target = current.path;
    emit ending();
    end();
    if (header_written) {
        // How many lines the file took is logged once the stop has written
        // the last of them, on the run's thread.
        SORVIK_LOG_INFO("logging run {}: Stop", run);
        emit message(tr("Logging stopped."));
    } else {
        // Nothing reached the file: a plain "stopped" would pass an empty
        // target for a log.
        SORVIK_LOG_WARNING("logging run {}: stopped before its file took any data: {} has not taken the header", run,
                           common::string::clip(target.toStdString()));
        emit message(tr("Logging stopped before the log file took any data: %1 has not taken its header, so "
                        "nothing was logged. A new run does not wait for it.")
                         .arg(target));
    }
    restore_sleep();
    emit stopped(header_written);
}

void logging_run::on_write_failed(std::uint64_t run, const QString& reason) {
    if (!is_current(run)) {
        return;
    }
    emit ending();
    const std::uint64_t lines = end();
    if (!ended_runs.empty()) {
        ended_runs.back().failure_said = true;
    }
    emit message(tr("ERROR: Could not write to the log file: %1. Logging stopped after %2 lines; "
                    "start a new run to go on.")
                     .arg(reason, QString::number(lines)));
    restore_sleep();
    emit failed(reason, lines);
}

std::uint64_t logging_run::end() {
    withdraw_logger();
    const std::uint64_t lines = logger->line_count();
    stop_logger(logger);
    retire_run_thread(logger);
    logger.reset();
    start_pending = false;
    return lines;
}

void logging_run::stop_logger(const std::shared_ptr<sorvik::logging::interval_logger>& l) {
    asio::post(*run_pool, [l] { l->stop(); });
}

// The worker must hold no pointer to a logger that is about to stop.
void logging_run::withdraw_logger() {
    QList<core::range_episodes::episode> open;
    QMetaObject::invokeMethod(
        worker,
        [w = worker, &open] {
            open = w->open_range_episodes();
            w->set_logger(nullptr);
        },
        Qt::BlockingQueuedConnection);
    emit ranges_open_at_end(open);
}

bool logging_run::withdraw_logger_before(const QDeadlineTimer& deadline) {
    auto done = std::make_shared<QSemaphore>(0);
    QMetaObject::invokeMethod(
        worker,
        [w = worker, done] {
            w->set_logger(nullptr);
            done->release();
        },
        Qt::QueuedConnection);
    core::shutdown::waiting_for waiting("log worker");
    return done->tryAcquire(1, static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0)));
}

void logging_run::retire_run_thread(const std::shared_ptr<sorvik::logging::interval_logger>& l) {
    if (!run_pool) {
        return;
    }
    ended_run r;
    r.run = run_serial;
    r.path = file();
    r.header_written = !start_pending;
    r.pool = std::move(run_pool);
    r.done = std::make_shared<QSemaphore>(0);
    // Behind the run's stop: it runs once that run's writing is over, which a
    // target that blocks may put off for ever. Only then are the lines the
    // file took all counted.
    asio::post(*r.pool, [done = r.done, run = r.run, l, target = replies] {
        std::uint64_t lines = 0;
        QString failure;
        if (l) {
            lines = l->line_count();
            const std::string error = l->error();
            failure = QString::fromStdString(error);
            if (l->failure_at_start() == sorvik::logging::start_failure::none) {
                SORVIK_LOG_INFO("logging run {}: stopped after {} lines{}", run, lines,
                                error.empty() ? std::string{} : ", its last write failed: " + error);
            }
        }
        done->release();
        reply(target, [run, lines, failure](logging_run& r) { r.on_run_thread_done(run, lines, failure); });
    });
    ended_runs.push_back(std::move(r));
}

void logging_run::on_run_thread_done(std::uint64_t run, std::uint64_t lines, const QString& failure) {
    for (auto it = ended_runs.begin(); it != ended_runs.end(); ++it) {
        if (it->run != run) {
            continue;
        }
        if (!failure.isEmpty() && !it->failure_said && it->header_written) {
            // Stop writes the lines still waiting: a write that fails then
            // is said too, and the status says it as a failure during a run does.
            emit message(tr("ERROR: Could not write the last lines to the log file at Stop: %1. %2 holds the "
                            "%3 lines of this run written before.")
                             .arg(failure, it->path, QString::number(lines)));
            if (!running() && run == run_serial) {
                emit last_lines_failed(failure, lines);
            }
        }
        it->pool->join();
        ended_runs.erase(it);
        return;
    }
}

bool logging_run::end_before(const QDeadlineTimer& deadline) {
    if (!logger) {
        return true;
    }
    const bool answered = withdraw_logger_before(deadline);
    if (!answered) {
        SORVIK_LOG_ERROR("logging panel: log worker thread did not finish within {} ms: it is left in place",
                         core::shutdown::wait_bound().count());
        core::shutdown::note_stalled("log worker");
        // The worker may still hand readings to this logger: it stays.
        (void)new std::shared_ptr<sorvik::logging::interval_logger>(logger);
    }
    stop_logger(logger);
    retire_run_thread(logger);
    logger.reset();
    start_pending = false;
    return answered;
}

bool logging_run::wait_for_ended(const QDeadlineTimer& deadline) {
    // Each ended run's thread shows by a mark behind its stop that its
    // writing (the lines still waiting, flush and close) is done.
    std::vector<ended_run> stuck;
    {
        core::shutdown::waiting_for waiting("log writer");
        for (auto it = ended_runs.begin(); it != ended_runs.end();) {
            if (it->done->tryAcquire(1, static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0)))) {
                it->done->release();
                ++it;
                continue;
            }
            stuck.push_back(std::move(*it));
            it = ended_runs.erase(it);
        }
    }
    if (stuck.empty()) {
        return true;
    }
    for (ended_run& r : stuck) {
        SORVIK_LOG_ERROR(
            "logging panel: log writer thread did not finish within {} ms: the writer of run {} to {}{} and what "
            "it uses are left in place",
            core::shutdown::wait_bound().count(), r.run, common::string::clip(r.path.toStdString()),
            r.header_written ? "" : " (its header was never written)");
        (void)r.pool.release();
    }
    if (!runs_let_go) {
        runs_let_go = true;
        core::shutdown::note_stalled("log writer");
    }
    return false;
}

void logging_run::join_ended() {
    // Left are the runs whose last work has run (their stop: flush and close).
    for (ended_run& r : ended_runs) {
        r.pool->join();
    }
}

void logging_run::let_go_ended() {
    // A running thread is never destroyed: the worker may still hand readings
    // to a run's thread.
    for (ended_run& r : ended_runs) {
        (void)r.pool.release();
    }
}

}  // namespace sorvik::view::ui
