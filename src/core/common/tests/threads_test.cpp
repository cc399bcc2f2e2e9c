// Helpers that several threads of the sensor stack call at the same time.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sorvik/common/fs.hpp"
#include "sorvik/common/string.hpp"
#include "sorvik/common/thread_time.hpp"
#include "sorvik/test_support/temp_folder.hpp"
#include "sorvik/test_support/time_scale.hpp"

namespace {

using sorvik::test_support::temp_folder;

TEST(Threads, UuidsFromManyThreadsAreDistinct) {
    constexpr int threads = 4;
    constexpr int per_thread = 2000;
    std::vector<std::vector<std::string>> drawn(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&drawn, t] {
            for (int i = 0; i < per_thread; ++i) {
                drawn[t].push_back(sorvik::common::string::make_uuid());
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    std::set<std::string> all;
    for (const auto& list : drawn) {
        all.insert(list.begin(), list.end());
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * per_thread));
}

TEST(Threads, FilesWrittenFromManyThreadsAreComplete) {
    temp_folder dir;
    constexpr int threads = 4;
    constexpr int rounds = 50;
    std::vector<std::thread> workers;
    std::vector<int> failures(threads, 0);
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const auto path = dir.path() / ("f" + std::to_string(t) + ".txt");
            for (int r = 0; r < rounds; ++r) {
                if (!sorvik::common::fs::write_file(path,
                                                    "thread " + std::to_string(t) + " round " + std::to_string(r))) {
                    ++failures[t];
                }
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) {
        ++entries;
    }
    EXPECT_EQ(entries, static_cast<std::size_t>(threads));  // no temporary left behind
    for (int t = 0; t < threads; ++t) {
        EXPECT_EQ(failures[t], 0);
        EXPECT_EQ(dir.read("f" + std::to_string(t) + ".txt"),
                  "thread " + std::to_string(t) + " round " + std::to_string(rounds - 1));
    }
}

// A thread's stopwatch, read from another thread: the time the thread waits
// blocked does not count, the work it does does.
TEST(Threads, AStopwatchCountsOnlyTheTimeItsThreadRuns) {
    using std::chrono::milliseconds;
    using watch = sorvik::common::thread_stopwatch;
    if (!sorvik::common::thread_cpu_clock::this_thread().valid()) {
        GTEST_SKIP() << "no processor-time clock on this platform";
    }
    std::mutex mutex;
    std::condition_variable wake;
    std::optional<watch> started;
    bool go = false;
    std::atomic<bool> worked{false};
    bool done = false;
    std::thread worker([&] {
        std::unique_lock lock(mutex);
        started = watch::start();
        wake.notify_all();
        wake.wait(lock, [&] { return go; });
        // Works until its own clock says 30 ms, then waits to be let go.
        while (started->used() < milliseconds(30)) {}
        worked = true;
        wake.notify_all();
        wake.wait(lock, [&] { return done; });
    });
    const auto bound = std::chrono::steady_clock::now() + sorvik::test_support::scaled(std::chrono::seconds(20));
    {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return started.has_value(); });
        // Held for 50 ms on the clock, the thread has used next to nothing.
        while (started->waited() < milliseconds(50)) {
            wake.wait_for(lock, milliseconds(5));
        }
        EXPECT_LT(started->used(), milliseconds(25));
        go = true;
        wake.notify_all();
        // Checked, not asserted: the worker is let go and joined on every way out.
        EXPECT_TRUE(wake.wait_until(lock, bound, [&] { return worked.load(); }));
        if (worked) {
            EXPECT_GE(started->used(), milliseconds(30));
        }
        done = true;
        wake.notify_all();
    }
    worker.join();
}

}  // namespace
