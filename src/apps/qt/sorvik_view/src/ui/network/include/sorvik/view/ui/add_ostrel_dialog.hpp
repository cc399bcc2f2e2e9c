#pragma once
// Adds an Ostrel gateway by host and port: refuses an address already
// present, a port out of range or a host it cannot read, sends
// add_vareknet_client to the data source and waits, for a bounded time, for
// its answer.
//
// Answers carry no request id: the dialog counts the requests that timed out
// and takes the next answers (within a further timeout) as theirs, so a late
// answer never settles a later attempt.
//
// An Ostrel that connects but whose address could not be kept for the next
// start (the clients file cannot be read or written) closes nothing: the
// dialog says so, and why, and offers only Close.

#include <QDeadlineTimer>
#include <QDialog>
#include <QList>
#include <QMetaObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include "sorvik/view/core/poller_handle.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace sorvik::view::core {
class theme;
}

namespace sorvik::view::ui {

class add_ostrel_dialog : public QDialog {
    Q_OBJECT

public:
    // How long Connect waits for the data source's answer by default.
    static constexpr int default_answer_timeout_ms = 20000;

    add_ostrel_dialog(const core::poller_handle& handle, const QSet<QString>* known_addresses, const core::theme* theme,
                      QWidget* parent = nullptr);
    ~add_ostrel_dialog() override;

    void set_answer_timeout(int ms) { answer_timer.setInterval(ms); }
    bool is_connecting() const { return connecting; }

    QLineEdit* host() const { return host_edit; }
    QSpinBox* port() const { return port_spin; }
    QLabel* status() const { return status_label; }
    QPushButton* connect_button() const { return connect_btn; }
    QPushButton* cancel_button() const { return cancel_btn; }
    // Answers still owed to attempts that timed out.
    int owed_answers() const { return static_cast<int>(owed.size()); }

    // The address that Connect would ask for, or why it cannot: the Host field
    // may carry the port ("host:port", "[v6]:port").
    struct address_check {
        QString host;
        int port = 0;
        bool port_in_host = false;
        bool port_unusable = false;  // the Port field is empty or out of range
        QString problem;             // empty when the address can be asked for
    };
    address_check check_address() const;
    // Whether a failure report can be the answer to add_vareknet_client.
    static bool is_own_failure(const QString& message);

public Q_SLOTS:
    void on_connect_clicked();
    void on_input_changed();
    void on_command_succeeded(const QString& command);
    void on_command_failed(const QString& msg);
    // What the data source said of the clients file; a note that the address
    // asked for is not kept comes just before that request's success.
    void on_clients_file_noted(const sorvik::view::core::clients_file_notice& notice);

private:
    void end_request();
    void show_error(const QString& text);
    void show_note(const QString& text, bool error);
    bool take_owed_answer();
    // Connected, but not kept for the next start: said, and only Close is left.
    void show_not_kept();

    core::poller_handle handle;
    const QSet<QString>* known_addresses;
    const core::theme* theme;
    bool connecting = false;
    bool bound = false;
    QString attempt_address;
    QString not_kept_reason;     // the note for this attempt's address, until its answer
    QList<QDeadlineTimer> owed;  // one per timed-out request, oldest first
    QTimer answer_timer;
    QLineEdit* host_edit = nullptr;
    QSpinBox* port_spin = nullptr;
    QLabel* status_label = nullptr;
    QPushButton* connect_btn = nullptr;
    QPushButton* cancel_btn = nullptr;
};

}  // namespace sorvik::view::ui
