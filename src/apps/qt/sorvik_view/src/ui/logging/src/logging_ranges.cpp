// What the Logging tab says of a logged column's meaning as its readings come: a
// unit that does not convert to the column's, and readings out of range in it.
// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/common/log.hpp"
#include "sorvik/view/ui/logging_panel.hpp"

#include <mutex>

#include <QDateTime>
#include <QTime>

#include <sorvik/common/string.hpp>

#include "sorvik/view/ui/log_worker.hpp"

namespace sorvik::view::ui {

namespace {

// Drops anything finer than a millisecond, the smallest step clock_text prints.
QDateTime utc_of(std::chrono::system_clock::time_point at) {
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count(), Qt::UTC);
}

// Shows local time without a date: 3723004 ms after the epoch reads 01:02:03.004 where local time
// equals UTC.
QString clock_text(const QDateTime& at) { return at.toLocalTime().time().toString(QStringLiteral("hh:mm:ss.zzz")); }

}  // namespace

void logging_panel::watch_column_meanings() {
    // The handler captures start_replies instead of this, so it reaches the panel only through a
    // pointer it can test for null. The queued call copies its values and runs note_unit_change
    // later, in the panel's thread, whichever thread reported the change.
    worker->set_unit_change_handler([target = start_replies](const QString& id, const QString& unit,
                                                             const QString& declared,
                                                             std::chrono::system_clock::time_point at) {
        const QDateTime when = utc_of(at);
        // Held across both the null test and the posting, so code that clears the pointer under
        // this lock cannot do so between them.
        const std::lock_guard lock(target->lock);
        if (target->panel != nullptr) {
            QMetaObject::invokeMethod(
                target->panel,
                [p = target->panel, id, unit, declared, when] { p->note_unit_change(id, unit, declared, when); },
                Qt::QueuedConnection);
        }
    });
    // Takes the same route as the unit handler: times are converted before the lock, and the call
    // is queued with the panel as context, so Qt drops it if the panel is destroyed first.
    worker->set_range_handler([target = start_replies](const QString& id, const QString& unit, bool began,
                                                       std::chrono::system_clock::time_point began_at,
                                                       std::chrono::system_clock::time_point ended_at) {
        const QDateTime from = utc_of(began_at);
        const QDateTime to = utc_of(ended_at);
        const std::lock_guard lock(target->lock);
        if (target->panel != nullptr) {
            QMetaObject::invokeMethod(
                target->panel,
                [p = target->panel, id, unit, began, from, to] { p->note_range_episode(id, unit, began, from, to); },
                Qt::QueuedConnection);
        }
    });
}

void logging_panel::note_range_episode(const QString& id, const QString& unit, bool began, const QDateTime& began_at,
                                       const QDateTime& ended_at) {
    const auto it = rows.constFind(id);
    // The call was queued, so by now the run may have stopped or the row may be gone; such late
    // news is dropped.
    if (it == rows.constEnd() || !running() || !runs->columns().contains(id)) return;
    const QString name = it->description.isEmpty() ? it->label : it->description;
    // At the start of an episode only began_at is used; ended_at matters once readings convert
    // again, when the text gives both times.
    const QString text =
        began ? tr("Channel %1 (%2) has readings out of range in %3 from %4: %3 cannot express them, so its column in "
                   "%5 holds them as missing data (as the missing-data choice says) until they convert again.")
                    .arg(id, name, unit, clock_text(began_at), runs->path())
              : tr("Channel %1 (%2) has readings in %3 again from %4: they were out of range from %5.")
                    .arg(id, name, unit, clock_text(ended_at), clock_text(began_at));
    // Only the log line is clipped; the panel's message keeps the full text.
    SORVIK_LOG_INFO("logging run {}: {}", runs->number(), common::string::clip(text.toStdString()));
    append_message(text);
}

// Reports episodes that have not ended by Stop. It must be called while running() is still true,
// otherwise it returns without a message.
void logging_panel::note_ranges_at_stop(const QList<core::range_episodes::episode>& open) {
    if (!running()) return;
    for (const core::range_episodes::episode& e : open) {
        const auto it = rows.constFind(e.id);
        if (it == rows.constEnd() || !runs->columns().contains(e.id)) continue;
        const QString name = it->description.isEmpty() ? it->label : it->description;
        // The unit comes from the run's frozen units because an episode is read here only for its
        // id and start, the latter in milliseconds since the epoch. An id with no frozen unit
        // would give an empty string.
        const QString text = tr("Channel %1 (%2) still had readings out of range in %3 at Stop: out of range from %4.")
                                 .arg(e.id, name, runs->frozen_units().value(e.id),
                                      clock_text(QDateTime::fromMSecsSinceEpoch(e.began_at, Qt::UTC)));
        SORVIK_LOG_INFO("logging run {}: {}", runs->number(), common::string::clip(text.toStdString()));
        append_message(text);
    }
}

}  // namespace sorvik::view::ui
