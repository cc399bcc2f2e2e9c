#include "run_file.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sorvik::logging::run_file {

namespace {

// Every open of the log file appends: a file emptied by another program takes
// the next line at its new end, never past a hole of zeros.
constexpr int append_mode = O_CLOEXEC | O_APPEND;

status status_of(const struct stat& st) {
    status s;
    s.id.device = static_cast<unsigned long long>(st.st_dev);
    s.id.index = static_cast<unsigned long long>(st.st_ino);
    s.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    s.links = static_cast<std::uint64_t>(st.st_nlink);
    s.regular = S_ISREG(st.st_mode);
    return s;
}

// Read and write where the file allows it, else write only.
int open_with(const char* path, int flags, bool& readable) {
    int fd = ::open(path, O_RDWR | append_mode | flags, 0666);
    readable = fd >= 0;
    if (fd < 0 && errno == EACCES) fd = ::open(path, O_WRONLY | append_mode | flags, 0666);
    return fd;
}

}  // namespace

int open_to_append(const std::filesystem::path& path, bool& created, int& error) {
    // Made new where there is no file of the name, so that a failed start
    // knows what it may remove; else opened as it is (through a link the user
    // chose), emptied only once it is ours.
    int fd = ::open(path.c_str(), O_WRONLY | append_mode | O_CREAT | O_EXCL, 0666);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY | append_mode | O_CREAT, 0666);
    error = fd < 0 ? errno : 0;
    return fd;
}

int open_reader(int fd, const std::filesystem::path& path) {
    struct stat own {};
    if (::fstat(fd, &own) != 0 || !S_ISREG(own.st_mode)) return -1;
    // Through the descriptor where the system gives it a name: the same file
    // whatever the path names now; else the path, if it still leads there.
    const std::string by_fd = "/proc/self/fd/" + std::to_string(fd);
    int reader = ::open(by_fd.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (reader < 0) reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (reader >= 0 && (::fstat(reader, &st) != 0 || st.st_dev != own.st_dev || st.st_ino != own.st_ino)) {
        ::close(reader);
        reader = -1;
    }
    return reader;
}

int create_new(const std::filesystem::path& path, bool& readable, int& error) {
    // O_EXCL alone refuses a link at the path already; O_NOFOLLOW says so.
    const int fd = open_with(path.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW, readable);
    error = fd < 0 ? errno : 0;
    return fd;
}

bool look(int fd, status& out, int& error) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = errno;
        return false;
    }
    out = status_of(st);
    return true;
}

bool look_at(const std::filesystem::path& path, status& out, int& error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = errno;
        return false;
    }
    out = status_of(st);
    return true;
}

long write_some(int fd, const void* data, std::size_t size) { return static_cast<long>(::write(fd, data, size)); }

long read_at(int fd, void* into, std::size_t size, std::uint64_t offset) {
    for (;;) {
        const ssize_t n = ::pread(fd, into, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

bool resize(int fd, std::uint64_t size, int& error) {
    if (::ftruncate(fd, static_cast<off_t>(size)) == 0) return true;
    error = errno;
    return false;
}

void close(int fd) {
    if (fd >= 0) ::close(fd);
}

std::string reason(int error) { return std::strerror(error); }

bool names_nothing(int error) { return error == ENOENT || error == ENOTDIR; }

bool name_taken(int error) { return error == EEXIST; }

}  // namespace sorvik::logging::run_file
