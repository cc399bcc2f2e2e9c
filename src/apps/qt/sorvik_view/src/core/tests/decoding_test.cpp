// Event documents into device records, snapshot pairs and calibration/ASC signals.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "sorvik/test_support/log_capture.hpp"
#include "poller_fixture.hpp"
#include "test_app.hpp"

namespace core = sorvik::view::core;
using namespace sorvik::view::core::testing;

namespace {

const QString deg_c = QString::fromUtf8("°C");

class decoding : public ::testing::Test {
protected:
    void SetUp() override { ensure_app(); }
    open_poller poller;
    // Declared after poller, whose address it takes: members are built in this order and destroyed
    // in reverse, so the recorder goes before the poller it listens to.
    signal_recorder recorder{&poller};
};

}  // namespace

TEST(snapshot_from_value, table) {
    struct row {
        const char* name;
        QJsonObject value;
        bool valid;
        double number;
        QString unit;
        QString error;
        bool has_time;
    };
    // Each row gives one value document and the snapshot expected from it. A reading needs a JSON
    // number as magnitude; text such as "7" is not converted. The unit is kept even when there is
    // no reading, so the display can still show it.
    const row rows[] = {
        {"empty", QJsonObject{}, false, 0, "", "", false},
        {"reading", QJsonObject{{"magnitude", 3.5}, {"unit", "ppm"}}, true, 3.5, "ppm", "", true},
        {"negative zero", QJsonObject{{"magnitude", -0.0}, {"unit", "m"}}, true, 0, "m", "", true},
        // A value that is not a number is no reading: never a valid 0.
        {"no magnitude", QJsonObject{{"unit", deg_c}}, false, 0, deg_c, "", false},
        {"null magnitude", QJsonObject{{"magnitude", QJsonValue::Null}, {"unit", deg_c}}, false, 0, deg_c, "", false},
        {"empty text magnitude", QJsonObject{{"magnitude", ""}, {"unit", "m"}}, false, 0, "m", "", false},
        {"text magnitude", QJsonObject{{"magnitude", "7"}, {"unit", "m"}}, false, 0, "m", "", false},
        {"boolean magnitude", QJsonObject{{"magnitude", true}, {"unit", "m"}}, false, 0, "m", "", false},
        {"object magnitude", QJsonObject{{"magnitude", QJsonObject{}}, {"unit", "m"}}, false, 0, "m", "", false},
        {"error", QJsonObject{{"error", "No Data"}, {"unit", deg_c}}, false, 0, deg_c, "No Data", false},
    };
    for (const row& r : rows) {
        const core::channel_snapshot s = core::snapshot_from_value(r.value, "S:00");
        EXPECT_EQ(s.channel_id, "S:00") << r.name;
        EXPECT_EQ(s.valid, r.valid) << r.name;
        // Rows without a reading expect 0 here, so valid is what tells them from a real zero. The
        // comparison treats -0.0 and 0 as equal.
        EXPECT_DOUBLE_EQ(s.value, r.number) << r.name;
        EXPECT_EQ(s.unit, r.unit) << r.name;
        EXPECT_EQ(s.error, r.error) << r.name;
        // A null timestamp goes with each row that is not valid: the time belongs to a reading,
        // not to the arrival of a document.
        EXPECT_EQ(!s.timestamp.isNull(), r.has_time) << r.name;
    }
}

TEST(calibration_json, points_unit_and_optional_bool) {
    const QJsonObject calibration{
        {"points", QJsonArray{QJsonObject{{"x", 1}, {"y", 2}}, QJsonObject{{"x", QJsonValue::Null}, {"y", 5}},
                              QJsonObject{{"y", 5}}, "junk"}},
        {"unit", "ppm"}};
    // Four entries give three points, in order. The complete entry comes through unchanged, and 0
    // stands in for coordinates that the other kept entries lack. A calibration that is not an
    // object gives an empty list and an empty unit.
    EXPECT_EQ(core::calibration_points_from_json(calibration),
              (QList<QPointF>{QPointF(1, 2), QPointF(0, 5), QPointF(0, 0)}));
    EXPECT_TRUE(core::calibration_points_from_json(QJsonValue(5)).isEmpty());
    EXPECT_EQ(core::calibration_unit_from_json(calibration), "ppm");
    EXPECT_EQ(core::calibration_unit_from_json(QJsonValue("ppm")), "");

    EXPECT_TRUE(core::optional_bool_from_json(QJsonValue(true)).known);
    EXPECT_TRUE(core::optional_bool_from_json(QJsonValue(true)).value);
    EXPECT_TRUE(core::optional_bool_from_json(QJsonValue(false)).known);
    // Only the JSON values true and false count as known. 1 and "true" are not converted, and an
    // unknown state reads as false, so callers have to look at known before value.
    for (const QJsonValue& v : {QJsonValue(QJsonValue::Null), QJsonValue(1), QJsonValue("true"), QJsonValue()}) {
        EXPECT_FALSE(core::optional_bool_from_json(v).known);
        EXPECT_FALSE(core::optional_bool_from_json(v).value);
    }
}

TEST_F(decoding, twelve_channels_give_ids_00_to_11_and_24_snapshots) {
    QList<channel_spec> channels;
    for (int i = 0; i < 12; ++i) {
        // Both sides get the same reading, because this test looks at the ids and their order and
        // not at the values.
        channels.append({QStringLiteral("c%1").arg(i), reading(i, "m"), reading(i, "m")});
    }
    poller.dispatch(add_event("E9", channels));
    poller.on_repeat_tick();
    // Channel i takes places 2i and 2i + 1, first the calibrated snapshot and then the one with
    // the _nc suffix. Channel 11 therefore sits at 22 and 23, and its number is written with two
    // digits like 00 to 09.
    const auto snaps = recorder.named("channels_updated").at(0).snapshots;
    ASSERT_EQ(snaps.size(), 24);
    EXPECT_EQ(snaps[22].channel_id, "E9:11");
    EXPECT_EQ(snaps[23].channel_id, "E9:11_nc");
}

TEST_F(decoding, malformed_device_document_reads_defaults) {
    // The serial, the product and a channel list are present, so the device is accepted although
    // the rest is malformed. Text as a version number reads as 0, and channel entries that are not
    // objects still take their places in the list.
    poller.dispatch(QJsonObject{
        {"type", "add_event"},
        {"serial", "M1"},
        {"exhaustive_devices", QJsonObject{{"info", QJsonObject{{"product", "P"}, {"firmware_version_major", "x"}}},
                                           {"channel_list", QJsonArray{"a", 7}}}},
        {"exhaustive_product", "nope"}});
    poller.on_repeat_tick();
    const core::device_info info = recorder.named("device_added").at(0).device;
    EXPECT_EQ(info.product, "P");
    EXPECT_EQ(info.firmware_version_major, 0);
    ASSERT_EQ(info.channels.size(), 2);
    EXPECT_EQ(info.channels[0].label, "a");
    EXPECT_EQ(info.channels[0].description, "a");
    // The entry 7 has no usable text, yet it stays as a channel with an empty key, so later
    // channels would not shift their index.
    EXPECT_EQ(info.channels[1].key, "");
    const auto snaps = recorder.named("channels_updated").at(0).snapshots;
    // Two channels with two sides each give four snapshots, present but without a value or time.
    ASSERT_EQ(snaps.size(), 4);
    for (const auto& s : snaps) {
        EXPECT_FALSE(s.valid);
        EXPECT_TRUE(s.timestamp.isNull());
    }
}

TEST_F(decoding, empty_channel_list_and_missing_serial) {
    poller.dispatch(add_event("", {{"t", reading(1, "m"), reading(1, "m")}}));
    // An empty serial is refused at once, before a tick, since there would be nothing to key the
    // device by.
    EXPECT_TRUE(poller.devices.isEmpty());
    poller.dispatch(add_event("E0", {}));
    poller.on_repeat_tick();
    // An empty channel list is not a missing one: the device is announced, and its first
    // channels_updated carries an empty list. A document without the list is refused in a later
    // test.
    EXPECT_TRUE(recorder.named("device_added").at(0).device.channels.isEmpty());
    EXPECT_TRUE(recorder.named("channels_updated").at(0).snapshots.isEmpty());
}

TEST_F(decoding, update_with_both_errors_changes_nothing_visible) {
    poller.dispatch(add_event("E1", {{"t", reading(1, "m"), reading(1, "m")}}));
    poller.dispatch(update_event("E1", {{"t", reading(2, "m"), reading(2, "m")}}));
    poller.on_repeat_tick();
    // The tick before has emitted the add and the reading of 2, so what is recorded from here on
    // comes from the failed update alone.
    recorder.clear();
    poller.dispatch(update_event("E1", {{"t", failure("Sensor Error", "m"), failure("Sensor Error", "m")}}));
    // With both sides failed the pair is dropped whole and nothing is queued. Neither error text
    // reaches the snapshots, and the next tick repeats the value 2.
    EXPECT_TRUE(poller.events.isEmpty());
    poller.on_repeat_tick();
    ASSERT_EQ(recorder.records.size(), 1u) << "the last good values are repeated";
    EXPECT_DOUBLE_EQ(recorder.records[0].snapshots[0].value, 2);
    EXPECT_TRUE(recorder.records[0].snapshots[0].valid);
}

// A value that is not a number: the channel keeps its last valid value under
// the usual rule (repeated while fresh), never shows 0, and one warning names
// the device and the channel however many such updates come.
TEST_F(decoding, a_value_that_is_not_a_number_is_no_reading) {
    struct row {
        const char* name;
        QJsonObject value;
    };
    const row rows[] = {
        {"null", QJsonObject{{"magnitude", QJsonValue::Null}, {"unit", "m"}}},
        {"empty text", QJsonObject{{"magnitude", ""}, {"unit", "m"}}},
        {"text", QJsonObject{{"magnitude", "12"}, {"unit", "m"}}},
        {"missing", QJsonObject{{"unit", "m"}}},
        {"boolean", QJsonObject{{"magnitude", false}, {"unit", "m"}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        sorvik::test_support::log_capture capture;
        // Each row has its own poller, recorder and log capture, so the warning counts below start
        // from zero and no row inherits the last good value of another.
        open_poller p;
        signal_recorder rec{&p};
        p.dispatch(add_event("E1", {{"t", reading(1, "m"), reading(1, "m")}}));
        // The two sides differ, 2 and 2.5, so a mix-up of the calibrated and uncalibrated values
        // would show in the checks below.
        p.dispatch(update_event("E1", {{"t", reading(2, "m"), reading(2.5, "m")}}));
        p.on_repeat_tick();
        rec.clear();
        for (int i = 0; i < 3; ++i) {
            p.dispatch(update_event("E1", {{"t", r.value, r.value}}));
            EXPECT_TRUE(p.events.isEmpty()) << "no new reading";
            // The clock moves 40 ms per round, 120 ms in all, so that the ticks can repeat values
            // that are still fresh. The loop over the records needs at least one repeat, or it
            // would pass without checking a value.
            p.advance_ms(40);
            p.on_repeat_tick();
        }
        ASSERT_FALSE(rec.named("channels_updated").empty()) << "the last good values are repeated";
        for (const auto& record : rec.named("channels_updated")) {
            EXPECT_DOUBLE_EQ(record.snapshots[0].value, 2);
            EXPECT_TRUE(record.snapshots[0].valid);
            EXPECT_DOUBLE_EQ(record.snapshots[1].value, 2.5);
        }
        EXPECT_EQ(capture.count_containing("device 'E1' channel 't' (E1:00) sent a value that is not a number"), 1u);
        EXPECT_EQ(capture.count_containing("not a number"), 1u) << "one warning per channel, not per update";

        // A number again is a reading; a later fault is told again.
        p.dispatch(update_event("E1", {{"t", reading(3, "m"), reading(3, "m")}}));
        // One side is bad and the other is a number, so the pair is not dropped as in the rounds
        // before. The good side moves on to 4, while the bad side keeps 3 and is marked not valid.
        p.dispatch(update_event("E1", {{"t", r.value, reading(4, "m")}}));
        rec.clear();
        p.on_repeat_tick();
        // The last record is taken because only the state after both updates matters, however many
        // signals the tick sent.
        const auto snaps = rec.named("channels_updated").back().snapshots;
        EXPECT_DOUBLE_EQ(snaps[0].value, 3) << "the calibrated side keeps its last value";
        EXPECT_FALSE(snaps[0].valid) << "shown as not current while the other side reads on";
        EXPECT_DOUBLE_EQ(snaps[1].value, 4);
        EXPECT_TRUE(snaps[1].valid);
        EXPECT_EQ(capture.count_containing("device 'E1' channel 't' (E1:00) sent a value that is not a number"), 2u);
        // One side that stays no number beside one that reads on is told once.
        for (int i = 0; i < 3; ++i) {
            // The good side changes each time, 5, 6 and 7, and the bad one stays bad. That must
            // not count as a recovery, so the warnings stay at two: one from the first fault and
            // one from the fault after the reading of 3.
            p.dispatch(update_event("E1", {{"t", r.value, reading(5 + i, "m")}}));
        }
        EXPECT_EQ(capture.count_containing("not a number"), 2u);
    }
}

// A device announced with values that are not numbers shows no data, not 0.
TEST_F(decoding, an_announced_value_that_is_not_a_number_shows_no_reading) {
    sorvik::test_support::log_capture capture;
    const QJsonObject null_value{{"magnitude", QJsonValue::Null}, {"unit", "m"}};
    // Both sides are bad in different ways, null and empty text, and still share one warning,
    // because it is counted per channel and not per side. No earlier reading exists that could be
    // repeated.
    poller.dispatch(add_event("E1", {{"t", null_value, QJsonObject{{"magnitude", ""}, {"unit", "m"}}}}));
    poller.on_repeat_tick();
    const auto snaps = recorder.named("channels_updated").at(0).snapshots;
    EXPECT_FALSE(snaps[0].valid);
    EXPECT_FALSE(snaps[1].valid);
    EXPECT_TRUE(snaps[0].timestamp.isNull());
    EXPECT_EQ(capture.count_containing("device 'E1' channel 't' (E1:00) sent a value that is not a number"), 1u);
}

TEST_F(decoding, valid_calibrated_with_failed_uncalibrated_replaces_both) {
    poller.dispatch(add_event("E1", {{"t", reading(1, "m"), reading(1, "m")}}));
    // One good side is enough to make the pair a new reading. The failed side is then replaced
    // too: it shows its error instead of the 1 from the add event, unlike an update where both
    // sides fail.
    poller.dispatch(update_event("E1", {{"t", reading(3, "m"), failure("Overflow", "m")}}));
    poller.on_repeat_tick();
    const auto snaps = recorder.named("channels_updated").back().snapshots;
    EXPECT_DOUBLE_EQ(snaps[0].value, 3);
    EXPECT_FALSE(snaps[1].valid);
    EXPECT_EQ(snaps[1].error, "Overflow");
    EXPECT_EQ(snaps[1].channel_id, "E1:00_nc");
}

TEST_F(decoding, calibration_changes_and_refresh_ids) {
    const QJsonObject same{{"points", QJsonArray{QJsonObject{{"x", 1}, {"y", 2}}}}, {"unit", "ppm"}};
    // The calibration travels in the channel's extra members. The add event stores it, so the
    // first update below carries the same one and counts as no change.
    channel_spec c{"co2", reading(600, "ppm"), reading(600, "ppm"), QJsonObject{{"user_calibration", same}}};
    poller.dispatch(add_event("E1", {c}));
    poller.on_repeat_tick();
    recorder.clear();

    poller.dispatch(update_event("E1", {c}));
    EXPECT_TRUE(recorder.named("calibration_points_updated").empty()) << "equal calibration emits nothing";

    // A refresh id is made of the serial and the channel's key, not of its index as in the
    // snapshot ids. It forces one emission for an unchanged calibration and is used up by it, so
    // the next equal update is silent again.
    poller.calibration_refresh_ids.insert("E1:co2");
    poller.dispatch(update_event("E1", {c}));
    EXPECT_EQ(recorder.named("calibration_points_updated").size(), 1u) << "a refresh id emits once";
    EXPECT_FALSE(poller.calibration_refresh_ids.contains("E1:co2"));
    poller.dispatch(update_event("E1", {c}));
    EXPECT_EQ(recorder.named("calibration_points_updated").size(), 1u);

    channel_spec changed = c;
    // An empty list of points is a calibration like another, so clearing it counts as a change
    // from one point. It is emitted as the second signal in all and also replaces the points
    // stored with the device.
    changed.extra = QJsonObject{{"user_calibration", QJsonObject{{"points", QJsonArray{}}, {"unit", "ppm"}}}};
    poller.dispatch(update_event("E1", {changed}));
    const auto emitted = recorder.named("calibration_points_updated");
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_TRUE(emitted.back().points.isEmpty());
    EXPECT_TRUE(poller.devices["E1"].info.channels[0].calibration_points.isEmpty());
}

TEST_F(decoding, asc_state_changes) {
    channel_spec c{"co2", reading(600, "ppm"), reading(600, "ppm"), QJsonObject{{"asc_enabled", true}}};
    // This test never ticks, so the add event stays queued and is the one event counted at the
    // end.
    poller.dispatch(add_event("E1", {c}));
    struct row {
        QJsonValue state;
        bool emits;
        bool known;
        bool enabled;
    };
    // The rows depend on their order, as each is compared with the state the one before left
    // behind. Starting from true, the same state is silent, false and null each emit, and a second
    // null is silent. The text "yes" reads as unknown, which is already the state, and true then
    // emits again.
    const row rows[] = {
        {true, false, true, true},
        {false, true, true, false},
        {QJsonValue::Null, true, false, false},
        {QJsonValue::Null, false, false, false},
        {"yes", false, false, false},
        {true, true, true, true},
    };
    for (const row& r : rows) {
        recorder.clear();
        // Both readings are left empty, so the update carries the flag alone. Its signal is sent
        // during dispatch, without waiting for a tick.
        channel_spec u{"co2", {}, {}, QJsonObject{{"asc_enabled", r.state}}};
        poller.dispatch(update_event("E1", {u}));
        const auto emitted = recorder.named("asc_enabled_updated");
        ASSERT_EQ(emitted.size(), r.emits ? 1u : 0u);
        if (r.emits) {
            EXPECT_EQ(emitted[0].key, "co2");
            EXPECT_EQ(emitted[0].known, r.known);
            EXPECT_EQ(emitted[0].enabled, r.enabled);
        }
    }
    // Only the add is queued: ASC-only updates carry no values.
    ASSERT_EQ(poller.events.size(), 1);
    EXPECT_EQ(poller.events[0].kind, core::event_kind::device_added);
}

TEST_F(decoding, re_add_replaces_and_remove_of_unknown_still_reports) {
    poller.dispatch(add_event("E1", {{"t", reading(1, "m"), reading(1, "m")}}));
    poller.on_repeat_tick();
    poller.dispatch(
        add_event("E1", {{"t", reading(1, "m"), reading(1, "m")}, {"u", reading(2, "m"), reading(2, "m")}}));
    // The serial was never announced, but the removal is still queued and reported, so a listener
    // has to accept a removal for a device it does not know.
    poller.dispatch(remove_event("NEVER"));
    recorder.clear();
    poller.on_repeat_tick();
    const auto names = recorder.names();
    ASSERT_FALSE(names.empty());
    // The second add of E1 is reported as a fresh device_added with both channels, and no
    // device_removed comes before it. Listeners therefore have to replace the entry they hold for
    // that serial.
    EXPECT_EQ(names.front(), "device_added");
    EXPECT_EQ(recorder.named("device_added")[0].device.channels.size(), 2);
    EXPECT_EQ(names.back(), "device_removed");
    EXPECT_EQ(recorder.records.back().serial, "NEVER");
}

TEST_F(decoding, channel_data_queued_before_removal_is_still_emitted_first) {
    poller.dispatch(add_event("E1", {{"t", reading(1, "m"), reading(1, "m")}}));
    poller.on_repeat_tick();
    recorder.clear();
    poller.dispatch(update_event("E1", {{"t", reading(5, "m"), reading(5, "m")}}));
    // Removal and reading are handled in the same tick. The value 5 must go out first, as a
    // listener would otherwise get data for a device it has already dropped.
    poller.dispatch(remove_event("E1"));
    poller.on_repeat_tick();
    EXPECT_EQ(recorder.names(), (std::vector<std::string>{"channels_updated", "device_removed"}));
    // The time of the last update goes with the device, so the map does not grow as devices come
    // and go.
    EXPECT_TRUE(poller.last_update.isEmpty());
}

TEST_F(decoding, gateways_exact_product_and_serial_mismatch) {
    sorvik::test_support::log_capture capture;
    // The event and its document name different serials. The mismatch is logged, and the gateway
    // is still accepted and reported under the document's serial, G1-DOC.
    poller.dispatch(gateway_add_event("G1", "G1-DOC", "10.0.0.5", 10395));
    poller.dispatch(gateway_add_event("G2", "G2", "h", 1, "ostrel"));
    poller.dispatch(gateway_add_event("G3", "G3", "h", 1, "OSTREL "));
    EXPECT_EQ(poller.gateways.size(), 1);
    // Any other spelling is read as a device, and a gateway document has neither product nor
    // channel list: refused, one warning each.
    EXPECT_TRUE(poller.devices.isEmpty());
    EXPECT_EQ(capture.count_containing("add event for G2 ignored: no product"), 1u);
    EXPECT_EQ(capture.count_containing("add event for G3 ignored: no product"), 1u);
    EXPECT_EQ(capture.count_containing("direct_device_poller: ostrel serial mismatch G1-DOC vs G1"), 1u);
    // The removal uses the event's serial, G1, and still finds the gateway that is reported as
    // G1-DOC. It goes out as ostrel_device_removed, not as the removal of a plain device.
    poller.dispatch(remove_event("G1"));
    poller.on_repeat_tick();
    const auto added = recorder.named("ostrel_device_added");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].gateway.serial, "G1-DOC");
    EXPECT_EQ(added[0].gateway.host, "10.0.0.5");
    EXPECT_EQ(added[0].gateway.port, 10395);
    EXPECT_EQ(added[0].gateway.firmware_version_minor, 4);
    EXPECT_EQ(recorder.named("ostrel_device_removed").size(), 1u);
    EXPECT_TRUE(recorder.named("device_removed").empty());
}

TEST_F(decoding, update_for_unknown_serial_creates_nothing_and_logs_once) {
    sorvik::test_support::log_capture capture;
    for (int i = 0; i < 5; ++i) {
        poller.dispatch(update_event("GHOST", {{"t", reading(i, "m"), reading(i, "m")}}));
    }
    // A hundred other unknown serials follow, and the count for GHOST is taken after them: the
    // flood must neither repeat its warning nor leave devices, events or pending channels behind.
    for (int i = 0; i < 100; ++i) {
        poller.dispatch(update_event(QStringLiteral("FLOOD%1").arg(i), {{"t", reading(i, "m"), reading(i, "m")}}));
    }
    EXPECT_TRUE(poller.devices.isEmpty());
    EXPECT_TRUE(poller.events.isEmpty());
    EXPECT_TRUE(poller.pending_channels.isEmpty());
    EXPECT_TRUE(poller.last_update.isEmpty());
    EXPECT_EQ(capture.count_containing("update for unknown device 'GHOST'"), 1u);

    // Once the device is announced its updates count, and a later stray update logs again.
    poller.dispatch(add_event("GHOST", {{"t", reading(1, "m"), reading(1, "m")}}));
    poller.dispatch(update_event("GHOST", {{"t", reading(2, "m"), reading(2, "m")}}));
    EXPECT_EQ(poller.pending_channels.size(), 1);
    // Being announced in between makes the poller forget that GHOST was already logged. The stray
    // update after the removal is then warned about again, which brings the count to two.
    poller.dispatch(remove_event("GHOST"));
    poller.dispatch(update_event("GHOST", {{"t", reading(3, "m"), reading(3, "m")}}));
    EXPECT_TRUE(poller.devices.isEmpty());
    EXPECT_EQ(capture.count_containing("update for unknown device 'GHOST'"), 2u);
}

// Updates naming ever new long serials keep nothing and log once, quoted in part;
// a serial up to the bound is remembered and logged as before.
TEST_F(decoding, long_unknown_serials_are_not_kept) {
    sorvik::test_support::log_capture capture;
    for (int i = 0; i < 50; ++i) {
        // 128 * 1024 is 131072, and with the one digit of i = 0 the serial has 131073 characters,
        // the length that the first warning quotes.
        const QString serial = QString::number(i) + QString(128 * 1024, QLatin1Char('s'));
        poller.dispatch(update_event(serial, {{"t", reading(i, "m"), reading(i, "m")}}));
    }
    EXPECT_TRUE(poller.unknown_update_serials.isEmpty());
    EXPECT_TRUE(poller.devices.isEmpty());
    EXPECT_EQ(capture.count_containing("update for an unknown device with a serial of 131073 characters ignored"), 1u);
    EXPECT_EQ(capture.count_containing("update for unknown device"), 0u);
    // Each message has to stay below 4296 bytes, so none can hold a serial of more than 131072
    // characters in full.
    for (const std::string& m : capture.messages()) {
        EXPECT_LT(m.size(), 4096u + 200u) << m.substr(0, 80);
    }

    // The bound itself is still allowed: a serial of exactly max_kept_serial_length is remembered,
    // and the ordinary warning quotes its beginning.
    const QString at_bound(core::device_poller::max_kept_serial_length, QLatin1Char('S'));
    poller.dispatch(update_event(at_bound, {{"t", reading(1, "m"), reading(1, "m")}}));
    EXPECT_TRUE(poller.unknown_update_serials.contains(at_bound));
    EXPECT_EQ(capture.count_containing("update for unknown device 'SSSS"), 1u);
}

// Add events with ever new long serials keep nothing and log once, quoted in part,
// whatever else they lack; up to the bound a device is announced as before.
TEST_F(decoding, add_events_with_long_serials_are_refused) {
    sorvik::test_support::log_capture capture;
    for (int i = 0; i < 20; ++i) {
        const QString serial = QString::number(i) + QString(128 * 1024, QLatin1Char('s'));
        QJsonObject document = add_event(serial, {{"t", reading(i, "m"), reading(i, "m")}});
        poller.dispatch(document);
        // The same serial comes again with an empty device document. It must be refused for its
        // length, not for the missing product or channel list, or a second kind of warning would
        // appear for each new serial.
        document.insert("exhaustive_devices", QJsonObject{});
        poller.dispatch(document);
        poller.dispatch(gateway_add_event(serial, serial, "h", 1));
        // Short serials naming a long one: the gateway's own, a device's hub.
        poller.dispatch(gateway_add_event(QStringLiteral("G%1").arg(i), serial, "h", 1));
        QJsonObject behind = add_event(QStringLiteral("D%1").arg(i), {{"t", reading(i, "m"), reading(i, "m")}});
        QJsonObject device = behind.value("exhaustive_devices").toObject();
        // The device's own serial is short here and the long one is that of the hub it is
        // connected through. This has to be refused as well, since the hub's serial would
        // otherwise be kept with the device.
        device.insert("connections", QJsonObject{{"ostrel", QJsonObject{{"serial", serial}}}});
        // toObject returned a copy, so the changed device has to be put back into the document
        // before it is sent.
        behind.insert("exhaustive_devices", device);
        poller.dispatch(behind);
    }
    poller.on_repeat_tick();
    EXPECT_TRUE(poller.devices.isEmpty());
    EXPECT_TRUE(poller.gateways.isEmpty());
    // The tick has run by now, so an empty record shows that nothing was queued by any of the five
    // kinds of event, not even a removal.
    EXPECT_TRUE(recorder.records.empty());
    EXPECT_EQ(capture.count_containing("add event with a serial of 131073 characters ignored"), 1u);
    for (const std::string& m : capture.messages()) {
        EXPECT_LT(m.size(), 4096u + 200u) << m.substr(0, 80);
    }

    const QString at_bound(core::device_poller::max_kept_serial_length, QLatin1Char('S'));
    poller.dispatch(add_event(at_bound, {{"t", reading(1, "m"), reading(1, "m")}}));
    EXPECT_TRUE(poller.devices.contains(at_bound));
}

TEST_F(decoding, add_event_without_serial_product_or_channel_list_is_refused_with_one_warning) {
    const QJsonObject good = add_event("G1", {{"t", reading(1, "m"), reading(1, "m")}});
    // Returns a copy of the good document with one member missing or malformed, so a refusal can
    // be traced to that member alone. The good document itself stays intact for the last step.
    const auto without = [&](const QString& member) {
        QJsonObject document = good;
        QJsonObject device = document.value("exhaustive_devices").toObject();
        if (member == "serial") {
            document.remove("serial");
        } else if (member == "product") {
            // The info object stays and still has a version, so this case is about the missing
            // product and not about an empty info.
            device.insert("info", QJsonObject{{"firmware_version_major", 2}});
        } else if (member == "empty product") {
            device.insert("info", QJsonObject{{"product", ""}});
        } else if (member == "channel_list") {
            device.remove("channel_list");
        } else if (member == "channel_list text") {
            device.insert("channel_list", "t");
        } else if (member == "device document") {
            document.insert("exhaustive_devices", "GARB");
        }
        // Writes the edited copy of the device back, without which the removals above would have
        // no effect. In the device document case, text takes the place of the object.
        document.insert("exhaustive_devices", member == "device document" ? QJsonValue("GARB") : QJsonValue(device));
        return document;
    };
    for (const QString member :
         {"serial", "product", "empty product", "channel_list", "channel_list text", "device document"}) {
        SCOPED_TRACE(member.toStdString());
        // A new capture for each member counts that refusal alone. Exactly one warning is
        // expected, even where a member's loss could be noticed at more than one point.
        sorvik::test_support::log_capture logs;
        poller.dispatch(without(member));
        poller.on_repeat_tick();
        EXPECT_TRUE(poller.devices.isEmpty());
        EXPECT_TRUE(recorder.named("device_added").empty());
        EXPECT_EQ(logs.count_level(sorvik::common::log::warning), 1u);
    }
    // The refused documents used the same serial, G1, except the one without it. Accepting the
    // good one now shows that a refusal leaves nothing behind that blocks a later announcement.
    poller.dispatch(good);
    poller.on_repeat_tick();
    EXPECT_EQ(recorder.named("device_added").size(), 1u);
}

TEST_F(decoding, every_fixture_and_usb_golden_device_document_makes_a_card) {
    std::size_t expected_devices = 0;
    std::size_t expected_gateways = 0;
    const QDir fixtures(QString::fromUtf8(SORVIK_TEST_SERVICE_FIXTURES));
    for (const QString& name : fixtures.entryList({"*.json"}, QDir::Files)) {
        QFile file(fixtures.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        // A fixture is an array of events. Content that does not parse, or is not an array, gives
        // no events here, which the minimum counts below are there to catch.
        for (const QJsonValue value : QJsonDocument::fromJson(file.readAll()).array()) {
            const QJsonObject document = value.toObject();
            if (document.value("type").toString() != "add_event") continue;
            // Decided by the exact product text, as the poller is expected to do, so the counts of
            // devices and gateways come from the fixtures and not from fixed numbers.
            const bool gateway = document.value("product").toString() == "OSTREL";
            expected_gateways += gateway ? 1 : 0;
            expected_devices += gateway ? 0 : 1;
            poller.dispatch(document);
        }
    }
    // Without these minimums an empty or wrong directory would compare 0 with 0 and the test would
    // pass without having decoded a document.
    ASSERT_GE(expected_devices, 2u);
    ASSERT_GE(expected_gateways, 1u);

    // The USB test device's documents, as the USB manager publishes them.
    const QDir golden(QString::fromUtf8(SORVIK_USB_GOLDEN_DIR));
    const auto read_object = [&](const char* name) {
        QFile file(golden.filePath(QString::fromLatin1(name)));
        // EXPECT is used because a fatal ASSERT cannot return from a lambda that gives back a
        // value. If the file does not open, an empty object is returned and the count of cards
        // fails too.
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
        return QJsonDocument::fromJson(file.readAll()).object();
    };
    poller.dispatch(QJsonObject{{"type", "add_event"},
                                {"serial", "USB0001"},
                                {"exhaustive_devices", read_object("wen200_exhaustive_device.json")},
                                {"exhaustive_product", read_object("wen200_exhaustive_product.json")}});
    ++expected_devices;
    // One tick sends all the queued announcements, those from the fixtures and the USB device
    // together.
    poller.on_repeat_tick();

    const auto added = recorder.named("device_added");
    EXPECT_EQ(added.size(), expected_devices);
    EXPECT_EQ(recorder.named("ostrel_device_added").size(), expected_gateways);
    // The number alone would also hold for blank cards, so each added device must have a product
    // and at least one channel.
    for (const auto& r : added) {
        EXPECT_FALSE(r.device.product.isEmpty()) << r.serial.toStdString();
        EXPECT_FALSE(r.device.channels.isEmpty()) << r.serial.toStdString();
    }
}
