#pragma once
// Says in the main window, once, what the look at the settings found at start
// (a file cut short, one that cannot be read, a folder that takes no writes)
// and when changes made since cannot be saved, and will be lost at Quit.

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>

#include "sorvik/view/core/settings_store_check.hpp"

class QWidget;

namespace sorvik::view {

class settings_notice : public QObject {
    Q_OBJECT

public:
    settings_notice(QWidget* window, QObject* parent = nullptr);

    // Says what was found at start; nothing when the store was read whole and
    // takes writes.
    void show_start(const core::settings_store::start_report& report);

    // The box that says it (null when nothing was said, or it was closed).
    QMessageBox* box() const { return box_; }

public slots:
    // From the settings writer: a pass did not reach the file, or one did again.
    void on_store_unwritable(QString file, QString reason);
    void on_store_written_again(QString file);

private:
    // Shows the box with what start found, then what is said of saving.
    void say(const QString& saving, bool warning);

    QWidget* window_ = nullptr;
    QPointer<QMessageBox> box_;
    QString file_;   // the store's file, named below the text
    QString found_;  // what start found of the file itself
    bool found_said_ = false;
    // That changes cannot be saved has been said, and not gone back on since.
    bool unwritable_said_ = false;
};

}  // namespace sorvik::view
