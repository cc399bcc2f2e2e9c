#pragma once
// Small operating-system layer of the common runtime. Each function has one
// implementation per platform; the rest of the library calls only these.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace sorvik::common::platform {

// The value of an environment variable; unset and empty both give nothing.
std::optional<std::string> env(const char* name);

// Name of the variable that roots the data folder ("PROGRAMDATA" or "APPDATA").
const char* data_root_variable(bool system_wide);

// The root under which the maker folder lives: the variable above when set,
// else the platform's usual per-user configuration folder. Nothing when no
// root can be found.
std::optional<std::filesystem::path> data_root(bool system_wide);

// A folder under the temporary folder that only the current user can use,
// created when missing. Nothing (and a reason in error) when it cannot be made,
// is not a real folder, or belongs to someone else.
std::optional<std::filesystem::path> private_temp_folder(std::string& error);

// Whether a new file can be made in folder: one is made and removed again.
// False with the system's reason in error (a read-only mount, a folder of
// another user, no such folder).
bool folder_takes_files(const std::filesystem::path& folder, std::string& error);

// Makes the fully written temp file durable and moves it over target in one
// step (keeping target's permissions when it exists). False with a reason on failure.
bool commit_file(const std::filesystem::path& temp, const std::filesystem::path& target, std::string& error);

// Opens path to read when it is a regular file (a link is followed): the
// descriptor (close-on-exec, non-blocking), or -1 with the system's reason in
// error, which is 0 when the path names no regular file (a pipe, a device, a
// socket, a folder). Such a path is never opened: opening a pipe would release
// a writer waiting in its own open and leave that writer's next write without
// a reader, and opening a pipe or a terminal to read may block. The type is
// looked at before anything is opened, and again on what was opened, so a
// path swapped for a pipe in between is not read either.
int open_regular_file(const std::filesystem::path& path, int& error);

// Opens path to write when it is a regular file, creating it when there is
// none: the descriptor (close-on-exec), or -1 with the system's reason in
// error (0: the path names no regular file). A pipe, a device, a socket or a
// folder is never written, even when it takes the path between a look and
// the open. The file is not emptied: the caller takes its lock first.
// `created` tells whether the call made the file.
int open_regular_file_to_write(const std::filesystem::path& path, int& error, bool& created);

// The name under which the file of an open descriptor is found now (after a
// rename), where the system tells; nothing for a file no name leads to any
// more (deleted), or where the system does not tell.
std::optional<std::filesystem::path> descriptor_name(int fd);

// A path that opens the very file a descriptor from open_regular_file holds
// (for an API that takes a path); path itself where the system has none.
std::filesystem::path descriptor_path(int fd, const std::filesystem::path& path);

// Writes all of data to standard output through the descriptor, never through
// the C library's stream (whose lock a write that blocks would hold, and which
// the end of the process flushes). False when the output fails.
bool write_stdout(const char* data, std::size_t size);
// The same for any descriptor: all of data, resumed after a signal or a
// partial write. False when the write fails (errno says why).
bool write_all(int fd, const char* data, std::size_t size);

// Thread-safe calendar conversions; false when the time cannot be converted.
bool local_time(std::time_t seconds, std::tm& out);
bool utc_time(std::time_t seconds, std::tm& out);
// The local zone's offset from UTC in seconds at that time (east positive) and
// its short name; false when the time cannot be converted.
bool local_zone(std::time_t seconds, long& utc_offset, std::string& abbreviation);

// A handle to the calling thread's processor-time clock that other threads may
// read while the thread lives; nothing where the platform has none.
std::optional<std::intptr_t> this_thread_cpu_clock();
// The processor time used so far by the thread of clock; nothing when it
// cannot be read.
std::optional<std::chrono::nanoseconds> thread_cpu_time(std::intptr_t clock);

}  // namespace sorvik::common::platform
