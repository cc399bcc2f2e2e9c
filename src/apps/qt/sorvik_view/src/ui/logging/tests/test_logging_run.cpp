// A logging run driven without the Logging tab: a log worker on its own
// thread, a file in a folder of the test, and what the run tells, in order.

// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/test_support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <sorvik/common/sleep.hpp>

#include "logging_test_support.hpp"
#include "sorvik/view/ui/log_worker.hpp"
#include "sorvik/view/ui/logging_run.hpp"

namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;
using namespace std::chrono_literals;
using sorvik::view::test::data_lines;
using sorvik::view::test::read_text;
using sorvik::view::test::reading;
using sorvik::view::test::wait_until;

namespace {

// A run object with a log worker on a thread of its own, the system's sleep
// answered here, and every signal of the run written down as it comes.
class logging_run_test : public ::testing::Test {
protected:
    void SetUp() override {
        sorvik::view::test::app();
        ASSERT_TRUE(dir.isValid());
        worker = new ui::log_worker;
        worker->set_checked(QStringLiteral("E1:00"), true);
        worker->moveToThread(&worker_thread);
        QObject::connect(&worker_thread, &QThread::finished, worker, &QObject::deleteLater);
        worker_thread.start();
        run = std::make_unique<ui::logging_run>(worker, [] { return 6; });
        run->set_sleep_control({[this](const std::string&) { sleep_calls << "prevent"; },
                                [this] { sleep_calls << "allow"; }, [] { return true; }});
        QObject::connect(run.get(), &ui::logging_run::message, [this](const QString& t) { said << "message: " + t; });
        QObject::connect(run.get(), &ui::logging_run::started, [this] { said << "started"; });
        QObject::connect(run.get(), &ui::logging_run::start_failed,
                         [this](const QString& why) { said << "start_failed: " + why; });
        QObject::connect(run.get(), &ui::logging_run::ending, [this] {
            // What is unsaid is said while the run still counts as running.
            said << QStringLiteral("ending (running: %1)").arg(run->running());
        });
        QObject::connect(run.get(), &ui::logging_run::ranges_open_at_end,
                         [this] { said << QStringLiteral("ranges (running: %1)").arg(run->running()); });
        QObject::connect(run.get(), &ui::logging_run::stopped,
                         [this](bool header) { said << QStringLiteral("stopped (header: %1)").arg(header); });
        QObject::connect(run.get(), &ui::logging_run::failed, [this](const QString& why, std::uint64_t lines) {
            said << "failed: " + why;
            failed_lines = lines;
        });
        QObject::connect(run.get(), &ui::logging_run::last_lines_failed,
                         [this](const QString& why) { said << "last_lines_failed: " + why; });
    }

    void TearDown() override {
        run.reset();
        worker_thread.quit();
        worker_thread.wait();
    }

    // One column, E1:00 in °C, lines every 0.1 s with their time in epoch ms.
    ui::logging_run::choices choices_for(const QString& file, bool append = false) const {
        ui::logging_run::choices c;
        c.path = file;
        c.append = append;
        c.interval = 100ms;
        c.stamp_format = 8;  // epoch ms
        c.grace = std::chrono::hours(1);
        c.channels.emplace_back("E1", "E1:00", "ZAM", "E1:00", "Label 0", "°C");
        c.frozen_units.insert(QStringLiteral("E1:00"), QStringLiteral("°C"));
        c.columns.insert(QStringLiteral("E1:00"));
        return c;
    }

    // A reading of E1:00 to the worker, as the tab forwards the poller's.
    void feed(double value) {
        QMetaObject::invokeMethod(worker, [w = worker, value] {
            w->on_channels_updated(QStringLiteral("E1"),
                                   {reading("E1:00", value, "°C", QDateTime::currentDateTimeUtc())});
        });
    }

    // Starts a run as Start does: the system kept awake first.
    void begin(ui::logging_run::choices c) {
        run->keep_awake();
        run->begin(std::move(c));
    }

    QString path(const QString& name) const { return dir.filePath(name); }
    // What was told from the entry that begins with `first` on.
    QStringList said_from(const QString& first) const {
        for (qsizetype i = 0; i < said.size(); ++i) {
            if (said.at(i).startsWith(first)) return said.mid(i);
        }
        return {};
    }

    sorvik::view::test::answered_prompts prompts;
    QTemporaryDir dir;
    QThread worker_thread;
    ui::log_worker* worker = nullptr;
    std::unique_ptr<ui::logging_run> run;
    QStringList said;
    QStringList sleep_calls;
    std::uint64_t failed_lines = 0;
};

const QString awake = QStringLiteral("message: System will stay awake during logging, but screen may turn off");
const QString asleep = QStringLiteral("message: System sleep prevention disabled - normal power settings restored");

TEST_F(logging_run_test, a_run_tells_its_start_and_its_stop_in_order_and_writes_its_lines) {
    sorvik::test_support::log_capture capture;
    const QString file = path(QStringLiteral("run.csv"));
    begin(choices_for(file));
    EXPECT_TRUE(run->running());
    EXPECT_TRUE(run->starting());
    EXPECT_EQ(run->number(), 1u);
    EXPECT_EQ(run->path_of(1), file);
    ASSERT_TRUE(wait_until([&] { return !run->starting(); }));
    ASSERT_TRUE(run->running());
    double value = 20.0;
    ASSERT_TRUE(wait_until([&] {
        feed(value += 0.5);
        return data_lines(file).size() >= 3;
    })) << read_text(file.toStdString());
    run->stop();
    EXPECT_FALSE(run->running());

    EXPECT_EQ(said, (QStringList{awake, "message: Logging started: " + file, "started", "ending (running: 1)",
                                 "ranges (running: 1)", "message: Logging stopped.", asleep, "stopped (header: 1)"}));
    EXPECT_EQ(sleep_calls, (QStringList{"prevent", "allow"}));
    // The last lines are written on the run's thread after Stop, which is then joined.
    ASSERT_TRUE(wait_until([&] { return run->unfinished() == 0; }));
    EXPECT_TRUE(run->path_of(1).isEmpty()) << "a run long gone";
    EXPECT_TRUE(capture.contains(sorvik::common::log::info, "logging run 1: stopped after "));
    const auto lines = data_lines(file);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.back().size(), 2) << lines.back().join(',').toStdString();
    EXPECT_EQ(said.size(), 8) << "nothing more is told after the stop";
}

TEST_F(logging_run_test, a_file_that_cannot_be_opened_fails_the_start_once_and_lets_the_system_sleep) {
    const QString folder = path(QStringLiteral("a_folder.csv"));
    ASSERT_TRUE(QDir().mkpath(folder));
    begin(choices_for(folder));
    ASSERT_TRUE(wait_until([&] { return !run->running(); }));
    ASSERT_EQ(said.size(), 3) << said.join('\n').toStdString();
    EXPECT_EQ(said.at(0), awake);
    EXPECT_TRUE(said.at(1).startsWith("message: ERROR: Could not open output file")) << said.at(1).toStdString();
    EXPECT_EQ(said.at(2), "start_failed: " + said.at(1).mid(QStringLiteral("message: ERROR: ").size()));
    // Let go silently: the run never logged.
    EXPECT_EQ(sleep_calls, (QStringList{"prevent", "allow"}));
    ASSERT_TRUE(wait_until([&] { return run->unfinished() == 0; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(said.size(), 3) << "the failure is said once: " << said.join('\n').toStdString();
    // A stop after the failure has nothing to end.
    run->stop();
    EXPECT_EQ(said.size(), 3);
}

TEST_F(logging_run_test, a_write_that_fails_ends_the_run_as_failed_once) {
    const char* disk =
        sorvik::view::test::folder_on_small_disk(path(QStringLiteral("disk")), QStringLiteral("8k"), 4096);
    if (disk == nullptr) return;
    const QString file = QDir(QString::fromLocal8Bit(disk)).filePath(QStringLiteral("full.csv"));
    std::string before;
    while (before.size() < 3800) before += "an earlier run's line\r\n";
    std::ofstream(file.toStdString(), std::ios::binary) << before;

    begin(choices_for(file, true));
    double value = 20.0;
    ASSERT_TRUE(wait_until(
        [&] {
            feed(value += 0.125);
            return !run->running();
        },
        60000))
        << "the run never ended";
    ASSERT_FALSE(said_from("failed: ").isEmpty()) << said.join('\n').toStdString();
    EXPECT_EQ(said_from("ending"),
              (QStringList{"ending (running: 1)", "ranges (running: 1)",
                           "message: ERROR: Could not write to the log file: No space left on device. Logging "
                           "stopped after " +
                               QString::number(failed_lines) + " lines; start a new run to go on.",
                           asleep, "failed: No space left on device"}));
    EXPECT_GT(failed_lines, 0u);
    // The run's thread ends too; its last writes fail again, which is said no more.
    ASSERT_TRUE(wait_until([&] { return run->unfinished() == 0; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(said.filter(QStringLiteral("failed")).size(), 1) << said.join('\n').toStdString();
    EXPECT_EQ(said.filter(QStringLiteral("ERROR")).size(), 1) << said.join('\n').toStdString();
    // A late report of the same failure ends nothing.
    run->on_write_failed(1, QStringLiteral("No space left on device"));
    EXPECT_EQ(said.filter(QStringLiteral("failed")).size(), 1);
    const std::string text = read_text(file.toStdString());
    EXPECT_EQ(text.compare(0, before.size(), before), 0) << "the earlier run's lines are kept";
}

TEST_F(logging_run_test, a_stop_while_the_file_is_still_opening_ends_the_run_and_its_start_later) {
    const QString fifo = path(QStringLiteral("waits.csv"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0) << std::strerror(errno);
    int reader = -1;
    const auto close_reader = qScopeGuard([&] {
        // A start still waiting for a reader gets one, so that its thread ends.
        if (reader < 0) reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
        if (run) {
            wait_until([&] { return run->unfinished() == 0; });
        }
        if (reader >= 0) ::close(reader);
    });
    begin(choices_for(fifo));
    ASSERT_TRUE(run->starting());
    run->stop();
    EXPECT_FALSE(run->running());
    EXPECT_EQ(run->unfinished(), 1) << "its thread still waits on the open";
    EXPECT_EQ(said, (QStringList{awake, "ending (running: 1)", "ranges (running: 1)",
                                 "message: Logging stopped before the log file took any data: " + fifo +
                                     " has not taken its header, so nothing was logged. A new run does not wait for it.",
                                 asleep, "stopped (header: 0)"}));
    EXPECT_TRUE(run->ended_on(fifo));

    // The pipe gets a reader: the stopped start takes its header, and nothing more.
    reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    ASSERT_TRUE(wait_until([&] { return run->unfinished() == 0; }));
    EXPECT_EQ(said.mid(6), (QStringList{"message: The stopped run to " + fifo +
                                        " ended: its file took the header after Stop, and nothing more."}));
    EXPECT_FALSE(said.contains("started")) << "a stopped run is not revived";
    EXPECT_FALSE(run->ended_on(fifo));
}

}  // namespace
