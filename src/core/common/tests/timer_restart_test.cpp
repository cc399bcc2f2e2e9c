// A wait that has already completed but whose handler has not run yet cannot
// be cancelled any more; a stop (or a stop and start) in between must still
// keep that handler from calling back.
#include "sorvik/common/recurrent_timer.hpp"

#include <thread>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "sorvik/test_support/time_scale.hpp"

namespace {

using namespace std::chrono_literals;
using sorvik::common::recurrent_timer;
using clock_type = recurrent_timer::clock;

struct pair_of_timers {
    asio::io_context io;
    std::shared_ptr<recurrent_timer> a;
    std::shared_ptr<recurrent_timer> b;
    int calls_a = 0;
    int calls_b = 0;

    // Both timers expire at the same instant while the only thread is busy,
    // so both handlers are queued together; whichever runs first acts on the other.
    void run(const std::function<void(recurrent_timer& other)>& act) {
        a = std::make_shared<recurrent_timer>(io.get_executor(), "a", 10, 10s, 1ms, false, [this, act] {
            if (++calls_a == 1 && calls_b == 0) {
                act(*b);
            }
        });
        b = std::make_shared<recurrent_timer>(io.get_executor(), "b", 10, 10s, 1ms, false, [this, act] {
            if (++calls_b == 1 && calls_a == 0) {
                act(*a);
            }
        });
        const auto first = clock_type::now() + 20ms;
        ASSERT_TRUE(a->start_at(first));
        ASSERT_TRUE(b->start_at(first));
        asio::post(io, [] { std::this_thread::sleep_for(60ms); });
        // Until the first callback (bounded), then whatever is ready besides it.
        const auto bound = clock_type::now() + sorvik::test_support::scaled(5s);
        while (calls_a + calls_b == 0 && clock_type::now() < bound) {
            io.run_one_for(100ms);
        }
        io.restart();
        io.poll();
    }
};

TEST(RecurrentTimerQueuedHandler, StopKeepsItFromCallingBack) {
    pair_of_timers t;
    t.run([](recurrent_timer& other) { other.stop(); });
    EXPECT_EQ(t.calls_a + t.calls_b, 1);
    EXPECT_FALSE(t.calls_a == 1 ? t.b->running() : t.a->running());
    t.a->stop();
    t.b->stop();
}

TEST(RecurrentTimerQueuedHandler, RestartKeepsOnlyTheNewGrid) {
    pair_of_timers t;
    t.run([](recurrent_timer& other) {
        other.stop();
        other.start();
    });
    // The restarted timer's first tick is one interval (10 s) away.
    EXPECT_EQ(t.calls_a + t.calls_b, 1);
    recurrent_timer& restarted = t.calls_a == 1 ? *t.b : *t.a;
    EXPECT_TRUE(restarted.running());
    EXPECT_TRUE(restarted.drifts().empty());
    EXPECT_GT(restarted.next_deadline() - clock_type::now(), 9s);
    t.a->stop();
    t.b->stop();
}

}  // namespace
