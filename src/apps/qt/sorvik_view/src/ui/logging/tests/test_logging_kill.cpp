// Killing the program with SIGKILL while it logs leaves only complete lines.

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>

#include "logging_test_support.hpp"

using sorvik::view::test::read_text;

namespace {

// Starts a helper program that logs into a temporary file, kills it mid-run and checks what is
// left on disk. The parent polls the file with data_lines, which skips empty and '#' lines but
// also counts an unfinished last one. Once the child is reaped, the file is read again and checked
// line by line.
std::size_t data_lines(const std::string& text) {
    std::size_t n = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line != "\r" && line[0] != '#') ++n;
    }
    return n;
}

TEST(logging_kill, sigkill_leaves_complete_lines) {
    sorvik::view::test::app();
    QTemporaryDir dir;
    const std::string file = dir.filePath(QStringLiteral("killed.csv")).toStdString();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl(SORVIK_LOGGING_KILL_HELPER, SORVIK_LOGGING_KILL_HELPER, file.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Four header lines and some data lines, then the kill, mid-run.
    const bool written = sorvik::view::test::wait_until([&] { return data_lines(read_text(file)) >= 4 + 15; }, 60000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Checked only after the kill and waitpid, so a timed-out wait leaves no child running or
    // unreaped.
    ASSERT_TRUE(written);
    // False if the helper ended by itself, for example with 127 after a failed execl.
    EXPECT_TRUE(WIFSIGNALED(status));

    const std::string text = read_text(file);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << "the file ends inside a line";
    std::istringstream in(text);
    std::string line;
    std::size_t width = 0;
    std::size_t rows = 0;
    while (std::getline(in, line)) {
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(line.back(), '\r') << line;
        line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const std::size_t cells = static_cast<std::size_t>(std::count(line.begin(), line.end(), ',')) + 1;
        // The first line without '#' sets the cell count that the later ones must match.
        if (width == 0) width = cells;
        EXPECT_EQ(cells, width) << line;
        ++rows;
    }
    EXPECT_GE(rows, 19u);
}

}  // namespace
