#pragma once
// The only writer of the preference store. Runs on its own thread, collects
// preference changes and the math channel list, and writes them at most every
// 100 ms, and once more when stopped.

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
    // The complete list of math channel definitions.
    void on_math_channels_changed(QList<sorvik::view::core::math_channel_def> defs);
    // Writes what is pending (through a short-lived store before start()).
    void flush();
    // flush(), then stops the timer.
    void stop();

private:
    QSettings* store_ = nullptr;
    QTimer* flush_timer_ = nullptr;
    QHash<QString, QVariant> pending_settings_;
    bool settings_dirty_ = false;
    QList<math_channel_def> pending_math_channels_;
    bool math_dirty_ = false;
};

}  // namespace sorvik::view::core
