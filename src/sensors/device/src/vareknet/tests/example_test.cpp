// The example program run as a user would: it must leave no trace in the data
// folders it was given.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(VareknetExample, LeavesNoDataFolderBehind) {
    const fs::path root = fs::temp_directory_path() / ("sorvik-vareknet-example-" + std::to_string(::getpid()));
    fs::create_directories(root);
    // Data folders that do not exist yet, below an empty root.
    const std::string command = "APPDATA='" + (root / "user").string() + "' PROGRAMDATA='" +
                                (root / "system").string() + "' XDG_CONFIG_HOME='" + (root / "xdg").string() +
                                "' HOME='" + root.string() + "' timeout 120 '" + SORVIK_VAREKNET_EXAMPLE_PROGRAM +
                                "' 1 >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(status != -1 && WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string left;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        left += entry.path().string() + "\n";
    }
    EXPECT_EQ(left, "");
    fs::remove_all(root);
}

}  // namespace
