// View File: the last lines of a log of any size, read from its end off the
// window's thread, then the lines appended; a file that shrinks or is replaced
// is read again from its end.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScrollBar>
#include <QStringList>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>

#include "logging_test_support.hpp"

#include "sorvik/common/sleep.hpp"
#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/log_file_view.hpp"
#include "sorvik/view/ui/log_tail_reader.hpp"
#include "sorvik/view/ui/logging_panel.hpp"

namespace core = sorvik::view::core;
namespace ui = sorvik::view::ui;
namespace fs = std::filesystem;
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

// Nothing in the text is a broken character: no replacement mark, no half
// of a UTF-16 pair.
bool whole_characters(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == QChar::ReplacementCharacter || text[i].isLowSurrogate()) return false;
        if (text[i].isHighSurrogate()) {
            if (i + 1 >= text.size() || !text[i + 1].isLowSurrogate()) return false;
            ++i;
        }
    }
    return true;
}

// A writer that opens a pipe to write, as `cat > pipe` does: its open waits
// until a reader opens the other end. released() tells whether it got past it.
class blocked_pipe_writer {
public:
    explicit blocked_pipe_writer(const QString& pipe) : pipe_(pipe.toLocal8Bit().toStdString()) {
        thread_ = std::thread([this] {
            const int fd = ::open(pipe_.c_str(), O_WRONLY | O_CLOEXEC);
            released_ = true;
            if (fd >= 0) ::close(fd);
        });
    }
    ~blocked_pipe_writer() {
        // A reader of our own lets the writer's open return, so it can end.
        const int fd = ::open(pipe_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        thread_.join();
        if (fd >= 0) ::close(fd);
    }
    bool released() const { return released_; }

private:
    std::string pipe_;
    std::atomic<bool> released_{false};
    std::thread thread_;
};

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

// A pipe as log target, its writer waiting in its open (as `cat > pipe`): the
// viewer, read after read, never opens the pipe, so the writer waits on and is
// not let through to a write without a reader. Nor through a link to it.
TEST_F(log_file_view_test, a_pipe_is_never_opened_while_its_writer_waits) {
    const QString pipe = path(QStringLiteral("pipe.csv"));
    ASSERT_EQ(::mkfifo(pipe.toLocal8Bit().constData(), 0600), 0);
    const QString link = path(QStringLiteral("link.csv"));
    ASSERT_TRUE(QFile::link(pipe, link));
    blocked_pipe_writer writer(pipe);
    std::this_thread::sleep_for(50ms);  // the writer is in its open
    for (const QString& target : {pipe, link}) {
        ui::log_tail_reader reader(target);
        for (int i = 0; i < 5; ++i) {
            const ui::log_tail_update u = reader.read();
            EXPECT_EQ(u.error, QStringLiteral("not a regular file")) << target.toStdString();
        }
    }
    // The window over the pipe, following it for a while.
    ui::log_file_view view(pipe, 20ms, nullptr);
    ASSERT_TRUE(wait_until([&] { return view.reads_answered() >= 10; }));
    EXPECT_TRUE(view.text_view()->toPlainText().contains(QStringLiteral("not a regular file")));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(writer.released()) << "the pipe was opened: its writer was let through";
}

// A line cut by a bound on bytes shows whole characters: the read back from
// the end begins anywhere in a character of two, three or four bytes, and a
// line longer than shown is cut after whole characters (a UTF-16 pair and a
// letter with its accent are one each).
TEST_F(log_file_view_test, a_cut_line_starts_and_ends_on_whole_characters) {
    ui::log_tail_limits limits;
    limits.chunk_bytes = 7;
    limits.max_lines = 3;
    limits.tail_bytes = 200;
    limits.line_chars = 60;
    for (const char* c : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
        const std::string ch(c);
        const QString shown_char = QString::fromUtf8(ch);
        for (std::size_t extra = 0; extra < ch.size(); ++extra) {
            // One line of 300 bytes: where the bound falls in its characters
            // moves by one byte with each `extra`.
            std::string line;
            while (line.size() + ch.size() <= 300) line += ch;
            line += std::string(extra, 'z');
            const QString file = path(QStringLiteral("cut%1-%2").arg(ch.size()).arg(extra));
            write_file(file, line + "\n");
            ui::log_tail_reader reader(file, limits);
            const ui::log_tail_update u = reader.read();
            ASSERT_EQ(u.lines.size(), 1) << ch.size() << " " << extra;
            const QString& shown = u.lines.front();
            EXPECT_TRUE(whole_characters(shown)) << shown.toStdString();
            ASSERT_TRUE(shown.startsWith(QStringLiteral("\u2026 ") + shown_char)) << shown.toStdString();
            QString body = shown.mid(2);
            if (body.endsWith(QStringLiteral(" \u2026"))) body.chop(2);
            EXPECT_TRUE(QString::fromUtf8(line).endsWith(body) || QString::fromUtf8(line).contains(body))
                << shown.toStdString();
        }
    }

    // The ends of lines longer than shown (5 characters, 20 bytes).
    limits.tail_bytes = 4096;
    limits.line_chars = 5;
    const struct {
        const char* name;
        std::string bytes;
        QString line;
    } ends[] = {
        {"pairs", "ab\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\n",
         QStringLiteral("ab\U0001F600\U0001F600\U0001F600 \u2026")},
        {"the byte bound in a character",
         "a\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\n",
         QStringLiteral("a\U0001F600\U0001F600\U0001F600\U0001F600 \u2026")},
        {"a letter and its accent",
         "abcde\xcc\x81"
         "f\n",
         QStringLiteral("abcd \u2026")},
    };
    for (const auto& e : ends) {
        const QString file = path(QString::fromLatin1(e.name));
        write_file(file, e.bytes);
        ui::log_tail_reader reader(file, limits);
        EXPECT_EQ(reader.read().lines, QStringList{e.line}) << e.name;
    }

    // A line being written that ends inside a character shows what is whole.
    const QString file = path(QStringLiteral("written.csv"));
    write_file(file, "x\nab\xe2\x82");
    ui::log_tail_reader reader(file, limits);
    ui::log_tail_update u = reader.read();
    EXPECT_EQ(u.partial, QStringLiteral("ab"));
    append_file(file, "\xac\n");
    u = reader.read();
    EXPECT_EQ(u.lines, QStringList{QStringLiteral("ab\u20ac")});
}

// The bounds as they are: a line of more than 4 MiB, the read back from its
// end beginning inside a character, is shown from the next whole one and cut
// after 10,000 characters.
TEST_F(log_file_view_test, the_read_back_bound_inside_a_character_of_a_long_line) {
    const ui::log_tail_limits limits;
    for (const char* c : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
        const std::string ch(c);
        std::string line;
        line.reserve(static_cast<std::size_t>(limits.tail_bytes) + 16);
        while (line.size() < static_cast<std::size_t>(limits.tail_bytes) + 8) line += ch;
        // The file's size less the bound falls one byte into a character.
        const std::size_t size = line.size() + 2;  // CR LF
        const std::size_t into = (size - static_cast<std::size_t>(limits.tail_bytes)) % ch.size();
        line.insert(0, std::string((ch.size() + 1 - into) % ch.size(), 'q'));
        ASSERT_EQ((line.size() + 2 - static_cast<std::size_t>(limits.tail_bytes)) % ch.size(), 1U);
        const QString file = path(QStringLiteral("long%1.csv").arg(ch.size()));
        write_file(file, "# Created 2026-12-24T10:00:00\r\n" + line + "\r\n");
        ui::log_tail_reader reader(file, limits);
        const ui::log_tail_update u = reader.read();
        QString expected = QStringLiteral("\u2026 ");
        for (int i = 0; i < limits.line_chars; ++i) expected += QString::fromUtf8(ch);
        expected += QStringLiteral(" \u2026");
        ASSERT_EQ(u.lines.size(), 1) << ch.size();
        const QString& shown = u.lines.front();
        EXPECT_TRUE(shown == expected) << ch.size() << ": " << shown.size() << " of " << expected.size()
                                       << " UTF-16 units, " << shown.left(6).toStdString() << " ... "
                                       << shown.right(6).toStdString();
    }
}

// A new run on the file shown (Append): the view shows the file's last lines,
// the run's header block among them, not only what the run writes after it.
TEST_F(log_file_view_test, a_new_run_appending_to_the_file_shown_is_read_from_its_end) {
    const QString file = path(QStringLiteral("append.csv"));
    write_file(file, csv_log(600));
    ui::log_file_view view(file, 20ms, nullptr);
    QPlainTextEdit* text = view.text_view();
    ASSERT_TRUE(wait_until([&] { return text->document()->blockCount() == 500; }));

    // The run's first bytes come before the view hears of it, and after.
    const std::string header = "# Created 2026-12-24T14:00:00\r\nTime,E1:00 [degC],E1:01 [kPa]\r\n";
    append_file(file, header + csv_data(600, 603));
    view.set_path(file);
    append_file(file, csv_data(603, 605));
    QStringList expected;
    for (int i = 600 - 493; i < 600; ++i) expected << csv_line(i);
    expected << "# Created 2026-12-24T14:00:00"
             << "Time,E1:00 [degC],E1:01 [kPa]";
    for (int i = 600; i < 605; ++i) expected << csv_line(i);
    ASSERT_EQ(expected.size(), 500);
    ASSERT_TRUE(wait_until([&] { return shown_lines(text) == expected; })) << shown_tail(text);
}

// Through the Logging tab, both Append choices: View File open, Start, Stop,
// Start again: each time the viewer holds the file's last lines, the new
// header block included.
TEST_F(log_file_view_test, view_file_after_a_new_run_appending_to_the_same_file) {
    for (const int choice : {1, 3}) {  // append without and with the question
        SCOPED_TRACE(choice);
        core::app_config config;
        config.load();
        core::theme theme;
        sorvik::view::test::answered_prompts prompts;
        ui::logging_panel panel(&config, 300ms, 20ms, false, 33ms, theme);
        panel.set_sleep_control({[](const std::string&) {}, [] {}, [] { return true; }});
        panel.on_device_added(sorvik::view::test::make_device(QStringLiteral("E1"), QStringLiteral("ZAM"), 2));
        panel.source_rows().value(QStringLiteral("E1:00")).check_box->setChecked(true);
        const QString file = path(QStringLiteral("runs%1.csv").arg(choice));
        write_file(file, csv_log(700));
        panel.path_field()->setText(file);
        panel.file_exists_choice()->setCurrentIndex(choice);
        panel.interval_field()->setValue(9.0);

        panel.on_view_file_clicked();
        auto* text = panel.findChild<QDialog*>()->findChild<QPlainTextEdit*>();
        ASSERT_TRUE(wait_until([&] { return text->document()->blockCount() == 500; }));
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run);
            panel.start()->click();
            ASSERT_TRUE(wait_until([&] { return panel.running() && !panel.starting(); }));
            // The file's last 500 lines, as the file has them now.
            const auto last_lines = [&] {
                QStringList all = QString::fromStdString(sorvik::view::test::read_text(file.toStdString()))
                                      .split(QStringLiteral("\r\n"));
                if (!all.isEmpty() && all.back().isEmpty()) all.removeLast();
                for (QString& l : all) l = l.trimmed();
                return all.mid(std::max<qsizetype>(0, all.size() - 500));
            };
            ASSERT_TRUE(wait_until([&] { return shown_lines(text) == last_lines(); }))
                << shown_tail(text) << " | file: " << last_lines().last(3).join('|').toStdString();
            EXPECT_EQ(text->document()->blockCount(), 500);
            // Each run's header block, the one just begun too.
            EXPECT_EQ(shown_lines(text).filter(QStringLiteral("# Created: ")).size(), run + 1);
            panel.stop()->click();
            ASSERT_FALSE(panel.running());
        }
        EXPECT_EQ(prompts.questions.size(), choice == 3 ? 2 : 0);
    }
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

namespace {

// What other programs do to the file shown is said under the lines, with the
// time it was seen: deleted or moved (the lines shown stay), replaced by
// another file, emptied, cut; a file renamed back is followed as before.
TEST_F(log_file_view_test, what_became_of_the_file_shown_is_said_under_its_lines) {
    const QString file = path(QStringLiteral("shown.csv"));
    const QString aside = path(QStringLiteral("aside.csv"));
    struct row {
        const char* name;
        std::function<void()> meddle;
        QString said;
        QStringList shown;  // the lines shown once it is said
    };
    QStringList before;
    before << "# Created 2026-12-24T10:00:00"
           << "Time,E1:00 [degC],E1:01 [kPa]";
    for (int i = 0; i < 4; ++i) before << csv_line(i);
    const row rows[] = {
        {"deleted", [&] { QFile::remove(file); },
         QStringLiteral("the file was no longer at %1 (deleted, moved or renamed)"), before},
        {"moved", [&] { QFile::rename(file, aside); },
         QStringLiteral("the file was no longer at %1 (deleted, moved or renamed)"), before},
        {"replaced",
         [&] {
             QFile::rename(file, aside);
             write_file(file, csv_log(1, "2026-12-24T11:00:00"));
         },
         QStringLiteral("%1 was another file"),
         QStringList{"# Created 2026-12-24T11:00:00", "Time,E1:00 [degC],E1:01 [kPa]", csv_line(0)}},
        {"emptied", [&] { fs::resize_file(file.toStdString(), 0); },
         QStringLiteral("%1 was emptied by another program"), QStringList{}},
        {"cut", [&] { fs::resize_file(file.toStdString(), 31); }, QStringLiteral("%1 was cut or written anew"),
         QStringList{"# Created 2026-12-24T10:00:00"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        QFile::remove(aside);
        write_file(file, csv_log(4));
        ui::log_file_view view(file, 20ms, nullptr);
        QPlainTextEdit* text = view.text_view();
        ASSERT_TRUE(wait_until([&] { return shown_lines(text) == before; })) << shown_tail(text);
        EXPECT_FALSE(view.notice_view()->isVisibleTo(&view));
        r.meddle();
        const QString said = r.said.arg(file);
        ASSERT_TRUE(wait_until([&] { return view.notice_view()->accessibleName().contains(said); }))
            << view.notice_view()->accessibleName().toStdString();
        EXPECT_TRUE(view.notice_view()->isVisibleTo(&view));
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^At \\d\\d:\\d\\d:\\d\\d "))
                        .match(view.notice_view()->accessibleName())
                        .hasMatch())
            << view.notice_view()->accessibleName().toStdString();
        EXPECT_TRUE(wait_until([&] { return shown_lines(text) == r.shown; })) << shown_tail(text);
        if (std::string(r.name) == "moved") {
            // Renamed back: the same file, followed as before, and nothing more said.
            QFile::rename(aside, file);
            append_file(file, csv_data(4, 5));
            QStringList more = before;
            more << csv_line(4);
            EXPECT_TRUE(wait_until([&] { return shown_lines(text) == more; })) << shown_tail(text);
            EXPECT_TRUE(wait_until([&] { return !view.notice_view()->isVisibleTo(&view); }));
        }
    }
}

// A file that can no longer be read (a failing disk answers EIO): the lines
// shown stay, and the window says with the time why nothing newer shows; once
// the file answers again, the lines that came meanwhile show and the note goes.
TEST_F(log_file_view_test, a_file_that_can_no_longer_be_read_is_said_with_the_time) {
    const QString file = path(QStringLiteral("failing.csv"));
    write_file(file, csv_log(4));
    std::atomic<bool> failing{false};
    ui::log_tail_reader::set_read_call([&](int fd, char* into, qint64 size, qint64 offset) -> qint64 {
        if (failing) {
            errno = EIO;
            return -1;
        }
        return ::pread(fd, into, static_cast<size_t>(size), static_cast<off_t>(offset));
    });
    const auto restore = qScopeGuard([] { ui::log_tail_reader::set_read_call({}); });
    ui::log_file_view view(file, 20ms, nullptr);
    QPlainTextEdit* text = view.text_view();
    QStringList shown{"# Created 2026-12-24T10:00:00", "Time,E1:00 [degC],E1:01 [kPa]"};
    for (int i = 0; i < 4; ++i) shown << csv_line(i);
    ASSERT_TRUE(wait_until([&] { return shown_lines(text) == shown; })) << shown_tail(text);
    failing = true;
    append_file(file, csv_data(4, 6));
    const QString said = QStringLiteral("%1 could no longer be read (Input/output error)").arg(file);
    ASSERT_TRUE(wait_until([&] { return view.notice_view()->accessibleName().contains(said); }))
        << view.notice_view()->accessibleName().toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^At \\d\\d:\\d\\d:\\d\\d "))
                    .match(view.notice_view()->accessibleName())
                    .hasMatch());
    EXPECT_TRUE(view.notice_view()->isVisibleTo(&view));
    const auto answered = view.reads_answered();
    ASSERT_TRUE(wait_until([&] { return view.reads_answered() >= answered + 3; }));
    EXPECT_EQ(shown_lines(text), shown) << "what was shown stays";
    failing = false;
    shown << csv_line(4) << csv_line(5);
    EXPECT_TRUE(wait_until([&] { return shown_lines(text) == shown; })) << shown_tail(text);
    EXPECT_TRUE(wait_until([&] { return !view.notice_view()->isVisibleTo(&view); }));
}

// A new run on the same path that writes the file anew (it keeps its inode
// and its first bytes, a run started within the same second) and has written
// past where the view had read: only a new reader, reading from the end,
// shows the new file; following the old one would read on from the middle.
TEST_F(log_file_view_test, a_new_run_writing_the_file_anew_is_read_by_a_new_reader) {
    const QString file = path(QStringLiteral("anew.csv"));
    write_file(file, csv_log(3));
    // No follow read of its own within the test: only the new run's read.
    ui::log_file_view view(file, std::chrono::hours(1), nullptr);
    QPlainTextEdit* text = view.text_view();
    ASSERT_TRUE(wait_until([&] { return text->document()->blockCount() == 5; })) << shown_tail(text);
    struct stat before {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &before), 0);
    // Emptied and written again in place, longer than before.
    std::string anew = "# Created 2026-12-24T10:00:00\r\nTime,E1:00 [degC],E1:01 [kPa]\r\n";
    for (int i = 0; i < 12; ++i)
        anew += "2026-12-24T10:00:" + std::to_string(i) + ".000,1" + std::to_string(i) + ",2\r\n";
    write_file(file, anew);
    struct stat after {};
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &after), 0);
    ASSERT_EQ(before.st_ino, after.st_ino) << "the test needs the file written in place";
    view.set_path(file);
    QStringList expected = QString::fromStdString(anew).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    ASSERT_TRUE(wait_until([&] { return shown_lines(text) == expected; })) << shown_tail(text);
}

// At a new run on the same path the lines shown stay until the read from the
// end replaces them: the window never goes blank while that read is under way.
TEST_F(log_file_view_test, the_lines_shown_stay_until_the_new_runs_read_replaces_them) {
    const QString file = path(QStringLiteral("stay.csv"));
    write_file(file, csv_log(600));
    ui::log_file_view view(file, std::chrono::hours(1), nullptr);
    QPlainTextEdit* text = view.text_view();
    ASSERT_TRUE(wait_until([&] { return text->document()->blockCount() == 500; }));
    const QStringList shown = shown_lines(text);
    append_file(file, "# Created 2026-12-24T14:00:00\r\nTime,E1:00 [degC],E1:01 [kPa]\r\n");
    view.set_path(file);
    // The read is answered through the event loop: nothing has come back yet.
    EXPECT_EQ(shown_lines(text), shown);
    EXPECT_EQ(view.windowTitle(), QStringLiteral("stay.csv"));
    QStringList expected = shown.mid(2);
    expected << "# Created 2026-12-24T14:00:00"
             << "Time,E1:00 [degC],E1:01 [kPa]";
    ASSERT_TRUE(wait_until([&] { return shown_lines(text) == expected; })) << shown_tail(text);
}

}  // namespace
