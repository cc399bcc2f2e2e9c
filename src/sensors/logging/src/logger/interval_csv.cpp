/*
 * Builds the text of an interval log: the comment lines, the four header lines and the data lines,
 * plus the cell an error policy puts in place of a value. The functions keep no state and return
 * lines without a line end; the logger adds "\r\n" as it writes them. Timestamp cells come first
 * in a line and value cells follow in the order of the channel ids, so header and data line up
 * only if both use the same separator, the same id order and as many timestamp cells as names.
 */
#include <sorvik/logging/interval_csv.hpp>

#include <fmt/format.h>

#include <sorvik/common/time.hpp>
#include <sorvik/common/wall_clock.hpp>

namespace sorvik::logging {

namespace {

std::string join(const std::vector<std::string>& cells, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i != 0) out += separator;
        out += cells[i];
    }
    return out;
}

std::vector<std::string> single_lines(const std::vector<std::string>& cells) {
    std::vector<std::string> out;
    out.reserve(cells.size());
    for (const auto& cell : cells) out.push_back(single_line(cell));
    return out;
}

}  // namespace

// Has to give as many names as format_timestamp gives cells for the same format: date_time has two
// of each, iso one. The logger compares the two counts when it is built, but only warns if they
// differ.
std::vector<std::string> timestamp_column_names(timestamp_format format) {
    switch (format) {
    case timestamp_format::locale_date_time:
    case timestamp_format::iso:
    case timestamp_format::iso_ms: return {"DateTime"};
    case timestamp_format::date_time:
    case timestamp_format::date_time_ms: return {"Date", "Time"};
    case timestamp_format::time:
    case timestamp_format::time_ms: return {"Time"};
    case timestamp_format::epoch_ms: return {"Timestamp"};
    default: return {};
    }
}

std::vector<std::string> format_timestamp(timestamp_format format, std::chrono::system_clock::time_point time) {
    namespace timing = sorvik::common::timing;
    switch (format) {
    case timestamp_format::locale_date_time: return {timing::format_locale_date_time(time)};
    case timestamp_format::iso: return {timing::format_local_iso(time)};
    case timestamp_format::date_time: {
        auto [date, clock] = timing::format_local_date_time(time);
        return {std::move(date), std::move(clock)};
    }
    case timestamp_format::time: return {timing::format_local_time(time)};
    case timestamp_format::iso_ms: return {timing::format_local_iso_ms(time)};
    case timestamp_format::date_time_ms: {
        auto [date, clock] = timing::format_local_date_time_ms(time);
        return {std::move(date), std::move(clock)};
    }
    case timestamp_format::time_ms: return {timing::format_local_time_ms(time)};
    case timestamp_format::epoch_ms: return {timing::format_epoch_ms(time)};
    // An unlisted format gives no cells, just as it gives no column names, so the line then begins
    // with its first value.
    default: return {};
    }
}

std::vector<std::string> make_comment_lines(std::chrono::system_clock::time_point created,
                                            std::chrono::milliseconds log_interval, const std::string& comment) {
    // The interval is divided as a double to keep fractions of a second: 250 ms reads "0.250000
    // s". The empty string at the end becomes the blank line between the comment and the header.
    return {
        // With the zone: the local stamps of a run across a change of the UTC
        // offset read right only with the offset they began with.
        fmt::format("# Created: {} ({})", sorvik::common::timing::format_locale_date_time(created),
                    sorvik::common::timing::format_zone(sorvik::common::timing::local_zone(created))),
        fmt::format("# Interval: {:.6f} s", static_cast<double>(log_interval.count()) / 1000.0),
        fmt::format("# Comment: {}", single_line(comment)),
        std::string{},
    };
}

std::vector<std::string> make_header_lines(const std::string& separator,
                                           const std::vector<std::string>& timestamp_names,
                                           const std::vector<std::string>& cells1,
                                           const std::vector<std::string>& cells2,
                                           const std::vector<std::string>& cells3,
                                           const std::vector<std::string>& cells4) {
    const auto names = single_lines(timestamp_names);
    std::string lead;
    // One separator per timestamp column keeps the lower header lines under the first: with names
    // Date and Time and separator ";", the first begins "Date;Time;" and the others ";;".
    for (std::size_t i = 0; i < names.size(); ++i) lead += separator;
    const std::string after_names = names.empty() ? std::string{} : separator;
    return {
        fmt::format("{}{}{}", join(names, separator), after_names, join(single_lines(cells1), separator)),
        fmt::format("{}{}", lead, join(single_lines(cells2), separator)),
        fmt::format("{}{}", lead, join(single_lines(cells3), separator)),
        fmt::format("{}{}", lead, join(single_lines(cells4), separator)),
    };
}

std::string format_value_cells(const std::vector<std::string>& ids, const std::map<std::string, std::string>& values,
                               const std::string& separator) {
    std::string out;
    // Goes by the ids, not the map, whose order is that of its keys. An id without a value still
    // takes its place: ids a, b, c with a=1 and c=3 give "1;;3".
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i != 0) out += separator;
        if (auto it = values.find(ids[i]); it != values.end()) out += it->second;
    }
    return out;
}

std::string make_data_line(const std::vector<std::string>& timestamp_cells, const std::string& value_cells,
                           const std::string& separator) {
    return fmt::format("{}{}{}", join(timestamp_cells, separator), timestamp_cells.empty() ? std::string{} : separator,
                       value_cells);
}

std::optional<std::string> error_policy_cell(protocol::error_policy policy) {
    switch (policy) {
    // An empty cell is still a policy's answer; only nullopt says that the policy names no fixed
    // cell, so callers must test the optional and not the text.
    case protocol::error_policy::empty: return std::string{};
    case protocol::error_policy::zero: return std::string{"0"};
    case protocol::error_policy::minus_one: return std::string{"-1"};
    case protocol::error_policy::error: return std::string{"error"};
    case protocol::error_policy::one: return std::string{"1"};
    default: return std::nullopt;
    }
}

std::string single_line(std::string text) {
    for (auto& c : text) {
        // Each character is replaced on its own, so the length stays the same and "\r\n" becomes
        // two spaces.
        if (c == '\r' || c == '\n') c = ' ';
    }
    return text;
}

}  // namespace sorvik::logging
