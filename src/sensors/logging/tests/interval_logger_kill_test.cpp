// A logger process killed with SIGKILL at chosen moments: every line it counted is in
// the file, no line is torn, and the header is there even right after start().
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sorvik/test_support/time_scale.hpp>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The helper as a child process whose standard output we read line by line.
class child {
public:
    child(const fs::path& csv, int interval_ms)
        : child({SORVIK_KILL_HELPER, csv.string(), std::to_string(interval_ms)}) {}
    // Any program, found on the PATH, with its arguments.
    explicit child(const std::vector<std::string>& command) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        std::vector<const char*> args;
        for (const auto& arg : command) args.push_back(arg.c_str());
        args.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::close(fds[0]);
            ::close(fds[1]);
            ::execvp(args[0], const_cast<char* const*>(args.data()));
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~child() {
        kill();
        if (out_ >= 0) ::close(out_);
    }
    child(const child&) = delete;
    child& operator=(const child&) = delete;

    bool running() const { return pid_ > 0 && out_ >= 0; }

    // The next line the child printed, or nothing when none came within the bound.
    std::optional<std::string> next_line(std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + sorvik::test_support::scaled(bound);
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[256];
            const auto n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The exit code once the child ended by itself within the bound, else -1.
    int wait_exit(std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + sorvik::test_support::scaled(bound);
        while (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            pollfd p{out_, POLLIN, 0};
            ::poll(&p, 1, 10);
            char chunk[256];
            if ((p.revents & POLLIN) != 0) {
                const auto n = ::read(out_, chunk, sizeof chunk);
                if (n > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
            }
        }
        return -1;
    }

    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

class interval_logger_kill_test : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("sorvik-kill-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

const char* const header = "\r\nDateTime,A,B\r\n,a,b\r\n,T,T\r\n,C,C\r\n";

// Checks the file a killed child left: sections first, then only whole data lines
// ("2024-05-01T10:20:30.123,a17,b17", cells possibly empty), at least `counted`.
void check_file(const std::string& text, std::uint64_t counted) {
    ASSERT_EQ(text.rfind("# Created: ", 0), 0u) << text;
    const auto sections_end = text.find(header);
    ASSERT_NE(sections_end, std::string::npos) << text;
    ASSERT_NE(text.find("# Comment: kill test\r\n"), std::string::npos);
    const auto data = text.substr(sections_end + std::strlen(header));
    ASSERT_TRUE(data.empty() || data.size() >= 2 && data.compare(data.size() - 2, 2, "\r\n") == 0)
        << "torn last line: " << data.substr(data.size() > 80 ? data.size() - 80 : 0);
    std::uint64_t lines = 0;
    for (std::size_t at = 0; at < data.size();) {
        const auto end = data.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        const auto line = data.substr(at, end - at);
        ASSERT_GE(line.size(), 25u) << line;
        EXPECT_EQ(line[4], '-') << line;
        EXPECT_EQ(line[10], 'T') << line;
        EXPECT_EQ(line[19], '.') << line;
        EXPECT_EQ(line[23], ',') << line;
        const auto second = line.find(',', 24);
        ASSERT_NE(second, std::string::npos) << line;
        EXPECT_EQ(line.find(',', second + 1), std::string::npos) << line;
        ++lines;
        at = end + 2;
    }
    EXPECT_GE(lines, counted) << "counted lines missing from the file";
}

TEST_F(interval_logger_kill_test, counted_lines_and_the_header_survive_sigkill) {
    struct kill_case {
        int interval_ms;
        std::uint64_t kill_after;  // 0: as soon as start() has returned
    };
    // Each interval of 100 ms or more writes its line as it comes; shorter ones gather.
    const kill_case cases[] = {{100, 0}, {100, 3}, {100, 6}, {20, 0}, {20, 12}, {20, 30}, {5, 40}};
    std::mt19937 random(42);
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("interval " + std::to_string(c.interval_ms) + " ms, kill after " + std::to_string(c.kill_after) +
                     " lines");
        const auto csv = dir / ("run" + std::to_string(round++) + ".csv");
        child helper(csv, c.interval_ms);
        ASSERT_TRUE(helper.running());
        const auto first = helper.next_line(20s);
        ASSERT_TRUE(first.has_value()) << "the helper did not start";
        ASSERT_EQ(*first, "started");
        std::uint64_t counted = 0;
        while (counted < c.kill_after) {
            const auto line = helper.next_line(20s);
            ASSERT_TRUE(line.has_value()) << "no progress after " << counted << " lines";
            ASSERT_EQ(line->rfind("count ", 0), 0u) << *line;
            counted = std::stoull(line->substr(6));
        }
        // A moment within the next interval, so the kill meets the writer at any point.
        if (c.kill_after != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % c.interval_ms));
        }
        helper.kill();
        check_file(read_file(csv), counted);
    }
}

// A filesystem that fills up during the run: the logger stops writing, says why,
// and leaves only whole lines. The filesystem is a small tmpfs in a mount namespace
// of the test's own, a page of it taken by a filler so that the log meets the end
// after about a hundred lines.
TEST_F(interval_logger_kill_test, a_full_filesystem_ends_the_writing_with_whole_lines) {
    if (std::system("unshare -rm true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no user and mount namespaces here";
    const auto disk = dir / "disk";
    const auto kept = dir / "kept.csv";
    fs::create_directories(disk);
    const std::string script =
        "mount -t tmpfs -o size=8k tmpfs \"$1\" && head -c 4096 /dev/zero > \"$1/filler\" || exit 9; "
        "\"$2\" \"$1/log.csv\" 10; rc=$?; cp \"$1/log.csv\" \"$3\"; exit $rc";
    child helper({"unshare", "-rm", "sh", "-c", script, "sh", disk.string(), SORVIK_KILL_HELPER, kept.string()});
    ASSERT_TRUE(helper.running());
    std::uint64_t counted = 0;
    std::string error;
    while (error.empty()) {
        const auto line = helper.next_line(30s);
        ASSERT_TRUE(line.has_value()) << "no end after " << counted << " lines";
        if (line->rfind("count ", 0) == 0) counted = std::stoull(line->substr(6));
        if (line->rfind("error ", 0) == 0) error = line->substr(6);
    }
    EXPECT_EQ(error, "No space left on device");
    EXPECT_EQ(helper.wait_exit(20s), 3);
    const auto text = read_file(kept);
    EXPECT_LE(text.size(), 4096u);
    EXPECT_GT(counted, 10u);
    check_file(text, counted);
}

}  // namespace
