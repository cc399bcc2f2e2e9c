// The poller contract: decoding of event documents into state and queued events, and
// the repeat tick that emits them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "sorvik/test_support/log_capture.hpp"
#include "poller_fixture.hpp"
#include "test_app.hpp"

namespace core = sorvik::view::core;
using namespace sorvik::view::core::testing;

namespace {

const QString deg_c = QString::fromUtf8("°C");
const QString deg_f = QString::fromUtf8("°F");

class poller_contract : public ::testing::Test {
protected:
    void SetUp() override { ensure_app(); }
    open_poller poller;
    signal_recorder recorder{&poller};

    void add_two_channel_device(const QString& serial = QStringLiteral("E01234")) {
        poller.dispatch(add_event(serial, {{"temperature", reading(21.5, deg_c), reading(21.0, deg_c)},
                                           {"humidity", reading(40, "%RH"), reading(41, "%RH")}}));
    }
};

}  // namespace

TEST_F(poller_contract, add_event_emits_device_calibration_asc_and_values_on_the_tick) {
    channel_spec co2{"co2", reading(600, "ppm"), reading(610, "ppm")};
    co2.details = QJsonObject{{"has_asc_support", true}};
    co2.extra = QJsonObject{
        {"asc_enabled", true},
        {"user_calibration", QJsonObject{{"points", QJsonArray{QJsonObject{{"x", 1}, {"y", 2}}}}, {"unit", "ppm"}}}};
    poller.dispatch(add_event("E01234", {{"temperature", reading(21.5, deg_c), reading(21.0, deg_c)}, co2}));
    EXPECT_TRUE(recorder.records.empty()) << "nothing leaves before the tick";

    poller.on_repeat_tick();
    const std::vector<std::string> expected{"device_added", "calibration_points_updated", "calibration_points_updated",
                                            "asc_enabled_updated", "channels_updated"};
    ASSERT_EQ(recorder.names(), expected);

    const core::device_info& info = recorder.records[0].device;
    EXPECT_EQ(info.serial, "E01234");
    EXPECT_EQ(info.product, "ZAM120-USB");
    EXPECT_EQ(info.model, "ZAM120-USB model");
    EXPECT_EQ(info.firmware_version_major, 2);
    EXPECT_EQ(info.firmware_version_minor, 7);
    ASSERT_EQ(info.channels.size(), 2);
    EXPECT_EQ(info.channels[1].id, "E01234:01");
    EXPECT_EQ(info.channels[1].key, "co2");
    EXPECT_EQ(info.channels[1].label, "co2 label");
    EXPECT_EQ(info.channels[1].unit, "ppm");
    EXPECT_TRUE(info.channels[1].has_asc_support);
    EXPECT_TRUE(info.channels[1].asc_known);

    EXPECT_EQ(recorder.records[1].key, "temperature");
    EXPECT_TRUE(recorder.records[1].points.isEmpty());
    EXPECT_EQ(recorder.records[2].points, QList<QPointF>{QPointF(1, 2)});
    EXPECT_EQ(recorder.records[2].unit, "ppm");
    EXPECT_TRUE(recorder.records[3].known);
    EXPECT_TRUE(recorder.records[3].enabled);

    const auto& snaps = recorder.records[4].snapshots;
    ASSERT_EQ(snaps.size(), 4);
    EXPECT_EQ(snaps[0].channel_id, "E01234:00");
    EXPECT_EQ(snaps[1].channel_id, "E01234:00_nc");
    EXPECT_EQ(snaps[2].channel_id, "E01234:01");
    EXPECT_EQ(snaps[3].channel_id, "E01234:01_nc");
    EXPECT_DOUBLE_EQ(snaps[0].value, 21.5);
    EXPECT_DOUBLE_EQ(snaps[1].value, 21.0);
    EXPECT_TRUE(snaps[0].valid);
    EXPECT_EQ(snaps[0].timestamp.timeSpec(), Qt::UTC);

    // A device announced but never updated is not repeated.
    recorder.clear();
    poller.on_repeat_tick();
    EXPECT_TRUE(recorder.records.empty());
}

TEST_F(poller_contract, two_updates_between_ticks_give_one_list_with_the_latest_values) {
    add_two_channel_device();
    poller.on_repeat_tick();
    recorder.clear();

    poller.dispatch(update_event("E01234", {{"temperature", reading(22, deg_c), reading(22, deg_c)}}));
    poller.dispatch(update_event("E01234", {{"temperature", reading(23, deg_c), reading(23.5, deg_c)}}));
    poller.on_repeat_tick();
    ASSERT_EQ(recorder.names(), std::vector<std::string>{"channels_updated"});
    const auto& snaps = recorder.records[0].snapshots;
    ASSERT_EQ(snaps.size(), 4);
    EXPECT_DOUBLE_EQ(snaps[0].value, 23);
    EXPECT_DOUBLE_EQ(snaps[1].value, 23.5);
    EXPECT_DOUBLE_EQ(snaps[2].value, 40) << "untouched channels carry their last pair";
}

// A device faster than the tick: the views get the newest list, as above, and the
// batch carries every reading before it, oldest first and converted alike, so
// that the log can count each.
TEST_F(poller_contract, readings_between_ticks_reach_the_batch_in_time_order) {
    poller.set_temperature_unit("fahrenheit");
    QDateTime utc = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);
    poller.utc_clock = [&utc] { return utc; };
    add_two_channel_device();
    poller.on_repeat_tick();
    std::vector<core::channel_update_batch> batches;
    QObject::connect(&poller, &core::device_poller::channels_batch, &poller,
                     [&](const core::channel_update_batch& b) { batches.push_back(b); });
    recorder.clear();

    for (int i = 0; i < 3; ++i) {
        utc = utc.addMSecs(30);
        poller.dispatch(update_event("E01234", {{"temperature", reading(10 * i, deg_c), reading(10 * i + 1, deg_c)}}));
    }
    poller.on_repeat_tick();
    ASSERT_EQ(recorder.names(), std::vector<std::string>{"channels_updated"});
    ASSERT_EQ(recorder.records[0].snapshots.size(), 4);
    EXPECT_DOUBLE_EQ(recorder.records[0].snapshots[0].value, 68.0) << "the views get the newest (20 °C)";
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].size(), 1);
    const core::channel_update& update = batches[0][0];
    ASSERT_EQ(update.snapshots.size(), 4);
    EXPECT_DOUBLE_EQ(update.snapshots[0].value, 68.0);
    ASSERT_EQ(update.earlier.size(), 2) << "two earlier device lists";
    ASSERT_EQ(update.earlier[0].size(), 4);
    ASSERT_EQ(update.earlier[1].size(), 4);
    EXPECT_DOUBLE_EQ(update.earlier[0][0].value, 32.0);
    EXPECT_DOUBLE_EQ(update.earlier[0][1].value, 33.8);
    EXPECT_EQ(update.earlier[0][0].unit, deg_f);
    EXPECT_DOUBLE_EQ(update.earlier[1][0].value, 50.0);
    EXPECT_EQ(update.earlier[0][0].timestamp, utc.addMSecs(-60));
    EXPECT_EQ(update.earlier[1][0].timestamp, utc.addMSecs(-30));
    EXPECT_EQ(update.snapshots[0].timestamp, utc);
    EXPECT_DOUBLE_EQ(update.earlier[0][2].value, 40) << "the untouched channel, carried along";

    // One update in a tick has nothing earlier; neither has a repeat.
    batches.clear();
    utc = utc.addMSecs(30);
    poller.dispatch(update_event("E01234", {{"temperature", reading(5, deg_c), reading(5, deg_c)}}));
    poller.on_repeat_tick();
    poller.on_repeat_tick();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_TRUE(batches[0][0].earlier.isEmpty());
    EXPECT_TRUE(batches[1][0].snapshots[0].repeat);
    EXPECT_TRUE(batches[1][0].earlier.isEmpty());
}

// A flood between two ticks keeps the newest readings up to the bound. The user is
// told once when it begins, naming the device, at most once a minute while it
// lasts, and once with the total after it kept up for the quiet time.
TEST_F(poller_contract, a_flood_between_ticks_is_bounded_and_told_once) {
    sorvik::test_support::log_capture capture(sorvik::common::log::warning);
    add_two_channel_device();
    add_two_channel_device("CALM1");
    poller.on_repeat_tick();
    std::vector<core::channel_update_batch> batches;
    QObject::connect(&poller, &core::device_poller::channels_batch, &poller,
                     [&](const core::channel_update_batch& b) { batches.push_back(b); });
    const int bound = core::device_poller::max_pending_readings;
    int sent = 0;
    const auto flood = [&](int n) {
        for (int i = 0; i < n; ++i, ++sent) {
            poller.dispatch(update_event("E01234", {{"temperature", reading(sent, deg_c), reading(sent, deg_c)}}));
        }
        poller.dispatch(update_event("CALM1", {{"temperature", reading(1, deg_c), reading(1, deg_c)}}));
    };

    flood(bound + 10);
    poller.on_repeat_tick();
    ASSERT_EQ(batches.size(), 1u);
    const core::channel_update& update = batches[0][0];
    EXPECT_EQ(update.serial, "E01234");
    ASSERT_EQ(update.earlier.size(), bound - 1) << "the bound counts the newest too";
    EXPECT_DOUBLE_EQ(update.earlier[0][0].value, 10) << "the 10 oldest dropped";
    EXPECT_DOUBLE_EQ(update.snapshots[0].value, bound + 9);
    EXPECT_TRUE(batches[0][1].earlier.isEmpty());
    EXPECT_EQ(capture.count_containing("device 'E01234' sent more than 1024 readings between two ticks"), 1u)
        << capture.dump();
    EXPECT_EQ(capture.count_containing("CALM1"), 0u);

    // Still too fast, tick after tick: nothing more until a minute has passed.
    for (int t = 0; t < 7; ++t) {
        poller.advance_ms(10'000);
        flood(bound + 5);
        poller.on_repeat_tick();
    }
    EXPECT_EQ(capture.count_containing("E01234"), 2u) << capture.dump();
    EXPECT_EQ(capture.count_containing("device 'E01234' still sends readings faster than they are taken: 40 "
                                       "dropped in the last 60 s, 40 since it began"),
              1u)
        << capture.dump();

    // Keeping up: the total once the quiet time has passed, then a new flood is told again.
    poller.advance_ms(core::device_poller::dropped_quiet_ms - 1);
    flood(3);
    poller.on_repeat_tick();
    EXPECT_EQ(capture.count_containing("E01234"), 2u) << capture.dump();
    poller.advance_ms(1);
    poller.on_repeat_tick();
    EXPECT_EQ(capture.count_containing("device 'E01234' keeps up again: 45 readings dropped in all, within 70.0 s"), 1u)
        << capture.dump();
    flood(bound + 1);
    poller.on_repeat_tick();
    EXPECT_EQ(capture.count_containing("device 'E01234' sent more than 1024"), 2u) << capture.dump();
    // A device removed while it overflows has its count told.
    poller.dispatch(remove_event("E01234"));
    EXPECT_EQ(capture.count_containing("device 'E01234' was removed: 1 readings dropped in all"), 1u) << capture.dump();
}

TEST_F(poller_contract, added_and_removed_between_ticks) {
    channel_spec co2{"co2", reading(600, "ppm"), reading(610, "ppm")};
    co2.details = QJsonObject{{"has_asc_support", true}};
    poller.dispatch(add_event("E1", {co2}));
    poller.dispatch(remove_event("E1"));
    poller.on_repeat_tick();
    const std::vector<std::string> expected{"device_added", "calibration_points_updated", "channels_updated",
                                            "device_removed"};
    EXPECT_EQ(recorder.names(), expected);
}

TEST_F(poller_contract, fresh_values_are_repeated_until_stale_and_marked_once_late) {
    // The device announces no period and has shown no interval: it is late at the floor.
    const std::int64_t late_ms = core::device_poller::late_floor_ms;
    enum class seen { repeated, nothing, marked };
    struct row {
        std::int64_t age_ms;
        seen expected;
    };
    for (const row r :
         {row{0, seen::repeated}, row{299, seen::repeated}, row{300, seen::nothing}, row{late_ms - 1, seen::nothing},
          row{late_ms, seen::marked}, row{late_ms + 60'000, seen::marked}}) {
        SCOPED_TRACE(r.age_ms);
        open_poller p;
        signal_recorder rec{&p};
        p.dispatch(add_event("E01234", {{"temperature", reading(21.5, deg_c), reading(21.0, deg_c)},
                                        {"humidity", reading(40, "%RH"), reading(41, "%RH")}}));
        p.dispatch(update_event("E01234", {{"temperature", reading(22, deg_c), failure("Sensor Error", deg_c)}}));
        p.on_repeat_tick();
        rec.clear();
        p.advance_ms(r.age_ms);
        p.on_repeat_tick();
        if (r.expected == seen::nothing) {
            // Past the repeat and not yet late: neither repeated nor marked.
            EXPECT_TRUE(rec.records.empty());
            continue;
        }
        ASSERT_EQ(rec.records.size(), 1u);
        const auto& snaps = rec.records[0].snapshots;
        if (r.expected == seen::marked) {
            // Nothing passes for current: every reading is there, marked.
            ASSERT_EQ(snaps.size(), 4);
            for (const core::channel_snapshot& s : snaps) EXPECT_FALSE(s.valid) << s.channel_id.toStdString();
            EXPECT_TRUE(snaps[0].stale);
            EXPECT_DOUBLE_EQ(snaps[0].value, 22);
            EXPECT_TRUE(snaps[2].stale);
            continue;
        }
        ASSERT_EQ(snaps.size(), 2) << "only the updated channel is fresh";
        EXPECT_DOUBLE_EQ(snaps[0].value, 22);
        EXPECT_FALSE(snaps[0].stale);
        EXPECT_FALSE(snaps[1].valid);
        EXPECT_EQ(snaps[1].error, "Sensor Error");
        EXPECT_FALSE(snaps[1].timestamp.isNull()) << "repeated invalid snapshots carry a time too";
        EXPECT_EQ(snaps[1].timestamp, snaps[0].timestamp);
    }
}

// A channel that stops reporting is emitted once, marked stale with its last
// reading (converted, with the time it was read), and not again until a new
// reading makes it current; an updated sibling does not pass it off as current.
TEST_F(poller_contract, a_silent_channel_is_marked_stale_once_until_it_reports_again) {
    poller.set_temperature_unit("fahrenheit");
    add_two_channel_device();
    poller.dispatch(update_event("E01234", {{"temperature", reading(22, deg_c), reading(21.5, deg_c)}}));
    poller.on_repeat_tick();
    const QDateTime read_at = recorder.named("channels_updated").back().snapshots[0].timestamp;
    recorder.clear();

    const std::int64_t late_ms = core::device_poller::late_floor_ms;
    poller.advance_ms(299);
    poller.on_repeat_tick();
    ASSERT_EQ(recorder.records.size(), 1u);
    EXPECT_TRUE(recorder.records[0].snapshots[0].valid) << "still fresh: repeated";
    EXPECT_FALSE(recorder.records[0].snapshots[0].stale);
    recorder.clear();

    poller.advance_ms(late_ms - 300);
    poller.on_repeat_tick();
    EXPECT_TRUE(recorder.records.empty()) << "no longer repeated, not yet late";

    poller.advance_ms(1);
    poller.on_repeat_tick();
    ASSERT_EQ(recorder.names(), std::vector<std::string>{"channels_updated"});
    const auto& marked = recorder.records[0].snapshots;
    ASSERT_EQ(marked.size(), 4) << "the updated channel and the one only announced at the same moment";
    for (const core::channel_snapshot& s : marked) {
        EXPECT_TRUE(s.stale) << s.channel_id.toStdString();
        EXPECT_FALSE(s.valid) << s.channel_id.toStdString();
    }
    EXPECT_EQ(marked[0].channel_id, "E01234:00");
    EXPECT_NEAR(marked[0].value, 71.6, 1e-9) << "the last value, in the display unit";
    EXPECT_EQ(marked[0].unit, deg_f);
    EXPECT_EQ(marked[0].timestamp, read_at) << "the time of the reading, not of the tick";
    EXPECT_DOUBLE_EQ(marked[2].value, 40);

    recorder.clear();
    poller.advance_ms(1000);
    poller.on_repeat_tick();
    EXPECT_TRUE(recorder.records.empty()) << "marked once";

    // The humidity channel reports again; the silent temperature comes along, still marked.
    poller.dispatch(update_event("E01234", {{"humidity", reading(45, "%RH"), reading(46, "%RH")}}));
    poller.on_repeat_tick();
    ASSERT_EQ(recorder.records.size(), 1u);
    const auto& mixed = recorder.records[0].snapshots;
    EXPECT_TRUE(mixed[0].stale);
    EXPECT_FALSE(mixed[0].valid);
    EXPECT_TRUE(mixed[2].valid);
    EXPECT_FALSE(mixed[2].stale);
    EXPECT_DOUBLE_EQ(mixed[2].value, 45);

    recorder.clear();
    poller.dispatch(update_event("E01234", {{"temperature", reading(23, deg_c), reading(23, deg_c)}}));
    poller.on_repeat_tick();
    ASSERT_EQ(recorder.records.size(), 1u);
    EXPECT_TRUE(recorder.records[0].snapshots[0].valid) << "a new reading is current again";
    EXPECT_FALSE(recorder.records[0].snapshots[0].stale);

    // Once late again it is marked again: the silence it came back from is not
    // taken for its pace.
    recorder.clear();
    poller.advance_ms(late_ms);
    poller.on_repeat_tick();
    ASSERT_EQ(recorder.records.size(), 1u);
    EXPECT_TRUE(recorder.records[0].snapshots[0].stale);
    EXPECT_EQ(recorder.records[0].snapshots[0].channel_id, "E01234:00");

    // Announced again, the device's values are current from that moment.
    recorder.clear();
    add_two_channel_device();
    poller.on_repeat_tick();
    for (const signal_record& record : recorder.named("channels_updated")) {
        for (const core::channel_snapshot& s : record.snapshots) {
            EXPECT_FALSE(s.stale) << s.channel_id.toStdString();
        }
    }
    recorder.clear();
    poller.advance_ms(late_ms);
    poller.on_repeat_tick();
    ASSERT_EQ(recorder.records.size(), 1u);
    EXPECT_TRUE(recorder.records[0].snapshots[0].stale) << "and age from there";
}

namespace {

// One device with one channel on the fake clock, its poller ticking every 33 ms
// as the repeat timer does; it keeps the times at which the channel was marked.
class paced_device {
public:
    static constexpr std::int64_t tick_ms = 33;

    // announced_ms: the period the device announces (none when 0); config: the
    // source's configuration document; hub: the serial of the hub it is behind.
    explicit paced_device(std::int64_t announced_ms, const QJsonObject& config = {}, const QString& hub = {}) {
        if (!config.isEmpty()) poller.learn_source_intervals(config);
        channel_spec channel{"temperature", reading(20, deg_c), reading(20, deg_c)};
        if (announced_ms > 0) channel.extra = QJsonObject{{"period_ms", static_cast<qint64>(announced_ms)}};
        QJsonObject added = add_event("P1", {channel});
        if (!hub.isEmpty()) {
            QJsonObject device = added.value("exhaustive_devices").toObject();
            device.insert("connections", QJsonObject{{"ostrel", QJsonObject{{"serial", hub}}}});
            added.insert("exhaustive_devices", device);
        }
        poller.dispatch(added);
        tick();
    }

    // Lets ms pass, ticking, then the device reports.
    void report_after(std::int64_t ms) {
        run(ms);
        ++readings;
        poller.dispatch(update_event("P1", {{"temperature", reading(20 + readings % 7, deg_c), reading(20, deg_c)}}));
        last_reading = now;
    }
    void run(std::int64_t ms) {
        for (std::int64_t left = ms; left > 0; left -= tick_ms) {
            const std::int64_t step = std::min(left, tick_ms);
            poller.advance_ms(step);
            now += step;
            tick();
        }
    }

    open_poller poller;
    signal_recorder recorder{&poller};
    std::int64_t now = 0;
    std::int64_t last_reading = 0;
    int readings = 0;
    std::vector<std::int64_t> marks;
    core::channel_snapshot last_emitted;

private:
    void tick() {
        recorder.clear();
        poller.on_repeat_tick();
        for (const signal_record& record : recorder.named("channels_updated")) {
            const core::channel_snapshot& s = record.snapshots.at(0);
            if (s.stale) marks.push_back(now);
            last_emitted = s;
        }
    }
};

std::string times(const std::vector<std::int64_t>& marks) {
    std::string text;
    for (const std::int64_t t : marks) text += std::to_string(t) + " ms ";
    return text;
}

}  // namespace

// Devices of every pace, each reading up to half an interval early or late: never
// marked between readings, marked once when late after the last one, and current
// again with the next reading.
TEST_F(poller_contract, a_channel_is_marked_only_when_late_for_its_own_pace) {
    std::mt19937 engine(20261218);
    for (const std::int64_t pace : {30, 100, 1000, 5000, 30000}) {
        SCOPED_TRACE(pace);
        paced_device device(pace);
        std::uniform_int_distribution<std::int64_t> jitter(-pace / 2, pace / 2);
        for (int i = 0; i < 80; ++i) device.report_after(pace + jitter(engine));
        EXPECT_TRUE(device.marks.empty()) << "marked between readings at " << times(device.marks);

        // Three of its intervals, the longest the jitter allows, or the floor.
        const std::int64_t bound =
            std::max(core::device_poller::late_intervals * pace * 3 / 2, core::device_poller::late_floor_ms) +
            paced_device::tick_ms;
        device.marks.clear();
        device.run(bound + 10 * pace);
        ASSERT_EQ(device.marks.size(), 1u) << times(device.marks);
        const std::int64_t late_by = device.marks[0] - device.last_reading;
        EXPECT_LE(late_by, bound);
        EXPECT_GE(late_by, std::max(core::device_poller::late_intervals * pace, core::device_poller::late_floor_ms));
        EXPECT_FALSE(device.last_emitted.valid);

        device.report_after(0);
        device.run(paced_device::tick_ms);
        EXPECT_TRUE(device.last_emitted.valid) << "its next reading is current";
        EXPECT_FALSE(device.last_emitted.stale);
    }
}

// A device set to another pace than it announced: a slower one is learned from
// its readings, with no mark when the floor covers the change and at most one
// per slow interval until two of them have shown the new pace.
TEST_F(poller_contract, a_pace_that_changes_settles_without_a_burst_of_marks) {
    struct row {
        std::int64_t from_ms;
        std::int64_t to_ms;
        std::size_t marks;
    };
    std::mt19937 engine(4107);
    for (const row r : {row{100, 2000, 0}, row{100, 30000, 2}, row{2000, 100, 0}}) {
        SCOPED_TRACE(std::to_string(r.from_ms) + " ms to " + std::to_string(r.to_ms) + " ms");
        paced_device device(r.from_ms);
        std::uniform_int_distribution<std::int64_t> before(-r.from_ms / 2, r.from_ms / 2);
        std::uniform_int_distribution<std::int64_t> after(-r.to_ms / 2, r.to_ms / 2);
        for (int i = 0; i < 40; ++i) device.report_after(r.from_ms + before(engine));
        const int changed_at = device.readings;
        std::int64_t second_slow_reading = 0;
        for (int i = 0; i < 40; ++i) {
            device.report_after(r.to_ms + after(engine));
            if (device.readings == changed_at + 2) second_slow_reading = device.now;
        }
        EXPECT_EQ(device.marks.size(), r.marks) << times(device.marks);
        for (const std::int64_t t : device.marks) {
            EXPECT_LT(t, second_slow_reading) << "marked after the new pace had shown twice";
        }
    }
}

// A device that stopped for a while and came back is marked at its own pace when
// it stops again: the long silence is not taken for its pace.
TEST_F(poller_contract, a_device_that_came_back_is_marked_again_at_its_own_pace) {
    paced_device device(100);
    for (int i = 0; i < 20; ++i) device.report_after(100);
    device.run(60'000);
    ASSERT_EQ(device.marks.size(), 1u) << times(device.marks);
    for (int i = 0; i < 3; ++i) device.report_after(i == 0 ? 0 : 100);
    device.marks.clear();
    device.run(2 * core::device_poller::late_floor_ms);
    ASSERT_EQ(device.marks.size(), 1u) << times(device.marks);
    EXPECT_LE(device.marks[0] - device.last_reading, core::device_poller::late_floor_ms + paced_device::tick_ms);
}

// What the source says of its intervals stands for a device that announces no
// period, or one behind a hub that is asked for data more slowly than its
// devices announce.
TEST_F(poller_contract, the_source_intervals_stand_for_what_a_device_does_not_tell) {
    struct row {
        const char* name;
        QJsonObject service;
        std::int64_t announced_ms;
        QString hub;
        std::int64_t pace_ms;
    };
    const row rows[] = {
        {"no period, the source's sampling interval",
         {{"usb", QJsonObject{{"client_polling_interval", 10000}}}},
         0,
         {},
         10000},
        {"behind a hub asked every 8 s", {{"vareknet", QJsonObject{{"data_interval", 8000}}}}, 100, "H1", 8000},
    };
    std::mt19937 engine(7);
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        for (const bool told : {true, false}) {
            paced_device device(r.announced_ms, told ? QJsonObject{{"service", r.service}} : QJsonObject{}, r.hub);
            std::uniform_int_distribution<std::int64_t> jitter(-r.pace_ms / 2, r.pace_ms / 2);
            for (int i = 0; i < 12; ++i) device.report_after(r.pace_ms + jitter(engine));
            if (told) {
                EXPECT_TRUE(device.marks.empty()) << times(device.marks);
            } else {
                // Untold, the interval before its first reading is late, and no other.
                EXPECT_EQ(device.marks.size(), 1u) << times(device.marks);
            }
        }
    }
}

// Periods from a peer that are no number, not positive or huge neither crash nor
// stop a channel from being marked.
TEST_F(poller_contract, announced_periods_that_are_no_period_are_ignored_or_bounded) {
    for (const QJsonValue period : {QJsonValue("100"), QJsonValue(-5), QJsonValue(0.5), QJsonValue(1e300),
                                    QJsonValue(QJsonValue::Null), QJsonValue(QJsonArray{1})}) {
        SCOPED_TRACE(QJsonDocument(QJsonArray{period}).toJson(QJsonDocument::Compact).toStdString());
        open_poller p;
        channel_spec channel{"temperature", reading(20, deg_c), reading(20, deg_c)};
        channel.extra = QJsonObject{{"period_ms", period}};
        p.dispatch(add_event("P1", {channel}));
        const std::int64_t late_ns = p.late_after_ns("P1:00");
        EXPECT_GE(late_ns, core::device_poller::late_floor_ms * 1'000'000);
        EXPECT_LE(late_ns, core::device_poller::late_intervals * 24LL * 3600 * 1000 * 1'000'000);
    }
}

TEST_F(poller_contract, stale_threshold_zero_disables_the_repeat) {
    open_poller p(0);
    signal_recorder rec{&p};
    p.dispatch(add_event("E1", {{"temperature", reading(21.5, deg_c), reading(21.0, deg_c)}}));
    p.dispatch(update_event("E1", {{"temperature", reading(22, deg_c), reading(22, deg_c)}}));
    p.on_repeat_tick();
    rec.clear();
    p.on_repeat_tick();
    EXPECT_TRUE(rec.records.empty());
    p.advance_ms(1000);
    p.on_repeat_tick();
    EXPECT_TRUE(rec.records.empty()) << "and not yet late: nothing is marked";
    // Lateness is the channel's own: the repeat's threshold does not turn it off.
    p.advance_ms(core::device_poller::late_floor_ms);
    p.on_repeat_tick();
    ASSERT_EQ(rec.records.size(), 1u);
    EXPECT_TRUE(rec.records[0].snapshots[0].stale);
}

TEST_F(poller_contract, updated_device_is_not_repeated_in_the_same_tick) {
    add_two_channel_device("A1");
    add_two_channel_device("B1");
    poller.dispatch(update_event("A1", {{"temperature", reading(22, deg_c), reading(22, deg_c)}}));
    poller.dispatch(update_event("B1", {{"temperature", reading(22, deg_c), reading(22, deg_c)}}));
    poller.on_repeat_tick();
    recorder.clear();
    poller.dispatch(update_event("B1", {{"temperature", reading(25, deg_c), reading(25, deg_c)}}));
    poller.on_repeat_tick();
    ASSERT_EQ(recorder.records.size(), 2u);
    EXPECT_EQ(recorder.records[0].serial, "B1") << "queued data first";
    EXPECT_EQ(recorder.records[1].serial, "A1") << "then the repeat of the others";
}

TEST_F(poller_contract, display_units_convert_emitted_copies_only) {
    poller.set_temperature_unit("fahrenheit");
    add_two_channel_device();
    poller.on_repeat_tick();
    const auto snaps = recorder.named("channels_updated").at(0).snapshots;
    EXPECT_NEAR(snaps[0].value, 70.7, 1e-6);
    EXPECT_EQ(snaps[0].unit, deg_f);
    EXPECT_EQ(snaps[2].unit, "%RH") << "relative humidity is never converted";
    EXPECT_DOUBLE_EQ(poller.devices["E01234"].snapshots["temperature"].calibrated.value, 21.5);

    // An unknown name keeps the device's unit; "default" keeps the value and normalises the symbol.
    poller.set_temperature_unit("no-such-unit");
    EXPECT_EQ(poller.display_units[0], 0xFE);
    poller.set_temperature_unit("default");
    EXPECT_EQ(poller.display_units[0], 0xFF);
    QList<core::channel_snapshot> list{
        {"X:00", 20.0, QStringLiteral("celsius"), QDateTime::currentDateTimeUtc(), true, {}}};
    poller.convert_snapshot_units(list);
    EXPECT_DOUBLE_EQ(list[0].value, 20.0);
    EXPECT_EQ(list[0].unit, deg_c);
}

TEST_F(poller_contract, altitude_is_rebased_only_when_length_is_converted) {
    poller.set_server_slp(101.325);
    poller.set_ref_slp(100.0);
    poller.dispatch(add_event("E1", {{"altitude", reading(0.0, "m"), reading(0.0, "m")},
                                     {"pressure", reading(101325, "Pa"), reading(101325, "Pa")}}));
    EXPECT_TRUE(poller.altitude_ids.contains("E1:00"));
    EXPECT_TRUE(poller.altitude_ids.contains("E1:00_nc"));

    poller.on_repeat_tick();  // length display code 0xFE: untouched
    auto snaps = recorder.named("channels_updated").back().snapshots;
    EXPECT_DOUBLE_EQ(snaps[0].value, 0.0);

    recorder.clear();
    poller.set_length_unit("default");
    poller.dispatch(add_event("E1", {{"altitude", reading(0.0, "m"), reading(0.0, "m")}}));
    poller.on_repeat_tick();
    snaps = recorder.named("channels_updated").back().snapshots;
    EXPECT_NEAR(snaps[0].value, -111.2, 0.2);
    EXPECT_NEAR(snaps[1].value, -111.2, 0.2);
    EXPECT_EQ(snaps[0].unit, "m");

    recorder.clear();
    poller.set_length_unit("ft");
    poller.dispatch(add_event("E1", {{"altitude", reading(0.0, "m"), reading(0.0, "m")}}));
    poller.on_repeat_tick();
    snaps = recorder.named("channels_updated").back().snapshots;
    EXPECT_NEAR(snaps[0].value, -111.2 / 0.3048, 1.0);

    poller.dispatch(remove_event("E1"));
    EXPECT_TRUE(poller.altitude_ids.isEmpty());
}

// An altitude with no finite value under the reference (above the model atmosphere,
// or against a source pressure that is none) is out of range in its unit: said once
// per episode (a channel and its uncalibrated twin are one), not again when it
// comes back for less than the settled time and goes, again after it had a value
// for that time, or under a new reference; never per reading.
TEST_F(poller_contract, altitude_without_a_finite_rebase_is_logged_once_per_episode) {
    sorvik::test_support::log_capture capture;
    poller.set_server_slp(101.325);
    poller.set_ref_slp(100.0);
    poller.set_length_unit("default");
    const auto says = [&] { return capture.count_containing("has no finite value"); };
    const auto read = [&](double metres) {
        poller.advance_ms(1000);
        poller.dispatch(update_event("E1", {{"altitude", reading(metres, "m"), reading(metres, "m")}}));
        poller.on_repeat_tick();
    };
    poller.dispatch(add_event("E1", {{"altitude", reading(50000.0, "m"), reading(50000.0, "m")}}));
    for (int i = 0; i < 20; ++i) read(50000.0 + i);
    EXPECT_EQ(says(), 1u) << capture.dump();
    EXPECT_EQ(capture.count_containing("'E1:00' has no finite value"), 1u);
    EXPECT_EQ(capture.count_containing("altitude adjustment produced non-finite result"), 0u);
    // Out of range in its unit, not the altitude received under another reference.
    const core::channel_snapshot shown = recorder.named("channels_updated").back().snapshots[0];
    EXPECT_FALSE(shown.valid);
    EXPECT_TRUE(shown.unconverted);
    EXPECT_TRUE(std::isnan(shown.value));
    EXPECT_EQ(shown.unit, QStringLiteral("m"));
    EXPECT_EQ(shown.error, QStringLiteral("Out Of Range"));

    read(100.0);
    read(50000.0);
    EXPECT_EQ(says(), 1u) << "back for a moment: the same episode";
    for (int i = 0; i < 12; ++i) read(100.0);
    EXPECT_EQ(capture.count_containing("readings of 'E1:00' have converted"), 1u) << capture.dump();
    read(50000.0);
    EXPECT_EQ(says(), 2u) << "a new episode";

    poller.set_ref_slp(99.0);
    read(50001.0);
    read(50002.0);
    EXPECT_EQ(says(), 3u) << "a new reference: said once more";
}

// A peer that sends ever new unit texts: the cache and the warnings stop at
// the bound, and known units still convert past it.
TEST_F(poller_contract, unit_text_cache_is_bounded) {
    sorvik::test_support::log_capture capture;
    poller.set_temperature_unit("fahrenheit");
    const int sent = core::device_poller::max_cached_unit_texts + 500;
    for (int i = 0; i < sent; ++i) {
        QList<core::channel_snapshot> list{
            {"X:00", 1.0, QStringLiteral("unit-%1").arg(i), QDateTime::currentDateTimeUtc(), true, {}}};
        poller.convert_snapshot_units(list);
        EXPECT_EQ(list[0].unit, QStringLiteral("unit-%1").arg(i));
    }
    EXPECT_EQ(poller.unit_code_cache.size(), core::device_poller::max_cached_unit_texts);
    EXPECT_EQ(capture.count_containing("unrecognized unit"),
              static_cast<std::size_t>(core::device_poller::max_cached_unit_texts));
    QList<core::channel_snapshot> list{
        {"X:00", 100.0, QStringLiteral("celsius"), QDateTime::currentDateTimeUtc(), true, {}}};
    poller.convert_snapshot_units(list);
    EXPECT_DOUBLE_EQ(list[0].value, 212.0);
    EXPECT_EQ(poller.unit_code_cache.size(), core::device_poller::max_cached_unit_texts);
}

// A unit text longer than any unit is not kept, however many a peer sends, so
// the bound of the cache is a bound in bytes too; it is logged once, quoted in part.
TEST_F(poller_contract, unit_texts_longer_than_any_unit_are_never_kept) {
    sorvik::test_support::log_capture capture;
    poller.set_temperature_unit("fahrenheit");
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < 50; ++i) {
        const QString unit = QString::number(i) + QString(128 * 1024, QLatin1Char('u'));
        QList<core::channel_snapshot> list{{"X:00", 1.0, unit, now, true, {}}};
        poller.convert_snapshot_units(list);
        EXPECT_EQ(list[0].unit, unit);
        EXPECT_DOUBLE_EQ(list[0].value, 1.0);
    }
    EXPECT_TRUE(poller.unit_code_cache.isEmpty());
    EXPECT_EQ(capture.count_containing("direct_device_poller: unit text of 131073 characters left unconverted"), 1u);
    for (const std::string& m : capture.messages()) {
        EXPECT_LT(m.size(), 4096u + 200u) << m.substr(0, 80);
    }

    // Up to the bound a text is decoded and kept as before; known units still convert.
    const QString at_bound(core::device_poller::max_cached_unit_length, QLatin1Char('v'));
    QList<core::channel_snapshot> list{{"X:00", 1.0, at_bound, now, true, {}},
                                       {"X:01", 100.0, QStringLiteral("celsius"), now, true, {}}};
    poller.convert_snapshot_units(list);
    EXPECT_TRUE(poller.unit_code_cache.contains(at_bound));
    EXPECT_EQ(capture.count_containing("unrecognized unit 'vvvv"), 1u);
    EXPECT_DOUBLE_EQ(list[1].value, 212.0);
}

TEST_F(poller_contract, unknown_unit_text_warns_once) {
    sorvik::test_support::log_capture capture;
    poller.set_temperature_unit("fahrenheit");
    poller.dispatch(add_event("E1", {{"odd", reading(1, "furlongs"), reading(1, "furlongs")}}));
    poller.dispatch(update_event("E1", {{"odd", reading(2, "furlongs"), reading(2, "furlongs")}}));
    poller.on_repeat_tick();
    poller.on_repeat_tick();
    poller.on_repeat_tick();
    EXPECT_EQ(capture.count_containing("direct_device_poller: unrecognized unit 'furlongs', leaving unconverted"), 1u);
    EXPECT_EQ(recorder.named("channels_updated").back().snapshots[0].unit, "furlongs");
}

// A reading its display unit cannot express (a temperature below absolute zero in K
// or °F) is out of range in that unit: no number, the chosen unit, the time it was
// read. A swing across the limit is one episode: the program's log names it once
// when it begins and once when the readings have converted for a settled time,
// never at each crossing. A quantity the choice does not cover (a mass
// concentration where ppm is chosen) keeps its own unit, for every reading alike.
TEST_F(poller_contract, a_reading_the_display_unit_cannot_express_is_out_of_range_in_it) {
    struct refusal {
        const char* name;
        const char* display;
        double refused;
        double accepted;
        QString shown_unit;
    };
    const refusal cases[] = {
        {"below absolute zero in °F", "fahrenheit", -380.0, 20.0, deg_f},
        {"below absolute zero in K", "kelvin", -290.0, -256.0, QStringLiteral("K")},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.name);
        sorvik::test_support::log_capture capture;
        poller.set_temperature_unit(QString::fromUtf8(c.display));
        const QDateTime at = QDateTime::currentDateTimeUtc();
        const auto convert = [&](double v) {
            QList<core::channel_snapshot> list{{"X:00", v, deg_c, at, true, {}}, {"X:00_nc", v, deg_c, at, true, {}}};
            list[0].taken_ns = list[1].taken_ns = 77;
            poller.convert_snapshot_units(list);
            poller.advance_ms(250);
            return list[0];
        };
        // Swinging across the limit for 20 s: one episode.
        for (int i = 0; i < 80; ++i) {
            const bool below = i % 3 != 2;
            const core::channel_snapshot s = convert(below ? c.refused - i * 0.1 : c.accepted);
            EXPECT_EQ(s.unit, c.shown_unit);
            if (!below) {
                EXPECT_TRUE(s.valid);
                EXPECT_FALSE(s.unconverted);
                continue;
            }
            EXPECT_FALSE(s.valid);
            EXPECT_TRUE(s.unconverted);
            EXPECT_TRUE(std::isnan(s.value)) << s.value;
            EXPECT_EQ(s.error, QStringLiteral("Out Of Range"));
            EXPECT_EQ(s.timestamp, at);
            EXPECT_EQ(s.taken_ns, 77);
        }
        const std::string begins = "of 'X:00' is out of range in " + c.shown_unit.toStdString();
        const std::string ends = "readings of 'X:00' have converted to " + c.shown_unit.toStdString();
        EXPECT_EQ(capture.count_containing(begins), 1u) << capture.dump();
        EXPECT_EQ(capture.count_containing("below absolute zero"), 1u) << "the model's reason, once";
        EXPECT_EQ(capture.count_containing(ends), 0u) << capture.dump();

        // Converted for less than the settled time, then out of range again: the same episode.
        for (int i = 0; i < 20; ++i) convert(c.accepted);
        convert(c.refused);
        EXPECT_EQ(capture.count_containing(ends), 0u) << capture.dump();
        // Converted for the settled time: the episode ends, once.
        for (int i = 0; i < 60; ++i) convert(c.accepted);
        EXPECT_EQ(capture.count_containing(ends), 1u) << capture.dump();
        EXPECT_EQ(capture.count_containing(begins), 1u);
        convert(c.refused);
        EXPECT_EQ(capture.count_containing(begins), 2u) << "a new episode is said again";
        EXPECT_LE(capture.messages().size(), 5u) << capture.dump();
    }

    sorvik::test_support::log_capture capture;
    poller.set_concentration_unit(QStringLiteral("ppm"));
    for (int i = 0; i < 5; ++i) {
        QList<core::channel_snapshot> list{
            {"Y:00", 35.0 + i, QString::fromUtf8("μg/m³"), QDateTime::currentDateTimeUtc(), true, {}}};
        poller.convert_snapshot_units(list);
        EXPECT_TRUE(list[0].valid);
        EXPECT_FALSE(list[0].unconverted);
        EXPECT_DOUBLE_EQ(list[0].value, 35.0 + i);
        EXPECT_EQ(list[0].unit, QString::fromUtf8("μg/m³"));
    }
    EXPECT_EQ(capture.count_containing("out of range"), 0u) << capture.dump();
    EXPECT_EQ(capture.count_containing("Invalid concentration conversion"), 0u) << capture.dump();
    EXPECT_EQ(capture.count_containing("which is no unit of the kind ppm is chosen for"), 1u) << capture.dump();
}
