// The device poller's conversion of readings to the units chosen for their kind,
// and what it says of readings those units cannot express.
#include "sorvik/view/core/device_poller.hpp"

#include <limits>
#include <string>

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

}  // namespace

void device_poller::set_display_unit(int category, const QString& name) {
    const std::string text = utf8(name);
    display_units[static_cast<std::size_t>(category - 1)] =
        proto::unit_from_string(static_cast<proto::unit_category>(category), text);
    // A refusal by the new unit is told anew.
    range_told.clear();
    foreign_kind_ids.clear();
}

void device_poller::set_temperature_unit(QString v) { set_display_unit(1, v); }
void device_poller::set_pressure_unit(QString v) { set_display_unit(2, v); }
void device_poller::set_frequency_unit(QString v) { set_display_unit(3, v); }
void device_poller::set_voltage_unit(QString v) { set_display_unit(4, v); }
void device_poller::set_current_unit(QString v) { set_display_unit(5, v); }
void device_poller::set_power_unit(QString v) { set_display_unit(6, v); }
void device_poller::set_length_unit(QString v) { set_display_unit(7, v); }
void device_poller::set_concentration_unit(QString v) { set_display_unit(8, v); }
void device_poller::set_ref_slp(double kpa) {
    ref_slp = kpa;
    unrebased_altitude_ids.clear();
}
void device_poller::set_server_slp(double kpa) {
    server_slp = kpa;
    unrebased_altitude_ids.clear();
}

void device_poller::note_altitude_rebase(const QString& id) {
    // Out of range until its readings have re-based for a settled time: said once
    // per episode (and again under a new reference), not at each swing across.
    const QString key = episode_key(id);
    if (!range_told.open(key) || !unrebased_altitude_ids.contains(key)) {
        unrebased_altitude_ids.insert(key);
        SORVIK_LOG_WARNING(
            "{}: altitude of '{}' has no finite value from {} kPa to the reference {} kPa; shown as out of range "
            "until its readings have one for {} s",
            utf8(log_name), quoted(key), server_slp, ref_slp, range_episodes::settled_ns / 1'000'000'000);
    }
    range_told.note(key, true, steady_now_ns());
}

void device_poller::convert_snapshot_units(QList<channel_snapshot>& list) {
    for (channel_snapshot& snap : list) {
        if (snap.unit.isEmpty()) {
            continue;
        }
        std::uint8_t code = keep_unit;
        if (snap.unit.size() > max_cached_unit_length) {
            // Not a unit: kept nowhere, and said once (a peer may send a new one each time).
            if (!long_unit_logged) {
                long_unit_logged = true;
                SORVIK_LOG_WARNING("{}: unit text of {} characters left unconverted, as are longer ones after it: '{}'",
                                   utf8(log_name), snap.unit.size(), quoted(snap.unit));
            }
            continue;
        }
        const auto cached = unit_code_cache.constFind(snap.unit);
        if (cached != unit_code_cache.cend()) {
            code = cached.value();
        } else {
            code = proto::unit_from_string(0, utf8(snap.unit));
            // Bounded like the unknown serials: past the bound nothing is
            // kept and nothing more is logged.
            if (unit_code_cache.size() < max_cached_unit_texts) {
                unit_code_cache.insert(snap.unit, code);
                if (code == keep_unit) {
                    SORVIK_LOG_WARNING("{}: unrecognized unit '{}', leaving unconverted", utf8(log_name),
                                       quoted(snap.unit));
                }
            }
        }
        if (code == keep_unit) {
            continue;
        }
        const int category = proto::category_of_unit(code);
        if (category < 1 || category > 8) {
            continue;
        }
        const std::uint8_t display = display_units[static_cast<std::size_t>(category - 1)];
        if (display == keep_unit) {
            continue;
        }
        if (!snap.valid) {
            // A reading without a value (an error, not a number) names the unit
            // the channel is read in: shown in the display unit as its values are,
            // so that it does not move the channel to another unit.
            snap.unit = unit_symbol_text(display == sensor_default_unit ? code : display);
            continue;
        }
        const std::uint8_t shown = display == sensor_default_unit ? code : display;
        if (altitude_ids.contains(snap.channel_id)) {
            bool non_finite = false;
            snap.value = adjust_altitude_for_slp(snap.value, snap.unit, server_slp, ref_slp, &non_finite);
            if (non_finite) {
                // No altitude against the reference: out of range, not the one received.
                note_altitude_rebase(snap.channel_id);
                mark_out_of_range(snap, shown);
                continue;
            }
        }
        if (display == sensor_default_unit) {
            snap.unit = unit_symbol_text(code);
            note_range(snap, false);
            continue;
        }
        if (const std::optional<double> converted = try_convert_unit(snap.value, code, display)) {
            snap.value = *converted;
            snap.unit = unit_symbol_text(display);
            note_range(snap, false);
        } else if (units_convert(code, display)) {
            // A value the chosen unit cannot express: out of range in that unit,
            // never a number of another unit under it.
            snap.unit = unit_symbol_text(code);
            if (!range_told.open(episode_key(snap.channel_id))) {
                try_convert_unit(snap.value, code, display, true);  // the model says why, once an episode
            }
            note_range(snap, true, display);
            mark_out_of_range(snap, display);
        } else {
            // A quantity the choice does not cover (a mass concentration where ppm is
            // chosen) keeps its own unit, named so, for each of its readings alike.
            snap.unit = unit_symbol_text(code);
            note_foreign_kind(snap, display);
        }
    }
}

namespace {

const QString& out_of_range_text() {
    static const QString text = QString::fromStdString(proto::error_text(proto::quantity_error::out_of_range));
    return text;
}

}  // namespace

void device_poller::mark_out_of_range(channel_snapshot& snap, std::uint8_t shown) {
    snap.unit = unit_symbol_text(shown);
    snap.value = std::numeric_limits<double>::quiet_NaN();
    snap.valid = false;
    snap.unconverted = true;
    snap.error = out_of_range_text();
}

QString device_poller::episode_key(const QString& id) {
    // A channel and its uncalibrated twin are one channel to the user.
    return id.endsWith(uncalibrated_suffix()) ? id.chopped(uncalibrated_suffix().size()) : id;
}

void device_poller::note_foreign_kind(const channel_snapshot& snap, std::uint8_t display) {
    const QString key = episode_key(snap.channel_id);
    if (foreign_kind_ids.contains(key)) return;
    foreign_kind_ids.insert(key);
    SORVIK_LOG_INFO("{}: readings of '{}' come in {}, which is no unit of the kind {} is chosen for: shown in {}",
                    utf8(log_name), quoted(key), utf8(snap.unit), utf8(unit_symbol_text(display)), utf8(snap.unit));
}

void device_poller::note_range(const channel_snapshot& snap, bool out_of_range, std::uint8_t display) {
    // Said once per episode: readings swinging across the limit stay in one.
    const QString key = episode_key(snap.channel_id);
    if (!out_of_range && !range_told.open(key)) return;
    const range_episodes::change change = range_told.note(key, out_of_range, steady_now_ns());
    if (change.what == range_episodes::change::kind::began) {
        SORVIK_LOG_WARNING(
            "{}: reading {} {} of '{}' is out of range in {}: its readings are shown and logged as out of range "
            "until they have converted for {} s",
            utf8(log_name), snap.value, utf8(snap.unit), quoted(key), utf8(unit_symbol_text(display)),
            range_episodes::settled_ns / 1'000'000'000);
    } else if (change.what == range_episodes::change::kind::ended) {
        unrebased_altitude_ids.remove(key);
        SORVIK_LOG_INFO("{}: readings of '{}' have converted to {} for {} s: no longer out of range", utf8(log_name),
                        quoted(key), utf8(snap.unit), range_episodes::settled_ns / 1'000'000'000);
    }
}

const QString& device_poller::unit_symbol_text(std::uint8_t code) {
    // Made once per code: every converted reading shares it.
    QString& text = unit_symbols[code];
    if (text.isNull()) {
        text = QString::fromStdString(proto::unit_symbol(code, false, false));
    }
    return text;
}

}  // namespace sorvik::view::core
