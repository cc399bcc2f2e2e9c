#include "sorvik/common/crash.hpp"

#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spdlog/sinks/stdout_sinks.h>

#include "log_capture.hpp"
#include "temp_folder.hpp"

namespace {

namespace crash = sorvik::common::crash;
using sorvik::common::testing::log_capture;
using sorvik::common::testing::temp_folder;
using ::testing::HasSubstr;

TEST(CrashHandler, ExceptionMessages) {
    EXPECT_EQ(crash::current_exception_message(nullptr), "no active exception");
    EXPECT_EQ(crash::current_exception_message(std::make_exception_ptr(std::runtime_error("bad thing"))),
              "bad thing");
    EXPECT_EQ(crash::current_exception_message(std::make_exception_ptr(42)),
              "exception of a type not derived from std::exception");
}

class CrashDeath : public ::testing::Test {
protected:
    void SetUp() override { // The parent reads what the child wrote into this fixture's folder.
        GTEST_FLAG_SET(death_test_style, "fast"); }
    std::filesystem::path log_file() const { return dir_.path() / "viewer-log.log"; }
    std::filesystem::path report() const { return dir_.path() / "viewer-crash.dmp"; }
    temp_folder dir_;
};

TEST_F(CrashDeath, InstallNamesReportBesideLogFile) {
    log_capture capture;
    // In a child: the handlers stay installed for the rest of the process.
    EXPECT_EXIT(
        {
            crash::install_handler("viewer", log_file().string());
            std::exit(crash::dump_path() == report().string() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(CrashDeath, SegmentationFaultWritesReportAndStaysACrash) {
    EXPECT_EXIT(
        {
            crash::install_handler("viewer", log_file().string());
            std::raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    const std::string text = temp_folder::read_path(report());
    EXPECT_THAT(text, HasSubstr("crash: signal 11 (SIGSEGV)"));
    EXPECT_THAT(text, HasSubstr("backtrace:\n"));
}

TEST_F(CrashDeath, UncaughtExceptionIsLoggedThenReported) {
    EXPECT_EXIT(
        {
            // The record goes to standard error so that the matcher sees it.
            auto logger =
                std::make_shared<spdlog::logger>("crash", std::make_shared<spdlog::sinks::stderr_sink_mt>());
            logger->set_pattern("[%l] %v");
            sorvik::common::log::get_logger() = logger;
            crash::install_handler("viewer", log_file().string());
            // Escapes a thread function, so nothing catches it before terminate.
            std::thread([] { throw std::runtime_error("sensor exploded"); }).join();
        },
        ::testing::KilledBySignal(SIGABRT),
        "\\[error\\] \\[LOC\\] src/core/common/src/crash.cpp#L[0-9]+ \\[MSG\\] abnormal termination: sensor exploded");
    const std::string text = temp_folder::read_path(report());
    EXPECT_THAT(text, HasSubstr("crash: signal 6 (SIGABRT)"));
    EXPECT_THAT(text, HasSubstr("abnormal termination: sensor exploded"));
}

TEST_F(CrashDeath, AbortWithoutExceptionAndOverwrite) {
    std::ofstream(report()) << std::string(10000, 'x');
    EXPECT_EXIT(
        {
            crash::install_handler("viewer", log_file().string());
            std::terminate();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    const std::string text = temp_folder::read_path(report());
    EXPECT_THAT(text, HasSubstr("abnormal termination: no active exception"));
    EXPECT_EQ(text.find("xxxx"), std::string::npos);
}

}  // namespace
