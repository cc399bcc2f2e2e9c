#pragma once
// Source-located logging through one process-wide logger.
//
// Kept light on purpose: it is included by nearly every file. The logging
// backend stays behind a forward declaration and only fmt's core formatting is
// pulled in; a file that logs durations, time points or containers includes
// <sorvik/common/log_format.hpp> as well.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace spdlog {
class logger;
}

namespace sorvik::common::log {

// Severity numbers equal the backend's level numbers.
using severity = int;
inline constexpr severity trace = 0;
inline constexpr severity debug = 1;
inline constexpr severity info = 2;
inline constexpr severity warning = 3;
inline constexpr severity error = 4;

// The process-wide logger slot; empty until init() succeeded.
std::shared_ptr<spdlog::logger>& get_logger();

// What init() found when the data folder did not take the log.
struct init_failure {
    std::string folder;              // the data folder it tried
    std::string reason;              // the system's words
    bool folder_unwritable = false;  // the folder takes no file at all, not only the log was refused
};

// Opens the rotating log file "<data folder>/<name>-log.log" (plus a colour
// console sink when asked) once per process. log_file receives the path; on
// failure, failure (when given) says why.
bool init(const std::string& name, const std::string& pattern, bool console, std::uint64_t max_file_size,
          bool system_wide, std::string& log_file, init_failure* failure = nullptr);

// After init() failed: opens the log in the user's private temporary folder
// instead, with the console sink when asked, or on the console alone when no
// file can be made there either (log_file is then empty). False only when no
// logger could be made at all.
bool init_elsewhere(const std::string& name, const std::string& pattern, bool console, std::uint64_t max_file_size,
                    std::string& log_file);

// The console's lines are written on a thread of their own, so that a
// console that does not take them never holds the program. Waits until the
// lines logged so far reach the console, at most bound_ms, and less when it
// takes nothing for a moment. True when they all did (or there is no console).
bool drain_console(std::int64_t bound_ms) noexcept;

void set_debug(bool on);
void set_trace(bool on);

// The location text of a record: source_file made relative to source_root;
// relative names are first resolved against build_folder.
std::string relative_source_path(const std::string& source_file, const std::string& source_root,
                                 const std::string& build_folder);

namespace detail {
// True when a logger exists and a record of this severity would be written
// (an invalid severity counts as a warning).
bool enabled(severity level) noexcept;
// The location of source_file for this build.
std::string location(std::string_view source_file);
// Formats and hands one record to the logger; never throws.
void emit(severity level, std::string_view format, fmt::format_args args) noexcept;

template <typename... Args>
void write_impl(severity level, std::string_view source_file, int line, std::string_view format,
                const Args&... args) noexcept {
    // Checking the level first keeps filtered-out calls cheap; the record is
    // the same either way.
    if (!enabled(level)) {
        return;
    }
    try {
        const std::string loc = location(source_file);
        emit(level, format, fmt::make_format_args(loc, line, args...));
    } catch (...) {
        // Out of memory while building the location: drop the record.
    }
}
}  // namespace detail

// Writes one record. format begins with "[LOC] {}#L{} [MSG] ": the first two
// placeholders receive the location and the line, the rest the arguments.
template <typename... Args>
void write(severity level, const std::string& source_file, int line, const std::string& format,
           const Args&... args) noexcept {
    detail::write_impl(level, source_file, line, format, args...);
}

// Same, without building strings from literals on every call (the macros use it).
template <typename... Args>
void write(severity level, const char* source_file, int line, const char* format, const Args&... args) noexcept {
    detail::write_impl(level, source_file ? std::string_view(source_file) : std::string_view(), line,
                       format ? std::string_view(format) : std::string_view(), args...);
}

}  // namespace sorvik::common::log

#define SORVIK_LOG_PREFIX "[LOC] {}#L{} [MSG] "

#define SORVIK_LOG_AT(level, format, ...) \
    ::sorvik::common::log::write((level), __FILE__, __LINE__, SORVIK_LOG_PREFIX format __VA_OPT__(, ) __VA_ARGS__)

#define SORVIK_LOG_TRACE(format, ...) SORVIK_LOG_AT(::sorvik::common::log::trace, format __VA_OPT__(, ) __VA_ARGS__)
#define SORVIK_LOG_DEBUG(format, ...) SORVIK_LOG_AT(::sorvik::common::log::debug, format __VA_OPT__(, ) __VA_ARGS__)
#define SORVIK_LOG_INFO(format, ...) SORVIK_LOG_AT(::sorvik::common::log::info, format __VA_OPT__(, ) __VA_ARGS__)
#define SORVIK_LOG_WARNING(format, ...) SORVIK_LOG_AT(::sorvik::common::log::warning, format __VA_OPT__(, ) __VA_ARGS__)
#define SORVIK_LOG_ERROR(format, ...) SORVIK_LOG_AT(::sorvik::common::log::error, format __VA_OPT__(, ) __VA_ARGS__)
