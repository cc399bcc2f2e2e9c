/*
 * Turns JSON add, update and remove documents into device records and Qt signals. The handlers
 * decode a document at once and queue events; on_repeat_tick takes the queue, emits it in arrival
 * order, then repeats fresh values and marks late ones. Calibration and ASC changes found in an
 * update do not wait for the tick but are signalled straight away. Both halves share maps keyed by
 * the calibrated channel id, which hold when a channel was last read or announced and at what pace
 * it reports. learn_source_intervals has to run before an add event for its intervals to count
 * there.
 */
#include "sorvik/view/core/device_poller.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include <QDateTime>
#include <QJsonArray>
#include <QTimer>

#include <sorvik/common/log.hpp>
#include <sorvik/common/string.hpp>
#include <sorvik/protocol/unit.hpp>

#include "sorvik/view/core/units.hpp"

namespace sorvik::view::core {

namespace proto = sorvik::protocol;

namespace {

std::string utf8(const QString& text) { return text.toStdString(); }

// Text from a peer as one log line quotes it: at most 4 KiB.
std::string quoted(const QString& text) { return sorvik::common::string::clip(text.toStdString()); }

// The longest pace taken from a peer or a setting: far beyond any device, and
// small enough that a few of them still fit the steady clock's range.
constexpr std::int64_t max_pace_ms = 24LL * 3600 * 1000;
constexpr std::int64_t ns_per_ms = 1'000'000;

// A period in milliseconds from a document; 0 for anything but a positive number.
std::int64_t pace_ms_from_json(const QJsonValue& value) {
    if (!value.isDouble()) {
        return 0;
    }
    const double ms = value.toDouble();
    // A period below one millisecond would be cut to 0 by the cast below, so it is treated as not
    // given.
    if (!std::isfinite(ms) || ms < 1.0) {
        return 0;
    }
    // The limit is applied while the number is still a double, because casting one beyond the
    // integer's range is undefined. 1500.7 gives 1500, and 1e300 gives 86400000.
    return static_cast<std::int64_t>(std::min(ms, static_cast<double>(max_pace_ms)));
}

// Stale readings are converted like current ones, then stop being current.
void settle_stale(QList<channel_snapshot>& list) {
    // Has to run after convert_snapshot_units. The stale flag stays set, so a receiver can still
    // tell a last known value from a channel that has none.
    for (channel_snapshot& snap : list) {
        if (snap.stale) {
            snap.valid = false;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Shared decoding helpers

value_reading value_reading_from_json(const QJsonObject& value) {
    // The result is one of four cases: nothing sent, an error, not a number, or a magnitude. A
    // missing field arrives here as an empty object, because toObject gives one for anything that
    // is not an object.
    value_reading reading;
    if (value.isEmpty()) {
        return reading;
    }
    reading.present = true;
    reading.unit = value.value(QLatin1String("unit")).toString();
    // An error wins over a magnitude in the same object. The unit is read before this point, so it
    // is kept for errors too.
    if (value.contains(QLatin1String("error"))) {
        reading.is_error = true;
        reading.error = value.value(QLatin1String("error")).toString();
        return reading;
    }
    const QJsonValue magnitude = value.value(QLatin1String("magnitude"));
    // Text is not converted: a magnitude sent as the string 21.5 counts as not a number, and so
    // does null or a missing magnitude.
    if (!magnitude.isDouble() || !std::isfinite(magnitude.toDouble())) {
        reading.not_a_number = true;
        return reading;
    }
    reading.magnitude = magnitude.toDouble();
    return reading;
}

// Only a real number gives a valid snapshot. An absent value leaves just the id, an error adds the
// unit and its text, and a value that is not a number adds the unit alone. None of these three
// gets a time, so a caller may pass a null one for them.
channel_snapshot snapshot_from_reading(const value_reading& value, const QString& id, const QDateTime& now,
                                       std::int64_t taken_ns) {
    channel_snapshot snap;
    snap.channel_id = id;
    if (!value.present) {
        return snap;
    }
    snap.unit = value.unit;
    if (value.is_error) {
        snap.error = value.error;
        return snap;
    }
    if (value.not_a_number) {
        return snap;
    }
    snap.value = value.magnitude;
    snap.timestamp = now;
    snap.taken_ns = taken_ns;
    snap.valid = true;
    return snap;
}

channel_snapshot snapshot_from_value(const QJsonObject& value, const QString& id) {
    const value_reading reading = value_reading_from_json(value);
    const bool is_reading = reading.present && !reading.is_error && !reading.not_a_number;
    // The clocks are read only when there is a number to stamp; the other cases return before the
    // time would be used.
    if (!is_reading) {
        return snapshot_from_reading(reading, id, QDateTime());
    }
    return snapshot_from_reading(reading, id, QDateTime::currentDateTimeUtc(), snapshot_clock_ns());
}

// The readings come in the order of the JSON object, not in the device's channel order, so
// update_channels has to look them up by key. A channel whose entry is empty or not an object
// leaves no reading at all.
QList<channel_reading> channel_readings_from_json(const QJsonObject& device) {
    const QJsonObject channels = device.value(QLatin1String("channels")).toObject();
    QList<channel_reading> readings;
    readings.reserve(channels.size());
    for (auto it = channels.constBegin(); it != channels.constEnd(); ++it) {
        const QJsonObject values = it.value().toObject();
        if (values.isEmpty()) {
            continue;
        }
        channel_reading reading;
        reading.key = it.key();
        // The flag tells a field that was sent from one that was left out. A calibration sent as
        // null sets it with no points, which makes update_channels clear the stored ones; a
        // missing field leaves them as they are.
        if (values.contains(QLatin1String("user_calibration"))) {
            const QJsonValue calibration = values.value(QLatin1String("user_calibration"));
            reading.has_user_calibration = true;
            reading.calibration_points = calibration_points_from_json(calibration);
            reading.calibration_unit = calibration_unit_from_json(calibration);
        }
        if (values.contains(QLatin1String("asc_enabled"))) {
            reading.has_asc_enabled = true;
            reading.asc = optional_bool_from_json(values.value(QLatin1String("asc_enabled")));
        }
        reading.value = value_reading_from_json(values.value(QLatin1String("value")).toObject());
        reading.uncalibrated_value =
            value_reading_from_json(values.value(QLatin1String("uncalibrated_value")).toObject());
        readings.append(std::move(reading));
    }
    return readings;
}

QList<QPointF> calibration_points_from_json(const QJsonValue& value) {
    QList<QPointF> points;
    if (!value.isObject()) {
        return points;
    }
    const QJsonArray array = value.toObject().value(QLatin1String("points")).toArray();
    points.reserve(array.size());
    for (const QJsonValue& element : array) {
        const QJsonObject point = element.toObject();
        const QJsonValue x = point.value(QLatin1String("x"));
        const QJsonValue y = point.value(QLatin1String("y"));
        // An explicit null in either coordinate drops the whole point, so the list can be shorter
        // than the array it came from.
        if (x.isNull() || y.isNull()) {
            continue;
        }
        points.append(QPointF(x.toDouble(), y.toDouble()));
    }
    return points;
}

QString calibration_unit_from_json(const QJsonValue& value) {
    if (!value.isObject()) {
        return {};
    }
    return value.toObject().value(QLatin1String("unit")).toString();
}

// Anything but a JSON boolean, a null or a missing field included, reads as not known; the number
// 1 is not taken for true.
optional_bool optional_bool_from_json(const QJsonValue& value) {
    if (value.isBool()) {
        return {true, value.toBool()};
    }
    return {};
}

// ---------------------------------------------------------------------------------------
// Poller

device_poller::device_poller(QString log_name_, QString gateway_log_name_, std::int64_t repeat_interval_,
                             std::int64_t stale_threshold_, QObject* parent)
    : QObject(parent),
      log_name(std::move(log_name_)),
      gateway_log_name(std::move(gateway_log_name_)),
      repeat_interval(repeat_interval_),
      stale_threshold(stale_threshold_) {}

device_poller::~device_poller() {
    // A device still overflowing has its count told before the poller goes.
    for (const QString& serial : dropped.keys()) {
        // end_dropped erases the entry. The loop survives that because keys() gives a copy of the
        // serials.
        end_dropped(serial, "is no longer polled");
    }
}

// Lateness and pace are measured on this clock rather than on the wall clock, which can be set
// forward or back while a device reports. A function in steady_clock_ns, when there is one,
// replaces the system's clock.
std::int64_t device_poller::steady_now_ns() const {
    if (steady_clock_ns) {
        return steady_clock_ns();
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QDateTime device_poller::utc_now() const { return utc_clock ? utc_clock() : QDateTime::currentDateTimeUtc(); }

void device_poller::note_dropped(const QString& serial, std::int64_t now) {
    auto it = dropped.find(serial);
    if (it == dropped.end()) {
        // The first drop opens a run and is logged at once. The counts start at 0 because they are
        // raised below, so the total reads 1 after it. Later drops of the same run only count
        // here, and report_dropped tells of them.
        it = dropped.insert(serial, dropped_readings{0, 0, now, now, now});
        SORVIK_LOG_WARNING(
            "{}: device '{}' sent more than {} readings between two ticks, faster than they are taken: its oldest "
            "readings are dropped, and not logged, until it keeps up; the count follows",
            utf8(log_name), quoted(serial), max_pending_readings);
    }
    ++it->total;
    ++it->unreported;
    it->last_ns = now;
}

void device_poller::report_dropped(std::int64_t now) {
    if (dropped.isEmpty()) {
        return;
    }
    // The loop goes over a copy of the serials, since end_dropped erases from the map. After that
    // call d refers to an erased entry and must not be read.
    for (const QString& serial : dropped.keys()) {
        dropped_readings& d = dropped[serial];
        // Silence is tested first, so a run that is over gets its closing line and no progress
        // line. It is measured from the last drop, while the progress branch measures from the
        // last report.
        if (now - d.last_ns >= dropped_quiet_ms * ns_per_ms) {
            end_dropped(serial, "keeps up again");
        } else if (d.unreported > 0 && now - d.reported_ns >= dropped_report_period_ms * ns_per_ms) {
            // The line gives the time that really passed since the last report, not the nominal
            // period: 30 drops counted over 61.2 s are told as 30 in the last 61 s.
            SORVIK_LOG_WARNING(
                "{}: device '{}' still sends readings faster than they are taken: {} dropped in the "
                "last {:.0f} s, {} since it began",
                utf8(log_name), quoted(serial), d.unreported, static_cast<double>(now - d.reported_ns) / 1e9, d.total);
            d.unreported = 0;
            d.reported_ns = now;
        }
    }
}

void device_poller::end_dropped(const QString& serial, const char* how) {
    const auto it = dropped.constFind(serial);
    if (it == dropped.cend()) {
        return;
    }
    SORVIK_LOG_WARNING("{}: device '{}' {}: {} readings dropped in all, within {:.1f} s", utf8(log_name),
                       quoted(serial), how, it->total, static_cast<double>(it->last_ns - it->since_ns) / 1e9);
    // Erasing closes the run, so the device's next drop opens a new one and warns again. It comes
    // last because the log line still reads the entry.
    dropped.erase(it);
}

void device_poller::start_repeat_timer() {
    // The timer is made on the first call and kept, with the poller as its parent, so calling
    // again does not connect the tick twice. A later call takes over the current repeat_interval
    // and starts the period afresh. A negative interval becomes 0, which fires on each pass of the
    // event loop.
    if (repeat_timer == nullptr) {
        repeat_timer = new QTimer(this);
        connect(repeat_timer, &QTimer::timeout, this, &device_poller::on_repeat_tick);
    }
    // QTimer takes an int; a larger interval than it can hold is clamped.
    const std::int64_t interval = std::clamp<std::int64_t>(repeat_interval, 0, std::numeric_limits<int>::max());
    repeat_timer->setInterval(static_cast<int>(interval));
    repeat_timer->start();
}

// Returns false and leaves since untouched for a channel that was neither read nor announced with
// a value. With a last update at 5 s and a new announcement at 20 s it gives 20 s, so a device
// that comes back is not late on arrival.
bool device_poller::reading_time(const QString& id, std::int64_t& since) const {
    // The later of the last update and an announcement since (a device announced again).
    bool known = false;
    const auto updated = last_update.constFind(id);
    if (updated != last_update.cend()) {
        since = updated.value();
        known = true;
    }
    const auto announced = announced_at.constFind(id);
    if (announced != announced_at.cend() && (!known || announced.value() > since)) {
        since = announced.value();
        known = true;
    }
    return known;
}

// The one rule of lateness: every view, the log and math follow the marks it gives.
std::int64_t device_poller::late_after_ns(const QString& id) const {
    std::int64_t pace = 0;
    const auto found = paces.constFind(id);
    if (found != paces.cend()) {
        // The second longest recent interval: a pace that slowed shows twice, while
        // one long silence (a device that stopped and came back) is not taken for
        // its pace and does not put off the mark when it stops again.
        std::int64_t longest = 0;
        // Recent intervals of 1, 60 and 1 s give a longest of 60 and a second of 1, so the pace is
        // 1 s. Intervals of 1, 5 and 5 s give 5, because an interval equal to the longest fails
        // the first test and lands in second.
        std::int64_t second = 0;
        for (int i = 0; i < found->count; ++i) {
            const std::int64_t interval = found->recent_ns[static_cast<std::size_t>(i)];
            if (interval > longest) {
                second = longest;
                longest = interval;
            } else if (interval > second) {
                second = interval;
            }
        }
        // With one interval seen there is no second: that one stands for the pace, so
        // a device slower than anything told of it is late once, not at every reading.
        pace = std::max(found->known_ns, found->count < 2 ? longest : second);
    }
    // The pace a channel was announced with is a lower bound: observed intervals can lengthen the
    // wait but not shorten it. Told 10 s and seen at 30 s twice, the pace is 30 s; seen at 2 s, it
    // stays 10 s. With no pace at all the floor alone decides.
    return std::max(late_intervals * pace, late_floor_ms * ns_per_ms);
}

bool device_poller::is_stale(const QString& id, std::int64_t now) const {
    std::int64_t since = 0;
    // A channel with no known time is not stale, as there is nothing to be late against. The mark
    // is reached at exactly late_after_ns, not a step beyond it.
    return reading_time(id, since) && now - since >= late_after_ns(id);
}

// Adds the time since the last reading, or since a later announcement, to the channel's recent
// intervals. A channel with no earlier time adds nothing, because a first reading has no interval
// yet.
void device_poller::observe_reading(const QString& id, std::int64_t now) {
    std::int64_t since = 0;
    if (!reading_time(id, since)) {
        return;
    }
    channel_pace& pace = paces[id];
    // Once the ring is full this overwrites the oldest interval; late_after_ns does not depend on
    // the order of the slots. The clamp rules out a negative interval and counts a silence of
    // several days as 24 hours.
    pace.recent_ns[static_cast<std::size_t>(pace.next)] =
        std::clamp<std::int64_t>(now - since, 0, max_pace_ms * ns_per_ms);
    pace.next = (pace.next + 1) % observed_intervals;
    pace.count = std::min(pace.count + 1, observed_intervals);
}

void device_poller::learn_source_intervals(const QJsonObject& config) {
    const QJsonObject service = config.value(QLatin1String("service")).toObject();
    // on_add_event reads both values when it sets a channel's pace, so a changed setting reaches a
    // device with its next announcement. A missing or unusable setting gives 0, which stands for
    // not known.
    sampling_interval_ms = pace_ms_from_json(
        service.value(QLatin1String("usb")).toObject().value(QLatin1String("client_polling_interval")));
    hub_data_interval_ms =
        pace_ms_from_json(service.value(QLatin1String("vareknet")).toObject().value(QLatin1String("data_interval")));
}

void device_poller::mark_stale(snapshot_pair& pair) {
    for (channel_snapshot* snap : {&pair.calibrated, &pair.uncalibrated}) {
        // A side without a value is not marked, as stale means that there is a last value which is
        // no longer current. valid is left set here and is cleared by settle_stale once the units
        // are converted.
        snap->stale = snap->valid;
    }
}

void device_poller::on_repeat_tick() {
    // One steady time for every freshness decision of the tick.
    const std::int64_t now = steady_now_ns();
    // Serials whose new readings went out in this tick. The repeat pass skips them, so that no
    // repeat follows a new reading within the same tick.
    QSet<QString> emitted;
    // Signals may re-enter the poller through direct connections; work on a detached queue.
    const QList<poller_event> queue = std::exchange(events, {});
    // Taken together with the queue, because a channel_data event finds its readings here. An
    // update that arrives while signals are being emitted finds both members empty, opens a new
    // entry and waits for the next tick.
    QMap<QString, pending_readings> pending = std::exchange(pending_channels, {});
    report_dropped(now);

    for (const poller_event& event : queue) {
        switch (event.kind) {
        case event_kind::device_added: {
            // Readings gathered so far are sent before an add or removal, so that batch receivers
            // see both in queue order. Without this, data could reach them after the removal of
            // its device.
            flush_channels_batch();
            Q_EMIT device_added(event.device);
            for (const channel_info& channel : event.device.channels) {
                Q_EMIT calibration_points_updated(event.device.serial, channel.key, channel.calibration_points,
                                                  channel.calibration_unit);
            }
            // The ASC state comes from the current record, while the calibration above comes from
            // the announcement. If the device was removed before this tick, the lookup gives an
            // empty record and the loop emits nothing.
            const device_record record = devices.value(event.device.serial);
            for (const channel_info& channel : record.info.channels) {
                if (channel.has_asc_support) {
                    Q_EMIT asc_enabled_updated(event.device.serial, channel.key, channel.asc_known,
                                               channel.asc_known && channel.asc_enabled);
                }
            }
            // Units are converted in a copy. The records keep the unit the source sent, so a value
            // that is repeated later is converted from that unit and not a second time.
            QList<channel_snapshot> list = event.snapshots;
            convert_snapshot_units(list);
            publish_channels(event.device.serial, list);
            break;
        }
        case event_kind::device_removed:
            flush_channels_batch();
            Q_EMIT device_removed(event.serial);
            break;
        case event_kind::gateway_added:
            flush_channels_batch();
            Q_EMIT ostrel_device_added(event.gateway);
            break;
        case event_kind::gateway_removed:
            flush_channels_batch();
            Q_EMIT ostrel_device_removed(event.serial);
            break;
        case event_kind::channel_data: {
            // apply_update_value queues an event only when it opens the entry of a serial, so the
            // entry is taken once here, with all its readings.
            pending_readings readings = pending.take(event.serial);
            QList<channel_snapshot> list = std::move(readings.latest);
            // The list holds every channel of the device: one that stopped
            // reporting must not pass for current beside its updated siblings.
            for (qsizetype i = 0; i + 1 < list.size(); i += 2) {
                // Even positions hold the calibrated side and the next position its uncalibrated
                // one, as record_snapshots lays them out. Times are kept under the calibrated id,
                // so one test decides for both.
                if (is_stale(list.at(i).channel_id, now)) {
                    snapshot_pair pair{list.at(i), list.at(i + 1)};
                    mark_stale(pair);
                    list[i] = pair.calibrated;
                    list[i + 1] = pair.uncalibrated;
                    // Noted as told, so the repeat pass of a later tick does not emit the channel
                    // again for the same silence.
                    stale_ids.insert(pair.calibrated.channel_id);
                }
            }
            convert_snapshot_units(list);
            settle_stale(list);
            // Readings the newest replaced before this tick: views take the newest,
            // the log takes each.
            for (QList<channel_snapshot>& one : readings.earlier) {
                convert_snapshot_units(one);
                settle_stale(one);
            }
            publish_channels(event.serial, list, readings.earlier);
            emitted.insert(event.serial);
            break;
        }
        }
    }

    // Fresh-value repeat; a channel that has just gone stale is emitted once,
    // marked, in its place.
    const QDateTime repeated_at = utc_now();
    const std::int64_t repeated_ns = snapshot_clock_ns();
    for (auto it = devices.cbegin(); it != devices.cend(); ++it) {
        const device_record& record = it.value();
        if (!record.present || emitted.contains(it.key())) {
            continue;
        }
        QList<channel_snapshot> list;
        for (const QString& key : record.channel_keys) {
            // This is a copy: the times, repeat flags and stale flags set below go into what is
            // emitted, and the record keeps the time of the reading itself.
            snapshot_pair pair = record.snapshots.value(key);
            const QString& id = pair.calibrated.channel_id;
            if (is_stale(id, now)) {
                // Already told as stale. The mark is lifted by the next reading or by a new
                // announcement, after which a further silence is told again.
                if (stale_ids.contains(id)) {
                    continue;
                }
                stale_ids.insert(id);
                // Keeps the time of the reading itself.
                mark_stale(pair);
            } else if (const auto updated = last_update.constFind(id);
                       updated != last_update.cend() && (now - updated.value()) / 1'000'000 < stale_threshold) {
                // The age is cut to whole milliseconds: with a stale_threshold of 3000, a reading
                // 2999.9 ms old is still repeated and one of 3000 ms is not. The test needs an
                // entry in last_update, so a value known just from its announcement is not
                // repeated, although it can go stale.
                pair.calibrated.timestamp = repeated_at;
                pair.uncalibrated.timestamp = repeated_at;
                pair.calibrated.taken_ns = repeated_ns;
                pair.uncalibrated.taken_ns = repeated_ns;
                pair.calibrated.repeat = true;
                pair.uncalibrated.repeat = true;
            } else {
                // Too old to repeat but not yet late: the channel stays silent until it is read
                // again or passes its late mark.
                continue;
            }
            list.append(pair.calibrated);
            list.append(pair.uncalibrated);
        }
        if (list.isEmpty()) {
            continue;
        }
        convert_snapshot_units(list);
        settle_stale(list);
        publish_channels(it.key(), list);
    }
    // Readings published since the last add or removal are still in the batch; without this call
    // they would wait for a later tick.
    flush_channels_batch();
}

// A list goes out twice: at once for its device alone, and again in the batch at the next flush.
// The replaced readings in earlier travel with the batch only, so receivers of channels_updated
// see just the newest.
void device_poller::publish_channels(const QString& serial, const QList<channel_snapshot>& list,
                                     const QList<QList<channel_snapshot>>& earlier) {
    Q_EMIT channels_updated(serial, list);
    batch.append(channel_update{serial, list, earlier});
}

void device_poller::flush_channels_batch() {
    if (batch.isEmpty()) {
        return;
    }
    // Detached first: a direct receiver may re-enter the poller.
    const channel_update_batch out = std::exchange(batch, {});
    Q_EMIT channels_batch(out);
}

// ---------------------------------------------------------------------------------------
// Decoding

QList<channel_snapshot> device_poller::record_snapshots(const device_record& record) {
    // Gives two entries per channel, calibrated and then uncalibrated, in the order of
    // channel_keys. A key without a snapshot still takes its two places, so the pairs that
    // on_repeat_tick steps through do not shift.
    QList<channel_snapshot> list;
    list.reserve(record.channel_keys.size() * 2);
    for (const QString& key : record.channel_keys) {
        const snapshot_pair pair = record.snapshots.value(key);
        list.append(pair.calibrated);
        list.append(pair.uncalibrated);
    }
    return list;
}

ostrel_device_info device_poller::make_ostrel_device_info(const QString& serial, const QJsonObject& gateway) {
    ostrel_device_info info;
    const QJsonObject tcp =
        gateway.value(QLatin1String("connections")).toObject().value(QLatin1String("tcp")).toObject();
    const QJsonObject about = gateway.value(QLatin1String("info")).toObject();
    info.host = tcp.value(QLatin1String("host")).toString();
    info.port = tcp.value(QLatin1String("port")).toInt();
    info.serial = about.value(QLatin1String("serial")).toString();
    info.firmware_version_major = about.value(QLatin1String("firmware_version_major")).toInt();
    info.firmware_version_minor = about.value(QLatin1String("firmware_version_minor")).toInt();
    // A mismatch is told but does not stop the add. The info keeps the serial from the gateway's
    // own block, while the gateways map is keyed by the serial of the event.
    if (info.serial != serial) {
        SORVIK_LOG_WARNING("{}: ostrel serial mismatch {} vs {}", utf8(gateway_log_name), quoted(info.serial),
                           quoted(serial));
    }
    return info;
}

// Joins three sources: channel_list fixes which channels exist and their order, the product
// document describes them, and the device's channels object carries their values. It is more than
// a decoder, as it also updates altitude_ids and not_a_number_ids in the poller.
device_record device_poller::make_device_info(const QString& serial, const QJsonObject& device,
                                              const QJsonObject& product) {
    device_record record;
    record.present = true;
    const QJsonObject about = device.value(QLatin1String("info")).toObject();
    record.info.serial = serial;
    record.info.product = about.value(QLatin1String("product")).toString();
    record.info.model = device.value(QLatin1String("model")).toString();
    record.info.firmware_version_major = about.value(QLatin1String("firmware_version_major")).toInt();
    record.info.firmware_version_minor = about.value(QLatin1String("firmware_version_minor")).toInt();
    record.info.gateway_serial = device.value(QLatin1String("connections"))
                                     .toObject()
                                     .value(QLatin1String("ostrel"))
                                     .toObject()
                                     .value(QLatin1String("serial"))
                                     .toString();

    const QJsonArray channel_list = device.value(QLatin1String("channel_list")).toArray();
    const QJsonObject product_channels = product.value(QLatin1String("channels")).toObject();
    const QJsonObject device_channels = device.value(QLatin1String("channels")).toObject();
    record.channel_keys.reserve(channel_list.size());
    record.info.channels.reserve(channel_list.size());

    for (qsizetype i = 0; i < channel_list.size(); ++i) {
        const QString key = channel_list.at(i).toString();
        channel_info channel;
        // The id comes from the position in channel_list and not from the key, so the third
        // channel is built with index 2. If the device is announced with another order, the same
        // key gets another id.
        channel.id = make_channel_id(serial, static_cast<int>(i));
        const QString nc_id = channel.id + uncalibrated_suffix();
        record.channel_keys.append(key);

        const QJsonObject described = product_channels.value(key).toObject();
        const QJsonObject details = described.value(QLatin1String("details")).toObject();
        channel.key = key;
        // The product entry may be missing: the label then falls back to the key, and the
        // description to the label. A channel co2 with neither reads co2 in both. A label that is
        // present but empty is kept as it is.
        channel.label =
            described.contains(QLatin1String("label")) ? described.value(QLatin1String("label")).toString() : key;
        channel.description = described.contains(QLatin1String("description"))
                                  ? described.value(QLatin1String("description")).toString()
                                  : channel.label;
        channel.type = described.value(QLatin1String("type")).toString();
        channel.has_user_calibration = details.value(QLatin1String("has_user_calibration")).toBool();
        channel.has_set_user_calibration = details.value(QLatin1String("has_set_user_calibration")).toBool();
        channel.has_user_calibration_input = details.value(QLatin1String("has_user_calibration_input")).toBool();
        channel.has_asc_support = details.value(QLatin1String("has_asc_support")).toBool();
        channel.has_frc_support = details.value(QLatin1String("has_frc_support")).toBool();
        channel.has_kz_support = details.value(QLatin1String("has_kz_support")).toBool();
        channel.is_internal = details.value(QLatin1String("internal")).toBool();
        channel.is_private = details.value(QLatin1String("private")).toBool();
        channel.is_removable = details.value(QLatin1String("removable")).toBool();
        channel.is_virtual = details.value(QLatin1String("virtual")).toBool();
        const QJsonValue zam = details.value(QLatin1String("zam_version"));
        // A missing or null version leaves the text as it was. A number loses trailing zeros on
        // the way, so 2.0 reads as 2.
        if (!zam.isUndefined() && !zam.isNull()) {
            // A number is written as its text; other kinds read as empty.
            channel.zam_version = zam.isDouble() ? QString::number(zam.toDouble()) : zam.toString();
        }

        const QJsonObject values = device_channels.value(key).toObject();
        channel.unit = values.value(QLatin1String("value")).toObject().value(QLatin1String("unit")).toString();
        if (key == QLatin1String("altitude")) {
            // Both sides are noted because their snapshots carry different ids, and
            // on_remove_event has to take both out again.
            altitude_ids.insert(channel.id);
            altitude_ids.insert(nc_id);
        }
        snapshot_pair pair;
        const value_reading value = value_reading_from_json(values.value(QLatin1String("value")).toObject());
        const value_reading uncalibrated =
            value_reading_from_json(values.value(QLatin1String("uncalibrated_value")).toObject());
        note_not_a_number(serial, key, channel.id, value, uncalibrated);
        pair.calibrated = snapshot_from_value(values.value(QLatin1String("value")).toObject(), channel.id);
        pair.uncalibrated = snapshot_from_value(values.value(QLatin1String("uncalibrated_value")).toObject(), nc_id);
        record.snapshots.insert(key, pair);

        const QJsonValue calibration = values.value(QLatin1String("user_calibration"));
        channel.calibration_points = calibration_points_from_json(calibration);
        channel.calibration_unit = calibration_unit_from_json(calibration);
        const optional_bool asc = optional_bool_from_json(values.value(QLatin1String("asc_enabled")));
        channel.asc_known = asc.known;
        channel.asc_enabled = asc.value;
        record.info.channels.append(channel);
    }
    return record;
}

// Warns once for a run of bad values of a channel, whichever side sent them; the mark is kept
// under the calibrated id for both.
void device_poller::note_not_a_number(const QString& serial, const QString& key, const QString& id,
                                      const value_reading& value, const value_reading& uncalibrated) {
    const auto is_number = [](const value_reading& r) { return r.present && !r.is_error && !r.not_a_number; };
    if (!value.not_a_number && !uncalibrated.not_a_number) {
        // Forgotten once a number comes again, so that a later fault is told too.
        if (!not_a_number_ids.isEmpty() && (is_number(value) || is_number(uncalibrated))) {
            // The run ends when neither side is bad and at least one brings a number. An error or
            // an absent value does not end it: not a number, error, not a number warns once, while
            // not a number, 21.5, not a number warns twice.
            not_a_number_ids.remove(id);
        }
        return;
    }
    if (not_a_number_ids.contains(id)) {
        return;
    }
    not_a_number_ids.insert(id);
    SORVIK_LOG_WARNING(
        "{}: device '{}' channel '{}' ({}) sent a value that is not a number: no reading, "
        "the channel keeps its last valid value",
        utf8(log_name), quoted(serial), quoted(key), utf8(id));
}

// Returns true when the caller has to drop the event. One flag serves the callers together, so
// just the first long serial is logged, whether it named a device, a gateway or the gateway a
// device is connected through.
bool device_poller::refuse_long_serial(const QString& serial) {
    // Every kept serial is bounded, as for the updates of unknown devices.
    if (serial.size() <= max_kept_serial_length) {
        return false;
    }
    if (!long_added_serial_logged) {
        long_added_serial_logged = true;
        SORVIK_LOG_WARNING(
            "{}: add event with a serial of {} characters ignored, as are such add events after it: '{}'",
            utf8(gateway_log_name), serial.size(), quoted(serial));
    }
    return true;
}

void device_poller::on_add_event(const QJsonObject& document) {
    const QString serial = document.value(QLatin1String("serial")).toString();
    if (serial.isEmpty()) {
        SORVIK_LOG_WARNING("{}: add event without a serial ignored", utf8(gateway_log_name));
        return;
    }
    if (refuse_long_serial(serial)) {
        return;
    }
    // Lets a stray update be logged again if the device is added now and removed later, and frees
    // one of the limited places in the set.
    unknown_update_serials.remove(serial);
    if (document.value(QLatin1String("product")).toString() == QLatin1String("OSTREL")) {
        const ostrel_device_info info =
            make_ostrel_device_info(serial, document.value(QLatin1String("exhaustive_devices")).toObject());
        // The serial inside the gateway's own block can differ from the event's, so its length is
        // checked too, before anything is stored.
        if (refuse_long_serial(info.serial)) {
            return;
        }
        gateways.insert(serial, info);
        poller_event event;
        event.kind = event_kind::gateway_added;
        event.gateway = info;
        events.append(event);
        return;
    }
    // A device without a product name or a channel list would make an empty, nameless card.
    const QJsonObject device = document.value(QLatin1String("exhaustive_devices")).toObject();
    const bool has_product =
        !device.value(QLatin1String("info")).toObject().value(QLatin1String("product")).toString().isEmpty();
    if (!has_product || !device.value(QLatin1String("channel_list")).isArray()) {
        SORVIK_LOG_WARNING("{}: add event for {} ignored: {}", utf8(gateway_log_name), quoted(serial),
                           has_product ? "no channel list" : "no product");
        return;
    }
    device_record record =
        make_device_info(serial, device, document.value(QLatin1String("exhaustive_product")).toObject());
    if (refuse_long_serial(record.info.gateway_serial)) {
        return;
    }
    // An announced value is a reading too: it ages until an update renews it.
    const std::int64_t now = steady_now_ns();
    for (const snapshot_pair& pair : std::as_const(record.snapshots)) {
        stale_ids.remove(pair.calibrated.channel_id);
        // A channel announced without a value gets no start time; otherwise it would count as late
        // for a reading it never gave. One valid side is enough, as both sides share the time.
        if (pair.calibrated.valid || pair.uncalibrated.valid) {
            announced_at.insert(pair.calibrated.channel_id, now);
        }
    }
    // The announcement starts the channels' pace afresh: what the device says of
    // its period, or else the source's sampling interval; behind a hub no faster
    // than the hub is asked for data.
    const QJsonObject announced_channels = device.value(QLatin1String("channels")).toObject();
    for (auto it = record.snapshots.cbegin(); it != record.snapshots.cend(); ++it) {
        // A period_ms of 5000 behind a hub with a data interval of 60000 gives 60000; without a
        // hub it stays 5000. If nothing is told anywhere the pace is 0, and late_after_ns goes by
        // observed intervals and its floor.
        std::int64_t known_ms =
            pace_ms_from_json(announced_channels.value(it.key()).toObject().value(QLatin1String("period_ms")));
        if (known_ms == 0) {
            known_ms = sampling_interval_ms;
        }
        if (!record.info.gateway_serial.isEmpty()) {
            known_ms = std::max(known_ms, hub_data_interval_ms);
        }
        channel_pace pace;
        pace.known_ns = known_ms * ns_per_ms;
        paces.insert(it->calibrated.channel_id, pace);
    }
    poller_event event;
    event.kind = event_kind::device_added;
    // The event takes its copies before the record is moved into devices. It carries the values as
    // announced, so an update that arrives before the tick goes out after it, as an event of its
    // own.
    event.device = record.info;
    event.snapshots = record_snapshots(record);
    devices.insert(serial, std::move(record));
    events.append(std::move(event));
}

bool device_poller::update_channels(device_record& record, const QJsonObject& device) {
    return update_channels(record, channel_readings_from_json(device));
}

// Returns whether a channel gave a reading, not whether a value differs: the same 21.5 sent again
// counts, since it renews the freshness. Calibration or ASC changes alone return false, as their
// signals are emitted from here. The record's keys lead the loop, so a channel that was not
// announced is ignored.
bool device_poller::update_channels(device_record& record, const QList<channel_reading>& channels) {
    const std::int64_t now = steady_now_ns();
    // One decoding moment for every reading of the document.
    const QDateTime decoded_at = utc_now();
    const std::int64_t decoded_ns = snapshot_clock_ns();
    const QString& serial = record.info.serial;
    bool changed_any = false;

    for (qsizetype position = 0; position < record.channel_keys.size(); ++position) {
        const QString key = record.channel_keys.at(position);
        const channel_reading* found = nullptr;
        for (const channel_reading& candidate : channels) {
            if (candidate.key == key) {
                found = &candidate;
                break;
            }
        }
        if (found == nullptr) {
            continue;
        }
        const channel_reading& values = *found;
        // The first channel of that key holds the calibration and ASC state.
        const qsizetype index = record.channel_keys.indexOf(key);
        channel_info* channel =
            index >= 0 && index < record.info.channels.size() ? &record.info.channels[index] : nullptr;

        if (values.has_user_calibration && channel != nullptr) {
            const QList<QPointF>& points = values.calibration_points;
            const QString& unit = values.calibration_unit;
            // The refresh text is only built while a command waits for one.
            bool changed =
                !calibration_refresh_ids.isEmpty() && calibration_refresh_ids.remove(serial + QLatin1Char(':') + key);
            // The remove above both tests for a waiting request and uses it up, so a command gets
            // its signal even when the points are unchanged. Requests are stored as serial, colon,
            // key.
            if (!changed) {
                changed = points != channel->calibration_points || unit != channel->calibration_unit;
            }
            if (changed) {
                channel->calibration_points = points;
                channel->calibration_unit = unit;
                Q_EMIT calibration_points_updated(serial, key, points, unit);
            }
        }

        if (values.has_asc_enabled && channel != nullptr) {
            const optional_bool asc = values.asc;
            // Two unknown states are no change, whatever their values hold. From known and on to
            // unknown is one, and is signalled as not known and off.
            const bool differs = (asc.known && channel->asc_known && asc.value != channel->asc_enabled) ||
                                 (asc.known != channel->asc_known);
            if (differs) {
                channel->asc_known = asc.known;
                channel->asc_enabled = asc.value;
                Q_EMIT asc_enabled_updated(serial, key, asc.known, asc.known && asc.value);
            }
        }

        auto existing = record.snapshots.find(key);
        QString id;
        QString nc_id;
        // The ids given at the announcement are kept; building them from the position is for a
        // channel without a snapshot. Both are copied, so they stay usable after the pair has been
        // moved into the record.
        if (existing != record.snapshots.end() && !existing->calibrated.channel_id.isEmpty()) {
            id = existing->calibrated.channel_id;
            nc_id = existing->uncalibrated.channel_id;
        } else {
            id = make_channel_id(serial, static_cast<int>(position));
            nc_id = id + uncalibrated_suffix();
        }
        snapshot_pair pair;
        pair.calibrated = snapshot_from_reading(values.value, id, decoded_at, decoded_ns);
        pair.uncalibrated = snapshot_from_reading(values.uncalibrated_value, nc_id, decoded_at, decoded_ns);
        note_not_a_number(serial, key, id, values.value, values.uncalibrated_value);
        // A value that is not a number is no reading: that side keeps its last
        // value, shown as not current while the other side reads on.
        if (existing != record.snapshots.end()) {
            // With a calibrated value that is not a number and an uncalibrated 412, the calibrated
            // side keeps its last value and time, marked stale, and the uncalibrated side takes
            // 412. A side that had no valid value is not marked.
            if (values.value.not_a_number) {
                pair.calibrated = existing->calibrated;
                pair.calibrated.stale = pair.calibrated.valid;
            }
            if (values.uncalibrated_value.not_a_number) {
                pair.uncalibrated = existing->uncalibrated;
                pair.uncalibrated.stale = pair.uncalibrated.valid;
            }
        }
        const bool read = (values.value.present && !values.value.is_error && !values.value.not_a_number) ||
                          (values.uncalibrated_value.present && !values.uncalibrated_value.is_error &&
                           !values.uncalibrated_value.not_a_number);
        // Without a number on either side nothing is stored: the record keeps its last pair and
        // the channel goes on ageing. One number is enough to store both sides, so an error on the
        // other side then replaces that side's old value.
        if (read && (pair.calibrated.valid || pair.uncalibrated.valid)) {
            if (existing != record.snapshots.end()) {
                *existing = std::move(pair);
            } else {
                record.snapshots.insert(key, std::move(pair));
            }
            // Has to come before the times are replaced below, or the interval would be measured
            // from this very reading and come out as 0.
            observe_reading(id, now);
            last_update.insert(id, now);
            announced_at.remove(id);
            stale_ids.remove(id);
            changed_any = true;
        }
    }
    return changed_any;
}

void device_poller::on_update_value(const QJsonObject& document) {
    apply_update_value(document.value(QLatin1String("serial")).toString(),
                       channel_readings_from_json(document.value(QLatin1String("exhaustive_devices")).toObject()));
}

// The lookup comes first, so an update for a serial that was never added changes no record. A
// document without a serial arrives here with an empty one and takes the same path.
void device_poller::apply_update_value(const QString& serial, const QList<channel_reading>& channels) {
    auto it = devices.find(serial);
    if (it == devices.end()) {
        // A peer could name any number of serials, of any length; never grow state for them.
        if (serial.size() > max_kept_serial_length) {
            if (!long_serial_logged) {
                long_serial_logged = true;
                SORVIK_LOG_WARNING(
                    "{}: update for an unknown device with a serial of {} characters ignored, as are "
                    "such updates after it: '{}'",
                    utf8(log_name), serial.size(), quoted(serial));
            }
            return;
        }
        // A serial is told once and then remembered. When the set is full, further unknown serials
        // are ignored without a log line.
        if (!unknown_update_serials.contains(serial) && unknown_update_serials.size() < max_logged_unknown_serials) {
            unknown_update_serials.insert(serial);
            SORVIK_LOG_WARNING("{}: update for unknown device '{}' ignored", utf8(log_name), quoted(serial));
        }
        return;
    }
    if (!update_channels(it.value(), channels)) {
        return;
    }
    auto pending = pending_channels.find(serial);
    if (pending == pending_channels.end()) {
        // The first reading since the last tick fixes the place in the queue; later ones join the
        // same entry without another event.
        poller_event event;
        event.kind = event_kind::channel_data;
        event.serial = serial;
        events.append(event);
        pending = pending_channels.insert(serial, pending_readings{});
    } else {
        // Views take the newest list at the tick; the log takes every reading.
        pending->earlier.append(std::move(pending->latest));
        // The limit counts the newest list too. With a limit of 3, the fourth reading brings
        // earlier to 3 lists; the oldest goes, and 2 earlier lists plus the latest remain.
        if (pending->earlier.size() >= max_pending_readings) {
            pending->earlier.removeFirst();
            note_dropped(serial, steady_now_ns());
        }
    }
    // Takes the whole record, not just the channels of this update. A channel left out comes along
    // with its last value, which is why the tick tests the pairs for lateness.
    pending->latest = record_snapshots(it.value());
}

void device_poller::on_remove_event(const QJsonObject& document) {
    const QString serial = document.value(QLatin1String("serial")).toString();
    // A gateway's removal ends here and leaves the records of devices connected through it in
    // place; they go with remove events of their own.
    if (gateways.contains(serial)) {
        gateways.remove(serial);
        poller_event event;
        event.kind = event_kind::gateway_removed;
        event.serial = serial;
        events.append(event);
        return;
    }
    // An unknown serial gives an empty record, so there is nothing to clear, but the removal is
    // still queued. Readings already pending stay queued as well and go out first, as their event
    // stands earlier in the queue.
    const device_record record = devices.value(serial);
    for (const QString& key : record.channel_keys) {
        const snapshot_pair pair = record.snapshots.value(key);
        // Ids are built from serial and position, so a device that returns with the same channels
        // gets the same ids. An old time, pace or mark left behind here would then be taken for
        // its own.
        last_update.remove(pair.calibrated.channel_id);
        announced_at.remove(pair.calibrated.channel_id);
        stale_ids.remove(pair.calibrated.channel_id);
        paces.remove(pair.calibrated.channel_id);
        altitude_ids.remove(pair.calibrated.channel_id);
        altitude_ids.remove(pair.uncalibrated.channel_id);
        not_a_number_ids.remove(pair.calibrated.channel_id);
    }
    devices.remove(serial);
    // Closes a run of dropped readings with its total; without an open run it does nothing.
    end_dropped(serial, "was removed");
    poller_event event;
    event.kind = event_kind::device_removed;
    event.serial = serial;
    events.append(event);
}

}  // namespace sorvik::view::core
