/*
 * Gives a test its own directory on disk, with helpers to write and read files in it. The
 * constructor picks a unique name and creates the directory, and the destructor deletes it with
 * everything inside.
 */
#pragma once
// Test helper: a fresh folder under the temporary folder, removed afterwards.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

namespace sorvik::test_support {

class temp_folder {
public:
    temp_folder() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id separates test programs running in parallel, and the counter separates
        // several folders within one test. Outside a running test the name part is "x".
        std::string name = "sorvik-test-" + std::to_string(::getpid()) + "-" +
                           (info ? std::string(info->test_suite_name()) + "." + info->name() : "x") + "-" +
                           std::to_string(counter()++);
        path_ = std::filesystem::temp_directory_path() / name;
        // Process ids are reused, so an earlier run may have left a folder of this name.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~temp_folder() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;

    const std::filesystem::path& path() const { return path_; }

    void write(const std::string& name, const std::string& content) const {
        std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::string read(const std::string& name) const { return read_path(path_ / name); }
    // A file that cannot be opened reads as an empty string.
    static std::string read_path(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::filesystem::path path_;
};

}  // namespace sorvik::test_support
