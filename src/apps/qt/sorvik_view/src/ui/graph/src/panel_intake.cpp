// The log header comes first: Qt's `emit` keyword would clash with it.
#include "sorvik/common/log.hpp"

#include "sorvik/view/ui/graph/panel.hpp"
#include "math_serial.hpp"

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/core/text_cut.hpp"
#include "sorvik/view/core/units.hpp"

#include <qcustomplot.h>

#include <QLabel>
#include <QLocale>
#include <QMutexLocker>
#include <QTime>

#include <cmath>

namespace sorvik::view::ui {

// ---- intake and records ------------------------------------------------------

void graph_panel::connect_poller(const core::poller_handle& handle) {
    if (handle.bind_device_added) {
        handle.bind_device_added(this, [this](const core::device_info& info) { on_device_added(info); });
    }
    if (handle.bind_device_removed) {
        handle.bind_device_removed(this, [this](const QString& serial) { on_device_removed(serial); });
    }
    // A direct connection runs the callback in the thread that sends the update. That is why
    // on_channels_updated() touches nothing but latest_samples, and that under latest_mutex;
    // series, curves and labels are left to on_sample_tick().
    if (handle.bind_channels_updated) {
        handle.bind_channels_updated(
            this,
            [this](const QString& serial, const QList<core::channel_snapshot>& snap) {
                on_channels_updated(serial, snap);
            },
            Qt::DirectConnection);
    }
}

void graph_panel::set_test_serial(const QString& serial) { test_serial = serial; }

void graph_panel::set_clock(std::function<qint64()> clock, graph::clock_follow::steady_source steady) {
    // clock_follow gets the clock before it is moved into clock_ms; the other way round it would
    // be handed a moved-from function. Without a clock, clock_ms falls back to the system's wall
    // time.
    clock_follow.set_clocks(clock, std::move(steady));
    clock_ms = clock ? std::move(clock) : [] { return QDateTime::currentMSecsSinceEpoch(); };
}

void graph_panel::on_channels_updated(const QString&, const QList<core::channel_snapshot>& snapshots) {
    // Held for the whole batch, so the sample tick takes either all of it or none. Each channel
    // has one slot here, and of several readings between two ticks the newest survives.
    const QMutexLocker lock(&latest_mutex);
    for (const auto& s : snapshots) {
        // A reading out of range in the channel's unit is a point of no value:
        // the curve breaks there, and the history keeps its unit.
        if (s.valid || (s.unconverted && !s.stale)) {
            // A repeat is a reading already taken, stamped anew, and a reading
            // carried along with a sibling's update keeps its own time: neither
            // is a new point. Readings of one batch come in time order, the
            // newest is kept until the sample tick.
            if (s.repeat) {
                continue;
            }
            const double t = static_cast<double>(s.timestamp.toMSecsSinceEpoch());
            auto& entry = latest_samples[s.channel_id];
            // has_value is tested first, because an entry made by a late channel alone has no time
            // to compare with.
            if (entry.has_value && !graph::is_later_reading(t, s.taken_ns, entry.time_ms, entry.taken_ns)) {
                continue;
            }
            // A lateness noted earlier now lies before this reading, so the break moves from
            // behind the point to ahead of it. Late, reading, late leaves both flags set: a break
            // on either side of the one point.
            if (entry.late_after) {
                entry.late_before = true;
                entry.late_after = false;
            }
            entry.has_value = true;
            entry.time_ms = t;
            entry.taken_ns = s.taken_ns;
            entry.value = s.valid ? s.value : std::nan("");
            entry.unit = s.unit;
        } else if (s.stale) {
            // The source's one rule of lateness breaks the curve here.
            latest_samples[s.channel_id].late_after = true;
        }
    }
}

void graph_panel::on_math_channels_updated(const QList<core::channel_snapshot>& snap) {
    const QMutexLocker lock(&latest_mutex);
    for (const auto& s : snap) {
        auto& entry = latest_samples[s.channel_id];
        // A repeat is the row's last value shown again, no new point; one
        // shown while the math worker does not answer breaks the curve there,
        // as the row's log column has no value, until the worker answers.
        if (s.repeat) {
            if (s.stale) {
                entry.late_after = true;
            }
            continue;
        }
        if (entry.late_after) {
            entry.late_before = true;
            entry.late_after = false;
        }
        entry.has_value = true;
        entry.time_ms = static_cast<double>(s.timestamp.toMSecsSinceEpoch());
        entry.taken_ns = s.taken_ns;
        entry.value = s.valid ? s.value : std::nan("");
        entry.unit = s.unit;
        entry.series = s.series;
    }
}

void graph_panel::on_device_added(const core::device_info& info) {
    QStringList ids;
    for (const auto& ch : info.channels) {
        ids << ch.id;
        auto it = channels.find(ch.id);
        if (it != channels.end()) {
            it->gateway_serial = info.gateway_serial;
            // Only a missing unit is filled in. Another unit must not simply overwrite the one
            // here, as the points held would then be read in the wrong unit; take_unit() handles a
            // change when a reading brings it.
            if (it->series.unit.isEmpty()) {
                it->series.unit = ch.unit;
            }
            continue;
        }
        channel_state record;
        record.series.unit = ch.unit;
        record.default_label = core::app_config::default_label(ch.id, ch.description);
        record.name = config->has_custom_alias(ch.id, ch.description) ? config->alias(ch.id) : record.default_label;
        record.serial = info.serial;
        record.gateway_serial = info.gateway_serial;
        channels.insert(ch.id, std::move(record));
    }
    device_channels.insert(info.serial, ids);
    // This device's channels only: all of them for each of hundreds of arriving
    // devices cost quadratic time.
    for (const auto& id : std::as_const(ids)) {
        on_graph_channel_toggled(id, config->graph_checked(id));
    }
    // A channel seen before may have learnt its unit only now.
    legend_soon();
}

void graph_panel::on_device_removed(const QString& serial) {
    const double now = static_cast<double>(clock_ms());
    const bool is_test = serial == test_serial && !test_serial.isEmpty();
    for (const auto& id : device_channels.value(serial)) {
        auto it = channels.find(id);
        if (it == channels.end()) {
            continue;
        }
        // The test device's points go at once, with the marks of what was drawn. For other devices
        // mark_removed() is given the time of removal. The record stays in channels in either
        // case, ready for a return.
        if (is_test) {
            graph::clear_series(it->series);
            it->series.drawn_count = 0;
            it->series.drawn_x_min = std::nan("");
        } else {
            graph::mark_removed(it->series, now, log_y, window_ms());
        }
    }
    device_channels.remove(serial);
    dirty = true;
    if (is_test) {
        update_memory_label();
    }
}

// Compares the ids of the last call with the new ones: rows gone are erased, rows kept are renamed
// and take the new unit, new rows get a record. With a and b before, b and c now, a is erased, b
// updated and c inserted.
void graph_panel::on_math_channel_defs_changed(const QList<core::math_channel_def>& defs) {
    QSet<QString> new_ids;
    for (const auto& d : defs) {
        new_ids.insert(d.id);
    }
    for (const auto& id : std::as_const(math_ids)) {
        if (new_ids.contains(id)) {
            continue;
        }
        auto it = channels.find(id);
        if (it != channels.end()) {
            // The curve goes first. The plot owns it and the record holds the pointer to it, so
            // erasing the record alone would leave the curve on the plot.
            remove_curve(*it);
            channels.erase(it);
        }
    }
    math_ids = new_ids;
    QStringList ids;
    for (const auto& d : defs) {
        ids << d.id;
        const QString def_label = core::app_config::default_label(d.id, d.name);
        const QString shown = config->has_custom_alias(d.id, d.name) ? config->alias(d.id) : def_label;
        auto it = channels.find(d.id);
        if (it != channels.end()) {
            it->default_label = def_label;
            it->name = shown;
            // A math channel's unit is a name the user gives its values: they
            // stay what they were, so there is nothing to convert.
            take_unit(d.id, *it, d.unit, {});
            if (it->graph) {
                it->graph->setName(shown);
            }
            continue;
        }
        channel_state record;
        record.default_label = def_label;
        record.name = shown;
        record.serial = math_serial;
        record.series.unit = d.unit;
        channels.insert(d.id, std::move(record));
        if (config->graph_checked(d.id)) {
            on_graph_channel_toggled(d.id, true);
        }
    }
    device_channels.insert(math_serial, ids);
    legend_soon();
    dirty = true;
}

void graph_panel::assign_default_pen(channel_state& record) {
    const auto& cycle = theme->colour_cycle;
    // The index wraps round: with 10 colours, color_index 12 takes place 2. An empty cycle gives
    // blue, which also avoids a remainder by zero.
    const QColor c = cycle.empty() ? QColor(Qt::blue) : cycle[static_cast<std::size_t>(color_index) % cycle.size()];
    record.pen = QPen(c, 1.5);
    ++color_index;
}

void graph_panel::on_graph_channel_toggled(const QString& channel_id, bool checked) {
    auto it = channels.find(channel_id);
    if (it == channels.end()) {
        it = channels.insert(channel_id, channel_state{});
    }
    channel_state& record = *it;
    // Checked alone is not enough: with the gateway not visible, control falls through to the
    // removal below, so a checked channel loses its curve.
    if (checked && config->ostrel_visible(record.gateway_serial)) {
        if (record.graph) {
            return;
        }
        const QString a = config->alias(channel_id);
        record.name = (!a.isEmpty() && a != record.default_label) ? a : record.default_label;
        // NoPen stands for a pen not chosen yet. A channel with another style keeps its pen when
        // shown again and takes no further colour from the cycle.
        if (record.pen.style() == Qt::NoPen) {
            assign_default_pen(record);
            const QColor c = config->graph_line_color(channel_id);
            if (c.isValid()) {
                record.pen.setColor(c);
            }
            const double w = config->graph_line_width(channel_id);
            if (w >= 0) {
                record.pen.setWidthF(w);
            }
            const int st = config->graph_line_style(channel_id);
            if (st >= 0) {
                record.pen.setStyle(static_cast<Qt::PenStyle>(st));
            }
        }
        add_curve(record);
        // A re-shown channel must be built even when its window is unchanged.
        record.series.invalidate_for_show();
        legend_soon();
        dirty = true;
        return;
    }
    // Only the curve is removed. The record and its samples stay, and on_sample_tick() goes on
    // feeding hidden channels, so the channel returns with its history.
    if (record.graph) {
        remove_curve(record);
        legend_soon();
        dirty = true;
    }
}

void graph_panel::on_ostrel_hidden_changed(const QString&, bool) {
    // Walks a copy of the keys, since the call can insert into channels. Both arguments are
    // unused: each channel is judged afresh, which costs little where nothing changes.
    const QStringList all = channels.keys();
    for (const auto& id : all) {
        on_graph_channel_toggled(id, config->graph_checked(id));
    }
}

void graph_panel::on_alias_changed(const QString& channel_id, const QString& alias) {
    auto it = channels.find(channel_id);
    if (it == channels.end()) {
        return;
    }
    it->name = (alias.isEmpty() || alias == it->default_label) ? it->default_label : alias;
    if (it->graph) {
        it->graph->setName(it->name);
    }
    legend_soon();
}

void graph_panel::on_channel_points_batch_added(const QList<core::channel_points>& batch) {
    const double window = window_ms();
    for (const auto& entry : batch) {
        auto it = channels.find(entry.channel_id);
        if (it == channels.end()) {
            continue;
        }
        for (const auto& p : entry.points) {
            // Only the time is tested. A value of NaN passes, since that is how a break in the
            // curve is held.
            if (std::isfinite(p.x())) {
                graph::append_to_series(it->series, p, log_y, window);
            }
        }
        auto& s = it->series;
        if (!s.linear.points.empty()) {
            // Measured back from the last point held, not from the clock: a last point at 100,000
            // ms and a window of 60,000 give a cutoff of 40,000. The positive store is trimmed at
            // the same cutoff while the log scale is on.
            const double cutoff = s.linear.points.back().x() - window;
            graph::trim_samples(s.linear, cutoff, graph::max_raw_points);
            if (log_y) {
                graph::trim_samples(s.positive, cutoff, graph::max_raw_points);
            }
        }
    }
    dirty = true;
}

// ---- sample tick ---------------------------------------------------------------

graph::unit_conversion graph_panel::device_unit_conversion() {
    // The conversion the Sources tab applies to its extremes.
    return [](double value, const QString& from, const QString& to) {
        return core::try_convert_unit_by_name(value, from, to);
    };
}

bool graph_panel::take_unit(const QString& id, channel_state& record, const QString& unit,
                            const graph::unit_conversion& convert) {
    const QString old_unit = record.series.unit;
    const auto change = graph::note_unit(record.series, unit, convert, log_y, window_ms());
    if (change == graph::unit_change::cleared) {
        if (record.graph) {
            record.graph->data()->clear();
        }
        const QString time = QLocale().toString(QTime::currentTime(), QStringLiteral("HH:mm:ss"));
        unit_note->setText(tr("%1: history cleared at %2, its unit changed from %3 to %4")
                               .arg(core::cut_quote(record.name), time, core::cut_quote(old_unit),
                                    core::cut_quote(record.series.unit)));
        unit_note->setVisible(true);
        SORVIK_LOG_INFO("graph history of {} cleared: unit '{}' does not convert to '{}'", core::log_quote(id),
                        core::log_quote(old_unit), core::log_quote(record.series.unit));
    }
    if (change != graph::unit_change::none) {
        dirty = true;
        update_memory_label();
    }
    return old_unit != record.series.unit;
}

void graph_panel::on_sample_tick() {
    QHash<QString, latest_sample> taken;
    {
        const QMutexLocker lock(&latest_mutex);
        // Taken out whole, so the lock is held briefly and the poller's callback does not wait for
        // the work below. The member is then set to an empty hash, as a moved-from one has no
        // guaranteed content.
        taken = std::move(latest_samples);
        latest_samples = {};
    }
    // Comes before the readings are placed and now_ms is read: the points already held are fitted
    // to the new clock first, and the new ones join them there.
    if (const auto step = clock_follow.look()) follow_clock_step(*step);
    graph::sample_tick_params params;
    params.now_ms = static_cast<double>(clock_ms());
    params.window_ms = window_ms();
    params.log_y = log_y;

    bool changed = false;
    bool units_changed = false;
    bool any_points = false;
    std::vector<graph::channel_series*> all;
    all.reserve(static_cast<std::size_t>(channels.size()));
    for (auto it = channels.begin(); it != channels.end(); ++it) {
        // The twin the preferences choose (stored or clicked): the raw one where
        // calibration is off. A math channel has no twin and no entry.
        QString source = it.key();
        if (!config->apply_calibration(it.key())) {
            source += core::uncalibrated_suffix();
        }
        graph::tick_reading in;
        const auto t = taken.constFind(source);
        if (t != taken.cend()) {
            if (t->has_value) {
                // The unit is settled next and the point is added only by sample_channel() below,
                // so history and new point share one unit.
                in.reading = QPointF(clock_follow.place(t->time_ms, t->taken_ns), t->value);
                // A new display unit: the history goes over to it.
                if (take_unit(it.key(), *it, t->unit,
                              math_ids.contains(it.key()) ? graph::unit_conversion{} : device_unit_conversion())) {
                    units_changed = true;
                    changed = true;
                }
            }
            in.late_before = t->late_before;
            in.late_after = t->late_after;
            in.series = t->series;
        }
        // The call stands left of ||, so it runs for each channel. The other way round, the first
        // change would short-circuit the rest and they would get no sample.
        changed = graph::sample_channel(it->series, in, params) || changed;
        any_points = any_points || !it->series.linear.points.empty();
        // These pointers stay good because nothing is inserted into or erased from channels before
        // enforce_budget() has used them.
        all.push_back(&it->series);
    }
    // One budget for all stores; the oldest raw samples give way first.
    graph::enforce_budget(all, budget);
    if (units_changed) {
        legend_soon();
    }
    // The live edge follows the clock even when this tick brought no reading, so a live view keeps
    // moving as long as some channel holds points.
    if (any_points) {
        live_edge_ms = params.now_ms;
        if (live_view) {
            dirty = true;
        }
    }

    if (changed) {
        if (live_view || auto_scale_x) {
            dirty = true;
        } else {
            // With the view standing still, a redraw is needed only if a shown channel's samples
            // overlap it. For a view of 10,000 to 20,000, samples from 15,000 to 90,000 do;
            // samples from 30,000 on do not.
            for (const auto& record : std::as_const(channels)) {
                const auto& q = record.series.linear.points;
                if (record.graph && !q.empty() && q.front().x() <= x_max && q.back().x() >= x_min) {
                    dirty = true;
                    break;
                }
            }
        }
        update_memory_label();
    }
}

void graph_panel::follow_clock_step(const common::timing::wall_clock_step& step) {
    SORVIK_LOG_INFO("graph: the system clock moved by {} ms: {}", step.by.count(),
                    step.by.count() < 0 ? "the history moves with it" : "the curves break at the step");
    for (auto& record : channels) graph::follow_clock_step(record.series, step, log_y, window_ms());
    if (step.by.count() < 0) {
        // What the view showed stays in view.
        const double by = static_cast<double>(step.by.count());
        // The step is negative here: -3,600,000 ms takes a view of 9,000,000 to 9,600,000 to one
        // of 5,400,000 to 6,000,000, its width unchanged. After a step forward, view and live edge
        // are left alone.
        live_edge_ms += by;
        set_x_range(x_min + by, x_max + by);
    }
    dirty = true;
}

}  // namespace sorvik::view::ui
