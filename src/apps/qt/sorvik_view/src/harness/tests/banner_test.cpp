// The program's version information: the log banner of a real run shows the
// project version of the build, the commit it was built from and the build
// time, and the About tab and the window title use the same version.

#include <csignal>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace {

// In milliseconds, and applied to each wait on its own, not to the test as a whole.
constexpr int wait_bound_ms = 60000;

QString read_file(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The first 8 hexadecimal digits of the commit the sources are at; empty when
// they are not a git checkout.
QString source_commit() {
    QProcess git;
    git.start(QStringLiteral("git"), {QStringLiteral("-C"), QStringLiteral(SORVIK_SOURCE_DIR),
                                      QStringLiteral("rev-parse"), QStringLiteral("--verify"), QStringLiteral("HEAD")});
    // Git missing, hanging, crashing or failing all give the empty string, which the test below
    // then expects as the banner's hash.
    if (!git.waitForFinished(wait_bound_ms) || git.exitStatus() != QProcess::NormalExit || git.exitCode() != 0) {
        return {};
    }
    return QString::fromLatin1(git.readAllStandardOutput()).trimmed().left(8);
}

// The value after "label" on its banner line.
QString banner_value(const QString& log, const QString& label) {
    // The line must end in a newline, so one still being written does not match. "git hash:" with
    // nothing after it gives an empty string and an absent label gives "(missing)"; the two must
    // stay apart because an empty hash can be right.
    const QRegularExpression line(QRegularExpression::escape(label) + QStringLiteral(" *([^\\n]*)\\n"));
    const QRegularExpressionMatch m = line.match(log);
    return m.hasMatch() ? m.captured(1).trimmed() : QStringLiteral("(missing)");
}

TEST(banner, shows_the_project_version_commit_and_build_time_of_this_build) {
    int argc = 1;
    char name[] = "banner_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString appdata = dir.filePath("appdata");
    QDir().mkpath(appdata + "/Sorvik");
    QTcpServer probe;
    // Port 0 lets the system choose a free port; its number is read before close() gives it up,
    // and goes into the config below.
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    {
        // The inner scope closes the file, and so flushes it, before the program starts.
        QFile f(appdata + "/Sorvik/sorvik-view-config.json");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("{\"connection\": {\"port\": %1, \"probe_timeout\": 2000}, \"direct\": {\"service\": "
                               "{\"vareknet\": {\"enable_udp_scan\": false}}}}")
                    .arg(port)
                    .toUtf8());
    }

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The data folders and home all point into the temporary directory, which keeps the run away
    // from the user's own settings and puts the log at a known path.
    env.insert("APPDATA", appdata);
    env.insert("XDG_CONFIG_HOME", dir.filePath("xdg"));
    env.insert("XDG_DATA_HOME", dir.filePath("xdg"));
    env.insert("HOME", dir.filePath("home"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(SORVIK_VIEW_BINARY), {});
    ASSERT_TRUE(process.waitForStarted(wait_bound_ms));

    const QString log_path = appdata + "/Sorvik/sorvik-view-log.log";
    QElapsedTimer t;
    t.start();
    // Ends at the log's marker, at the program's exit or after the bound. Until the log exists
    // read_file() gives an empty string. waitForFinished(50) is the pause between reads and also
    // keeps the process state current.
    while (!read_file(log_path).contains("harness run finished") && process.state() != QProcess::NotRunning &&
           t.elapsed() < wait_bound_ms) {
        process.waitForFinished(50);
    }
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    if (!process.waitForFinished(wait_bound_ms)) {
        process.kill();
        process.waitForFinished(wait_bound_ms);
    }

    const QString log = read_file(log_path);
    EXPECT_EQ(banner_value(log, "project version:"), QStringLiteral(SORVIK_PROJECT_VERSION));
    // Pins the number itself: the check above passes with whatever version the build and the
    // program share, so a version change has to edit this literal too.
    EXPECT_EQ(QStringLiteral(SORVIK_PROJECT_VERSION), QStringLiteral("3.8.1.0"));
    const QString hash = banner_value(log, "git hash:");
    EXPECT_EQ(hash, source_commit());
    EXPECT_TRUE(hash.isEmpty() || QRegularExpression("^[0-9a-f]{8}$").match(hash).hasMatch()) << hash.toStdString();
    EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z$")
                    .match(banner_value(log, "build time:"))
                    .hasMatch())
        << banner_value(log, "build time:").toStdString();
    EXPECT_EQ(banner_value(log, "version string:"),
              QStringLiteral(SORVIK_PROJECT_VERSION) + "|" + banner_value(log, "git describe:"));
}

}  // namespace
