// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/common/log.hpp"
#include "sorvik/view/ui/log_worker.hpp"

#include <sorvik/logging/interval_csv.hpp>
#include <sorvik/logging/interval_logger.hpp>

#include "sorvik/view/core/units.hpp"

namespace sorvik::view::ui {

namespace {

const QString uncalibrated = QStringLiteral("_nc");

}  // namespace

QString format_log_value(double value, int digits, int decimal_separator) {
    QString text = QString::number(value, 'f', digits);
    if (decimal_separator == 1) {
        text.replace(QLatin1Char('.'), QLatin1Char(','));
    }
    return text;
}

log_worker::log_worker(QObject* parent) : QObject(parent) {}

void log_worker::set_run_start(std::chrono::system_clock::time_point t) {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - t);
    set_run_start(t, core::snapshot_clock_ns() - since.count());
}

// Readings that carry their steady time are ordered by it: after a step of the
// wall clock back, a new reading's timestamp lies before the last one's.
bool log_worker::passed_reading::covers(const core::channel_snapshot& s, std::chrono::system_clock::time_point t,
                                        const QString& value) const {
    if (s.taken_ns != 0 && taken_ns != 0) {
        return s.taken_ns < taken_ns || (s.taken_ns == taken_ns && value == text);
    }
    return t < time || (t == time && value == text);
}

void log_worker::set_logger_channels(QSet<QString> ids) {
    logger_channels_ = std::move(ids);
    logger_channels_known_ = true;
    unknown_reported_.clear();
    if (logger == nullptr) {
        return;
    }
    const auto now = std::chrono::system_clock::now();
    for (const QString& id : std::as_const(math_not_current_)) {
        if (logger_channels_.contains(id)) {
            logger->set_connection_state(id.toStdString(), now, false);
        }
    }
}

void log_worker::set_math_current(QString channel_id, std::chrono::time_point<std::chrono::system_clock> ts,
                                  bool current) {
    if (current) {
        math_not_current_.remove(channel_id);
    } else {
        math_not_current_.insert(channel_id);
    }
    if (logger != nullptr && (!logger_channels_known_ || logger_channels_.contains(channel_id))) {
        logger->set_connection_state(channel_id.toStdString(), ts, current);
    }
}

void log_worker::set_logger(sorvik::logging::interval_logger* l) {
    logger = l;
    passed_.clear();
    column_units_.clear();
    ranges_.clear();
    if (l == nullptr) {
        holding_ = false;
        held_.clear();
        logger_channels_.clear();
        logger_channels_known_ = false;
        unknown_reported_.clear();
    }
}

void log_worker::set_checked(QString id, bool checked) {
    if (checked) {
        checked_ids.insert(id);
    } else {
        checked_ids.remove(id);
    }
}

void log_worker::set_frozen_units(QHash<QString, QString> units) { frozen_units = std::move(units); }

void log_worker::set_display_digits(int n) { display_digits = n; }

void log_worker::set_decimal_separator(int v) { decimal_separator = v; }

void log_worker::on_connection_changed(QString channel_id, std::chrono::time_point<std::chrono::system_clock> ts,
                                       bool connected) {
    if (logger == nullptr) {
        return;
    }
    logger->set_connection_state(channel_id.toStdString(), ts, connected);
}

void log_worker::expect_run() {
    holding_ = true;
    held_.clear();
}

void log_worker::release_held() {
    holding_ = false;
    if (logger != nullptr && !held_.empty()) {
        const QList<core::channel_snapshot> held(held_.begin(), held_.end());
        pass_on(held);
    }
    held_.clear();
}

void log_worker::on_channels_updated(QString, QList<core::channel_snapshot> snap) {
    if (logger == nullptr) {
        if (holding_) {
            for (const core::channel_snapshot& s : snap) {
                if ((s.valid || (s.unconverted && !s.stale)) && !s.repeat) {
                    held_.push_back(s);
                }
            }
            while (held_.size() > max_held_readings) {
                held_.pop_front();
            }
        }
        return;
    }
    pass_on(snap);
}

void log_worker::pass_on(const QList<core::channel_snapshot>& snap) {
    for (const core::channel_snapshot& s : snap) {
        // A repeat carries a reading already passed on, stamped anew: taken as a
        // reading it would fill the following lines with an old value.
        const bool beyond = !s.valid && s.unconverted && !s.stale;
        if ((!s.valid && !beyond) || s.repeat) {
            continue;
        }
        const bool twin = s.channel_id.endsWith(uncalibrated);
        const QString id = twin ? s.channel_id.chopped(uncalibrated.size()) : s.channel_id;
        if (!checked_ids.contains(id)) {
            continue;
        }
        if (twin == (!apply_calibration || apply_calibration->value(id))) {
            continue;
        }
        // A channel ticked after Start has no column in this file: say so once
        // rather than letting the logger refuse every reading of it.
        if (logger_channels_known_ && !logger_channels_.contains(id)) {
            if (!unknown_reported_.contains(id)) {
                unknown_reported_.insert(id);
                SORVIK_LOG_WARNING("channel {} was ticked after logging started; it is not logged until the next run",
                                   id.toStdString());
            }
            continue;
        }
        const auto ms = s.timestamp.toMSecsSinceEpoch();
        const std::chrono::system_clock::time_point tp{std::chrono::milliseconds(ms)};
        // Taken before the run began: it belongs to no line of this file.
        if (s.taken_ns != 0 ? s.taken_ns < run_start_ns_ : tp < run_start_) {
            continue;
        }
        const QString declared = frozen_units.value(id);
        double value = s.value;
        QString held_unit = declared;
        bool out_of_range = beyond;
        if (!beyond && !declared.isEmpty() && s.unit != declared) {
            if (const std::optional<double> converted = core::try_convert_unit_by_name(s.value, s.unit, declared)) {
                value = *converted;
            } else if (core::units_convert_by_name(s.unit, declared)) {
                // A value the column's unit cannot express: out of range in it.
                out_of_range = true;
            } else {
                // A unit of another kind is logged as it came: the column then
                // means something else, which is said once.
                held_unit = s.unit;
            }
        }
        if (!out_of_range && !declared.isEmpty() && held_unit != column_units_.value(id, declared)) {
            if (held_unit == declared) {
                column_units_.remove(id);
            } else {
                column_units_.insert(id, held_unit);
            }
            if (unit_changed_) unit_changed_(id, held_unit, declared, tp);
        }
        const QString text =
            out_of_range ? out_of_range_cell(id) : format_log_value(value, display_digits, decimal_separator);
        // A device's update carries its other channels' last readings with their
        // own, older times: those were passed on when they were new.
        auto last = passed_.find(id);
        if (last != passed_.end() && last->covers(s, tp, text)) {
            continue;
        }
        if (last == passed_.end()) {
            passed_.insert(id, passed_reading{tp, s.taken_ns, text});
        } else {
            *last = passed_reading{tp, s.taken_ns, text};
        }
        note_range(id, out_of_range, s, tp);
        if (s.taken_ns != 0) {
            // With its steady time the logger places a reading stamped before a
            // step of the wall clock in the new time base.
            const std::chrono::steady_clock::time_point taken{
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(s.taken_ns))};
            logger->update_channel(id.toStdString(), tp, text.toStdString(), taken);
        } else {
            logger->update_channel(id.toStdString(), tp, text.toStdString());
        }
    }
}

QString log_worker::out_of_range_cell(const QString& id) const {
    // As the interval writes a reading that did not come, and as converting a data
    // log writes one that does not convert.
    const auto policy = static_cast<protocol::error_policy>(error_policy_);
    if (policy == protocol::error_policy::previous) {
        const auto last = passed_.constFind(id);
        return last == passed_.cend() ? QString() : last->text;
    }
    return QString::fromStdString(logging::error_policy_cell(policy).value_or(std::string{}));
}

void log_worker::note_range(const QString& id, bool out_of_range, const core::channel_snapshot& s,
                            std::chrono::system_clock::time_point tp) {
    if (!out_of_range && !ranges_.open(id)) return;
    const std::int64_t stamp_ms = std::chrono::duration_cast<std::chrono::milliseconds>(tp.time_since_epoch()).count();
    const std::int64_t steady = s.taken_ns != 0 ? s.taken_ns : stamp_ms * 1'000'000;
    const core::range_episodes::change change = ranges_.note(id, out_of_range, steady, stamp_ms);
    if (change.what == core::range_episodes::change::kind::none || !range_changed_) return;
    const auto at = [](std::int64_t ms) {
        return std::chrono::system_clock::time_point{std::chrono::milliseconds(ms)};
    };
    range_changed_(id, frozen_units.value(id, s.unit), change.what == core::range_episodes::change::kind::began,
                   at(change.began_at), at(change.ended_at));
}

}  // namespace sorvik::view::ui
