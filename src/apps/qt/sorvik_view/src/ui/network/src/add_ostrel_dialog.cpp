#include "sorvik/view/ui/add_ostrel_dialog.hpp"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/input_helpers.hpp"

namespace sorvik::view::ui {

namespace {

const QString command_name = QStringLiteral("add_vareknet_client");

// A failure report carries only a message; the few that name their command
// tell whether they belong to another request.
bool names_another_command(const QString& message) {
    static const QString unknown = QStringLiteral("unknown command: ");
    if (message.startsWith(unknown)) {
        return message.mid(unknown.size()).trimmed() != command_name;
    }
    return false;
}

}  // namespace

add_ostrel_dialog::add_ostrel_dialog(const core::poller_handle& handle_, const QSet<QString>* known_addresses_,
                                     const core::theme* theme_, QWidget* parent)
    : QDialog(parent), handle(handle_), known_addresses(known_addresses_), theme(theme_) {
    setWindowTitle(tr("Add Ostrel"));
    setMinimumWidth(340);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    layout->setContentsMargins(16, 16, 16, 16);

    auto* form = new QFormLayout;
    form->setSpacing(8);
    host_edit = new QLineEdit(this);
    host_edit->setPlaceholderText(tr("e.g. 192.168.1.100"));
    port_spin = new QSpinBox(this);
    port_spin->setRange(1025, 65535);
    port_spin->setValue(10395);
    clear_selection_on_change(port_spin);
    install_focus_select_all(port_spin);
    form->addRow(tr("Host:"), host_edit);
    form->addRow(tr("Port:"), port_spin);
    layout->addLayout(form);

    status_label = new QLabel(this);
    // Shows the hub's or the service's error text as written.
    status_label->setTextFormat(Qt::PlainText);
    status_label->setWordWrap(true);
    status_label->hide();
    layout->addWidget(status_label);

    auto* box = new QDialogButtonBox(this);
    connect_btn = box->addButton(tr("Connect"), QDialogButtonBox::AcceptRole);
    box->addButton(QDialogButtonBox::Cancel);
    layout->addWidget(box);
    connect(connect_btn, &QPushButton::clicked, this, &add_ostrel_dialog::on_connect_clicked);
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);

    answer_timer.setSingleShot(true);
    answer_timer.setInterval(default_answer_timeout_ms);
    connect(&answer_timer, &QTimer::timeout, this, [this] {
        if (connecting) {
            show_error(tr("No answer from the data source."));
        }
    });

    connect(host_edit, &QLineEdit::textChanged, this, &add_ostrel_dialog::on_input_changed);
    connect(port_spin, &QSpinBox::valueChanged, this, &add_ostrel_dialog::on_input_changed);
    on_input_changed();
}

add_ostrel_dialog::~add_ostrel_dialog() = default;

void add_ostrel_dialog::on_input_changed() {
    if (connecting) {
        return;
    }
    const QString host = host_edit->text().trimmed();
    const QString key = QStringLiteral("%1:%2").arg(host).arg(port_spin->value());
    if (host.isEmpty()) {
        status_label->hide();
        connect_btn->setEnabled(false);
        return;
    }
    if (known_addresses != nullptr && known_addresses->contains(key)) {
        status_label->setText(tr("This Ostrel is already connected."));
        status_label->setStyleSheet(QStringLiteral("font-size: 11px;"));
        status_label->setForegroundRole(QPalette::PlaceholderText);
        status_label->show();
        connect_btn->setEnabled(false);
        return;
    }
    status_label->hide();
    connect_btn->setEnabled(true);
}

void add_ostrel_dialog::on_connect_clicked() {
    if (connecting || handle.poller == nullptr) {
        return;
    }
    const QString host = host_edit->text().trimmed();
    const int port = port_spin->value();
    connecting = true;
    host_edit->setEnabled(false);
    port_spin->setEnabled(false);
    connect_btn->setEnabled(false);
    status_label->setText(tr("Connecting\u2026"));
    status_label->setStyleSheet(QStringLiteral("font-size: 11px;"));
    status_label->setForegroundRole(QPalette::PlaceholderText);
    status_label->show();

    if (handle.bind_command_succeeded) {
        succeeded_connection =
            handle.bind_command_succeeded(this, [this](const QString& command) { on_command_succeeded(command); });
    }
    if (handle.bind_command_failed) {
        failed_connection = handle.bind_command_failed(this, [this](const QString& msg) { on_command_failed(msg); });
    }

    QJsonObject payload;
    payload.insert(QStringLiteral("host"), host);
    payload.insert(QStringLiteral("port"), port);
    QJsonObject document;
    document.insert(QStringLiteral("command"), command_name);
    document.insert(QStringLiteral("payload"), payload);
    const QString text = QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Compact));

    answer_timer.start();
    core::poller_handle copy = handle;
    QMetaObject::invokeMethod(
        handle.poller,
        [copy, text] {
            if (copy.send_command) {
                copy.send_command(text);
            }
        },
        Qt::QueuedConnection);
}

void add_ostrel_dialog::on_command_succeeded(const QString& command) {
    if (!connecting || command != command_name) {
        return;
    }
    end_request();
    accept();
}

void add_ostrel_dialog::on_command_failed(const QString& msg) {
    if (!connecting || names_another_command(msg)) {
        return;
    }
    show_error(msg);
}

void add_ostrel_dialog::end_request() {
    answer_timer.stop();
    QObject::disconnect(succeeded_connection);
    QObject::disconnect(failed_connection);
    connecting = false;
}

void add_ostrel_dialog::show_error(const QString& text) {
    end_request();
    host_edit->setEnabled(true);
    port_spin->setEnabled(true);
    connect_btn->setEnabled(true);
    const QColor error = theme ? theme->error_text(status_label->palette()) : QColor(Qt::red);
    status_label->setText(tr("Error: %1").arg(text));
    status_label->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(error.name()));
    status_label->show();
}

}  // namespace sorvik::view::ui
