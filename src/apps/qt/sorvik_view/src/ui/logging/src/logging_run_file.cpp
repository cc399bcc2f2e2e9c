// What the Logging tab says about the file a run writes: another program
// writing it, what other programs did to it during the run (the File field and
// View File follow the file where the run writes it), and the note on time
// stamps that repeat.
// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/common/log.hpp"
#include "sorvik/view/ui/logging_panel.hpp"

#include <QComboBox>
#include <QDateTime>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>

#include <sorvik/common/file_lock.hpp>
#include <sorvik/common/string.hpp>
#include <sorvik/logging/interval_logger.hpp>

#include "sorvik/view/ui/log_file_view.hpp"
#include "sorvik/view/ui/logging_prompts.hpp"

namespace sorvik::view::ui {

namespace {

QString time_text(std::chrono::system_clock::time_point at) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().time().toString(QStringLiteral("hh:mm:ss.zzz"));
}

}  // namespace

void logging_panel::refuse_busy_file(const QString& path, const common::file_lock::holder& holder) {
    const QString text = logging_run::busy_text(path, holder.pid, QString::fromStdString(holder.program), holder.this_process);
    SORVIK_LOG_WARNING("logging: not started: {}", common::string::clip(text.toStdString()));
    append_message(tr("ERROR: %1").arg(text));
    logging_prompts::critical(this, tr("Error"), text);
}

QString logging_panel::file_notice_text(const QString& path, const sorvik::logging::file_notice& n) const {
    using kind = sorvik::logging::file_notice::kind;
    // Each text is filled in one call, so that a path holding "%1" or the like stays whole.
    const QString at = time_text(n.at);
    const QString now_at = n.now_at.empty() ? tr("under its new name") : QString::fromStdString(n.now_at);
    switch (n.what) {
    case kind::moved:
        return tr("Warning: the log file %1 was moved or renamed (seen at %2). This run writes on into it, now %3; "
                  "nothing is written at %1.")
            .arg(path, at, now_at);
    case kind::replaced:
        return tr("Warning: %1 names another file (seen at %2): the log file was renamed or replaced. This run "
                  "writes on into the file it opened, now %3, and View File follows it there.")
            .arg(path, at, now_at);
    case kind::deleted:
        return tr("Warning: the log file %1 was deleted (seen at %2). The lines from then on go into a new file %1, "
                  "which begins again with the comment and header lines.")
            .arg(path, at);
    case kind::made_beside:
        return tr("Warning: the log file %1 was deleted (seen at %2), and %1 names another file now (a link put "
                  "there, for one), which this run leaves as it is. The lines from then on go into a new file, %3, "
                  "which begins with the comment and header lines; View File follows it there.")
            .arg(path, at, now_at);
    case kind::emptied:
        return tr("Warning: the log file %1 was emptied by another program, a log rotation for one (seen at %2). "
                  "It begins again with the comment and header lines, and the lines from then on follow them.")
            .arg(path, at);
    case kind::shrunk:
        return tr("Warning: the log file %1 was cut to %3 bytes by another program (seen at %2). The lines from then "
                  "on follow what it holds.")
            .arg(path, at, QString::number(n.size));
    case kind::grown:
        return tr("Warning: another program added %3 bytes to the log file %1 (seen at %2): they stand among this "
                  "run's lines.")
            .arg(path, at, QString::number(n.bytes));
    }
    return {};
}

void logging_panel::note_file_notice(std::uint64_t run, const sorvik::logging::file_notice& notice) {
    const QString path = runs->path_of(run);
    if (path.isEmpty()) {
        return;  // a run long gone: its file is no longer this tab's
    }
    append_message(file_notice_text(path, notice));
    if (!runs->is_current(run)) {
        return;
    }
    using kind = sorvik::logging::file_notice::kind;
    if (notice.what == kind::deleted) {
        follow_run_file(path);  // made again where the field named it
    } else if (!notice.now_at.empty() &&
               (notice.what == kind::moved || notice.what == kind::replaced || notice.what == kind::made_beside)) {
        follow_run_file(QString::fromStdString(notice.now_at));
    }
}

void logging_panel::follow_run_file(const QString& now_at) {
    const QString before = file_to_view();
    if (now_at == before) {
        return;
    }
    runs->follow(now_at);
    // The field names the file the run writes; the run's own path comes back
    // at its end, for the next Start, unless Browse chose another meanwhile.
    if (next_path.isEmpty()) {
        next_path = path_edit->text();
    }
    path_edit->setText(now_at);
    path_edit->setToolTip(tr("This run writes %1 (%2 at its Start). Browse chooses the file of the next run.")
                              .arg(now_at, runs->path()));
    for (log_file_view* view : findChildren<log_file_view*>(Qt::FindDirectChildrenOnly)) {
        if (view->path() == before) {
            view->follow_file(now_at);
        }
    }
}

// The file being written while a run logs, where it is now, else the one the field names.
QString logging_panel::file_to_view() const {
    if (running()) {
        return runs->file();
    }
    return path_edit->text().trimmed();
}

void logging_panel::on_view_file_clicked() {
    const QString path = file_to_view();
    if (path.isEmpty()) {
        return;
    }
    auto* view = new log_file_view(path, follow_interval, this);
    // A new run's file is shown from its end.
    connect(this, &logging_panel::logging_status_changed, view, [this, view](bool now_running) {
        if (now_running) {
            view->set_path(file_to_view());
        }
    });
    view->show();
}

void logging_panel::update_stamp_note() {
    // The stamps "DateTime (ISO 8601)" and "Date + Time" are in whole seconds.
    const int stamp = timestamp_combo->currentIndex();
    const bool whole_seconds = stamp == 1 || stamp == 3;
    const bool repeats = whole_seconds && interval_spin->value() < 1.0;
    const QString text =
        tr("With an interval under a second, time stamps in whole seconds repeat: several lines "
           "share each stamp (a 0.5 s interval writes two). A time stamp with ms tells them apart.");
    stamp_note->setText(repeats ? QStringLiteral("<img src=':/assets/svg/icon_orange_warning.svg' width='12' "
                                                 "height='12'> %1")
                                      .arg(text.toHtmlEscaped())
                                : QString());
    stamp_note->setAccessibleName(repeats ? text : QString());
    stamp_note->setVisible(repeats);
}

}  // namespace sorvik::view::ui
