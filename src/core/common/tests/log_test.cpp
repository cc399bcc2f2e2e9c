#include "sorvik/common/log.hpp"
#include "sorvik/common/log_format.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "../src/append_file_sink.hpp"
#include "sorvik/test_support/log_capture.hpp"
#include "sorvik/test_support/time_scale.hpp"

namespace {

// Sends standard output to /dev/null (in a death-test child).
void silence_stdout() {
    std::fflush(stdout);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::close(null_fd);
}

using sorvik::common::log::relative_source_path;
using sorvik::test_support::log_capture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(LogWrite, DropsEverythingWithoutLogger) {
    auto previous = sorvik::common::log::get_logger();
    sorvik::common::log::get_logger().reset();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    SORVIK_LOG_ERROR("nobody hears {}", 1);
    sorvik::common::log::write(7, std::string("x.cpp"), 1, std::string("plain"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    sorvik::common::log::get_logger() = previous;
}

TEST(LogWrite, MacroPrependsRelativeLocationAndLine) {
    log_capture capture;
    const int line = __LINE__ + 1;
    SORVIK_LOG_INFO("value {} and {}", 42, std::string("text"));
    auto records = capture.lines();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 2);
    EXPECT_EQ(records[0].text,
              fmt::format("[LOC] src/core/common/tests/log_test.cpp#L{} [MSG] value 42 and text", line));
}

TEST(LogWrite, SeveritiesMapToLevels) {
    log_capture capture;
    for (int severity = 0; severity <= 4; ++severity) {
        sorvik::common::log::write(severity, std::string("f"), 1, std::string("[LOC] {}#L{} [MSG] s{}"), severity);
    }
    auto records = capture.lines();
    ASSERT_EQ(records.size(), 5u);
    for (int severity = 0; severity <= 4; ++severity) {
        EXPECT_EQ(records[severity].level, severity);
    }
}

TEST(LogWrite, InvalidSeverityFallsBackToWarning) {
    for (int severity : {5, 6, -1, 100}) {
        log_capture capture;
        sorvik::common::log::write(severity, std::string("a/b.cpp"), 20, std::string("[LOC] {}#L{} [MSG] msg"));
        auto records = capture.lines();
        ASSERT_EQ(records.size(), 2u) << severity;
        EXPECT_EQ(records[0].level, 3);
        EXPECT_EQ(records[0].text, fmt::format("unknown severity level({}) using WARNING as fallback", severity));
        EXPECT_EQ(records[1].level, 3);
        EXPECT_THAT(records[1].text, HasSubstr("#L20 [MSG] msg"));
    }
}

TEST(LogWrite, LevelFilterDropsLowerRecords) {
    log_capture capture(spdlog::level::info);
    SORVIK_LOG_DEBUG("hidden");
    SORVIK_LOG_TRACE("hidden");
    SORVIK_LOG_WARNING("shown");
    EXPECT_THAT(capture.messages(), ElementsAre("shown"));
}

TEST(LogWrite, FormatMismatchNeverReachesCaller) {
    log_capture capture;
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(sorvik::common::log::write(2, std::string("f"), 1, std::string("[LOC] {}#L{} [MSG] {} {}"), 1));
    EXPECT_NO_THROW(sorvik::common::log::write(2, std::string("f"), 1, std::string("[LOC] {}#L{} [MSG] {:d}"), "x"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_THAT(err, HasSubstr("LOG ERROR"));
}

TEST(LogWrite, FormatsDurationsAndRanges) {
    log_capture capture;
    SORVIK_LOG_INFO("{} {} {} {}", std::chrono::milliseconds(50), std::set<std::string>{"a", "b"}, true,
                    static_cast<std::uint8_t>(7));
    EXPECT_THAT(capture.messages(), ElementsAre("50ms {\"a\", \"b\"} true 7"));
}

struct path_case {
    const char* file;
    const char* root;
    const char* build;
    const char* expected;
};

TEST(RelativeSourcePath, Table) {
    const path_case cases[] = {
        {"D:/work/tree/src/a/b", "D:/work/tree/", "D:/work/tree/build/", "src/a/b"},
        {"D:/work/tree/src/a/include\\x/y", "D:/work/tree/", "D:/work/tree/build/", "src/a/include/x/y"},
        {"../src/a/b", "D:/work/tree/", "D:/work/tree/build/", "src/a/b"},
        {"gen_c", "D:/work/tree/", "D:/work/tree/build/", "build/gen_c"},
        {"E:/other/src/x", "D:/work/tree/", "D:/work/tree/build/", "E:/other/src/x"},
        {"d:/WORK/Tree/Src/A", "D:/work/tree/", "D:/work/tree/build/", "Src/A"},
        {"C:\\a\\b\\c", "D:/work/tree/", "", "C:/a/b/c"},
        {"", "D:/work/tree/", "D:/work/tree/build/", ""},
        {"/home/u/tree/src/a.cpp", "", "/home/u/tree/build/", "/home/u/tree/src/a.cpp"},
        {"/home/u/tree/src/a.cpp", "/home/u/tree/", "/home/u/tree/build/", "src/a.cpp"},
        {"./src/./a/../b.cpp", "/home/u/tree/", "/home/u/tree/", "src/b.cpp"},
        {"src/a.cpp", "/home/u/tree/", "", "src/a.cpp"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(relative_source_path(c.file, c.root, c.build), c.expected) << c.file;
    }
}

// The compiler names a source the way it was handed it: relative to the source
// root after the prefix map, absolute under the root, or relative to the build
// folder it runs in (ccache with a base_dir rewrites absolute names so, past the
// prefix map). Each comes out relative to the source root.
TEST(RelativeSourcePath, EveryNameTheCompilerGivesComesOutUnderTheRoot) {
    const std::string root = SORVIK_TEST_SOURCE_ROOT;
    const std::string from_build =
        std::filesystem::path(root).lexically_relative(SORVIK_TEST_BUILD_FOLDER).generic_string() + "/";
    for (const std::string& name : {std::string("src/core/common/src/log.cpp"), root + "src/core/common/src/log.cpp",
                                    from_build + "src/core/common/src/log.cpp"}) {
        EXPECT_EQ(sorvik::common::log::detail::location(name), "src/core/common/src/log.cpp") << name;
    }
}

TEST(LogLevels, SwitchesFollowTheRules) {
    {
        log_capture capture(spdlog::level::info);
        sorvik::common::log::set_debug(true);
        EXPECT_EQ(capture.logger().level(), spdlog::level::debug);
        EXPECT_THAT(capture.messages(), ElementsAre("debug logging enabled"));
    }
    {
        log_capture capture(spdlog::level::trace);
        sorvik::common::log::set_debug(true);
        EXPECT_EQ(capture.logger().level(), spdlog::level::trace);
        EXPECT_TRUE(capture.lines().empty());
    }
    {
        log_capture capture(spdlog::level::debug);
        sorvik::common::log::set_debug(false);
        EXPECT_EQ(capture.logger().level(), spdlog::level::debug);
        EXPECT_TRUE(capture.lines().empty());
        sorvik::common::log::set_trace(false);
        EXPECT_EQ(capture.logger().level(), spdlog::level::debug);
    }
    {
        log_capture capture(spdlog::level::info);
        sorvik::common::log::set_trace(false);
        EXPECT_EQ(capture.logger().level(), spdlog::level::info);
        EXPECT_THAT(capture.messages(), ElementsAre("trace logging disabled"));
    }
    {
        // Start-up order with both switches off logs both lines.
        log_capture capture(spdlog::level::info);
        sorvik::common::log::set_debug(false);
        sorvik::common::log::set_trace(true);
        EXPECT_EQ(capture.logger().level(), spdlog::level::trace);
        EXPECT_THAT(capture.messages(), ElementsAre("debug logging disabled", "trace logging enabled"));
    }
    {
        log_capture capture(spdlog::level::warn);
        sorvik::common::log::set_debug(false);
        EXPECT_EQ(capture.logger().level(), spdlog::level::info);
    }
    auto previous = sorvik::common::log::get_logger();
    sorvik::common::log::get_logger().reset();
    EXPECT_NO_THROW(sorvik::common::log::set_debug(true));
    sorvik::common::log::get_logger() = previous;
}

// log::init changes process-wide state once, so each case runs in a child process.
class LogInit : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The death-test child runs SetUp again and never TearDown: it reuses the
        // parent's folder, passed through the environment, so nothing is left behind.
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        const std::string variable = "SORVIK_LOG_TEST_DIR_" + name;
        if (const char* inherited = std::getenv(variable.c_str())) {
            dir_ = inherited;
            owner_ = false;
        } else {
            dir_ =
                std::filesystem::temp_directory_path() / ("sorvik-log-test-" + std::to_string(::getpid()) + "-" + name);
            std::filesystem::remove_all(dir_);
            std::filesystem::create_directories(dir_);
            ::setenv(variable.c_str(), dir_.c_str(), 1);
        }
    }
    void TearDown() override {
        if (owner_) {
            std::filesystem::remove_all(dir_);
            ::unsetenv(
                ("SORVIK_LOG_TEST_DIR_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()))
                    .c_str());
        }
    }

    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::filesystem::path dir_;
    bool owner_ = true;
};

TEST_F(LogInit, OpensFileWithPatternAndIsIdempotent) {
    EXPECT_EXIT(
        {
            ::setenv("APPDATA", dir_.c_str(), 1);
            std::string file;
            bool ok = sorvik::common::log::init("viewer", "%^[%Y-%m-%d %H:%M:%S.%e] [%P:%t] [%l] %v%$", false,
                                                100000000, false, file);
            std::string second = "untouched";
            bool again = sorvik::common::log::init("other", "%v", false, 10, false, second);
            SORVIK_LOG_WARNING("hello {}", 1);
            sorvik::common::log::get_logger()->flush();
            const auto expected = dir_ / "Sorvik" / "viewer-log.log";
            const std::string text = read(expected);
            const bool good =
                ok && again && second == "untouched" && file == expected.string() &&
                sorvik::common::log::get_logger()->name() == "sorvik" &&
                spdlog::default_logger() == sorvik::common::log::get_logger() &&
                text.find("] [info] [LOC] src/core/common/src/log.cpp#L") != std::string::npos &&
                text.find("[MSG] =============================================================\n") !=
                    std::string::npos &&
                text.find("logs initialized using log app file(" + expected.string() + ")") != std::string::npos &&
                text.find("] [warning] [LOC] src/core/common/tests/log_test.cpp#L") != std::string::npos &&
                text.find(fmt::format(":{}] ", ::getpid())) != std::string::npos && text[0] == '[' && text[5] == '-' &&
                text[24] == ']';
            if (!good) {
                std::fprintf(stderr, "file=%s text=%s\n", file.c_str(), text.c_str());
            }
            std::exit(good ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LogInit, RotatesAtSizeKeepingThreeFiles) {
    EXPECT_EXIT(
        {
            ::setenv("APPDATA", dir_.c_str(), 1);
            std::string file;
            if (!sorvik::common::log::init("viewer", "%v", false, 2000, false, file)) {
                std::exit(2);
            }
            for (int i = 0; i < 400; ++i) {
                SORVIK_LOG_INFO("line {:04} padding padding padding", i);
            }
            sorvik::common::log::get_logger()->flush();
            const auto folder = dir_ / "Sorvik";
            bool good = std::filesystem::exists(folder / "viewer-log.log") &&
                        std::filesystem::exists(folder / "viewer-log.1.log") &&
                        std::filesystem::exists(folder / "viewer-log.2.log") &&
                        std::filesystem::exists(folder / "viewer-log.3.log") &&
                        !std::filesystem::exists(folder / "viewer-log.4.log") &&
                        std::filesystem::file_size(folder / "viewer-log.1.log") <= 2000;
            std::exit(good ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The end of record i of writer w in the tests of shared log files: writer 0
// writes long records, writer 1 short ones, so that a record of writer 1
// often fits where one of writer 0 did not.
std::string padding_of(int w, int i) { return std::string((w == 0 ? 300 : 20) + (i * 37) % 100, w == 0 ? 'a' : 'b'); }

// Two copies of the program on one data folder, as two processes that log
// at the same moment into the same file. In a death-test child only (a fresh
// process with one thread, so it may fork). Each writer logs `records`
// records "writer<w> record <i> <padding>", the padding's length varying.
// 0 when both writers ended well.
int run_two_writers(const std::filesystem::path& dir, std::uint64_t max_size, int records) {
    int gate[2];
    if (::pipe(gate) != 0) {
        return 3;
    }
    pid_t pids[2];
    for (int w = 0; w < 2; ++w) {
        pids[w] = ::fork();
        if (pids[w] < 0) {
            return 3;
        }
        if (pids[w] == 0) {
            ::close(gate[1]);
            char go;
            (void)::read(gate[0], &go, 1);  // both start when the gate closes
            ::setenv("APPDATA", dir.c_str(), 1);
            std::string file;
            if (!sorvik::common::log::init("viewer", "%v", false, max_size, false, file)) {
                std::_Exit(2);
            }
            for (int i = 0; i < records; ++i) {
                SORVIK_LOG_INFO("writer{} record {} {}", w, i, padding_of(w, i));
            }
            sorvik::common::log::get_logger()->flush();
            std::_Exit(0);
        }
    }
    ::close(gate[0]);
    ::close(gate[1]);
    int result = 0;
    for (pid_t pid : pids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            result = 4;
        }
    }
    return result;
}

// The lines of text that are not a whole record of run_two_writers (each
// record is also counted per writer in `seen`).
std::vector<std::string> torn_records(const std::string& text, std::array<int, 2>& seen) {
    std::vector<std::string> torn;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The two lines that open each writer's log.
        const auto message = line.find(" [MSG] ");
        if (line.rfind("[LOC] ", 0) == 0 && message != std::string::npos) {
            const std::string text = line.substr(message + 7);
            if (text == std::string(61, '=') ||
                (text.rfind("logs initialized using log app file(", 0) == 0 && text.ends_with("viewer-log.log)"))) {
                continue;
            }
        }
        const auto at = line.find("[MSG] writer");
        int w = -1;
        int i = -1;
        int padding_at = 0;
        const bool parsed = at != std::string::npos && line.rfind("[LOC] ", 0) == 0 &&
                            std::sscanf(line.c_str() + at, "[MSG] writer%d record %d %n", &w, &i, &padding_at) == 2 &&
                            (w == 0 || w == 1) && i >= 0;
        const std::string padding = parsed ? line.substr(at + padding_at) : std::string();
        if (!parsed || padding != padding_of(w, i)) {
            torn.push_back(line.substr(0, 200));
            continue;
        }
        ++seen[w];
    }
    return torn;
}

// Exit codes of the two checks below: 0 when they hold.
int every_record_whole(const std::filesystem::path& dir) {
    constexpr int records = 20000;
    if (const int failed = run_two_writers(dir, 1'000'000'000, records)) {
        return failed;
    }
    std::array<int, 2> seen{};
    std::ifstream in(dir / "Sorvik" / "viewer-log.log", std::ios::binary);
    const auto torn = torn_records(std::string(std::istreambuf_iterator<char>(in), {}), seen);
    for (std::size_t k = 0; k < torn.size() && k < 3; ++k) {
        std::fprintf(stderr, "torn: %s\n", torn[k].c_str());
    }
    std::fprintf(stderr, "torn %zu, writer0 %d, writer1 %d\n", torn.size(), seen[0], seen[1]);
    return torn.empty() && seen[0] == records && seen[1] == records ? 0 : 1;
}

int rotated_once(const std::filesystem::path& dir) {
    constexpr std::uint64_t max_size = 40000;
    constexpr std::uint64_t longest_record = 600;
    if (const int failed = run_two_writers(dir, max_size, 5000)) {
        return failed;
    }
    const auto folder = dir / "Sorvik";
    bool good = !std::filesystem::exists(folder / "viewer-log.4.log");
    for (const char* name : {"viewer-log.log", "viewer-log.1.log", "viewer-log.2.log", "viewer-log.3.log"}) {
        const auto path = folder / name;
        const auto size = std::filesystem::exists(path) ? std::filesystem::file_size(path) : 0;
        std::array<int, 2> seen{};
        std::ifstream in(path, std::ios::binary);
        const auto torn = torn_records(std::string(std::istreambuf_iterator<char>(in), {}), seen);
        // A rotated file was full: it held more than the bound less one record.
        const bool rotated = std::string(name) != "viewer-log.log";
        const bool size_good = size <= max_size + longest_record && (!rotated || size > max_size - longest_record);
        std::fprintf(stderr, "%s: %ju bytes, %zu torn\n", name, static_cast<std::uintmax_t>(size), torn.size());
        good = good && size_good && torn.empty();
    }
    return good ? 0 : 1;
}

TEST_F(LogInit, TwoCopiesOnOneFolderWriteEveryRecordWhole) {
    EXPECT_EXIT(std::exit(every_record_whole(dir_)), ::testing::ExitedWithCode(0), "");
}

// Both copies find the file full; one rotates it, the other follows to the
// new file instead of rotating again (which would push out a file just begun).
TEST_F(LogInit, TwoCopiesRotateTheSharedFileOnce) {
    EXPECT_EXIT(std::exit(rotated_once(dir_)), ::testing::ExitedWithCode(0), "");
}

// A link put at the log's name while it is written (ln -sf other log) is not
// followed: the file it leads to takes no record.
TEST(AppendFileSink, ALinkPutAtTheNameIsNotFollowed) {
    const auto dir = std::filesystem::temp_directory_path() / ("sorvik-append-link-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto file = dir / "viewer-log.log";
    const auto other = dir / "other.txt";
    { std::ofstream(other) << "someone else's\n"; }
    auto sink = std::make_shared<sorvik::common::log::append_file_sink>(file, 1'000'000, 3);
    sink->set_pattern("%v");
    sink->log(spdlog::details::log_msg("sorvik", spdlog::level::info, "before the link"));
    std::filesystem::create_symlink(other, dir / "link.tmp");
    std::filesystem::rename(dir / "link.tmp", file);
    sink->log(spdlog::details::log_msg("sorvik", spdlog::level::info, "after the link"));
    sink.reset();
    std::ifstream in(other);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "someone else's\n");
    std::filesystem::remove_all(dir);
}

// Two writers of one file, each through its own descriptor, taking turns:
// the one that finds it full rotates it, the other follows to the new file
// rather than rotating again (which would push out a file just begun).
TEST(AppendFileSink, TwoWritersRotateTheSharedFileOnce) {
    const auto dir = std::filesystem::temp_directory_path() / ("sorvik-append-sink-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto file = dir / "viewer-log.log";
    constexpr std::size_t max_size = 4000;
    std::array<std::shared_ptr<sorvik::common::log::append_file_sink>, 2> sinks;
    for (auto& sink : sinks) {
        sink = std::make_shared<sorvik::common::log::append_file_sink>(file, max_size, 3);
        sink->set_pattern("%v");
    }
    constexpr int records = 400;
    for (int i = 0; i < records; ++i) {
        const int w = i % 2;
        const std::string text = fmt::format("[LOC] x.cpp#L1 [MSG] writer{} record {} {}", w, i, padding_of(w, i));
        sinks[w]->log(spdlog::details::log_msg("sorvik", spdlog::level::info, text));
    }
    // Both write to the file under the name, so each file holds one stretch
    // of the records, and the current one the newest: together, the last ones
    // without a gap.
    int next = records;
    for (std::size_t n = 0; n <= 3; ++n) {
        const auto path = sorvik::common::log::append_file_sink::numbered(file, n);
        std::vector<int> numbers;
        std::ifstream lines(path);
        for (std::string line; std::getline(lines, line);) {
            int w = 0;
            int i = 0;
            if (std::sscanf(line.c_str(), "[LOC] x.cpp#L1 [MSG] writer%d record %d", &w, &i) == 2) {
                numbers.push_back(i);
            }
        }
        ASSERT_FALSE(numbers.empty()) << path;
        for (std::size_t k = 0; k < numbers.size(); ++k) {
            EXPECT_EQ(numbers[k], next - static_cast<int>(numbers.size() - k)) << path;
        }
        next -= static_cast<int>(numbers.size());
        ASSERT_TRUE(std::filesystem::exists(path)) << path;
        const auto size = std::filesystem::file_size(path);
        std::array<int, 2> seen{};
        std::ifstream in(path, std::ios::binary);
        EXPECT_THAT(torn_records(std::string(std::istreambuf_iterator<char>(in), {}), seen), ::testing::IsEmpty());
        EXPECT_LE(size, max_size) << path;
        if (n > 0) {
            // It was rotated because the next record did not fit.
            EXPECT_GT(size, max_size - 500) << path;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(sorvik::common::log::append_file_sink::numbered(file, 4)));
    sinks = {};
    std::filesystem::remove_all(dir);
}

TEST_F(LogInit, WithoutAppdataUsesUserConfigFolder) {
    EXPECT_EXIT(
        {
            ::unsetenv("APPDATA");
            ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
            std::string file;
            bool ok = sorvik::common::log::init("viewer", "%v", false, 100000000, false, file);
            std::exit(ok && file == (dir_ / "Sorvik" / "viewer-log.log").string() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LogInit, WithoutAnyRootUsesPrivateTempFolder) {
    EXPECT_EXIT(
        {
            ::unsetenv("APPDATA");
            ::unsetenv("XDG_CONFIG_HOME");
            ::unsetenv("HOME");
            ::setenv("TMPDIR", dir_.c_str(), 1);
            std::string file;
            bool ok = sorvik::common::log::init("viewer", "%v", false, 100000000, false, file);
            const auto folder = dir_ / ("sorvik-" + std::to_string(::geteuid()));
            const auto perms = std::filesystem::status(folder).permissions();
            std::exit(ok && file == (folder / "viewer-log.log").string() &&
                              (perms & std::filesystem::perms::all) == std::filesystem::perms::owner_all
                          ? 0
                          : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LogInit, SystemWideUsesProgramData) {
    EXPECT_EXIT(
        {
            ::setenv("PROGRAMDATA", (dir_ / "sys").c_str(), 1);
            ::setenv("APPDATA", (dir_ / "user").c_str(), 1);
            std::string file;
            bool ok = sorvik::common::log::init("svc", "%v", false, 100000000, true, file);
            std::exit(ok && file == (dir_ / "sys" / "Sorvik" / "svc-log.log").string() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LogInit, FolderThatCannotBeCreatedFails) {
    std::ofstream(dir_ / "blocker") << "x";
    EXPECT_EXIT(
        {
            ::setenv("APPDATA", (dir_ / "blocker").c_str(), 1);
            std::string file;
            bool ok = sorvik::common::log::init("viewer", "%v", false, 100000000, false, file);
            std::exit(!ok && !sorvik::common::log::get_logger() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The reason goes to standard error (there is no logger yet); standard
    // output is thrown away, so only standard error can match.
    EXPECT_EXIT(
        {
            silence_stdout();
            ::setenv("APPDATA", (dir_ / "blocker").c_str(), 1);
            std::string file;
            sorvik::common::log::init("viewer", "%v", false, 100000000, false, file);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "Error: Unable to create log directory: .*blocker/Sorvik \\(");
}

TEST_F(LogInit, UnopenableFileFailsWithPathSet) {
    std::filesystem::create_directories(dir_ / "Sorvik" / "viewer-log.log");
    EXPECT_EXIT(
        {
            ::setenv("APPDATA", dir_.c_str(), 1);
            std::string file;
            silence_stdout();
            bool ok = sorvik::common::log::init("viewer", "%v", false, 100000000, false, file);
            std::exit(!ok && file == (dir_ / "Sorvik" / "viewer-log.log").string() && !sorvik::common::log::get_logger()
                          ? 0
                          : 1);
        },
        ::testing::ExitedWithCode(0), "Error: Unable to create log file: .*viewer-log.log \\(");
}

// Where the data folder takes no log, init says why and whether the folder
// takes no file at all; init_elsewhere then writes the log in the private
// temporary folder, or to the console alone when that cannot be made either.
TEST_F(LogInit, ALogTheDataFolderDoesNotTakeGoesElsewhereAndSaysWhy) {
    std::ofstream(dir_ / "blocker") << "x";
    std::filesystem::create_directories(dir_ / "taken" / "Sorvik" / "viewer-log.log");
    struct row {
        const char* name;
        std::filesystem::path appdata;
        std::filesystem::path tmpdir;
        bool folder_unwritable;
        const char* reason;
        bool temp_file;  // else the console alone
    };
    const row rows[] = {
        {"folder cannot be made", dir_ / "blocker", dir_ / "tmp", true, "Not a directory", true},
        {"log file refused in a writable folder", dir_ / "taken", dir_ / "tmp", false, "viewer-log.log", true},
        {"no temporary folder either", dir_ / "blocker", dir_ / "blocker", true, "Not a directory", false},
    };
    std::filesystem::create_directories(dir_ / "tmp");
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EXIT(
            {
                silence_stdout();
                ::setenv("APPDATA", r.appdata.c_str(), 1);
                ::setenv("TMPDIR", r.tmpdir.c_str(), 1);
                std::string file;
                sorvik::common::log::init_failure refused;
                const bool ok = sorvik::common::log::init("viewer", "%v", true, 100000000, false, file, &refused);
                std::string elsewhere = "untouched";
                const bool opened = sorvik::common::log::init_elsewhere("viewer", "%v", true, 100000000, elsewhere);
                SORVIK_LOG_WARNING("after the fall-back");
                const auto temp_file = r.tmpdir / ("sorvik-" + std::to_string(::geteuid())) / "viewer-log.log";
                const bool placed = r.temp_file ? elsewhere == temp_file.string() &&
                                                      read(temp_file).find("after the fall-back") != std::string::npos
                                                : elsewhere.empty();
                std::fprintf(stderr, "folder(%s) reason(%s) unwritable(%d) elsewhere(%s)\n", refused.folder.c_str(),
                             refused.reason.c_str(), refused.folder_unwritable ? 1 : 0, elsewhere.c_str());
                std::exit(!ok && opened && sorvik::common::log::get_logger() && placed &&
                                  refused.folder == (r.appdata / "Sorvik").string() &&
                                  refused.folder_unwritable == r.folder_unwritable &&
                                  refused.reason.find(r.reason) != std::string::npos
                              ? 0
                              : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
    // Without a console there is nowhere left: no logger.
    EXPECT_EXIT(
        {
            silence_stdout();
            ::setenv("APPDATA", (dir_ / "blocker").c_str(), 1);
            ::setenv("TMPDIR", (dir_ / "blocker").c_str(), 1);
            std::string file;
            const bool ok = sorvik::common::log::init("viewer", "%v", false, 100000000, false, file);
            const bool opened = sorvik::common::log::init_elsewhere("viewer", "%v", false, 100000000, file);
            std::exit(!ok && !opened && !sorvik::common::log::get_logger() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Standard output becomes a pipe that is full and that nobody reads; the read
// end is returned. In a death-test child only.
int full_pipe_as_stdout() {
    int fds[2];
    if (::pipe(fds) != 0) {
        std::_Exit(3);
    }
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const std::string chunk(4096, '#');
    while (::write(fds[1], chunk.data(), chunk.size()) > 0) {}
    ::fcntl(fds[1], F_SETFL, 0);
    std::fflush(stdout);
    ::dup2(fds[1], 1);
    ::close(fds[1]);
    return fds[0];
}

// A child that does not get on is ended by SIGALRM (the test then fails on the
// signal) rather than holding the run.
void end_child_after(int bound_ms) { ::alarm(static_cast<unsigned>(bound_ms / 1000 + 1)); }

// Warnings flush the log: with the console a full pipe, neither they nor the
// end of the process wait for it, and the file keeps every line.
TEST_F(LogInit, AFullConsoleNeverHoldsTheProgram) {
    EXPECT_EXIT(
        {
            end_child_after(sorvik::test_support::scaled_ms(20000));
            ::setenv("APPDATA", dir_.c_str(), 1);
            (void)full_pipe_as_stdout();
            std::string file;
            if (!sorvik::common::log::init("viewer", "%v", true, 100000000, false, file)) {
                std::exit(2);
            }
            for (int i = 0; i < 200; ++i) {
                SORVIK_LOG_WARNING("warning {}", i);
            }
            const bool drained = sorvik::common::log::drain_console(sorvik::test_support::scaled_ms(20000));
            sorvik::common::log::get_logger()->flush();
            const std::string text = read(file);
            const bool good = !drained && text.find("[MSG] warning 199\n") != std::string::npos;
            if (!good) {
                std::fprintf(stderr, "drained=%d text=%s\n", drained, text.c_str());
            }
            std::exit(good ? 0 : 1);  // the console's lines are still queued
        },
        ::testing::ExitedWithCode(0), "");
}

// Past its queue's bound the console loses lines; once it takes lines again,
// one line says where and how many.
TEST_F(LogInit, AConsoleThatTakesLinesAgainIsToldWhatItMissed) {
    EXPECT_EXIT(
        {
            end_child_after(sorvik::test_support::scaled_ms(20000));
            ::setenv("APPDATA", dir_.c_str(), 1);
            const int console = full_pipe_as_stdout();
            std::string file;
            if (!sorvik::common::log::init("viewer", "%v", true, 100000000, false, file)) {
                std::exit(2);
            }
            const std::string filler(1000, 'x');
            for (int i = 0; i < 2000; ++i) {
                SORVIK_LOG_INFO("line {} {}", i, filler);
            }
            // The reader comes back.
            std::string seen;
            std::thread reader([&] {
                char buffer[65536];
                while (seen.find("[MSG] after\n") == std::string::npos) {
                    const ssize_t n = ::read(console, buffer, sizeof buffer);
                    if (n <= 0) {
                        return;
                    }
                    seen.append(buffer, static_cast<std::size_t>(n));
                }
            });
            const bool first = sorvik::common::log::drain_console(sorvik::test_support::scaled_ms(20000));
            SORVIK_LOG_INFO("after");
            const bool second = sorvik::common::log::drain_console(sorvik::test_support::scaled_ms(20000));
            reader.join();
            // The file sink writes through a buffer that the periodic flusher
            // empties: flushed here, the file holds every line written so far.
            sorvik::common::log::get_logger()->flush();
            const auto gap = seen.find(" log line(s) dropped here: the console did not take them");
            const auto after = seen.find("[MSG] after\n");
            const auto last_kept = seen.rfind("[MSG] line ");
            const bool good = first && second && gap != std::string::npos && after != std::string::npos &&
                              last_kept < gap && gap < after && seen.find("[MSG] line 1999 ") == std::string::npos &&
                              read(file).find("[MSG] line 1999 ") != std::string::npos;
            if (!good) {
                std::fprintf(stderr, "first=%d second=%d gap=%zu after=%zu size=%zu\n", first, second, gap, after,
                             seen.size());
            }
            std::exit(good ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
