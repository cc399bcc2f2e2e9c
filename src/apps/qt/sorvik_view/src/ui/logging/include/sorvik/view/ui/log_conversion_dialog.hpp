#pragma once
// Converts a binary data log to CSV on a thread of its own, with the number
// format and units of the user's preferences.

#include <atomic>
#include <memory>
#include <string>

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;
class QThread;

namespace sorvik::view::core {
class app_config;
class theme;
}  // namespace sorvik::view::core

namespace sorvik::view::ui {

class conversion_worker : public QObject {
    Q_OBJECT

public:
    // `stop`, set by another thread, ends the conversion at its next batch with
    // the output left as it was.
    conversion_worker(QString input, QString output, std::string units[8], int digits, std::string separator,
                      int decimal_comma, int missing_data_policy, bool write_bom,
                      std::shared_ptr<const std::atomic<bool>> stop = {});

signals:
    void finished();
    // Converted, but the input ended inside a row: `rows` whole rows are in the CSV.
    void ended_early(qulonglong rows);
    void error(QString msg);

public slots:
    void run();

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
    // Blocks until the running conversion (if any) has ended, or the shut-down
    // bound has passed.
    void wait_for_conversion();

public slots:
    void on_browse_input();
    void on_browse_output();
    void on_convert();
    void on_conversion_done();
    void on_conversion_ended_early(qulonglong rows);
    void on_conversion_error(QString msg);

protected:
    void showEvent(QShowEvent* event) override;
    void reject() override;

private:
    void refresh_separator_warning();
    void finish(const QColor& colour, const QString& text);
    void set_controls_enabled(bool enabled);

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
    QPointer<QThread> thread;
    // Shared with the running conversion's worker, which may outlive the dialog.
    std::shared_ptr<std::atomic<bool>> stop_flag;
};

}  // namespace sorvik::view::ui
