// A measured child gets its case's folders, never the caller's.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "sorvik/test_support/child_environment.hpp"
#include "sorvik/test_support/temp_folder.hpp"

namespace {

using sorvik::test_support::child_environment;

// Starting rfind at position 0 makes it a prefix test, and the added "=" keeps APPDATA from
// matching APPDATA_X=kept. All matches are returned, so a caller's value left in beside the case's
// own would give two entries and fail the comparison.
std::vector<std::string> entries_named(const std::vector<std::string>& env, const std::string& name) {
    std::vector<std::string> out;
    std::copy_if(env.begin(), env.end(), std::back_inserter(out),
                 [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
    return out;
}

TEST(child_environment, the_case_folders_and_the_own_values_replace_the_callers) {
    const std::vector<std::string> caller = {"PATH=/bin",
                                             "APPDATA=/home/me/appdata",
                                             "XDG_CONFIG_HOME=/home/me/.c",
                                             "QT_QPA_PLATFORM=xcb",
                                             "HOME=/home/me",
                                             "APPDATA_X=kept"};
    struct row {
        std::vector<std::string> own;
        const char* name;
        // An empty list means the variable must be absent altogether: an entry such as "APPDATA="
        // with no value would still be found and fail the row.
        std::vector<std::string> expected;
    };
    const row rows[] = {
        {{"QT_QPA_PLATFORM=offscreen", "APPDATA=/case/appdata", "XDG_CONFIG_HOME=/case/config"},
         "APPDATA",
         {"APPDATA=/case/appdata"}},
        {{"APPDATA=/case/appdata", "XDG_CONFIG_HOME=/case/config"},
         "XDG_CONFIG_HOME",
         {"XDG_CONFIG_HOME=/case/config"}},
        {{"QT_QPA_PLATFORM=offscreen"}, "QT_QPA_PLATFORM", {"QT_QPA_PLATFORM=offscreen"}},
        // A case that does not give its folders gets none: never the caller's.
        {{"QT_QPA_PLATFORM=offscreen"}, "APPDATA", {}},
        {{"QT_QPA_PLATFORM=offscreen"}, "XDG_CONFIG_HOME", {}},
        {{}, "PATH", {"PATH=/bin"}},
        {{}, "APPDATA_X", {"APPDATA_X=kept"}},
    };
    // The caller's list stays the same for all rows; only the case's own values change, so each
    // result depends on r.own alone.
    for (const row& r : rows) {
        EXPECT_EQ(entries_named(child_environment(caller, r.own), r.name), r.expected) << r.name;
    }
}

TEST(child_environment, a_child_on_its_data_folder_leaves_its_log_there) {
    sorvik::test_support::temp_folder folder;
    EXPECT_FALSE(sorvik::test_support::used_data_folder(folder.path()));
    std::filesystem::create_directories(folder.path() / "Sorvik");
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before the next check. The folder and a config file are not enough to count as use; adding
    // the log file is what turns the answer to true.
    std::ofstream(folder.path() / "Sorvik" / "sorvik-view-config.json") << "{}";
    EXPECT_FALSE(sorvik::test_support::used_data_folder(folder.path()));
    std::ofstream(folder.path() / "Sorvik" / "sorvik_view_startup_probe-log.log") << "x";
    EXPECT_TRUE(sorvik::test_support::used_data_folder(folder.path()));
}

}  // namespace
