// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/common/log.hpp"
#include "sorvik/view/ui/log_conversion_dialog.hpp"

#include <filesystem>

#include <QCoreApplication>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include <sorvik/datalog/convert.hpp>
#include <sorvik/protocol/utils.hpp>

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/shutdown_wait.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/logging_prompts.hpp"

namespace sorvik::view::ui {

namespace {

constexpr std::uint32_t batch_size = 4096;

std::filesystem::path fs_path(const QString& text) { return std::filesystem::path(text.toStdU16String()); }

// Both texts name the same file (also through another spelling of the path).
bool same_file(const QString& a, const QString& b) {
    if (a.isEmpty() || b.isEmpty()) {
        return false;
    }
    const QFileInfo fa(a);
    const QFileInfo fb(b);
    if (fa.exists() && fb.exists()) {
        return fa.canonicalFilePath() == fb.canonicalFilePath();
    }
    return fa.absoluteFilePath() == fb.absoluteFilePath();
}

// A message that wraps onto more lines needs more height. The window does not
// grow for a word-wrapped label by itself; its layout would squeeze the fields.
void grow_to_fit(QWidget* window) {
    QLayout* layout = window->layout();
    layout->activate();
    const int needed =
        layout->hasHeightForWidth() ? layout->totalHeightForWidth(window->width()) : layout->totalSizeHint().height();
    if (window->height() < needed) {
        window->resize(window->width(), needed);
    }
}

}  // namespace

conversion_worker::conversion_worker(QString input_, QString output_, std::string units_[8], int digits_,
                                     std::string separator_, int decimal_comma_, int missing_data_policy_,
                                     bool write_bom_, std::shared_ptr<const std::atomic<bool>> stop_)
    : input(std::move(input_)),
      output(std::move(output_)),
      digits(digits_),
      separator(std::move(separator_)),
      decimal_comma(decimal_comma_),
      missing_data_policy(missing_data_policy_),
      write_bom(write_bom_),
      stop(std::move(stop_)) {
    for (int i = 0; i < 8; ++i) {
        units[i] = units_[i];
    }
}

void conversion_worker::run() {
    sorvik::datalog::convert converter;
    if (stop) {
        converter.set_stop_check([flag = stop] { return flag->load(); });
    }
    if (!converter.init(fs_path(input), fs_path(output), batch_size, digits, units[0], units[1], units[2], units[3],
                        units[4], units[5], units[6], units[7], "rh", "sensor_default", separator, decimal_comma,
                        missing_data_policy, write_bom)) {
        emit error(tr("Cannot start the conversion. %1").arg(QString::fromStdString(converter.failure_reason())));
        return;
    }
    if (!converter.run()) {
        if (stop && stop->load()) {
            emit error(tr("Conversion stopped. The output file is as it was."));
            return;
        }
        emit error(tr("Conversion failed. %1").arg(QString::fromStdString(converter.failure_reason())));
        return;
    }
    if (converter.trailing_bytes() != 0) {
        emit ended_early(static_cast<qulonglong>(converter.rows_converted()));
        return;
    }
    emit finished();
}

log_conversion_dialog::log_conversion_dialog(core::app_config* config_, bool write_bom_, const core::theme* theme_,
                                             QWidget* parent)
    : QDialog(parent), config(config_), write_bom(write_bom_), theme(theme_) {
    setWindowTitle(tr("Convert a Binary Log"));
    setMinimumWidth(480);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    layout->setContentsMargins(12, 12, 12, 12);

    auto* input_box = new QGroupBox(tr("Input binary log"), this);
    auto* input_row = new QHBoxLayout(input_box);
    input_edit = new QLineEdit(input_box);
    input_edit->setPlaceholderText(tr("Path to .bin file"));
    input_browse = new QPushButton(tr("Browse..."), input_box);
    input_browse->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    input_row->addWidget(input_edit);
    input_row->addWidget(input_browse);
    layout->addWidget(input_box);

    auto* output_box = new QGroupBox(tr("Output CSV"), this);
    auto* output_row = new QHBoxLayout(output_box);
    output_edit = new QLineEdit(output_box);
    output_edit->setPlaceholderText(tr("Path to .csv file"));
    output_browse = new QPushButton(tr("Browse..."), output_box);
    output_browse->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    output_row->addWidget(output_edit);
    output_row->addWidget(output_browse);
    layout->addWidget(output_box);

    separator_warning = new QLabel(this);
    separator_warning->setWordWrap(true);
    separator_warning->hide();
    layout->addWidget(separator_warning);

    auto* convert_row = new QHBoxLayout;
    convert_row->setSpacing(10);
    convert_button = new QPushButton(tr("Convert"), this);
    convert_button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    status_label = new QLabel(this);
    status_label->setTextFormat(Qt::PlainText);
    status_label->setWordWrap(true);
    convert_row->addWidget(convert_button);
    convert_row->addWidget(status_label, 1);
    layout->addLayout(convert_row);
    layout->addStretch(1);

    connect(input_browse, &QPushButton::clicked, this, &log_conversion_dialog::on_browse_input);
    connect(output_browse, &QPushButton::clicked, this, &log_conversion_dialog::on_browse_output);
    connect(convert_button, &QPushButton::clicked, this, &log_conversion_dialog::on_convert);
}

log_conversion_dialog::~log_conversion_dialog() {
    stop_conversion();
    wait_for_conversion();
}

void log_conversion_dialog::stop_conversion() {
    if (converting && stop_flag) {
        stop_flag->store(true);
    }
}

void log_conversion_dialog::wait_for_conversion() {
    if (thread) {
        // The worker's own signals stop the thread's loop directly, so this
        // wait ends without the GUI thread's event loop. It takes what is left
        // of the stop's deadline: a file that blocks (a pipe, a hung mount)
        // must not keep the program from ending.
        const auto bound = core::shutdown::wait_bound();
        core::shutdown::waiting_for waiting("conversion");
        if (!thread->wait(core::shutdown::deadline())) {
            SORVIK_LOG_ERROR("log conversion: conversion thread did not finish within {} ms: it is left in place",
                             bound.count());
            core::shutdown::note_stalled("conversion");
            // Never destroyed while it runs (it deletes itself when it ends).
            thread->setParent(nullptr);
            thread = nullptr;
        }
    }
}

void log_conversion_dialog::on_browse_input() {
    const QString name =
        logging_prompts::open_file_name(this, tr("Open Binary Log"), input_edit->text(), tr("Binary Logs (*.bin)"));
    if (!name.isEmpty()) {
        input_edit->setText(name);
    }
}

void log_conversion_dialog::on_browse_output() {
    // No overwrite question here: the name is completed first and Convert asks
    // about the complete name.
    QString name = logging_prompts::save_file_name(this, tr("Save CSV"), output_edit->text(), tr("CSV Files (*.csv)"));
    if (name.isEmpty()) {
        return;
    }
    if (!name.endsWith(QStringLiteral(".csv"), Qt::CaseInsensitive)) {
        name += QStringLiteral(".csv");
    }
    output_edit->setText(name);
}

void log_conversion_dialog::showEvent(QShowEvent* event) {
    // Shown again before a stopped conversion has ended (its file blocks): the
    // fields and the status still speak of it.
    if (!converting) {
        input_edit->clear();
        output_edit->clear();
        status_label->clear();
    }
    refresh_separator_warning();
    adjustSize();
    QDialog::showEvent(event);
}

void log_conversion_dialog::refresh_separator_warning() {
    const bool comma = protocol::is_decimal_comma(config->logger_decimal_point());
    const bool conflict = protocol::separators_conflict(config->logger_separator(), comma);
    separator_warning->setStyleSheet(
        QStringLiteral("color: %1;").arg(theme->error_text(palette()).name(QColor::HexRgb)));
    if (conflict) {
        separator_warning->setText(
            QStringLiteral("<img src=':/assets/svg/icon_orange_warning.svg' width='12' height='12'> %1")
                .arg(QCoreApplication::translate("sorvik::view::ui::logging_panel",
                                                 "Field separator and decimal separator cannot both be comma.")));
    } else {
        separator_warning->clear();
    }
    separator_warning->setVisible(conflict);
    convert_button->setEnabled(!conflict && !converting);
}

void log_conversion_dialog::set_controls_enabled(bool enabled) {
    for (QWidget* w :
         std::initializer_list<QWidget*>{input_edit, output_edit, input_browse, output_browse, convert_button}) {
        w->setEnabled(enabled);
    }
}

void log_conversion_dialog::on_convert() {
    if (converting) {
        return;
    }
    status_label->clear();
    status_label->setStyleSheet(QString());
    const QString input = input_edit->text();
    const QString output = output_edit->text();

    // Refused here, before any file is touched: converting a file onto itself
    // would destroy the log.
    if (same_file(input, output)) {
        status_label->setStyleSheet(
            QStringLiteral("color: %1;").arg(theme->error_text(status_label->palette()).name()));
        status_label->setText(tr("The output file is the input file. Choose another output file."));
        return;
    }
    // A file the user may not write is not offered for overwriting.
    if (const std::string refusal = sorvik::datalog::convert::output_refusal(fs_path(output)); !refusal.empty()) {
        status_label->setStyleSheet(
            QStringLiteral("color: %1;").arg(theme->error_text(status_label->palette()).name()));
        status_label->setText(tr("The output file cannot be written: %1. Choose another output file.")
                                  .arg(QString::fromStdString(refusal)));
        grow_to_fit(this);
        return;
    }
    if (!output.isEmpty() && QFileInfo::exists(output)) {
        if (logging_prompts::question(this, tr("File exists"), tr("%1 already exists. Overwrite it?").arg(output)) !=
            QMessageBox::Yes) {
            return;
        }
    }

    converting = true;
    set_controls_enabled(false);

    stop_flag = std::make_shared<std::atomic<bool>>(false);
    thread = new QThread(this);
    std::string units[8] = {
        config->temperature_unit().toStdString(), config->pressure_unit().toStdString(),
        config->frequency_unit().toStdString(),   config->voltage_unit().toStdString(),
        config->current_unit().toStdString(),     config->power_unit().toStdString(),
        config->length_unit().toStdString(),      config->concentration_unit().toStdString(),
    };
    auto* worker = new conversion_worker(input, output, units, config->display_digits(),
                                         protocol::separator_text_spaced(config->logger_separator()),
                                         protocol::is_decimal_comma(config->logger_decimal_point()) ? 1 : 0,
                                         config->logger_error_policy(), write_bom, stop_flag);
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &conversion_worker::run);
    connect(worker, &conversion_worker::finished, this, &log_conversion_dialog::on_conversion_done);
    connect(worker, &conversion_worker::error, this, &log_conversion_dialog::on_conversion_error);
    connect(worker, &conversion_worker::ended_early, this, &log_conversion_dialog::on_conversion_ended_early);
    // Direct: QThread::quit is thread-safe, and the destructor's wait must not
    // depend on the GUI thread's event loop.
    QThread* t = thread;
    connect(
        worker, &conversion_worker::finished, t, [t] { t->quit(); }, Qt::DirectConnection);
    connect(
        worker, &conversion_worker::error, t, [t] { t->quit(); }, Qt::DirectConnection);
    connect(
        worker, &conversion_worker::ended_early, t, [t] { t->quit(); }, Qt::DirectConnection);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start(QThread::InheritPriority);
}

void log_conversion_dialog::finish(const QColor& colour, const QString& text) {
    status_label->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name()));
    status_label->setText(text);
    grow_to_fit(this);
    converting = false;
    set_controls_enabled(true);
    refresh_separator_warning();
}

void log_conversion_dialog::on_conversion_done() { finish(theme->success_text(status_label->palette()), tr("Done.")); }

void log_conversion_dialog::on_conversion_ended_early(qulonglong rows) {
    finish(theme->error_text(status_label->palette()),
           tr("Converted, but the input file ended early, in the middle of a row. Complete rows converted: %1; "
              "the incomplete last row is left out.")
               .arg(rows));
}

void log_conversion_dialog::on_conversion_error(QString msg) {
    finish(theme->error_text(status_label->palette()), msg);
}

// Escape and the window's close: a running conversion stops (the output stays
// as it was) and the dialog closes at once; its thread ends on its own.
void log_conversion_dialog::reject() {
    if (converting) {
        SORVIK_LOG_INFO("log conversion: the dialog was closed: stopping the conversion");
        stop_conversion();
        status_label->setStyleSheet(QString());
        status_label->setText(tr("Stopping the conversion\u2026"));
    }
    QDialog::reject();
}

}  // namespace sorvik::view::ui
