#pragma once
// The configuration record refuses durations out of range when it reads the
// file, but a record can also be filled in code. Where the program takes a
// duration into a timer it brings it into a workable range here (0 ms would
// make a timer spin), warning once per key.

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
