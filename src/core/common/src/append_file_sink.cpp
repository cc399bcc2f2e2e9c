#include "append_file_sink.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/common.h>

#include "platform.hpp"

namespace sorvik::common::log {

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

append_file_sink::append_file_sink(std::filesystem::path file, std::size_t max_size, std::size_t max_files)
    : file_(std::move(file)), max_size_(max_size), max_files_(max_files) {
    fd_ = open_file(true);
    if (fd_ < 0) {
        spdlog::throw_spdlog_ex("Failed opening file " + file_.string() + " for writing", errno);
    }
}

append_file_sink::~append_file_sink() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::filesystem::path append_file_sink::numbered(const std::filesystem::path& file, std::size_t index) {
    if (index == 0) {
        return file;
    }
    auto name = file.stem();
    name += "." + std::to_string(index);
    name += file.extension();
    return file.parent_path() / name;
}

int append_file_sink::open_file(bool follow) const {
    int fd;
    do {
        fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW), 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void append_file_sink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t text;
    formatter_->format(msg, text);
    // Another copy may have rotated the file: the record goes where the name
    // points now, so the file under the name holds the newest of every copy.
    struct stat mine {};
    struct stat named {};
    const bool have_mine = ::fstat(fd_, &mine) == 0;
    if (have_mine && (::stat(file_.c_str(), &named) != 0 || !same_file(mine, named))) {
        reopen();
    } else if (have_mine && max_files_ > 0 && mine.st_size > 0 &&
               static_cast<std::size_t>(mine.st_size) + text.size() > max_size_) {
        rotate();
    }
    if (!platform::write_all(fd_, text.data(), text.size())) {
        spdlog::throw_spdlog_ex("Failed writing to file " + file_.string(), errno);
    }
}

void append_file_sink::reopen() {
    // A link put at the name during the run is never followed: the records
    // never go into a file that another program's link leads to.
    const int next = open_file(false);
    if (next < 0) {
        // Records go on into the file as it is now named rather than nowhere.
        return;
    }
    ::close(fd_);
    fd_ = next;
}

void append_file_sink::rotate() {
    // Every copy writing to this file locks it here, so one at a time decides.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
    struct stat mine {};
    struct stat named {};
    const bool ours = ::fstat(fd_, &mine) == 0 && ::stat(file_.c_str(), &named) == 0 && same_file(mine, named);
    // Once renamed, the name never comes back to this file: still ours means
    // nobody rotated it while this copy waited for the lock.
    if (ours) {
        for (std::size_t i = max_files_; i > 0; --i) {
            const auto from = numbered(file_, i - 1);
            std::error_code ignored;
            if (std::filesystem::exists(from, ignored)) {
                // Replaces the oldest, which is dropped.
                ::rename(from.c_str(), numbered(file_, i).c_str());
            }
        }
    }
    ::flock(fd_, LOCK_UN);
    reopen();
}

}  // namespace sorvik::common::log
