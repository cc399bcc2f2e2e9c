// The user calibration dialog of a channel row: up to three points sent to the
// device, then a bounded wait until the device reports points for the channel.

#include <chrono>
#include <optional>

#include <QCheckBox>
#include <QDialog>
#include <QEventLoop>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/units.hpp"
#include "sorvik/view/ui/input_helpers.hpp"
#include "sorvik/view/ui/shared_icon.hpp"
#include "sorvik/view/ui/source_boxes.hpp"
#include "sorvik/view/ui/source_card.hpp"

namespace sorvik::view::ui {

namespace {

// Units come from the device: shown as written, never as markup.
QLabel* unit_label(const QString& unit, QWidget* parent) {
    auto* label = new QLabel(unit, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

struct point_row {
    QLineEdit* sensed = nullptr;
    QLineEdit* calibrated = nullptr;
};

QString highlight_style(const QLineEdit* field) {
    const QColor c = field->palette().color(QPalette::Highlight);
    return QStringLiteral("background-color: rgba(%1, %2, %3, 40); border: 1px solid %4;")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(c.name());
}

}  // namespace

// The dialog of one channel row, built and run by open_calibration_dialog. It
// lives on the stack of that call; every step that touches the card checks
// first that the card is still there.
class calibration_dialog_runner {
public:
    calibration_dialog_runner(source_card* card, int row_index);
    void run();

private:
    void build_points(QGridLayout* grid);
    void build_controls(QVBoxLayout* layout);
    void wire();
    void on_ok();
    // Reads every used row into points: the fields that hold no number, or whose
    // partner is empty, come back; nothing is sent while any does.
    QList<QLineEdit*> check_rows(QJsonArray& points) const;
    void show_flags_after_a_pause(const QList<QLineEdit*>& flagged);
    // The command for the points read: a set, or (no points, and the user agrees)
    // clearing every channel of the device; nothing when declined.
    std::optional<QJsonObject> command_document(const QJsonArray& points);
    void send_and_wait(const QJsonObject& document);
    void clear_notice();
    bool box_changed() const { return disable_box->isChecked() != disabled_at_open; }
    bool points_edited() const;
    // The choice counts once OK is taken, as the points do; Cancel leaves it as it was.
    void apply_box();

    QPointer<source_card> self;
    const int row_index;
    const QString key;
    const QString channel_id;
    // The unit the points are shown and sent in: the row's, or their own where
    // one of them does not convert to it.
    QString row_unit;
    const QString card_serial;
    const std::chrono::milliseconds timeout;
    const bool can_set_points;
    const bool disabled_at_open;
    QList<QPointF> points;
    QStringList all_channels;

    QDialog dialog;
    QList<point_row> point_rows;
    QList<QToolButton*> clear_buttons;
    QList<QLineEdit*> fields;
    QStringList texts_at_open;
    QProgressBar* busy = nullptr;
    QCheckBox* disable_box = nullptr;
    QLabel* notice = nullptr;
    QPushButton* ok = nullptr;
    QPushButton* cancel = nullptr;
    bool notice_shown = false;
};

calibration_dialog_runner::calibration_dialog_runner(source_card* card, int row_index_)
    : self(card),
      row_index(row_index_),
      key(card->info.channels.at(row_index_).key),
      channel_id(card->rows[row_index_].channel_id),
      row_unit(card->rows[row_index_].displayed_unit),
      card_serial(card->serial),
      timeout(card->calibration_confirm_timeout),
      can_set_points(card->info.channels.at(row_index_).has_set_user_calibration),
      disabled_at_open(!card->config->apply_calibration(card->rows[row_index_].channel_id)) {
    const core::channel_info& record = card->info.channels.at(row_index);
    points = record.calibration_points;
    if (!record.calibration_unit.isEmpty() && record.calibration_unit != row_unit) {
        // In the row's unit when every point converts; else the dialog speaks the
        // points' own unit, so that no number stands under a unit it is not in.
        QList<QPointF> converted;
        for (const QPointF& p : std::as_const(points)) {
            const std::optional<double> x = core::try_convert_unit_by_name(p.x(), record.calibration_unit, row_unit);
            const std::optional<double> y = core::try_convert_unit_by_name(p.y(), record.calibration_unit, row_unit);
            if (!x || !y) break;
            converted.append(QPointF(*x, *y));
        }
        if (converted.size() == points.size()) {
            points = converted;
        } else {
            row_unit = record.calibration_unit;
        }
    }
    for (const core::channel_info& c : card->info.channels) all_channels << c.key;

    dialog.setObjectName(QStringLiteral("calibration_dialog"));
    dialog.setWindowTitle(source_card::tr("Calibrate channel"));
    dialog.setMinimumWidth(360);
    auto* grid = new QGridLayout;
    build_points(grid);
    auto* layout = new QVBoxLayout(&dialog);
    layout->setSpacing(4);
    layout->addLayout(grid);
    build_controls(layout);
    wire();
}

void calibration_dialog_runner::run() {
    self->active_dialog = &dialog;
    dialog.exec();
    if (self) self->active_dialog = nullptr;
}

void calibration_dialog_runner::build_points(QGridLayout* grid) {
    grid->addWidget(new QLabel(source_card::tr("Sensed"), &dialog), 0, 1);
    grid->addWidget(new QLabel(source_card::tr("Calibrated"), &dialog), 0, 3);
    for (int i = 0; i < 3; ++i) {
        point_row pr;
        pr.sensed = new QLineEdit(&dialog);
        pr.calibrated = new QLineEdit(&dialog);
        pr.sensed->setObjectName(QStringLiteral("sensed_%1").arg(i + 1));
        pr.calibrated->setObjectName(QStringLiteral("calibrated_%1").arg(i + 1));
        pr.sensed->setAccessibleName(source_card::tr("Point %1 Sensed").arg(i + 1));
        pr.calibrated->setAccessibleName(source_card::tr("Point %1 Calibrated").arg(i + 1));
        for (QLineEdit* field : {pr.sensed, pr.calibrated}) {
            field->setFixedWidth(90);
            // Any decimal mark, never a group separator; what is sent is what the field shows.
            take_numbers(field, number_rules{});
        }
        if (i < points.size()) {
            pr.sensed->setText(number_text(points.at(i).x(), 8));
            pr.calibrated->setText(number_text(points.at(i).y(), 8));
            // A number longer than its field shows its start (its sign and leading digits).
            pr.sensed->setCursorPosition(0);
            pr.calibrated->setCursorPosition(0);
        }
        auto* clear = new QToolButton(&dialog);
        clear->setObjectName(QStringLiteral("clear_%1").arg(i + 1));
        clear->setIcon(shared_icon(QStringLiteral(":/assets/svg/icon_delete.svg")));
        clear->setToolTip(source_card::tr("Clear"));
        clear->setAccessibleName(source_card::tr("Clear point %1").arg(i + 1));
        clear->setFixedSize(24, 24);
        QObject::connect(clear, &QToolButton::clicked, &dialog, [pr] {
            pr.sensed->clear();
            pr.calibrated->clear();
        });
        grid->addWidget(new QLabel(source_card::tr("Point %1").arg(i + 1), &dialog), i + 1, 0);
        grid->addWidget(pr.sensed, i + 1, 1);
        grid->addWidget(unit_label(row_unit, &dialog), i + 1, 2);
        grid->addWidget(pr.calibrated, i + 1, 3);
        grid->addWidget(unit_label(row_unit, &dialog), i + 1, 4);
        grid->addWidget(clear, i + 1, 5);
        point_rows << pr;
        clear_buttons << clear;
        fields << pr.sensed << pr.calibrated;
        texts_at_open << pr.sensed->text() << pr.calibrated->text();
    }
}

void calibration_dialog_runner::build_controls(QVBoxLayout* layout) {
    busy = new QProgressBar(&dialog);
    busy->setObjectName(QStringLiteral("busy"));
    busy->setRange(0, 0);
    busy->setFixedHeight(6);
    busy->hide();
    layout->addWidget(busy);
    disable_box = new QCheckBox(source_card::tr("Disable calibration for this channel"), &dialog);
    disable_box->setObjectName(QStringLiteral("disable_calibration"));
    disable_box->setChecked(disabled_at_open);
    layout->addWidget(disable_box);
    notice = new QLabel(&dialog);
    notice->setObjectName(QStringLiteral("notice"));
    notice->setWordWrap(true);
    // The theme's secondary text colour (4.5:1 in both themes), not a fixed grey.
    notice->setForegroundRole(QPalette::PlaceholderText);
    notice->hide();
    layout->addWidget(notice);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    ok = new QPushButton(source_card::tr("OK"), &dialog);
    ok->setObjectName(QStringLiteral("ok"));
    ok->setDefault(true);
    cancel = new QPushButton(source_card::tr("Cancel"), &dialog);
    cancel->setObjectName(QStringLiteral("cancel"));
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
}

void calibration_dialog_runner::wire() {
    QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    if (can_set_points) {
        for (QLineEdit* f : fields) QObject::connect(f, &QLineEdit::textChanged, &dialog, [this] { clear_notice(); });
    } else {
        // Only the choice can change here: OK takes it.
        ok->setEnabled(false);
        QObject::connect(disable_box, &QCheckBox::toggled, &dialog, [this] { ok->setEnabled(box_changed()); });
        for (QLineEdit* f : fields) f->setEnabled(false);
        for (QToolButton* b : clear_buttons) b->setEnabled(false);
    }
    QObject::connect(ok, &QPushButton::clicked, &dialog, [this] { on_ok(); });
}

bool calibration_dialog_runner::points_edited() const {
    for (qsizetype i = 0; i < fields.size(); ++i) {
        if (fields.at(i)->text() != texts_at_open.at(i)) return true;
    }
    return false;
}

void calibration_dialog_runner::apply_box() {
    if (self && box_changed()) self->set_row_apply_calibration(row_index, !disable_box->isChecked());
}

void calibration_dialog_runner::clear_notice() {
    notice_shown = false;
    notice->hide();
    for (QLineEdit* f : fields) f->setStyleSheet(QString());
}

void calibration_dialog_runner::on_ok() {
    if (!self) return;
    // Only the choice changed: nothing goes to the device.
    if (!can_set_points || (box_changed() && !points_edited())) {
        apply_box();
        dialog.accept();
        return;
    }
    if (notice_shown) clear_notice();
    QJsonArray json_points;
    const QList<QLineEdit*> flagged = check_rows(json_points);
    if (!flagged.isEmpty()) {
        show_flags_after_a_pause(flagged);
        return;
    }
    const std::optional<QJsonObject> document = command_document(json_points);
    if (document) send_and_wait(*document);
}

QList<QLineEdit*> calibration_dialog_runner::check_rows(QJsonArray& json_points) const {
    QList<QLineEdit*> flagged;
    for (const point_row& pr : point_rows) {
        const QString s = pr.sensed->text().trimmed();
        const QString c = pr.calibrated->text().trimmed();
        const auto sv = typed_number(pr.sensed);
        const auto cv = typed_number(pr.calibrated);
        if ((!s.isEmpty() && !sv) || (s.isEmpty() && cv)) flagged << pr.sensed;
        if ((!c.isEmpty() && !cv) || (c.isEmpty() && sv)) flagged << pr.calibrated;
        if (sv && cv) json_points.append(QJsonObject{{QStringLiteral("x"), *sv}, {QStringLiteral("y"), *cv}});
    }
    return flagged;
}

void calibration_dialog_runner::show_flags_after_a_pause(const QList<QLineEdit*>& flagged) {
    ok->setEnabled(false);
    cancel->setEnabled(false);
    busy->show();
    QTimer::singleShot(400, &dialog, [this, flagged] {
        busy->hide();
        ok->setEnabled(true);
        cancel->setEnabled(true);
        for (QLineEdit* f : fields) f->setStyleSheet(flagged.contains(f) ? highlight_style(f) : QString());
        notice->setText(
            source_card::tr("Some values aren't valid numbers or have no partner. Nothing was sent: "
                            "correct or clear the highlighted fields."));
        notice->show();
        notice_shown = true;
    });
}

std::optional<QJsonObject> calibration_dialog_runner::command_document(const QJsonArray& json_points) {
    QJsonObject payload{{QStringLiteral("serial"), card_serial}};
    QString command;
    if (json_points.isEmpty()) {
        // Clearing reaches every channel of the device, not only this one: ask first.
        const QString text =
            source_card::tr(
                "No points were entered. This clears the user calibration of every channel of %1 (%2), "
                "not only of %3. Continue?")
                .arg(card_serial, all_channels.join(QStringLiteral(", ")), key);
        if (!source_boxes::confirm(&dialog, source_card::tr("Clear all user calibration"), text)) return std::nullopt;
        if (!self || !dialog.isVisible()) return std::nullopt;
        command = QStringLiteral("clear_all_user_calibration");
    } else {
        command = QStringLiteral("set_user_calibration");
        payload.insert(QStringLiteral("channel"), key);
        payload.insert(QStringLiteral("points"), json_points);
        payload.insert(QStringLiteral("unit"), row_unit);
    }
    return QJsonObject{{QStringLiteral("command"), command}, {QStringLiteral("payload"), payload}};
}

void calibration_dialog_runner::send_and_wait(const QJsonObject& document) {
    self->pending_calibrations.insert(key);
    emit self->command_requested(QString::fromUtf8(QJsonDocument(document).toJson(QJsonDocument::Compact)));
    if (!self) return;
    ok->setEnabled(false);
    cancel->setEnabled(false);
    busy->show();

    // Until the device reports the channel's points, a failure, the dialog
    // closes, or the time runs out.
    bool confirmed = false;
    QString failure;
    QEventLoop loop;
    auto c1 = QObject::connect(self, &source_card::calibration_confirmed, &dialog, [&](const QString& name) {
        if (name != key) return;
        confirmed = true;
        loop.quit();
    });
    auto c2 = QObject::connect(self, &source_card::command_failed, &dialog, [&](const QString& msg) {
        failure = msg;
        loop.quit();
    });
    auto c3 = QObject::connect(&dialog, &QDialog::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
    self->calibration_wait_loop = &loop;
    loop.exec();
    QObject::disconnect(c1);
    QObject::disconnect(c2);
    QObject::disconnect(c3);
    if (self) self->calibration_wait_loop = nullptr;

    busy->hide();
    if (!dialog.isVisible() || !self) {
        if (self) self->pending_calibrations.remove(key);
        return;
    }
    if (confirmed) {
        apply_box();
        dialog.accept();
        return;
    }
    self->pending_calibrations.remove(key);
    ok->setEnabled(true);
    cancel->setEnabled(true);
    const QString text =
        !failure.isEmpty()
            ? failure
            : source_card::tr("Calibration did not apply within %1 seconds.").arg(timeout.count() / 1000);
    source_boxes::warning(&dialog, source_card::tr("Calibration Error"), text);
}

void source_card::open_calibration_dialog(int row_index) { calibration_dialog_runner(this, row_index).run(); }

}  // namespace sorvik::view::ui
