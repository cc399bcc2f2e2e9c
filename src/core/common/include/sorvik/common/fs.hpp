#pragma once
// File and stream helpers that never throw: each answers true or false and
// reports a failure as a warning unless the caller silenced it.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "sorvik/common/file_lock.hpp"

namespace sorvik::common {

// Which read failures are logged.
enum class log_policy : std::int32_t {
    always = 0,          // every failure
    unless_missing = 1,  // not when the file does not exist
    never = 2,           // nothing
};

}  // namespace sorvik::common

namespace sorvik::common::fs {

// The largest file read whole (configuration, theme and clients documents are
// a few kilobytes): a larger one is refused before anything is allocated.
inline constexpr std::uint64_t max_read_bytes = 16U * 1024U * 1024U;

// Opens path to read only when it is a regular file (a link is followed): the
// descriptor (close-on-exec), or -1 with the system's reason in error, which
// is 0 when the path names a pipe, a device, a socket or a folder. Such a path
// is never opened, nor waited on: a pipe's writer is neither released from its
// own open nor left without a reader. The caller closes the descriptor.
int open_regular_file(const std::filesystem::path& path, int& error);
// The reason for a failure of open_regular_file, as a message gives it.
std::string open_failure_reason(int error);

// Opens path to write when it is a regular file, or makes it when there is
// none (`created` says which): the descriptor (close-on-exec), or -1 with the
// system's reason in error (0: no regular file). A pipe, a device, a socket
// or a folder is never opened to write, also when it takes the path between
// a look and the open. Nothing is emptied: the caller takes the file's lock
// (file_lock::try_lock) first. The caller closes the descriptor.
int open_regular_file_to_write(const std::filesystem::path& path, int& error, bool& created);

// The name under which the file of an open descriptor is found now (it may
// have been renamed); nothing when no name leads to it (deleted) or the
// system does not tell.
std::optional<std::filesystem::path> open_file_name(int fd);

// How a write of a whole file in place ended.
enum class in_place_result {
    written,
    not_regular,  // a pipe, a device, a socket or a folder: not opened
    held,         // another open file holds the file's lock: left as it was
    failed,       // reason says why
};

// Makes data the whole content of the regular file at path (made when
// missing), in place, holding the file's lock while it empties and writes
// it: a file that another copy of the program writes is left as it is, and
// its holder given in `by`.
in_place_result write_in_place(const std::filesystem::path& path, const std::string& data, std::string& reason,
                               file_lock::holder& by);

// Reads the whole file, bytes unchanged; a file larger than max_read_bytes is
// refused with a warning (unless the policy is never), and so is a path that
// names no regular file (it is not opened, see open_regular_file).
bool read_file(const std::filesystem::path& path, std::string& out, log_policy policy = log_policy::always);
bool read_file(const std::string& path, std::string& out, log_policy policy = log_policy::always);
bool read_file(const char* path, std::string& out, log_policy policy = log_policy::always);
// The same, saying in why (for a person: "Permission denied", "not a regular
// file", "it is larger than 16 MiB") what stopped it; empty on success.
bool read_file(const std::filesystem::path& path, std::string& out, log_policy policy, std::string& why);

// Replaces the file with data (optionally after a UTF-8 byte-order mark). The
// data goes to a temporary file beside it first, which then takes the file's
// place, so a crash mid-write leaves the old file intact.
bool write_file(const std::filesystem::path& path, const std::string& data, bool bom = false, bool quiet = false);
bool write_file(const std::string& path, const std::string& data, bool bom = false, bool quiet = false);
bool write_file(const char* path, const std::string& data, bool bom = false, bool quiet = false);
// The same, saying in why (the system's reason) what stopped it; empty on success.
bool write_file(const std::filesystem::path& path, const std::string& data, bool bom, bool quiet, std::string& why);

// The file that writing through path changes: the target of a link, else path.
std::filesystem::path write_target(const std::filesystem::path& path);

// Makes a fully written temporary file durable and moves it over target in one
// step, keeping target's permissions when it exists. False with the system's
// reason on failure (the temporary file is then left for the caller).
bool commit_file(const std::filesystem::path& temp, const std::filesystem::path& target, std::string& reason);

// Opens a binary input stream (failures raise exceptions from now on) and gives
// its size; only a regular file is opened, as by open_regular_file.
bool touch_input(std::ifstream& stream, std::uint64_t& size, const std::filesystem::path& path, bool quiet = false);
// Opens a binary output stream, emptied or appended to.
bool touch_output(std::ofstream& stream, const std::filesystem::path& path, bool truncate, bool quiet = false);

// Writes every line followed by CR LF, in one write.
bool append_lines(std::ostream& stream, const std::vector<std::string>& lines, bool bom = false, bool quiet = false);

namespace detail {
// Reads exactly size bytes; on success adds them to offset. operation names the
// caller in messages; size_unit is appended to the expected size in the mismatch text.
bool read_exact(std::ifstream& stream, std::uint64_t& offset, void* data, std::size_t size, const char* operation,
                const char* size_unit, bool quiet);
}  // namespace detail

// Reads sizeof(T) bytes as stored (platform byte order) into value.
template <typename T>
bool read_append(std::ifstream& stream, std::uint64_t& offset, T& value, bool quiet = false) {
    static_assert(std::is_integral_v<T> && std::is_unsigned_v<T>, "read_append reads unsigned integers");
    return detail::read_exact(stream, offset, &value, sizeof(T), "read_append", " bytes", quiet);
}

// Reads exactly buffer.size() bytes into buffer.
bool read_buffer(std::ifstream& stream, std::uint64_t& offset, std::string& buffer, bool quiet = false);
bool read_buffer_bytes(std::ifstream& stream, std::uint64_t& offset, std::vector<std::uint8_t>& buffer,
                       bool quiet = false);

}  // namespace sorvik::common::fs
