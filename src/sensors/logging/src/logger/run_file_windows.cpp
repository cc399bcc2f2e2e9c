// Windows implementation of the run file's calls, on the C runtime's
// descriptors and the handles beneath them. A file open here is shared for
// reading and writing but not for deletion, so another program cannot delete
// or rename it during the run (links stays 1); a link at the path is still
// never followed by create_new, whose exclusive create fails on any name.
#include "run_file.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

namespace sorvik::logging::run_file {

namespace {

// Binary mode keeps the C runtime from turning "\n" into "\r\n", so the bytes written match the
// sizes and offsets used here.
constexpr int append_mode = _O_APPEND | _O_BINARY | _O_NOINHERIT;

int open_with(const std::filesystem::path& path, int flags, bool& readable) {
    int fd = -1;
    errno_t e = _wsopen_s(&fd, path.c_str(), _O_RDWR | append_mode | flags, _SH_DENYNO, _S_IREAD | _S_IWRITE);
    readable = e == 0;
    // Only a refused access is tried again, write only; EEXIST passes straight on, and `readable`
    // stays false for the second open.
    if (e == EACCES)
        e = _wsopen_s(&fd, path.c_str(), _O_WRONLY | append_mode | flags, _SH_DENYNO, _S_IREAD | _S_IWRITE);
    if (e != 0) {
        // _wsopen_s returns its error, which goes into errno because create_new reads it there.
        errno = e;
        return -1;
    }
    return fd;
}

// Brings Win32 errors to the errno values that names_nothing and the other callers compare; a code
// not listed becomes EIO, so it never passes for a missing file.
int errno_of(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    default: return EIO;
    }
}

bool status_of(HANDLE h, status& out, int& error) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) {
        error = errno_of(::GetLastError());
        return false;
    }
    out.id.device = info.dwVolumeSerialNumber;
    // Widened before the shift, or the high half would be lost: high 1 and low 2 give 4294967298.
    out.id.index = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    out.links = info.nNumberOfLinks;
    // A directory's handle is of the disk type too, so both tests are needed.
    out.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && ::GetFileType(h) == FILE_TYPE_DISK;
    return true;
}

}  // namespace

int open_to_append(const std::filesystem::path& path, bool& created, int& error) {
    int fd = -1;
    constexpr int write_only = _O_WRONLY | append_mode;
    errno_t e = _wsopen_s(&fd, path.c_str(), write_only | _O_CREAT | _O_EXCL, _SH_DENYNO, _S_IREAD | _S_IWRITE);
    created = e == 0;
    // _O_CREAT stays, so a file deleted between the two opens is made again, though `created` is
    // then still false.
    if (e == EEXIST) e = _wsopen_s(&fd, path.c_str(), write_only | _O_CREAT, _SH_DENYNO, _S_IREAD | _S_IWRITE);
    error = e;
    return e == 0 ? fd : -1;
}

// Opens by path, which may lead elsewhere by now, so the reader is kept only if its volume and
// index match those of fd.
int open_reader(int fd, const std::filesystem::path& path) {
    status own;
    int error = 0;
    if (!look(fd, own, error) || !own.regular) return -1;
    int reader = -1;
    if (_wsopen_s(&reader, path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, 0) != 0) return -1;
    status st;
    if (!look(reader, st, error) || st.id != own.id) {
        _close(reader);
        return -1;
    }
    return reader;
}

int create_new(const std::filesystem::path& path, bool& readable, int& error) {
    // An exclusive create fails on any existing name, a link's included.
    const int fd = open_with(path, _O_CREAT | _O_EXCL, readable);
    error = fd < 0 ? errno : 0;
    return fd;
}

bool look(int fd, status& out, int& error) {
    const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) {
        error = EBADF;
        return false;
    }
    return status_of(h, out, error);
}

// The backup flag lets a directory be opened as well, which status_of then reports as not regular.
bool look_at(const std::filesystem::path& path, status& out, int& error) {
    // Opened for no access, only to be looked at; a link is followed.
    const HANDLE h = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = errno_of(::GetLastError());
        return false;
    }
    const bool ok = status_of(h, out, error);
    ::CloseHandle(h);
    return ok;
}

long write_some(int fd, const void* data, std::size_t size) {
    // At most 1 GiB a call, so the count fits the signed result; 3 GiB takes three calls, and the
    // caller must go on from the count returned.
    const unsigned int n = size > 0x40000000U ? 0x40000000U : static_cast<unsigned int>(size);
    return _write(fd, data, n);
}

// Unlike pread, ReadFile moves the descriptor's position even with an offset given; writes still
// land at the end because of _O_APPEND.
long read_at(int fd, void* into, std::size_t size, std::uint64_t offset) {
    const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    OVERLAPPED at{};
    // Offset 0x100000005 is split into low 5 and high 1.
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFU);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const DWORD n = size > 0x40000000U ? 0x40000000U : static_cast<DWORD>(size);
    if (!::ReadFile(h, into, n, &got, &at)) {
        const DWORD e = ::GetLastError();
        // A read starting at or past the end fails with this code; it becomes 0 bytes, as pread
        // gives.
        if (e == ERROR_HANDLE_EOF) return 0;
        errno = errno_of(e);
        return -1;
    }
    return static_cast<long>(got);
}

bool resize(int fd, std::uint64_t size, int& error) {
    const errno_t e = _chsize_s(fd, static_cast<__int64>(size));
    if (e == 0) return true;
    error = e;
    return false;
}

void close(int fd) {
    if (fd >= 0) _close(fd);
}

std::string reason(int error) {
    char text[256] = {};
    strerror_s(text, sizeof text, error);
    return text;
}

// ENOENT is enough here: errno_of folds a missing directory on the way into it and never gives
// ENOTDIR.
bool names_nothing(int error) { return error == ENOENT; }

bool name_taken(int error) { return error == EEXIST; }

}  // namespace sorvik::logging::run_file
