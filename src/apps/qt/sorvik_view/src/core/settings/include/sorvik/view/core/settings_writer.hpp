#pragma once
// The only writer of the preference store. Runs on its own thread, collects
// preference changes and the math channel list, and writes them at most every
// 100 ms, and once more when stopped.

#include <optional>

#include <QDeadlineTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

#include "sorvik/view/core/records.hpp"
#include "sorvik/view/core/stored_math_rows.hpp"

class QSettings;
class QTimer;

namespace sorvik::view::core {

class settings_writer : public QObject {
    Q_OBJECT

public:
    explicit settings_writer(QObject* parent = nullptr);

public slots:
    // Creates the store and the 100 ms flush timer on the calling thread.
    void start();
    // A valid value is stored under key; an invalid one removes the key.
    void on_setting_changed(QString key, QVariant value);
    // The complete list of math channel definitions as the program holds
    // them. Each write of it reads the stored rows first and keeps those this
    // copy did not load: the ones past max_math_channels, and those another
    // copy or an edit of the file put there (see math_rows_merge).
    void on_math_channels_changed(QList<sorvik::view::core::math_channel_def> defs);
    // The rows the program loaded at start, before any list comes. Without
    // it, the first write takes the rows a copy would load from the file then.
    void on_math_rows_seen(sorvik::view::core::math_rows_seen seen);
    // Writes what is pending (through a short-lived store before start()).
    void flush();
    // flush(), then stops the timer.
    void stop();

signals:
    // A pass did not reach the store's file (why): its changes stay pending and
    // are tried again. Said once, until a pass reaches the file again.
    void store_unwritable(QString file, QString reason);
    void store_written_again(QString file);
    // A math row of the file that this copy did not write, kept there (kind:
    // math_row_elsewhere::kind; moved_to: the id it is kept under, when the
    // row came under the id of a new row of this copy). Told once per row.
    void math_row_elsewhere_found(int kind, QString id, QString moved_to, QString expression);

private:
    // What a pass had pending, put back when it did not reach the file.
    struct pass_start {
        QHash<QString, QVariant> settings;
        bool settings_dirty = false;
        QList<math_channel_def> math_channels;
        bool math_dirty = false;
    };
    // After a pass: nothing when it reached the file, else why not; a failed
    // pass puts its changes back and waits a little before the next try.
    void note_pass(QSettings* store, std::optional<QString> failure, pass_start before);
    // Writes the pending list into the rows the file holds now: nothing when
    // that reached the file, else why not.
    std::optional<QString> write_math_rows();
    // Tells the log of the rows of another one write found: the first
    // math_rows_named by name, the others counted by kind in one line.
    static void log_math_rows_elsewhere(const QList<math_row_elsewhere>& told);

    QSettings* store_ = nullptr;
    QTimer* flush_timer_ = nullptr;
    QHash<QString, QVariant> pending_settings_;
    bool settings_dirty_ = false;
    QList<math_channel_def> pending_math_channels_;
    bool math_dirty_ = false;
    math_rows_merge math_merge_;
    // Why the last pass did not reach the file; empty while passes do.
    QString unsaved_reason_;
    QDeadlineTimer next_try_;
    bool stopping_ = false;
};

}  // namespace sorvik::view::core
