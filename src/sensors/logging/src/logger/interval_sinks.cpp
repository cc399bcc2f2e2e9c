#include "interval_sinks.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sorvik/common/fs.hpp>
#include <sorvik/common/log.hpp>

namespace sorvik::logging {

namespace {

constexpr char bom[] = "\xEF\xBB\xBF";
// Every open of the log file appends: a file emptied by another program takes
// the next line at its new end, never past a hole of zeros.
constexpr int write_mode = O_WRONLY | O_CLOEXEC | O_APPEND;

path_file_sink::write_call& write_call_slot() {
    static path_file_sink::write_call call;
    return call;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

void path_file_sink::set_write_call(write_call call) { write_call_slot() = std::move(call); }

path_file_sink::path_file_sink(std::shared_ptr<std::atomic<std::uint64_t>> written_lines, failure_handler on_failure,
                               notice_handler on_notice)
    : written_lines_(std::move(written_lines)), on_failure_(std::move(on_failure)), on_notice_(std::move(on_notice)) {}

path_file_sink::~path_file_sink() {
    write_pending();
    if (fd_ >= 0) ::close(fd_);
}

path_file_sink::open_result path_file_sink::open(const std::filesystem::path& path, bool append, std::string& reason,
                                                 common::file_lock::holder& by) {
    path_ = path;
    // Made new where there is no file of the name, so that a failed start knows
    // what it may remove; else opened as it is, emptied only once it is ours.
    fd_ = ::open(path.c_str(), write_mode | O_CREAT | O_EXCL, 0666);
    created_ = fd_ >= 0;
    if (fd_ < 0 && errno == EEXIST) fd_ = ::open(path.c_str(), write_mode | O_CREAT, 0666);
    if (fd_ < 0) {
        reason = std::strerror(errno);
        return open_result::failed;
    }
    const auto close_file = [this] {
        ::close(fd_);
        fd_ = -1;
        created_ = false;
    };
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        reason = std::strerror(errno);
        close_file();
        return open_result::failed;
    }
    regular_ = S_ISREG(st.st_mode);
    if (regular_) {
        int error = 0;
        if (common::file_lock::try_lock(fd_, by, error) == common::file_lock::outcome::held) {
            reason = "another program is writing it";
            close_file();
            return open_result::held;
        }
        if (!append && st.st_size != 0) {
            if (::ftruncate(fd_, 0) != 0) {
                reason = std::strerror(errno);
                close_file();
                return open_result::failed;
            }
            st.st_size = 0;
        }
    }
    complete_size_ = regular_ ? static_cast<std::uint64_t>(st.st_size) : 0;
    seen_ = path_view::ours;
    return open_result::opened;
}

void path_file_sink::set_sections(std::string sections, bool with_bom) {
    std::lock_guard<std::mutex> lock(mutex_);
    sections_ = std::move(sections);
    bom_ = with_bom;
}

void path_file_sink::remove_if_created_and_empty() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!created_ || !regular_ || fd_ < 0) return;
    // Only the file this sink made, still under its name and still empty.
    struct stat own {};
    struct stat named {};
    if (::fstat(fd_, &own) != 0 || own.st_size != 0 || ::stat(path_.c_str(), &named) != 0 || !same_file(own, named)) {
        return;
    }
    if (::unlink(path_.c_str()) != 0) {
        SORVIK_LOG_WARNING("could not remove the empty log file({}) that the failed start made: {}", path_.string(),
                           std::strerror(errno));
        return;
    }
    created_ = false;
    SORVIK_LOG_INFO("removed the empty log file({}) that the failed start made", path_.string());
}

bool path_file_sink::write_now(std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    return write_all(text);
}

void path_file_sink::watch() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (lock.owns_lock()) check_path();
}

void path_file_sink::fail(const std::string& reason) {
    failed_ = true;
    SORVIK_LOG_ERROR("failed to write to the log file({}): {}: this and later lines are lost", path_.string(), reason);
    if (on_failure_) on_failure_(reason);
}

void path_file_sink::tell(file_notice notice) {
    notice.at = std::chrono::system_clock::now();
    SORVIK_LOG_WARNING("log file({}): {}", path_.string(), describe(notice));
    if (on_notice_) on_notice_(notice);
}

void path_file_sink::check_path() {
    if (fd_ < 0 || !regular_ || failed_) return;
    struct stat own {};
    if (::fstat(fd_, &own) != 0) return;
    if (own.st_nlink == 0) {
        take_path_again();
        return;
    }
    struct stat named {};
    path_view now = seen_;
    if (::stat(path_.c_str(), &named) == 0) {
        now = same_file(own, named) ? path_view::ours : path_view::other;
    } else if (errno == ENOENT || errno == ENOTDIR) {
        now = path_view::missing;
    }  // else the path cannot be looked at now: nothing is concluded
    const bool another_other = now == path_view::other && seen_ == path_view::other &&
                               (static_cast<unsigned long long>(named.st_dev) != seen_device_ ||
                                static_cast<unsigned long long>(named.st_ino) != seen_inode_);
    if (now != seen_ || another_other) {
        seen_ = now;
        if (now == path_view::other) {
            seen_device_ = static_cast<unsigned long long>(named.st_dev);
            seen_inode_ = static_cast<unsigned long long>(named.st_ino);
        }
        if (now != path_view::ours) {
            file_notice n;
            n.what = now == path_view::missing ? file_notice::kind::moved : file_notice::kind::replaced;
            if (auto name = common::fs::open_file_name(fd_)) n.now_at = name->string();
            tell(n);
        }
    }
    const auto size = static_cast<std::uint64_t>(own.st_size);
    if (size < complete_size_) {
        file_notice n;
        n.what = size == 0 ? file_notice::kind::emptied : file_notice::kind::shrunk;
        n.size = size;
        n.bytes = complete_size_ - size;
        complete_size_ = size;
        tell(n);
        if (size == 0) begin_again();
    } else if (size > complete_size_) {
        file_notice n;
        n.what = file_notice::kind::grown;
        n.size = size;
        n.bytes = size - complete_size_;
        complete_size_ = size;
        tell(n);
    }
}

void path_file_sink::begin_again() {
    std::string text = bom_ && complete_size_ == 0 ? std::string(bom, 3) : std::string{};
    text += sections_;
    if (!text.empty()) write_all(text);
}

void path_file_sink::take_path_again() {
    // A pipe put at the path is not waited on (non-blocking), nor written.
    int fd = ::open(path_.c_str(), write_mode | O_CREAT | O_EXCL, 0666);
    const bool made = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = ::open(path_.c_str(), write_mode | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        fail(std::string("the log file was deleted, and no file can be made at its path: ") + std::strerror(errno));
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        fail("the log file was deleted, and its path names no regular file now");
        return;
    }
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    common::file_lock::holder by;
    int error = 0;
    if (common::file_lock::try_lock(fd, by, error) == common::file_lock::outcome::held) {
        ::close(fd);
        fail("the log file was deleted, and another program is writing the file now at its path" +
             common::file_lock::describe_after(by));
        return;
    }
    ::close(fd_);
    fd_ = fd;
    created_ = made;
    complete_size_ = static_cast<std::uint64_t>(st.st_size);
    seen_ = path_view::ours;
    file_notice n;
    n.what = made ? file_notice::kind::deleted : file_notice::kind::taken_over;
    n.size = complete_size_;
    tell(n);
    begin_again();
}

bool path_file_sink::write_all(std::string_view text) {
    if (failed_ || fd_ < 0) return false;
    const auto& call = write_call_slot();
    std::size_t done = 0;
    while (done < text.size()) {
        const std::size_t rest = text.size() - done;
        const long n =
            call ? call(fd_, text.data() + done, rest) : static_cast<long>(::write(fd_, text.data() + done, rest));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A write that moves nothing and gives no reason would loop for ever.
        const std::string reason = n < 0 ? std::strerror(errno) : std::string{"the file accepts no more data"};
        // A torn line would be read as data: cut back to the last whole one, but
        // never into what the file held before this run.
        // (complete_size_ starts at the size the file was opened with.)
        // Only while the file is as this run left it: another writer's lines or a
        // file emptied meanwhile would be cut or padded with zeros.
        struct stat st {};
        const bool stated = regular_ && ::fstat(fd_, &st) == 0;
        const std::uint64_t left = complete_size_ + done;
        if (regular_ && (!stated || static_cast<std::uint64_t>(st.st_size) != left)) {
            SORVIK_LOG_ERROR(
                "the log file({}) is not as this run left it ({} bytes, this run left {}): it is not cut back, "
                "its last line may be torn",
                path_.string(), stated ? static_cast<std::int64_t>(st.st_size) : -1, left);
        } else if (regular_ && ::ftruncate(fd_, static_cast<off_t>(complete_size_)) != 0) {
            SORVIK_LOG_ERROR("could not cut the log file({}) back to its last complete line: {}", path_.string(),
                             std::strerror(errno));
        }
        fail(reason);
        return false;
    }
    complete_size_ += text.size();
    return true;
}

void path_file_sink::sink_it_(const spdlog::details::log_msg& msg) {
    if (failed_) return;
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    pending_.append(formatted.data(), formatted.size());
    ++pending_lines_;
    if (flush_each_line_) write_pending();
}

void path_file_sink::flush_() { write_pending(); }

void path_file_sink::write_pending() {
    if (pending_.empty()) return;
    // Never into a file that no name leads to any more, unsaid.
    check_path();
    if (write_all(pending_)) written_lines_->fetch_add(pending_lines_);
    pending_.clear();
    pending_lines_ = 0;
}

std::vector<std::string> memory_sink_mt::lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

void memory_sink_mt::sink_it_(const spdlog::details::log_msg& msg) {
    if (capacity_ == 0) return;
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (lines_.size() >= capacity_) lines_.pop_front();
    lines_.emplace_back(formatted.data(), formatted.size());
}

}  // namespace sorvik::logging
