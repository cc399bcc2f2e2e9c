// View File: the last lines of a log of any size, read from its end off the
// window's thread, then the lines appended; a file that shrinks or is replaced
// is read again from its end.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStringList>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>

#include "logging_test_support.hpp"

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/log_file_view.hpp"
#include "sorvik/view/ui/log_tail_reader.hpp"
#include "sorvik/view/ui/logging_panel.hpp"

namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;
using namespace std::chrono_literals;
using sorvik::view::test::wait_until;

namespace {

void write_file(const QString& path, const std::string& bytes, std::ios::openmode mode = std::ios::trunc) {
    std::ofstream out(path.toStdString(), std::ios::binary | std::ios::out | mode);
    out << bytes;
}

void append_file(const QString& path, const std::string& bytes) { write_file(path, bytes, std::ios::app); }

// A log as this program writes it: a comment, a header and `lines` data lines
// ending in CR LF.
std::string csv_data(int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) {
        text += "2026-12-24T10:00:" + std::to_string(i) + ".000," + std::to_string(20 + i % 7) + ".125," +
                std::to_string(100000 + i) + ".5\r\n";
    }
    return text;
}

std::string csv_log(int lines, const std::string& created = "2026-12-24T10:00:00") {
    return "# Created " + created + "\r\nTime,E1:00 [degC],E1:01 [kPa]\r\n" + csv_data(0, lines);
}

QString csv_line(int i) {
    return QString::fromStdString("2026-12-24T10:00:" + std::to_string(i) + ".000," + std::to_string(20 + i % 7) +
                                  ".125," + std::to_string(100000 + i) + ".5");
}

QStringList shown_lines(const QPlainTextEdit* text) {
    QStringList lines;
    for (QTextBlock b = text->document()->begin(); b.isValid(); b = b.next()) lines << b.text();
    if (lines.size() == 1 && lines.front().isEmpty()) lines.clear();
    return lines;
}

// The last lines shown, for a failure message.
std::string shown_tail(const QPlainTextEdit* text) {
    const QStringList lines = shown_lines(text);
    return QString::number(lines.size()).toStdString() + " lines, ending " +
           lines.last(std::min<qsizetype>(6, lines.size())).join('|').toStdString();
}

class log_file_view_test : public ::testing::Test {
protected:
    void SetUp() override {
        sorvik::view::test::app();
        ASSERT_TRUE(dir.isValid());
    }
    QString path(const QString& name) const { return dir.filePath(name); }
    QTemporaryDir dir;
};

// From the end of a file of a few MB, exactly its last lines, however the
// lines fall on the reads back from the end.
TEST_F(log_file_view_test, the_first_read_takes_the_last_lines_from_the_end) {
    const QString file = path(QStringLiteral("big.csv"));
    const int count = 60000;  // about 3 MB
    write_file(file, csv_log(count));
    ui::log_tail_reader reader(file);
    const ui::log_tail_update u = reader.read();
    EXPECT_TRUE(u.restart);
    EXPECT_TRUE(u.error.isEmpty());
    EXPECT_TRUE(u.partial.isEmpty());
    ASSERT_EQ(u.lines.size(), 500);
    for (int i = 0; i < 500; ++i) {
        ASSERT_EQ(u.lines[i], csv_line(count - 500 + i)) << i;
    }
    EXPECT_FALSE(reader.read().changed);  // nothing since
}

// Shapes of a file read back in chunks smaller than its lines, keeping 3.
TEST_F(log_file_view_test, lines_longer_than_a_chunk_and_files_without_a_last_line_end) {
    ui::log_tail_limits limits;
    limits.chunk_bytes = 7;
    limits.max_lines = 3;
    limits.tail_bytes = 200;
    limits.line_chars = 60;
    const std::string long_line(150, 'x');  // longer than a chunk and than it shows
    const std::string endless(300, 'y');    // longer than the tail bound
    const struct {
        const char* name;
        std::string bytes;
        QStringList lines;
        QString partial;
    } cases[] = {
        {"lines over chunks",
         "first line\nsecond, a longer one\nthird line here\nfourth: the last\n",
         {"second, a longer one", "third line here", "fourth: the last"},
         ""},
        {"CR LF", "a\r\nb\r\nc\r\nd\r\n", {"b", "c", "d"}, ""},
        {"white space around", "\tx\t1 \r\n  y\r\n", {"x\t1", "y"}, ""},
        {"no last line end", "one\ntwo\nthree\nfour", {"two", "three"}, "four"},
        {"fewer lines than kept", "only\n", {"only"}, ""},
        {"empty", "", {}, ""},
        {"a line longer than shown",
         "a\n" + long_line + "\nb\n",
         {"a", QString(60, QLatin1Char('x')) + QStringLiteral(" \u2026"), "b"},
         ""},
        {"one line longer than the bound",
         endless + "\n",
         {QStringLiteral("\u2026 ") + QString(60, QLatin1Char('y')) + QStringLiteral(" \u2026")},
         ""},
        {"UTF-8 across chunks", "\xc3\xa9t\xc3\xa9 \xe2\x84\x83\nz\n", {"\u00e9t\u00e9 \u2103", "z"}, ""},
    };
    for (const auto& c : cases) {
        const QString file = path(QString::fromLatin1(c.name));
        write_file(file, c.bytes);
        ui::log_tail_reader reader(file, limits);
        const ui::log_tail_update u = reader.read();
        EXPECT_TRUE(u.restart) << c.name;
        EXPECT_EQ(u.lines, c.lines) << c.name;
        EXPECT_EQ(u.partial, c.partial) << c.name;
    }
}

// After the end, what is appended: whole lines, and a line still being written
// shown as far as it goes and then whole.
TEST_F(log_file_view_test, appended_lines_are_followed) {
    const QString file = path(QStringLiteral("follow.csv"));
    write_file(file, "a\nb\n");
    ui::log_tail_reader reader(file);
    EXPECT_EQ(reader.read().lines, (QStringList{"a", "b"}));

    append_file(file, "c\r\nd");
    ui::log_tail_update u = reader.read();
    EXPECT_FALSE(u.restart);
    EXPECT_EQ(u.lines, QStringList{"c"});
    EXPECT_EQ(u.partial, QStringLiteral("d"));

    append_file(file, "ef\r\n");
    u = reader.read();
    EXPECT_FALSE(u.restart);
    EXPECT_EQ(u.lines, QStringList{"def"});
    EXPECT_TRUE(u.partial.isEmpty());
    EXPECT_FALSE(reader.read().changed);
}

// A file that shrank, another file at the path, a new run's file written over
// the old one past where it was read, and one that grew by more than a follow
// read: each is read again from its end.
TEST_F(log_file_view_test, a_shrunk_or_replaced_file_is_read_again_from_its_end) {
    ui::log_tail_limits limits;
    limits.max_lines = 3;
    limits.follow_bytes = 256;
    const QString file = path(QStringLiteral("run.csv"));
    const QString other = path(QStringLiteral("other.csv"));
    const struct {
        const char* name;
        std::function<void()> change;
        QStringList lines;
    } cases[] = {
        {"shrank", [&] { write_file(file, "x\ny\n"); }, {"x", "y"}},
        {"replaced",
         [&] {
             write_file(other, csv_log(4, "2026-12-24T11:00:00"));
             std::filesystem::rename(other.toStdString(), file.toStdString());
         },
         {csv_line(1), csv_line(2), csv_line(3)}},
        {"rewritten past the old end",
         [&] { write_file(file, csv_log(20, "2026-12-24T12:00:00")); },
         {csv_line(17), csv_line(18), csv_line(19)}},
        {"grew past a follow read",
         [&] { append_file(file, csv_data(10, 30)); },
         {csv_line(27), csv_line(28), csv_line(29)}},
    };
    for (const auto& c : cases) {
        write_file(file, csv_log(10));
        ui::log_tail_reader reader(file, limits);
        ASSERT_EQ(reader.read().lines, (QStringList{csv_line(7), csv_line(8), csv_line(9)})) << c.name;
        c.change();
        const ui::log_tail_update u = reader.read();
        EXPECT_TRUE(u.restart) << c.name;
        EXPECT_EQ(u.lines, c.lines) << c.name;
    }
}

TEST_F(log_file_view_test, a_file_that_is_not_there_yet_is_read_once_it_is) {
    const QString file = path(QStringLiteral("later.csv"));
    ui::log_tail_reader reader(file);
    ui::log_tail_update u = reader.read();
    EXPECT_TRUE(u.changed);
    EXPECT_FALSE(u.error.isEmpty());
    write_file(file, "a\n");
    u = reader.read();
    EXPECT_TRUE(u.restart);
    EXPECT_TRUE(u.error.isEmpty());
    EXPECT_EQ(u.lines, QStringList{"a"});

    // A pipe as log target is not read: its reader would take the lines, and
    // opening it would wait for a writer.
    const QString pipe = path(QStringLiteral("pipe.csv"));
    ASSERT_EQ(::mkfifo(pipe.toLocal8Bit().constData(), 0600), 0);
    ui::log_tail_reader pipe_reader(pipe);
    u = pipe_reader.read();
    EXPECT_TRUE(u.changed);
    EXPECT_EQ(u.error, QStringLiteral("not a regular file"));
}

// View File on a big log: the window is there, shown, before the file has been
// read at all (the reading answers through the event loop), then holds its
// last lines and follows what is appended, a partial line made whole.
TEST_F(log_file_view_test, view_file_shows_the_window_before_the_tail_is_read_and_follows) {
    core::app_config config;
    config.load();
    core::theme theme;
    sorvik::view::test::answered_prompts prompts;
    ui::logging_panel panel(&config, 300ms, 50ms, false, 33ms, theme);
    const QString file = path(QStringLiteral("week.csv"));
    const int count = 80000;  // about 4 MB
    write_file(file, csv_log(count));
    panel.path_field()->setText(file);

    panel.on_view_file_clicked();
    const auto dialogs = panel.findChildren<QDialog*>();
    ASSERT_EQ(dialogs.size(), 1);
    QDialog* dialog = dialogs.front();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("week.csv"));
    auto* text = dialog->findChild<QPlainTextEdit*>();
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->toPlainText().isEmpty()) << "read on the window's thread before it was shown";

    ASSERT_TRUE(wait_until([&] { return text->document()->blockCount() == 500; }));
    QStringList expected;
    for (int i = count - 500; i < count; ++i) expected << csv_line(i);
    EXPECT_EQ(shown_lines(text), expected);

    // A line wider than the view (a scroll bar comes) and one being written:
    // the view stays at the newest line.
    const std::string wide = "next," + std::string(400, '1');
    append_file(file, wide + "\r\nhalf");
    expected.remove(0, 2);  // the view keeps 500
    expected << QString::fromStdString(wide) << QStringLiteral("half");
    ASSERT_TRUE(wait_until([&] { return shown_lines(text) == expected; })) << shown_tail(text);
    QScrollBar* bar = text->verticalScrollBar();
    EXPECT_TRUE(wait_until([&] { return bar->value() == bar->maximum(); })) << bar->value() << " of " << bar->maximum();
    EXPECT_EQ(text->horizontalScrollBar()->value(), 0);  // lines from their start
    append_file(file, ",way\r\n");
    expected.back() = QStringLiteral("half,way");
    ASSERT_TRUE(wait_until([&] { return shown_lines(text) == expected; })) << shown_tail(text);
    EXPECT_EQ(bar->value(), bar->maximum());
    // Scrolled up by the user, the view stays where the user put it.
    bar->setValue(0);
    append_file(file, "after the scroll\r\n");
    expected.remove(0, 1);
    expected << QStringLiteral("after the scroll");
    ASSERT_TRUE(wait_until([&] { return shown_lines(text) == expected; })) << shown_tail(text);
    EXPECT_EQ(bar->value(), 0);

    // A new run on the same path, shorter: read again from its end.
    write_file(file, csv_log(3, "2026-12-24T13:00:00"));
    expected = QStringList{"# Created 2026-12-24T13:00:00", "Time,E1:00 [degC],E1:01 [kPa]", csv_line(0), csv_line(1),
                           csv_line(2)};
    ASSERT_TRUE(wait_until([&] { return shown_lines(text) == expected; })) << shown_tail(text);

    // The viewer's thread by its name: how many threads the process has is no
    // measure, as Qt and the sanitizers start and end their own meanwhile.
    const auto viewer_threads = [] {
        int n = 0;
        for (const QFileInfo& task :
             QDir(QStringLiteral("/proc/self/task")).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(task.filePath() + QStringLiteral("/comm"));
            if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "log file viewer") ++n;
        }
        return n;
    };
    ASSERT_GE(viewer_threads(), 1);
    dialog->close();  // deleted on close; its thread ends on its own
    ASSERT_TRUE(wait_until([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return panel.findChildren<QDialog*>().isEmpty();
    }));
    EXPECT_TRUE(ui::log_file_view::wait_for_closed_viewers(QDeadlineTimer(sorvik::view::test::scaled_ms(10000))));
    // (the system lets a thread go a moment after it has said it ended)
    EXPECT_TRUE(wait_until([&] { return viewer_threads() == 0; }));
}

}  // namespace
