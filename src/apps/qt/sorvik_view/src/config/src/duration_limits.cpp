/*
 * Forces configured durations into their allowed range and logs the first replacement for a key.
 * checked_ms and checked_us pick the limits and the unit for the shared template, which returns
 * the value to use. The process-wide set of warned keys, guarded by one mutex, lasts until
 * reset_duration_warnings clears it.
 */
#include "sorvik/view/duration_limits.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "sorvik/common/log.hpp"

namespace sorvik::view {

namespace {

std::mutex warned_mutex;
std::set<std::string>& warned_keys() {
    static std::set<std::string> keys;
    return keys;
}

// True the first time key is seen.
bool first_warning(const std::string& key) {
    std::lock_guard<std::mutex> lock(warned_mutex);
    return warned_keys().insert(key).second;
}

template <typename D>
D limit(D value, D lo, D hi, const std::string& key, const char* unit) {
    const D limited = std::clamp(value, lo, hi);
    // The range test comes first, so a good value does not use up its key's single warning.
    if (limited != value && first_warning(key)) {
        SORVIK_LOG_WARNING("config value {} = {}{} is out of range {}..{}{}: using {}{}", key, value.count(), unit,
                           lo.count(), hi.count(), unit, limited.count(), unit);
    }
    return limited;
}

}  // namespace

std::chrono::milliseconds checked_ms(std::chrono::milliseconds value, const std::string& key) {
    return limit(value, min_config_ms, max_config_ms, key, " ms");
}

std::chrono::microseconds checked_us(std::chrono::microseconds value, const std::string& key) {
    return limit(value, min_config_us, max_config_us, key, " us");
}

void reset_duration_warnings() {
    std::lock_guard<std::mutex> lock(warned_mutex);
    warned_keys().clear();
}

}  // namespace sorvik::view
