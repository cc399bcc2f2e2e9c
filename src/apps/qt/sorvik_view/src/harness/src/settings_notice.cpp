/*
 * Tells the user, in one non-modal message box, what was wrong with the settings file at start and
 * whether changes can be saved. show_start() gathers the start's findings into found_, and the two
 * store handlers report a failed save and its recovery. Their text goes through say(), which
 * rewrites the whole text of the open box or builds a new one. unwritable_said_ links the
 * handlers, so a run of failed saves is told once until a save succeeds.
 */
#include "sorvik/view/settings_notice.hpp"

#include <QDir>
#include <QFileInfo>
#include <QMessageBox>

namespace sorvik::view {

namespace {

QString native(const QString& path) { return QDir::toNativeSeparators(path); }

}  // namespace

settings_notice::settings_notice(QWidget* window, QObject* parent) : QObject(parent), window_(window) {}

void settings_notice::show_start(const core::settings_store::start_report& report) {
    file_ = report.file;
    QStringList said;
    if (!report.unreadable.isEmpty()) {
        said << tr("The settings file cannot be read (%1): it is left as it is, and the program starts with the "
                   "default settings.")
                    .arg(report.unreadable);
    }
    if (report.cut) {
        const QString kept = report.kept_groups.isEmpty() ? tr("none") : report.kept_groups.join(QStringLiteral(", "));
        const QString count = report.kept_settings == 1 ? tr("1 setting") : tr("%1 settings").arg(report.kept_settings);
        // The three texts go in through one arg() call, so a "%1" inside the cut line stays as it
        // is instead of being replaced by a later call. Twelve settings in groups a and b read "12
        // settings (a, b)".
        QString text = tr("The settings file ended inside a line, cut short as by a full disk or a crash. What came "
                          "before the cut is used: %1 (%2); the cut line \"%3\" is not, and whatever came after it "
                          "is lost.")
                           .arg(count, kept, report.cut_line);
        text += QLatin1Char(' ');
        text += report.backup.isEmpty()
                    ? tr("The file is left as it is.")
                    : tr("The file as it was is kept beside it as %1.").arg(QFileInfo(report.backup).fileName());
        said << text;
    }
    found_ = said.join(QStringLiteral("\n\n"));
    // At most one saving message is said, the private store first. Setting unwritable_said_ here
    // keeps on_store_unwritable() from telling the same loss again.
    if (report.private_store) {
        unwritable_said_ = true;
        say(tr("Changes to the settings are not saved to the file: they will be lost at Quit."), true);
    } else if (!report.unwritable.isEmpty()) {
        unwritable_said_ = true;
        say(tr("Changes to the settings cannot be saved to its folder (%1): they will be lost at Quit.")
                .arg(report.unwritable),
            true);
    } else if (!found_.isEmpty()) {
        say(QString(), true);
    }
}

void settings_notice::on_store_unwritable(QString file, QString reason) {
    if (unwritable_said_) {
        return;
    }
    unwritable_said_ = true;
    file_ = file;
    say(tr("Changes to the settings cannot be saved to its folder (%1): they are kept while the program runs and "
           "tried again, and will be lost at Quit unless the folder takes them by then.")
            .arg(reason),
        true);
}

void settings_notice::on_store_written_again(QString file) {
    if (!unwritable_said_) {
        return;
    }
    // Cleared even when the box is closed, so that the next failed save is told again.
    unwritable_said_ = false;
    file_ = file;
    // Only a box still open is changed: the log has it too.
    if (!box_.isNull()) {
        say(tr("The settings are saved to its folder again, the changes that were waiting included."), false);
    }
}

void settings_notice::say(const QString& saving, bool warning) {
    if (window_ == nullptr) {
        return;
    }
    // What start found is said once: in the box while it stays open, not again
    // in a new one.
    const bool with_found = !found_.isEmpty() && (!box_.isNull() || !found_said_);
    // Has to follow the test above: set first, it would keep the findings out of the very first
    // box.
    found_said_ = found_said_ || with_found;
    QStringList text;
    if (with_found) text << found_;
    if (!saving.isEmpty()) text << saving;
    if (box_.isNull()) {
        // Non-blocking: the program goes on while the box is open.
        box_ = new QMessageBox(window_);
        // Closing deletes the box, and box_ then reads as null, which makes the next say() build a
        // new one.
        box_->setAttribute(Qt::WA_DeleteOnClose);
        box_->setObjectName(QStringLiteral("settings_notice_box"));
        box_->setWindowTitle(tr("Settings"));
        box_->addButton(tr("Close"), QMessageBox::RejectRole);
        box_->setModal(false);
    }
    // Good news about saving still carries the warning icon while the start's findings are in the
    // text.
    box_->setIcon(warning || with_found ? QMessageBox::Warning : QMessageBox::Information);
    box_->setText(text.join(QStringLiteral("\n\n")));
    box_->setInformativeText(file_.isEmpty() ? QString() : tr("Settings file: %1").arg(native(file_)));
    box_->show();
    box_->raise();
}

}  // namespace sorvik::view
