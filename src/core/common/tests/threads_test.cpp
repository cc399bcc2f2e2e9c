// Helpers that several threads of the sensor stack call at the same time.
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sorvik/common/fs.hpp"
#include "sorvik/common/string.hpp"
#include "sorvik/test_support/temp_folder.hpp"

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

}  // namespace
