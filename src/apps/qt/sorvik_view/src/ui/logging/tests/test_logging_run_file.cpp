// The Logging tab and the file its run writes: a file another program writes
// is refused and left as it is, what other programs do to the file during a
// run is said with its time, and every failed write is said, at Stop too.

// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/test_support/log_capture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScrollArea>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QPlainTextEdit>

#include "logging_test_support.hpp"
#include "sorvik/test_support/lock_holder_process.hpp"

#include <sorvik/common/sleep.hpp>

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/core/test_device_poller.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/log_file_view.hpp"
#include "sorvik/view/ui/logging_panel.hpp"

namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sorvik::test_support::lock_holder_process;
using sorvik::view::test::data_lines;
using sorvik::view::test::make_device;
using sorvik::view::test::paced_feeder;
using sorvik::view::test::read_text;
using sorvik::view::test::reading;
using sorvik::view::test::set_paced_run;
using sorvik::view::test::wait_until;

namespace {

// The program a process runs, by its file's name.
QString program_of(pid_t pid) {
    return QFileInfo(QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget()).fileName();
}

class logging_run_file_test : public sorvik::view::test::logging_tab_test {
protected:
    // A panel fed by the test poller, with device E1 of `channels` channels,
    // all of them ticked.
    std::unique_ptr<ui::logging_panel> make_panel(int channels = 1) {
        auto panel = std::make_unique<ui::logging_panel>(config.get(), 300ms, 1000ms, false, 33ms, theme);
        panel->set_sleep_control({[](const std::string&) {}, [] {}, [] { return true; }});
        connect_device(*panel, channels);
        for (const auto& row : panel->source_rows()) row.check_box->setChecked(true);
        return panel;
    }
    // Readings of the first `fed` channels of E1 every 20 ms, counting up.
    std::unique_ptr<paced_feeder> feed(int fed = 1) {
        auto feeder = std::make_unique<paced_feeder>([this, fed](const QDateTime& at) {
            QList<core::channel_snapshot> batch;
            ++value;
            for (int i = 0; i < fed; ++i) {
                batch << reading(QStringLiteral("E1:%1").arg(i, 2, 10, QLatin1Char('0')), value, "°C", at);
            }
            emit poller.channels_batch({{QStringLiteral("E1"), batch}});
        });
        feeder->start();
        return feeder;
    }
    static QString messages_of(const ui::logging_panel& panel) { return panel.message_area()->toPlainText(); }

    double value = 0;
};

// Whatever the choice for an existing file, a file that another program writes
// is refused before any question, named with that program's process, and left
// as it is; once that program has let go, the same Start runs.
TEST_F(logging_run_file_test, a_file_another_program_writes_is_refused_before_any_question_and_left_as_it_is) {
    for (int choice = 0; choice < 4; ++choice) {
        SCOPED_TRACE(choice);
        prompts.criticals.clear();
        prompts.questions.clear();
        const QString file = path(QStringLiteral("shared%1.csv").arg(choice));
        const std::string theirs = "# Created: a run of another copy\r\n1,2\r\n";
        std::ofstream(file.toStdString(), std::ios::binary) << theirs;
        lock_holder_process other(file.toStdString());
        ASSERT_TRUE(other.held());
        auto panel = make_panel();
        panel->path_field()->setText(file);
        panel->file_exists_choice()->setCurrentIndex(choice);
        panel->start()->click();
        EXPECT_FALSE(panel->running());
        EXPECT_TRUE(prompts.questions.isEmpty());
        const QString text = QStringLiteral(
                                 "Another program is writing %1 (process %2, %3): this run does not start, "
                                 "and the file is left as it is.")
                                 .arg(file)
                                 .arg(other.pid())
                                 .arg(program_of(other.pid()));
        EXPECT_EQ(prompts.criticals, QStringList{text});
        EXPECT_TRUE(messages_of(*panel).contains(QStringLiteral("ERROR: ") + text))
            << messages_of(*panel).toStdString();
        EXPECT_FALSE(messages_of(*panel).contains(QStringLiteral("System will stay awake")));
        EXPECT_EQ(read_text(file.toStdString()), theirs);

        other.let_go();
        panel->start()->click();
        ASSERT_TRUE(wait_until([&] { return panel->running() && !panel->starting(); }));
        panel->stop()->click();
        EXPECT_NE(read_text(file.toStdString()).find("# Created: "), std::string::npos);
    }
}

// Two tabs on one file, as two copies of the program with their own settings:
// the second Start ("Overwrite file without confirmation") is refused, and the
// first run's lines are all there, in order, whole.
TEST_F(logging_run_file_test, a_second_tab_on_the_file_a_run_writes_is_refused_and_that_run_loses_nothing) {
    const QString file = path(QStringLiteral("one.csv"));
    auto first = make_panel();
    set_paced_run(*first, file);
    first->set_grace_period(0ms);
    first->start()->click();
    ASSERT_TRUE(wait_until([&] { return first->running() && !first->starting(); }));
    const auto feeder = feed();
    ASSERT_TRUE(wait_until([&] { return data_lines(file).size() >= 5; }));

    auto second = make_panel();
    set_paced_run(*second, file);
    second->start()->click();
    EXPECT_FALSE(second->running());
    ASSERT_EQ(prompts.criticals.size(), 1);
    EXPECT_EQ(prompts.criticals.front(),
              QStringLiteral("This program is writing %1 already (a log conversion, or another run): this run does "
                             "not start, and the file is left as it is.")
                  .arg(file));
    const std::size_t before = data_lines(file).size();
    ASSERT_TRUE(wait_until([&] { return data_lines(file).size() >= before + 5; }));
    first->stop()->click();
    feeder->stop();

    const auto lines = data_lines(file);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i].size(), 2) << lines[i].join(',').toStdString();
        if (i > 0) {
            EXPECT_EQ(lines[i][0].toLongLong() - lines[i - 1][0].toLongLong(), 100);
        }
    }
    EXPECT_EQ(read_text(file.toStdString()).find('\0'), std::string::npos);
}

// What other programs do to the file during a run, said in the tab with the
// time it was noticed; the lines go where the message says.
TEST_F(logging_run_file_test, what_other_programs_do_to_the_file_during_a_run_is_said_with_the_time) {
    const QString aside = path(QStringLiteral("aside.csv"));
    struct row {
        const char* name;
        std::function<void(const QString&)> meddle;
        QString said;         // the message, up to its time
        QString lines_go_to;  // where the lines go on
        bool begins_again;    // that file begins with the comment and header lines again
    };
    const row rows[] = {
        {"deleted", [](const QString& f) { QFile::remove(f); },
         QStringLiteral("Warning: the log file %1 was deleted (seen at "), QString(), true},
        {"moved", [&](const QString& f) { QFile::rename(f, aside); },
         QStringLiteral("Warning: the log file %1 was moved or renamed (seen at "), aside, false},
        {"emptied", [](const QString& f) { fs::resize_file(f.toStdString(), 0); },
         QStringLiteral("Warning: the log file %1 was emptied by another program, a log rotation for one (seen at "),
         QString(), true},
        {"renamed and replaced",
         [&](const QString& f) {
             QFile::rename(f, aside);
             std::ofstream(f.toStdString()) << "";
         },
         QStringLiteral("Warning: %1 names another file (seen at "), aside, false},
        // A name that looks like a place for a value stays whole beside the count.
        {"cut 50%1", [](const QString& f) { fs::resize_file(f.toStdString(), 10); },
         QStringLiteral("Warning: the log file %1 was cut to 10 bytes by another program (seen at "), QString(), false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        QFile::remove(aside);
        const QString file = path(QStringLiteral("run-%1.csv").arg(QString::fromUtf8(r.name).replace(' ', '-')));
        auto panel = make_panel();
        set_paced_run(*panel, file);
        panel->set_grace_period(0ms);
        panel->start()->click();
        ASSERT_TRUE(wait_until([&] { return panel->running() && !panel->starting(); }));
        const auto feeder = feed();
        ASSERT_TRUE(wait_until([&] { return data_lines(file).size() >= 3; }));
        r.meddle(file);
        const QString said = r.said.arg(file);
        ASSERT_TRUE(wait_until([&] { return messages_of(*panel).contains(said); }))
            << messages_of(*panel).toStdString();
        const QString text = messages_of(*panel);
        const QString rest = text.mid(text.indexOf(said) + said.size());
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d")).match(rest).hasMatch())
            << rest.toStdString();
        if (!r.lines_go_to.isEmpty()) {
            EXPECT_TRUE(rest.contains(r.lines_go_to)) << rest.toStdString();
        }
        const QString target = r.lines_go_to.isEmpty() ? file : r.lines_go_to;
        const std::size_t now = data_lines(target).size();
        ASSERT_TRUE(wait_until([&] { return data_lines(target).size() >= now + 3; }));
        panel->stop()->click();
        feeder->stop();
        const std::string written = read_text(target.toStdString());
        EXPECT_EQ(written.find('\0'), std::string::npos);
        if (r.begins_again) {
            EXPECT_EQ(written.rfind("# Created: ", 0), 0u) << written.substr(0, 80);
        }
        EXPECT_TRUE(panel->status()->text() == QStringLiteral("Not running."));
    }
}

// During a run, its folder renamed, or its file replaced by a link to
// another file (ln -sf): the link's file takes nothing, the run writes on
// into a file of its own and says where; the File field names that file, a
// View File window opened before follows it and one opened after opens it.
// At the end the field gives the next Start the file the user chose.
TEST_F(logging_run_file_test, the_tab_and_view_file_follow_the_file_the_run_writes) {
    const QString other = path(QStringLiteral("other.csv"));
    const std::string others = "someone else's\r\n";
    struct row {
        const char* name;
        QString folder;
        std::function<QString(const QString& file)> meddle;  // where the run writes then
        QString said;
    };
    const row rows[] = {
        {"its folder renamed", path(QStringLiteral("run")),
         [&](const QString& file) {
             const QString renamed = path(QStringLiteral("run-renamed"));
             EXPECT_TRUE(QDir().rename(path(QStringLiteral("run")), renamed));
             return QDir(renamed).filePath(QFileInfo(file).fileName());
         },
         QStringLiteral("Warning: the log file %1 was moved or renamed (seen at ")},
        {"a link put at its path", path(QStringLiteral("link")),
         [&](const QString& file) {
             // As ln -sf does: the link takes the name in one step.
             const QString tmp = file + QStringLiteral(".tmp");
             EXPECT_TRUE(QFile::link(other, tmp));
             EXPECT_EQ(::rename(tmp.toLocal8Bit().constData(), file.toLocal8Bit().constData()), 0);
             return QDir(QFileInfo(file).path()).filePath(QStringLiteral("log (2).csv"));
         },
         QStringLiteral("Warning: the log file %1 was deleted (seen at ")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::ofstream(other.toStdString(), std::ios::binary | std::ios::trunc) << others;
        ASSERT_TRUE(QDir().mkpath(r.folder));
        const QString file = QDir(r.folder).filePath(QStringLiteral("log.csv"));
        auto panel = make_panel();
        set_paced_run(*panel, file);
        panel->set_grace_period(0ms);
        panel->start()->click();
        ASSERT_TRUE(wait_until([&] { return panel->running() && !panel->starting(); }));
        const auto feeder = feed();
        ASSERT_TRUE(wait_until([&] { return data_lines(file).size() >= 2; }));
        panel->on_view_file_clicked();
        auto* before = panel->findChild<ui::log_file_view*>();
        ASSERT_NE(before, nullptr);
        const QString now_at = r.meddle(file);
        ASSERT_TRUE(wait_until([&] { return panel->path_field()->text() == now_at; }))
            << panel->path_field()->text().toStdString() << " | " << messages_of(*panel).toStdString();
        const QString said = r.said.arg(file);
        EXPECT_TRUE(messages_of(*panel).contains(said)) << messages_of(*panel).toStdString();
        EXPECT_TRUE(messages_of(*panel).mid(messages_of(*panel).indexOf(said)).contains(now_at));
        EXPECT_TRUE(panel->path_field()->toolTip().contains(now_at)) << panel->path_field()->toolTip().toStdString();
        EXPECT_TRUE(wait_until([&] { return before->path() == now_at; })) << before->path().toStdString();
        EXPECT_TRUE(before->notice_view()->accessibleName().contains(now_at))
            << before->notice_view()->accessibleName().toStdString();
        const std::size_t lines = data_lines(now_at).size();
        ASSERT_TRUE(wait_until([&] { return data_lines(now_at).size() >= lines + 2; }));
        // The newest line the run wrote shows in the window that followed it.
        const QString newest = data_lines(now_at).back().join(QLatin1Char(','));
        EXPECT_TRUE(wait_until([&] {
            for (QTextBlock b = before->text_view()->document()->begin(); b.isValid(); b = b.next()) {
                if (b.text() == newest) return true;
            }
            return false;
        })) << before->text_view()->toPlainText().right(300).toStdString();
        panel->on_view_file_clicked();
        ui::log_file_view* after = nullptr;
        for (auto* v : panel->findChildren<ui::log_file_view*>()) {
            if (v != before) after = v;
        }
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(after->path(), now_at);
        EXPECT_TRUE(wait_until([&] { return after->text_view()->toPlainText().contains(QStringLiteral("# Created")); }))
            << after->text_view()->toPlainText().left(200).toStdString();
        feeder->stop();
        panel->stop()->click();
        EXPECT_EQ(read_text(other.toStdString()), others) << "the link's file took nothing";
        EXPECT_EQ(panel->path_field()->text(), file);
        qDeleteAll(panel->findChildren<ui::log_file_view*>());
    }
}

// Bytes without a line end appended by another program during a run: the
// run's next line begins on a line of its own, so every data line keeps its
// cells (today's pandas recipe reads the file).
TEST_F(logging_run_file_test, bytes_appended_without_a_line_end_join_no_line) {
    const QString file = path(QStringLiteral("appended.csv"));
    auto panel = make_panel(2);
    set_paced_run(*panel, file);
    panel->set_grace_period(0ms);
    panel->start()->click();
    ASSERT_TRUE(wait_until([&] { return panel->running() && !panel->starting(); }));
    const auto feeder = feed(2);
    ASSERT_TRUE(wait_until([&] { return data_lines(file).size() >= 3; }));
    std::ofstream(file.toStdString(), std::ios::binary | std::ios::app) << "foreign text";
    ASSERT_TRUE(wait_until([&] { return messages_of(*panel).contains(QStringLiteral("added 12 bytes")); }))
        << messages_of(*panel).toStdString();
    const std::size_t now = data_lines(file).size();
    ASSERT_TRUE(wait_until([&] { return data_lines(file).size() >= now + 3; }));
    feeder->stop();
    panel->stop()->click();
    for (const QStringList& line : data_lines(file)) {
        if (line.join(QLatin1Char(',')) == QStringLiteral("foreign text")) continue;
        EXPECT_EQ(line.size(), 3) << line.join(QLatin1Char(',')).toStdString();
    }
    EXPECT_TRUE(read_text(file.toStdString()).find("foreign text\r\n") != std::string::npos);
}

// The program's log says how many lines the file took once the stop has
// written the last of them: lines that waited for a channel are written at
// Stop, and counted.
TEST_F(logging_run_file_test, the_program_log_says_how_many_lines_the_file_took_after_the_last_of_them) {
    sorvik::test_support::log_capture capture;
    const QString file = path(QStringLiteral("count.csv"));
    auto panel = make_panel(2);
    set_paced_run(*panel, file);  // lines wait an hour for E1:01, which never reports
    panel->start()->click();
    ASSERT_TRUE(wait_until([&] { return panel->running() && !panel->starting(); }));
    auto feeder = feed(1);
    ASSERT_TRUE(wait_until([&] { return feeder->sent() >= 30; }));
    feeder->stop();
    panel->stop()->click();
    ASSERT_TRUE(wait_until([&] { return capture.contains("logging run 1: stopped after"); }));
    const auto lines = data_lines(file);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(capture.count_containing("stopped after"), 1u);
    EXPECT_TRUE(capture.contains("logging run 1: stopped after " + std::to_string(lines.size()) + " lines"))
        << capture.dump();
    // And after the logger's own last word.
    const auto messages = capture.messages();
    std::size_t stopped = messages.size();
    std::size_t counted = messages.size();
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].find("logger stopped") != std::string::npos) stopped = i;
        if (messages[i].find("stopped after") != std::string::npos) counted = i;
    }
    EXPECT_LT(stopped, counted);
}

// Where the interval or the time stamp is chosen: a stamp in whole seconds
// with an interval under a second is said to repeat.
TEST_F(logging_run_file_test, a_time_stamp_in_whole_seconds_with_an_interval_under_a_second_is_noted) {
    struct row {
        int stamp;  // the choice's index
        double interval;
        bool noted;
    };
    const row rows[] = {
        {1, 0.5, true},  {3, 0.5, true},  {1, 0.999, true}, {1, 1.0, false}, {3, 2.5, false},
        {0, 0.5, false}, {2, 0.5, false}, {4, 0.1, false},  {5, 0.1, false},
    };
    auto panel = make_panel();
    panel->show();
    for (const row& r : rows) {
        SCOPED_TRACE(QStringLiteral("%1 at %2 s").arg(r.stamp).arg(r.interval).toStdString());
        panel->timestamp_choice()->setCurrentIndex(r.stamp);
        panel->interval_field()->setValue(r.interval);
        EXPECT_EQ(panel->stamp_note_label()->isVisible(), r.noted);
        EXPECT_EQ(panel->stamp_note_label()->text().contains(QStringLiteral("several lines share each stamp")),
                  r.noted);
    }
}

// The note is shown whole also where the tab is narrow and scrolls (a large
// scale on a small screen): its lines are never cut.
TEST_F(logging_run_file_test, the_stamp_note_is_shown_whole_in_a_narrow_scrolled_tab) {
    QScrollArea page;
    page.setWidgetResizable(true);
    auto owned = make_panel();
    ui::logging_panel* panel = owned.release();
    page.setWidget(panel);
    panel->timestamp_choice()->setCurrentIndex(1);
    panel->interval_field()->setValue(0.5);
    for (const int width : {1400, 1000, 900}) {
        SCOPED_TRACE(width);
        page.resize(width, 500);
        page.show();
        QLabel* note = panel->stamp_note_label();
        ASSERT_TRUE(wait_until([&] {
            QCoreApplication::processEvents();
            return note->isVisible() && note->height() >= note->heightForWidth(note->width());
        })) << note->height()
            << " px for " << note->heightForWidth(note->width()) << " at " << note->width();
    }
}

// Save Messages never writes into a file another program writes (a log of
// another copy), and says why.
TEST_F(logging_run_file_test, save_messages_leave_a_file_another_program_writes_as_it_is) {
    const QString file = path(QStringLiteral("their.csv"));
    std::ofstream(file.toStdString(), std::ios::binary) << "a log being written\r\n";
    lock_holder_process other(file.toStdString());
    ASSERT_TRUE(other.held());
    auto panel = make_panel();
    panel->path_field()->setText(path(QStringLiteral("mine.csv")));
    panel->start()->click();  // messages to save
    ASSERT_TRUE(wait_until([&] { return panel->running() && !panel->starting(); }));
    panel->stop()->click();
    prompts.criticals.clear();
    prompts.save_answer = file;
    panel->on_save_messages();
    ASSERT_EQ(prompts.criticals.size(), 1);
    EXPECT_TRUE(prompts.criticals.front().contains(
        QStringLiteral("another program is writing it (process %1").arg(other.pid())))
        << prompts.criticals.front().toStdString();
    EXPECT_EQ(read_text(file.toStdString()), "a log being written\r\n");
}

// On a disk already full, the file opens but takes no header: the tab says it
// could not write to it, not that it could not open it, and leaves no file.
TEST_F(logging_run_file_test, a_start_whose_header_does_not_fit_says_it_could_not_write) {
    const char* disk =
        sorvik::view::test::folder_on_small_disk(path(QStringLiteral("disk")), QStringLiteral("4k"), 4096);
    if (disk == nullptr) return;
    const QString file = QDir(QString::fromLocal8Bit(disk)).filePath(QStringLiteral("full.csv"));
    auto panel = make_panel();
    panel->path_field()->setText(file);
    panel->start()->click();
    ASSERT_TRUE(wait_until([&] { return !panel->running(); }));
    EXPECT_EQ(prompts.criticals, QStringList{"Could not write to output file: No space left on device."});
    EXPECT_TRUE(messages_of(*panel).contains("ERROR: Could not write to output file: No space left on device."))
        << messages_of(*panel).toStdString();
    EXPECT_FALSE(messages_of(*panel).contains("Could not open")) << messages_of(*panel).toStdString();
    EXPECT_FALSE(QFileInfo::exists(file));
}

// The lines that waited for a channel are written at Stop; where the disk has
// no room for them, Messages say so, with how many lines the file holds.
TEST_F(logging_run_file_test, a_write_that_fails_at_stop_is_said) {
    const char* disk =
        sorvik::view::test::folder_on_small_disk(path(QStringLiteral("disk")), QStringLiteral("8k"), 4096);
    if (disk == nullptr) return;
    sorvik::test_support::log_capture capture;
    // A name with a place marker in it is said as it is.
    const QString file = QDir(QString::fromLocal8Bit(disk)).filePath(QStringLiteral("stop%3.csv"));
    constexpr int channels = 40;
    auto panel = make_panel(channels);
    set_paced_run(*panel, file);  // every line waits for the channel that never reports
    panel->start()->click();
    ASSERT_TRUE(wait_until([&] { return panel->running() && !panel->starting(); }));
    // Lines of about 250 bytes: more wait than the page left takes.
    auto feeder = feed(channels - 1);
    ASSERT_TRUE(wait_until([&] { return feeder->sent() >= 150; }));
    feeder->stop();
    panel->stop()->click();
    const QString said = QStringLiteral(
                             "ERROR: Could not write the last lines to the log file at Stop: No space left "
                             "on device. %1 holds the ")
                             .arg(file);
    ASSERT_TRUE(wait_until([&] { return messages_of(*panel).contains(said); }, 30000))
        << messages_of(*panel).toStdString();
    const auto lines = data_lines(file);
    EXPECT_TRUE(messages_of(*panel).contains(said + QString::number(lines.size()) + " lines of this run"))
        << messages_of(*panel).toStdString() << " | " << lines.size();
    EXPECT_TRUE(capture.contains("stopped after " + std::to_string(lines.size()) +
                                 " lines, its last write failed: No space left on device"))
        << capture.dump();
    const std::string text = read_text(file.toStdString());
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << "the last line is whole";
    // The status says the failure as a failure during a run does.
    EXPECT_EQ(panel->status()->text(), QStringLiteral("Failed: No space left on device. Lines written: "));
    EXPECT_EQ(panel->counter()->text(), QString::number(lines.size()));
    // Only the lines the file took are said to be written.
    EXPECT_FALSE(capture.contains("stop: wrote the")) << capture.dump();
    EXPECT_TRUE(capture.contains("line(s) still waiting reached the file")) << capture.dump();
}

}  // namespace
