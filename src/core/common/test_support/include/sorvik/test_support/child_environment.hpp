#pragma once
// The environment a measuring program gives the child it measures: the
// caller's, without any variable the child is given a value of, nor the
// folders a child must be given by its case (APPDATA, XDG_CONFIG_HOME), then
// the child's own. With the caller's folders set, a child would otherwise
// read them (glibc's getenv takes the first of two entries of one name), and
// measure the caller's settings instead of its case's. Header-only
// (sorvik::test_time).

#include <filesystem>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace sorvik::test_support {

// The variables every case sets itself: the caller's never reach the child.
inline constexpr std::array<std::string_view, 2> case_folders = {"APPDATA", "XDG_CONFIG_HOME"};

// `caller` the caller's entries ("NAME=value"), `own` the child's.
inline std::vector<std::string> child_environment(const std::vector<std::string>& caller,
                                                  const std::vector<std::string>& own) {
    const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    const auto given = [&](std::string_view name) {
        for (const std::string_view folder : case_folders) {
            if (name == folder) return true;
        }
        for (const std::string& e : own) {
            if (name_of(e) == name) return true;
        }
        return false;
    };
    std::vector<std::string> out;
    for (const std::string& e : caller) {
        if (!given(name_of(e))) out.push_back(e);
    }
    out.insert(out.end(), own.begin(), own.end());
    return out;
}

// The same from this process's own environment.
inline std::vector<std::string> child_environment(const std::vector<std::string>& own) {
    std::vector<std::string> caller;
    for (char** e = ::environ; *e != nullptr; ++e) caller.emplace_back(*e);
    return child_environment(caller, own);
}

// Whether a child of the program ran on the data folder of its case: it keeps
// its log there ("<program>-log.log" in APPDATA/Sorvik) from its first step.
inline bool used_data_folder(const std::filesystem::path& appdata) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(appdata / "Sorvik", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 8 && name.ends_with("-log.log") && entry.is_regular_file(ec)) return true;
    }
    return false;
}

}  // namespace sorvik::test_support
