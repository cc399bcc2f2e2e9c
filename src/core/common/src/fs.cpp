/*
 * Reads and writes whole files and opens streams for callers that work piecemeal; failures come
 * back as a result and, in most cases, a logged reason, not as an exception. write_file fills a
 * temporary file beside the target and commits it at the end, while write_in_place locks and
 * rewrites the file itself. touch_input and touch_output switch stream exceptions on, and
 * append_lines and read_exact catch what such streams throw. The shorter overloads forward to the
 * path versions.
 */
#include "sorvik/common/fs.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "platform.hpp"
#include "sorvik/common/log.hpp"
#include "sorvik/common/string.hpp"

namespace sorvik::common::fs {

namespace {

// The literal carries a terminating NUL, so sizeof gives 4; writers pass the length 3 themselves.
constexpr char bom_bytes[] = "\xEF\xBB\xBF";

// An error during the lookup counts as absent, so under unless_missing such a failure goes
// unlogged.
bool exists_now(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec) && !ec;
}

// Called after a failure, so existence is judged at that moment: a file deleted since the attempt
// counts as missing.
bool should_log(log_policy policy, const std::filesystem::path& path) {
    return policy == log_policy::always || (policy == log_policy::unless_missing && exists_now(path));
}

// A stream's failure only says "basic_ios::clear: iostream error"; the system's
// reason, when the failing call left one in errno, says what went wrong.
// errno is cleared before each stream call that may fail.
std::string reason(const std::ios_base::failure& e, int error) {
    return error != 0 ? std::string(std::strerror(error)) : std::string(e.what());
}

// A path as a log line quotes it: a name from a configuration may be of any length.
std::string quoted(const std::filesystem::path& path) { return string::clip(path.string()); }

// Closes a descriptor when the scope ends, however it ends.
struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

}  // namespace

int open_regular_file(const std::filesystem::path& path, int& error) {
    return platform::open_regular_file(path, error);
}

// Zero means the open was refused without a system error: 0 gives "not a regular file", ENOENT
// gives the system's text for a missing file.
std::string open_failure_reason(int error) {
    return error != 0 ? std::string(std::strerror(error)) : std::string("not a regular file");
}

int open_regular_file_to_write(const std::filesystem::path& path, int& error, bool& created) {
    return platform::open_regular_file_to_write(path, error, created);
}

std::optional<std::filesystem::path> open_file_name(int fd) { return platform::descriptor_name(fd); }

// The file keeps its identity because no other file replaces it. Once it has been emptied the old
// content is gone, so a failed write can leave it empty or partly written; write_file is the one
// that leaves the target alone until its commit.
in_place_result write_in_place(const std::filesystem::path& path, const std::string& data, std::string& reason,
                               file_lock::holder& by) {
    reason.clear();
    by = file_lock::holder{};
    int error = 0;
    bool created = false;
    const int fd = platform::open_regular_file_to_write(path, error, created);
    if (fd < 0) {
        if (error == 0) {
            return in_place_result::not_regular;
        }
        reason = std::strerror(error);
        return in_place_result::failed;
    }
    // Declared before the lock is taken, so every return below closes the descriptor. An flock
    // lock belongs to the open file and ends with that close, which keeps it held through the
    // whole write.
    const fd_closer closer{fd};
    // Nothing is emptied before the lock is ours; a file system without locks
    // is written as it always was.
    if (file_lock::try_lock(fd, by, error) == file_lock::outcome::held) {
        return in_place_result::held;
    }
    // The order of the two operands counts: nothing is written unless the truncation succeeded,
    // and errno is read before another call can change it.
    if (::ftruncate(fd, 0) != 0 || !platform::write_all(fd, data.data(), data.size())) {
        reason = std::strerror(errno);
        return in_place_result::failed;
    }
    return in_place_result::written;
}

// out is assigned in the last step, so a failed read leaves the caller's old content as it was.
// why is filled on every failure, whatever the policy says about logging.
bool read_file(const std::filesystem::path& path, std::string& out, log_policy policy, std::string& why) {
    why.clear();
    // A pipe or a device at the path is not opened: reading it would wait for
    // a writer, or never end.
    int error = 0;
    const int fd = platform::open_regular_file(path, error);
    if (fd < 0) {
        why = open_failure_reason(error);
        if (should_log(policy, path)) {
            SORVIK_LOG_WARNING("failed to read file({}) with error: ({})", quoted(path), why);
        }
        return false;
    }
    const fd_closer closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = errno;
        why = open_failure_reason(error);
        if (should_log(policy, path)) {
            SORVIK_LOG_WARNING("failed to read file({}) with error: ({})", quoted(path), why);
        }
        return false;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The size is the file's word: checked before anything is allocated.
    if (size > max_read_bytes) {
        why = "it is larger than " + std::to_string(max_read_bytes / (1024U * 1024U)) + " MiB";
        // The open succeeded, so the file was there: unless_missing logs here without asking again
        // whether it exists.
        if (policy != log_policy::never) {
            SORVIK_LOG_WARNING("file({}) is {} bytes, more than the {} a file read whole may have: not read",
                               quoted(path), size, max_read_bytes);
        }
        return false;
    }
    // The length is fixed by the earlier fstat. Bytes added to the file afterwards are not read,
    // and a size of 0 skips the loop and succeeds with an empty string.
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A read may return less than asked. With 10 bytes wanted and 4 delivered, done becomes 4
        // and the next call asks for 6, stored from index 4 on.
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // An error, or a file that got shorter while it was read.
            error = n < 0 ? errno : 0;
            why = error != 0 ? std::string(std::strerror(error)) : std::string("it got shorter while it was read");
            if (should_log(policy, path)) {
                SORVIK_LOG_WARNING("failed to read file({}) with error: ({})", quoted(path), why);
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    out = std::move(bytes);
    return true;
}

bool read_file(const std::filesystem::path& path, std::string& out, log_policy policy) {
    std::string ignored;
    return read_file(path, out, policy, ignored);
}

bool read_file(const std::string& path, std::string& out, log_policy policy) {
    return read_file(std::filesystem::path(path), out, policy);
}

bool read_file(const char* path, std::string& out, log_policy policy) {
    // A null pointer becomes the empty path, since constructing a path from null is undefined.
    return read_file(std::filesystem::path(path ? path : ""), out, policy);
}

std::filesystem::path write_target(const std::filesystem::path& path) {
    // Write through a link to the file it names, so the link stays.
    std::error_code ec;
    // When the lookup or the resolving fails, the path is used as given, and the commit then works
    // on that name.
    if (std::filesystem::is_symlink(path, ec)) {
        auto target = std::filesystem::weakly_canonical(path, ec);
        if (!ec) {
            return target;
        }
    }
    return path;
}

bool commit_file(const std::filesystem::path& temp, const std::filesystem::path& target, std::string& reason) {
    return platform::commit_file(temp, target, reason);
}

// why is set on failure even when quiet is true; quiet silences the log alone. The target is not
// touched before the commit, so an earlier error leaves its old content in place.
bool write_file(const std::filesystem::path& path, const std::string& data, bool bom, bool quiet, std::string& why) {
    why.clear();
    std::filesystem::path temp;
    try {
        const std::filesystem::path target = write_target(path);
        temp = target;
        // Appending to the full target name keeps both files in one folder: a/b.txt gives
        // a/b.txt.tmp- plus eight characters, which keep concurrent writers from sharing a
        // temporary file.
        temp += ".tmp-" + string::make_uuid().substr(0, 8);
        {
            std::ofstream stream;
            stream.exceptions(std::ios::failbit | std::ios::badbit);
            errno = 0;
            stream.open(temp, std::ios::out | std::ios::trunc);
            // Even a successful open can leave a value in errno, which would be reported as the
            // cause of a later write failure.
            errno = 0;
            if (bom) {
                stream.write(bom_bytes, 3);
            }
            stream.write(data.data(), static_cast<std::streamsize>(data.size()));
            // Closed explicitly because buffered data may reach the system here: a failure throws
            // now, whereas the destructor would swallow it and an incomplete file would be
            // committed.
            stream.close();
        }
        errno = 0;
        if (!platform::commit_file(temp, target, why)) {
            errno = 0;  // the reason is in why
            throw std::ios_base::failure(why);
        }
        return true;
    } catch (const std::ios_base::failure& e) {
        // Saved first, as building strings and logging may overwrite errno.
        const int error = errno;
        if (why.empty()) {
            why = reason(e, error);
        }
        if (!quiet) {
            SORVIK_LOG_WARNING("failed to write to file({}) with error: ({})", quoted(path), why);
        }
    } catch (...) {
        why = "an unexpected exception was thrown";
        if (!quiet) {
            SORVIK_LOG_WARNING("an unexpected exception was thrown");
        }
    }
    // Reached after failures alone. temp is still empty when resolving the target threw; otherwise
    // the leftover is removed, and one that was never created is no error.
    if (!temp.empty()) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
    }
    return false;
}

bool write_file(const std::filesystem::path& path, const std::string& data, bool bom, bool quiet) {
    std::string ignored;
    return write_file(path, data, bom, quiet, ignored);
}

bool write_file(const std::string& path, const std::string& data, bool bom, bool quiet) {
    return write_file(std::filesystem::path(path), data, bom, quiet);
}

bool write_file(const char* path, const std::string& data, bool bom, bool quiet) {
    return write_file(std::filesystem::path(path ? path : ""), data, bom, quiet);
}

bool touch_input(std::ifstream& stream, std::uint64_t& size, const std::filesystem::path& path, bool quiet) {
    // Only a regular file is opened: a pipe would hold the open until a writer
    // came, and be left without its reader afterwards.
    int error = 0;
    const int fd = platform::open_regular_file(path, error);
    if (fd < 0) {
        if (!quiet) {
            SORVIK_LOG_WARNING("failed to touch file({}) with error: ({})", quoted(path), open_failure_reason(error));
        }
        return false;
    }
    const fd_closer closer{fd};
    try {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            throw std::ios_base::failure("fstat");
        }
        // Exceptions stay enabled after the return, so the caller's later reads on this stream
        // throw on failure, a short read included.
        stream.exceptions(std::ios::failbit | std::ios::badbit);
        errno = 0;
        // The stream opens the very file looked at, wherever the path leads now.
        stream.open(platform::descriptor_path(fd, path), std::ios::in | std::ios::binary);
        // Taken from the descriptor, so the size and the stream belong to the same file.
        size = static_cast<std::uint64_t>(st.st_size);
        return true;
    } catch (const std::ios_base::failure& e) {
        const int error = errno;
        if (!quiet) {
            SORVIK_LOG_WARNING("failed to touch file({}) with error: ({})", quoted(path), reason(e, error));
        }
    } catch (...) {
        if (!quiet) {
            SORVIK_LOG_WARNING("an unexpected exception was thrown");
        }
    }
    return false;
}

bool touch_output(std::ofstream& stream, const std::filesystem::path& path, bool truncate, bool quiet) {
    try {
        stream.exceptions(std::ios::failbit | std::ios::badbit);
        errno = 0;
        // Without truncate each write goes to the end of the file. Either mode creates a file that
        // does not exist.
        stream.open(path, std::ios::out | std::ios::binary | (truncate ? std::ios::trunc : std::ios::app));
        return true;
    } catch (const std::ios_base::failure& e) {
        const int error = errno;
        if (!quiet) {
            SORVIK_LOG_WARNING("failed to touch file({}) with error: ({})", quoted(path), reason(e, error));
        }
    } catch (...) {
        if (!quiet) {
            SORVIK_LOG_WARNING("an unexpected exception was thrown");
        }
    }
    return false;
}

// Write errors are noticed through exceptions, so the stream should have them enabled, as
// touch_output does. With bom set the mark goes out on each call, so it belongs to the first call
// on a new file.
bool append_lines(std::ostream& stream, const std::vector<std::string>& lines, bool bom, bool quiet) {
    try {
        if (bom) {
            stream.write(bom_bytes, 3);
        }
        const std::string text = string::join(lines, "\r\n", true);
        if (!text.empty()) {
            stream.write(text.data(), static_cast<std::streamsize>(text.size()));
        }
        return true;
    } catch (const std::ios_base::failure& e) {
        if (!quiet) {
            SORVIK_LOG_WARNING("failed to append to file with error: ({})", e.what());
        }
    } catch (...) {
        if (!quiet) {
            SORVIK_LOG_WARNING("an unexpected exception was thrown");
        }
    }
    return false;
}

namespace detail {

// offset is the caller's running count and does not move the stream. It grows on a complete read
// alone: 100 becomes 116 after 16 bytes, but stays 100 if 10 arrive, although the stream has moved
// on.
bool read_exact(std::ifstream& stream, std::uint64_t& offset, void* data, std::size_t size, const char* operation,
                const char* size_unit, bool quiet) {
    try {
        if (!stream.is_open()) {
            if (!quiet) {
                SORVIK_LOG_WARNING("{}: file is not open", operation);
            }
            return false;
        }
        if (size == 0) {
            return true;
        }
        stream.read(static_cast<char*>(data), static_cast<std::streamsize>(size));
        const auto count = static_cast<std::size_t>(stream.gcount());
        // Reached with a short count when the stream has exceptions off; with them on, read has
        // already thrown and the handler below reports it.
        if (count != size) {
            if (!quiet) {
                SORVIK_LOG_WARNING("{}: size mismatch: expected {}{}, read {}", operation, size, size_unit, count);
            }
            return false;
        }
        offset += size;
        return true;
    } catch (const std::ios_base::failure& e) {
        if (!quiet) {
            SORVIK_LOG_WARNING("{}: failed with error: ({})", operation, e.what());
        }
    } catch (...) {
        if (!quiet) {
            SORVIK_LOG_WARNING("{}: an unexpected exception was thrown", operation);
        }
    }
    return false;
}

}  // namespace detail

bool read_buffer(std::ifstream& stream, std::uint64_t& offset, std::string& buffer, bool quiet) {
    // The buffer's present size is the number of bytes wanted, so the caller resizes it first; an
    // empty buffer succeeds on an open stream without reading.
    return detail::read_exact(stream, offset, buffer.data(), buffer.size(), "read_buffer", "", quiet);
}

bool read_buffer_bytes(std::ifstream& stream, std::uint64_t& offset, std::vector<std::uint8_t>& buffer, bool quiet) {
    return detail::read_exact(stream, offset, buffer.data(), buffer.size(), "read_buffer", "", quiet);
}

}  // namespace sorvik::common::fs
