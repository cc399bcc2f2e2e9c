/*
 * One process-wide stamp record, read and replaced under a single mutex, supplies the texts for
 * version and build date.
 */
#include "sorvik/common/build_info.hpp"

#include <algorithm>
#include <mutex>
#include <string_view>

namespace sorvik::common::build_info {

namespace {

std::mutex stamp_mutex;

stamp_values& held() {
    static stamp_values values;
    return values;
}

}  // namespace

const stamp_values& stamp() {
    std::lock_guard<std::mutex> lock(stamp_mutex);
    return held();
}

void set_stamp(const stamp_values& values) {
    std::lock_guard<std::mutex> lock(stamp_mutex);
    held() = values;
}

// At most ten leading characters: "2024-03-05T14:03:09" gives "2024-03-05", and a shorter or empty
// build time comes back whole.
std::string build_date() {
    const std::string_view time = stamp().build_time;
    return std::string(time.substr(0, std::min<std::size_t>(time.size(), 10)));
}

std::string version_string() { return std::string(project_version) + "|" + stamp().git_describe; }

}  // namespace sorvik::common::build_info
