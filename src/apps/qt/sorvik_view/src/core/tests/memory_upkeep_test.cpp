// The memory upkeep thread: its passes run on a thread of their own, named for
// it, only when the resident size has grown by a step, and a stop ends it
// within the bound the caller gives, even mid-pass.

#include <sorvik/view/core/memory_upkeep.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "sorvik/test_support/time_scale.hpp"

#if defined(__linux__)
#include <pthread.h>
#endif

namespace {

using namespace std::chrono_literals;
using sorvik::test_support::scaled;
using sorvik::test_support::wait_until;
using sorvik::view::core::memory_upkeep;

// Threads of this process now under the upkeep's name.
int upkeep_threads() {
    int n = 0;
    for (const QFileInfo& task :
         QDir(QStringLiteral("/proc/self/task")).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(task.filePath() + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "memory upkeep") ++n;
    }
    return n;
}

std::string current_thread_name() {
    char name[32] = {};
#if defined(__linux__)
    (void)::pthread_getname_np(::pthread_self(), name, sizeof name);
#endif
    return name;
}

// A pass that waits until the test lets it end.
struct held_pass {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool released = false;

    void run() {
        std::unique_lock lock(mutex);
        started = true;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    bool has_started() {
        std::lock_guard lock(mutex);
        return started;
    }
};

// A resident size that cannot be told: a pass at every look.
TEST(memory_upkeep, passes_run_again_and_again_on_a_thread_of_its_own_named_for_it) {
    const std::thread::id caller = std::this_thread::get_id();
    std::mutex mutex;
    std::thread::id ran_on;
    std::string ran_under;
    std::atomic<int> passes{0};
    memory_upkeep upkeep(
        5ms,
        [&] {
            {
                std::lock_guard lock(mutex);
                ran_on = std::this_thread::get_id();
                ran_under = current_thread_name();
            }
            ++passes;
        },
        [] { return std::uint64_t{0}; });
    ASSERT_TRUE(wait_until([&] { return passes.load() >= 3; }));
    EXPECT_TRUE(upkeep.stop(scaled(10s)));
    std::lock_guard lock(mutex);
    EXPECT_NE(ran_on, caller);
    EXPECT_EQ(ran_under, "memory upkeep");
    EXPECT_GE(upkeep.passes(), 3u);
    EXPECT_GT(upkeep.longest_pass().count(), 0);
}

TEST(memory_upkeep, a_pass_runs_first_and_then_only_after_the_resident_size_grew_by_a_step) {
    constexpr std::uint64_t mib = 1ull << 20;
    constexpr std::uint64_t step = 16 * mib;
    std::atomic<std::uint64_t> resident{100 * mib};
    std::atomic<int> looks{0};
    std::atomic<int> passes{0};
    memory_upkeep upkeep(
        1ms, [&] { ++passes; },
        [&] {
            ++looks;
            return resident.load();
        },
        step);
    // Waits for a few more looks, then gives the passes counted.
    const auto after_looks = [&] {
        const int seen = looks.load();
        EXPECT_TRUE(wait_until([&] { return looks.load() >= seen + 10; }));
        return passes.load();
    };
    struct stage {
        const char* what;
        std::uint64_t resident;
        int passes;
    };
    const stage stages[] = {
        {"the first look", 100 * mib, 1},
        {"flat", 100 * mib, 1},
        {"grown by less than the step", 100 * mib + step - 1, 1},
        {"grown by the step", 100 * mib + step, 2},
        {"back down", 50 * mib, 2},
        {"grown by the step from its lowest", 50 * mib + step, 3},
    };
    for (const stage& s : stages) {
        resident = s.resident;
        EXPECT_EQ(after_looks(), s.passes) << s.what;
    }
    // A size that cannot be told: every look is a pass.
    resident = 0;
    const int before = after_looks();
    EXPECT_GE(after_looks(), before + 5);
    EXPECT_TRUE(upkeep.stop(scaled(10s)));
}

TEST(memory_upkeep, a_stop_ends_the_thread_while_it_waits_for_its_next_pass) {
    // A pass an hour away: only the stop request can end the wait in time.
    std::atomic<int> passes{0};
    {
        memory_upkeep upkeep(1h, [&] { ++passes; });
        ASSERT_TRUE(wait_until([] { return upkeep_threads() == 1; }));
        EXPECT_TRUE(upkeep.stop(scaled(10s)));
        // Joined: the kernel lets the task go a moment later.
        EXPECT_TRUE(wait_until([] { return upkeep_threads() == 0; }));
        // A second stop (the destructor's too) returns at once.
        EXPECT_TRUE(upkeep.stop(0ms));
    }
    EXPECT_EQ(passes.load(), 0);
}

TEST(memory_upkeep, a_pass_longer_than_the_bound_is_reported_and_its_thread_ends_by_itself) {
    held_pass pass;
    {
        memory_upkeep upkeep(1ms, [&pass] { pass.run(); });
        ASSERT_TRUE(wait_until([&pass] { return pass.has_started(); }));
        EXPECT_FALSE(upkeep.stop(50ms));
        // The object goes while its thread is still in the pass.
    }
    EXPECT_EQ(upkeep_threads(), 1);
    pass.release();
    EXPECT_TRUE(wait_until([] { return upkeep_threads() == 0; }));
}

// A stop that returned false is not forgotten: every later stop says whether
// the pass has ended since, never true while it still runs.
TEST(memory_upkeep, a_stop_after_one_that_ran_out_is_true_only_once_the_pass_has_ended) {
    held_pass pass;
    memory_upkeep upkeep(1ms, [&pass] { pass.run(); });
    ASSERT_TRUE(wait_until([&pass] { return pass.has_started(); }));
    EXPECT_FALSE(upkeep.stop(20ms));
    EXPECT_FALSE(upkeep.stop(0ms));
    EXPECT_FALSE(upkeep.stop(20ms));
    EXPECT_EQ(upkeep_threads(), 1);
    pass.release();
    // The thread was let go: this stop waits for it through the state it shares.
    EXPECT_TRUE(upkeep.stop(scaled(10s)));
    EXPECT_TRUE(upkeep.stop(0ms));
    EXPECT_EQ(upkeep.passes(), 1u);
    EXPECT_TRUE(wait_until([] { return upkeep_threads() == 0; }));
}

}  // namespace
