// The source list of the Logging tab and the forwarding of live readings to
// the log worker.
// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/common/log.hpp"
#include "sorvik/view/ui/logging_panel.hpp"
#include "logging_gaps.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <QCheckBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QIcon>
#include <QStringList>
#include <QLabel>
#include <QTime>
#include <QVBoxLayout>

#include <sorvik/common/string.hpp>

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/ui/fitted_label.hpp"
#include "sorvik/view/ui/fonts.hpp"
#include "sorvik/view/ui/id_cut.hpp"
#include "sorvik/view/ui/log_worker.hpp"
#include "sorvik/view/ui/value_text.hpp"

namespace sorvik::view::ui {

namespace {

const QString math_serial = QStringLiteral("__math__");
const QString uncalibrated = QStringLiteral("_nc");
const char* const channel_id_property = "_channelId";

QString without_twin_suffix(const QString& id) {
    return id.endsWith(uncalibrated) ? id.chopped(uncalibrated.size()) : id;
}

}  // namespace

bool logging_panel::is_math_row(const logging_source_row& row) {
    return row.serial == math_serial && row.product.isEmpty();
}

void logging_panel::connect_poller(const core::poller_handle& handle) {
    handle.connect_device_added(this, [this](const core::device_info& info) { on_device_added(info); });
    handle.connect_device_removed(this, [this](const QString& serial) { on_device_removed(serial); });
    handle.connect_ostrel_device_removed(this, [this](const QString& serial) { on_ostrel_removed(serial); });
    handle.connect_registry_lag_noted(this,
                                      [this](const core::registry_lag_notice& notice) { note_registry_lag(notice); });
    // One tick's readings of every device reach the log worker in one call.
    handle.connect_channels_batch(
        this, [this](const core::channel_update_batch& batch) { forward_channels(batch); }, Qt::DirectConnection);
    handle.connect_channels_updated(
        this, [this](const QString&, const QList<core::channel_snapshot>& snap) { refresh_units(snap); },
        Qt::QueuedConnection);
    handle.connect_server_disconnected(
        this, [this] { on_service_lost(); }, Qt::QueuedConnection);
    handle.connect_server_connected(
        this, [this](const QJsonObject&, const QJsonObject&, const QJsonObject&) { on_service_back(); },
        Qt::QueuedConnection);
    handle.connect_calibration_points_updated(
        this, [this](const QString& serial, const QString& key, const QList<QPointF>& points, const QString& unit) {
            on_calibration_points(serial, key, points, unit);
        });
}

namespace {
QString clock_text(const QDateTime& t) { return t.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")); }

// The warning of a row whose device went away.
QString gone_tooltip(const QDateTime& since) {
    return plain_tooltip(logging_panel::tr("Not connected: the device went away at %1; its column has no readings "
                                           "until it is back.")
                             .arg(since.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))));
}
}  // namespace

// The service's channels leave the log while it is away (their cells are
// empty, or as "On missing data" says): each run gives the times of its own
// gaps, one under way at its start included; between runs nothing is said.
void logging_panel::on_service_lost() {
    if (service_lost_at.isValid()) {
        return;
    }
    service_lost_at = QDateTime::currentDateTime();
    service_lost_for.start();
    if (!running() || starting()) {
        // A run whose file is still opening says it once it has started.
        return;
    }
    service_gap_told = true;
    SORVIK_LOG_WARNING("logging run {}: the sensor service went away", runs->number());
    append_message(tr("The sensor service went away at %1: the log has no readings of its channels until it is "
                      "back.")
                       .arg(clock_text(service_lost_at)));
}

void logging_panel::note_service_gap_at_start() {
    service_gap_told = service_lost_at.isValid();
    if (!service_gap_told) {
        return;
    }
    SORVIK_LOG_WARNING("logging run {}: started while the sensor service is away", runs->number());
    append_message(tr("The sensor service has been away since %1: the log has no readings of its channels until "
                      "it is back.")
                       .arg(clock_text(service_lost_at)));
}

void logging_panel::on_service_back() {
    if (!service_lost_at.isValid()) {
        return;
    }
    const gap_time back = gap_time::now();
    // The steady clock's length: the system clock may have stepped meanwhile.
    const qint64 away_ms = service_lost_for.elapsed();
    const gap_time lost{std::exchange(service_lost_at, QDateTime()), back.steady - std::chrono::milliseconds(away_ms)};
    if (!running() || !std::exchange(service_gap_told, false)) {
        return;
    }
    SORVIK_LOG_INFO("logging run {}: the sensor service is back after {} ms", runs->number(), away_ms);
    append_message(
        tr("The sensor service is back at %1: it was away %2.").arg(clock_text(back.wall), gap_span_text(lost, back)));
}

// Runs on the poller's thread: only the ticked ids are read, under the lock.
// The devices with a logged channel go to the worker in one call per tick.
void logging_panel::forward_channels(const core::channel_update_batch& batch) {
    core::channel_update_batch logged;
    {
        std::shared_lock lock(logged_ids_lock);
        if (logged_ids.isEmpty()) {
            return;
        }
        for (const core::channel_update& update : batch) {
            for (const core::channel_snapshot& s : update.snapshots) {
                if (logged_ids.contains(without_twin_suffix(s.channel_id))) {
                    logged.append(update);
                    break;
                }
            }
        }
    }
    if (logged.isEmpty()) {
        return;
    }
    std::size_t readings = 0;
    for (const core::channel_update& update : std::as_const(logged)) {
        readings += static_cast<std::size_t>(update.snapshots.size());
        for (const QList<core::channel_snapshot>& one : update.earlier)
            readings += static_cast<std::size_t>(one.size());
    }
    const std::size_t waiting = to_log->waiting.fetch_add(readings) + readings;
    for (std::size_t most = to_log->most.load();
         waiting > most && !to_log->most.compare_exchange_weak(most, waiting);) {}
    // A device faster than the poller's tick has readings before its newest:
    // each one counts in the log, in time order.
    QMetaObject::invokeMethod(worker, [w = worker, logged = std::move(logged), readings, queue = to_log] {
        for (const core::channel_update& update : logged) {
            for (const QList<core::channel_snapshot>& one : update.earlier) w->on_channels_updated(update.serial, one);
            w->on_channels_updated(update.serial, update.snapshots);
        }
        queue->waiting.fetch_sub(readings);
    });
}

std::size_t logging_panel::most_readings_waiting_for_the_log() const { return to_log->most.load(); }

void logging_panel::refresh_units(const QList<core::channel_snapshot>& snap) {
    for (const core::channel_snapshot& s : snap) {
        // The calibrated twin speaks for the row; an error decides nothing, but a
        // reading out of range is current and names the unit chosen for it.
        const bool out_of_range = s.unconverted && !s.stale;
        if (!(s.valid || s.stale || out_of_range) || s.channel_id.endsWith(uncalibrated)) {
            continue;
        }
        auto it = rows.find(s.channel_id);
        if (it == rows.end()) {
            continue;
        }
        set_row_current(*it, s.valid || out_of_range, s.timestamp);
        if ((s.valid || out_of_range) && !s.unit.isEmpty()) {
            it->unit = s.unit;
        }
    }
}

namespace {

std::chrono::system_clock::time_point system_time_of(const QDateTime& t) {
    if (!t.isValid()) {
        return std::chrono::system_clock::now();
    }
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(t.toMSecsSinceEpoch()));
}

struct math_change {
    QString id;
    std::chrono::system_clock::time_point time;
    bool current;
};

}  // namespace

// Runs on the math processor's thread. A math channel without a value (an input
// not current or missing, an error) is not current: the log does not wait for
// it until its next value. The log worker is told on each change, in order with
// the values; the row shows it once this thread gets to it.
void logging_panel::on_math_channels_updated(QList<core::channel_snapshot> snap) {
    QList<math_change> changes;
    // Rows whose worker stopped answering, or answers again: id, time, steady time.
    QList<QPair<QString, QPair<QDateTime, std::int64_t>>> waits, answers;
    {
        const std::lock_guard lock(math_state_lock);
        for (const core::channel_snapshot& s : snap) {
            auto it = math_states.find(s.channel_id);
            // Unknown ones count as current, as the logger takes them.
            const bool was_current = it == math_states.end() || it->current;
            if (it == math_states.end()) {
                it = math_states.insert(s.channel_id, math_row_state{});
            }
            // A last value shown while the worker does not answer is none.
            const bool current = s.valid && !s.stale;
            it->current = current;
            it->error = current ? QString() : s.error;
            if (current != was_current) {
                changes.append(math_change{s.channel_id, system_time_of(s.timestamp), current});
            }
            if (s.stale && !it->waiting && it->valued_at.isValid()) {
                it->waiting = true;
                waits.append({s.channel_id, {it->valued_at, it->valued_ns}});
            } else if (current && !s.repeat) {
                if (std::exchange(it->waiting, false)) answers.append({s.channel_id, {s.timestamp, s.taken_ns}});
                it->valued_at = s.timestamp;
                it->valued_ns = s.taken_ns;
            }
        }
    }
    if (!waits.isEmpty() || !answers.isEmpty()) {
        QMetaObject::invokeMethod(
            this,
            [this, waits, answers] {
                if (!waits.isEmpty()) note_math_worker_gap(waits, true);
                if (!answers.isEmpty()) note_math_worker_gap(answers, false);
            },
            Qt::QueuedConnection);
    }
    if (!changes.isEmpty()) {
        QMetaObject::invokeMethod(worker, [w = worker, changes] {
            for (const math_change& c : changes) w->set_math_current(c.id, c.time, c.current);
        });
        QMetaObject::invokeMethod(
            this,
            [this, changes] {
                for (const math_change& c : changes) show_math_row_current(c.id);
            },
            Qt::QueuedConnection);
    }
    // A math row whose input changed its unit: its column changes meaning.
    QList<core::channel_snapshot> meaning_changes;
    for (const core::channel_snapshot& s : snap) {
        if (!s.series_note.isEmpty()) {
            meaning_changes.append(s);
        }
    }
    if (!meaning_changes.isEmpty()) {
        QMetaObject::invokeMethod(
            this,
            [this, meaning_changes] {
                for (const auto& s : meaning_changes)
                    note_math_meaning_change(s.channel_id, s.series_note, s.timestamp);
            },
            Qt::QueuedConnection);
    }
    bool forward = false;
    {
        std::shared_lock lock(logged_ids_lock);
        if (!logged_ids.isEmpty()) {
            for (const core::channel_snapshot& s : snap) {
                if (logged_ids.contains(s.channel_id)) {
                    forward = true;
                    break;
                }
            }
        }
    }
    if (forward) {
        QMetaObject::invokeMethod(worker, [w = worker, snap] { w->on_channels_updated(QString(), snap); });
    }
}

// The row of a channel that stopped reporting is marked, and the log is told not
// to wait for it, so that its lines keep their pace with that cell empty.
void logging_panel::set_row_current(logging_source_row& row, bool current, const QDateTime& reading_time) {
    if (row.stale != current) {
        return;
    }
    row.stale = !current;
    row.warning_icon->setVisible(row.stale || !row.connected);
    row.warning_icon->setToolTip(row.stale ? stale_value_tooltip(reading_time) : QString());
    if (row.connected) {
        post_connection(row.id, std::chrono::system_clock::now(), current);
    }
}

void logging_panel::show_math_row_current(const QString& id) {
    auto row = rows.find(id);
    if (row == rows.end() || !is_math_row(*row)) {
        return;
    }
    math_row_state state;
    {
        const std::lock_guard lock(math_state_lock);
        state = math_states.value(id);
    }
    row->stale = !state.current;
    row->warning_icon->setVisible(row->stale);
    const QString why = state.error.isEmpty() ? tr("no value") : state.error;
    row->warning_icon->setToolTip(row->stale ? plain_tooltip(tr("Not current: %1").arg(why)) : QString());
}

void logging_panel::post_connection(const QString& id, std::chrono::system_clock::time_point t, bool connected) {
    QMetaObject::invokeMethod(worker, [w = worker, id, t, connected] { w->on_connection_changed(id, t, connected); });
}

void logging_panel::build_row(logging_source_row& row) {
    row.row_widget = new QWidget(sources_container);
    auto* outer = new QVBoxLayout(row.row_widget);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* inner = new QWidget(row.row_widget);
    auto* line = new QHBoxLayout(inner);
    line->setContentsMargins(0, 0, 0, 0);
    row.check_box = new QCheckBox(inner);
    row.check_box->setAccessibleName(tr("%1 Log").arg(row.id));
    row.check_box->setChecked(config->source_checked(row.id));
    row.warning_icon = new QLabel(inner);
    // Drawn once: reading the picture again for each of hundreds of arriving rows showed.
    if (warning_pixmap.isNull()) {
        warning_pixmap = QIcon(QStringLiteral(":/assets/svg/icon_orange_warning.svg")).pixmap(16, 16);
    }
    row.warning_icon->setPixmap(warning_pixmap);
    row.warning_icon->hide();
    // In front of the text, so that no width of the list cuts it off.
    row.run_mark = new QLabel(tr("(not in this run)"), inner);
    QFont italic = row.run_mark->font();
    italic.setItalic(true);
    row.run_mark->setFont(italic);
    row.run_mark->hide();
    row.text_label = new fitted_label(inner);
    row.text_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row.text_label->setFont(QFont(mono_font_family));
    line->addWidget(row.check_box);
    line->addWidget(row.warning_icon);
    line->addWidget(row.run_mark);
    line->addWidget(row.text_label);
    line->addStretch();
    outer->addWidget(inner);
    row.row_widget->setProperty(channel_id_property, row.id);
    row.check_box->setProperty(channel_id_property, row.id);
    const QString id = row.id;
    connect(row.check_box, &QCheckBox::toggled, this, [this, id](bool state) {
        config->set_source_checked(id, state);
        set_logged(id, state);
    });
    // A tick restored from the preferences counts as a click would: readings of
    // the row are forwarded, and held while a run's file opens, from now on.
    if (row.check_box->isChecked()) {
        set_logged(id, true);
    }
    // A row that comes during a run is fixed until its end, as the others are.
    row.row_widget->setEnabled(!running());
}

void logging_panel::on_device_added(core::device_info info) {
    const auto t = std::chrono::system_clock::now();
    for (const core::channel_info& c : info.channels) {
        auto it = rows.find(c.id);
        if (it != rows.end()) {
            if (it->serial != info.serial || it->product != info.product) {
                // The list stays in key order: a row that comes back under
                // another serial or product moves to its new place.
                take_source_row(*it);
                it->serial = info.serial;
                it->product = info.product;
                insert_source_row(*it);
            }
            it->channel_key = c.key;
            it->label = c.label;
            it->description = c.description;
            it->unit = c.unit;
            it->gateway_serial = info.gateway_serial;
            it->connected = true;
            it->stale = false;
            it->warning_icon->hide();
            it->warning_icon->setToolTip(QString());
        } else {
            logging_source_row row;
            row.id = c.id;
            row.serial = info.serial;
            row.product = info.product;
            row.channel_key = c.key;
            row.label = c.label;
            row.description = c.description;
            row.unit = c.unit;
            row.gateway_serial = info.gateway_serial;
            row.connected = true;
            build_row(row);
            insert_source_row(row);
            rows.insert(row.id, row);
        }
        post_connection(c.id, t, true);
    }
    // Only this device's rows are shown or hidden and labelled, unless a longer id
    // widens the padding of every label: all rows again for each device made
    // hundreds of arriving devices cost quadratic time.
    // An id longer than the labels' id width is cut, and may then read like others cut
    // before it: all rows again too, for such rare ids.
    int width = label_id_width;
    bool cut = false;
    for (const core::channel_info& c : info.channels) {
        width = std::max(width, std::min(static_cast<int>(c.id.size()), ui::max_id_chars_beside_text));
        cut = cut || c.id.size() > ui::max_id_chars_beside_text;
    }
    const bool all = cut || width != label_id_width;
    for (const core::channel_info& c : info.channels) {
        const logging_source_row& row = *rows.constFind(c.id);
        row.row_widget->setVisible(config->ostrel_visible(row.gateway_serial));
        if (!all) write_source_label(row, width);
    }
    if (all) refresh_source_labels();
    update_math_separator();
    if (running()) {
        note_device_outside_run(info);
        note_source_back(info);
    }
}

bool logging_panel::outside_run(const logging_source_row& row) const {
    return running() && row.check_box->isChecked() && !runs->columns().contains(row.id);
}

// A run's columns are fixed at its start: a device that comes later is not in
// its file, whatever its ticks say. The row shows it, and the tab says it once.
void logging_panel::note_device_outside_run(const core::device_info& info) {
    QStringList ticked;
    for (const core::channel_info& c : info.channels) {
        const auto it = rows.constFind(c.id);
        if (it != rows.constEnd() && outside_run(*it)) {
            ticked.append(c.id);
        }
    }
    // Unticked rows look as they do in any run: nothing to say of them. A
    // device that comes again (after a gap of the service) was said already.
    if (ticked.isEmpty() || announced_outside_run.contains(info.serial)) {
        return;
    }
    announced_outside_run.insert(info.serial);
    const QString at = QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz"));
    const QString text = tr("Device %1 (%2) came at %3, after this run started: this run does not log its ticked "
                            "channels (%4), as its columns were fixed at Start; the next run logs them.")
                             .arg(info.serial, info.product, at, ticked.join(QStringLiteral(", ")));
    SORVIK_LOG_INFO("logging run {}: {}", runs->number(), common::string::clip(text.toStdString()));
    append_message(text);
}

void logging_panel::on_device_removed(QString serial) {
    const auto t = std::chrono::system_clock::now();
    for (logging_source_row& row : rows) {
        if (row.serial != serial) {
            continue;
        }
        row.connected = false;
        row.stale = false;
        row.warning_icon->show();
        row.warning_icon->setToolTip(gone_tooltip(QDateTime::currentDateTime()));
        post_connection(row.id, t, false);
    }
    note_source_gone(serial);
}

void logging_panel::on_math_channel_defs_changed(QList<core::math_channel_def> defs) {
    QSet<QString> ids;
    for (const core::math_channel_def& d : defs) {
        ids.insert(d.id);
    }
    for (auto it = rows.begin(); it != rows.end();) {
        if (is_math_row(*it) && !ids.contains(it.key())) {
            if (running() && runs->columns().contains(it.key())) {
                note_math_column_change(*it, true);
                // Nothing more comes for it: the lines do not wait for it.
                post_connection(it.key(), std::chrono::system_clock::now(), false);
            }
            set_logged(it.key(), false);
            take_source_row(*it);
            it->row_widget->hide();
            it->row_widget->deleteLater();
            it = rows.erase(it);
        } else {
            ++it;
        }
    }
    for (const core::math_channel_def& d : defs) {
        auto it = rows.find(d.id);
        if (it != rows.end()) {
            const bool changed = it->expression != d.expression;
            it->channel_key = d.name;
            it->label = d.name;
            it->unit = d.unit;
            it->expression = d.expression;
            if (changed && running() && runs->columns().contains(d.id)) {
                note_math_column_change(*it, false);
            }
            continue;
        }
        logging_source_row row;
        row.id = d.id;
        row.serial = math_serial;
        row.channel_key = d.name;
        row.label = d.name;
        row.unit = d.unit;
        row.expression = d.expression;
        row.connected = true;
        build_row(row);
        insert_source_row(row);
        rows.insert(row.id, row);
        show_math_row_current(row.id);
    }
    refresh_source_labels();
    update_math_separator();
}

namespace {

// An expression as one line of a message, not too long to read.
QString expression_in_message(const QString& expression) {
    constexpr int most = 120;
    return cut_end(expression.simplified(), most);
}

}  // namespace

// A logged math row keeps its column under the header written at start, so a
// change of what it computes, or its removal, is said where the run is watched.
void logging_panel::note_math_column_change(const logging_source_row& row, bool deleted) {
    const QString at = QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz"));
    QString text;
    if (deleted) {
        text = tr("Math channel %1 (%2) was deleted at %3: its column in %4 holds no more values from then on.")
                   .arg(row.id, row.label, at, runs->path());
    } else {
        text = tr("Math channel %1 (%2) changed at %3: from then on its column in %4 holds %5 under the same "
                  "header.")
                   .arg(row.id, row.label, at, runs->path(),
                        row.expression.trimmed().isEmpty()
                            ? tr("no values (no expression)")
                            : QStringLiteral("\"%1\"").arg(expression_in_message(row.expression)));
    }
    SORVIK_LOG_INFO("logging run {}: {}", runs->number(), common::string::clip(text.toStdString()));
    append_message(text);
}

void logging_panel::note_math_meaning_change(const QString& id, const QString& why, const QDateTime& at) {
    const auto it = rows.constFind(id);
    if (it == rows.constEnd() || !running() || !runs->columns().contains(id)) {
        return;
    }
    const QDateTime when = at.isValid() ? at : QDateTime::currentDateTimeUtc();
    const QString time = when.toLocalTime().time().toString(QStringLiteral("hh:mm:ss.zzz"));
    const QString text = tr("Math channel %1 (%2) changed meaning at %3, as %4: from then on its column in %5 holds "
                            "values computed from the new unit under the same header.")
                             .arg(id, it->label, time, why, runs->path());
    SORVIK_LOG_INFO("logging run {}: {}", runs->number(), common::string::clip(text.toStdString()));
    append_message(text);
}

void logging_panel::note_column_meaning_change(const logging_source_row& row, const QString& why, const QString& holds,
                                               const QDateTime& when) {
    const QString at =
        (when.isValid() ? when.toLocalTime().time() : QTime::currentTime()).toString(QStringLiteral("hh:mm:ss.zzz"));
    const QString name = row.description.isEmpty() ? row.label : row.description;
    const QString text = tr("Channel %1 (%2) changed meaning at %3, as %4: from then on its column in %5 holds %6 "
                            "under the same header.")
                             .arg(row.id, name, at, why, runs->path(), holds);
    SORVIK_LOG_INFO("logging run {}: {}", runs->number(), common::string::clip(text.toStdString()));
    append_message(text);
}

// The log follows the calibration choice at once, as every view does: the
// column's change of meaning is said with its time.
void logging_panel::on_apply_calibration_changed(QString channel_id, bool apply) {
    const auto it = rows.constFind(channel_id);
    if (it == rows.constEnd() || is_math_row(*it) || !running() || !runs->columns().contains(channel_id)) {
        return;
    }
    if (apply) {
        note_column_meaning_change(*it, tr("its calibration was switched on"), tr("its calibrated values"));
    } else {
        note_column_meaning_change(*it, tr("its calibration was switched off"), tr("its uncalibrated (sensed) values"));
    }
}

void logging_panel::note_unit_change(const QString& id, const QString& unit, const QString& declared,
                                     const QDateTime& at) {
    const auto it = rows.constFind(id);
    if (it == rows.constEnd() || !running() || !runs->columns().contains(id)) {
        return;
    }
    if (unit == declared) {
        note_column_meaning_change(*it, tr("its readings came in %1 again").arg(declared),
                                   tr("values in %1").arg(declared), at);
    } else {
        note_column_meaning_change(*it, tr("its readings came in %1, which does not convert to %2").arg(unit, declared),
                                   tr("values in %1").arg(unit), at);
    }
}

void logging_panel::on_ref_slp_changed(double kpa) {
    if (!running()) {
        return;
    }
    for (const logging_source_row& row : std::as_const(rows)) {
        if (is_math_row(row) || row.channel_key != QLatin1String("altitude") ||
            !runs->columns().contains(row.id)) {
            continue;
        }
        note_column_meaning_change(row, tr("the reference sea-level pressure became %1 kPa").arg(kpa, 0, 'f', 3),
                                   tr("altitudes to that reference"));
    }
}

void logging_panel::on_calibration_points(QString serial, QString channel_key, QList<QPointF> points, QString unit) {
    const QString key = serial + QLatin1Char('/') + channel_key;
    auto known = known_calibrations.find(key);
    if (known == known_calibrations.end()) {
        // The first report comes with the device: nothing changed.
        known_calibrations.insert(key, {points, unit});
        return;
    }
    if (known->first == points && known->second == unit) {
        return;
    }
    *known = {points, unit};
    if (!running()) {
        return;
    }
    QStringList inputs;
    for (const logging_source_row& row : std::as_const(rows)) {
        if (row.serial != serial || row.channel_key != channel_key || is_math_row(row)) {
            continue;
        }
        inputs.append(row.id);
        if (!runs->columns().contains(row.id) || !config->apply_calibration(row.id)) {
            continue;
        }
        note_column_meaning_change(
            row, tr("the device's calibration points changed"),
            points.isEmpty() ? tr("values without user calibration") : tr("values calibrated with the new points"));
    }
    // A math channel takes the calibrated value of an input it names without "_nc".
    for (const logging_source_row& row : std::as_const(rows)) {
        if (!is_math_row(row) || !runs->columns().contains(row.id)) {
            continue;
        }
        for (const QString& input : std::as_const(inputs)) {
            if (row.expression.contains(QLatin1Char('[') + input + QLatin1Char(']'))) {
                note_column_meaning_change(row, tr("the calibration points of its input %1 changed").arg(input),
                                           tr("values computed from the new calibration"));
                break;
            }
        }
    }
}

void logging_panel::select_all(bool ticked) {
    if (running()) {
        return;
    }
    // Copy the pointers first: each tick change runs the tick handler.
    QList<QCheckBox*> boxes;
    for (const logging_source_row& row : std::as_const(rows)) {
        boxes << row.check_box;
    }
    for (QCheckBox* b : boxes) {
        b->setChecked(ticked);
    }
}

// The one way into the logged set, whichever way the tick came. One id at a
// time: rebuilding the set from every row for each of hundreds of arriving rows
// cost quadratic time.
void logging_panel::set_logged(const QString& id, bool logged) {
    {
        std::unique_lock lock(logged_ids_lock);
        if (logged) {
            logged_ids.insert(id);
        } else {
            logged_ids.remove(id);
        }
    }
    QMetaObject::invokeMethod(worker, [w = worker, id, logged] { w->set_checked(id, logged); });
}

void logging_panel::on_alias_changed(QString channel_id, QString) {
    if (rows.contains(channel_id)) {
        refresh_source_labels();
    }
}

void logging_panel::on_ostrel_hidden_changed(QString, bool) { apply_ostrel_visibility(); }

void logging_panel::apply_ostrel_visibility() {
    for (const logging_source_row& row : std::as_const(rows)) {
        row.row_widget->setVisible(config->ostrel_visible(row.gateway_serial));
    }
}

QString logging_panel::source_label_text(const logging_source_row& row, int width) const {
    const QString description = is_math_row(row) ? row.channel_key : row.description;
    const QString alias = config->has_custom_alias(row.id, description) ? config->alias(row.id) : QString();
    // Ids are cut as every view cuts them, so that the description keeps its room.
    const QString id = width > 0 ? ui::cut_id(row.id, width, label_id_places.value(row.id, -1)) : row.id;
    QString text = core::app_config::padded_label(id, description, width, QStringLiteral("  --  "));
    if (!alias.isEmpty()) {
        text += QStringLiteral(": ") + alias;
    }
    return text;
}

void logging_panel::refresh_source_labels() {
    int width = 0;
    QStringList ids;
    for (const logging_source_row& row : std::as_const(rows)) {
        width = std::max(width, static_cast<int>(row.id.size()));
        if (row.id.size() > ui::max_id_chars_beside_text) ids.append(row.id);
    }
    label_id_width = std::min(width, ui::max_id_chars_beside_text);
    label_id_places = ui::distinct_places(ids, label_id_width);
    for (const logging_source_row& row : std::as_const(rows)) {
        write_source_label(row, label_id_width);
    }
}

void logging_panel::write_source_label(const logging_source_row& row, int width) {
    ++label_writes;
    // The row fits the list's width, its id never cut by that: what is cut, and
    // a cut id, are whole in the tooltip and for a screen reader.
    const bool id_cut = row.id.size() > width;
    row.text_label->set_texts(source_label_text(row, width), std::min<qsizetype>(row.id.size(), width),
                              id_cut ? source_label_text(row, 0) : QString());
    const bool outside = outside_run(row);
    // Written again once the run ends.
    rows_outside_run = rows_outside_run || outside;
    if (row.run_mark->isVisibleTo(row.row_widget) != outside) {
        row.run_mark->setVisible(outside);
    }
    row.check_box->setToolTip(
        outside ? tr("This run does not log %1: it came after Start. Its tick counts from the next run.").arg(row.id)
                : QString());
}

const logging_source_row* logging_panel::source_row_at(int layout_index) const {
    ++row_lookups;
    QWidget* w = sources_layout->itemAt(layout_index)->widget();
    if (w == nullptr) {
        return nullptr;
    }
    const QVariant v = w->property(channel_id_property);
    if (!v.isValid()) {
        return nullptr;
    }
    auto it = rows.constFind(v.toString());
    return it == rows.constEnd() ? nullptr : &*it;
}

int logging_panel::source_insert_index(const QString& serial, const QString& product, const QString& id) const {
    return source_key_bound(serial, product, id, false);
}

// A binary search: hundreds of devices arriving at once made a walk over every
// row per arrival cost quadratic time.
int logging_panel::source_key_bound(const QString& serial, const QString& product, const QString& id,
                                    bool or_equal) const {
    auto at_or_after = [&](const logging_source_row& r) {
        int c = QString::compare(r.serial, serial, Qt::CaseSensitive);
        if (c == 0) {
            c = QString::compare(r.product, product, Qt::CaseSensitive);
        }
        if (c == 0) {
            c = QString::compare(r.id, id, Qt::CaseSensitive);
        }
        return or_equal ? c >= 0 : c > 0;
    };
    const int count = sources_layout->count();
    int low = 0;
    int high = count;
    while (low < high) {
        const int mid = low + (high - low) / 2;
        const logging_source_row* row = source_row_at(mid);
        // The one item that is no row is the math separator, in front of the
        // first math row: the row after it decides, which keeps the order.
        if (row == nullptr && mid + 1 < count) {
            row = source_row_at(mid + 1);
        }
        if (row == nullptr || at_or_after(*row)) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    return low;
}

void logging_panel::insert_source_row(const logging_source_row& row) {
    sources_layout->insertWidget(source_insert_index(row.serial, row.product, row.id), row.row_widget);
    if (is_math_row(row)) {
        ++math_row_count;
    }
}

void logging_panel::take_source_row(const logging_source_row& row) {
    sources_layout->removeWidget(row.row_widget);
    if (is_math_row(row)) {
        --math_row_count;
    }
}

// The separator stands in front of the first math row when there are both
// device and math rows. It moves only when that row or that mix changes.
void logging_panel::update_math_separator() {
    const bool wanted = math_row_count > 0 && math_row_count < rows.size();
    if (!wanted) {
        if (separator_placed) {
            sources_layout->removeWidget(math_separator);
            separator_placed = false;
        }
        math_separator->hide();
        return;
    }
    int first_math = source_key_bound(math_serial, QString(), QString(), true);
    if (separator_placed) {
        if (sources_layout->itemAt(first_math)->widget() == math_separator) {
            return;
        }
        sources_layout->removeWidget(math_separator);
        first_math = source_key_bound(math_serial, QString(), QString(), true);
    }
    sources_layout->insertWidget(first_math, math_separator);
    separator_placed = true;
    math_separator->show();
}

}  // namespace sorvik::view::ui
