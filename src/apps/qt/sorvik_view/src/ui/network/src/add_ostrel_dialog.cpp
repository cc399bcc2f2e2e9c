#include "sorvik/view/ui/add_ostrel_dialog.hpp"

#include <functional>

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QVBoxLayout>

#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/id_cut.hpp"
#include "sorvik/view/ui/input_helpers.hpp"

namespace sorvik::view::ui {

namespace {

const QString command_name = QStringLiteral("add_vareknet_client");
constexpr int port_low = 1025;
constexpr int port_high = 65535;

// Keeps a port as typed, whatever it is ("70000", "-3", "1e3", "abc", empty):
// a plain spin box drops the keystrokes it cannot use without a word ("20x00"
// would become 2000) and puts the last good value back. The dialog names the
// typed text and why it is no port instead, and neither Enter nor leaving the
// field puts the last good value back (which Enter would then hand to the
// dialog's Connect button).
class port_spin_box : public whole_spin_box {
public:
    explicit port_spin_box(QWidget* parent) : whole_spin_box(parent) {
        set_says_refusals(false);  // the dialog's message says why
    }

    // Empty, or a text that is no port in range.
    bool typed_unusable() const { return reading(text()).state != QValidator::Acceptable; }

    // Runs when a text has been finished (Enter, leaving the field): the dialog
    // says again why it is no port.
    std::function<void()> after_finish;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && typed_unusable()) {
            event->accept();  // not confirmed: the dialog's message says why
            if (after_finish) after_finish();
            return;
        }
        whole_spin_box::keyPressEvent(event);
    }

    void focusOutEvent(QFocusEvent* event) override {
        const QString typed = lineEdit()->text();
        const bool keep = typed_unusable();
        whole_spin_box::focusOutEvent(event);
        if (keep && lineEdit()->text() != typed) {
            lineEdit()->setText(typed);
        }
        if (after_finish) after_finish();
    }
};

// A typed text as a message quotes it: whole, unless it is long.
QString quoted(const QString& text) { return cut_end(text, 24); }

}  // namespace

bool add_ostrel_dialog::is_own_failure(const QString& message) {
    // A failure report carries only a message. Those that name their command,
    // or speak of a device or of payload fields that add_vareknet_client does
    // not have, belong to another request.
    static const QString unknown = QStringLiteral("unknown command: ");
    if (message.startsWith(unknown)) {
        return message.mid(unknown.size()).trimmed() == command_name;
    }
    static const QRegularExpression other(QStringLiteral(
        R"('(serial|ppm|enabled|value|channel|points|unit)'|\bserial\(|^device\(|does not support|^unable to find serial|^invalid 'unit')"));
    return !other.match(message).hasMatch();
}

add_ostrel_dialog::address_check add_ostrel_dialog::check_address() const {
    address_check result;
    QString host = host_edit->text().trimmed();
    QString port_text;
    static const QRegularExpression bracketed(QStringLiteral(R"(^\[([^\]]*)\](?::(.*))?$)"));
    const auto match = bracketed.match(host);
    if (match.hasMatch()) {
        host = match.captured(1).trimmed();
        if (match.hasCaptured(2)) {
            port_text = match.captured(2).trimmed();
            result.port_in_host = true;
        }
    } else if (host.count(QLatin1Char(':')) == 1) {
        // "host:port" typed into Host: the part after the colon is the port.
        port_text = host.section(QLatin1Char(':'), 1).trimmed();
        host = host.section(QLatin1Char(':'), 0, 0).trimmed();
        result.port_in_host = true;
    }
    result.host = host;
    const QLocale locale = port_spin->locale();
    // The bounds in the digits the field shows its port in.
    const QString low = number_text(port_low, 15, locale);
    const QString high = number_text(port_high, 15, locale);
    const number_rules port_rules{0, double(port_low), double(port_high)};
    if (result.port_in_host) {
        const std::optional<double> typed = parse_number(port_text, port_rules, locale);
        if (!typed) {
            result.problem =
                tr("Port \"%1\" in the Host field is not a port from %2 to %3.").arg(quoted(port_text), low, high);
            return result;
        }
        result.port = static_cast<int>(*typed);
    } else {
        // The port the field shows, never a value it held before.
        const QString shown = port_spin->text().trimmed();
        const number_reading port = read_number(shown, port_rules, locale);
        if (shown.isEmpty()) {
            result.problem = tr("Enter a port from %1 to %2.").arg(low, high);
            result.port_unusable = true;
            return result;
        }
        if (port.state != QValidator::Acceptable) {
            // A whole number out of range, a number that is not whole ("4000.5"),
            // or no number at all ("20x00", "1e3", "abc").
            if (port.number) {
                result.problem =
                    tr("Port \"%1\" is out of range: use a port from %2 to %3.").arg(quoted(shown), low, high);
            } else if (parse_number(shown, number_rules{}, locale)) {
                result.problem =
                    tr("Port \"%1\" is not a whole number: use a port from %2 to %3.").arg(quoted(shown), low, high);
            } else {
                result.problem =
                    tr("Port \"%1\" is not a number: use a port from %2 to %3.").arg(quoted(shown), low, high);
            }
            result.port_unusable = true;
            return result;
        }
        result.port = static_cast<int>(port.value);
    }
    if (host.isEmpty()) {
        result.problem = tr("Enter the host name or address of the Ostrel.");
    }
    return result;
}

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
    port_spin = new port_spin_box(this);
    port_spin->setRange(port_low, port_high);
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
    cancel_btn = box->addButton(QDialogButtonBox::Cancel);
    layout->addWidget(box);
    connect(connect_btn, &QPushButton::clicked, this, &add_ostrel_dialog::on_connect_clicked);
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);

    answer_timer.setSingleShot(true);
    answer_timer.setInterval(default_answer_timeout_ms);
    connect(&answer_timer, &QTimer::timeout, this, [this] {
        if (connecting) {
            // Its answer may still come: it is not taken for a later attempt's.
            owed.append(QDeadlineTimer(answer_timer.interval()));
            show_error(tr("No answer from the data source about the Ostrel at %1.").arg(attempt_address));
        }
    });

    connect(host_edit, &QLineEdit::textChanged, this, &add_ostrel_dialog::on_input_changed);
    // The port is read from what the field shows, however its text came
    // (typed, stepped, or put back by the field itself).
    connect(port_spin, &QSpinBox::valueChanged, this, &add_ostrel_dialog::on_input_changed);
    connect(port_spin->findChild<QLineEdit*>(), &QLineEdit::textChanged, this, &add_ostrel_dialog::on_input_changed);
    static_cast<port_spin_box*>(port_spin)->after_finish = [this] { on_input_changed(); };
    on_input_changed();
}

add_ostrel_dialog::~add_ostrel_dialog() {
    // Taking the fields down moves the focus, and the Port field may then put a
    // value back: the dialog, half gone, no longer reads it.
    port_spin->disconnect(this);
    port_spin->findChild<QLineEdit*>()->disconnect(this);
    static_cast<port_spin_box*>(port_spin)->after_finish = nullptr;
}

void add_ostrel_dialog::on_input_changed() {
    if (connecting) {
        return;
    }
    const address_check address = check_address();
    // A screen reader hears why the port is refused from the field itself.
    port_spin->setAccessibleDescription(address.port_unusable ? address.problem : QString());
    if (host_edit->text().trimmed().isEmpty() && !address.port_unusable) {
        status_label->hide();
        connect_btn->setEnabled(false);
        return;
    }
    if (!address.problem.isEmpty()) {
        show_note(address.problem, true);
        connect_btn->setEnabled(false);
        return;
    }
    const QString key = QStringLiteral("%1:%2").arg(address.host, QString::number(address.port));
    if (known_addresses != nullptr && known_addresses->contains(key)) {
        show_note(tr("This Ostrel is already connected."), false);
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
    const address_check address = check_address();
    if (!address.problem.isEmpty()) {
        show_note(address.problem, true);
        connect_btn->setEnabled(false);
        return;
    }
    if (address.port_in_host) {
        // Show the address as it is asked for: host and port in their fields.
        const QSignalBlocker host_blocker(host_edit);
        const QSignalBlocker port_blocker(port_spin);
        host_edit->setText(address.host);
        port_spin->setValue(address.port);
    } else {
        // The port shown is the one asked for: the field holds it from now on.
        const QSignalBlocker port_blocker(port_spin);
        commit_typed_number(port_spin);
    }
    const QString host = address.host;
    const int port = address.port;
    attempt_address = QStringLiteral("%1:%2").arg(host, QString::number(port));
    connecting = true;
    host_edit->setEnabled(false);
    port_spin->setEnabled(false);
    connect_btn->setEnabled(false);
    status_label->setText(tr("Connecting\u2026"));
    status_label->setStyleSheet(QStringLiteral("font-size: 11px;"));
    status_label->setForegroundRole(QPalette::PlaceholderText);
    status_label->show();

    // Bound once for the dialog's life (the connections go with it): answers
    // owed to earlier attempts must still be seen to be told apart from this
    // attempt's.
    if (!bound) {
        bound = true;
        if (handle.bind_command_succeeded) {
            (void)handle.bind_command_succeeded(this,
                                                [this](const QString& command) { on_command_succeeded(command); });
        }
        if (handle.bind_command_failed) {
            (void)handle.bind_command_failed(this, [this](const QString& msg) { on_command_failed(msg); });
        }
        (void)handle.connect_clients_file_noted(
            this, [this](const core::clients_file_notice& notice) { on_clients_file_noted(notice); });
    }
    not_kept_reason.clear();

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

bool add_ostrel_dialog::take_owed_answer() {
    while (!owed.isEmpty() && owed.first().hasExpired()) {
        owed.removeFirst();
    }
    if (owed.isEmpty()) {
        return false;
    }
    owed.removeFirst();
    return true;
}

void add_ostrel_dialog::on_command_succeeded(const QString& command) {
    if (command != command_name || take_owed_answer() || !connecting) {
        return;
    }
    end_request();
    if (!not_kept_reason.isEmpty()) {
        show_not_kept();
        return;
    }
    accept();
}

void add_ostrel_dialog::on_clients_file_noted(const core::clients_file_notice& notice) {
    if (connecting && notice.what == core::clients_file_notice::kind::not_kept && notice.address == attempt_address) {
        not_kept_reason = notice.reason;
    }
}

void add_ostrel_dialog::show_not_kept() {
    host_edit->setEnabled(false);
    port_spin->setEnabled(false);
    connect_btn->hide();
    cancel_btn->setText(tr("Close"));
    cancel_btn->setDefault(true);
    cancel_btn->setFocus();
    show_note(tr("The Ostrel at %1 is connected for this run, but could not be kept for the next start: %2.")
                  .arg(attempt_address, not_kept_reason),
              true);
    // The note is longer than the dialog's other texts: it grows to show it whole.
    layout()->activate();
    const int needed = layout()->totalHeightForWidth(width());
    if (needed > height()) {
        resize(width(), needed);
    }
}

void add_ostrel_dialog::on_command_failed(const QString& msg) {
    if (!is_own_failure(msg) || take_owed_answer() || !connecting) {
        return;
    }
    show_error(tr("Could not add the Ostrel at %1: %2").arg(attempt_address, msg));
}

void add_ostrel_dialog::end_request() {
    answer_timer.stop();
    connecting = false;
}

void add_ostrel_dialog::show_error(const QString& text) {
    end_request();
    host_edit->setEnabled(true);
    port_spin->setEnabled(true);
    connect_btn->setEnabled(true);
    show_note(text, true);
}

void add_ostrel_dialog::show_note(const QString& text, bool error) {
    status_label->setText(text);
    if (error) {
        const QColor colour = theme ? theme->error_text(status_label->palette()) : QColor(Qt::red);
        status_label->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(colour.name()));
    } else {
        status_label->setStyleSheet(QStringLiteral("font-size: 11px;"));
        status_label->setForegroundRole(QPalette::PlaceholderText);
    }
    status_label->show();
}

}  // namespace sorvik::view::ui
