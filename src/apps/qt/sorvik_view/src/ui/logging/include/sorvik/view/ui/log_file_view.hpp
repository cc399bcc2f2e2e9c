#pragma once
// The window of View File: the last lines of a log file, then what is appended
// to it. The file is read on a thread of the window's own, in bounded reads
// (see log_tail_reader), so the window shows at once for a file of any size and
// a file that blocks (a hung mount) holds neither the program's window nor its
// stop for longer than the stop's bound.

#include <chrono>
#include <cstdint>
#include <memory>

#include <QDeadlineTimer>
#include <QDialog>
#include <QString>
#include <QTimer>

#include "sorvik/view/ui/log_tail_reader.hpp"

class QLabel;
class QPlainTextEdit;
class QThread;

namespace sorvik::view::ui {

// Lives on the viewer's thread; reads when asked and answers with a signal.
class log_tail_worker : public QObject {
    Q_OBJECT

public:
    explicit log_tail_worker(log_tail_limits limits) : limits(limits) {}
    // Reads `path` for the view's read number `serial`; another path than the
    // last, or `start_over`, starts over at its end.
    void read(const QString& path, std::uint64_t serial, bool start_over);

signals:
    void read_done(std::uint64_t serial, sorvik::view::ui::log_tail_update update);

private:
    log_tail_limits limits;
    std::unique_ptr<log_tail_reader> reader;
};

class log_file_view : public QDialog {
    Q_OBJECT

public:
    log_file_view(const QString& path, std::chrono::milliseconds follow_interval, QWidget* parent = nullptr,
                  log_tail_limits limits = {});
    ~log_file_view() override;

    // Shows a new run's file from its end: its last lines, whatever the run
    // does to it (a new file, one emptied, or lines added to the same one).
    void set_path(const QString& path);
    // The run's file is at another place now (moved, or made anew beside a
    // path another file took): shown from there, with the time and both names.
    void follow_file(const QString& path);
    const QString& path() const { return file_path; }
    QPlainTextEdit* text_view() const { return text; }
    // What became of the file shown (deleted, moved, replaced, emptied or cut
    // by another program, or no longer to be read), with the time it was seen;
    // hidden while nothing did.
    QLabel* notice_view() const { return notice_label; }
    // Reads answered so far (tests wait on it).
    std::uint64_t reads_answered() const { return answered; }

    // At the stop: waits, within the stop's deadline, for the threads of
    // viewers already closed; one that did not end is named and left in place.
    static bool wait_for_closed_viewers(const QDeadlineTimer& deadline);

private:
    void request_read();
    void on_read_done(std::uint64_t serial, const log_tail_update& update);
    void show_update(const log_tail_update& update);
    void show_notice(log_tail_notice notice, const QString& reason = {});
    void show_said(const QString& said);

    QString file_path;
    QPlainTextEdit* text = nullptr;
    QLabel* notice_label = nullptr;
    QThread* thread = nullptr;
    log_tail_worker* worker = nullptr;
    QTimer follow_timer;
    std::uint64_t serial = 0;       // the latest read asked for
    std::uint64_t path_serial = 0;  // the first read of the current path
    bool reading = false;           // a read of the current path is under way
    bool start_over = false;        // the next read starts at the file's end again
    bool partial_shown = false;     // the last line shown is still being written
    QString shown_error;
    bool keep_at_end = true;  // the view follows the newest line
    bool updating = false;    // the view moves itself, not the user
    std::uint64_t answered = 0;
};

}  // namespace sorvik::view::ui
