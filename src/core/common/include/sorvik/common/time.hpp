#pragma once
// Texts of wall-clock time points for CSV files, their headers and JSON
// documents. Milliseconds are always truncated, never rounded.

#include <chrono>
#include <string>
#include <utility>

namespace sorvik::common::timing {

using time_point = std::chrono::system_clock::time_point;

// Local time.
std::string format_local_iso(time_point t);                                   // 2024-03-05T14:03:09
std::string format_local_iso_ms(time_point t);                                // 2024-03-05T14:03:09.045
std::pair<std::string, std::string> format_local_date_time(time_point t);     // 2024-03-05, 14:03:09
std::pair<std::string, std::string> format_local_date_time_ms(time_point t);  // 2024-03-05, 14:03:09.045
std::string format_local_time(time_point t);                                  // 14:03:09
std::string format_local_time_ms(time_point t);                               // 14:03:09.045
// The C locale's date and time, whatever the user's locale: Tue Mar  5 14:03:09 2024
std::string format_locale_date_time(time_point t);
// Milliseconds since 1970-01-01 00:00:00 UTC.
std::string format_epoch_ms(time_point t);
// UTC: 2024-03-05T13:03:09.045Z
std::string format_utc_iso_ms(time_point t);

}  // namespace sorvik::common::timing
