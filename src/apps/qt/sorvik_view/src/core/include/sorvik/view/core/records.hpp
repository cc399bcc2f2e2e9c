#pragma once
// Value records that carry what the data sources tell the user interface.
// All members are implicitly shared Qt types, so copies are cheap and may
// cross threads in queued signals.

#include <chrono>
#include <cstdint>

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QPointF>
#include <QString>

namespace sorvik::view::core {

// The system's steady clock in nanoseconds since its epoch, as readings take it
// beside their timestamp (channel_snapshot::taken_ns), whatever clock a
// source's own rules of freshness run on.
inline std::int64_t snapshot_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One reading of one channel.
struct channel_snapshot {
    QString channel_id;
    double value = 0.0;
    QString unit;
    QDateTime timestamp;  // UTC; null when the value carried an error or was absent
    bool valid = false;
    // Why there is no value. On a math channel's value: what happened to the
    // math worker a moment ago (it stands for a few seconds after a restart).
    QString error;
    // The channel stopped reporting: past the poller's freshness bound its last
    // reading (value, unit, timestamp of that reading) is kept for display, but
    // valid is false, so nothing takes it as current. The next reading clears it.
    // On a math channel's value: its last value, shown again (a repeat) while
    // the math worker does not answer; no view takes it as current.
    bool stale = false;
    // The poller's repeat of a reading it already delivered, stamped with the
    // time of the repeat for views that show the present; not a new reading.
    bool repeat = false;
    // A reading its display unit cannot express (a temperature below absolute zero
    // in K or °F, an altitude with no finite value against the reference pressure):
    // out of range in that unit. It is not valid and holds no number (NaN), its
    // error says "Out Of Range", its unit names the display unit, and it keeps
    // the time it was read (timestamp, taken_ns), so views place it.
    bool unconverted = false;
    // A math channel's series: a new number wherever its values change meaning
    // (its expression, or the unit of one of its inputs, changed), so that
    // views restart its extremes and break its curve there. 0 for devices.
    std::uint64_t series = 0;
    // With the first value of a series begun by an input's change of unit: what
    // changed ("the unit of E01234:00 changed from °C to °F").
    QString series_note;
    // The steady clock (nanoseconds since its epoch) when timestamp was read; 0
    // where it is not known. What orders readings and measures their age: a step
    // of the wall clock moves the timestamps of later readings, never this.
    std::int64_t taken_ns = 0;
};

// The readings of one device in one delivery.
struct channel_update {
    QString serial;
    // The newest: what views show.
    QList<channel_snapshot> snapshots;
    // The device's lists taken since the previous delivery before snapshots, oldest
    // first (each a whole device list, as snapshots is; from the extremes relay,
    // the kept lowest and highest readings, several per channel, in the order
    // they came): a device faster than the delivery still has each reading
    // logged. Empty when it sent one.
    QList<QList<channel_snapshot>> earlier = {};
};

// The readings of every device that one repeat tick of a poller emitted, in
// emission order: one cross-thread delivery in place of one per device.
using channel_update_batch = QList<channel_update>;

// One channel of a device.
struct channel_info {
    QString id;
    QString key;
    QString label;
    QString description;
    QString type;
    QString unit;
    bool has_user_calibration = false;
    bool has_set_user_calibration = false;
    bool has_user_calibration_input = false;
    QList<QPointF> calibration_points;
    QString calibration_unit;
    bool has_asc_support = false;
    bool asc_enabled = false;
    bool asc_known = false;  // asc_enabled is meaningful only when true
    bool has_frc_support = false;
    bool has_kz_support = false;
    bool is_internal = false;
    bool is_private = false;
    bool is_removable = false;
    bool is_virtual = false;
    QString zam_version;
};

// One device with its channels.
struct device_info {
    QString serial;
    QString product;
    QString model;
    int firmware_version_major = 0;
    int firmware_version_minor = 0;
    QList<channel_info> channels;  // position = index inside the channel id
    QString gateway_serial;        // empty for a device attached to this computer
};

// One Ostrel gateway.
struct ostrel_device_info {
    QString serial;
    QString host;
    int port = 0;
    int firmware_version_major = 0;
    int firmware_version_minor = 0;
};

// The most math channels the program handles. A settings file may hold more
// (written by hand or by another version): only this many are loaded, and
// the rest stay in the file as they are.
inline constexpr int max_math_channels = 100;

// One math channel definition.
struct math_channel_def {
    QString id;
    QString name;
    QString expression;
    QString unit = QStringLiteral("arb.unit");
    // Not computed for now (its row's text is refused, or not checked yet),
    // with expression the row's running one: its series goes on. Only what
    // the math card hands the processor sets it; it is never stored.
    bool suspended = false;

    friend bool operator==(const math_channel_def&, const math_channel_def&) = default;
};

// A run of points of one channel from the test source.
struct channel_points {
    QString channel_id;
    QList<QPointF> points;  // x = milliseconds since the epoch, y = value
};

// One channel of the test source: a bounded random walk with noise.
struct test_channel {
    QString name;  // key, label and description of the channel
    QString unit;  // used as given, never converted
    double min = 0.0;
    double max = 0.0;
    double start = 0.0;
    double noise = 0.0;  // standard deviation added to each sample
};

// The test source's settings for one run.
struct test_config {
    QList<test_channel> channels{
        {QStringLiteral("temperature"), QStringLiteral("\u00B0C"), 15.0, 35.0, 25.0, 1.67},
        {QStringLiteral("humidity"), QStringLiteral("%RH"), 30.0, 80.0, 55.0, 4.17},
        {QStringLiteral("pressure"), QStringLiteral("hPa"), 990.0, 1030.0, 1010.0, 3.33},
    };
    int sample_interval_ms = 1000;
    int emit_interval_ms = 33;
    int history_days = 2;
};

// Registers the records that travel through queued signals and invocations.
// Call once on the main thread before any poller, processor or panel exists.
void register_meta_types();

// Calibrated channel id: serial, colon, position zero-padded to two digits.
inline QString make_channel_id(const QString& serial, int position) {
    return serial + QLatin1Char(':') + QStringLiteral("%1").arg(position, 2, 10, QLatin1Char('0'));
}

// Suffix of the uncalibrated twin of a channel id.
inline const QString& uncalibrated_suffix() {
    static const QString suffix = QStringLiteral("_nc");
    return suffix;
}

}  // namespace sorvik::view::core

Q_DECLARE_METATYPE(sorvik::view::core::channel_snapshot)
Q_DECLARE_METATYPE(sorvik::view::core::channel_update)
Q_DECLARE_METATYPE(sorvik::view::core::channel_info)
Q_DECLARE_METATYPE(sorvik::view::core::device_info)
Q_DECLARE_METATYPE(sorvik::view::core::ostrel_device_info)
Q_DECLARE_METATYPE(sorvik::view::core::math_channel_def)
Q_DECLARE_METATYPE(sorvik::view::core::channel_points)
Q_DECLARE_METATYPE(sorvik::view::core::test_channel)
Q_DECLARE_METATYPE(sorvik::view::core::test_config)
