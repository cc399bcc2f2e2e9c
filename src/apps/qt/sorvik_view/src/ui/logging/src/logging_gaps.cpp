// The Logging tab's news of the running run's devices that go away and come
// back: once per gap, with its times, one message per hub for the devices of
// one event-loop turn.
// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/common/log.hpp"
#include "sorvik/view/ui/logging_panel.hpp"

#include <algorithm>
#include <utility>

#include <QMap>
#include <QStringList>
#include <QTimer>

#include <sorvik/common/string.hpp>

namespace sorvik::view::ui {

namespace {

QString gap_clock_text(const QDateTime& t) { return t.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")); }

// Hundreds of devices of one hub are named by their first few.
QString serial_list(const QStringList& serials) {
    constexpr int named = 8;
    if (serials.size() <= named) return serials.join(QStringLiteral(", "));
    return logging_panel::tr("%1 and %2 more")
        .arg(serials.mid(0, named).join(QStringLiteral(", ")))
        .arg(serials.size() - named);
}

}  // namespace

QStringList logging_panel::run_columns_of(const QString& serial) const {
    QStringList ids;
    for (const logging_source_row& row : std::as_const(rows)) {
        if (row.serial == serial && !is_math_row(row) && pending_start.columns.contains(row.id)) ids.append(row.id);
    }
    return ids;
}

void logging_panel::note_source_gone(const QString& serial) {
    // While the service is away its own message speaks for its devices.
    if (!running() || service_lost_at.isValid() || gone_sources.contains(serial)) return;
    if (run_columns_of(serial).isEmpty()) return;
    source_gap gap;
    gap.since = QDateTime::currentDateTime();
    gap.away.start();
    for (const logging_source_row& row : std::as_const(rows)) {
        if (row.serial == serial) {
            gap.product = row.product;
            gap.gateway = row.gateway_serial;
            break;
        }
    }
    gone_sources.insert(serial, gap);
    gone_unsaid.append(serial);
    say_source_gaps();
}

void logging_panel::on_ostrel_removed(QString serial) {
    if (running()) lost_hubs.insert(serial);
}

void logging_panel::note_source_back(const core::device_info& info) {
    if (!running() || !gone_sources.contains(info.serial) || back_unsaid.contains(info.serial)) return;
    back_unsaid.append(info.serial);
    say_source_gaps();
}

// The devices that go or come within a short while are said together: a hub
// whose link is lost withdraws its devices and itself one by one, over a few
// of the poller's ticks. Each keeps the time it went.
void logging_panel::say_source_gaps() {
    if (gap_note_posted) return;
    gap_note_posted = true;
    QTimer::singleShot(source_gap_window, this, [this] {
        gap_note_posted = false;
        const QStringList gone = std::exchange(gone_unsaid, {});
        const QStringList back = std::exchange(back_unsaid, {});
        const QSet<QString> hubs = std::exchange(lost_hubs, {});
        if (!running()) return;
        QMap<QString, QStringList> gone_by_hub;
        for (const QString& serial : gone) gone_by_hub[gone_sources.value(serial).gateway].append(serial);
        for (auto it = gone_by_hub.cbegin(); it != gone_by_hub.cend(); ++it) {
            if (it.key().isEmpty()) {
                for (const QString& serial : it.value()) say_sources_gone(QString(), {serial}, false);
            } else {
                say_sources_gone(it.key(), it.value(), hubs.contains(it.key()));
            }
        }
        QMap<QString, QStringList> back_by_hub;
        for (const QString& serial : back) back_by_hub[gone_sources.value(serial).gateway].append(serial);
        for (auto it = back_by_hub.cbegin(); it != back_by_hub.cend(); ++it) {
            if (it.key().isEmpty()) {
                for (const QString& serial : it.value()) say_sources_back(QString(), {serial});
            } else {
                say_sources_back(it.key(), it.value());
            }
            for (const QString& serial : it.value()) gone_sources.remove(serial);
        }
    });
}

void logging_panel::say_sources_gone(const QString& gateway, const QStringList& serials, bool hub_lost) {
    const source_gap first = gone_sources.value(serials.constFirst());
    const QString at = gap_clock_text(first.since);
    QString text;
    if (hub_lost) {
        text = tr("The link to Ostrel %1 was lost at %2: its devices %3 went away with it, and their columns in %4 "
                  "have no readings until they are back.")
                   .arg(gateway, at, serial_list(serials), pending_start.path);
    } else if (serials.size() == 1) {
        const QString& serial = serials.constFirst();
        text =
            tr("Device %1 (%2) went away at %3: its columns in %4 (%5) have no readings until it is back.")
                .arg(serial, first.product, at, pending_start.path, run_columns_of(serial).join(QStringLiteral(", ")));
    } else {
        text = tr("Devices %1 of Ostrel %2 went away at %3: their columns in %4 have no readings until they are "
                  "back.")
                   .arg(serial_list(serials), gateway, at, pending_start.path);
    }
    SORVIK_LOG_WARNING("logging run {}: {}", run_serial, common::string::clip(text.toStdString()));
    append_message(text);
}

void logging_panel::say_sources_back(const QString& gateway, const QStringList& serials) {
    // The gap of a group runs from the first of them that went.
    source_gap first = gone_sources.value(serials.constFirst());
    for (const QString& serial : serials) {
        const source_gap& gap = gone_sources[serial];
        if (gap.since < first.since) first = gap;
    }
    const QDateTime back = QDateTime::currentDateTime();
    const QString seconds = QString::number(static_cast<double>(first.away.elapsed()) / 1000.0, 'f', 1);
    QString text;
    if (serials.size() == 1) {
        text =
            tr("Device %1 (%2) is back at %3: it was away from %4 to %3 (%5 s).")
                .arg(serials.constFirst(), first.product, gap_clock_text(back), gap_clock_text(first.since), seconds);
    } else {
        text = tr("Devices %1 of Ostrel %2 are back at %3: they were away from %4 to %3 (%5 s).")
                   .arg(serial_list(serials), gateway, gap_clock_text(back), gap_clock_text(first.since), seconds);
    }
    SORVIK_LOG_INFO("logging run {}: {}", run_serial, common::string::clip(text.toStdString()));
    append_message(text);
}

void logging_panel::forget_source_gaps() {
    gone_sources.clear();
    gone_unsaid.clear();
    back_unsaid.clear();
    lost_hubs.clear();
    announced_outside_run.clear();
}

}  // namespace sorvik::view::ui
