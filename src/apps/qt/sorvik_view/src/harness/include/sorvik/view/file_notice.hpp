#pragma once
// Says in the main window, in one box, what the program's files could not
// give or take: a settings file cut short or not read whole, a configuration,
// theme or clients file that could not be read (each run then goes on without
// it, and the file is left as it is), writes that do not reach a folder
// (changes then last only until Quit), and a data folder that does not take
// the program's log (which then goes elsewhere). Each thing is said once: while the box
// is open it lists all of them; closed, a later thing opens a box of its own.

#include <array>
#include <map>
#include <set>
#include <string>

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include "sorvik/view/core/file_fault.hpp"
#include "sorvik/view/core/settings_store_check.hpp"
#include "sorvik/view/core/stored_math_rows.hpp"
#include "sorvik/view/file_notice_box.hpp"

class QWidget;

namespace sorvik::common::config {
struct load_report;
}
namespace sorvik::common::log {
struct init_failure;
}

namespace sorvik::view {

// What loading the configuration file found, as the window says it.
struct config_file_report {
    QString file;
    core::file_fault fault;  // the file could not be read: the defaults serve the run
    QString earlier_copy;    // a copy that an earlier rewrite kept beside it, if any
    enum class write_step { none, create, copy, update };
    write_step unwritten = write_step::none;
    QString unwritten_reason;
    // What the values in force do, said when the defaults stand in for the file.
    bool direct_mode = false;
    bool discovers_ostrels = false;
    bool runs_simulated_devices = false;

    static config_file_report from(const sorvik::common::config::load_report& report);
};

// Where the program's log went when the data folder did not take it.
struct log_file_report {
    QString refused_folder;  // the data folder that did not take it; empty when it did
    QString reason;
    bool folder_unwritable = false;  // the folder takes no file at all: the configuration and clients file neither
    QString file;                    // where the log is written instead; empty: the console alone

    static log_file_report from(const sorvik::common::log::init_failure& failure, const std::string& log_file);
};

// What start found of the program's files.
struct start_files {
    core::settings_store::start_report settings;
    config_file_report config;
    QString theme_file;
    core::file_fault theme_fault;
    QString data_folder;  // where the configuration, the theme and the clients file lie
    log_file_report log;
};

class file_notice : public QObject {
    Q_OBJECT

public:
    file_notice(QWidget* window, QObject* parent = nullptr);

    // Says what was found at start; nothing when every file was read whole and
    // the settings take writes.
    void show_start(const start_files& files);

    // The box that says it (null when nothing was said, or it was closed).
    file_notice_box* box() const { return box_; }

public slots:
    // From the settings writer: a pass did not reach the file, or one did again.
    void on_store_unwritable(QString file, QString reason);
    void on_store_written_again(QString file);
    // From the poller: the clients file could not be read, or its saves stop or
    // start again to reach it. A notice for an Ostrel added by hand is the Add
    // Ostrel dialog's to say.
    void on_clients_file(const sorvik::view::core::clients_file_notice& notice);
    // From the settings writer: a math row of the settings file that this copy
    // did not write is kept there (kind: core::math_row_elsewhere::kind).
    void on_math_row_elsewhere(int kind, QString id, QString moved_to, QString expression);

private:
    void say_config(const config_file_report& config);
    // The clients file holds Ostrels another copy or an edit put there.
    void say_clients_elsewhere(const core::clients_file_notice& notice);
    void say_log_elsewhere(const log_file_report& log);
    // How many math rows of another have a paragraph of their own in the open
    // box or the next; past math_rows_named, the others are counted by kind in
    // one paragraph.
    int math_rows_in_box() const;
    bool in_open_box(const QString& key) const;
    void say_more_math_rows(int kind);
    void say_more_math_rows_counted();
    static constexpr int math_rows_named = core::math_rows_named;

    struct entry {
        QString text;
        bool warning = true;
        bool shown = false;  // in a box, open or since closed
    };
    // Sets what is said of one thing, replacing what was said of it before.
    void set(const QString& key, const QString& text, bool warning);
    // Shows the box: while it is open, with everything said; else a new one
    // with what no box has shown yet.
    void show();

    QWidget* window_ = nullptr;
    QPointer<file_notice_box> box_;
    QString settings_file_;
    QString data_folder_;
    QString system_folder_;  // the other data folder, when a file of it is named
    // Keys sort in the order things are said.
    std::map<QString, entry> entries_;
    std::set<QString> in_box_;  // what the open box says
    // That changes cannot be saved has been said, and not gone back on since.
    bool unwritable_said_ = false;
    bool clients_unsaved_said_ = false;
    std::array<int, 4> math_rows_more_{};  // by core::math_row_elsewhere::kind
    bool more_math_rows_due_ = false;
    QStringList clients_elsewhere_;  // addresses another copy or an edit put in the clients file
    QSet<QString> clients_elsewhere_seen_;
    // The data folder takes no file: what it means for each file is said once, with it.
    bool data_folder_unwritable_ = false;
};

}  // namespace sorvik::view
