// The Logging tab's Messages: lines with their time, as plain text; Clear and
// Save, which writes only into a regular file it may write.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QWidget>

#include "logging_test_support.hpp"
#include "sorvik/view/ui/logging_messages.hpp"

namespace ui = sorvik::view::ui;
using sorvik::view::test::read_text;

namespace {

// Drives the messages box without the rest of the tab: the tests append lines, then read the text
// area back or save it. Before each save, prompts.save_answer holds the path to save to, and
// prompts.criticals collects the errors reported. Each test gets its own temporary folder, and
// SetUp calls app() before a test body runs.
class logging_messages_test : public ::testing::Test {
protected:
    void SetUp() override {
        sorvik::view::test::app();
        ASSERT_TRUE(dir.isValid());
    }
    QString path(const QString& name) const { return dir.filePath(name); }

    sorvik::view::test::answered_prompts prompts;
    QTemporaryDir dir;
    QWidget tab;
    QWidget* box = new QWidget(&tab);
    // Declared after box and tab, since members are built in this order and this one takes
    // pointers to both; it is also destroyed before them.
    ui::logging_messages messages{box, &tab};
};

TEST_F(logging_messages_test, lines_are_plain_text_each_with_its_time_and_clear_empties_them) {
    messages.append(QStringLiteral("Logging started: <a&b>.csv"));
    messages.append(QStringLiteral("Logging stopped."));
    const QStringList lines = messages.text_area()->toPlainText().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines.at(0).endsWith(QStringLiteral(")  Logging started: <a&b>.csv"))) << lines.at(0).toStdString();
    EXPECT_TRUE(lines.at(0).startsWith(QLatin1Char('(')));
    // The pattern only lends its length: it has 21 characters, so the closing bracket must stand
    // at index 20.
    EXPECT_EQ(lines.at(0).indexOf(QStringLiteral(")  ")), QStringLiteral("(yyyy-MM-dd hh:mm:ss)").size() - 1);
    messages.clear();
    EXPECT_TRUE(messages.text_area()->toPlainText().isEmpty());
    messages.append(QStringLiteral("again"));
    EXPECT_EQ(messages.text_area()->toPlainText().count(QLatin1Char('\n')), 0) << "no empty line first";
}

TEST_F(logging_messages_test, save_messages_reports_an_unwritable_place) {
    // The temporary stream closes at the end of this statement, leaving a regular file where the
    // next path needs a folder. That fails for root too, unlike a permission bit.
    std::ofstream(path(QStringLiteral("plain")).toStdString()) << "x";
    messages.append(QStringLiteral("Logging stopped."));

    prompts.save_answer = path(QStringLiteral("plain/messages.txt"));
    messages.save();
    ASSERT_EQ(prompts.criticals.size(), 1);
    EXPECT_TRUE(prompts.criticals.front().contains(prompts.save_answer));

    // Emptied so that the isEmpty check below sees only the second save.
    prompts.criticals.clear();
    prompts.save_answer = path(QStringLiteral("messages"));
    messages.save();
    EXPECT_TRUE(prompts.criticals.isEmpty());
    const std::string saved = read_text(prompts.save_answer.toStdString());
    EXPECT_NE(saved.find("Logging stopped."), std::string::npos);
    EXPECT_EQ(saved.find("<"), std::string::npos);  // plain text, no HTML
}

TEST_F(logging_messages_test, save_messages_never_writes_into_a_pipe) {
    messages.append(QStringLiteral("Logging stopped."));
    const QString pipe = path(QStringLiteral("messages.fifo"));
    ASSERT_EQ(::mkfifo(pipe.toLocal8Bit().constData(), 0600), 0);
    // A reader is there, so that writing into the pipe would not block: only the
    // refusal keeps the messages out of it.
    const int reader = ::open(pipe.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // With O_NONBLOCK, opening the reading end returns at once although no writer exists yet.
    ASSERT_GE(reader, 0);
    // A guard, because a failed ASSERT returns from the test early.
    const auto close_reader = qScopeGuard([&] { ::close(reader); });

    prompts.save_answer = pipe;
    messages.save();
    ASSERT_EQ(prompts.criticals.size(), 1);
    EXPECT_TRUE(prompts.criticals.front().contains(QStringLiteral("not a regular file")));
    char byte = 0;
    // An empty pipe gives 0 with no writer left, or -1 while one still has it open; 1 would mean a
    // byte got in.
    EXPECT_LE(::read(reader, &byte, 1), 0);
}

}  // namespace
