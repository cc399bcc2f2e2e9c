/*
 * Checks what is left behind when the process dies: a report beside the log file, and an exit by
 * the original signal. Each crash takes place in a forked child, because the handlers stay in
 * force and the signal ends the process; the parent then checks how the child ended and reads the
 * report from the fixture's folder. The ways of dying covered are a raised signal, an exception
 * escaping a thread, a plain terminate and a stack overflow. The message helper and the alternate
 * signal stacks need no crash and are tested within the process itself.
 */
#include "sorvik/common/crash.hpp"

#include <csignal>
#include <pthread.h>
#include <signal.h>
#include <fstream>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "sorvik/test_support/log_capture.hpp"
#include "sorvik/test_support/temp_folder.hpp"

namespace {

namespace crash = sorvik::common::crash;
using sorvik::test_support::log_capture;
using sorvik::test_support::temp_folder;
using ::testing::HasSubstr;

TEST(CrashHandler, ExceptionMessages) {
    EXPECT_EQ(crash::current_exception_message(nullptr), "no active exception");
    EXPECT_EQ(crash::current_exception_message(std::make_exception_ptr(std::runtime_error("bad thing"))), "bad thing");
    // An int has no what() to ask, so a fixed sentence takes the place of the message.
    EXPECT_EQ(crash::current_exception_message(std::make_exception_ptr(42)),
              "exception of a type not derived from std::exception");
}

class CrashDeath : public ::testing::Test {
protected:
    void SetUp() override {  // The parent reads what the child wrote into this fixture's folder.
        // The fast style forks at the EXPECT_EXIT statement, so the child goes on with this same
        // fixture object and its folder path. A style that runs the test again from the start
        // would build another fixture in the child.
        GTEST_FLAG_SET(death_test_style, "fast");
    }
    std::filesystem::path log_file() const { return dir_.path() / "viewer-log.log"; }
    std::filesystem::path report() const { return dir_.path() / "viewer-crash.dmp"; }
    temp_folder dir_;
};

// The comparison runs in the child, whose failed expectations would not count in the parent, so
// the result travels back as the exit code.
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

// Being killed by SIGSEGV, and not exiting with a code, shows that the handler lets the signal
// take its normal effect after writing the report.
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

// The child replaces its own copy of the logger; the parent's is not affected. The exception
// message must turn up twice, in the log record on standard error and in the report file.
TEST_F(CrashDeath, UncaughtExceptionIsLoggedThenReported) {
    EXPECT_EXIT(
        {
            // The record goes to standard error so that the matcher sees it.
            auto logger = std::make_shared<spdlog::logger>("crash", std::make_shared<spdlog::sinks::stderr_sink_mt>());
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
    // Leaves an old report of 10000 bytes in place. If the new one were written over it without
    // truncating, a run of x would remain after the new text, which the last check looks for.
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

// Runs f on a thread with a small stack of its own (so an overflow comes quickly).
void on_small_thread(void* (*f)(void*)) {
    // The pthread interface is used because std::thread offers no way to set the stack size. If
    // the thread cannot be created, the function simply returns, and the death test fails because
    // no signal ended the child.
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, f, nullptr) == 0) {
        pthread_join(thread, nullptr);
    }
    pthread_attr_destroy(&attributes);
}

// Deep enough for any stack: each level keeps a buffer the optimiser cannot drop.
volatile int overflow_limit = 1 << 30;
// Each level takes at least 4 KiB, so a 256 KiB stack is used up in fewer than 64 calls. Reading
// the buffer after the recursive call means the frame has to stay alive until the call returns, so
// the recursion cannot become a loop.
int overflow(int depth) {
    if (depth > overflow_limit) {
        return 0;
    }
    volatile char buffer[4096];
    buffer[0] = static_cast<char>(depth);
    return overflow(depth + 1) + buffer[0];
}

TEST_F(CrashDeath, StackOverflowOnACreatedThreadIsReported) {
    EXPECT_EXIT(
        {
            crash::install_handler("viewer", log_file().string());
            on_small_thread([](void*) -> void* {
                // Must run on the thread itself, as alternate signal stacks belong to one thread.
                // Without it the handler would have to run on the stack that has just overflowed,
                // and no report could be written.
                crash::install_thread_stack();
                std::exit(overflow(0));
            });
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    const std::string text = temp_folder::read_path(report());
    EXPECT_THAT(text, HasSubstr("crash: signal 11 (SIGSEGV)"));
}

TEST(CrashHandler, ThreadStackIsPerThreadAndOnlyOnRequest) {
#if defined(__SANITIZE_ADDRESS__)
    // ASan gives every thread a smaller alternate stack of its own, which
    // install_thread_stack keeps.
    GTEST_SKIP() << "AddressSanitizer owns the threads' alternate signal stacks";
#endif
    // With a null first argument sigaltstack changes nothing and only reports the calling thread's
    // setting, so the lambda must be called on the thread under test.
    const auto has_alternate_stack = [] {
        stack_t current{};
        return ::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
               current.ss_size >= 64 * 1024;
    };
    // The starting values are the wrong answers, so a check that did not run would fail the test.
    bool without = true;
    bool with = false;
    bool twice = false;
    std::thread([&] { without = has_alternate_stack(); }).join();
    std::thread([&] {
        crash::install_thread_stack();
        with = has_alternate_stack();
        // A second request on the same thread must leave a usable alternate stack in place.
        crash::install_thread_stack();
        twice = has_alternate_stack();
    }).join();
    EXPECT_FALSE(without);
    EXPECT_TRUE(with);
    EXPECT_TRUE(twice);
}

}  // namespace
