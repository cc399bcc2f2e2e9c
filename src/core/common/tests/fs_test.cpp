/*
 * Exercises whole-file reads and writes, the stream helpers and the opening of regular files,
 * using real files in a temporary folder that each test makes for itself. A call is judged by its
 * result, by what it did to the output or the file, and often by the log lines it caused. The
 * captures are mostly scoped by braces or a loop body, so that a count covers just the calls
 * inside. One test changes limits and signal handling of the whole process and must put them back
 * before it checks anything. Cases that rest on permission bits are left out for root, whom those
 * bits do not stop.
 */
#include "sorvik/common/fs.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "sorvik/common/json.hpp"
#include "sorvik/common/string.hpp"
#include "sorvik/test_support/log_capture.hpp"
#include "sorvik/test_support/temp_folder.hpp"
#include "sorvik/test_support/time_scale.hpp"

namespace {

using sorvik::common::log_policy;
using sorvik::test_support::log_capture;
using sorvik::test_support::temp_folder;
namespace fs = sorvik::common::fs;
using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(FsReadFile, ReadsBytesUnchanged) {
    temp_folder dir;
    // The length 8 is given because the text holds a NUL: built from the literal alone, the string
    // would end after "b". The line ends and the NUL must come back as they were written.
    dir.write("crlf.txt", std::string("a\r\nb\0c\r\n", 8));
    dir.write("empty.txt", "");
    // Filled beforehand, so that the later read of an empty file has to clear the output rather
    // than leave it alone.
    std::string out = "previous";
    ASSERT_TRUE(fs::read_file(dir.path() / "crlf.txt", out));
    EXPECT_EQ(out, std::string("a\r\nb\0c\r\n", 8));
    ASSERT_TRUE(fs::read_file((dir.path() / "empty.txt").string(), out));
    EXPECT_EQ(out, "");
}

TEST(FsReadFile, MissingAndUnreadableFollowPolicy) {
    temp_folder dir;
    const auto missing = dir.path() / "missing";
    std::string out;
    {
        log_capture capture;
        EXPECT_FALSE(fs::read_file(missing, out, log_policy::always));
        ASSERT_EQ(capture.messages().size(), 1u);
        EXPECT_THAT(capture.messages()[0], StartsWith("failed to read file(" + missing.string() + ") with error: ("));
    }
    // A missing file is silent under both of these policies; the folder and the locked file
    // further down show where unless_missing still reports.
    for (auto policy : {log_policy::unless_missing, log_policy::never}) {
        log_capture capture;
        EXPECT_FALSE(fs::read_file(missing, out, policy));
        EXPECT_TRUE(capture.lines().empty());
    }
    // A folder exists but cannot be read as a file: reported unless the policy is never.
    {
        log_capture capture;
        EXPECT_FALSE(fs::read_file(dir.path(), out, log_policy::unless_missing));
        EXPECT_EQ(capture.lines().size(), 1u);
    }
    // Root reads a file whatever its mode is, so with mode 0 the read would succeed and the case
    // would prove nothing.
    if (::geteuid() != 0) {
        dir.write("locked", "x");
        ::chmod((dir.path() / "locked").c_str(), 0);
        log_capture capture;
        EXPECT_FALSE(fs::read_file(dir.path() / "locked", out, log_policy::unless_missing));
        EXPECT_EQ(capture.lines().size(), 1u);
    }
}

// A file's size is checked before the bytes are allocated: a document that
// is really a disk image is refused, whatever the caller's policy of logging
// a missing file (sparse files: nothing is written to disk).
TEST(FsReadFile, FileLargerThanTheBoundIsRefusedBeforeItIsRead) {
    temp_folder dir;
    struct size_case {
        const char* name;
        std::uint64_t size;
        bool read;
    };
    // The bound itself is still allowed; one byte more is refused. The last size is 2^30 bytes, 1
    // GiB.
    const std::vector<size_case> cases{
        {"at the bound", fs::max_read_bytes, true},
        {"one byte over", fs::max_read_bytes + 1, false},
        {"a disk image", std::uint64_t{1} << 30, false},
    };
    for (const auto& c : cases) {
        const auto path = dir.path() / "big.json";
        dir.write("big.json", "");
        std::filesystem::resize_file(path, c.size);
        // The policy changes only the logging, never the outcome: an oversized file exists, so
        // unless_missing reports it just as always does, and never alone keeps quiet.
        for (auto policy : {log_policy::always, log_policy::unless_missing, log_policy::never}) {
            log_capture capture;
            std::string out = "previous";
            EXPECT_EQ(fs::read_file(path, out, policy), c.read) << c.name;
            if (c.read) {
                EXPECT_EQ(out.size(), c.size) << c.name;
                EXPECT_TRUE(capture.lines().empty()) << c.name;
            } else {
                // Compared inside EXPECT_TRUE so that a failure does not print an output that may
                // be very large.
                EXPECT_TRUE(out == "previous") << c.name << ": the output was written";
                EXPECT_EQ(capture.count_containing(fmt::format("file({}) is {} bytes, more than the {} a file read "
                                                               "whole may have: not read",
                                                               path.string(), c.size, fs::max_read_bytes)),
                          policy == log_policy::never ? 0U : 1U)
                    << c.name;
            }
        }
    }
}

// A file that cannot be opened is reported with the system's reason, not the
// stream's "basic_ios::clear: iostream error".
TEST(FsReadFile, FailuresGiveTheSystemsReason) {
    temp_folder dir;
    dir.write("plain", "x");
    struct reason_case {
        const char* name;
        std::function<bool(const std::filesystem::path&)> call;
        std::filesystem::path path;
        std::string message;
    };
    std::string out;
    const auto missing = dir.path() / "missing";
    // A path that goes on below a regular file fails with "Not a directory" rather than "No such
    // file or directory", which shows that the reason follows the actual error.
    const auto under_file = dir.path() / "plain" / "f.json";
    const auto read = [&](const std::filesystem::path& p) { return fs::read_file(p, out, log_policy::always); };
    const auto write = [](const std::filesystem::path& p) { return fs::write_file(p, "x"); };
    // The touch helpers also need a stream, and the input one a size; these wrappers supply
    // throwaway ones so that every case has the same call shape.
    const auto touch_in = [](const std::filesystem::path& p) {
        std::ifstream in;
        std::uint64_t size = 0;
        return fs::touch_input(in, size, p);
    };
    const auto touch_out = [](const std::filesystem::path& p) {
        std::ofstream o;
        return fs::touch_output(o, p, true);
    };
    std::vector<reason_case> cases{
        {"read missing", read, missing,
         "failed to read file(" + missing.string() + ") with error: (No such file or directory)"},
        {"read under a file", read, under_file,
         "failed to read file(" + under_file.string() + ") with error: (Not a directory)"},
        {"write under a file", write, under_file,
         "failed to write to file(" + under_file.string() + ") with error: (Not a directory)"},
        {"touch missing input", touch_in, missing,
         "failed to touch file(" + missing.string() + ") with error: (No such file or directory)"},
        {"touch output under a file", touch_out, under_file,
         "failed to touch file(" + under_file.string() + ") with error: (Not a directory)"},
    };
    if (::geteuid() != 0) {
        dir.write("locked", "x");
        ::chmod((dir.path() / "locked").c_str(), 0);
        const auto locked = dir.path() / "locked";
        cases.push_back({"read unreadable", read, locked,
                         "failed to read file(" + locked.string() + ") with error: (Permission denied)"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_capture capture;
        EXPECT_FALSE(c.call(c.path));
        // Fatal, because the next line indexes the first message and must not run on an empty
        // list.
        ASSERT_FALSE(capture.messages().empty());
        EXPECT_EQ(capture.messages()[0], c.message);
    }
}

TEST(FsWriteFile, WritesWithOptionalBomAndTruncates) {
    temp_folder dir;
    dir.write("f.txt", "a much longer old content");
    ASSERT_TRUE(fs::write_file(dir.path() / "f.txt", "new", true));
    EXPECT_EQ(dir.read("f.txt"), "\xEF\xBB\xBFnew");
    // The new text is shorter than what the file holds, so leftovers of the old content, its byte
    // order mark included, would show.
    ASSERT_TRUE(fs::write_file((dir.path() / "f.txt").string(), "plain"));
    EXPECT_EQ(dir.read("f.txt"), "plain");
}

TEST(FsWriteFile, KeepsPermissionsAndLinks) {
    temp_folder dir;
    dir.write("target.json", "old");
    ::chmod((dir.path() / "target.json").c_str(), 0640);
    std::filesystem::create_symlink(dir.path() / "target.json", dir.path() / "link.json");
    // The write goes through the link: the link stays a link, and its target gets the new bytes
    // while keeping mode 0640. Simply renaming a new file over the link's own path would replace
    // the link and leave the target old.
    ASSERT_TRUE(fs::write_file(dir.path() / "link.json", "new"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "link.json"));
    EXPECT_EQ(dir.read("target.json"), "new");
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "target.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A write that fails part way (here: the process may not write files larger
// than 4 KiB) must leave the old file whole and no temporary file beside it.
TEST(FsWriteFile, FailureMidwayKeepsTheOldFile) {
    temp_folder dir;
    dir.write("settings.json", "old content");
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going over the file size limit raises SIGXFSZ, which ends the process by default. Ignored,
    // it lets the write fail with an error that the code under test can handle.
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered. An unprivileged process may raise that again up to the hard
    // limit, which is what makes the restore below possible.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bool written = true;
    {
        log_capture capture;
        // 64 KiB is sixteen times the limit of 4096 bytes, so the write cannot complete. The
        // result is only noted here and checked after the restore, so that the checks do not run
        // under the limit.
        written = fs::write_file(dir.path() / "settings.json", std::string(64 * 1024, 'n'));
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // The limit is lifted before the handler comes back, so no write in between can meet the limit
    // with the deadly default action in force.
    std::signal(SIGXFSZ, previous_handler);
    EXPECT_FALSE(written);
    const std::string kept = dir.read("settings.json");
    EXPECT_TRUE(kept == "old content") << kept.size() << " bytes: " << kept.substr(0, 40);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    // The folder must hold this one name and nothing else; a leftover temporary file would add a
    // second.
    EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}

TEST(FsWriteFile, MissingFolderFails) {
    temp_folder dir;
    const auto path = dir.path() / "nope" / "f.txt";
    {
        log_capture capture;
        EXPECT_FALSE(fs::write_file(path, "x"));
        ASSERT_EQ(capture.messages().size(), 1u);
        EXPECT_THAT(capture.messages()[0], StartsWith("failed to write to file(" + path.string() + ") with error: ("));
    }
    {
        log_capture capture;
        // The last argument silences the log; the one before it is the byte order mark switch,
        // left off.
        EXPECT_FALSE(fs::write_file(path, "x", false, true));
        EXPECT_TRUE(capture.lines().empty());
    }
}

TEST(FsStreams, TouchAppendAndRead) {
    temp_folder dir;
    const auto out_path = dir.path() / "out.csv";
    {
        // The stream lives in its own block because its destructor flushes and closes it; the
        // content is read back only after that.
        std::ofstream out;
        ASSERT_TRUE(fs::touch_output(out, out_path, true));
        EXPECT_TRUE(fs::append_lines(out, {"a", "b"}));
        // An empty list succeeds and writes nothing, not even a line end.
        EXPECT_TRUE(fs::append_lines(out, {}));
    }
    EXPECT_EQ(dir.read("out.csv"), "a\r\nb\r\n");
    {
        std::ofstream out;
        // With false the old content is kept and new lines go after it; with true, as in the block
        // after this one, the file is emptied on opening.
        ASSERT_TRUE(fs::touch_output(out, out_path, false));
        // The byte order mark is written where the append happens, even though the file already
        // has content, so it ends up in the middle.
        EXPECT_TRUE(fs::append_lines(out, {"c"}, true));
    }
    // The literal is split after the mark because "c" is a hex digit and would otherwise be taken
    // into the \xBF escape.
    EXPECT_EQ(dir.read("out.csv"),
              "a\r\nb\r\n\xEF\xBB\xBF"
              "c\r\n");
    {
        std::ofstream out;
        ASSERT_TRUE(fs::touch_output(out, out_path, true));
    }
    EXPECT_EQ(dir.read("out.csv"), "");

    // Split for the same reason before "abcd". The first two bytes, 34 12, are read as the
    // little-endian word 0x1234, the third is the single byte 7, and four letters remain.
    dir.write("in.bin", std::string("\x34\x12\x07"
                                    "abcd",
                                    7));
    std::ifstream in;
    std::uint64_t size = 0;
    ASSERT_TRUE(fs::touch_input(in, size, dir.path() / "in.bin"));
    EXPECT_EQ(size, 7u);
    // The offset moves on by the bytes read: 2 after the word, 3 after the byte, 6 after "abc". A
    // failed or empty read leaves it where it was.
    std::uint64_t offset = 0;
    std::uint16_t word = 0;
    std::uint8_t byte = 0;
    ASSERT_TRUE(fs::read_append(in, offset, word));
    EXPECT_EQ(word, 0x1234);
    ASSERT_TRUE(fs::read_append(in, offset, byte));
    EXPECT_EQ(byte, 7);
    EXPECT_EQ(offset, 3u);
    // The string's size is the number of bytes asked for, so an empty one asks for nothing and
    // succeeds.
    std::string empty;
    EXPECT_TRUE(fs::read_buffer(in, offset, empty));
    EXPECT_EQ(offset, 3u);
    std::string buffer(3, '\0');
    ASSERT_TRUE(fs::read_buffer(in, offset, buffer));
    EXPECT_EQ(buffer, "abc");
    EXPECT_EQ(offset, 6u);
    // Two bytes are asked for at offset 6 of a 7-byte file, where only one is left.
    std::vector<std::uint8_t> bytes(2);
    {
        log_capture capture;
        EXPECT_FALSE(fs::read_buffer_bytes(in, offset, bytes));
        EXPECT_EQ(offset, 6u);
        ASSERT_EQ(capture.messages().size(), 1u);
        EXPECT_THAT(capture.messages()[0], StartsWith("read_buffer: failed with error: ("));
    }
}

TEST(FsStreams, ShortReadOnStateOnlyStream) {
    temp_folder dir;
    dir.write("one.bin", "x");
    // Opened directly rather than through touch_input. On such a stream a short read is reported
    // as a size mismatch with both counts, not with the "failed with error" text seen in the
    // previous test.
    std::ifstream in(dir.path() / "one.bin", std::ios::binary);
    std::uint64_t offset = 0;
    std::uint16_t word = 0;
    log_capture capture;
    EXPECT_FALSE(fs::read_append(in, offset, word));
    EXPECT_EQ(offset, 0u);
    EXPECT_THAT(capture.messages(), ElementsAre("read_append: size mismatch: expected 2 bytes, read 1"));
    // A new stream is needed because the short read has left the first one in a failed state. The
    // offset is still 0, since the failed read did not move it.
    std::ifstream in2(dir.path() / "one.bin", std::ios::binary);
    std::string buffer(4, '\0');
    EXPECT_FALSE(fs::read_buffer(in2, offset, buffer));
    EXPECT_EQ(capture.messages().back(), "read_buffer: size mismatch: expected 4, read 1");
}

TEST(FsStreams, NotOpenAndTouchFailures) {
    temp_folder dir;
    std::ifstream closed;
    std::uint64_t offset = 0;
    std::uint8_t byte = 0;
    std::string buffer(1, '\0');
    std::vector<std::uint8_t> bytes(1);
    {
        log_capture capture;
        EXPECT_FALSE(fs::read_append(closed, offset, byte));
        EXPECT_FALSE(fs::read_buffer(closed, offset, buffer));
        EXPECT_FALSE(fs::read_buffer_bytes(closed, offset, bytes));
        EXPECT_THAT(capture.messages(), ElementsAre("read_append: file is not open", "read_buffer: file is not open",
                                                    "read_buffer: file is not open"));
    }
    {
        log_capture capture;
        // The extra argument only silences the log; the call still fails.
        EXPECT_FALSE(fs::read_append(closed, offset, byte, true));
        EXPECT_TRUE(capture.lines().empty());
    }
    {
        log_capture capture;
        std::ifstream in;
        std::uint64_t size = 0;
        EXPECT_FALSE(fs::touch_input(in, size, dir.path() / "missing"));
        std::ofstream out;
        EXPECT_FALSE(fs::touch_output(out, dir.path() / "no" / "file", true));
        ASSERT_EQ(capture.messages().size(), 2u);
        EXPECT_THAT(capture.messages()[0], StartsWith("failed to touch file("));
        EXPECT_THAT(capture.messages()[1], StartsWith("failed to touch file("));
    }
}

// A path may come from a configuration and be of any length: the log lines
// about it quote it (and the system's message that repeats it) as values are
// quoted, whatever fails.
// A pipe's writer that waits in its open, as `cat > pipe` does, until a
// reader opens the other end.
class waiting_pipe_writer {
public:
    explicit waiting_pipe_writer(std::filesystem::path pipe) : pipe_(std::move(pipe)) {
        thread_ = std::thread([this] {
            // Opening a pipe to write blocks until a reader has it open, so the flag set on the
            // next line tells that somebody opened the reading end.
            const int fd = ::open(pipe_.c_str(), O_WRONLY | O_CLOEXEC);
            released_ = true;
            if (fd >= 0) ::close(fd);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // in its open by now
    }
    // Opens the reading end itself, so that a writer still waiting can finish and the join cannot
    // hang. O_NONBLOCK makes this open return at once even with no writer there, and the
    // descriptor is closed only after the join, so a thread that reaches its open late still finds
    // a reader. The pipe must still exist at this point.
    ~waiting_pipe_writer() {
        const int fd = ::open(pipe_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        thread_.join();
        if (fd >= 0) ::close(fd);
    }
    bool released() const { return released_; }

private:
    std::filesystem::path pipe_;
    // Atomic because the writer's thread sets it while the test's thread reads it.
    std::atomic<bool> released_{false};
    std::thread thread_;
};

// Only regular files are opened to read: a pipe (its writer waiting), a link
// to one or a device is refused at once, never opened, so the writer is not
// let through to a write without a reader, and nothing waits. A link to a
// regular file is followed.
TEST(FsOpenRegularFile, PipesAndDevicesAreNeverOpened) {
    temp_folder dir;
    const auto pipe = dir.path() / "pipe.json";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const auto link = dir.path() / "link.json";
    std::filesystem::create_symlink(pipe, link);
    dir.write("plain.json", "{}");
    const auto plain_link = dir.path() / "plain-link.json";
    std::filesystem::create_symlink(dir.path() / "plain.json", plain_link);
    // Declared after the folder, so it is destroyed first, while the pipe its destructor has to
    // open is still there.
    waiting_pipe_writer writer(pipe);
    for (const auto& p : {pipe, link, std::filesystem::path("/dev/null")}) {
        SCOPED_TRACE(p.string());
        const auto began = std::chrono::steady_clock::now();
        int error = -1;
        EXPECT_EQ(fs::open_regular_file(p, error), -1);
        // An error of 0 together with the result -1 means that the path was refused for its kind;
        // a failed system call gives its errno instead, as the missing file does below. The -1 set
        // beforehand proves that the value is written.
        EXPECT_EQ(error, 0);
        EXPECT_EQ(fs::open_failure_reason(error), "not a regular file");
        log_capture capture;
        std::string out = "previous";
        EXPECT_FALSE(fs::read_file(p, out, log_policy::always));
        EXPECT_EQ(out, "previous");
        EXPECT_TRUE(capture.contains("with error: (not a regular file)")) << capture.dump();
        std::ifstream in;
        std::uint64_t size = 0;
        EXPECT_FALSE(fs::touch_input(in, size, p));
        EXPECT_FALSE(in.is_open());
        nlohmann::json document;
        EXPECT_FALSE(sorvik::common::json::read_file(p, document, log_policy::always));
        // The bound covers all the calls made for this path. One that waited on the pipe or the
        // device would exceed it or hang.
        EXPECT_LT(std::chrono::steady_clock::now() - began, sorvik::test_support::scaled(std::chrono::seconds(2)));
    }
    // Checked once every refusal is done: had any of the calls opened the pipe for reading, the
    // waiting writer would have got through.
    EXPECT_FALSE(writer.released()) << "the pipe was opened";

    int error = -1;
    const int fd = fs::open_regular_file(plain_link, error);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(error, 0);
    char bytes[4] = {};
    // The buffer has room for four bytes, so a result of 2 shows that the whole file, and nothing
    // more, was read.
    EXPECT_EQ(::read(fd, bytes, sizeof bytes), 2);
    EXPECT_EQ(std::string(bytes, 2), "{}");
    // The descriptor must not be inherited by programs this process starts.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
    EXPECT_EQ(fs::open_regular_file(dir.path() / "missing", error), -1);
    EXPECT_EQ(error, ENOENT);
    std::string out;
    EXPECT_TRUE(fs::read_file(plain_link, out));
    EXPECT_EQ(out, "{}");
    std::ifstream in;
    std::uint64_t size = 0;
    ASSERT_TRUE(fs::touch_input(in, size, plain_link));
    // This is the size of the file the link leads to, not of the link. The read after it shows
    // that the stream is left at the start once the size is known.
    EXPECT_EQ(size, 2U);
    std::string first(2, '\0');
    in.read(first.data(), 2);
    EXPECT_EQ(first, "{}");
}

TEST(FsLogLines, AHugePathIsQuoted) {
    temp_folder dir;
    // A single name of 2^20 (1048576) characters is far longer than file systems accept, so each
    // call below fails and has to log the path.
    const auto path = dir.path() / std::string(1 << 20, 'f');
    log_capture capture;
    std::string text;
    EXPECT_FALSE(fs::read_file(path, text, log_policy::always));
    EXPECT_FALSE(fs::write_file(path, "x"));
    nlohmann::json document;
    EXPECT_FALSE(sorvik::common::json::read_file(path, document, log_policy::always));
    EXPECT_FALSE(sorvik::common::json::write_file(path, nlohmann::json::object()));
    const auto lines = capture.lines();
    // Four calls fail, and each is expected to log at least one line.
    EXPECT_GE(lines.size(), 4U);
    for (const auto& line : lines) {
        // Room for the quoted path, for the system's message that may repeat it, and for the fixed
        // words around them; an unquoted path would take over a million bytes.
        EXPECT_LT(line.text.size(), 3 * sorvik::common::string::max_quoted_bytes) << line.text.substr(0, 300);
    }
    // Shortening must keep the beginning of the path, so that a reader of the log can still tell
    // which file was meant.
    EXPECT_TRUE(capture.contains("failed to write to file(" + dir.path().string() + "/fff"))
        << capture.dump().substr(0, 3000);
}

}  // namespace
