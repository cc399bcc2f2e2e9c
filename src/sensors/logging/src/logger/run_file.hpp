#pragma once
// The few calls on the operating system that the run's file sink makes, one
// implementation per platform: the sink itself calls only these. A file is an
// open descriptor (an int); every failure gives the system's error number.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace sorvik::logging::run_file {

// What tells one file from another on its file system.
struct file_id {
    unsigned long long device = 0;
    unsigned long long index = 0;
    bool operator==(const file_id& o) const { return device == o.device && index == o.index; }
    bool operator!=(const file_id& o) const { return !(*this == o); }
};

struct status {
    file_id id;
    std::uint64_t size = 0;
    std::uint64_t links = 1;  // 0: no name leads to the file any more (deleted)
    bool regular = false;
};

// Opens path to append to, as the user chose it at Start: a link is followed,
// and a file is made when there is none (`created` says so). Opened to write
// only, so a pipe at the path waits for its reader as it always did. -1 with
// `error` on failure.
int open_to_append(const std::filesystem::path& path, bool& created, int& error);

// A second descriptor that reads the very file fd writes (a regular file), so
// that the sink can look at its last byte; -1 where it cannot be read.
int open_reader(int fd, const std::filesystem::path& path);

// Makes a new file at path to append to, and nothing else: it never follows a
// link nor opens what is there already (a file, a link, a pipe), which gives
// -1 with `error` EEXIST. The file is open to read too where `readable`.
int create_new(const std::filesystem::path& path, bool& readable, int& error);

// The open file's status.
bool look(int fd, status& out, int& error);
// The status of what path names now, a link followed; false with `error`
// (ENOENT or ENOTDIR when nothing is there).
bool look_at(const std::filesystem::path& path, status& out, int& error);

// Writes some of data at the file's end; the bytes written, or -1 with errno.
long write_some(int fd, const void* data, std::size_t size);
// Reads up to size bytes at offset; the bytes read, or -1 with errno.
long read_at(int fd, void* into, std::size_t size, std::uint64_t offset);
// Cuts (or extends) the file to size bytes.
bool resize(int fd, std::uint64_t size, int& error);
void close(int fd);

// The system's words for an error number.
std::string reason(int error);
// Whether an error of look_at means that nothing is at the path.
bool names_nothing(int error);
// The error number of an existing name, as create_new gives it.
bool name_taken(int error);

}  // namespace sorvik::logging::run_file
