/*
 * Simulates one device whose channels follow random walks, with timers in place of a service
 * connection. start() announces the device and fills its history in batches up to the present;
 * finish_fill() then turns the same timer over to live sampling. on_tick() advances the walks and
 * keeps the newest readings in latest, and on_emit_tick() publishes those at its own interval.
 * History and live sampling share the walks, so live values carry on from where the history ended.
 */
#include <sorvik/common/log.hpp>

#include "sorvik/view/core/test_device_poller.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <QCoreApplication>
#include <QDateTime>
#include <QThread>
#include <QTimer>

namespace sorvik::view::core {

namespace {

// Square root of the seconds of a day: scales steps so that one day of steps spreads
// 0.2 x (max - min) before clamping, whatever the interval.
constexpr double sqrt_seconds_per_day = 293.9387691339814;
constexpr std::int64_t max_batch_span_ms = 3'600'000;
constexpr std::int64_t max_batch_points = 8000;

// Unlike std::clamp, this is defined when max is below min: min wins. A NaN value also comes out
// as min, because its comparison with min is false.
double clamp_walk(double value, double min, double max) {
    const double upper = std::min(value, max);
    return upper > min ? upper : min;
}

}  // namespace

test_device_poller::test_device_poller(test_config config_, QObject* parent)
    : service_device_poller(QString(), 33, 300, 2000, parent), config(std::move(config_)) {
    device.serial = serial;
    device.product = QStringLiteral("TestDevice-SIM");
    device.model = QStringLiteral("TestDevice-SIM");
    device.firmware_version_major = 1;
    device.firmware_version_minor = 0;
    for (qsizetype i = 0; i < config.channels.size(); ++i) {
        const test_channel& channel = config.channels.at(i);
        channel_info info;
        // The id is made from the position in the config and the key from the name, so reordering
        // the configured channels changes the index each id is made from. The walk below takes the
        // same id, which ties its readings to this channel.
        info.id = make_channel_id(serial, static_cast<int>(i));
        info.key = channel.name;
        info.label = channel.name;
        info.description = channel.name;
        info.unit = channel.unit;
        device.channels.append(info);

        test_walk walk;
        walk.id = info.id;
        walk.unit = channel.unit;
        walk.min = channel.min;
        walk.max = channel.max;
        walk.current = clamp_walk(channel.start, channel.min, channel.max);
        walk.step_scale = 0.2 * (channel.max - channel.min) / sqrt_seconds_per_day;
        walk.noise = channel.noise;
        walks.append(walk);
    }
}

test_device_poller::~test_device_poller() = default;

std::int64_t test_device_poller::now_ms() const {
    return wall_clock_ms ? wall_clock_ms() : QDateTime::currentMSecsSinceEpoch();
}

std::int64_t test_device_poller::steady_ms() const {
    if (steady_clock_ms) {
        return steady_clock_ms();
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t test_device_poller::fill_start_ms(std::int64_t now, int history_days, std::int64_t step) {
    std::int64_t start = now;
    if (history_days > 0) {
        // 64-bit: 25 days and more overflow a 32-bit product.
        start = now - static_cast<std::int64_t>(history_days) * ms_per_day;
    }
    // Keep the most recent points only, so a long history at a short interval cannot flood the graph.
    const std::int64_t earliest = now - max_fill_points_per_channel * std::max<std::int64_t>(step, 1);
    return std::max(start, earliest);
}

// The elapsed time is already in the spread of the step distribution, so dt_seconds is not used.
// Noise is added to the returned reading only: it does not build up in the walk, and a reading may
// lie slightly outside min and max while the walk itself stays within them.
double test_device_poller::advance(test_walk& walk, double dt_seconds, std::normal_distribution<double>& step,
                                   std::normal_distribution<double>& noise) {
    (void)dt_seconds;
    walk.current = clamp_walk(walk.current + step(engine), walk.min, walk.max);
    return walk.current + noise(engine);
}

void test_device_poller::start() {
    Q_EMIT device_added(device);
    step_ms = config.sample_interval_ms >= 2 ? config.sample_interval_ms : 1;
    // One batch covers at most 8000 steps or one hour, whichever is shorter. At 100 ms that is 800
    // s with 8000 points; at 1000 ms the hour is the limit, with 3600 points.
    batch_span_ms = std::min<std::int64_t>(step_ms * max_batch_points, max_batch_span_ms);
    fill_cursor_ms = fill_start_ms(now_ms(), config.history_days, step_ms);
    fill_points = 0;
    if (fill_timer == nullptr) {
        fill_timer = new QTimer(this);
    }
    // One batch per tick returns control to the event loop between batches, so a long history does
    // not block the thread in one go.
    fill_timer->setInterval(10);
    connect(fill_timer, &QTimer::timeout, this, &test_device_poller::on_fill_tick);
    fill_timer->start();
}

void test_device_poller::on_fill_tick() {
    // Read anew at each tick, since time passes during the fill and the cursor has to catch up
    // with the present, not with the moment of the start.
    const std::int64_t now = now_ms();
    if (fill_cursor_ms >= now) {
        finish_fill();
        return;
    }
    std::int64_t batch_end = std::min(fill_cursor_ms + batch_span_ms, now);
    // Never past the per-run cap of points per channel.
    const std::int64_t room = max_fill_points_per_channel - fill_points;
    // Rounded up, because the point at the cursor itself counts: 2500 ms at a step of 1000 ms
    // gives 3 points, at 0, 1000 and 2000.
    const std::int64_t steps = (batch_end - fill_cursor_ms + step_ms - 1) / step_ms;
    bool capped = false;
    // fill_start_ms() already limits the span to the cap, but the present moves on while the fill
    // runs, so the total can still reach it.
    if (steps >= room) {
        batch_end = std::min(batch_end, fill_cursor_ms + room * step_ms);
        capped = true;
    }
    const double dt = static_cast<double>(step_ms) / 1000.0;
    const qsizetype count = static_cast<qsizetype>((batch_end - fill_cursor_ms + step_ms - 1) / step_ms);

    QList<channel_points> batch;
    for (test_walk& walk : walks) {
        // The spread of a random walk grows with the square root of time, so a step of 0.25 s has
        // half the deviation of one of 1 s. For a range of 0 to 100 the deviation at 1 s is 20 /
        // 293.94, about 0.068.
        std::normal_distribution<double> step(0.0, walk.step_scale * std::sqrt(dt));
        std::normal_distribution<double> noise(0.0, walk.noise);
        channel_points points;
        points.channel_id = walk.id;
        points.points.reserve(std::max<qsizetype>(count, 0));
        for (std::int64_t t = fill_cursor_ms; t < batch_end; t += step_ms) {
            const double value = advance(walk, dt, step, noise);
            points.points.append(QPointF(static_cast<double>(t), value));
        }
        if (!points.points.isEmpty()) {
            batch.append(std::move(points));
        }
    }
    fill_points += std::max<qsizetype>(count, 0);
    fill_cursor_ms = batch_end;
    if (!batch.isEmpty()) {
        Q_EMIT channel_points_batch_added(batch);
    }
    if (capped || fill_points >= max_fill_points_per_channel) {
        SORVIK_LOG_INFO("test_device_poller: history fill stopped at {} points per channel", fill_points);
        finish_fill();
        return;
    }
    if (fill_cursor_ms >= now) {
        finish_fill();
    }
}

void test_device_poller::finish_fill() {
    fill_timer->stop();
    // The fill slot has to be detached before the timer is reused, or it would go on running
    // beside on_tick().
    disconnect(fill_timer, nullptr, nullptr, nullptr);
    Q_EMIT fill_complete();
    // Live sampling measures from here, so its first step covers only the time since the fill
    // ended.
    last_sample_steady_ms = steady_ms();
    fill_timer->setInterval(config.sample_interval_ms);
    connect(fill_timer, &QTimer::timeout, this, &test_device_poller::on_tick);
    fill_timer->start();
    if (emit_timer == nullptr) {
        emit_timer = new QTimer(this);
    }
    emit_timer->setInterval(config.emit_interval_ms);
    connect(emit_timer, &QTimer::timeout, this, &test_device_poller::on_emit_tick);
    emit_timer->start();
}

void test_device_poller::on_tick() {
    const std::int64_t steady = steady_ms();
    const double dt = static_cast<double>(steady - last_sample_steady_ms) / 1000.0;
    // No time has passed since the last sample, so the walks stay put and the earlier mark is kept
    // for the next tick to measure from.
    if (!(dt > 0.0)) {
        return;
    }
    last_sample_steady_ms = steady;
    // The step length comes from the steady clock and only the time stamps from the wall clock, so
    // setting the system time does not make the walks jump.
    const std::int64_t now = now_ms();
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(now);
    QList<channel_snapshot> snapshots;
    snapshots.reserve(walks.size() * 2);
    QList<channel_points> batch;
    batch.reserve(walks.size());
    for (test_walk& walk : walks) {
        std::normal_distribution<double> step(0.0, walk.step_scale * std::sqrt(dt));
        std::normal_distribution<double> noise(0.0, walk.noise);
        const double value = advance(walk, dt, step, noise);
        channel_snapshot snap;
        snap.channel_id = walk.id;
        snap.value = value;
        snap.unit = walk.unit;
        snap.timestamp = when;
        snap.taken_ns = snapshot_clock_ns();
        snap.valid = true;
        snapshots.append(snap);
        // The same reading is listed a second time under the uncalibrated id, so both ids show one
        // value.
        snap.channel_id = walk.id + uncalibrated_suffix();
        snapshots.append(snap);
        channel_points points;
        points.channel_id = walk.id;
        points.points.reserve(1);
        points.points.append(QPointF(static_cast<double>(now), value));
        batch.append(std::move(points));
    }
    // Replaced as a whole, so the emit tick finds readings of a single sampling round.
    latest = snapshots;
    Q_EMIT channel_points_batch_added(batch);
}

void test_device_poller::on_emit_tick() {
    if (latest.isEmpty()) {
        return;
    }
    // The copy is stamped with the present and latest keeps its own times. When emitting runs
    // faster than sampling, the same values go out again with fresh stamps.
    QList<channel_snapshot> copy = latest;
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(now_ms());
    const std::int64_t taken_ns = snapshot_clock_ns();
    for (channel_snapshot& snap : copy) {
        snap.timestamp = when;
        snap.taken_ns = taken_ns;
    }
    publish_channels(serial, copy);
    flush_channels_batch();
}

// Must run on the thread the poller lives in: Qt lets timers be stopped, and an object be moved to
// another thread, only from there. Detaching the slots lets a later start() connect them again
// without doubling them.
void test_device_poller::stop() {
    if (emit_timer != nullptr) {
        emit_timer->stop();
        disconnect(emit_timer, nullptr, nullptr, nullptr);
    }
    if (fill_timer != nullptr) {
        fill_timer->stop();
        disconnect(fill_timer, nullptr, nullptr, nullptr);
    }
    if (QCoreApplication* app = QCoreApplication::instance()) {
        // The timers are children of the poller and move with it to the application's thread.
        moveToThread(app->thread());
    }
}

}  // namespace sorvik::view::core
