#pragma once
// Test helper: another process that holds the lock of a file, as a logging run
// of another copy of the program does, until the helper goes.

#include <filesystem>

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sorvik/common/file_lock.hpp"

namespace sorvik::test_support {

class lock_holder_process {
public:
    // Opens (makes) the file in a child process and takes its lock there.
    explicit lock_holder_process(const std::filesystem::path& file) {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0) return;
        if (::pipe(release) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            common::file_lock::holder by;
            int error = 0;
            const bool taken =
                fd >= 0 && common::file_lock::try_lock(fd, by, error) == common::file_lock::outcome::taken;
            const char answer = taken ? 'y' : 'n';
            (void)!::write(ready[1], &answer, 1);
            char byte = 0;
            (void)!::read(release[0], &byte, 1);  // until the parent lets go
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        char answer = 0;
        held_ = pid_ > 0 && ::read(ready[0], &answer, 1) == 1 && answer == 'y';
        ::close(ready[0]);
        release_ = release[1];
    }
    ~lock_holder_process() { let_go(); }
    lock_holder_process(const lock_holder_process&) = delete;
    lock_holder_process& operator=(const lock_holder_process&) = delete;

    bool held() const { return held_; }
    pid_t pid() const { return pid_; }
    // Ends the child: the lock goes with it.
    void let_go() {
        if (release_ >= 0) ::close(release_);
        release_ = -1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        held_ = false;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

}  // namespace sorvik::test_support
