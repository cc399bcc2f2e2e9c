// Process-level start-up tests: the real program with private folders, against
// the loopback test service or no service at all. Every run keeps UDP
// discovery off, or runs in a network namespace of its own.

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <sorvik/test_support/time_scale.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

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
    QString log_path() const { return appdata + "/Sorvik/sorvik-view-log.log"; }

    // A configuration with UDP discovery off, a port and a probe bound.
    void write_config(quint16 port, int probe_timeout_ms, const QJsonObject& extra_direct = {}) {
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
        f.write(QJsonDocument(doc).toJson());
    }

    void start(const QStringList& wrapper = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("APPDATA", appdata);
        env.insert("XDG_CONFIG_HOME", dir.filePath("xdg"));
        env.insert("XDG_DATA_HOME", dir.filePath("xdg"));
        env.insert("HOME", dir.filePath("home"));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.remove("PROGRAMDATA");
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        if (wrapper.isEmpty()) {
            process.start(QStringLiteral(SORVIK_VIEW_BINARY), {});
        } else {
            QStringList args = wrapper.mid(1);
            args << QStringLiteral(SORVIK_VIEW_BINARY);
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
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < wait_bound_ms) {
            if (log().contains(text)) {
                return true;
            }
            if (process.state() == QProcess::NotRunning) {
                return log().contains(text);
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            QThread::msleep(20);
        }
        return false;
    }

    bool wait_for_exit() {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < wait_bound_ms) {
            if (process.waitForFinished(50)) {
                return true;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        return false;
    }

    // SIGTERM, then the exit code (-1 when it did not exit normally).
    int terminate() {
        ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
        if (!wait_for_exit() || process.exitStatus() != QProcess::NormalExit) {
            return -1;
        }
        return process.exitCode();
    }

    QTemporaryDir dir;
    QString appdata;
    QProcess process;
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
    const QStringList order = {"SIGTERM signal caught",
                               "signal handling done",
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

TEST(startup, a_second_signal_is_noted_and_the_exit_stays_clean) {
    program_run run;
    run.write_config(unused_port(), 2000);
    run.start();
    ASSERT_TRUE(run.wait_for_log("harness run finished"));
    const auto pid = static_cast<pid_t>(run.process.processId());
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGTERM);
    ASSERT_TRUE(run.wait_for_exit());
    EXPECT_EQ(run.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(run.process.exitCode(), 0);
    const QString log = run.log();
    EXPECT_TRUE(log.contains("on about to quit: gracefully finished"));
    // The second signal may come in only after the program has gone; when it
    // is seen, it is logged and does not start a second shut-down.
    if (log.count("SIGTERM signal caught") == 2) {
        EXPECT_TRUE(log.contains("shut-down already under way: signal noted"));
    }
    EXPECT_EQ(log.count("on about to quit: started"), 1);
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

TEST(startup, log_folder_that_cannot_be_made_exits_one) {
    program_run run;
    // The data root is a plain file, so no folder can be made under it.
    const QString blocker = run.dir.filePath("blocker");
    {
        QFile f(blocker);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    run.appdata = blocker;
    run.start();
    ASSERT_TRUE(run.wait_for_exit());
    EXPECT_EQ(run.process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(run.process.exitCode(), 1);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
