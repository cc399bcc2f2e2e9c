#pragma once
// Durations from the configuration file come unchecked (a -1 in the file is
// read as 4294967295 ms; 0 ms makes a timer spin). Where the program takes a
// duration into a timer it brings it into a workable range here, warning once
// per key; the configuration record and its file keep the value as read.

#include <chrono>
#include <string>

namespace sorvik::view {

inline constexpr std::chrono::milliseconds min_config_ms{1};
inline constexpr std::chrono::milliseconds max_config_ms{2'147'483'647};
inline constexpr std::chrono::microseconds min_config_us{0};
inline constexpr std::chrono::microseconds max_config_us{1'000'000};

// value limited to 1..2,147,483,647 ms; a warning naming key the first time
// a value of that key is changed.
std::chrono::milliseconds checked_ms(std::chrono::milliseconds value, const std::string& key);
// value limited to 0..1,000,000 µs, likewise.
std::chrono::microseconds checked_us(std::chrono::microseconds value, const std::string& key);

// Forgets which keys have been warned about (tests).
void reset_duration_warnings();

}  // namespace sorvik::view
