// Process-level start-up tests: the real program with private folders, against
// the loopback test service or no service at all. Every run keeps UDP
// discovery off, or runs in a network namespace of its own.

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <sorvik/test_support/time_scale.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_service.hpp"

namespace {

using sorvik::view::testing::test_service;

// Generous: CI may run on two loaded cores.
// Stretched by the tests' time scale (sanitizer builds, SORVIK_TEST_TIME_SCALE).
const int wait_bound_ms = sorvik::test_support::scaled_ms(60000);

class program_run {
public:
    program_run() {
        EXPECT_TRUE(dir.isValid());
        appdata = dir.filePath("appdata");
        QDir().mkpath(appdata + "/Sorvik");
        QDir().mkpath(dir.filePath("xdg"));
        QDir().mkpath(dir.filePath("home"));
    }
    ~program_run() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10000);
        }
    }

    QString config_path() const { return appdata + "/Sorvik/sorvik-view-config.json"; }
    // Named after the executable.
    QString log_path() const { return appdata + "/Sorvik/" + QFileInfo(binary).completeBaseName() + "-log.log"; }

    // A configuration with UDP discovery off, a port and a probe bound;
    // padding_entries numbers under a key of its own make a file of
    // megabytes that takes a while to load.
    void write_config(quint16 port, int probe_timeout_ms, const QJsonObject& extra_direct = {},
                      int padding_entries = 0) {
        QJsonObject service{{"vareknet", QJsonObject{{"enable_udp_scan", false}}}};
        for (auto it = extra_direct.begin(); it != extra_direct.end(); ++it) {
            service.insert(it.key(), it.value());
        }
        const QJsonObject doc{
            {"connection", QJsonObject{{"port", port}, {"probe_timeout", probe_timeout_ms}}},
            {"direct", QJsonObject{{"service", service}}},
        };
        QFile f(config_path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        QByteArray text = QJsonDocument(doc).toJson(QJsonDocument::Compact);
        if (padding_entries > 0) {
            text.chop(1);
            text += ",\"padding\":[";
            const QByteArray entry = "1234567,";
            text.reserve(text.size() + entry.size() * padding_entries + 4);
            for (int i = 0; i < padding_entries; ++i) {
                text += entry;
            }
            text.chop(1);
            text += "]}";
        }
        ASSERT_EQ(f.write(text), text.size());
    }

    void start(const QStringList& wrapper = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (thread_wait_ms > 0) {
            env.insert("SORVIK_VIEW_THREAD_WAIT_MS", QString::number(thread_wait_ms));
        } else {
            env.remove("SORVIK_VIEW_THREAD_WAIT_MS");
        }
        env.insert("APPDATA", appdata);
        env.insert("XDG_CONFIG_HOME", dir.filePath("xdg"));
        env.insert("XDG_DATA_HOME", dir.filePath("xdg"));
        env.insert("HOME", dir.filePath("home"));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.remove("PROGRAMDATA");
        for (auto it = extra_env.begin(); it != extra_env.end(); ++it) {
            env.insert(it.key(), it.value());
        }
        for (const QString& name : removed_env) {
            env.remove(name);
        }
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setChildProcessModifier(child_setup);
        if (wrapper.isEmpty()) {
            process.start(binary, {});
        } else {
            QStringList args = wrapper.mid(1);
            args << binary;
            process.start(wrapper.first(), args);
        }
        ASSERT_TRUE(process.waitForStarted(wait_bound_ms));
    }

    QString log() const {
        QFile f(log_path());
        if (!f.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QString::fromUtf8(f.readAll());
    }

    // Runs the event loop (the in-process test service needs it) until the
    // log holds text, or the bound passes.
    bool wait_for_log(const QString& text) {
        return wait_for([&] { return log().contains(text); });
    }

    // Same, for any condition about the running program.
    bool wait_for(const std::function<bool()>& done) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < wait_bound_ms) {
            if (done()) {
                return true;
            }
            if (process.state() == QProcess::NotRunning) {
                return done();
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            QThread::msleep(20);
        }
        return false;
    }

    void signal(int number) { ::kill(static_cast<pid_t>(process.processId()), number); }

    // A command line for the test build of the program (its driver).
    void send(const QString& command) {
        process.write((command + QLatin1Char('\n')).toUtf8());
        process.waitForBytesWritten(wait_bound_ms);
    }

    // The exit code after a normal exit, -1 otherwise or when it does not come.
    int exit_code() {
        if (!wait_for_exit() || process.exitStatus() != QProcess::NormalExit) {
            return -1;
        }
        return process.exitCode();
    }

    // The settings store of the run (Qt's settings file under XDG_CONFIG_HOME).
    QString settings_path() const { return dir.filePath("xdg/Sorvik technologies inc./SorvikView.conf"); }

    // The state, not waitForFinished's answer: once processEvents has seen the
    // exit, waitForFinished answers false ("already finished").
    bool wait_for_exit() {
        QElapsedTimer t;
        t.start();
        while (process.state() != QProcess::NotRunning) {
            if (t.elapsed() >= wait_bound_ms) {
                return false;
            }
            process.waitForFinished(50);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        return true;
    }

    // SIGTERM, then the exit code (-1 when it did not exit normally).
    int terminate() {
        signal(SIGTERM);
        return exit_code();
    }

    QTemporaryDir dir;
    QString appdata;
    QProcess process;
    // The program's bound on each shut-down wait (0: its default).
    int thread_wait_ms = 0;
    // The executable: the program itself, or its test build that takes commands.
    QString binary = QStringLiteral(SORVIK_VIEW_BINARY);
    QMap<QString, QString> extra_env;
    QStringList removed_env;
    // Runs in the child before the program starts (its channels are set up).
    std::function<void()> child_setup;
};

// A loopback peer that accepts connections and never answers.
class silent_listener {
public:
    silent_listener() {
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                held.push_back(socket);
            }
        });
    }
    quint16 port() const { return server.serverPort(); }
    bool accepted() const { return !held.empty(); }

    QTcpServer server;
    std::vector<QTcpSocket*> held;  // children of the server
};

// A port on 127.0.0.1 that nobody listens on.
quint16 unused_port() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

// Lines of the log holding each text, in order of the texts; -1 when missing.
std::vector<int> positions(const QString& log, const QStringList& texts) {
    std::vector<int> out;
    for (const auto& text : texts) {
        out.push_back(static_cast<int>(log.indexOf(text)));
    }
    return out;
}

TEST(startup, no_service_means_direct_mode) {
    program_run run;
    const quint16 port = unused_port();
    run.write_config(port, 2000);
    run.start();
    EXPECT_TRUE(run.wait_for_log(
        QStringLiteral("harness: no sorvik-service running at 127.0.0.1:%1 - direct device mode").arg(port)));
    EXPECT_TRUE(run.wait_for_log("harness run finished"));
    EXPECT_EQ(run.terminate(), 0);
}

// Texts of the configuration reach the log quoted, as key names are: a 1 MiB
// service name, service address (no address at all, so the probe fails at
// once without a lookup) and clients file name give no line over a few KiB.
TEST(startup, huge_configuration_texts_give_bounded_log_lines) {
    program_run run;
    const QString huge(1 << 20, QLatin1Char('x'));
    const QJsonObject doc{
        {"connection", QJsonObject{{"name", "N" + huge}, {"url", "127.0.0.1 " + huge}, {"probe_timeout", 2000}}},
        {"direct",
         QJsonObject{
             {"service", QJsonObject{{"vareknet", QJsonObject{{"enable_udp_scan", false},
                                                              {"clients", QJsonObject{{"file", "F" + huge}}}}}}}}},
    };
    QFile f(run.config_path());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    const QByteArray text = QJsonDocument(doc).toJson(QJsonDocument::Compact);
    ASSERT_EQ(f.write(text), text.size());
    f.close();
    run.start();
    EXPECT_TRUE(run.wait_for_log("harness: no sorvik-service running at 127.0.0.1 xxx"));
    EXPECT_TRUE(run.wait_for_log("using vareknet clients file("));
    EXPECT_TRUE(run.wait_for_log("harness run finished"));
    EXPECT_EQ(run.terminate(), 0);
    // Two quoted texts of at most 4 KiB each, and the line's own words.
    constexpr int bound = 3 * 4096;
    const QStringList lines = run.log().split(QLatin1Char('\n'));
    int longest = 0;
    for (const auto& line : lines) {
        longest = std::max(longest, static_cast<int>(line.toUtf8().size()));
        EXPECT_LT(line.toUtf8().size(), bound) << line.left(200).toStdString();
    }
    EXPECT_GT(longest, 4096);  // the texts are there, cut
    EXPECT_TRUE(run.log().contains("loaded config: service(name=Nxxx"));
}

// An information page of a megabyte is not read whole: one warning, and the
// program runs the sensor stack itself.
TEST(startup, a_service_information_page_longer_than_the_bound_is_not_read) {
    test_service service;
    service.set_info_response(200, QByteArray(1 << 20, ' ') + "{\"version\": {\"major\": 3, \"minor\": 8}}");
    ASSERT_TRUE(service.listen());
    program_run run;
    run.write_config(service.port(), 10000);
    run.start();
    EXPECT_TRUE(run.wait_for_log(
        QStringLiteral("harness: the service information at 127.0.0.1:%1 is longer than 65536 bytes: not read")
            .arg(service.port())));
    EXPECT_TRUE(run.wait_for_log(
        QStringLiteral("harness: no sorvik-service running at 127.0.0.1:%1 - direct device mode").arg(service.port())));
    EXPECT_TRUE(run.wait_for_log("harness run finished"));
    EXPECT_FALSE(run.log().contains("service mode"));
    EXPECT_EQ(run.terminate(), 0);
}

TEST(startup, service_versions_choose_the_mode) {
    struct row {
        int major, minor, patch;
        bool silent;
        const char* expected;
        bool service_mode;
    };
    const row rows[] = {
        {3, 7, 9, false, "harness: sorvik-service version 3.7.9 is too low, requires 3.8.0 and up - direct device mode",
         false},
        {3, 8, 0, false, "harness: sorvik-service available at 127.0.0.1:%1 - service mode", true},
        {3, 8, 0, true, "harness: failed to open WebSocket at 127.0.0.1:%1 - direct device mode", false},
    };
    for (const auto& r : rows) {
        test_service service;
        service.set_version(r.major, r.minor, r.patch);
        service.set_silent(r.silent);
        ASSERT_TRUE(service.listen());
        program_run run;
        // The silent case waits out the whole probe bound; the bound is wide
        // enough that the information request is answered within it on a
        // loaded machine.
        run.write_config(service.port(), r.silent ? 3000 : 10000);
        run.start();
        const QString expected = QString::fromLatin1(r.expected).contains("%1")
                                     ? QString::fromLatin1(r.expected).arg(service.port())
                                     : QString::fromLatin1(r.expected);
        EXPECT_TRUE(run.wait_for_log(expected)) << r.expected;
        EXPECT_TRUE(run.wait_for_log("harness run finished"));
        if (r.service_mode) {
            EXPECT_TRUE(run.wait_for_log("harness run finished"));
        } else {
            EXPECT_FALSE(run.log().contains("service mode")) << r.expected;
        }
        EXPECT_EQ(run.terminate(), 0) << r.expected;
    }
}

TEST(startup, sigterm_shuts_down_in_order_with_exit_code_zero) {
    program_run run;
    run.write_config(unused_port(), 2000, QJsonObject{{"sim", QJsonObject{{"enable", true}}}});
    run.start();
    ASSERT_TRUE(run.wait_for_log("added device(SIM0001)"));
    EXPECT_EQ(run.terminate(), 0);
    const QString log = run.log();
    // The signal thread's last line races with the main thread's shut-down:
    // it only follows the signal's first line.
    const auto signal_lines = positions(log, {"SIGTERM signal caught", "signal handling done"});
    EXPECT_LT(signal_lines[0], signal_lines[1]);
    const QStringList order = {"SIGTERM signal caught",
                               "on about to quit: started",
                               "on about to quit: stopping poller and math threads",
                               "sim manager: stopped",
                               "on about to quit: closing the main window",
                               "on about to quit: stopping settings writer",
                               "on about to quit: gracefully finished",
                               "application gracefully exited"};
    const auto at = positions(log, order);
    for (std::size_t i = 0; i < at.size(); ++i) {
        EXPECT_GE(at[i], 0) << order.at(static_cast<int>(i)).toStdString();
        if (i > 0) {
            EXPECT_LT(at[i - 1], at[i]) << order.at(static_cast<int>(i)).toStdString();
        }
    }
}

// Long enough that only a stop request ends the probe of a silent peer.
constexpr int held_probe_ms = 600000;
// About 16 MB of configuration, just under the 16 MiB a file read whole may
// have: it takes a while to read.
constexpr int big_padding = 2000000;

TEST(stop_signal, at_any_moment_stops_cleanly_with_exit_code_zero) {
    // What the service probe talks to.
    enum class peer_kind {
        none,            // nobody listens: the probe ends at once
        silent,          // accepts and never answers: the probe waits out its bound
        silent_service,  // answers its version, then stays silent on the WebSocket
    };
    struct moment {
        const char* name;
        peer_kind peer;
        int padding;
        // When to send the signal.
        std::function<bool(program_run&, const silent_listener&, const test_service&)> ready;
        // A log text that shows the moment was the one meant (empty: none).
        const char* seen;
        bool window_shown;
    };
    const char* const abandoned =
        "harness: stop requested: service probe at 127.0.0.1:%1 abandoned - direct device mode";
    const moment moments[] = {
        {"before the probe (as soon as the log exists)", peer_kind::silent, 0,
         [](program_run& run, const silent_listener&, const test_service&) { return !run.log().isEmpty(); }, "", false},
        {"during a probe held by a silent loopback peer", peer_kind::silent, 0,
         [](program_run&, const silent_listener& peer, const test_service&) { return peer.accepted(); }, abandoned,
         false},
        {"during the WebSocket part of the probe", peer_kind::silent_service, 0,
         [](program_run&, const silent_listener&, const test_service& service) { return service.client_count() > 0; },
         abandoned, false},
        {"while a configuration file of 16 MB loads", peer_kind::silent, big_padding,
         [](program_run& run, const silent_listener&, const test_service&) {
             return run.log().contains("default config: ");
         },
         "stop requested during start-up: the window is not built", false},
        {"after the window shows", peer_kind::none, 0,
         [](program_run& run, const silent_listener&, const test_service&) {
             return run.log().contains("harness run finished");
         },
         "", true},
    };
    for (const auto& m : moments) {
        SCOPED_TRACE(m.name);
        silent_listener listener;
        test_service service;
        service.set_silent(true);
        ASSERT_TRUE(service.listen());
        const quint16 port = m.peer == peer_kind::silent           ? listener.port()
                             : m.peer == peer_kind::silent_service ? service.port()
                                                                   : unused_port();
        program_run run;
        // A loaded machine may take longer than the default bound to read the
        // large file, and a stop the main thread has not taken up within the
        // bound ends with code 1: this test is about the clean stop.
        run.thread_wait_ms = held_probe_ms;
        run.write_config(port, m.peer == peer_kind::none ? 2000 : held_probe_ms, {}, m.padding);
        run.start();
        ASSERT_TRUE(run.wait_for([&] { return m.ready(run, listener, service); }));
        QElapsedTimer stop_time;
        stop_time.start();
        EXPECT_EQ(run.terminate(), 0);
        std::cout << "[ moment ] " << m.name << ": exit " << stop_time.elapsed() << " ms after the signal\n";
        const QString log = run.log();
        EXPECT_TRUE(log.contains("SIGTERM signal caught"));
        EXPECT_TRUE(log.contains("application gracefully exited"));
        EXPECT_EQ(log.contains("harness run finished"), m.window_shown);
        if (QString(m.seen).contains("%1")) {
            EXPECT_TRUE(log.contains(QString(m.seen).arg(port))) << m.seen;
        } else if (*m.seen != 0) {
            EXPECT_TRUE(log.contains(m.seen)) << m.seen;
        }
        if (m.padding > 0) {
            // The signal came while the file was read, and was acted on after.
            const auto at = positions(log, {"SIGTERM signal caught", "loaded config file: "});
            EXPECT_GE(at[0], 0);
            EXPECT_LT(at[0], at[1]);
        }
        // Where the window was built, it was taken down in the usual order.
        if (log.contains("on about to quit: started")) {
            const QStringList order = {"on about to quit: started",
                                       "on about to quit: stopping poller and math threads",
                                       "on about to quit: closing the main window",
                                       "on about to quit: stopping settings writer",
                                       "on about to quit: gracefully finished",
                                       "application gracefully exited"};
            const auto at = positions(log, order);
            for (std::size_t i = 1; i < at.size(); ++i) {
                EXPECT_LT(at[i - 1], at[i]) << order.at(static_cast<int>(i)).toStdString();
            }
        }
    }
}

// The second of two signals while the stop is under way ends the program at
// once with exit code 1 and a line that names what the stop waited for. The
// main thread is kept busy, so the stop cannot end before the second signal.
TEST(stop_signal, a_second_signal_during_the_stop_ends_at_once_with_code_one) {
    program_run run;
    run.binary = QStringLiteral(SORVIK_VIEW_DRIVER_BINARY);
    run.thread_wait_ms = held_probe_ms;
    run.write_config(unused_port(), 2000);
    run.start();
    ASSERT_TRUE(run.wait_for_log("driver: ready"));
    run.send("busy");
    ASSERT_TRUE(run.wait_for_log("driver: the main thread is busy"));
    run.signal(SIGTERM);
    ASSERT_TRUE(run.wait_for_log("SIGTERM signal caught"));
    run.signal(SIGTERM);
    EXPECT_EQ(run.exit_code(), 1);
    const QString log = run.log();
    EXPECT_TRUE(
        log.contains("second stop signal while the stop is under way, waiting for the main thread: ending at "
                     "once with exit code 1"));
    EXPECT_FALSE(log.contains("application gracefully exited"));
    EXPECT_FALSE(log.contains("on about to quit: started"));
}

// The settings writer stalls in its store while another program holds the
// store's lock file.
class stalled_settings {
public:
    explicit stalled_settings(const program_run& run) : lock(run.settings_path() + ".lock") {
        QDir().mkpath(QFileInfo(run.settings_path()).absolutePath());
        lock.setStaleLockTime(0);
        EXPECT_TRUE(lock.tryLock(0));
    }
    QLockFile lock;
};

TEST(stop_signal, a_thread_stalled_past_the_bound_ends_with_code_one) {
    program_run run;
    // Long enough for the threads that are not held to stop on a busy machine.
    const int bound_ms = sorvik::test_support::scaled_ms(2000);
    run.thread_wait_ms = bound_ms;
    stalled_settings stall(run);
    run.write_config(unused_port(), 2000);
    run.start();
    ASSERT_TRUE(run.wait_for_log("harness run finished"));
    EXPECT_EQ(run.terminate(), 1);
    const QString log = run.log();
    EXPECT_TRUE(
        log.contains(QStringLiteral("harness: settings thread did not stop its writer within %1 ms: the writer is "
                                    "left in place")
                         .arg(bound_ms)));
    EXPECT_TRUE(log.contains("on about to quit: finished without the settings thread(s), which did not stop"));
    EXPECT_TRUE(log.contains("application exited with error: a thread did not stop: ending at once with exit code 1"));
    EXPECT_FALSE(log.contains("application gracefully exited"));
    // The threads that did stop were taken down as usual.
    EXPECT_TRUE(log.contains("on about to quit: closing the main window"));
}

TEST(stop_signal, a_second_signal_ends_a_stop_held_by_a_stalled_thread) {
    program_run run;
    run.thread_wait_ms = held_probe_ms;
    stalled_settings stall(run);
    run.write_config(unused_port(), 2000);
    run.start();
    ASSERT_TRUE(run.wait_for_log("harness run finished"));
    run.signal(SIGTERM);
    ASSERT_TRUE(run.wait_for_log("on about to quit: stopping settings writer"));
    run.signal(SIGTERM);
    EXPECT_EQ(run.exit_code(), 1);
    const QString log = run.log();
    EXPECT_TRUE(
        log.contains("second stop signal while the stop is under way, waiting for the settings thread: ending "
                     "at once with exit code 1"));
    EXPECT_FALSE(log.contains("did not stop its writer"));
    EXPECT_FALSE(log.contains("application gracefully exited"));
}

// ---- Every wait of the stop is bounded ----------------------------------------------

// A FIFO in the run's folder.
QString make_fifo(const program_run& run, const char* name) {
    const QString path = run.dir.filePath(QString::fromLatin1(name));
    EXPECT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0) << std::strerror(errno);
    return path;
}

// An open file descriptor, closed when it goes.
struct descriptor {
    explicit descriptor(int fd_) : fd(fd_) {}
    ~descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    int fd;
};

// Some thread of the process sits in write(2) on the file at path.
bool writing_to(qint64 pid, const QString& path) {
    const QString target = QFileInfo(path).canonicalFilePath();
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(tasks.filePath(task + QStringLiteral("/syscall")));
        if (!f.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QList<QByteArray> fields = f.readAll().trimmed().split(' ');
        if (fields.size() < 2 || fields.at(0) != "1") {
            continue;
        }
        bool ok = false;
        const qulonglong fd = fields.at(1).toULongLong(&ok, 0);
        if (ok && QFileInfo(QStringLiteral("/proc/%1/fd/%2").arg(pid).arg(fd)).symLinkTarget() == target) {
            return true;
        }
    }
    return false;
}

// The program's bound on each wait in these runs, and what else a stop may
// take on a loaded machine. The bound is on the tests' time scale as well: it
// is also the time the main thread has to take up a stop, and a sanitizer
// build on a busy machine can need more than a second for that, which ends
// the run by another way than the one a test looks at.
const int stop_bound_ms = sorvik::test_support::scaled_ms(1000);
const int stop_margin_ms = sorvik::test_support::scaled_ms(20000);

// What the program logs of a thread that a stop left after the bound.
std::string not_finished_within_the_bound(const std::string& thread) {
    return thread + " did not finish within " + std::to_string(stop_bound_ms) + " ms";
}

// What every stop that ran out of its bound shows: exit code 1 soon after the
// bound, the thread named, and no "gracefully".
// Asks the program to stop through its window (a driver command) or with SIGTERM;
// the returned timer runs from the request.
QElapsedTimer request_stop(program_run& run, bool by_window, const QString& command) {
    QElapsedTimer since;
    since.start();
    if (by_window) {
        run.send(command);
    } else {
        run.signal(SIGTERM);
    }
    return since;
}

void expect_ended_within_the_bound(program_run& run, const QElapsedTimer& since, const std::string& named) {
    EXPECT_EQ(run.exit_code(), 1);
    EXPECT_LT(since.elapsed(), stop_bound_ms + stop_margin_ms);
    const QString log = run.log();
    EXPECT_TRUE(log.contains(QString::fromStdString(named))) << named;
    EXPECT_TRUE(log.contains("application exited with error: a thread did not stop: ending at once with exit code 1"));
    EXPECT_FALSE(log.contains("application gracefully exited"));
}

// Logging to a pipe that nobody reads: its writer blocks. Closing the window
// and a stop signal both end the program within the bound.
TEST(stop_bound, a_log_whose_writes_block_does_not_hold_the_stop) {
    if (!QFile(QStringLiteral("/proc/self/syscall")).open(QIODevice::ReadOnly)) {
        GTEST_SKIP() << "no /proc/<pid>/syscall here to see the blocked write";
    }
    for (const bool by_window : {true, false}) {
        SCOPED_TRACE(by_window ? "window closed" : "SIGTERM");
        program_run run;
        run.binary = QStringLiteral(SORVIK_VIEW_DRIVER_BINARY);
        run.thread_wait_ms = stop_bound_ms;
        run.write_config(unused_port(), 2000, QJsonObject{{"sim", QJsonObject{{"enable", true}}}});
        const QString fifo = make_fifo(run, "log.csv");
        // A reader that never reads, so that the program's open does not wait.
        const descriptor reader(::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK));
        ASSERT_GE(reader.fd, 0);
        run.start();
        ASSERT_TRUE(run.wait_for_log("driver: ready"));
        run.send("log " + fifo);
        ASSERT_TRUE(run.wait_for_log("driver: logging started"));
        // The pipe is filled up: the next line's write blocks.
        const descriptor filler(::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK));
        ASSERT_GE(filler.fd, 0);
        const std::string chunk(4096, '#');
        while (::write(filler.fd, chunk.data(), chunk.size()) > 0) {}
        ASSERT_TRUE(run.wait_for([&] { return writing_to(run.process.processId(), fifo); }));

        const QElapsedTimer since = request_stop(run, by_window, QStringLiteral("close"));
        expect_ended_within_the_bound(run, since, not_finished_within_the_bound("logging panel: log writer thread"));
        const QString log = run.log();
        EXPECT_TRUE(log.contains("on about to quit: finished without the log writer thread(s), which did not stop"));
        EXPECT_EQ(log.contains("driver: closing the window"), by_window);
    }
}

// Logging to a pipe that is full as logging starts: the header waits off the
// window's thread, so the window takes the next command, and closing it or a
// stop signal ends the program within the bound.
TEST(stop_bound, a_log_target_full_at_start_does_not_hold_the_window) {
    if (!QFile(QStringLiteral("/proc/self/syscall")).open(QIODevice::ReadOnly)) {
        GTEST_SKIP() << "no /proc/<pid>/syscall here to see the blocked write";
    }
    for (const bool by_window : {true, false}) {
        SCOPED_TRACE(by_window ? "window closed" : "SIGTERM");
        program_run run;
        run.binary = QStringLiteral(SORVIK_VIEW_DRIVER_BINARY);
        run.thread_wait_ms = stop_bound_ms;
        run.write_config(unused_port(), 2000, QJsonObject{{"sim", QJsonObject{{"enable", true}}}});
        const QString fifo = make_fifo(run, "log.csv");
        // A reader that never reads, and the pipe filled up before the log starts.
        const descriptor reader(::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK));
        ASSERT_GE(reader.fd, 0);
        const descriptor filler(::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK));
        ASSERT_GE(filler.fd, 0);
        const std::string chunk(4096, '#');
        while (::write(filler.fd, chunk.data(), chunk.size()) > 0) {}
        run.start();
        ASSERT_TRUE(run.wait_for_log("driver: ready"));
        run.send("log " + fifo);
        ASSERT_TRUE(run.wait_for_log("driver: logging started")) << "the window is held by the header's write";
        ASSERT_TRUE(run.wait_for([&] { return writing_to(run.process.processId(), fifo); }));

        const QElapsedTimer since = request_stop(run, by_window, QStringLiteral("close"));
        expect_ended_within_the_bound(run, since, not_finished_within_the_bound("logging panel: log writer thread"));
        EXPECT_EQ(run.log().contains("driver: closing the window"), by_window);
    }
}

// A graph image saved to a pipe that nobody opens for reading.
TEST(stop_bound, a_graph_image_save_that_blocks_does_not_hold_the_stop) {
    program_run run;
    run.binary = QStringLiteral(SORVIK_VIEW_DRIVER_BINARY);
    run.thread_wait_ms = stop_bound_ms;
    run.write_config(unused_port(), 2000);
    const QString fifo = make_fifo(run, "graph.png");
    run.start();
    ASSERT_TRUE(run.wait_for_log("driver: ready"));
    run.send("png " + fifo);
    ASSERT_TRUE(run.wait_for_log("driver: png save started"));
    QElapsedTimer since;
    since.start();
    run.signal(SIGTERM);
    expect_ended_within_the_bound(run, since, not_finished_within_the_bound("harness: image save thread"));
    EXPECT_TRUE(run.log().contains("on about to quit: closing the main window"));
}

// The Quit button works while the conversion dialog is open, and a binary log
// "read" from a pipe that nobody writes holds nothing: the pipe is refused at
// once, the old CSV stays as it was and the program ends cleanly.
TEST(stop_bound, quitting_while_a_conversion_reads_a_pipe_ends_cleanly) {
    program_run run;
    run.binary = QStringLiteral(SORVIK_VIEW_DRIVER_BINARY);
    run.thread_wait_ms = stop_bound_ms;
    run.write_config(unused_port(), 2000);
    ASSERT_TRUE(QDir(run.dir.path()).mkdir("files"));
    const QString fifo = make_fifo(run, "files/log.bin");
    const QString output = run.dir.filePath("files/log.csv");
    {
        QFile old(output);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("keep me\n");
    }
    run.start();
    ASSERT_TRUE(run.wait_for_log("driver: ready"));
    run.send("convert " + fifo + " " + output);
    ASSERT_TRUE(run.wait_for_log("driver: conversion did not start"));
    QElapsedTimer since;
    since.start();
    run.send("quit");
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_LT(since.elapsed(), stop_bound_ms + stop_margin_ms);
    const QString log = run.log();
    EXPECT_TRUE(log.contains("driver: Quit clicked"));
    EXPECT_TRUE(log.contains("closing event received"));
    EXPECT_TRUE(log.contains("application gracefully exited"));
    QFile kept(output);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "keep me\n");
    // The pipe is a "system" entry to Qt.
    EXPECT_EQ(QDir(run.dir.filePath("files"))
                  .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name)
                  .join(QLatin1Char(' '))
                  .toStdString(),
              "log.bin log.csv");
}

// A conversion whose output stops answering (a hung mount) waits in a write
// where no stop reaches it: Quit and a stop signal end the program within the
// bound all the same, naming the conversion thread.
TEST(stop_bound, a_conversion_that_blocks_does_not_hold_the_stop) {
    // A data log of one device and its channel records, without rows.
    static const unsigned char header_only[] = {
        0x28, 0x9b, 0x01, 0x00, 0x06, 0x0a, 0x24, 0x18, 0x1e, 0x40, 0x00, 0x00, 0x0f, 0x42, 0x40, 0x00,
        0x09, 0x66, 0x75, 0x7a, 0x7a, 0x20, 0x73, 0x65, 0x65, 0x64, 0x02, 0x45, 0x30, 0x31, 0x32, 0x33,
        0x00, 0x00, 0x06, 0x5a, 0x41, 0x4d, 0x31, 0x32, 0x30, 0x01, 0x00, 0x03, 0x00, 0x00, 0x01, 0x00,
        0x04, 0x01, 0x00, 0x05, 0x00, 0x50, 0x51, 0x00, 0x52, 0x35, 0x00, 0x00, 0x07, 0x4d, 0x6f, 0x64,
        0x65, 0x6c, 0x20, 0x42, 0x01, 0x00, 0x03, 0x00, 0x15, 0x01, 0x01, 0x00, 0x01, 0x00, 0x05, 0x01};
    for (const bool by_window : {true, false}) {
        SCOPED_TRACE(by_window ? "Quit clicked" : "SIGTERM");
        program_run run;
        run.binary = QStringLiteral(SORVIK_VIEW_DRIVER_BINARY);
        run.thread_wait_ms = stop_bound_ms;
        run.write_config(unused_port(), 2000);
        const QString input = run.dir.filePath("log.bin");
        {
            QFile f(input);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(reinterpret_cast<const char*>(header_only), sizeof header_only);
        }
        run.start();
        ASSERT_TRUE(run.wait_for_log("driver: ready"));
        run.send("convert " + input + " " + run.dir.filePath("log.csv") + " hang");
        ASSERT_TRUE(run.wait_for_log("driver: conversion started"));
        ASSERT_TRUE(run.wait_for_log("driver: the conversion's output does not answer"));
        const QElapsedTimer since = request_stop(run, by_window, QStringLiteral("quit"));
        expect_ended_within_the_bound(run, since, not_finished_within_the_bound("log conversion: conversion thread"));
        const QString log = run.log();
        EXPECT_TRUE(log.contains("on about to quit: finished without the conversion thread(s), which did not stop"));
        EXPECT_EQ(log.contains("driver: Quit clicked"), by_window);
    }
}

// Two targets that block at once, the log and a graph image (pipes nobody
// reads): the stop's bound is one deadline, and the stop ends within it, not
// within a bound per wait.
TEST(stop_bound, two_targets_that_block_end_within_one_bound) {
    if (!QFile(QStringLiteral("/proc/self/syscall")).open(QIODevice::ReadOnly)) {
        GTEST_SKIP() << "no /proc/<pid>/syscall here to see the blocked write";
    }
    // Long against what the stop does besides waiting, on a busy machine.
    const int bound_ms = sorvik::test_support::scaled_ms(4000);
    program_run run;
    run.binary = QStringLiteral(SORVIK_VIEW_DRIVER_BINARY);
    run.thread_wait_ms = bound_ms;
    run.write_config(unused_port(), 2000, QJsonObject{{"sim", QJsonObject{{"enable", true}}}});
    const QString log_fifo = make_fifo(run, "log.csv");
    const QString png_fifo = make_fifo(run, "graph.png");
    const descriptor reader(::open(QFile::encodeName(log_fifo).constData(), O_RDONLY | O_NONBLOCK));
    ASSERT_GE(reader.fd, 0);
    run.start();
    ASSERT_TRUE(run.wait_for_log("driver: ready"));
    run.send("log " + log_fifo);
    ASSERT_TRUE(run.wait_for_log("driver: logging started"));
    const descriptor filler(::open(QFile::encodeName(log_fifo).constData(), O_WRONLY | O_NONBLOCK));
    ASSERT_GE(filler.fd, 0);
    const std::string chunk(4096, '#');
    while (::write(filler.fd, chunk.data(), chunk.size()) > 0) {}
    ASSERT_TRUE(run.wait_for([&] { return writing_to(run.process.processId(), log_fifo); }));
    run.send("png " + png_fifo);
    ASSERT_TRUE(run.wait_for_log("driver: png save started"));

    QElapsedTimer since;
    since.start();
    run.signal(SIGTERM);
    EXPECT_EQ(run.exit_code(), 1);
    const qint64 took = since.elapsed();
    std::cout << "[ stop ] two blocked targets, bound " << bound_ms << " ms: exit after " << took << " ms\n";
    // A bound per wait takes two bounds at least.
    EXPECT_LT(took, bound_ms + bound_ms / 2);
    const QString log = run.log();
    EXPECT_TRUE(
        log.contains(QStringLiteral("logging panel: log writer thread did not finish within %1 ms").arg(bound_ms)));
    EXPECT_TRUE(log.contains(QStringLiteral("harness: image save thread did not finish within %1 ms").arg(bound_ms)));
    // The settings writer, whose wait begins past the deadline, still ends in its moment.
    EXPECT_TRUE(
        log.contains("on about to quit: finished without the image save, log writer thread(s), which did not stop"));
    EXPECT_TRUE(log.contains("application exited with error: a thread did not stop: ending at once with exit code 1"));
    EXPECT_FALSE(log.contains("application gracefully exited"));
}

// A pipe for the program's standard output that the test never reads.
struct console_pipe {
    console_pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
        read_end = fds[0];
        write_end = fds[1];
    }
    ~console_pipe() {
        ::close(read_end);
        ::close(write_end);
    }
    console_pipe(const console_pipe&) = delete;
    console_pipe& operator=(const console_pipe&) = delete;

    // Fills it up, through a descriptor of its own: the program's must stay blocking.
    void fill() const {
        const descriptor filler(::open(QStringLiteral("/proc/self/fd/%1").arg(write_end).toLatin1().constData(),
                                       O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_GE(filler.fd, 0) << std::strerror(errno);
        const std::string chunk(4096, '#');
        while (::write(filler.fd, chunk.data(), chunk.size()) > 0) {}
    }

    int read_end = -1;
    int write_end = -1;
};

// Standard output a pipe that is full and that nobody reads (a terminal paused
// with Ctrl-S, a parent that stopped reading): the program's own output never
// holds it, and a stop signal ends it cleanly within the bound.
TEST(stop_bound, a_console_that_takes_nothing_does_not_hold_the_stop) {
    if (!QFile(QStringLiteral("/proc/self/fd")).exists()) {
        GTEST_SKIP() << "no /proc/self/fd here to fill the pipe through";
    }
    // A clean stop is expected here: its bound leaves a busy machine room to stop.
    const int clean_bound_ms = sorvik::test_support::scaled_ms(4000);
    for (const bool full_from_the_start : {false, true}) {
        SCOPED_TRACE(full_from_the_start ? "full from the start" : "full once running");
        program_run run;
        run.thread_wait_ms = clean_bound_ms;
        run.write_config(unused_port(), 2000, QJsonObject{{"sim", QJsonObject{{"enable", true}}}});
        const console_pipe console;
        if (full_from_the_start) {
            console.fill();
        }
        run.child_setup = [fd = console.write_end] { ::dup2(fd, STDOUT_FILENO); };
        run.start();
        ASSERT_TRUE(run.wait_for_log("added device(SIM0001)"));
        if (!full_from_the_start) {
            console.fill();
        }
        QElapsedTimer since;
        since.start();
        run.signal(SIGTERM);
        EXPECT_EQ(run.exit_code(), 0);
        EXPECT_LT(since.elapsed(), clean_bound_ms + stop_margin_ms);
        const QString log = run.log();
        EXPECT_TRUE(log.contains("SIGTERM signal caught"));
        EXPECT_TRUE(log.contains("application gracefully exited"));
    }
}

// Standard output and standard error one pipe that is full from the start and
// that nobody reads, and no XDG_RUNTIME_DIR, so that Qt has a warning of its own
// to give while the application is built: start-up goes on to the window and
// the devices, every message (Qt's included) reaches the log file, and a stop
// signal ends the program cleanly.
TEST(stop_bound, a_console_that_takes_nothing_does_not_hold_the_start) {
    if (!QFile(QStringLiteral("/proc/self/fd")).exists()) {
        GTEST_SKIP() << "no /proc/self/fd here to fill the pipe through";
    }
    const int clean_bound_ms = sorvik::test_support::scaled_ms(4000);
    program_run run;
    run.thread_wait_ms = clean_bound_ms;
    run.removed_env << QStringLiteral("XDG_RUNTIME_DIR");
    run.write_config(unused_port(), 2000, QJsonObject{{"sim", QJsonObject{{"enable", true}}}});
    const console_pipe console;
    console.fill();
    run.child_setup = [fd = console.write_end] {
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
    };
    run.start();
    EXPECT_TRUE(run.wait_for_log("harness run finished")) << run.log().right(2000).toStdString();
    EXPECT_TRUE(run.wait_for_log("added device(SIM0001)"));
    const QString started = run.log();
    EXPECT_TRUE(started.contains("[warning] [LOC] ") && started.contains("[MSG] qt: QStandardPaths: XDG_RUNTIME_DIR"))
        << "Qt's own warning is one of the program's log lines";
    QElapsedTimer since;
    since.start();
    run.signal(SIGTERM);
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_LT(since.elapsed(), clean_bound_ms + stop_margin_ms);
    EXPECT_TRUE(run.log().contains("application gracefully exited"));
}

// The log file on a mount that hangs (here a pipe that is no longer read):
// every thread that logs is held, the signal's own thread too. The stop's
// watch still ends the program with code 1, shortly past the bound.
TEST(stop_bound, a_log_file_that_hangs_does_not_hold_the_stop) {
    if (!QFile(QStringLiteral("/proc/self/fd")).exists()) {
        GTEST_SKIP() << "no /proc/self/fd here";
    }
    program_run run;
    run.thread_wait_ms = stop_bound_ms;
    run.write_config(unused_port(), 2000, QJsonObject{{"sim", QJsonObject{{"enable", true}}}});
    ASSERT_EQ(::mkfifo(QFile::encodeName(run.log_path()).constData(), 0600), 0) << std::strerror(errno);
    const descriptor reader(::open(QFile::encodeName(run.log_path()).constData(), O_RDONLY | O_NONBLOCK));
    ASSERT_GE(reader.fd, 0);
    QByteArray seen;
    const auto read_log = [&] {
        char buffer[65536];
        ssize_t n = 0;
        while ((n = ::read(reader.fd, buffer, sizeof buffer)) > 0) {
            seen.append(buffer, static_cast<int>(n));
        }
        return seen;
    };
    run.start();
    ASSERT_TRUE(run.wait_for([&] { return read_log().contains("added device(SIM0001)"); }));
    // Nobody reads it from now on, and it is full.
    const descriptor filler(::open(QFile::encodeName(run.log_path()).constData(), O_WRONLY | O_NONBLOCK));
    ASSERT_GE(filler.fd, 0);
    const std::string chunk(4096, '#');
    while (::write(filler.fd, chunk.data(), chunk.size()) > 0) {}

    QElapsedTimer since;
    since.start();
    run.signal(SIGTERM);
    EXPECT_EQ(run.exit_code(), 1);
    EXPECT_LT(since.elapsed(), stop_bound_ms + stop_margin_ms);
}

// A stop signal that the main thread does not get to (it is busy) still ends
// the program within the bound.
TEST(stop_bound, a_stop_signal_while_the_main_thread_is_busy_ends_within_the_bound) {
    program_run run;
    run.binary = QStringLiteral(SORVIK_VIEW_DRIVER_BINARY);
    run.thread_wait_ms = stop_bound_ms;
    run.write_config(unused_port(), 2000);
    run.start();
    ASSERT_TRUE(run.wait_for_log("driver: ready"));
    run.send("busy");
    ASSERT_TRUE(run.wait_for_log("driver: the main thread is busy"));
    QElapsedTimer since;
    since.start();
    run.signal(SIGTERM);
    EXPECT_EQ(run.exit_code(), 1);
    EXPECT_LT(since.elapsed(), stop_bound_ms + stop_margin_ms);
    const QString log = run.log();
    EXPECT_TRUE(log.contains("SIGTERM signal caught"));
    EXPECT_TRUE(
        log.contains(QStringLiteral("the main thread did not take up the stop within %1 ms: it is busy: ending at once "
                                    "with exit code 1")
                         .arg(stop_bound_ms)));
    EXPECT_FALSE(log.contains("application gracefully exited"));
}

// A stop signal sent by a library's initialiser, before any static constructor
// of the program and before main, waits for its handler and stops cleanly.
// Where the main thread takes it up (before the window is built, before it is
// shown, or in the event loop) depends on how soon the signal thread runs:
// each of these is a clean stop.
TEST(stop_signal, a_signal_before_main_stops_cleanly) {
    program_run run;
    run.binary = QStringLiteral(SORVIK_VIEW_DRIVER_BINARY);
    run.extra_env.insert("SORVIK_VIEW_EARLY_SIGNAL", "1");
    run.write_config(unused_port(), 2000);
    run.start();
    EXPECT_EQ(run.exit_code(), 0);
    const QString log = run.log();
    EXPECT_TRUE(log.contains("SIGTERM signal caught"));
    EXPECT_TRUE(log.contains("application gracefully exited"));
    EXPECT_FALSE(log.contains("application exited with error"));
}

// sorvik-view holds the stop signals before the program proper and its
// libraries are loaded, which takes milliseconds: a signal then waits for the
// program's handler instead of ending the process unlogged.
TEST(stop_signal, are_held_before_the_program_is_loaded) {
    program_run run;
    run.write_config(unused_port(), 2000);
    run.start();
    ASSERT_TRUE(run.wait_for_log("stop signals held "));
    EXPECT_TRUE(run.log().contains("stop signals held since before the program was loaded"));
    EXPECT_EQ(run.terminate(), 0);
}

// Qt aborts a start without a usable display: the log keeps the banner and
// Qt's reason, though the process dies at once.
TEST(startup, a_start_that_qt_aborts_leaves_its_log) {
    program_run run;
    run.extra_env.insert("QT_QPA_PLATFORM", "no-such-platform");
    run.write_config(unused_port(), 2000);
    run.start();
    ASSERT_TRUE(run.wait_for_exit());
    EXPECT_EQ(run.process.exitStatus(), QProcess::CrashExit);
    const QString log = run.log();
    EXPECT_TRUE(log.contains("Sorvik View version information"));
    EXPECT_TRUE(
        log.contains("qt: This application failed to start because no Qt platform plugin could be "
                     "initialized"));
}

TEST(startup, invalid_simulated_devices_exit_non_zero) {
    program_run run;
    run.write_config(
        unused_port(), 2000,
        QJsonObject{{"sim", QJsonObject{{"enable", true},
                                        {"devices", QJsonObject{{"BAD1", QJsonObject{{"model", "NONE"}}}}}}}});
    run.start();
    ASSERT_TRUE(run.wait_for_log("harness: poller failed to start: "));
    // The failure box waits for the user; a termination signal ends the run.
    const int code = run.terminate();
    EXPECT_NE(code, 0);
    EXPECT_NE(code, -1);
    EXPECT_TRUE(run.log().contains("application exited with error"));
}

TEST(startup, first_run_writes_the_default_configuration) {
    // No configuration file: the defaults (UDP discovery included) apply, so
    // this run gets a network namespace of its own with only a loopback.
    if (QProcess::execute("unshare", {"-rn", "true"}) != 0) {
        GTEST_SKIP() << "no network namespace available";
    }
    program_run run;
    ASSERT_FALSE(QFile::exists(run.config_path()));
    run.start({"unshare", "-rn"});
    ASSERT_TRUE(run.wait_for_log("harness run finished"));
    EXPECT_TRUE(run.log().contains("config file not found: creating config file("));
    EXPECT_EQ(run.terminate(), 0);
    QFile f(run.config_path());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QJsonObject doc = QJsonDocument::fromJson(f.readAll()).object();
    EXPECT_EQ(doc.value("connection").toObject().value("port").toInt(), 11395);
    EXPECT_EQ(doc.keys(), (QStringList{"connection", "direct", "logs", "math", "ui"}));
}

// A data folder that takes no file (on a read-only mount, or one that cannot
// be made): the window opens all the same, the log goes to the private
// temporary folder and says why, nothing is left in the folder, and a stop
// signal ends the run with code 0. Each run has a mount and network namespace
// of its own (a missing configuration means UDP discovery).
TEST(startup, a_data_folder_that_takes_no_file_still_opens_the_window) {
    if (QProcess::execute("unshare", {"-rmn", "true"}) != 0) {
        GTEST_SKIP() << "no user, mount and network namespace available";
    }
    struct row {
        const char* name;
        bool read_only_mount;  // else the data root is a plain file
        const char* reason;
    };
    const row rows[] = {
        {"read-only mount", true, "Read-only file system"},
        {"folder that cannot be made", false, "Not a directory"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        program_run run;
        QStringList wrapper = {"unshare", "-rmn"};
        QByteArray config;
        if (r.read_only_mount) {
            run.write_config(unused_port(), 2000);
            QFile f(run.config_path());
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            config = f.readAll();
            // The program is the script's $1.
            wrapper << "sh" << "-c" << "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$1\""
                    << run.appdata + "/Sorvik";
        } else {
            const QString blocker = run.dir.filePath("blocker");
            QFile f(blocker);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("x");
            run.appdata = blocker;
        }
        const QString temp = run.dir.filePath("tmp");
        ASSERT_TRUE(QDir().mkpath(temp));
        run.extra_env.insert("TMPDIR", temp);
        run.start(wrapper);
        // The user of the namespace is root: its private folder is sorvik-0.
        const QString log_file = temp + "/sorvik-0/sorvik-view-log.log";
        const auto log = [&] {
            QFile f(log_file);
            return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
        };
        ASSERT_TRUE(run.wait_for([&] { return log().contains("harness run finished"); }))
            << run.process.readAll().toStdString();
        EXPECT_TRUE(log().contains(QStringLiteral("does not take the program's log (%1): logging to(%2) instead")
                                       .arg(QString::fromLatin1(r.reason), log_file)))
            << log().toStdString();
        EXPECT_EQ(run.process.state(), QProcess::Running);
        EXPECT_EQ(run.terminate(), 0);
        EXPECT_TRUE(log().contains("application gracefully exited"));
        if (r.read_only_mount) {
            EXPECT_EQ(QDir(run.appdata + "/Sorvik").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                      QStringList{"sorvik-view-config.json"});
            QFile f(run.config_path());
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            EXPECT_EQ(f.readAll(), config);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
