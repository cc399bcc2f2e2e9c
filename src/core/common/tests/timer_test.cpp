#include "sorvik/common/recurrent_timer.hpp"

#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sorvik/test_support/log_capture.hpp"
#include "sorvik/test_support/time_scale.hpp"

namespace {

using namespace std::chrono_literals;
using sorvik::common::recurrent_timer;
using sorvik::test_support::log_capture;
using clock_type = recurrent_timer::clock;

std::shared_ptr<recurrent_timer> make(asio::io_context& io, std::chrono::milliseconds interval,
                                      std::function<void()> callback, bool fire_on_start = false,
                                      std::uint64_t max_drifts = 10, std::chrono::milliseconds min_interval = 1ms) {
    return std::make_shared<recurrent_timer>(io.get_executor(), "test", max_drifts, interval, min_interval,
                                             fire_on_start, std::move(callback));
}

// Runs io until done() or a bound passes. The bound is generous: a loaded
// machine may run handlers late, and a passing test returns as soon as done.
void run_until(asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds bound = 10000ms) {
    const auto end = clock_type::now() + sorvik::test_support::scaled(bound);
    while (!done() && clock_type::now() < end) {
        io.run_for(5ms);
        io.restart();
    }
}

TEST(RecurrentTimer, GridFromPastAndFutureStarts) {
    asio::io_context io;
    auto timer = make(io, 10s, [] {});
    const auto past = clock_type::now() - 25s;
    ASSERT_TRUE(timer->start_at(past));
    EXPECT_EQ(timer->next_deadline() - past, 30s);  // the next grid point, nothing made up
    timer->stop();
    const auto future = clock_type::now() + 60s;
    ASSERT_TRUE(timer->start_at(future));
    EXPECT_EQ(timer->next_deadline(), future);
    timer->stop();
}

TEST(RecurrentTimer, SecondStartIsRefused) {
    asio::io_context io;
    auto timer = make(io, 10s, [] {});
    const auto start = clock_type::now() - 5s;
    ASSERT_TRUE(timer->start_at(start));
    log_capture capture;
    EXPECT_FALSE(timer->start());
    EXPECT_THAT(capture.messages(), ::testing::ElementsAre("timer(test) is already started"));
    EXPECT_EQ(timer->start_time(), start);
    timer->stop();
}

TEST(RecurrentTimer, ZeroOrNegativeIntervalIsRefused) {
    asio::io_context io;
    for (auto interval : {0ms, -5ms}) {
        int calls = 0;
        auto timer = make(
            io, interval, [&] { ++calls; }, true);
        log_capture capture;
        EXPECT_FALSE(timer->start());
        EXPECT_FALSE(timer->running());
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(capture.count_containing("timer(test) refused: interval"), 1u);
    }
    EXPECT_EQ(io.poll(), 0u);
}

TEST(RecurrentTimer, FiresOnStartThenOnGrid) {
    asio::io_context io;
    std::vector<clock_type::duration> offsets;
    std::shared_ptr<recurrent_timer> timer;
    timer = make(
        io, 20ms,
        [&] {
            offsets.push_back(clock_type::now() - timer->start_time());
            if (offsets.size() == 4) {
                timer->stop();
            }
        },
        true);
    ASSERT_TRUE(timer->start());
    const auto returned = clock_type::now() - timer->start_time();
    ASSERT_EQ(offsets.size(), 1u);  // synchronously inside start
    EXPECT_LE(offsets[0], returned);
    run_until(io, [&] { return offsets.size() >= 4; });
    ASSERT_EQ(offsets.size(), 4u);
    for (std::size_t i = 1; i < offsets.size(); ++i) {
        EXPECT_GE(offsets[i], i * 20ms);  // never early
    }
    EXPECT_FALSE(timer->running());
}

TEST(RecurrentTimer, SlowCallbackSkipsGridPoints) {
    asio::io_context io;
    std::vector<clock_type::duration> deadlines;
    std::shared_ptr<recurrent_timer> timer;
    int calls = 0;
    timer = make(
        io, 40ms,
        [&] {
            ++calls;
            if (calls == 1) {
                std::this_thread::sleep_for(60ms);  // 1.5 intervals
            }
            if (calls == 3) {
                timer->stop();
            }
        },
        false, 10, 0ms);  // no minimum gap: it may move a deadline off the grid, which is another test
    timer->start();
    const auto start = timer->start_time();
    run_until(io, [&] {
        if (timer->running()) {
            deadlines.push_back(timer->next_deadline() - start);
        }
        return calls >= 3;
    });
    ASSERT_EQ(calls, 3);
    // After the slow first call (ending at 100 ms) the next deadline is 120 ms:
    // 80 ms is skipped, and every deadline stays on the grid.
    EXPECT_THAT(deadlines, ::testing::Not(::testing::Contains(clock_type::duration(80ms))));
    for (auto d : deadlines) {
        EXPECT_EQ(d % 40ms, clock_type::duration::zero());
    }
}

// One run of the minimum-gap case. The first call ends within the gap before
// a grid point; the second returns at once. Each call's end is observed from
// both sides: `ended` inside the callback is no later than the timer's own
// reading, `seen` (a handler posted from the callback, run after the timer
// scheduled) no earlier.
struct gap_run {
    clock_type::time_point start, started;  // start time, and when start() returned
    clock_type::duration interval{}, gap{};
    clock_type::time_point first_deadline;
    std::vector<clock_type::time_point> ended, seen, deadlines;  // per call: deadlines[k] was set after call k

    clock_type::time_point grid_after(clock_type::time_point t) const {
        return start + ((t - start) / interval + 1) * interval;
    }
};

gap_run run_gap_case(std::chrono::milliseconds interval, std::chrono::milliseconds gap) {
    asio::io_context io;
    std::shared_ptr<recurrent_timer> timer;
    gap_run run;
    run.interval = interval;
    run.gap = gap;
    int calls = 0;
    timer = make(
        io, interval,
        [&] {
            ++calls;
            if (calls > 1) {
                run.deadlines.push_back(timer->next_deadline());  // the deadline that fired this call
            }
            if (calls == 3) {
                timer->stop();
                return;
            }
            if (calls == 1) {
                // Aim the end at the middle of the gap before the next grid point.
                auto target = run.grid_after(clock_type::now()) - gap / 2;
                if (target <= clock_type::now()) {
                    target += interval;
                }
                std::this_thread::sleep_until(target);
            }
            run.ended.push_back(clock_type::now());
            asio::post(io, [&] { run.seen.push_back(clock_type::now()); });
        },
        false, 10, gap);
    timer->start();
    run.started = clock_type::now();
    run.start = timer->start_time();
    run.first_deadline = timer->next_deadline();
    run_until(io, [&] { return calls >= 3; });
    io.restart();
    io.poll();  // a posted handler still queued
    timer->stop();
    return run;
}

TEST(RecurrentTimer, MinimumGapBeforeNextDeadline) {
    // A load spike can make the first call end outside the gap (or the second
    // inside it), which leaves nothing to check: such a run is repeated.
    for (int attempt = 0; attempt < 30; ++attempt) {
        const auto run = run_gap_case(100ms, 40ms);
        ASSERT_EQ(run.ended.size(), 2u);
        ASSERT_EQ(run.seen.size(), 2u);
        ASSERT_EQ(run.deadlines.size(), 2u);
        const bool first_on_time = run.started + run.gap <= run.start + run.interval;
        const auto g1 = run.grid_after(run.ended[0]);
        const bool first_in_gap = g1 - run.ended[0] < run.gap && run.seen[0] < g1;
        const auto g2 = run.grid_after(run.ended[1]);
        const bool second_clear = run.grid_after(run.seen[1]) == g2 && g2 - run.seen[1] >= run.gap;
        if (!first_on_time || !first_in_gap || !second_clear) {
            continue;
        }
        EXPECT_EQ(run.first_deadline - run.start, run.interval);
        // Gap after the late end, off the grid.
        const auto d1 = run.deadlines[0];
        EXPECT_GE(d1, run.ended[0] + run.gap);
        EXPECT_LE(d1, run.seen[0] + run.gap);
        EXPECT_NE((d1 - run.start) % run.interval, clock_type::duration::zero());
        // Back on the grid.
        EXPECT_EQ(run.deadlines[1], g2);
        EXPECT_EQ((run.deadlines[1] - run.start) % run.interval, clock_type::duration::zero());
        return;
    }
    FAIL() << "no run ended its first call within the gap before a grid point";
}

TEST(RecurrentTimer, StopDuringWaitAndInsideCallback) {
    asio::io_context io;
    int calls = 0;
    auto timer = make(io, 5ms, [&] { ++calls; });
    timer->start();
    timer->stop();
    io.run_for(30ms);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(timer->drifts().empty());
    EXPECT_EQ(timer->mean_drift(), 0);
    EXPECT_EQ(timer->start_time(), clock_type::time_point{});

    io.restart();
    std::shared_ptr<recurrent_timer> self_stopping;
    self_stopping = make(io, 5ms, [&] {
        ++calls;
        self_stopping->stop();
    });
    self_stopping->start();
    io.run_for(10s);  // returns early: nothing left pending
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(self_stopping->running());
    EXPECT_EQ(io.stopped(), true);
}

TEST(RecurrentTimer, RestartInsideCallbackMovesGrid) {
    asio::io_context io;
    std::shared_ptr<recurrent_timer> timer;
    int calls = 0;
    clock_type::time_point new_start;
    std::vector<clock_type::duration> offsets;
    timer = make(io, 10ms, [&] {
        ++calls;
        if (calls == 1) {
            timer->stop();
            new_start = clock_type::now() + 20ms;
            timer->start_at(new_start);
            EXPECT_EQ(timer->start_time(), new_start);
            if (clock_type::now() < new_start) {
                EXPECT_EQ(timer->next_deadline(), new_start);
            } else {
                // A stall past the new start: the next point of the new grid.
                EXPECT_GT(timer->next_deadline(), new_start);
                EXPECT_EQ((timer->next_deadline() - new_start) % 10ms, clock_type::duration::zero());
            }
        } else {
            offsets.push_back(clock_type::now() - new_start);
            if (calls == 4) {
                timer->stop();
            }
        }
    });
    timer->start();
    run_until(io, [&] { return calls >= 4; });
    ASSERT_EQ(calls, 4);
    EXPECT_FALSE(timer->running());
    ASSERT_EQ(offsets.size(), 3u);
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        EXPECT_GE(offsets[i], i * 10ms);  // one wait per grid point of the new grid
    }
}

TEST(RecurrentTimer, ThrowingCallbackIsLoggedAndScheduleContinues) {
    asio::io_context io;
    std::shared_ptr<recurrent_timer> timer;
    int calls = 0;
    timer = make(io, 3ms, [&] {
        ++calls;
        if (calls == 3) {
            timer->stop();
        }
        throw std::runtime_error("boom");
    });
    log_capture capture;
    timer->start();
    EXPECT_NO_THROW(run_until(io, [&] { return calls >= 3; }));
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(capture.count_containing("timer(test) callback threw: boom"), 3u);
}

TEST(RecurrentTimer, EmptyCallbackIsReportedAndKeepsRunning) {
    asio::io_context io;
    auto timer = make(io, 3ms, nullptr, true);
    log_capture capture;
    timer->start();
    run_until(io, [&] { return capture.count_containing("timer(test) callback is nullptr") >= 3; });
    EXPECT_GE(capture.count_containing("timer(test) callback is nullptr"), 3u);
    EXPECT_TRUE(timer->running());
    timer->stop();
}

TEST(RecurrentTimer, DriftHistoryCapacity) {
    for (auto [capacity, expected] : {std::pair<std::uint64_t, std::size_t>{0, 1}, {10, 10}, {3, 3}}) {
        asio::io_context io;
        std::shared_ptr<recurrent_timer> timer;
        int calls = 0;
        std::size_t kept = 0;
        std::int64_t mean = -1;
        timer = make(
            io, 2ms,
            [&] {
                if (++calls == 12) {
                    kept = timer->drifts().size();
                    mean = timer->mean_drift();
                    timer->stop();
                }
            },
            false, capacity, 0ms);
        timer->start();
        run_until(io, [&] { return calls >= 12; });
        EXPECT_EQ(kept, expected) << capacity;
        EXPECT_GE(mean, 0);
    }
}

TEST(RecurrentTimer, PendingWaitKeepsTimerAlive) {
    asio::io_context io;
    int calls = 0;
    std::weak_ptr<recurrent_timer> weak;
    {
        auto timer = make(io, 2ms, [&] { ++calls; });
        timer->start();
        weak = timer;
    }
    run_until(io, [&] { return calls >= 2; });
    EXPECT_GE(calls, 2);
    auto timer = weak.lock();
    ASSERT_TRUE(timer);
    timer->stop();
    timer.reset();
    io.restart();
    io.run_for(10s);  // returns once the cancelled wait has let go
    EXPECT_TRUE(weak.expired());
}

}  // namespace
