#pragma once
// Platform half of the crash handler.

#include <string>

namespace sorvik::common::crash::detail {

std::string report_path_for(const std::string& name, const std::string& log_file);
// Stores the report path and installs the fatal-signal handlers.
void install_platform_handlers(const std::string& path);
// A line that the signal handler adds to the report (set in normal context).
void set_report_note(const std::string& note);

}  // namespace sorvik::common::crash::detail
