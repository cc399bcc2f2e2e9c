// The synthetic test source: history fill in batches, live samples and re-announcing.

#include <cmath>

#include <gtest/gtest.h>

#include <QThread>
#include <QTimer>

#include "sorvik/test_support/log_capture.hpp"
#include "poller_fixture.hpp"
#include "sorvik/view/core/test_device_poller.hpp"
#include "test_app.hpp"

namespace core = sorvik::view::core;
using namespace sorvik::view::core::testing;

namespace {

// The value is too large for 32 bits but below 2^53, so it stays exact when a point carries it as
// a double x, and the tests can compare times with EXPECT_EQ.
constexpr std::int64_t start_ms = 1'800'000'000'000;

// A test poller on a hand-driven wall clock; its timers are never left to fire.
class driven_poller : public core::test_device_poller {
public:
    // The lambdas read this object's own members, so moving clock by hand is at once the time the
    // base class sees. They are set after the base constructor has run, so nothing done in that
    // constructor reads this clock.
    explicit driven_poller(core::test_config config) : test_device_poller(std::move(config)) {
        wall_clock_ms = [this] { return clock; };
        // Adding to clock alone moves both clocks; step_wall_clock moves only the wall clock,
        // because the change cancels out here. After a step of -600000 and then 1000 of passing
        // time, the wall clock is 599000 behind where it began and the steady clock 1000 ahead.
        steady_clock_ms = [this] { return clock - stepped; };
    }
    std::int64_t clock = start_ms;
    // What the wall clock was stepped by, in all: the steady clock runs on.
    std::int64_t stepped = 0;
    void step_wall_clock(std::int64_t by_ms) {
        clock += by_ms;
        stepped += by_ms;
    }

    // Runs the real start() and then stops the timer it made, so the fill moves on only when a
    // test calls on_fill_tick(). Recorders that should see device_added must be connected before
    // this.
    void begin() {
        start();
        fill_timer->stop();
    }
    // Takes the existence of the emit timer, not whether it is running, as the sign that the live
    // phase was reached.
    bool live() const { return emit_timer != nullptr; }
    // Either timer may be null here: a test can stop in the middle of a fill, before there is an
    // emit timer.
    void halt_timers() {
        if (fill_timer) fill_timer->stop();
        if (emit_timer) emit_timer->stop();
    }
    using test_device_poller::fill_cursor_ms;
    using test_device_poller::latest;
    using test_device_poller::walks;
};

// Counts batches and points per channel without keeping them.
struct batch_counter {
    // The slots write through this counter's address while the connections belong to the poller,
    // so the counter must stay where it is and outlive the last signal the test causes.
    explicit batch_counter(core::test_device_poller* poller) {
        QObject::connect(poller, &core::test_device_poller::channel_points_batch_added, poller,
                         [this](const QList<core::channel_points>& batch) {
                             ++batches;
                             last = batch;
                             // Only the first channel of a batch is measured, so sizes and points
                             // are per channel and not sums over the channels. An empty batch
                             // raises batches but adds no entry to the three lists.
                             if (!batch.isEmpty()) {
                                 sizes.push_back(batch[0].points.size());
                                 // An empty run is noted as 0, which keeps firsts and lasts at the
                                 // same indexes as sizes.
                                 firsts.push_back(batch[0].points.isEmpty() ? 0 : batch[0].points.first().x());
                                 lasts.push_back(batch[0].points.isEmpty() ? 0 : batch[0].points.last().x());
                                 points += batch[0].points.size();
                             }
                         });
        QObject::connect(poller, &core::test_device_poller::fill_complete, poller, [this] { ++completes; });
    }
    int batches = 0;
    int completes = 0;
    std::int64_t points = 0;
    std::vector<qsizetype> sizes;
    std::vector<double> firsts;
    std::vector<double> lasts;
    QList<core::channel_points> last;
};

core::test_config config_with(int sample_ms, int history_days, QList<core::test_channel> channels = {}) {
    core::test_config config;
    config.sample_interval_ms = sample_ms;
    config.history_days = history_days;
    // An empty list leaves the default channels of test_config in place; the tests that rely on
    // them expect three.
    if (!channels.isEmpty()) {
        config.channels = channels;
    }
    return config;
}

// Runs fill ticks, moving the clock by advance_ms before each, until the fill completes.
void run_fill(driven_poller& poller, batch_counter& counter, std::int64_t advance_ms, int bound = 100000) {
    // The loop returns at once if the counter has already seen a completion. The bound ends a fill
    // that never completes, so callers check completes afterwards. Moving the clock before each
    // tick makes the end of the fill a moving target, as it is in real use.
    for (int i = 0; i < bound && counter.completes == 0; ++i) {
        poller.clock += advance_ms;
        poller.on_fill_tick();
    }
}

}  // namespace

TEST(test_poller, synthetic_device) {
    ensure_app();
    QList<core::test_channel> channels;
    // 101 channels reach index 100, where the two-digit padding of the ids runs out: index 0 gives
    // Test:00 and index 100 gives Test:100.
    for (int i = 0; i < 101; ++i) {
        channels.append({QStringLiteral("c%1").arg(i), "V", 0, 1, 0.5, 0});
    }
    core::test_device_poller poller(config_with(1000, 0, channels));
    const core::device_info& device = poller.get_device();
    EXPECT_EQ(device.serial, "Test");
    EXPECT_EQ(device.product, "TestDevice-SIM");
    EXPECT_EQ(device.model, "TestDevice-SIM");
    EXPECT_EQ(device.firmware_version_major, 1);
    EXPECT_EQ(device.firmware_version_minor, 0);
    ASSERT_EQ(device.channels.size(), 101);
    EXPECT_EQ(device.channels[0].id, "Test:00");
    EXPECT_EQ(device.channels[100].id, "Test:100");
    EXPECT_EQ(device.channels[7].key, "c7");
    EXPECT_EQ(device.channels[7].label, "c7");
    EXPECT_EQ(device.channels[7].description, "c7");
    EXPECT_EQ(device.channels[7].unit, "V");
    EXPECT_FALSE(device.channels[7].asc_known);
}

TEST(test_poller, history_start_is_64_bit_and_capped) {
    // 30 days do not fit a 32-bit product of milliseconds.
    EXPECT_EQ(core::test_device_poller::fill_start_ms(start_ms, 30, 1000), start_ms - 2'592'000'000LL);
    EXPECT_EQ(core::test_device_poller::fill_start_ms(start_ms, 2, 1000), start_ms - 172'800'000LL);
    // Zero and negative day counts both mean no history, so the fill starts at the present.
    EXPECT_EQ(core::test_device_poller::fill_start_ms(start_ms, 0, 1000), start_ms);
    EXPECT_EQ(core::test_device_poller::fill_start_ms(start_ms, -3, 1000), start_ms);
    // A short interval keeps only the most recent 5,000,000 points.
    EXPECT_EQ(core::test_device_poller::fill_start_ms(start_ms, 2, 1), start_ms - 5'000'000LL);
    // Ten years at one point a second would be 315,360,000 points. The cap of 5,000,000 points, at
    // 1000 ms each, leaves 5,000,000,000 ms.
    EXPECT_EQ(core::test_device_poller::fill_start_ms(start_ms, 3650, 1000), start_ms - 5'000'000'000LL);
}

TEST(test_poller, zero_history_fills_one_point_then_completes) {
    ensure_app();
    driven_poller poller(config_with(1000, 0));
    signal_recorder recorder{&poller};
    batch_counter counter{&poller};
    poller.begin();
    ASSERT_EQ(recorder.names(), std::vector<std::string>{"device_added"});
    // The fill has to cover the 5 ms since begin(). That is less than one interval of 1000 ms, so
    // it yields the single point at start_ms.
    poller.clock += 5;
    poller.on_fill_tick();
    EXPECT_EQ(counter.batches, 1);
    ASSERT_EQ(counter.last.size(), 3);
    EXPECT_EQ(counter.last[0].channel_id, "Test:00");
    ASSERT_EQ(counter.last[0].points.size(), 1);
    EXPECT_EQ(counter.last[0].points[0].x(), static_cast<double>(start_ms));
    EXPECT_EQ(counter.completes, 1);
    EXPECT_TRUE(poller.live());
    poller.halt_timers();
}

TEST(test_poller, default_fill_is_hourly_batches_up_to_now) {
    ensure_app();
    driven_poller poller(config_with(1000, 2));
    batch_counter counter{&poller};
    poller.begin();
    run_fill(poller, counter, 10);
    EXPECT_EQ(counter.completes, 1);
    // Two days make 48 batches of 3600 points, which end at start_ms. By then the clock is 480 ms
    // further on, so a 49th tick fills the rest up to start_ms + 490 and the cursor meets the
    // clock.
    ASSERT_EQ(counter.batches, 49);
    for (int i = 0; i < 48; ++i) {
        EXPECT_EQ(counter.sizes[i], 3600) << i;
    }
    EXPECT_GT(counter.sizes[48], 0);
    EXPECT_EQ(poller.fill_cursor_ms, poller.clock);
    poller.halt_timers();
}

TEST(test_poller, odd_interval_batches_start_at_the_batch_end) {
    ensure_app();
    driven_poller poller(config_with(700, 1));
    batch_counter counter{&poller};
    poller.begin();
    poller.on_fill_tick();
    poller.on_fill_tick();
    ASSERT_EQ(counter.batches, 2);
    // An hour holds 3,600,000 / 700 = 5142.86 steps, so points 0 to 5142 fit and the last lies at
    // 3,599,400 ms. The next batch starts at the full hour and not one interval after the last
    // point, hence the gap of 600 ms.
    EXPECT_EQ(counter.sizes[0], 5143);
    EXPECT_DOUBLE_EQ(counter.firsts[1] - counter.lasts[0], 600.0);
    poller.halt_timers();
}

TEST(test_poller, zero_interval_fills_at_one_millisecond) {
    ensure_app();
    driven_poller poller(config_with(0, 1, {{"x", "V", 0, 1, 0.5, 0.1}}));
    batch_counter counter{&poller};
    poller.begin();
    poller.on_fill_tick();
    ASSERT_EQ(counter.batches, 1);
    // An hour at one millisecond would be 3,600,000 points; a batch is held to 8000 instead, which
    // span 7999 ms from first to last.
    EXPECT_EQ(counter.sizes[0], 8000);
    EXPECT_DOUBLE_EQ(counter.lasts[0] - counter.firsts[0], 7999.0);
    poller.halt_timers();
}

TEST(test_poller, fill_never_exceeds_the_point_cap) {
    ensure_app();
    // One millisecond steps over two days would be 172.8 million points per channel.
    driven_poller poller(config_with(1, 2, {{"x", "V", 0, 1, 0.5, 0.0}}));
    batch_counter counter{&poller};
    poller.begin();
    run_fill(poller, counter, 10);
    EXPECT_EQ(counter.completes, 1);
    // At 8000 points a batch the fill takes about 625 ticks, in which the clock moves on by some
    // 6250 ms. Those extra milliseconds must not push the total over the cap, nor may the fill
    // fall more than ten points short of it.
    EXPECT_LE(counter.points, core::test_device_poller::max_fill_points_per_channel);
    EXPECT_GE(counter.points, core::test_device_poller::max_fill_points_per_channel - 10);
    EXPECT_GE(counter.firsts.front(), static_cast<double>(start_ms - 5'000'000));
    poller.halt_timers();
}

TEST(test_poller, walks_stay_within_bounds) {
    ensure_app();
    driven_poller poller(config_with(1000, 1,
                                     {{"above", "V", 0, 10, 50, 0.0},    // starts at max
                                      {"inverted", "V", 10, 0, 5, 0.0},  // pinned at min
                                      {"noisy", "V", 0, 10, 5, 2.0}}));
    // Both walks start at 10 for different reasons: 50 is cut to the maximum of 10, while the
    // inverted range 10 to 0 resolves to its minimum.
    EXPECT_DOUBLE_EQ(poller.walks[0].current, 10.0);
    EXPECT_DOUBLE_EQ(poller.walks[1].current, 10.0);
    QList<core::channel_points> all;
    QObject::connect(&poller, &core::test_device_poller::channel_points_batch_added, &poller,
                     [&](const QList<core::channel_points>& batch) { all += batch; });
    poller.begin();
    // The counter may be connected after begin(), since batches and the completion come only from
    // the ticks that run_fill makes.
    batch_counter counter{&poller};
    run_fill(poller, counter, 10);
    double noisy_min = 1e9;
    double noisy_max = -1e9;
    for (const auto& run : all) {
        for (const QPointF& p : run.points) {
            if (run.channel_id == "Test:00") {
                EXPECT_LE(p.y(), 10.0);
                EXPECT_GE(p.y(), 0.0);
            } else if (run.channel_id == "Test:01") {
                EXPECT_DOUBLE_EQ(p.y(), 10.0);
            } else {
                noisy_min = std::min(noisy_min, p.y());
                noisy_max = std::max(noisy_max, p.y());
            }
        }
    }
    // This rests on chance over many samples: a day at one second gives about 86,400 noisy points,
    // enough for some to pass each end of the range.
    EXPECT_LT(noisy_min, 0.0) << "noise is added on top of the walk";
    EXPECT_GT(noisy_max, 10.0);
    poller.halt_timers();
}

TEST(test_poller, live_samples_and_re_announcing) {
    ensure_app();
    driven_poller poller(config_with(1000, 0));
    signal_recorder recorder{&poller};
    batch_counter counter{&poller};
    poller.begin();
    poller.on_fill_tick();  // clock unchanged: finishes at once
    ASSERT_EQ(counter.completes, 1);
    // Drops the announcement and the fill's signals, so the check for no records below sees only
    // what the emit tick causes.
    recorder.clear();

    poller.on_emit_tick();
    EXPECT_TRUE(recorder.records.empty()) << "nothing before the first live sample";
    const int batches_before = counter.batches;
    poller.on_tick();  // zero time since the fill finished
    EXPECT_EQ(counter.batches, batches_before);

    // One full sample interval on both clocks gives exactly one new point per channel, stamped
    // with the present.
    poller.clock += 1000;
    poller.on_tick();
    ASSERT_EQ(counter.batches, batches_before + 1);
    ASSERT_EQ(counter.last.size(), 3);
    EXPECT_EQ(counter.last[2].points.size(), 1);
    EXPECT_EQ(counter.last[2].points[0].x(), static_cast<double>(poller.clock));

    // The emit tick comes 33 ms after the sample and takes no new one: it sends the same values
    // stamped with the present time, and latest keeps the time of the sample.
    poller.clock += 33;
    poller.on_emit_tick();
    const auto updates = recorder.named("channels_updated");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].serial, "Test");
    const auto& snaps = updates[0].snapshots;
    ASSERT_EQ(snaps.size(), 6);
    // Three channels give six snapshots, in pairs of the id and the id with _nc, so the loop goes
    // in steps of two.
    for (int i = 0; i < 6; i += 2) {
        EXPECT_EQ(snaps[i + 1].channel_id, snaps[i].channel_id + "_nc");
        EXPECT_DOUBLE_EQ(snaps[i + 1].value, snaps[i].value);
        EXPECT_TRUE(snaps[i].valid);
        EXPECT_EQ(snaps[i].timestamp.toMSecsSinceEpoch(), poller.clock);
    }
    EXPECT_EQ(snaps[0].unit, QString::fromUtf8("°C"));
    EXPECT_DOUBLE_EQ(snaps[0].value, counter.last[0].points[0].y());
    EXPECT_EQ(poller.latest[0].timestamp.toMSecsSinceEpoch(), poller.clock - 33) << "stored samples keep their time";
    poller.halt_timers();
}

// The time between two live samples is the steady clock's: a step of the wall
// clock takes no sample away and makes no step of the walk, and the sample is
// stamped with the wall clock's time.
TEST(test_poller, live_samples_go_on_through_a_step_of_the_wall_clock) {
    ensure_app();
    driven_poller poller(config_with(1000, 0));
    batch_counter counter{&poller};
    poller.begin();
    poller.on_fill_tick();
    ASSERT_EQ(counter.completes, 1);
    // Ten minutes back, then an hour forward. Measured by the wall clock, the first pass would
    // show -599,000 ms between samples; the steady clock shows 1000 ms in both.
    for (const std::int64_t by : {-600'000, 3'600'000}) {
        SCOPED_TRACE(by);
        const int before = counter.batches;
        poller.step_wall_clock(by);
        poller.clock += 1000;
        poller.on_tick();
        ASSERT_EQ(counter.batches, before + 1);
        EXPECT_EQ(counter.last[0].points[0].x(), static_cast<double>(poller.clock));
    }
    poller.halt_timers();
}

TEST(test_poller, commands_fail_visibly) {
    ensure_app();
    sorvik::test_support::log_capture capture;
    core::test_device_poller poller;
    signal_recorder recorder{&poller};
    poller.send_command(R"({"command":"set_user_calibration","payload":{"serial":"Test","channel":"temperature"}})");
    EXPECT_EQ(recorder.named("command_failed").size(), 1u);
    EXPECT_EQ(capture.count_containing("service_device_poller: send_command called but WS is not connected"), 1u);
}

TEST(test_poller, runs_on_its_thread_and_stop_returns_it_to_the_main_thread) {
    ensure_app();
    // Short intervals, because this test waits for real timers.
    core::test_config config = config_with(20, 0);
    config.emit_interval_ms = 10;
    auto* poller = new core::test_device_poller(config);
    QThread thread;
    poller->moveToThread(&thread);
    // Atomic because the slots count on the worker thread while the test reads on the main thread.
    std::atomic<int> completes{0};
    std::atomic<int> updates{0};
    QObject::connect(
        poller, &core::test_device_poller::fill_complete, poller, [&] { ++completes; }, Qt::DirectConnection);
    QObject::connect(
        poller, &core::device_poller::channels_updated, poller, [&] { ++updates; }, Qt::DirectConnection);
    // The slot runs on the new thread, where the poller now lives, so the timers that start()
    // makes belong to that thread's event loop.
    QObject::connect(&thread, &QThread::started, poller, &core::test_device_poller::start);
    thread.start();
    EXPECT_TRUE(wait_until([&] { return completes == 1 && updates >= 3; }));
    // stop() must run on the worker thread, as an object can only be moved away from the thread it
    // lives in. The blocking call returns when the move is done, and needs the worker's event loop
    // still running, so it comes before quit().
    QMetaObject::invokeMethod(poller, "stop", Qt::BlockingQueuedConnection);
    EXPECT_EQ(poller->thread(), QCoreApplication::instance()->thread());
    const int seen = updates;
    thread.quit();
    thread.wait();
    // Gives anything still queued for the poller, which now lives on the main thread, a chance to
    // run before the counts are compared.
    QCoreApplication::processEvents();
    EXPECT_EQ(updates, seen) << "stopped timers emit nothing";
    EXPECT_EQ(completes, 1);
    delete poller;

    core::test_device_poller idle;
    idle.stop();  // before start: only the thread move
    EXPECT_EQ(idle.thread(), QCoreApplication::instance()->thread());
}
