#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sorvik/logging/error_policy.hpp>

namespace sorvik::logging {

// Leading timestamp columns of each header and data line; all texts are local time.
enum class timestamp_format : int {
    none = 0,
    locale_date_time = 1,  // "DateTime": "{:%c}" in the C locale's form
    iso = 2,               // "DateTime": 2024-03-05T14:03:09
    date_time = 3,         // "Date", "Time"
    time = 4,              // "Time"
    iso_ms = 5,            // "DateTime" with milliseconds
    date_time_ms = 6,      // "Date", "Time" with milliseconds
    time_ms = 7,           // "Time" with milliseconds
    epoch_ms = 8,          // "Timestamp": milliseconds since 1970 UTC
};

std::vector<std::string> timestamp_column_names(timestamp_format format);

// One cell per column title of the same format.
std::vector<std::string> format_timestamp(timestamp_format format, std::chrono::system_clock::time_point time);

// The same for a format code as the logging tab stores it; unknown codes give none.
inline std::vector<std::string> timestamp_column_names(int format) {
    return timestamp_column_names(static_cast<timestamp_format>(format));
}
inline std::vector<std::string> format_timestamp(int format, std::chrono::system_clock::time_point time) {
    return format_timestamp(static_cast<timestamp_format>(format), time);
}

// The comment section: created time with the local zone and its offset from UTC
// then, interval, comment and an empty line.
std::vector<std::string> make_comment_lines(std::chrono::system_clock::time_point created,
                                            std::chrono::milliseconds log_interval, const std::string& comment);

// The four header lines; each channel's cells stand in the same column as its values.
std::vector<std::string> make_header_lines(const std::string& separator,
                                           const std::vector<std::string>& timestamp_names,
                                           const std::vector<std::string>& cells1,
                                           const std::vector<std::string>& cells2,
                                           const std::vector<std::string>& cells3,
                                           const std::vector<std::string>& cells4);

// The value part of a data line: each id's current value in column order.
std::string format_value_cells(const std::vector<std::string>& ids, const std::map<std::string, std::string>& values,
                               const std::string& separator);

// A whole data line: timestamp cells, then the value cells.
std::string make_data_line(const std::vector<std::string>& timestamp_cells, const std::string& value_cells,
                           const std::string& separator);

// The fixed cell of a policy; no value for `previous` and for unknown policies.
std::optional<std::string> error_policy_cell(protocol::error_policy policy);

// Text for a comment or header line: CR and LF become blanks so that free text
// can never start a line of its own.
std::string single_line(std::string text);

}  // namespace sorvik::logging
