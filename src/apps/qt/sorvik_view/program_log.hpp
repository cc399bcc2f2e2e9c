#pragma once
// The program's own log: opened in its data folder, or where that does not
// take it, in the user's private temporary folder or on the console alone
// (the window opens either way and says where it went), and the version
// banner it begins with.

#include <string>

#include "sorvik/common/log.hpp"

namespace sorvik::view::program {

struct log_place {
    std::string file;            // where the log is written; empty: the console alone
    std::string in_data_folder;  // the file the data folder did not take; empty when it did
    common::log::init_failure refused;

    // Crash reports go beside the log, or where it should have been.
    const std::string& crash_beside() const { return file.empty() ? in_data_folder : file; }
};

// Opens the log; false when there is nowhere at all to write it.
bool open_log(const std::string& program, log_place& place);

// The version banner, then where the log went when the data folder did not take it.
void write_banner(const std::string& program, const log_place& place);

}  // namespace sorvik::view::program
