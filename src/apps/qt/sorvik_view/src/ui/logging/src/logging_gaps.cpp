// The Logging tab's news of the running run's devices that go away and come
// back: every gap has its going and its return said once, with the times each
// device went and came; the devices of one hub that go or come together are
// said in one message.
// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/common/log.hpp"
#include "logging_gaps.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <QSet>

#include <sorvik/common/string.hpp>

#include "sorvik/view/core/registry_lag.hpp"

namespace sorvik::view::ui {

namespace {

QString gap_clock_text(const QDateTime& t) { return t.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")); }

// Hundreds of devices of one hub are named by their first few. Both places
// are filled in one step: a serial is text from outside.
QString serial_list(const QStringList& serials) {
    constexpr int named = 8;
    if (serials.size() <= named) return serials.join(QStringLiteral(", "));
    return logging_panel::tr("%1 and %2 more")
        .arg(serials.mid(0, named).join(QStringLiteral(", ")), QString::number(serials.size() - named));
}

using gap_event = logging_panel::gap_event;

}  // namespace

gap_time gap_time::now() { return {QDateTime::currentDateTime(), std::chrono::steady_clock::now()}; }

QString gap_seconds(const gap_time& since, const gap_time& until) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until.steady - since.steady).count();
    return QString::number(static_cast<double>(std::max<qint64>(ms, 0)) / 1000.0, 'f', 1);
}

QString gap_span_text(const gap_time& since, const gap_time& until) {
    const qint64 length_ms =
        std::max<qint64>(0, std::chrono::duration_cast<std::chrono::milliseconds>(until.steady - since.steady).count());
    const qint64 wall_ms = since.wall.msecsTo(until.wall);
    // Clocks read a moment apart differ by a few milliseconds; a step of the
    // system clock by much more.
    constexpr qint64 tolerance_ms = 1000;
    const QString seconds = gap_seconds(since, until);
    if (wall_ms >= 0 && std::abs(wall_ms - length_ms) < tolerance_ms) {
        return logging_panel::tr("from %1 to %2 (%3 s)")
            .arg(gap_clock_text(since.wall), gap_clock_text(until.wall), seconds);
    }
    return logging_panel::tr(
               "from %1 to %2 (%3 s, by the system clock as it reads now: it read %4 at the start, "
               "and has moved since)")
        .arg(gap_clock_text(until.wall.addMSecs(-length_ms)), gap_clock_text(until.wall), seconds,
             gap_clock_text(since.wall));
}

logging_panel::run_gaps& logging_panel::run_gap_state() {
    if (!gaps) {
        gaps = std::make_unique<run_gaps>();
        gaps->timer.setSingleShot(true);
        connect(&gaps->timer, &QTimer::timeout, this, [this] { say_source_gaps(); });
    }
    return *gaps;
}

bool logging_panel::source_gaps_unsaid() const { return gaps && !gaps->unsaid.isEmpty(); }

QStringList logging_panel::run_columns_of(const QString& serial) const {
    QStringList ids;
    for (const logging_source_row& row : std::as_const(rows)) {
        if (row.serial == serial && !is_math_row(row) && runs->columns().contains(row.id)) ids.append(row.id);
    }
    return ids;
}

void logging_panel::note_source_gone(const QString& serial) {
    // While the service is away its own message speaks for its devices.
    if (!running() || service_lost_at.isValid()) return;
    run_gaps& g = run_gap_state();
    if (g.gone.contains(serial) || run_columns_of(serial).isEmpty()) return;
    gap_away gap;
    gap.since = gap_time::now();
    gap.seq = ++g.next_seq;
    for (const logging_source_row& row : std::as_const(rows)) {
        if (row.serial == serial) {
            gap.product = row.product;
            gap.gateway = row.gateway_serial;
            break;
        }
    }
    g.gone.insert(serial, gap);
    queue_gap_event({gap_event::kind::gone, serial, gap.since, gap});
}

void logging_panel::on_ostrel_removed(QString serial) {
    if (!running()) return;
    queue_gap_event({gap_event::kind::hub_lost, serial, gap_time::now(), {}});
}

// Its return ends the gap at once: a device that goes again right after is a
// new gap, whatever is still to be said of the one before.
void logging_panel::note_source_back(const core::device_info& info) {
    if (!running() || !gaps) return;
    const auto it = gaps->gone.find(info.serial);
    if (it == gaps->gone.end()) return;
    gap_event e{gap_event::kind::back, info.serial, gap_time::now(), *it};
    gaps->gone.erase(it);
    queue_gap_event(std::move(e));
}

// A hub whose link is lost withdraws its devices and itself one by one, over
// several of the poller's ticks (seconds, for hundreds of devices): what comes
// within a short quiet time of the news before is said together.
void logging_panel::queue_gap_event(gap_event e) {
    run_gaps& g = run_gap_state();
    if (g.unsaid.isEmpty()) g.first_unsaid = e.at;
    g.unsaid.append(std::move(e));
    const auto waited = std::chrono::steady_clock::now() - g.first_unsaid.steady;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(run_gaps::longest - waited);
    g.timer.start(std::clamp(left, std::chrono::milliseconds(0), run_gaps::quiet));
}

namespace {

// The news of one message: devices that went (or came) together.
struct gap_group {
    gap_event::kind what = gap_event::kind::gone;
    QString gateway;
    bool hub_lost = false;
    int number = -1;  // a gone message's number
    QList<gap_event> events;
    bool has(const QString& serial) const {
        return std::any_of(events.cbegin(), events.cend(), [&](const gap_event& e) { return e.serial == serial; });
    }
};

}  // namespace

// In the order the news came. The devices of one hub that went form one
// message until one of them goes a second time; those that come back form one
// message per message they went in, so that each names the gap it ends.
void logging_panel::say_source_gaps() {
    if (!gaps) return;
    run_gaps& g = *gaps;
    g.timer.stop();
    const QList<gap_event> news = std::exchange(g.unsaid, {});
    if (!running()) return;
    QList<gap_group> groups;
    QHash<QString, int> open;
    QSet<QString> hubs_lost_before;
    for (const gap_event& e : news) {
        if (e.what == gap_event::kind::hub_lost) {
            const auto it = open.constFind(QStringLiteral("gone|") + e.serial);
            if (it != open.constEnd()) {
                groups[*it].hub_lost = true;
            } else {
                hubs_lost_before.insert(e.serial);
            }
            continue;
        }
        const bool gone = e.what == gap_event::kind::gone;
        const QString& hub = e.gap.gateway;
        QString key;
        if (!hub.isEmpty()) {
            key = gone ? QStringLiteral("gone|") + hub
                       : QStringLiteral("back|%1|%2").arg(hub, QString::number(g.said_in.value(e.gap.seq, -1)));
        }
        auto it = key.isEmpty() ? open.end() : open.find(key);
        if (it == open.end() || groups[*it].has(e.serial)) {
            gap_group group;
            group.what = e.what;
            group.gateway = hub;
            if (gone) {
                group.number = g.next_message++;
                group.hub_lost = hubs_lost_before.remove(hub);
            }
            groups.append(group);
            if (!key.isEmpty()) it = open.insert(key, static_cast<int>(groups.size() - 1));
        }
        gap_group& group = key.isEmpty() ? groups.last() : groups[*it];
        group.events.append(e);
        if (gone) {
            g.said_in.insert(e.gap.seq, group.number);
        } else {
            g.said_in.remove(e.gap.seq);
        }
    }
    for (const gap_group& group : std::as_const(groups)) {
        if (group.what == gap_event::kind::gone) {
            say_sources_gone(group.gateway, group.events, group.hub_lost);
        } else {
            say_sources_back(group.gateway, group.events);
        }
    }
}

void logging_panel::say_sources_gone(const QString& gateway, const QList<gap_event>& news, bool hub_lost) {
    QStringList serials;
    for (const gap_event& e : news) serials.append(e.serial);
    const gap_away& first = news.constFirst().gap;
    const QString at = gap_clock_text(first.since.wall);
    QString text;
    if (hub_lost) {
        text = tr("The link to Ostrel %1 was lost at %2: its devices %3 went away with it, and their columns in %4 "
                  "have no readings until they are back.")
                   .arg(gateway, at, serial_list(serials), runs->path());
    } else if (serials.size() == 1) {
        const QString& serial = serials.constFirst();
        text =
            tr("Device %1 (%2) went away at %3: its columns in %4 (%5) have no readings until it is back.")
                .arg(serial, first.product, at, runs->path(), run_columns_of(serial).join(QStringLiteral(", ")));
    } else {
        text = tr("Devices %1 of Ostrel %2 went away at %3: their columns in %4 have no readings until they are "
                  "back.")
                   .arg(serial_list(serials), gateway, at, runs->path());
    }
    SORVIK_LOG_WARNING("logging run {}: {}", runs->number(), common::string::clip(text.toStdString()));
    append_message(text);
}

void logging_panel::say_sources_back(const QString& gateway, const QList<gap_event>& news) {
    // The group's stretch: from the first of them that went to the last that came.
    QStringList serials;
    gap_time since = news.constFirst().gap.since;
    gap_time until = news.constFirst().at;
    for (const gap_event& e : news) {
        serials.append(e.serial);
        if (e.gap.since.steady < since.steady) since = e.gap.since;
        if (e.at.steady > until.steady) until = e.at;
    }
    const QString span = gap_span_text(since, until);
    QString text;
    if (serials.size() == 1) {
        text = tr("Device %1 (%2) is back at %3: it was away %4.")
                   .arg(serials.constFirst(), news.constFirst().gap.product, gap_clock_text(until.wall), span);
    } else {
        text = tr("Devices %1 of Ostrel %2 are back at %3: they were away %4.")
                   .arg(serial_list(serials), gateway, gap_clock_text(until.wall), span);
    }
    SORVIK_LOG_INFO("logging run {}: {}", runs->number(), common::string::clip(text.toStdString()));
    append_message(text);
}

namespace {

gap_time gap_time_of(const QDateTime& at, std::int64_t steady_ns) {
    return {at.toLocalTime(), std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steady_ns))};
}

}  // namespace

// While the math worker is silent or held, its rows' columns have no values:
// said once when that begins for the run's logged rows, from their last values,
// and once when it answers again.
void logging_panel::note_math_worker_gap(const QList<QPair<QString, QPair<QDateTime, std::int64_t>>>& news,
                                         bool began) {
    if (!running()) return;
    run_gaps& g = run_gap_state();
    QStringList ids;
    gap_time since;
    gap_time until;
    for (const auto& [id, at] : news) {
        if (!runs->columns().contains(id)) continue;
        const gap_time t = gap_time_of(at.first, at.second);
        if (began) {
            if (g.math_waiting.contains(id)) continue;
            g.math_waiting.insert(id, t);
            if (ids.isEmpty() || t.steady < since.steady) since = t;
        } else {
            const auto it = g.math_waiting.constFind(id);
            if (it == g.math_waiting.constEnd()) continue;
            if (ids.isEmpty() || it->steady < since.steady) since = *it;
            if (ids.isEmpty() || t.steady > until.steady) until = t;
            g.math_waiting.erase(it);
        }
        ids.append(id);
    }
    if (ids.isEmpty()) return;
    const QString text =
        began ? tr("The math worker has not answered since %1: the columns of math channels %2 in %3 have no values "
                   "until it answers.")
                    .arg(gap_clock_text(since.wall), serial_list(ids), runs->path())
              : tr("The math worker answers again at %1: math channels %2 had no values %3.")
                    .arg(gap_clock_text(until.wall), serial_list(ids), gap_span_text(since, until));
    SORVIK_LOG_WARNING("logging run {}: {}", runs->number(), common::string::clip(text.toStdString()));
    append_message(text);
}

// Readings a device's newer ones took the place of are not in the file: the
// run says when that begins and, once the registry has kept up for a while,
// how many there were.
void logging_panel::note_registry_lag(const core::registry_lag_notice& notice) {
    if (!running()) return;
    run_gaps& g = run_gap_state();
    QString text;
    if (notice.begins) {
        g.registry_told = true;
        text = tr("The device registry fell behind its sources at %1: a device's newer readings take the place of "
                  "its readings still waiting, which are not shown, logged nor counted for Min/Max, until it has "
                  "caught up.")
                   .arg(gap_clock_text(notice.since));
    } else {
        if (!std::exchange(g.registry_told, false)) return;
        const double share =
            notice.updates > 0 ? 100.0 * static_cast<double>(notice.replaced) / static_cast<double>(notice.updates) : 0;
        text = tr("The device registry has kept up with its sources since %1: from %2 to %1, %3 of %4 device "
                  "updates (%5 %) were taken over by newer ones, and their readings are not in %6.")
                   .arg(gap_clock_text(notice.until), gap_clock_text(notice.since), QString::number(notice.replaced),
                        QString::number(notice.updates), QString::number(share, 'f', 0), runs->path());
    }
    SORVIK_LOG_WARNING("logging run {}: {}", runs->number(), common::string::clip(text.toStdString()));
    append_message(text);
}

void logging_panel::forget_source_gaps() {
    gaps.reset();
    announced_outside_run.clear();
}

}  // namespace sorvik::view::ui
