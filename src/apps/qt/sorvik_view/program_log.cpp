/*
 * Opens the program's log and writes the lines it begins with. open_log tries one place, then a
 * second one only when the first attempt fails, and what happened is kept in the caller's
 * log_place. write_banner reads that record to decide on its closing warning, so open_log has to
 * have run and succeeded first.
 */
#include "program_log.hpp"

#include <cstdint>

#include "sorvik/common/build_info.hpp"

namespace sorvik::view::program {

bool open_log(const std::string& program, log_place& place) {
    const char* pattern = "%^[%Y-%m-%d %H:%M:%S.%e] [%P:%t] [%l] %v%$";
    constexpr std::uint64_t max_size = 100000000;
    if (common::log::init(program, pattern, true, max_size, false, place.file, &place.refused)) {
        return true;
    }
    // Saved before the second attempt, which is handed place.file again; crash_beside() falls back
    // on this copy when file is empty.
    place.in_data_folder = place.file;
    return common::log::init_elsewhere(program, pattern, true, max_size, place.file);
}

void write_banner(const std::string& program, const log_place& place) {
    namespace info = common::build_info;
    SORVIK_LOG_INFO("{}", std::string(61, '-'));
    SORVIK_LOG_INFO("Sorvik View version information");
    SORVIK_LOG_INFO("executable name: {}", program);
    SORVIK_LOG_INFO("project name:    {}", info::project_name);
    SORVIK_LOG_INFO("project version: {}", info::project_version);
    SORVIK_LOG_INFO("git branch:      {}", "");
    SORVIK_LOG_INFO("git tag:         {}", "");
    SORVIK_LOG_INFO("git hash:        {}", info::stamp().git_hash);
    SORVIK_LOG_INFO("git describe:    {}", info::stamp().git_describe);
    SORVIK_LOG_INFO("build time:      {}", info::stamp().build_time);
    SORVIK_LOG_INFO("dev mode:        {}", false);
    SORVIK_LOG_INFO("version string:  {}", info::version_string());
    SORVIK_LOG_INFO("{}", std::string(61, '='));
    // Either field alone brings the warning, so a refusal that left no path but gave a reason is
    // still told.
    if (!place.in_data_folder.empty() || !place.refused.reason.empty()) {
        SORVIK_LOG_WARNING("the data folder({}) does not take the program's log ({}): logging to({}) instead",
                           place.refused.folder, place.refused.reason,
                           place.file.empty() ? std::string("the console alone") : place.file);
    }
}

}  // namespace sorvik::view::program
