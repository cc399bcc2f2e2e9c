#pragma once
// Adds an Ostrel gateway by host and port: refuses an address already
// present, sends add_vareknet_client to the data source and waits, for a
// bounded time, for its answer.

#include <QDialog>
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

public Q_SLOTS:
    void on_connect_clicked();
    void on_input_changed();
    void on_command_succeeded(const QString& command);
    void on_command_failed(const QString& msg);

private:
    void end_request();
    void show_error(const QString& text);

    core::poller_handle handle;
    const QSet<QString>* known_addresses;
    const core::theme* theme;
    bool connecting = false;
    QMetaObject::Connection succeeded_connection;
    QMetaObject::Connection failed_connection;
    QTimer answer_timer;
    QLineEdit* host_edit = nullptr;
    QSpinBox* port_spin = nullptr;
    QLabel* status_label = nullptr;
    QPushButton* connect_btn = nullptr;
};

}  // namespace sorvik::view::ui
