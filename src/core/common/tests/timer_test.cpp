#include "sorvik/common/recurrent_timer.hpp"

#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using sorvik::common::recurrent_timer;
using sorvik::common::testing::log_capture;
using clock_type = recurrent_timer::clock;

std::shared_ptr<recurrent_timer> make(asio::io_context& io, std::chrono::milliseconds interval,
                                      std::function<void()> callback, bool fire_on_start = false,
                                      std::uint64_t max_drifts = 10, std::chrono::milliseconds min_interval = 1ms) {
    return std::make_shared<recurrent_timer>(io.get_executor(), "test", max_drifts, interval, min_interval,
                                             fire_on_start, std::move(callback));
}

// Runs io until done() or a bound passes.
void run_until(asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds bound = 2000ms) {
    const auto end = clock_type::now() + bound;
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
    const auto future = clock_type::now() + 500ms;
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
        auto timer = make(io, interval, [&] { ++calls; }, true);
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
    timer = make(io, 20ms, [&] {
        offsets.push_back(clock_type::now() - timer->start_time());
        if (offsets.size() == 4) {
            timer->stop();
        }
    }, true);
    ASSERT_TRUE(timer->start());
    ASSERT_EQ(offsets.size(), 1u);  // synchronously inside start
    EXPECT_LT(offsets[0], 20ms);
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
    timer = make(io, 40ms, [&] {
        ++calls;
        if (calls == 1) {
            std::this_thread::sleep_for(60ms);  // 1.5 intervals
        }
        if (calls == 3) {
            timer->stop();
        }
    });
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

TEST(RecurrentTimer, MinimumGapBeforeNextDeadline) {
    asio::io_context io;
    std::shared_ptr<recurrent_timer> timer;
    std::vector<clock_type::duration> after_call;
    int calls = 0;
    timer = make(io, 50ms, [&] {
        ++calls;
        if (calls == 1) {
            // End 5 ms before the next grid point, closer than the 20 ms gap.
            std::this_thread::sleep_until(timer->start_time() + 95ms);
        }
        if (calls == 3) {
            timer->stop();
        }
    }, false, 10, 20ms);
    timer->start();
    const auto start = timer->start_time();
    run_until(io, [&] {
        if (timer->running() && (after_call.empty() || after_call.back() != timer->next_deadline() - start)) {
            after_call.push_back(timer->next_deadline() - start);
        }
        return calls >= 3;
    });
    ASSERT_EQ(calls, 3);
    ASSERT_GE(after_call.size(), 3u);
    EXPECT_EQ(after_call[0], clock_type::duration(50ms));
    EXPECT_GE(after_call[1], clock_type::duration(115ms));  // gap after the late end, off the grid
    EXPECT_NE(after_call[1] % 50ms, clock_type::duration::zero());
    EXPECT_EQ(after_call[2] % 50ms, clock_type::duration::zero());  // back on the grid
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
    io.run_for(100ms);  // returns early: nothing left pending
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
            new_start = clock_type::now() + 3ms;
            timer->start_at(new_start);
        } else {
            offsets.push_back(clock_type::now() - new_start);
            if (calls == 4) {
                timer->stop();
            }
        }
    });
    timer->start();
    run_until(io, [&] {
        if (calls == 1) {
            EXPECT_EQ(timer->start_time(), new_start);
            EXPECT_EQ(timer->next_deadline(), new_start);
        }
        return calls >= 4;
    });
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
        timer = make(io, 2ms, [&] {
            if (++calls == 12) {
                kept = timer->drifts().size();
                mean = timer->mean_drift();
                timer->stop();
            }
        }, false, capacity, 0ms);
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
    io.run_for(20ms);
    EXPECT_TRUE(weak.expired());
}

}  // namespace
