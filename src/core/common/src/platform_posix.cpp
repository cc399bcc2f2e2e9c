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

bool folder_takes_files(const std::filesystem::path& folder, std::string& error) {
    std::string name = (folder / ".write-check-XXXXXX").string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    ::close(fd);
    ::unlink(name.c_str());
    return true;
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

// Opens the regular file at path with flags (non-blocking among them): -1
// with error set (0: no regular file) for anything else.
int open_existing_regular_file(const std::filesystem::path& path, int flags, int& error) {
    error = 0;
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0) {
        error = errno;
        return -1;
    }
    if (!S_ISREG(named.st_mode)) {
        return -1;
    }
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
        fd = ::open(("/proc/self/fd/" + std::to_string(handle)).c_str(), flags);
    } else {
        fd = ::open(path.c_str(), flags);
    }
    const int open_error = errno;
    ::close(handle);
    errno = open_error;
#else
    fd = ::open(path.c_str(), flags);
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

}  // namespace

int open_regular_file(const std::filesystem::path& path, int& error) {
    return open_existing_regular_file(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, error);
}

int open_regular_file_to_write(const std::filesystem::path& path, int& error, bool& created) {
    error = 0;
    created = false;
    // A new file: made here, so nothing else can stand at the path (O_EXCL
    // follows no link either).
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0) {
        created = true;
        return fd;
    }
    if (errno != EEXIST) {
        error = errno;
        return -1;
    }
    fd = open_existing_regular_file(path, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, error);
    if (fd < 0) {
        return -1;
    }
    // Writes to a regular file never wait on a reader: blocking as usual.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return fd;
}

std::optional<std::filesystem::path> descriptor_name(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_nlink == 0 || !descriptor_folder_present()) {
        return std::nullopt;
    }
    std::error_code ec;
    auto name = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec || name.empty() || name.native().front() != '/') {
        return std::nullopt;
    }
    return name;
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
