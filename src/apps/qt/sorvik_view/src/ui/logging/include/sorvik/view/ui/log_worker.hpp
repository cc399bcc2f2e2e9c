#pragma once
// Per-reading work of CSV logging, off the GUI thread: picks the calibrated or
// uncalibrated twin of each logged channel, converts it to the unit its column
// was declared with, formats it and hands it to the running interval logger.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include "sorvik/view/core/range_episodes.hpp"
#include "sorvik/view/core/records.hpp"
#include "sorvik/view/core/shared_flags.hpp"

namespace sorvik::logging {
class interval_logger;
}

namespace sorvik::view::ui {

class log_worker : public QObject {
    Q_OBJECT

public:
    explicit log_worker(QObject* parent = nullptr);

    // Channel ids the logger was started with; ticked ids outside this set are
    // reported once per run instead of being passed on for every reading.
    void set_logger_channels(QSet<QString> ids);

    // Ids that were ticked during the run but are not columns of the file.
    QSet<QString> unknown_reported() const { return unknown_reported_; }

    // The preferences' apply-calibration flags, read for every reading: each
    // channel is logged from its calibrated twin unless its flag says not, as
    // stored at start-up or clicked since. Without them every channel is.
    // Set before the worker moves to its thread.
    void set_apply_calibration_flags(std::shared_ptr<const core::shared_flags> flags) {
        apply_calibration = std::move(flags);
    }

    // Told, on the worker's thread, when a logged column starts holding values in
    // another unit than the one it was declared with (a reading in a unit that
    // does not convert to it), or holds its own unit again: the channel id, the
    // unit its values now have, the declared unit and the reading's time. Once
    // per change and run. Set before the worker moves to its thread.
    using unit_change_handler = std::function<void(const QString& id, const QString& unit, const QString& declared,
                                                   std::chrono::system_clock::time_point at)>;
    void set_unit_change_handler(unit_change_handler handler) { unit_changed_ = std::move(handler); }

    // Told, on the worker's thread, when a logged column's readings begin to be out
    // of range in its declared unit (the unit cannot express them: a temperature
    // below absolute zero in K), and when they have converted for a settled time
    // again: once each per episode and run, however often they swing across. The
    // channel id, the declared unit, whether it began, and the reading times that
    // began and (with an end) ended it. Such a reading's cell is written as a
    // missing one, as the error policy says. Set before the worker moves to its thread.
    using range_handler = std::function<void(const QString& id, const QString& unit, bool began,
                                             std::chrono::system_clock::time_point began_at,
                                             std::chrono::system_clock::time_point ended_at)>;
    void set_range_handler(range_handler handler) { range_changed_ = std::move(handler); }
    // How long a column's readings convert before its episode ends (tests shorten it).
    void set_range_settle_ns(std::int64_t ns) { ranges_ = core::range_episodes(ns); }
    // The episodes open now (the run is stopping): each id and when it began.
    QList<core::range_episodes::episode> open_range_episodes() const { return ranges_.open_episodes(); }

    // Readings taken before this time are from before the run and are not
    // logged; set before the logger is handed over, soon after the start. Readings
    // that carry their steady time are judged by it, so that a later step of the
    // wall clock leaves them in the run.
    void set_run_start(std::chrono::system_clock::time_point t);
    // The same with the steady time of the start (nanoseconds since its epoch).
    void set_run_start(std::chrono::system_clock::time_point t, std::int64_t taken_ns) {
        run_start_ = t;
        run_start_ns_ = taken_ns;
    }

    // Most readings held for a run whose file is still being opened: a start
    // stuck on its target keeps no more than this.
    static constexpr std::size_t max_held_readings = 50000;

public slots:
    // A run is starting: readings are held until its logger is handed over, so
    // that those taken after its start but before the hand-over reach its
    // first lines.
    void expect_run();
    // Passes on the readings held since expect_run(): call once the logger and
    // its channels are set.
    void release_held();
    void set_logger(sorvik::logging::interval_logger* logger);
    void set_checked(QString id, bool checked);
    void set_frozen_units(QHash<QString, QString> units);
    void set_display_digits(int n);
    void set_decimal_separator(int v);
    // What a cell holds for a reading out of range in its column's unit: the
    // missing-data choice (sorvik::protocol::error_policy), as for a missing reading.
    void set_error_policy(int policy) { error_policy_ = policy; }
    void on_connection_changed(QString channel_id, std::chrono::time_point<std::chrono::system_clock> ts,
                               bool connected);
    void on_channels_updated(QString serial, QList<sorvik::view::core::channel_snapshot> snap);
    // A math channel has a value again, or has none (an input not current or
    // missing, an error): the log waits for it only while it has one. Kept
    // across runs, so that a run starts knowing which math channels have none.
    void set_math_current(QString channel_id, std::chrono::time_point<std::chrono::system_clock> ts, bool current);

private:
    sorvik::logging::interval_logger* logger = nullptr;
    QSet<QString> checked_ids;
    std::shared_ptr<const core::shared_flags> apply_calibration;
    QHash<QString, QString> frozen_units;
    int display_digits = 6;
    int decimal_separator = 0;
    // Columns of the current logger, and the ticked ids outside them already reported.
    QSet<QString> logger_channels_;
    bool logger_channels_known_ = false;
    QSet<QString> unknown_reported_;
    QSet<QString> math_not_current_;
    std::chrono::system_clock::time_point run_start_{};
    std::int64_t run_start_ns_ = 0;  // the same on the steady clock
    // Per channel, the timestamps and text of the last reading passed on in this
    // run: a reading counts once, however often the program hands it on again.
    struct passed_reading {
        std::chrono::system_clock::time_point time;
        std::int64_t taken_ns = 0;
        QString text;
        // Whether s is that reading again, or one taken before it.
        bool covers(const core::channel_snapshot& s, std::chrono::system_clock::time_point t,
                    const QString& value) const;
    };
    QHash<QString, passed_reading> passed_;
    // Per column, the unit of the values it holds in this run when that is not its declared one.
    QHash<QString, QString> column_units_;
    unit_change_handler unit_changed_;
    int error_policy_ = 0;
    core::range_episodes ranges_;
    range_handler range_changed_;
    // The cell of a reading out of range in its column's unit.
    QString out_of_range_cell(const QString& id) const;
    void note_range(const QString& id, bool out_of_range, const core::channel_snapshot& s,
                    std::chrono::system_clock::time_point tp);
    bool holding_ = false;
    std::deque<sorvik::view::core::channel_snapshot> held_;
    void pass_on(const QList<sorvik::view::core::channel_snapshot>& snap);
};

// The value text a channel is logged with: fixed notation, `digits` decimals,
// a comma for the point when `decimal_separator` is 1.
QString format_log_value(double value, int digits, int decimal_separator);

}  // namespace sorvik::view::ui
