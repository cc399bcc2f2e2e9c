#include <sorvik/view/core/math_worker.hpp>

#include <algorithm>
#include <mutex>
#include <utility>

#include <string.h>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>

#include <sorvik/common/log.hpp>
#include <sorvik/view/core/math_wire.hpp>
#include <sorvik/view/core/shutdown_wait.hpp>
#include <sorvik/view/core/worker_launcher.hpp>

namespace sorvik::view::core {

namespace {

std::mutex program_lock;
QString program_override;

// A killed worker is gone at once; this only reaps it.
constexpr int reap_bound_ms = 1000;

math_outcome parse_outcome(QByteArrayView kind, QByteArrayView value, QByteArrayView text) {
    math_outcome out;
    out.what = kind.isEmpty() ? math_outcome::kind::error : static_cast<math_outcome::kind>(kind[0]);
    out.value = math_wire::to_number(value);
    out.text = math_wire::unescape(text);
    if (out.what == math_outcome::kind::error) {
        out.message = out.text;
    }
    return out;
}

// Splits off up to max fields at spaces; the last keeps the rest of the line.
QList<QByteArrayView> split(QByteArrayView line, int max) {
    QList<QByteArrayView> out;
    qsizetype pos = 0;
    while (out.size() < max - 1) {
        const qsizetype space = line.indexOf(' ', pos);
        if (space < 0) {
            break;
        }
        out.append(line.sliced(pos, space - pos));
        pos = space + 1;
    }
    out.append(line.sliced(std::min(pos, line.size())));
    return out;
}

}  // namespace

void math_worker::set_program(const QString& path) {
    const std::lock_guard lock(program_lock);
    program_override = path;
}

QString math_worker::program() {
    {
        const std::lock_guard lock(program_lock);
        if (!program_override.isEmpty()) {
            return program_override;
        }
    }
#ifdef Q_OS_WIN
    const QString name = QStringLiteral("sorvik-view-math.exe");
#else
    const QString name = QStringLiteral("sorvik-view-math");
#endif
    return QDir(QCoreApplication::applicationDirPath()).filePath(name);
}

math_worker::math_worker(QObject* parent) : QObject(parent), launcher(new worker_launcher(this)) {
    start_timer.setSingleShot(true);
    connect(&start_timer, &QTimer::timeout, this, &math_worker::on_start_bound);
    reply_timer.setSingleShot(true);
    connect(&reply_timer, &QTimer::timeout, this, &math_worker::on_reply_timeout);
    silence_timer.setSingleShot(true);
    connect(&silence_timer, &QTimer::timeout, this, &math_worker::on_silence);
}

math_worker::~math_worker() {
    start_timer.stop();
    reply_timer.stop();
    silence_timer.stop();
    if (process != nullptr) {
        process->disconnect(this);
        process->kill();
        const auto left = static_cast<int>(std::min<qint64>(reap_bound_ms, shutdown::time_left().count()));
        (void)process->waitForFinished(std::max(left, 1));
        delete process;
        process = nullptr;
    }
}

void math_worker::set_limits(int limit_ms_, int idle_limit_ms_) {
    limit_ms = std::max(1, limit_ms_);
    idle_limit_ms = std::max(1, idle_limit_ms_);
    if (process != nullptr || launcher->launching()) {
        write("L " + QByteArray::number(limit_ms) + ' ' + QByteArray::number(idle_limit_ms) + '\n');
    }
}

// An evaluation ends at the idle limit on the clock at the latest, and the
// worker within the grace after that.
int math_worker::reply_bound() const { return idle_limit_ms + grace_ms + 2000; }

void math_worker::set_defs(std::vector<math_evaluator::definition> defs_) {
    defs = std::move(defs_);
    if (process != nullptr || launcher->launching()) {
        send_setup();
    }
}

QString math_worker::end_text(int exit_code, bool crashed) {
    if (!crashed) {
        return QStringLiteral("with exit code %1").arg(exit_code);
    }
#if defined(Q_OS_UNIX)
    // A process that did not exit was ended by a signal, which Qt gives as its code.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    if (const char* name = ::sigabbrev_np(exit_code)) {
        return QStringLiteral("by signal %1 (SIG%2)").arg(exit_code).arg(QString::fromLatin1(name));
    }
#endif
    return QStringLiteral("by signal %1").arg(exit_code);
#else
    return QStringLiteral("by a crash (code %1)").arg(exit_code);
#endif
}

qint64 math_worker::process_id() const { return process != nullptr ? process->processId() : 0; }

// A process is there, or on its way: what is written meanwhile waits for it.
bool math_worker::ensure_started() {
    if (process != nullptr || launcher->launching()) {
        return true;
    }
    // A program that cannot start is not tried again on every tick.
    if (since_start_failure.isValid() && since_start_failure.elapsed() < 2000) {
        return false;
    }
    ended_itself = false;
    results_left = 0;
    heard = false;
    pulse_index = -1;
    answered = 0;
    const QStringList arguments{
        QStringLiteral("--memory-limit-mb"), QString::number(memory_limit_mb),
        QStringLiteral("--grace-ms"),        QString::number(grace_ms),
        QStringLiteral("--parent-pid"),      QString::number(QCoreApplication::applicationPid())};
    (void)launcher->launch(program(), arguments,
                           [this](QProcess* started, QByteArray unwritten) { adopt(started, std::move(unwritten)); });
    start_timer.start(start_bound);
    send_setup();
    return true;
}

// The process, once its start has returned: running its program, or not
// (it could not start).
void math_worker::adopt(QProcess* started, QByteArray unwritten) {
    start_timer.stop();
    if (started->state() == QProcess::NotRunning) {
        SORVIK_LOG_ERROR("math_worker: {} could not start: {}", program().toStdString(),
                         started->errorString().toStdString());
        delete started;
        start_failed(failure::kind::cannot_start);
        return;
    }
    process = started;
    connect(process, &QProcess::readyReadStandardOutput, this, &math_worker::on_ready_read);
    connect(process, &QProcess::finished, this, &math_worker::on_finished);
    // A start whose failure is told only now (the process was handed over
    // still starting): it could not start, as if it had said so at once, not
    // a worker that says nothing until the reply bound.
    connect(process, &QProcess::errorOccurred, this, [this, started](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart || process != started) {
            return;
        }
        SORVIK_LOG_ERROR("math_worker: {} could not start: {}", program().toStdString(),
                         started->errorString().toStdString());
        drop_process();
        start_failed(failure::kind::cannot_start);
    });
    write(unwritten);
    if (out != nullptr_request) {
        sent();
    }
    // What it wrote before it was here.
    on_ready_read();
}

// Not running its program within the bound: held on its way. It is killed,
// and counted as a start that failed.
void math_worker::on_start_bound() {
    if (!launcher->launching()) {
        return;
    }
    SORVIK_LOG_ERROR("math_worker: {} did not start within {} ms: it is killed", program().toStdString(), start_bound);
    launcher->abandon();
    start_failed(failure::kind::slow_to_start);
}

// A start that failed is not tried again for a while: requests meanwhile
// fail as it did.
void math_worker::start_failed(failure::kind why) {
    since_start_failure.start();
    last_start_failure = why;
    if (out != nullptr_request) {
        fail({why, -1});
    }
}

void math_worker::write(const QByteArray& data) {
    if (process != nullptr) {
        process->write(data);
    } else {
        (void)launcher->send(data);
    }
}

// A request is out: the reply bound runs, and the silence bound once the
// worker has spoken.
void math_worker::sent() {
    if (process == nullptr) {
        return;  // the timers start when the process is there
    }
    reply_timer.start(reply_bound());
    if (heard) {
        silence_timer.start(silence_ms);
    }
}

void math_worker::send_setup() {
    QByteArray text = "L " + QByteArray::number(limit_ms) + ' ' + QByteArray::number(idle_limit_ms) + '\n';
    text += "D " + QByteArray::number(static_cast<qulonglong>(defs.size())) + '\n';
    for (const auto& d : defs) {
        text += QByteArray::number(d.inputs) + ' ' + math_wire::escape(d.source) + '\n';
    }
    write(text);
}

bool math_worker::evaluate(const std::vector<request>& batch) {
    if (busy()) {
        return false;
    }
    if (!ensure_started()) {
        fail({last_start_failure, -1});
        return false;
    }
    QByteArray text =
        "E " + QByteArray::number(++seq) + ' ' + QByteArray::number(static_cast<qulonglong>(batch.size())) + '\n';
    for (const auto& r : batch) {
        text += QByteArray::number(r.index);
        for (const double v : r.inputs) {
            text += ' ' + math_wire::number(v);
        }
        text += '\n';
    }
    out = 'E';
    results.clear();
    results_left = -1;
    results_asked = static_cast<int>(batch.size());
    write(text);
    sent();
    return true;
}

bool math_worker::check(const QString& script) {
    if (out == 'E' || static_cast<int>(checks_out.size()) >= max_checks_out) {
        return false;
    }
    if (!ensure_started()) {
        fail({last_start_failure, -1});
        return false;
    }
    const bool first = checks_out.empty();
    out = 'C';
    checks_out.push_back(++seq);
    write("C " + QByteArray::number(seq) + ' ' + math_wire::escape(script) + '\n');
    // The bounds run for the check the worker works on: the first one out.
    if (first) {
        sent();
    }
    return true;
}

void math_worker::stop() {
    checks_out.clear();
    start_timer.stop();
    reply_timer.stop();
    silence_timer.stop();
    out = nullptr_request;
    drop_process();
}

// Takes what the worker wrote line by line, never more than a line's bound
// past the last newline: a line longer than that is refused unread.
void math_worker::on_ready_read() {
    QProcess* const reading = process;
    bool got = false;
    while (reading == process && process != nullptr) {
        if (!process->canReadLine()) {
            if (process->bytesAvailable() >= math_wire::max_line) {
                refuse("a line longer than the bound");
            }
            break;
        }
        QByteArray line = process->readLine(math_wire::max_line + 1);
        if (!line.endsWith('\n')) {
            refuse("a line longer than the bound");
            break;
        }
        got = true;
        while (!line.isEmpty() && (line.back() == '\n' || line.back() == '\r')) {
            line.chop(1);
        }
        take_line(std::move(line));
    }
    if (got && reading == process) {
        ++heard_count;
        heard = true;
        if (out != nullptr_request) {
            silence_timer.start(silence_ms);
        }
    }
}

void math_worker::take_line(QByteArray line) {
    if (results_left > 0) {
        const auto f = split(line, 4);
        results.push_back(parse_outcome(f.value(0), f.value(1), f.value(3)));
        results.back().cost_us = std::max<qlonglong>(0, f.value(2).toLongLong());
        if (--results_left == 0 && out == 'E') {
            out = nullptr_request;
            ++answered;
            reply_timer.stop();
            silence_timer.stop();
            auto done = std::move(results);
            results.clear();
            if (on_batch) {
                on_batch(std::move(done));
            }
        }
        return;
    }
    if (line == "A" || line.startsWith("A ")) {
        bool ok = false;
        const int index = QByteArrayView(line).sliced(std::min<qsizetype>(2, line.size())).toInt(&ok);
        pulse_index = ok ? index : -1;
    } else if (line.startsWith("R ")) {
        const auto f = split(QByteArrayView(line).sliced(2), 2);
        if (out != 'E' || f.value(0).toULongLong() != seq || f.value(1).toInt() != results_asked) {
            refuse("a batch reply that does not fit the request");
            return;
        }
        results_left = results_asked;
        results.clear();
        if (results_left == 0) {
            out = nullptr_request;
            ++answered;
            reply_timer.stop();
            silence_timer.stop();
            if (on_batch) {
                on_batch({});
            }
        }
    } else if (line.startsWith("K ")) {
        const auto f = split(QByteArrayView(line).sliced(2), 3);
        if (out != 'C' || f.value(0).toULongLong() != checks_out.front()) {
            refuse("a check's reply that does not fit the request");
            return;
        }
        checks_out.pop_front();
        ++answered;
        if (checks_out.empty()) {
            out = nullptr_request;
            reply_timer.stop();
            silence_timer.stop();
        } else {
            // The worker begins the next one now.
            sent();
        }
        math_outcome result = parse_outcome(f.value(1), QByteArrayView("0"), f.value(2));
        result.message = result.text;
        if (on_check) {
            on_check(result);
        }
    } else if (line.startsWith("X ")) {
        // Its last word: it ends itself (memory, a cut evaluation that did
        // not return), or a fault ends it (crash).
        const auto f = split(QByteArrayView(line).sliced(2), 3);
        ended_itself = true;
        const QByteArrayView why = f.value(0);
        last_word.why = why == QByteArrayView("memory")  ? failure::kind::memory
                        : why == QByteArrayView("crash") ? failure::kind::died
                                                         : failure::kind::slow;
        last_word.index = f.value(1).toInt();
        last_word.faulted = last_word.why == failure::kind::died;
        SORVIK_LOG_WARNING("math_worker: the worker's last word: {} (definition {}, {} bytes held)",
                           why.toByteArray().left(16).toStdString(), last_word.index,
                           f.value(2).toByteArray().left(24).toStdString());
    } else if (!line.isEmpty()) {
        SORVIK_LOG_WARNING("math_worker: unexpected line from the worker: \"{}\"", line.left(200).toStdString());
    }
}

// A reply the program cannot take: the worker goes, and the request fails.
void math_worker::refuse(const char* what) {
    if (!refused_before) {
        SORVIK_LOG_WARNING("math_worker: the worker sent {} ({} bytes): it is killed", what, math_wire::max_line);
        refused_before = true;
    } else {
        SORVIK_LOG_DEBUG("math_worker: the worker sent {} again: it is killed", what);
    }
    drop_process();
    if (out != nullptr_request) {
        fail({failure::kind::bad_reply, -1});
    }
}

void math_worker::on_finished() {
    if (process == nullptr) {
        return;
    }
    on_ready_read();  // its last word, when it had one
    if (process == nullptr) {
        return;
    }
    failure f = ended_itself ? last_word : failure{failure::kind::died, -1};
    const bool by_signal = process->exitStatus() == QProcess::CrashExit;
    f.signal = by_signal ? process->exitCode() : 0;
    f.fresh = answered == 0;
    if (f.why == failure::kind::died) {
        SORVIK_LOG_WARNING("math_worker: the worker ended {} (definition {})",
                           end_text(process->exitCode(), by_signal).toStdString(), f.index);
    }
    drop_process();
    if (out != nullptr_request) {
        fail(f);
    } else if (on_ended) {
        on_ended();
    }
}

void math_worker::on_reply_timeout() {
    SORVIK_LOG_WARNING("math_worker: no answer within {} ms: the worker is killed", reply_bound());
    const int index = out == 'E' ? pulse_index : -1;
    drop_process();
    fail({failure::kind::no_answer, index});
}

void math_worker::on_silence() {
    if (process == nullptr || out == nullptr_request) {
        return;
    }
    // This thread may itself have been kept waiting: what the worker wrote
    // meanwhile counts before it is judged.
    const std::uint64_t before = heard_count;
    (void)process->waitForReadyRead(0);
    if (process == nullptr || out == nullptr_request || heard_count != before) {
        return;
    }
    SORVIK_LOG_WARNING("math_worker: the worker has said nothing for {} ms: it is killed", silence_ms);
    drop_process();
    fail({failure::kind::stopped_answering, -1});
}

void math_worker::fail(failure f) {
    out = nullptr_request;
    checks_out.clear();
    reply_timer.stop();
    silence_timer.stop();
    results.clear();
    results_left = 0;
    if (on_failure) {
        on_failure(f);
    }
}

void math_worker::drop_process() {
    start_timer.stop();
    launcher->abandon();
    if (process == nullptr) {
        return;
    }
    QProcess* gone = process;
    process = nullptr;
    gone->disconnect(this);
    if (gone->state() != QProcess::NotRunning) {
        gone->kill();
        const auto left = static_cast<int>(std::min<qint64>(reap_bound_ms, shutdown::time_left().count()));
        (void)gone->waitForFinished(std::max(left, 1));
    }
    gone->deleteLater();
}

}  // namespace sorvik::view::core
