#pragma once
// Converts a binary data log to CSV on a thread of its own, with the number
// format and units of the user's preferences.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <sorvik/datalog/convert.hpp>

class QLabel;
class QLineEdit;
class QPushButton;
class QThread;

namespace sorvik::view::core {
class app_config;
class theme;
}  // namespace sorvik::view::core

namespace sorvik::view::ui {

// What a conversion is doing, written by its thread and read by the dialog's.
struct conversion_progress {
    std::atomic<int> step{-1};              // a datalog::convert::step; -1 before the first
    std::atomic<std::uint64_t> changes{0};  // steps begun so far (each batch begins two)
};

class conversion_worker : public QObject {
    Q_OBJECT

public:
    // `stop`, set by another thread, ends the conversion at its next batch with
    // the output left as it was.
    conversion_worker(QString input, QString output, std::string units[8], int digits, std::string separator,
                      int decimal_comma, int missing_data_policy, bool write_bom,
                      std::shared_ptr<const std::atomic<bool>> stop = {},
                      std::shared_ptr<conversion_progress> progress = {},
                      std::function<void(sorvik::datalog::convert::step)> step_hook = {});

signals:
    // `shortfalls` says what could not be converted (empty: everything was).
    void finished(QString shortfalls);
    // Converted, but the input ended inside a row: `rows` whole rows are in the CSV.
    void ended_early(qulonglong rows, QString shortfalls);
    void error(QString msg);

public slots:
    void run();

public:
    // What a run could not convert, in sentences; empty when nothing.
    static QString shortfall_text(const sorvik::datalog::convert::shortfalls& s);

private:
    QString input;
    QString output;
    std::string units[8];
    int digits;
    std::string separator;
    int decimal_comma;
    int missing_data_policy;
    bool write_bom;
    std::shared_ptr<const std::atomic<bool>> stop;
    std::shared_ptr<conversion_progress> progress;
    std::function<void(sorvik::datalog::convert::step)> step_hook;
};

// Not modal (the network panel shows it): the main window stays usable while a
// conversion runs. Closing it, or its owner, stops a running conversion.
class log_conversion_dialog : public QDialog {
    Q_OBJECT

public:
    log_conversion_dialog(core::app_config* config, bool write_bom, const core::theme* theme,
                          QWidget* parent = nullptr);
    // Stops a running conversion and waits for it, within the shut-down bound:
    // its thread must not be destroyed while it runs, and a read or write that
    // blocks (a hung mount, a pipe) cannot see the stop (past the bound the
    // thread is named in the log and left running).
    ~log_conversion_dialog() override;

    bool converting_now() const { return converting; }
    QLineEdit* input_field() const { return input_edit; }
    QLineEdit* output_field() const { return output_edit; }
    QPushButton* convert() const { return convert_button; }
    QLabel* status() const { return status_label; }
    QLabel* separator_warning_label() const { return separator_warning; }
    // Asks the running conversion (if any) to stop at its next batch; the output
    // stays as it was.
    void stop_conversion();
    // Blocks until the running conversion (if any), and any stopped one still
    // waiting for its files, has ended, or the shut-down bound has passed.
    void wait_for_conversion();
    // Stopped conversions that have not ended yet (a file that does not answer).
    int stopped_still_running() const;
    // Called on each conversion's thread as each of its steps begins, after the
    // dialog has noted it; a test stands in for a file that does not answer.
    void set_step_hook(std::function<void(sorvik::datalog::convert::step)> hook) { step_hook = std::move(hook); }
    // How long a step may last before the dialog says what the conversion waits for.
    void set_wait_note_after(int ms) { wait_note_after_ms = ms; }

public slots:
    void on_browse_input();
    void on_browse_output();
    void on_convert();
    void on_conversion_done(const QString& shortfalls);
    void on_conversion_ended_early(qulonglong rows, const QString& shortfalls);
    void on_conversion_error(QString msg);

protected:
    void showEvent(QShowEvent* event) override;
    void reject() override;

private:
    // One conversion's thread and what the dialog knows of it.
    struct conversion {
        std::uint64_t id = 0;
        QPointer<QThread> thread;
        std::shared_ptr<std::atomic<bool>> stop;
        std::shared_ptr<conversion_progress> progress;
        QString input;
        QString output;
    };

    void refresh_separator_warning();
    void finish(const QColor& colour, const QString& text);
    void set_controls_enabled(bool enabled);
    void refuse(const QString& text);
    // The steps of Convert: why the files are refused (empty when they are
    // not), whether an existing output may be replaced, and the conversion's
    // thread, worker and connections.
    QString stopped_conversion_refusal(const QString& input, const QString& output) const;
    static QString file_refusal(const QString& input, const QString& output);
    bool overwrite_agreed(const QString& input, const QString& output);
    void start_conversion(const QString& input, const QString& output);
    QThread* new_conversion(const QString& input, const QString& output);
    conversion_worker* make_worker(const QString& input, const QString& output);
    void connect_outcomes(conversion_worker* worker, QThread* t);
    static void end_thread_with(conversion_worker* worker, QThread* t);
    // What a conversion is doing, for a sentence: "writing to the output file …".
    static QString doing(const conversion& c);
    void on_watch();
    // The stopped conversion leaves the dialog, which can start another.
    void leave_behind();
    void forget_ended();

    core::app_config* config;
    bool write_bom;
    const core::theme* theme;
    QLabel* separator_warning = nullptr;
    QLineEdit* input_edit = nullptr;
    QLineEdit* output_edit = nullptr;
    QPushButton* input_browse = nullptr;
    QPushButton* output_browse = nullptr;
    QPushButton* convert_button = nullptr;
    QLabel* status_label = nullptr;
    bool converting = false;
    conversion current;
    // Stopped, but still in a read, write or open that does not return.
    std::vector<conversion> stopped;
    // Every conversion thread not yet deleted, for the final wait.
    std::vector<QPointer<QThread>> threads;
    std::uint64_t next_id = 1;
    std::function<void(sorvik::datalog::convert::step)> step_hook;
    // While converting: notes a step that lasts.
    QTimer watch;
    int wait_note_after_ms = 3000;
    std::uint64_t watched_changes = 0;
    int unchanged_ms = 0;
};

}  // namespace sorvik::view::ui
