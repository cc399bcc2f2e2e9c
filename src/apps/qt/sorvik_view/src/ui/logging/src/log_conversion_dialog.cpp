// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/common/log.hpp"
#include "sorvik/view/ui/log_conversion_dialog.hpp"

#include <algorithm>
#include <filesystem>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include <sorvik/common/string.hpp>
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

// Both texts name the same path, found without asking the file system.
bool same_path(const QString& a, const QString& b) {
    return !a.isEmpty() && !b.isEmpty() &&
           QDir::cleanPath(QFileInfo(a).absoluteFilePath()) == QDir::cleanPath(QFileInfo(b).absoluteFilePath());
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
                                     bool write_bom_, std::shared_ptr<const std::atomic<bool>> stop_,
                                     std::shared_ptr<conversion_progress> progress_,
                                     std::function<void(sorvik::datalog::convert::step)> step_hook_)
    : input(std::move(input_)),
      output(std::move(output_)),
      digits(digits_),
      separator(std::move(separator_)),
      decimal_comma(decimal_comma_),
      missing_data_policy(missing_data_policy_),
      write_bom(write_bom_),
      stop(std::move(stop_)),
      progress(std::move(progress_)),
      step_hook(std::move(step_hook_)) {
    for (int i = 0; i < 8; ++i) {
        units[i] = units_[i];
    }
}

void conversion_worker::run() {
    sorvik::datalog::convert converter;
    if (stop) {
        converter.set_stop_check([flag = stop] { return flag->load(); });
    }
    if (progress || step_hook) {
        converter.set_step_listener([p = progress, hook = step_hook](sorvik::datalog::convert::step now) {
            if (p) {
                p->step.store(static_cast<int>(now));
                p->changes.fetch_add(1);
            }
            if (hook) hook(now);
        });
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
        emit ended_early(static_cast<qulonglong>(converter.rows_converted()), shortfall_text(converter.shortfall()));
        return;
    }
    emit finished(shortfall_text(converter.shortfall()));
}

QString conversion_worker::shortfall_text(const sorvik::datalog::convert::shortfalls& s) {
    QStringList said;
    if (s.no_start_time) {
        said << tr("The log's start time is out of the clock's range: the Created line gives no time.");
    }
    if (s.no_interval) said << tr("The log gives no interval (0 s).");
    if (s.rows_without_time != 0) {
        said << tr("%1 of the rows have a time out of the clock's range: their time cells are empty.")
                    .arg(static_cast<qulonglong>(s.rows_without_time));
    }
    if (s.unconverted_readings != 0) {
        said << tr("%1 readings do not convert to their column's unit: they are written as error readings are.")
                    .arg(static_cast<qulonglong>(s.unconverted_readings));
    }
    return said.join(QLatin1Char(' '));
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
    // Two buttons of one label: the screen reader hears which field each fills.
    input_browse->setAccessibleName(tr("Browse for the input binary log"));
    input_browse->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    input_row->addWidget(input_edit);
    input_row->addWidget(input_browse);
    layout->addWidget(input_box);

    auto* output_box = new QGroupBox(tr("Output CSV"), this);
    auto* output_row = new QHBoxLayout(output_box);
    output_edit = new QLineEdit(output_box);
    output_edit->setPlaceholderText(tr("Path to .csv file"));
    output_browse = new QPushButton(tr("Browse..."), output_box);
    output_browse->setAccessibleName(tr("Browse for the output CSV"));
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
    watch.setInterval(500);
    connect(&watch, &QTimer::timeout, this, &log_conversion_dialog::on_watch);
}

log_conversion_dialog::~log_conversion_dialog() {
    stop_conversion();
    wait_for_conversion();
}

void log_conversion_dialog::stop_conversion() {
    if (converting && current.stop) {
        current.stop->store(true);
    }
}

void log_conversion_dialog::wait_for_conversion() {
    // Every thread not yet deleted: one whose conversion reported may still be
    // on its way out.
    threads.erase(std::remove_if(threads.begin(), threads.end(), [](const QPointer<QThread>& t) { return t.isNull(); }),
                  threads.end());
    if (threads.empty()) {
        return;
    }
    // The worker's own signals stop the thread's loop directly, so this wait
    // ends without the GUI thread's event loop. It takes what is left of the
    // stop's deadline: a file that blocks (a pipe, a hung mount) must not keep
    // the program from ending.
    const auto bound = core::shutdown::wait_bound();
    core::shutdown::waiting_for waiting("conversion");
    for (const QPointer<QThread>& thread : threads) {
        if (thread && !thread->wait(core::shutdown::deadline())) {
            SORVIK_LOG_ERROR("log conversion: conversion thread did not finish within {} ms: it is left in place",
                             bound.count());
            core::shutdown::note_stalled("conversion");
            // Never destroyed while it runs (it deletes itself when it ends).
            thread->setParent(nullptr);
        }
    }
    threads.clear();
    current.thread = nullptr;
    stopped.clear();
}

int log_conversion_dialog::stopped_still_running() const {
    int count = 0;
    for (const conversion& c : stopped) {
        count += c.thread && !c.thread->isFinished() ? 1 : 0;
    }
    return count;
}

void log_conversion_dialog::forget_ended() {
    stopped.erase(std::remove_if(stopped.begin(), stopped.end(),
                                 [](const conversion& c) { return !c.thread || c.thread->isFinished(); }),
                  stopped.end());
}

QString log_conversion_dialog::doing(const conversion& c) {
    using step = sorvik::datalog::convert::step;
    switch (static_cast<step>(c.progress ? c.progress->step.load() : -1)) {
    case step::opening_input: return tr("opening the input file %1").arg(c.input);
    case step::reading_input: return tr("reading the input file %1").arg(c.input);
    case step::opening_output: return tr("creating the output file %1").arg(c.output);
    case step::writing_output: return tr("writing the output file %1").arg(c.output);
    case step::replacing_output: return tr("replacing the output file %1").arg(c.output);
    }
    return tr("starting on %1").arg(c.input);
}

void log_conversion_dialog::on_watch() {
    if (!converting || !current.progress) {
        watch.stop();
        return;
    }
    const std::uint64_t changes = current.progress->changes.load();
    if (changes != watched_changes) {
        watched_changes = changes;
        unchanged_ms = 0;
        return;
    }
    unchanged_ms += watch.interval();
    if (unchanged_ms < wait_note_after_ms || (current.stop && current.stop->load())) {
        return;
    }
    // A file that does not answer (a hung mount): say so, and how to get out.
    status_label->setStyleSheet(QString());
    status_label->setText(tr("Still %1: the system has not answered for %2 s. Close this window to stop the "
                             "conversion.")
                              .arg(doing(current), QString::number(unchanged_ms / 1000)));
    grow_to_fit(this);
}

void log_conversion_dialog::leave_behind() {
    SORVIK_LOG_WARNING("log conversion: the stopped conversion is still {}: it is left to end on its own",
                       common::string::clip(doing(current).toStdString()));
    stopped.push_back(current);
    current = conversion{};
    converting = false;
    watch.stop();
    set_controls_enabled(true);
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
    // dialog no longer waits for it, says what it waits for, and can start
    // another conversion.
    forget_ended();
    if (converting && current.stop && current.stop->load()) {
        leave_behind();
    }
    if (!converting) {
        input_edit->clear();
        output_edit->clear();
        status_label->clear();
        status_label->setStyleSheet(QString());
    }
    if (!converting && !stopped.empty()) {
        status_label->setText(
            tr("A conversion stopped earlier has not ended: it is still %1, and the system does not answer. A new "
               "conversion can start, with other files.")
                .arg(doing(stopped.back())));
    }
    refresh_separator_warning();
    adjustSize();
    grow_to_fit(this);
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

void log_conversion_dialog::refuse(const QString& text) {
    status_label->setStyleSheet(QStringLiteral("color: %1;").arg(theme->error_text(status_label->palette()).name()));
    status_label->setText(text);
    grow_to_fit(this);
}

void log_conversion_dialog::on_convert() {
    if (converting) {
        return;
    }
    forget_ended();
    status_label->clear();
    status_label->setStyleSheet(QString());
    const QString input = input_edit->text();
    const QString output = output_edit->text();
    QString refusal = stopped_conversion_refusal(input, output);
    if (refusal.isEmpty()) {
        refusal = file_refusal(input, output);
    }
    if (!refusal.isEmpty()) {
        refuse(refusal);
        return;
    }
    if (!overwrite_agreed(input, output)) {
        return;
    }
    converting = true;
    set_controls_enabled(false);
    start_conversion(input, output);
}

// A stopped conversion that waits on a file still has it open: its output
// is neither read nor written, and its input not written, until it ends.
// Compared by name only: looking at a file that does not answer would
// hold this window too.
QString log_conversion_dialog::stopped_conversion_refusal(const QString& input, const QString& output) const {
    for (const conversion& c : stopped) {
        const QString held = same_path(output, c.output) || same_path(input, c.output) ? c.output
                             : same_path(output, c.input)                              ? c.input
                                                                                       : QString();
        if (!held.isEmpty()) {
            return tr("A conversion stopped earlier is still %1, and the system does not answer. %2 cannot be "
                      "used until it ends: choose another file.")
                .arg(doing(c), held);
        }
    }
    return QString();
}

// Why the files cannot be converted, asked before any file is touched and
// before any question; empty when they can.
QString log_conversion_dialog::file_refusal(const QString& input, const QString& output) {
    using sorvik::datalog::convert;
    // Converting a file onto itself would destroy the log.
    if (same_file(input, output)) {
        return tr("The output file is the input file. Choose another output file.");
    }
    if (const std::string refusal = convert::input_refusal(fs_path(input)); !refusal.empty()) {
        return tr("%1 Choose another input file.").arg(QString::fromStdString(refusal));
    }
    // A pipe nobody reads, or a device, would hold the conversion in its open.
    if (!output.isEmpty() && convert::output_not_a_file(fs_path(output))) {
        return tr("%1 Choose another output file.").arg(QString::fromUtf8(convert::output_not_a_file_reason));
    }
    // A file the user may not write is not offered for overwriting.
    if (const std::string refusal = convert::output_refusal(fs_path(output)); !refusal.empty()) {
        return tr("The output file cannot be written: %1. Choose another output file.")
            .arg(QString::fromStdString(refusal));
    }
    // A file another program writes (a running log) is not offered for
    // overwriting either; the conversion holds its output's lock in turn.
    if (const std::string busy = convert::output_busy(fs_path(output)); !output.isEmpty() && !busy.empty()) {
        return tr("%1 Choose another output file.").arg(QString::fromStdString(busy));
    }
    return QString();
}

// True unless the output exists and the user keeps it.
bool log_conversion_dialog::overwrite_agreed(const QString& input, const QString& output) {
    using sorvik::datalog::convert;
    if (output.isEmpty() || !QFileInfo::exists(output)) {
        return true;
    }
    // A log of its header alone would replace the file with a header and no
    // row: the question says so, and Enter keeps the file.
    const bool no_rows = convert::input_rows(fs_path(input)) == 0;
    const QString question =
        no_rows ? tr("%1 already exists. %2 holds no rows: the new file would have its header lines and no "
                     "rows. Overwrite it?")
                      .arg(output, input)
                : tr("%1 already exists. Overwrite it?").arg(output);
    const auto default_answer = no_rows ? QMessageBox::No : QMessageBox::Yes;
    return logging_prompts::question(this, tr("File exists"), question, default_answer) == QMessageBox::Yes;
}

// The conversion's thread and worker, connected, and started.
void log_conversion_dialog::start_conversion(const QString& input, const QString& output) {
    QThread* t = new_conversion(input, output);
    conversion_worker* worker = make_worker(input, output);
    worker->moveToThread(t);
    connect(t, &QThread::started, worker, &conversion_worker::run);
    connect_outcomes(worker, t);
    end_thread_with(worker, t);
    status_label->setText(tr("Converting\u2026"));
    watched_changes = 0;
    unchanged_ms = 0;
    watch.start();
    t->start(QThread::InheritPriority);
}

// The current conversion, new, with its thread among those the dialog waits for.
QThread* log_conversion_dialog::new_conversion(const QString& input, const QString& output) {
    current = conversion{};
    current.id = next_id++;
    current.stop = std::make_shared<std::atomic<bool>>(false);
    current.progress = std::make_shared<conversion_progress>();
    current.input = input;
    current.output = output;
    current.thread = new QThread(this);
    threads.erase(std::remove_if(threads.begin(), threads.end(), [](const QPointer<QThread>& t) { return t.isNull(); }),
                  threads.end());
    threads.push_back(current.thread);
    return current.thread;
}

// The worker, with the display units, digits and log format of the preferences.
conversion_worker* log_conversion_dialog::make_worker(const QString& input, const QString& output) {
    std::string units[8] = {
        config->temperature_unit().toStdString(), config->pressure_unit().toStdString(),
        config->frequency_unit().toStdString(),   config->voltage_unit().toStdString(),
        config->current_unit().toStdString(),     config->power_unit().toStdString(),
        config->length_unit().toStdString(),      config->concentration_unit().toStdString(),
    };
    return new conversion_worker(input, output, units, config->display_digits(),
                                 protocol::separator_text_spaced(config->logger_separator()),
                                 protocol::is_decimal_comma(config->logger_decimal_point()) ? 1 : 0,
                                 config->logger_error_policy(), write_bom, current.stop, current.progress, step_hook);
}

// A conversion left behind (stopped, its file not answering) no longer
// speaks for the dialog when it ends; the dialog says that it has ended.
void log_conversion_dialog::connect_outcomes(conversion_worker* worker, QThread* t) {
    const std::uint64_t id = current.id;
    connect(worker, &conversion_worker::finished, this, [this, id](const QString& shortfalls) {
        if (converting && current.id == id) on_conversion_done(shortfalls);
    });
    connect(worker, &conversion_worker::error, this, [this, id](const QString& msg) {
        if (converting && current.id == id) on_conversion_error(msg);
    });
    connect(worker, &conversion_worker::ended_early, this, [this, id](qulonglong rows, const QString& shortfalls) {
        if (converting && current.id == id) on_conversion_ended_early(rows, shortfalls);
    });
    connect(t, &QThread::finished, this, [this, id] {
        const auto left =
            std::find_if(stopped.begin(), stopped.end(), [id](const conversion& c) { return c.id == id; });
        if (left == stopped.end()) return;
        SORVIK_LOG_INFO("log conversion: the conversion stopped earlier has ended");
        stopped.erase(left);
        if (isVisible() && !converting && stopped.empty()) {
            status_label->setStyleSheet(QString());
            status_label->setText(tr("The conversion stopped earlier has ended."));
        }
    });
}

// The thread quits as the worker ends, and both are deleted once it has.
// Direct: QThread::quit is thread-safe, and the destructor's wait must not
// depend on the GUI thread's event loop.
void log_conversion_dialog::end_thread_with(conversion_worker* worker, QThread* t) {
    connect(
        worker, &conversion_worker::finished, t, [t] { t->quit(); }, Qt::DirectConnection);
    connect(
        worker, &conversion_worker::error, t, [t] { t->quit(); }, Qt::DirectConnection);
    connect(
        worker, &conversion_worker::ended_early, t, [t] { t->quit(); }, Qt::DirectConnection);
    connect(t, &QThread::finished, worker, &QObject::deleteLater);
    connect(t, &QThread::finished, t, &QObject::deleteLater);
}

void log_conversion_dialog::finish(const QColor& colour, const QString& text) {
    status_label->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name()));
    status_label->setText(text);
    grow_to_fit(this);
    converting = false;
    watch.stop();
    set_controls_enabled(true);
    refresh_separator_warning();
}

void log_conversion_dialog::on_conversion_done(const QString& shortfalls) {
    if (shortfalls.isEmpty()) {
        finish(theme->success_text(status_label->palette()), tr("Done."));
        return;
    }
    finish(theme->error_text(status_label->palette()),
           tr("Converted, but not everything could be: %1").arg(shortfalls));
}

void log_conversion_dialog::on_conversion_ended_early(qulonglong rows, const QString& shortfalls) {
    const QString text =
        tr("Converted, but the input file ended early, in the middle of a row. Complete rows converted: %1; "
           "the incomplete last row is left out.")
            .arg(rows);
    finish(theme->error_text(status_label->palette()),
           shortfalls.isEmpty() ? text : text + QLatin1Char(' ') + shortfalls);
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
