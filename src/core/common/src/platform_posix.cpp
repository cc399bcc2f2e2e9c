// POSIX implementation of the platform layer.
#include "platform.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace sorvik::common::platform {

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string(value);
}

const char* data_root_variable(bool system_wide) { return system_wide ? "PROGRAMDATA" : "APPDATA"; }

namespace {
std::optional<std::filesystem::path> user_root() {
    if (auto appdata = env("APPDATA")) {
        return std::filesystem::path(*appdata);
    }
    // The XDG rule: only an absolute XDG_CONFIG_HOME counts.
    if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
        return std::filesystem::path(*xdg);
    }
    if (auto home = env("HOME"); home && (*home)[0] == '/') {
        return std::filesystem::path(*home) / ".config";
    }
    return std::nullopt;
}
}  // namespace

std::optional<std::filesystem::path> data_root(bool system_wide) {
    if (system_wide) {
        if (auto programdata = env("PROGRAMDATA")) {
            return std::filesystem::path(*programdata);
        }
    }
    return user_root();
}

std::optional<std::filesystem::path> private_temp_folder(std::string& error) {
    std::error_code ec;
    std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (ec || temp.empty()) {
        error = ec ? ec.message() : "no temporary folder";
        return std::nullopt;
    }
    const uid_t uid = ::geteuid();
    const std::filesystem::path folder = temp / ("sorvik-" + std::to_string(uid));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    // Refuse anything another user could have planted: a link, a non-folder,
    // a folder owned by someone else or open to others.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = folder.string() + " is not a folder";
        return std::nullopt;
    }
    if (st.st_uid != uid) {
        error = folder.string() + " belongs to another user";
        return std::nullopt;
    }
    if ((st.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    return folder;
}

bool commit_file(const std::filesystem::path& temp, const std::filesystem::path& target, std::string& error) {
    const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        (void)::fchmod(fd, st.st_mode & 07777);
    }
    const bool synced = ::fsync(fd) == 0;
    const int sync_errno = errno;
    ::close(fd);
    if (!synced) {
        error = std::strerror(sync_errno);
        return false;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

namespace {

// Closes fd, keeping errno as it was.
void close_quietly(int fd) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

// The folder through which a descriptor's file is opened again, when the
// system has one.
bool descriptor_folder_present() {
    struct stat st {};
    return ::stat("/proc/self/fd", &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int open_regular_file(const std::filesystem::path& path, int& error) {
    error = 0;
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0) {
        error = errno;
        return -1;
    }
    if (!S_ISREG(named.st_mode)) {
        return -1;
    }
    constexpr int read_flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = -1;
#ifdef O_PATH
    // A handle that names the file without opening it (a pipe's ends are not
    // touched), then the file it names opened through it: the path may change
    // meanwhile, the file opened is the one looked at.
    const int handle = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (handle < 0) {
        error = errno;
        return -1;
    }
    struct stat held {};
    if (::fstat(handle, &held) != 0) {
        error = errno;
        close_quietly(handle);
        return -1;
    }
    if (!S_ISREG(held.st_mode)) {
        ::close(handle);  // another file took the path since it was looked at
        return -1;
    }
    if (descriptor_folder_present()) {
        fd = ::open(("/proc/self/fd/" + std::to_string(handle)).c_str(), read_flags);
    } else {
        fd = ::open(path.c_str(), read_flags);
    }
    const int open_error = errno;
    ::close(handle);
    errno = open_error;
#else
    fd = ::open(path.c_str(), read_flags);
#endif
    if (fd < 0) {
        error = errno;
        return -1;
    }
    // Without that folder the path was opened again: non-blocking, so a pipe
    // put there since does not hold the caller, and refused here.
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
        error = errno;
        close_quietly(fd);
        return -1;
    }
    if (!S_ISREG(opened.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::filesystem::path descriptor_path(int fd, const std::filesystem::path& path) {
    if (fd >= 0 && descriptor_folder_present()) {
        return std::filesystem::path("/proc/self/fd") / std::to_string(fd);
    }
    return path;
}

bool write_stdout(const char* data, std::size_t size) { return write_all(STDOUT_FILENO, data, size); }

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool local_time(std::time_t seconds, std::tm& out) { return ::localtime_r(&seconds, &out) != nullptr; }

bool utc_time(std::time_t seconds, std::tm& out) { return ::gmtime_r(&seconds, &out) != nullptr; }

bool local_zone(std::time_t seconds, long& utc_offset, std::string& abbreviation) {
    std::tm tm{};
    if (::localtime_r(&seconds, &tm) == nullptr) {
        return false;
    }
    utc_offset = tm.tm_gmtoff;
    abbreviation = tm.tm_zone != nullptr ? tm.tm_zone : "";
    return true;
}

#if defined(_POSIX_THREAD_CPUTIME) && _POSIX_THREAD_CPUTIME >= 0
std::optional<std::intptr_t> this_thread_cpu_clock() {
    clockid_t id{};
    if (::pthread_getcpuclockid(::pthread_self(), &id) != 0) {
        return std::nullopt;
    }
    return static_cast<std::intptr_t>(id);
}

std::optional<std::chrono::nanoseconds> thread_cpu_time(std::intptr_t clock) {
    timespec ts{};
    if (::clock_gettime(static_cast<clockid_t>(clock), &ts) != 0) {
        return std::nullopt;
    }
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}
#else
std::optional<std::intptr_t> this_thread_cpu_clock() { return std::nullopt; }

std::optional<std::chrono::nanoseconds> thread_cpu_time(std::intptr_t) { return std::nullopt; }
#endif

}  // namespace sorvik::common::platform
