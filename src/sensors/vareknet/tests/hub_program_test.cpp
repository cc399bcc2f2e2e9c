// The vareknet_test_hub program's command line: anything it cannot use ends
// the program with its usage instead of serving forever.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

namespace {

// Exit status of the program run with `arguments`; a run that the bound of
// 60 s has to end reports the status of `timeout` (124), never a hang.
int run_hub(const std::string& arguments) {
    const std::string command =
        std::string("timeout 60 '") + SORVIK_TEST_HUB_PROGRAM + "' " + arguments + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

TEST(HubProgram, UnusableCommandLinesPrintUsageAndExit2) {
    for (const char* arguments : {"--help", "-h", "--sensors", "--seconds 1 --channels", "--sensors many",
                                  "--seconds 1x", "--colour 1", "--seconds 1 --sensors 300"}) {
        EXPECT_EQ(run_hub(arguments), 2) << arguments;
    }
}

TEST(HubProgram, ABoundedRunEndsByItself) { EXPECT_EQ(run_hub("--sensors 1 --channels 1 --seconds 1"), 0); }

}  // namespace
