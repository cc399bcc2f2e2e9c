#pragma once
// The poller contract shared by every data source: the signals the user interface
// listens to, the unit and sea-level-pressure setters, the device state decoded from
// event documents and the repeat tick that emits it.
//
// Concrete pollers (direct, service) derive from device_poller, add their own start()
// and send_command(QString) slots, and feed event documents to on_add_event,
// on_update_value and on_remove_event on the poller thread.

#include <array>
#include <cstdint>
#include <functional>

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointF>
#include <QSet>
#include <QString>

#include "sorvik/view/core/range_episodes.hpp"
#include "sorvik/view/core/records.hpp"

class QTimer;

namespace sorvik::view::core {

// The two readings of one channel value.
struct snapshot_pair {
    channel_snapshot calibrated;    // channel id
    channel_snapshot uncalibrated;  // channel id + "_nc"
};

// One known device with its channel keys and latest readings.
struct device_record {
    device_info info;
    QList<QString> channel_keys;             // "channel_list" order
    QMap<QString, snapshot_pair> snapshots;  // per channel key
    bool present = true;
};

enum class event_kind : int {
    device_added = 0,
    device_removed = 1,
    gateway_added = 2,
    gateway_removed = 3,
    channel_data = 4,
};

// One queued event, drained in order by the repeat tick.
struct poller_event {
    event_kind kind = event_kind::device_added;
    device_info device;                 // device_added
    QList<channel_snapshot> snapshots;  // device_added
    ostrel_device_info gateway;         // gateway_added
    QString serial;                     // device_removed, gateway_removed, channel_data
};

// Optional boolean read from JSON: known only for a JSON boolean.
struct optional_bool {
    bool known = false;
    bool value = false;
};

// A value object as the decoders read it: absent (no object, or an empty one), an
// error, or a reading. Texts follow Qt's JSON conversions and defaults. A reading
// whose magnitude is not a finite number (null, text, missing) is no reading at
// all: not_a_number, never 0.
struct value_reading {
    bool present = false;
    bool is_error = false;
    bool not_a_number = false;
    double magnitude = 0.0;
    QString unit;
    QString error;
};

// One non-empty channel object of an "update_value" document, decoded once so that
// documents from any source (Qt JSON, the vault's own JSON) are applied alike.
struct channel_reading {
    QString key;
    bool has_user_calibration = false;  // the member exists, whatever its value
    QList<QPointF> calibration_points;
    QString calibration_unit;
    bool has_asc_enabled = false;  // the member exists, whatever its value
    optional_bool asc;
    value_reading value;
    value_reading uncalibrated_value;
};

// Shared decoding helpers.
channel_snapshot snapshot_from_value(const QJsonObject& value, const QString& id);
value_reading value_reading_from_json(const QJsonObject& value);
// A snapshot of a decoded value; now is its timestamp when it is a reading,
// read at taken_ns on the steady clock.
channel_snapshot snapshot_from_reading(const value_reading& value, const QString& id, const QDateTime& now,
                                       std::int64_t taken_ns = 0);
// The non-empty channel objects of the "channels" member of a device document.
QList<channel_reading> channel_readings_from_json(const QJsonObject& device);
QList<QPointF> calibration_points_from_json(const QJsonValue& value);
QString calibration_unit_from_json(const QJsonValue& value);
optional_bool optional_bool_from_json(const QJsonValue& value);

class device_poller : public QObject {
    Q_OBJECT

public:
    // Display unit code meaning "keep the unit as received".
    static constexpr std::uint8_t keep_unit = 0xFE;
    // Display unit code meaning "the sensor's own unit, normalised symbol".
    static constexpr std::uint8_t sensor_default_unit = 0xFF;
    // Unknown serials whose updates are logged; more are dropped without a log line.
    static constexpr int max_logged_unknown_serials = 4096;
    // Unit texts whose decoding is remembered (and, when unknown, logged); a
    // peer can send any number of them, so more are decoded each time instead.
    static constexpr int max_cached_unit_texts = 4096;
    // Unit texts and serials longer than these are never kept (an add event with a
    // longer serial is refused), so that the two bounds above bound bytes too.
    // Every unit the program knows is far shorter, so a longer unit text is left as
    // received without being decoded; serials of real devices are shorter still.
    static constexpr qsizetype max_cached_unit_length = 64;
    static constexpr qsizetype max_kept_serial_length = 64;
    // A channel is late, and no longer current, once it has sent no reading for
    // late_intervals of its intervals, and never sooner than late_floor_ms. Its
    // interval is the longer of what is known of it (the period its device
    // announces, or the source's own interval) and the second longest of its last
    // observed_intervals intervals between readings.
    static constexpr std::int64_t late_intervals = 3;
    static constexpr std::int64_t late_floor_ms = 4000;
    static constexpr int observed_intervals = 8;
    // Readings (updates) of one device kept between two repeat ticks; past it the
    // oldest are dropped. A device every 1 ms fills 33 in a tick on time, so this
    // holds a tick held up for a second by a busy machine, and 30 s of a device
    // every 30 ms; a flood costs at most this many device lists per device.
    static constexpr int max_pending_readings = 1024;
    // A device that keeps overflowing is told of at most once per period, and
    // once with the total after it kept up for the quiet time.
    static constexpr std::int64_t dropped_report_period_ms = 60'000;
    static constexpr std::int64_t dropped_quiet_ms = 10'000;

    // log_name prefixes the warnings of the shared code ("direct_device_poller", ...);
    // gateway_log_name prefixes the gateway serial mismatch warning.
    device_poller(QString log_name, QString gateway_log_name, std::int64_t repeat_interval,
                  std::int64_t stale_threshold, QObject* parent = nullptr);
    ~device_poller() override;

    // Event handlers, on the poller thread.
    void on_add_event(const QJsonObject& document);
    void on_update_value(const QJsonObject& document);
    void on_remove_event(const QJsonObject& document);
    // on_update_value with the document's serial and its decoded channels.
    void apply_update_value(const QString& serial, const QList<channel_reading>& channels);

    // Emits one device's readings: channels_updated now (the newest), and the
    // readings join the batch that flush_channels_batch emits (the repeat tick
    // flushes it), earlier ones with them.
    void publish_channels(const QString& serial, const QList<channel_snapshot>& list,
                          const QList<QList<channel_snapshot>>& earlier = {});
    // Emits the gathered batch, if any.
    void flush_channels_batch();

    // Converts a copy of a snapshot list to the display units.
    void convert_snapshot_units(QList<channel_snapshot>& list);
    // An altitude without a finite re-base to the reference: out of range, said once
    // per episode of the channel and reference.
    void note_altitude_rebase(const QString& id);
    // A reading its display unit cannot express becomes an error reading, out of
    // range under the unit `shown`, marked unconverted, with no number.
    void mark_out_of_range(channel_snapshot& snap, std::uint8_t shown);
    // Logs once when a channel's readings begin to be out of range in its display
    // unit, and once when they have converted for a settled time (one episode).
    void note_range(const channel_snapshot& snap, bool out_of_range, std::uint8_t display = 0);
    static QString episode_key(const QString& id);
    // Logs once per channel that its readings are of a kind its display unit is not.
    void note_foreign_kind(const channel_snapshot& snap, std::uint8_t display);

    std::int64_t get_repeat_interval() const { return repeat_interval; }
    std::int64_t get_stale_threshold() const { return stale_threshold; }
    // How long the channel (calibrated id) may go without a reading before it is
    // late, in nanoseconds of the steady clock.
    std::int64_t late_after_ns(const QString& id) const;

Q_SIGNALS:
    void server_connected(QJsonObject config, QJsonObject info, QJsonObject features);
    void server_disconnected();
    void device_added(sorvik::view::core::device_info info);
    void ostrel_device_added(sorvik::view::core::ostrel_device_info info);
    void ostrel_device_removed(QString serial);
    void device_removed(QString serial);
    // One device's readings, emitted on the poller thread as each is produced.
    void channels_updated(QString serial, QList<sorvik::view::core::channel_snapshot> snap);
    // The same readings gathered per repeat tick (every device at once, in the
    // order of their channels_updated), each device's earlier readings of the
    // tick with them. The poller handle connects consumers
    // here, so a consumer on another thread is woken once per tick, not once
    // per device. Emitted before any other signal of the tick that follows
    // those readings, so the order of events is kept.
    void channels_batch(sorvik::view::core::channel_update_batch batch);
    void command_failed(QString error_message);
    void command_succeeded(QString command);
    void calibration_points_updated(QString serial, QString channel_name, QList<QPointF> points, QString unit);
    void asc_enabled_updated(QString serial, QString channel_name, bool known, bool enabled);

public Q_SLOTS:
    void set_temperature_unit(QString v);
    void set_pressure_unit(QString v);
    void set_frequency_unit(QString v);
    void set_voltage_unit(QString v);
    void set_current_unit(QString v);
    void set_power_unit(QString v);
    void set_length_unit(QString v);
    void set_concentration_unit(QString v);
    void set_ref_slp(double kpa);
    void set_server_slp(double kpa);
    void on_repeat_tick();

protected:
    // Creates the repeat timer (child of the poller) and starts it.
    void start_repeat_timer();

    device_record make_device_info(const QString& serial, const QJsonObject& device, const QJsonObject& product);
    ostrel_device_info make_ostrel_device_info(const QString& serial, const QJsonObject& gateway);
    bool update_channels(device_record& record, const QJsonObject& device);
    bool update_channels(device_record& record, const QList<channel_reading>& channels);
    static QList<channel_snapshot> record_snapshots(const device_record& record);

    // Steady clock in nanoseconds; replaceable so that ageing can be tested.
    std::int64_t steady_now_ns() const;
    std::function<std::int64_t()> steady_clock_ns;
    // The time readings are stamped with (UTC); replaceable for tests.
    QDateTime utc_now() const;
    std::function<QDateTime()> utc_clock;

    // Takes the intervals of the source from its configuration document (the
    // "service" object that server_connected carries): the sampling interval
    // of its USB devices, which stands for a device that announces no period,
    // and the data interval of its network hubs, whose devices announce a
    // fixed period whatever the hub is asked for.
    void learn_source_intervals(const QJsonObject& config);

    QString log_name;
    QString gateway_log_name;

    QMap<QString, device_record> devices;
    QMap<QString, ostrel_device_info> gateways;
    QMap<QString, std::int64_t> last_update;
    // Per device, what its updates since the last tick hold: the newest list, and
    // the lists before it (at most max_pending_readings in all).
    struct pending_readings {
        QList<channel_snapshot> latest;
        QList<QList<channel_snapshot>> earlier;
    };
    QMap<QString, pending_readings> pending_channels;
    QList<poller_event> events;
    channel_update_batch batch;
    QSet<QString> calibration_refresh_ids;
    QHash<QString, std::uint8_t> unit_code_cache;
    QSet<QString> altitude_ids;
    // Altitude channels (calibrated ids) told to have no finite re-base under the present reference.
    QSet<QString> unrebased_altitude_ids;
    // Channels whose readings are out of range in their display unit, said once per episode.
    range_episodes range_told;
    QSet<QString> foreign_kind_ids;
    // Steady time at which a device announced a channel value that no update has
    // renewed yet (calibrated ids); such a value ages from there.
    QHash<QString, std::int64_t> announced_at;
    // Calibrated ids whose channel was last emitted as stale; they are not marked
    // again until a new reading arrives.
    QSet<QString> stale_ids;
    // What is known of each channel's pace (calibrated ids).
    struct channel_pace {
        std::int64_t known_ns = 0;  // announced or configured; 0 when unknown
        std::array<std::int64_t, observed_intervals> recent_ns{};
        int count = 0;  // intervals held in recent_ns
        int next = 0;   // where the next one goes
    };
    QHash<QString, channel_pace> paces;
    std::int64_t sampling_interval_ms = 0;
    std::int64_t hub_data_interval_ms = 0;
    std::array<std::uint8_t, 8> display_units{keep_unit, keep_unit, keep_unit, keep_unit,
                                              keep_unit, keep_unit, keep_unit, keep_unit};
    double ref_slp = 101.325;
    double server_slp = 101.325;
    std::int64_t repeat_interval = 0;
    std::int64_t stale_threshold = 0;
    QTimer* repeat_timer = nullptr;

    // Serials of updates that named no known device (logged once each).
    QSet<QString> unknown_update_serials;
    // A unit text or unknown serial too long to keep is logged once per poller.
    bool long_unit_logged = false;
    bool long_serial_logged = false;
    bool long_added_serial_logged = false;
    // Channels (calibrated ids) whose value was last not a number: warned about
    // once, until a number comes again.
    QSet<QString> not_a_number_ids;

private:
    // Warns once when either value of a channel is not a number; forgets the
    // channel once a number comes again and neither is.
    void note_not_a_number(const QString& serial, const QString& key, const QString& id, const value_reading& value,
                           const value_reading& uncalibrated);
    void set_display_unit(int category, const QString& name);
    // The symbol of a unit code, as converted readings carry it.
    const QString& unit_symbol_text(std::uint8_t code);
    std::array<QString, 256> unit_symbols;
    // Steady time of the channel's last reading (an update or an announcement,
    // whichever came later); false when it has none.
    bool reading_time(const QString& id, std::int64_t& since) const;
    bool is_stale(const QString& id, std::int64_t now) const;
    // True, with a warning once per poller, for a serial of an add event (the
    // event's, a gateway's or a device's hub) longer than any kept serial.
    bool refuse_long_serial(const QString& serial);
    // Records the interval from the channel's previous reading to one at now.
    void observe_reading(const QString& id, std::int64_t now);
    // Readings dropped past max_pending_readings, per device, while it overflows.
    struct dropped_readings {
        std::int64_t total = 0;
        std::int64_t unreported = 0;
        std::int64_t since_ns = 0;
        std::int64_t last_ns = 0;
        std::int64_t reported_ns = 0;
    };
    QHash<QString, dropped_readings> dropped;
    void note_dropped(const QString& serial, std::int64_t now);
    // Tells of the devices still dropping (at most once a period) and of those
    // that kept up for the quiet time (their total, once).
    void report_dropped(std::int64_t now);
    // Tells the device's total and forgets it; how says why it ended.
    void end_dropped(const QString& serial, const char* how);
    // Marks the readings of a pair as stale (before unit conversion).
    static void mark_stale(snapshot_pair& pair);
};

}  // namespace sorvik::view::core
