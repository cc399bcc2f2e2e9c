// The locks that keep copies of the program off each other's files, and the
// whole-file write in place that takes them.

#include "sorvik/common/file_lock.hpp"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sorvik/common/fs.hpp"
#include "sorvik/test_support/temp_folder.hpp"

namespace {

namespace fs = sorvik::common::fs;
namespace lock = sorvik::common::file_lock;
using sorvik::test_support::temp_folder;

// This program's name, whole (the system's short name is cut at 15 characters).
std::string own_program() { return std::filesystem::read_symlink("/proc/self/exe").filename().string(); }

int open_to_write(const std::filesystem::path& p) { return ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644); }

// The lock belongs to the open file: a second open of the same file, in this
// very process too, is refused and told who holds it; once the first is
// closed, the file may be taken again.
TEST(FileLock, OneOpenFileHoldsItAndItsHolderIsNamed) {
    temp_folder dir;
    const auto file = dir.path() / "run.csv";
    const int first = open_to_write(file);
    const int second = open_to_write(file);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_FALSE(lock::holder_of(file).has_value());

    lock::holder by;
    int error = -1;
    ASSERT_EQ(lock::try_lock(first, by, error), lock::outcome::taken);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(lock::try_lock(second, by, error), lock::outcome::held);
    EXPECT_EQ(by.pid, static_cast<long>(::getpid()));
    EXPECT_EQ(by.program, own_program());
    EXPECT_TRUE(by.this_process);
    EXPECT_EQ(lock::describe(by), "process " + std::to_string(::getpid()) + " (" + own_program() + ")");
    const auto looked = lock::holder_of(file);
    ASSERT_TRUE(looked.has_value());
    EXPECT_EQ(looked->pid, static_cast<long>(::getpid()));
    // A look takes no lock: the holder still holds it, nobody else got it.
    EXPECT_EQ(lock::try_lock(second, by, error), lock::outcome::held);

    ::close(first);
    EXPECT_FALSE(lock::holder_of(file).has_value());
    EXPECT_EQ(lock::try_lock(second, by, error), lock::outcome::taken);
    ::close(second);

    // A pipe is no shared file: it takes no lock, and nothing waits.
    const auto pipe = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_EQ(lock::try_lock(reader, by, error), lock::outcome::failed);
    EXPECT_FALSE(lock::holder_of(pipe).has_value());
    ::close(reader);
    EXPECT_EQ(lock::describe(lock::holder{}), "");
}

// The lock goes with the process that took it, however it ends.
TEST(FileLock, ALockEndsWithItsProcessEvenKilled) {
    temp_folder dir;
    const auto file = dir.path() / "run.csv";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        const int fd = open_to_write(file);
        lock::holder by;
        int error = 0;
        const char taken = fd >= 0 && lock::try_lock(fd, by, error) == lock::outcome::taken ? 'y' : 'n';
        (void)!::write(ready[1], &taken, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    // Ended on every way out, a failed assertion included.
    struct ender {
        pid_t child;
        bool done = false;
        void end() {
            if (std::exchange(done, true)) return;
            ::kill(child, SIGKILL);
            (void)::waitpid(child, nullptr, 0);
        }
        ~ender() { end(); }
    } end_child{child};
    char taken = 0;
    ASSERT_EQ(::read(ready[0], &taken, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(taken, 'y');
    const auto held = lock::holder_of(file);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->pid, static_cast<long>(child));
    EXPECT_FALSE(held->this_process);
    const int fd = open_to_write(file);
    lock::holder by;
    int error = 0;
    EXPECT_EQ(lock::try_lock(fd, by, error), lock::outcome::held);
    EXPECT_EQ(by.pid, static_cast<long>(child));

    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    end_child.done = true;
    EXPECT_EQ(lock::try_lock(fd, by, error), lock::outcome::taken);
    ::close(fd);
}

// A record lock another program holds on the file keeps no one from taking
// the log's own lock, and names no holder.
TEST(FileLock, ARecordLockOfAnotherProgramIsNoHolder) {
    temp_folder dir;
    const auto file = dir.path() / "run.csv";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        const int fd = open_to_write(file);
        struct flock record {};
        record.l_type = F_WRLCK;
        record.l_whence = SEEK_SET;
        const char taken = fd >= 0 && ::fcntl(fd, F_SETLK, &record) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &taken, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    struct ender {
        pid_t child;
        ~ender() {
            ::kill(child, SIGKILL);
            (void)::waitpid(child, nullptr, 0);
        }
    } const end_child{child};
    char taken = 0;
    ASSERT_EQ(::read(ready[0], &taken, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(taken, 'y');
    EXPECT_FALSE(lock::holder_of(file).has_value());
    const int fd = open_to_write(file);
    lock::holder by;
    int error = 0;
    EXPECT_EQ(lock::try_lock(fd, by, error), lock::outcome::taken);
    EXPECT_EQ(by.pid, 0);
    ::close(fd);
}

// The system's table of locks names files by device and inode: a lock on a
// file of another file system that has the same inode number (small numbers
// are common to every tmpfs) is not taken for a lock of this file. The test
// runs itself again in a user and mount namespace with two tmpfs of its own.
TEST(FileLock, ALockOnAnotherFileSystemsFileOfTheSameInodeIsNotThisFilesHolder) {
    const char* mounts = std::getenv("SORVIK_TWO_TMPFS");
    if (mounts == nullptr) {
        if (std::system("unshare -rm true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no user and mount namespaces here";
        temp_folder dir;
        std::filesystem::create_directories(dir.path() / "a");
        std::filesystem::create_directories(dir.path() / "b");
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string command =
            "unshare -rm sh -c 'mount -t tmpfs tmpfs \"$1\" && mount -t tmpfs tmpfs \"$2\" && "
            "SORVIK_TWO_TMPFS=1 exec \"$3\" --gtest_filter=\"$4\" --dir-a=\"$1\" --dir-b=\"$2\"' sh '" +
            (dir.path() / "a").string() + "' '" + (dir.path() / "b").string() + "' '" +
            std::filesystem::read_symlink("/proc/self/exe").string() + "' '" + info->test_suite_name() + "." +
            info->name() + "' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return;
    }
    std::filesystem::path a, b;
    for (const std::string& arg : ::testing::internal::GetArgvs()) {
        if (arg.rfind("--dir-a=", 0) == 0) a = arg.substr(8);
        if (arg.rfind("--dir-b=", 0) == 0) b = arg.substr(8);
    }
    ASSERT_FALSE(a.empty() || b.empty());
    const int mine = open_to_write(a / "run.csv");
    const int other = open_to_write(b / "other.csv");
    struct stat sa {};
    struct stat sb {};
    ASSERT_EQ(::fstat(mine, &sa), 0);
    ASSERT_EQ(::fstat(other, &sb), 0);
    if (sa.st_ino != sb.st_ino) GTEST_SKIP() << "the two file systems gave other inode numbers";
    lock::holder by;
    int error = 0;
    ASSERT_EQ(lock::try_lock(other, by, error), lock::outcome::taken);
    EXPECT_FALSE(lock::holder_of(a / "run.csv").has_value()) << "another file system's lock was taken for this file's";
    EXPECT_EQ(lock::try_lock(mine, by, error), lock::outcome::taken);
    ASSERT_TRUE(lock::holder_of(a / "run.csv").has_value());
    ::close(mine);
    ::close(other);
}

TEST(FileLock, AFolderGuardKeepsOthersOutUntilItGoes) {
    temp_folder dir;
    {
        const lock::folder_guard first(dir.path(), std::chrono::milliseconds{0});
        ASSERT_TRUE(first.held());
        const lock::folder_guard second(dir.path(), std::chrono::milliseconds{0});
        EXPECT_FALSE(second.held());
    }
    const lock::folder_guard again(dir.path(), std::chrono::milliseconds{0});
    EXPECT_TRUE(again.held());
    const lock::folder_guard missing(dir.path() / "missing", std::chrono::milliseconds{0});
    EXPECT_FALSE(missing.held());
}

// Whole-file writes in place: a new file, an existing one replaced whole, and
// what is never written: a pipe (even with a reader there), a folder, a file
// another open file holds.
TEST(FsWriteInPlace, WritesRegularFilesOnlyAndLeavesAHeldFileAsItIs) {
    temp_folder dir;
    std::string reason;
    lock::holder by;
    EXPECT_EQ(fs::write_in_place(dir.path() / "new.txt", "first\n", reason, by), fs::in_place_result::written);
    EXPECT_EQ(dir.read("new.txt"), "first\n");
    dir.write("old.txt", "a longer text than the new one\n");
    EXPECT_EQ(fs::write_in_place(dir.path() / "old.txt", "short\n", reason, by), fs::in_place_result::written);
    EXPECT_EQ(dir.read("old.txt"), "short\n");

    const auto pipe = dir.path() / "pipe.txt";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(fs::write_in_place(pipe, "messages\n", reason, by), fs::in_place_result::not_regular);
    char byte = 0;
    EXPECT_LE(::read(reader, &byte, 1), 0) << "a byte reached the pipe";
    ::close(reader);
    EXPECT_EQ(fs::write_in_place(dir.path(), "messages\n", reason, by), fs::in_place_result::not_regular);

    dir.write("log.csv", "a running log\n");
    const int holder = open_to_write(dir.path() / "log.csv");
    int error = 0;
    ASSERT_EQ(lock::try_lock(holder, by, error), lock::outcome::taken);
    EXPECT_EQ(fs::write_in_place(dir.path() / "log.csv", "messages\n", reason, by), fs::in_place_result::held);
    EXPECT_TRUE(by.this_process);
    EXPECT_EQ(dir.read("log.csv"), "a running log\n");
    ::close(holder);

    EXPECT_EQ(fs::write_in_place(dir.path() / "missing" / "x.txt", "x", reason, by), fs::in_place_result::failed);
    EXPECT_EQ(reason, "No such file or directory");
}

// The path swapped between a file and a pipe while it is written, many times
// over: whatever moment the swap falls on, no byte ever reaches the pipe.
TEST(FsWriteInPlace, APathSwappedForAPipeIsNeverWrittenThrough) {
    temp_folder dir;
    const auto target = dir.path() / "messages.txt";
    const auto as_file = dir.path() / "file.txt";
    const auto as_pipe = dir.path() / "pipe.txt";
    ASSERT_EQ(::mkfifo(as_pipe.c_str(), 0600), 0);
    const int reader = ::open(as_pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        // The path names the file and the pipe by turns (a hard link each time).
        for (bool pipe = false; !done; pipe = !pipe) {
            const auto from = pipe ? as_pipe : as_file;
            ::unlink(target.c_str());
            (void)::link(from.c_str(), target.c_str());
        }
    });
    std::ofstream(as_file) << "";
    std::string reason;
    lock::holder by;
    int written = 0;
    int refused = 0;
    for (int i = 0; i < 2000; ++i) {
        const auto result = fs::write_in_place(target, "messages\n", reason, by);
        written += result == fs::in_place_result::written;
        refused += result == fs::in_place_result::not_regular;
    }
    done = true;
    swapper.join();
    char bytes[64];
    EXPECT_LE(::read(reader, bytes, sizeof bytes), 0) << "bytes reached the pipe";
    ::close(reader);
    EXPECT_GT(written + refused, 0);
}

}  // namespace
