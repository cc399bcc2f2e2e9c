// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/common/config.hpp"
#include "sorvik/common/log.hpp"
#include "sorvik/view/file_notice.hpp"
#include "sorvik/view/core/path_text.hpp"
#include "sorvik/view/core/text_cut.hpp"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace sorvik::view {

namespace {

QString native(const QString& path) { return QDir::toNativeSeparators(path); }
QString name_of(const QString& path) { return QFileInfo(path).fileName(); }
using core::path_text;

// Keys in the order the box says things; the word after the number says
// which file's folder the box names below its text.
const QString log_elsewhere = QStringLiteral("0 data log elsewhere");
const QString settings_found = QStringLiteral("1 settings found");
const QString settings_saving = QStringLiteral("2 settings saving");
const QString config_read = QStringLiteral("3 data config");
const QString theme_read = QStringLiteral("4 data theme");
const QString clients_read = QStringLiteral("5 data clients read");
const QString clients_read_system = QStringLiteral("6 system clients read");
const QString clients_saving = QStringLiteral("7 data clients saving");

}  // namespace

config_file_report config_file_report::from(const sorvik::common::config::load_report& report) {
    using step = sorvik::common::config::load_report::write_step;
    config_file_report said;
    said.file = path_text(report.file);
    said.fault = core::file_fault::from(report.unreadable);
    said.earlier_copy = path_text(report.earlier_copy);
    switch (report.unwritten) {
    case step::none: said.unwritten = write_step::none; break;
    case step::create: said.unwritten = write_step::create; break;
    case step::copy: said.unwritten = write_step::copy; break;
    case step::update: said.unwritten = write_step::update; break;
    }
    said.unwritten_reason = QString::fromStdString(report.unwritten_reason);
    return said;
}

log_file_report log_file_report::from(const sorvik::common::log::init_failure& failure, const std::string& log_file) {
    log_file_report said;
    said.refused_folder = path_text(failure.folder);
    said.reason = QString::fromStdString(failure.reason);
    said.folder_unwritable = failure.folder_unwritable;
    said.file = path_text(log_file);
    return said;
}

file_notice::file_notice(QWidget* window, QObject* parent) : QObject(parent), window_(window) {}

void file_notice::show_start(const start_files& files) {
    const core::settings_store::start_report& report = files.settings;
    settings_file_ = report.file;
    data_folder_ = files.data_folder;
    QStringList said;
    if (!report.unreadable.isEmpty()) {
        said << tr("The settings file cannot be read (%1): it is left as it is, and the program starts with the "
                   "default settings.")
                    .arg(report.unreadable);
    }
    if (report.cut) {
        // The groups and the line are the file's texts: a hand edit may hold thousands, of any length.
        constexpr int named = 10;
        QStringList groups;
        for (const QString& group : report.kept_groups.mid(0, named)) {
            groups << core::cut_quote(group);
        }
        QString kept = groups.isEmpty() ? tr("none") : groups.join(QStringLiteral(", "));
        if (report.kept_groups.size() > named) {
            kept = tr("%1 and %2 more").arg(kept).arg(report.kept_groups.size() - named);
        }
        const QString count = report.kept_settings == 1 ? tr("1 setting") : tr("%1 settings").arg(report.kept_settings);
        QString text = tr("The settings file ended inside a line, cut short as by a full disk or a crash. What came "
                          "before the cut is used: %1 (%2); the cut line \"%3\" is not, and whatever came after it "
                          "is lost.")
                           .arg(count, kept, core::cut_quote(report.cut_line));
        text += QLatin1Char(' ');
        text += report.backup.isEmpty() ? tr("The file is left as it is.")
                                        : tr("The file as it was is kept beside it as %1.").arg(name_of(report.backup));
        said << text;
    }
    if (!said.isEmpty()) {
        set(settings_found, said.join(QStringLiteral("\n\n")), true);
    }
    if (report.private_store) {
        unwritable_said_ = true;
        set(settings_saving, tr("Changes to the settings are not saved to the file: they will be lost at Quit."), true);
    } else if (!report.unwritable.isEmpty()) {
        unwritable_said_ = true;
        set(settings_saving,
            tr("Changes to the settings cannot be saved to its folder (%1): they will be lost at Quit.")
                .arg(report.unwritable),
            true);
    }
    say_log_elsewhere(files.log);
    say_config(files.config);
    if (files.theme_fault.what != core::file_fault::kind::none) {
        set(theme_read,
            tr("The colour file %1 cannot be read: %2. This run uses the default colours, and the file is left as "
               "it is.")
                .arg(name_of(files.theme_file), files.theme_fault.words()),
            true);
    }
    if (!entries_.empty()) {
        show();
    }
}

void file_notice::say_config(const config_file_report& config) {
    const QString name = name_of(config.file);
    if (config.fault.what != core::file_fault::kind::none) {
        QString text = tr("The configuration file %1 cannot be read: %2. This run uses the built-in defaults for "
                          "all its values")
                           .arg(name, config.fault.words());
        if (config.direct_mode) {
            text += QLatin1String(", so ");
            text += config.discovers_ostrels ? tr("Ostrels are looked for on the network")
                                             : tr("Ostrels are not looked for on the network");
            text += tr(" and ");
            text += config.runs_simulated_devices ? tr("the simulated devices run") : tr("no simulated device runs");
        }
        text += QLatin1String(". ");
        text +=
            tr("The file is left as it is, untouched: mend it, or remove it to have one with the defaults "
               "written at the next start.");
        if (!config.earlier_copy.isEmpty()) {
            text += QLatin1Char(' ');
            text += tr("An earlier version, kept when the program last changed the file, lies beside it as %1.")
                        .arg(name_of(config.earlier_copy));
        }
        set(config_read, text, true);
        return;
    }
    if (data_folder_unwritable_) {
        return;  // said with the data folder
    }
    using step = config_file_report::write_step;
    switch (config.unwritten) {
    case step::none: return;
    case step::create:
        set(config_read,
            tr("The configuration file %1 cannot be created in its folder (%2): this run uses the built-in "
               "defaults, and the file is tried again at the next start.")
                .arg(name, config.unwritten_reason),
            true);
        return;
    case step::copy:
        set(config_read,
            tr("The configuration file %1 was not brought up to date, as no copy of it could be kept beside it "
               "(%2): it is left as it is. This run uses its values where they could be taken, and the built-in "
               "defaults for the others; the file is tried again at the next start.")
                .arg(name, config.unwritten_reason),
            true);
        return;
    case step::update:
        set(config_read,
            tr("The configuration file %1 cannot be brought up to date in its folder (%2): this run uses its "
               "values, and the built-in defaults for the keys it lacks; the file is tried again at the next start.")
                .arg(name, config.unwritten_reason),
            true);
        return;
    }
}

void file_notice::say_log_elsewhere(const log_file_report& log) {
    if (log.refused_folder.isEmpty() && log.reason.isEmpty()) {
        return;
    }
    QString text;
    if (log.folder_unwritable) {
        data_folder_unwritable_ = true;
        // The clients file's saves would say the same again.
        clients_unsaved_said_ = true;
        text = tr("The data folder cannot be written (%1), so the program's log, its configuration file and the "
                  "clients file cannot be written there: a missing configuration file is not made (the built-in "
                  "defaults serve) nor an old one brought up to date, and the Ostrels connected in this run are not "
                  "kept for the next start.")
                   .arg(log.reason);
    } else {
        text = tr("The program's log file cannot be written in the data folder (%1).").arg(log.reason);
    }
    text += QLatin1Char(' ');
    if (log.file.isEmpty()) {
        text += tr("This run writes its log to the console alone: nothing of it is kept.");
    } else {
        text += tr("This run writes its log to %1 instead, in a temporary folder the system may empty: copy it from "
                   "there to send with a fault report.")
                    .arg(native(log.file));
    }
    text += QLatin1Char(' ');
    text += log.folder_unwritable
                ? tr("Make the folder writable for your user, or set APPDATA to a folder that is, and start the "
                     "program again.")
                : tr("Make the log file writable for your user, or remove it, and start the program again.");
    set(log_elsewhere, text, true);
}

void file_notice::on_store_unwritable(QString file, QString reason) {
    if (unwritable_said_) {
        return;
    }
    unwritable_said_ = true;
    settings_file_ = file;
    set(settings_saving,
        tr("Changes to the settings cannot be saved to its folder (%1): they are kept while the program runs and "
           "tried again, and will be lost at Quit unless the folder takes them by then.")
            .arg(reason),
        true);
    show();
}

void file_notice::on_store_written_again(QString file) {
    if (!unwritable_said_) {
        return;
    }
    unwritable_said_ = false;
    settings_file_ = file;
    // Only a box still open is changed: the log has it too.
    if (box_.isNull() || in_box_.count(settings_saving) == 0) {
        entries_.erase(settings_saving);
        return;
    }
    set(settings_saving, tr("The settings are saved to its folder again, the changes that were waiting included."),
        false);
    show();
}

void file_notice::on_clients_file(const core::clients_file_notice& notice) {
    using kind = core::clients_file_notice::kind;
    const QString name = name_of(notice.file);
    switch (notice.what) {
    case kind::unreadable: {
        QString text;
        if (!notice.primary) {
            system_folder_ = QFileInfo(notice.file).absolutePath();
            text = tr("The clients file %1 of the system-wide data folder cannot be read: %2. No Ostrel is dialled "
                      "from it in this run, and it is left as it is.")
                       .arg(name, notice.fault.words());
        } else {
            text = tr("The clients file %1 cannot be read: %2. No Ostrel is dialled from it in this run, and none "
                      "connected in this run can be kept in it for the next start. It is left as it is: mend it, or "
                      "remove it to have a new one written.")
                       .arg(name, notice.fault.words());
        }
        set(notice.primary ? clients_read : clients_read_system, text, true);
        show();
        return;
    }
    case kind::not_kept:
        if (!notice.address.isEmpty() || clients_unsaved_said_) {
            return;
        }
        clients_unsaved_said_ = true;
        set(clients_saving,
            tr("Ostrels connected in this run cannot be kept for the next start: %1. They stay connected until "
               "Quit.")
                .arg(notice.reason),
            true);
        show();
        return;
    case kind::others_added: say_clients_elsewhere(notice); return;
    case kind::kept_again:
        if (!clients_unsaved_said_) {
            return;
        }
        clients_unsaved_said_ = false;
        if (box_.isNull() || in_box_.count(clients_saving) == 0) {
            entries_.erase(clients_saving);
            return;
        }
        set(clients_saving, tr("The Ostrels connected in this run are kept in the clients file %1 again.").arg(name),
            false);
        show();
        return;
    }
}

void file_notice::set(const QString& key, const QString& text, bool warning) {
    entry& said = entries_[key];
    said.text = text;
    said.warning = warning;
    said.shown = false;
}

void file_notice::show() {
    if (window_ == nullptr) {
        return;
    }
    if (box_.isNull()) {
        // Non-blocking: the program goes on while the box is open.
        box_ = new file_notice_box(window_);
        box_->setWindowTitle(tr("Settings and files"));
        in_box_.clear();
    }
    // What an earlier box showed is not said again; what this box shows stays while it is open.
    QStringList text;
    bool warning = false;
    bool settings = false;
    bool data = false;
    bool system = false;
    for (auto& [key, said] : entries_) {
        if (said.shown && in_box_.count(key) == 0) {
            continue;
        }
        said.shown = true;
        in_box_.insert(key);
        text << said.text;
        warning = warning || said.warning;
        settings = settings || key.contains(QLatin1String(" settings "));
        data = data || key.contains(QLatin1String(" data "));
        system = system || key.contains(QLatin1String(" system "));
    }
    QStringList where;
    if (settings && !settings_file_.isEmpty()) where << tr("Settings file: %1").arg(native(settings_file_));
    if (data && !data_folder_.isEmpty()) where << tr("Data folder: %1").arg(native(data_folder_));
    if (system && !system_folder_.isEmpty()) where << tr("System-wide data folder: %1").arg(native(system_folder_));
    box_->say(text.join(QStringLiteral("\n\n")), where.join(QLatin1Char('\n')), warning);
    box_->show();
    box_->raise();
}

}  // namespace sorvik::view
