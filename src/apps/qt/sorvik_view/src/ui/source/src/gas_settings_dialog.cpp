// The gas sensor settings dialog of a channel row: ASC on or off, fresh-air
// (FRC) and span (KZ) concentration. A setting counts as done only when the
// data source answers it with success while it is pending; without an answer
// within the pending time it says so.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/input_helpers.hpp"
#include "sorvik/view/ui/source_boxes.hpp"
#include "sorvik/view/ui/source_card.hpp"

namespace sorvik::view::ui {

namespace {

// How long a sent setting may stay pending, in milliseconds. The single-shot timers in
// on_asc_clicked and on_set_clicked then take the pending entry back, free the control and report
// that no answer came.
constexpr int gas_pending_ms = 1500;

}  // namespace

// The dialog of one channel row, built and run by open_gas_settings_dialog. It
// lives on the stack of that call; every step that touches the card checks
// first that the card is still there.
class gas_dialog_runner {
public:
    // Builds the whole dialog but does not show it. The row index must be a valid one, as it is
    // used with at() without a check; the key and the serial are copied, so later work does not
    // depend on the row staying at that index.
    gas_dialog_runner(source_card* card, int row_index);
    void run();

private:
    // A value setting (FRC or KZ): its field, its Set button and its command.
    struct value_section {
        QString suffix;
        QString command;
        QString payload_key;
        // The bounds serve twice: add_section gives them to the field's number rules, and
        // refusal_text names them in its message.
        int low;
        int high;
        QLineEdit* field = nullptr;
        QPushButton* set = nullptr;
    };

    void build_asc_box(QVBoxLayout* layout);
    void add_section(QVBoxLayout* layout, const QString& caption, const QString& suffix, const QString& command,
                     const QString& payload_key, int low, int high, const QString& initial);
    void build_footer(QVBoxLayout* layout);
    void follow_answers();
    void on_asc_clicked(bool checked);
    void on_set_clicked(value_section* section);
    // Why a section's text is not taken ("450,5" is no whole number), then the
    // range once, in the digits the field shows its own numbers in.
    static QString refusal_text(const value_section& section);
    void send(const QString& command, const QJsonObject& payload);
    void refresh_busy_state();
    void show_status(const QString& text, bool good);
    void sync_asc_box();
    void drop_pending();

    // Turns null by itself when the card is deleted, which can happen while the event loop of
    // dialog.exec() runs.
    QPointer<source_card> self;
    const QString key;
    // Pending entries read prefix plus suffix: a key K1 gives "K1:asc". The colon keeps the
    // entries of a key K10 from matching in startsWith. It is declared after key because it is
    // built from key, and members are initialised in the order of their declaration.
    const QString prefix;
    const QString card_serial;

    // Every connection and timer of this class has the dialog as its context object, so none of
    // the lambdas that capture this can run once the runner is destroyed.
    QDialog dialog;
    // One closure for each setting offered, which puts its controls back into a usable state. The
    // failure handler runs them all.
    QList<std::function<void()>> restore_controls;
    // Counts the ASC clicks, so that the timer of an earlier click can tell that a newer command
    // has taken its place.
    int asc_sequence = 0;
    bool asc_requested = false;  // the "enabled" of the last ASC command sent
    // After a success answer (in direct mode: the command was handed over),
    // the state asked for, shown until the device reports a state itself.
    std::optional<bool> asc_accepted;
    QCheckBox* asc_box = nullptr;
    QProgressBar* busy = nullptr;
    QLabel* status = nullptr;
    QPushButton* close = nullptr;
    // Held by pointer because the lambdas keep raw value_section pointers: when the vector grows,
    // only the unique_ptrs move and the sections keep their addresses.
    std::vector<std::unique_ptr<value_section>> sections;
    QMetaObject::Connection failure_connection;
};

gas_dialog_runner::gas_dialog_runner(source_card* card, int row_index)
    : self(card),
      key(card->info.channels.at(row_index).key),
      prefix(key + QLatin1Char(':')),
      card_serial(card->serial) {
    const core::channel_info& record = card->info.channels.at(row_index);
    // ASC and FRC ask for one version string and KZ for another, so a channel is offered either
    // the first two or KZ, not all three. A channel that matches none gets a dialog with just the
    // footer.
    const bool offer_asc = record.has_asc_support && record.zam_version == QLatin1String("100");
    const bool offer_frc = record.has_frc_support && record.zam_version == QLatin1String("100");
    const bool offer_kz = record.has_kz_support && record.zam_version == QLatin1String("200");

    dialog.setObjectName(QStringLiteral("gas_settings_dialog"));
    dialog.setWindowTitle(source_card::tr("Calibrate channel"));
    dialog.setMinimumWidth(320);
    auto* layout = new QVBoxLayout(&dialog);
    busy = new QProgressBar(&dialog);
    status = new QLabel(&dialog);
    close = new QPushButton(source_card::tr("Close"), &dialog);
    if (offer_asc) build_asc_box(layout);
    if (offer_frc) {
        add_section(layout, source_card::tr("Fresh air (ppm):"), QStringLiteral("frc"), QStringLiteral("set_zam_frc"),
                    QStringLiteral("value"), 400, 2000, QStringLiteral("450"));
    }
    if (offer_kz) {
        // There is no start value here, unlike the fresh-air field with its 450. For a field still
        // empty, refusal_text gives the range alone.
        add_section(layout, source_card::tr("Span concentration (ppm):"), QStringLiteral("kz"),
                    QStringLiteral("set_zam_kz"), QStringLiteral("ppm"), 0, 220000, QString());
    }
    build_footer(layout);
    follow_answers();
}

void gas_dialog_runner::run() {
    // The card holds a pointer to a dialog on the stack, so it has to be cleared again below
    // before this object goes away.
    self->active_dialog = &dialog;
    dialog.exec();
    QObject::disconnect(failure_connection);
    // The card may have been deleted while the dialog was open; then there is neither a pointer to
    // clear nor an entry to drop.
    if (!self) return;
    self->active_dialog = nullptr;
    // The Close button is off while a setting is pending, but Escape or the window frame can still
    // end the dialog. The timers die with the dialog, so entries left now would stay in the card's
    // set.
    drop_pending();
}

// Removes the entries of this row and leaves those of other rows. The caller must have checked
// that the card exists. The iterator comes from erase after a removal, since the erased one may
// not be advanced.
void gas_dialog_runner::drop_pending() {
    for (auto it = self->pending_gas_settings.begin(); it != self->pending_gas_settings.end();) {
        it = it->startsWith(prefix) ? self->pending_gas_settings.erase(it) : std::next(it);
    }
}

// Wraps the payload as {"command":"set_zam_frc","payload":{"serial":"...","value":450}} and hands
// it out through the card's signal. Callers insert the pending entry first, so that an answer
// given while the signal is still being emitted already finds it.
void gas_dialog_runner::send(const QString& command, const QJsonObject& payload) {
    const QJsonObject document{{QStringLiteral("command"), command}, {QStringLiteral("payload"), payload}};
    emit self->command_requested(QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Compact)));
}

// Works out the state anew from the card's set: one entry of this row is enough to show the bar
// and turn Close off. With two settings pending, the answer to one leaves the dialog busy until
// the other has ended too.
void gas_dialog_runner::refresh_busy_state() {
    if (!self) return;
    bool pending = false;
    for (const QString& entry : self->pending_gas_settings) pending = pending || entry.startsWith(prefix);
    busy->setVisible(pending);
    close->setEnabled(!pending);
}

void gas_dialog_runner::show_status(const QString& text, bool good) {
    const QPalette palette =
        self && self->config->dark_mode() ? self->theme->dark_palette() : self->theme->light_palette();
    const QColor colour = good ? self->theme->success_text(palette) : self->theme->error_text(palette);
    status->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name()));
    status->setText(text);
    status->show();
}

// Shows the best known ASC state, in this order: the state just accepted, the one the device has
// reported, or else unknown. The accepted state goes first because the channel record may still
// hold the old value until the device reports again.
void gas_dialog_runner::sync_asc_box() {
    if (asc_box == nullptr) return;
    const QSignalBlocker blocker(asc_box);
    const core::channel_info* c = self ? self->record_by_key(key) : nullptr;
    if (asc_accepted.has_value()) {
        asc_box->setEnabled(true);
        asc_box->setTristate(false);
        // The box is labelled "Disable", so it shows the opposite of the ASC state: an accepted
        // false (ASC off) gives a ticked box.
        asc_box->setChecked(!*asc_accepted);
    } else if (c != nullptr && c->asc_known) {
        asc_box->setEnabled(true);
        asc_box->setTristate(false);
        asc_box->setChecked(!c->asc_enabled);
    } else {
        // With the state unknown the box cannot be clicked, as it would not be clear which state a
        // click asks for.
        asc_box->setEnabled(false);
        asc_box->setTristate(true);
        asc_box->setCheckState(Qt::PartiallyChecked);
    }
}

void gas_dialog_runner::build_asc_box(QVBoxLayout* layout) {
    asc_box = new QCheckBox(source_card::tr("Disable auto self-calibration (ASC)"), &dialog);
    asc_box->setObjectName(QStringLiteral("asc"));
    layout->addWidget(asc_box);
    sync_asc_box();
    restore_controls << [this] { sync_asc_box(); };
    // The clicked signal comes from the user only, not from setChecked, so sync_asc_box can change
    // the box without sending a command.
    QObject::connect(asc_box, &QCheckBox::clicked, &dialog, [this](bool c) { on_asc_clicked(c); });
    QObject::connect(self, &source_card::channel_asc_updated, &dialog, [this](const QString& name) {
        // A state reported while the command is still pending may be the one from before it, so it
        // is left aside until the setting has ended.
        if (name != key || self->pending_gas_settings.contains(prefix + QStringLiteral("asc"))) return;
        asc_accepted.reset();  // the device's own word from now on
        sync_asc_box();
    });
}

// The argument is the box's new state, and the ASC state asked for is its opposite: ticking the
// box sends "enabled": false.
void gas_dialog_runner::on_asc_clicked(bool c) {
    if (!self) return;
    const int n = ++asc_sequence;
    asc_requested = !c;
    // If no answer comes, sync_asc_box must not fall back to what an earlier command had achieved,
    // but to the device's own report or to unknown.
    asc_accepted.reset();
    self->pending_gas_settings.insert(prefix + QStringLiteral("asc"));
    {
        const QSignalBlocker blocker(asc_box);
        asc_box->setEnabled(false);
        asc_box->setTristate(true);
        asc_box->setCheckState(Qt::PartiallyChecked);
    }
    status->hide();
    refresh_busy_state();
    send(QStringLiteral("set_zam_asc"),
         QJsonObject{{QStringLiteral("serial"), card_serial}, {QStringLiteral("enabled"), !c}});
    // Suppose click 1 is answered after 300 ms and click 2 follows at 1000 ms. At 1500 ms the
    // first timer finds the count at 2 instead of 1 and leaves the second command alone. The count
    // is compared before remove is called, as remove would already take the newer entry away.
    QTimer::singleShot(gas_pending_ms, &dialog, [this, n] {
        if (!self || asc_sequence != n || !self->pending_gas_settings.remove(prefix + QStringLiteral("asc"))) return;
        sync_asc_box();
        refresh_busy_state();
        show_status(source_card::tr("No answer from the device."), false);
    });
}

QString gas_dialog_runner::refusal_text(const value_section& section) {
    const QLocale locale = section.field->locale();
    const QString range = source_card::tr("Value must be between %1 and %2 ppm.")
                              .arg(number_text(section.low, 15, locale), number_text(section.high, 15, locale));
    // A field that gives no reading is treated as a default one, so the tests below need no case
    // of their own for it.
    const number_reading reading = typed_reading(section.field).value_or(number_reading{});
    if (section.field->text().trimmed().isEmpty()) return range;
    // A whole number outside the range: the range says the rest.
    if (reading.number) {
        return source_card::tr("\"%1\" is out of range.").arg(section.field->text().trimmed()) + QLatin1Char(' ') +
               range;
    }
    return reading.why + QLatin1Char(' ') + range;
}

void gas_dialog_runner::add_section(QVBoxLayout* layout, const QString& caption, const QString& suffix,
                                    const QString& command, const QString& payload_key, int low, int high,
                                    const QString& initial) {
    auto s = std::make_unique<value_section>();
    s->suffix = suffix;
    s->command = command;
    s->payload_key = payload_key;
    s->low = low;
    s->high = high;
    auto* line = new QHBoxLayout;
    line->addWidget(new QLabel(caption, &dialog));
    s->field = new QLineEdit(initial, &dialog);
    s->field->setObjectName(suffix);
    take_numbers(s->field, number_rules{0, static_cast<double>(low), static_cast<double>(high)});
    s->field->setAccessibleName(caption);
    s->set = new QPushButton(source_card::tr("Set"), &dialog);
    s->set->setObjectName(QStringLiteral("set_") + suffix);
    line->addWidget(s->field);
    line->addWidget(s->set);
    layout->addLayout(line);
    // Taken before the unique_ptr is moved into sections; the section itself stays where it is, so
    // the pointer remains good for both lambdas.
    value_section* sp = s.get();
    restore_controls << [sp] {
        sp->field->setEnabled(true);
        sp->set->setEnabled(true);
    };
    QObject::connect(s->set, &QPushButton::clicked, &dialog, [this, sp] { on_set_clicked(sp); });
    sections.push_back(std::move(s));
}

// Reads the number, asks for confirmation, and only then marks the setting pending, locks its
// controls and sends. A refusal or a "no" leaves everything as it was.
void gas_dialog_runner::on_set_clicked(value_section* sp) {
    if (!self) return;
    // The number the field shows, by the same rules as its validator: "2,000"
    // under English is 2000, never 2 nor 0.
    const std::optional<double> typed = typed_number(sp->field);
    const std::optional<int> value = typed ? std::optional<int>(static_cast<int>(*typed)) : std::nullopt;
    if (!value) {
        source_boxes::warning(&dialog, source_card::tr("Invalid value"), refusal_text(*sp));
        return;
    }
    // The setting is written into the sensor and cannot be taken back.
    const QString question = sp->suffix == QLatin1String("frc")
                                 ? source_card::tr(
                                       "Write a fresh-air reference of %1 ppm to %2? The sensor "
                                       "recalibrates at once; this cannot be undone.")
                                 : source_card::tr(
                                       "Write a span concentration of %1 ppm to %2? The sensor "
                                       "recalibrates at once; this cannot be undone.");
    if (!source_boxes::confirm(&dialog, source_card::tr("Confirm calibration"), question.arg(*value).arg(card_serial)))
        return;
    // The question waits for the user, and meanwhile the card can be deleted or the dialog closed.
    // Nothing may be sent then, so both are looked at again.
    if (!self || !dialog.isVisible()) return;
    const QString entry = prefix + sp->suffix;
    self->pending_gas_settings.insert(entry);
    // Only this section is locked. Each setting has an entry of its own, so another one can be
    // sent while this one waits.
    sp->field->setEnabled(false);
    sp->set->setEnabled(false);
    status->hide();
    refresh_busy_state();
    send(sp->command, QJsonObject{{QStringLiteral("serial"), card_serial}, {sp->payload_key, *value}});
    QTimer::singleShot(gas_pending_ms, &dialog, [this, sp, entry] {
        // An answer or a failure has removed the entry already when it came in time; remove then
        // returns false and the message is not shown.
        if (!self || !self->pending_gas_settings.remove(entry)) return;
        sp->field->setEnabled(true);
        sp->set->setEnabled(true);
        refresh_busy_state();
        show_status(source_card::tr("No answer from the device."), false);
    });
}

void gas_dialog_runner::build_footer(QVBoxLayout* layout) {
    busy->setObjectName(QStringLiteral("busy"));
    // A range from 0 to 0 makes Qt draw a moving bar without a percentage, as the length of the
    // wait is not known.
    busy->setRange(0, 0);
    busy->setFixedHeight(6);
    busy->hide();
    layout->addWidget(busy);
    status->setObjectName(QStringLiteral("status"));
    status->setTextFormat(Qt::PlainText);
    status->hide();
    layout->addWidget(status);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    close->setObjectName(QStringLiteral("close"));
    buttons->addWidget(close);
    layout->addLayout(buttons);
    QObject::connect(close, &QPushButton::clicked, &dialog, &QDialog::reject);
}

void gas_dialog_runner::follow_answers() {
    // A success answer ends the pending setting it names.
    QObject::connect(self, &source_card::command_succeeded, &dialog, [this](const QString& command) {
        if (!self) return;
        QString suffix;
        if (command == QLatin1String("set_zam_asc")) suffix = QStringLiteral("asc");
        if (command == QLatin1String("set_zam_frc")) suffix = QStringLiteral("frc");
        if (command == QLatin1String("set_zam_kz")) suffix = QStringLiteral("kz");
        // The answer names a command but no channel, so the pending entry is what ties it to this
        // row. Removing it is both the test and the end of the wait: answers to other commands, or
        // with nothing pending here, are passed over.
        if (suffix.isEmpty() || !self->pending_gas_settings.remove(prefix + suffix)) return;
        if (suffix == QLatin1String("asc")) {
            // The answer does not say which state was set, so the state last asked for is taken. A
            // ticked box had asked for false, and sync_asc_box shows it ticked again.
            asc_accepted = asc_requested;
            sync_asc_box();
        } else {
            for (const auto& s : sections) {
                if (s->suffix != suffix) continue;
                s->field->setEnabled(true);
                s->set->setEnabled(true);
            }
        }
        refresh_busy_state();
        show_status(source_card::tr("Done."), true);
    });
    failure_connection = QObject::connect(self, &source_card::command_failed, &dialog, [this](const QString& msg) {
        if (!self) return;
        // A failure carries a message but no command, so it ends every pending setting of this
        // row. The entries and the accepted state go first, because sync_asc_box and
        // refresh_busy_state below read them.
        drop_pending();
        asc_accepted.reset();
        for (const auto& restore : restore_controls) restore();
        refresh_busy_state();
        status->hide();
        source_boxes::warning(&dialog, source_card::tr("Error"), msg);
    });
}

// The temporary runner lives until run() returns, so this call lasts as long as the dialog is
// open.
void source_card::open_gas_settings_dialog(int row_index) { gas_dialog_runner(this, row_index).run(); }

}  // namespace sorvik::view::ui
