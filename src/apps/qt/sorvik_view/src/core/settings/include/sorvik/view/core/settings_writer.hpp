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
    // them. A stored list longer than max_math_channels was loaded only in
    // part: the entries that were not loaded are kept after the new list.
    void on_math_channels_changed(QList<sorvik::view::core::math_channel_def> defs);
    // Writes what is pending (through a short-lived store before start()).
    void flush();
    // flush(), then stops the timer.
    void stop();

signals:
    // A pass did not reach the store's file (why): its changes stay pending and
    // are tried again. Said once, until a pass reaches the file again.
    void store_unwritable(QString file, QString reason);
    void store_written_again(QString file);

private:
    // What a pass had pending, put back when it did not reach the file.
    struct pass_start {
        QHash<QString, QVariant> settings;
        bool settings_dirty = false;
        QList<math_channel_def> math_channels;
        bool math_dirty = false;
        int stored_math_prefix = -1;
    };
    // After a pass: nothing when it reached the file, else why not; a failed
    // pass puts its changes back and waits a little before the next try.
    void note_pass(QSettings* store, std::optional<QString> failure, pass_start before);

    QSettings* store_ = nullptr;
    QTimer* flush_timer_ = nullptr;
    QHash<QString, QVariant> pending_settings_;
    bool settings_dirty_ = false;
    QList<math_channel_def> pending_math_channels_;
    bool math_dirty_ = false;
    // How many leading entries of the stored list stand for the program's
    // list (-1: not known yet, the first write works it out).
    int stored_math_prefix_ = -1;
    // Why the last pass did not reach the file; empty while passes do.
    QString unsaved_reason_;
    QDeadlineTimer next_try_;
    bool stopping_ = false;
};

}  // namespace sorvik::view::core
