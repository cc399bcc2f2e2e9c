// What the Logging tab says of the system clock and the local zone during a
// run: a step of the clock, which moves the lines' stamps to the new time, and
// a change of the UTC offset (summer time), which changes what the local stamps
// mean.
// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/common/log.hpp"
#include "sorvik/view/ui/logging_panel.hpp"

#include <cmath>

#include <QDateTime>
#include <QStringList>

#include <sorvik/logging/interval_csv.hpp>
#include <sorvik/logging/interval_logger.hpp>

namespace sorvik::view::ui {

namespace {

namespace timing = sorvik::common::timing;

QDateTime local_of(std::chrono::system_clock::time_point t) {
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

// The clock's times as the messages give them: both sides of a step are the
// same moment, so only the clock's reading differs.
QString clock_reading(std::chrono::system_clock::time_point t) {
    return local_of(t).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
}

QString zone_text(const timing::zone_at& zone) { return QString::fromStdString(timing::format_zone(zone)); }

// A line named by its stamp as the file holds it (whole seconds where its
// stamps are): a time the file does not hold would be found in it nowhere.
QString line_stamp_text(int stamp_format, std::chrono::system_clock::time_point line) {
    const auto cells = sorvik::logging::format_timestamp(stamp_format, line);
    if (cells.empty()) {
        return clock_reading(line);  // lines without a stamp
    }
    QStringList texts;
    for (const std::string& cell : cells) texts.append(QString::fromStdString(cell));
    return texts.join(QLatin1Char(' '));
}

}  // namespace

void logging_panel::on_clock_stepped(std::uint64_t run, const timing::wall_clock_step& step,
                                     std::optional<std::chrono::system_clock::time_point> first_line) {
    if (!runs->is_current(run)) {
        return;
    }
    const double seconds = std::abs(static_cast<double>(step.by.count())) / 1000.0;
    const QString by = QString::number(seconds, 'f', seconds < 10.0 ? 3 : 1);
    QString text = step.by.count() < 0 ? tr("The system clock moved back by %1 s at %2: it then read %3.")
                                             .arg(by, clock_reading(step.before), clock_reading(step.after))
                                       : tr("The system clock moved forward by %1 s at %2: it then read %3.")
                                             .arg(by, clock_reading(step.before), clock_reading(step.after));
    if (first_line) {
        text += QLatin1Char(' ') + tr("The lines from the one at %1 on are stamped by the new time.")
                                       .arg(line_stamp_text(runs->stamp_format(), *first_line));
    }
    append_message(text);
}

void logging_panel::on_zone_changed(std::uint64_t run, std::chrono::system_clock::time_point line,
                                    const timing::zone_at& before, const timing::zone_at& after) {
    if (!runs->is_current(run)) {
        return;
    }
    append_message(tr("The local time's offset from UTC changed at the line stamped %1: its stamps and those after it "
                      "are in %2, those before it in %3, so one stamp may stand for two moments, or stamps skip.")
                       .arg(line_stamp_text(runs->stamp_format(), line), zone_text(after), zone_text(before)));
}

void logging_panel::on_run_stalled(std::uint64_t run, std::chrono::system_clock::time_point from,
                                   std::chrono::system_clock::time_point to) {
    if (!runs->is_current(run)) {
        return;
    }
    const double seconds = std::chrono::duration<double>(to - from).count();
    const QString text = tr("Nothing of the program ran from %1 to %2 (%3 s): it was stopped, or the computer held "
                            "it. Nothing could be read meanwhile, so the lines of that time have no readings.")
                             .arg(clock_reading(from), clock_reading(to), QString::number(seconds, 'f', 1));
    SORVIK_LOG_WARNING("logging run {}: {}", runs->number(), text.toStdString());
    append_message(text);
}

}  // namespace sorvik::view::ui
