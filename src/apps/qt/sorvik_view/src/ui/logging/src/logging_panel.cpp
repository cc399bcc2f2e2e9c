// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include "sorvik/common/log.hpp"
#include "sorvik/view/ui/logging_panel.hpp"
#include "logging_gaps.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <utility>

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QTextEdit>
#include <QThread>
#include <QVBoxLayout>

#include <sorvik/common/file_lock.hpp>
#include <sorvik/common/sleep.hpp>
#include <sorvik/protocol/unit.hpp>
#include <sorvik/protocol/utils.hpp>

#include "sorvik/view/core/app_config.hpp"
#include "sorvik/view/core/poller_handle.hpp"
#include "sorvik/view/core/shutdown_wait.hpp"
#include "sorvik/view/core/theme.hpp"
#include "sorvik/view/ui/fonts.hpp"
#include "sorvik/view/ui/input_helpers.hpp"
#include "sorvik/view/ui/log_file_view.hpp"
#include "sorvik/view/ui/log_worker.hpp"
#include "sorvik/view/ui/logging_messages.hpp"
#include "sorvik/view/ui/logging_prompts.hpp"
#include "sorvik/view/ui/status_label.hpp"
#include "sorvik/view/ui/titled_box.hpp"

namespace sorvik::view::ui {

namespace {

// Used in two ways: as a pixmap beside the interval field, and by its resource path inside the
// rich text of the separator warning.
const QString warning_icon_path = QStringLiteral(":/assets/svg/icon_orange_warning.svg");

// The unit cell of a column header: the model's symbol for a unit it knows,
// else the unit text as it came.
std::string header_unit_text(const QString& unit) {
    const std::string name = unit.toStdString();
    const auto code = protocol::unit_from_string(0, name);
    // 0xFE is the code for a text that matched no known unit. Such a text goes into the header
    // unchanged instead of through unit_symbol.
    if (code == 0xFE) {
        return name;
    }
    return protocol::unit_symbol(code);
}

// Keeps a wrapped label as tall as its text at the width it was given: the
// splitter and a scrolled page do not ask a label its height for a width,
// and would cut a note of two lines or more.
class whole_height : public QObject {
public:
    using QObject::QObject;

protected:
    // The cast holds because the filter is installed on QLabels alone: separator_warning and
    // stamp_note. Returning false lets the label handle its own resize as well.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize) {
            auto* label = static_cast<QLabel*>(watched);
            const int height = label->heightForWidth(label->width());
            // Setting a minimum height can itself cause another resize. The second pass finds the
            // same height and stops, so the two do not chase each other. A height of zero or less
            // means there is no usable answer for this width, and the old minimum stays.
            if (height > 0 && label->minimumHeight() != height) {
                label->setMinimumHeight(height);
            }
        }
        return false;
    }
};

// The file-exists choices: what the logger is told and whether to ask first.
bool appends(int file_exists_index) { return file_exists_index == 1 || file_exists_index == 3; }
// The indices are the positions in file_exists_combo: 0 overwrites, 1 appends, 2 overwrites after
// asking, 3 appends after asking. So 3 is true for both helpers and 0 for neither. The index is
// also what the settings store, so reordering the items would change what a stored choice does.
bool asks(int file_exists_index) { return file_exists_index == 2 || file_exists_index == 3; }

}  // namespace

// Rounds instead of truncating, since a decimal fraction is seldom exact in a double: 1.005 *
// 1000.0 comes out just below 1005, which a plain cast would make 1004 ms.
milliseconds logging_panel::log_interval_of(double seconds) { return milliseconds(std::llround(seconds * 1000.0)); }

// Turns a position in timestamp_combo into the logger's format code. The codes do not run in the
// order of the list: the third entry, index 2, gives 5, and the fourth, index 3, gives 3. The
// table and the combo's items must be changed together.
int logging_panel::timestamp_format_of(int index) {
    static constexpr int codes[] = {0, 2, 5, 3, 6, 8};
    // An index outside the list, such as the -1 of a combo with no selection, gets the same code
    // as index 1, the ISO 8601 date and time. The upper bound is the table's last position and has
    // to grow with it.
    if (index < 0 || index > 5) {
        return 2;
    }
    return codes[index];
}

// The order of the steps matters: the worker exists before the run object that is given it, and
// every box is built before the calls that read or change its fields. The panel keeps the pointers
// to the settings and the theme, so both have to outlive it.
logging_panel::logging_panel(core::app_config* config_, milliseconds counter_interval_, milliseconds follow_interval_,
                             bool write_bom_, milliseconds device_repeat_interval_, const core::theme& theme_,
                             QWidget* parent)
    : QWidget(parent),
      config(config_),
      counter_interval(counter_interval_),
      follow_interval(follow_interval_),
      write_bom(write_bom_),
      device_repeat_interval(device_repeat_interval_),
      theme(&theme_),
      start_replies(std::make_shared<start_reply_target>()) {
    // A start running on another thread reaches the panel through this shared target and not by a
    // bare pointer. The target can outlive the panel; the destructor clears the pointer under the
    // target's lock.
    start_replies->panel = this;
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    connect(config, &core::app_config::alias_changed, this, &logging_panel::on_alias_changed);
    connect(config, &core::app_config::config_reset, this, &logging_panel::on_config_reset);
    connect(config, &core::app_config::ostrel_hidden_changed, this, &logging_panel::on_ostrel_hidden_changed);
    connect(config, &core::app_config::ref_slp_changed, this, &logging_panel::on_ref_slp_changed);
    connect(config, &core::app_config::apply_calibration_changed, this, &logging_panel::on_apply_calibration_changed);
    start_log_worker();
    // The display digits are read from the settings each time the function is called, so a later
    // change of them is seen without telling the run object.
    runs = new logging_run(worker, [this] { return config->display_digits(); }, this);
    connect_runs();

    // The panel is built from the outside in, each part made inside the
    // parent it keeps: moving a built part under another parent restyles and
    // re-polishes the whole of it, and the splitter measures what it is given.
    auto* outer = new QHBoxLayout(this);
    splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setChildrenCollapsible(false);
    outer->addWidget(splitter);

    // Left: the source list. Right: options, file, control, messages. Both
    // are in the splitter before anything is made inside them.
    sources_box = add_titled_box(splitter, tr("Sources"), *theme, config);
    auto* right = new QWidget(splitter);
    splitter->addWidget(sources_box->parentWidget());
    splitter->addWidget(right);
    build_sources_box();
    auto* right_layout = new QVBoxLayout(right);
    right_layout->setContentsMargins(0, 0, 0, 0);
    build_options_box(right, right_layout);
    build_file_box(right, right_layout);
    // Needs the fields of both the options box and the file box, so it follows them. By now the
    // fields already hold the stored values, and filling them has written nothing back to the
    // settings.
    keep_choices_as_made();
    build_control_box(right, right_layout);
    build_messages_box(right, right_layout);
    // Switches the Start button as well as the warning, so it has to wait until build_control_box
    // has made that button.
    update_separator_warning();
    update_interval_warning();

    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 1);
    // The state is saved with each move of the handle, and restore_splitter_state gives the same
    // bytes back on the first show.
    connect(splitter, &QSplitter::splitterMoved, this,
            [this] { config->set_logger_splitter_state(splitter->saveState()); });

    // Only the interval is set here. The timer starts in on_run_started and stops when the run is
    // ending.
    counter_timer.setInterval(static_cast<int>(counter_interval.count()));
    connect(&counter_timer, &QTimer::timeout, this, &logging_panel::on_counter_tick);
}

void logging_panel::build_sources_box() {
    sources_box->setMinimumWidth(420);
    auto* sources_box_layout = new QVBoxLayout(sources_box);
    auto* select_row = new QHBoxLayout;
    select_row->setContentsMargins(0, 0, 0, 0);
    sources_box_layout->addLayout(select_row);
    select_all_button = new QPushButton(tr("Select All"), sources_box);
    select_none_button = new QPushButton(tr("Select None"), sources_box);
    for (QPushButton* b : {select_all_button, select_none_button}) {
        b->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Minimum);
        select_row->addWidget(b);
    }
    select_row->addStretch();
    sources_scroll_area = new QScrollArea(sources_box);
    sources_scroll_area->setFrameShape(QFrame::NoFrame);
    sources_scroll_area->setAccessibleName(tr("Sources"));
    sources_scroll_area->setWidgetResizable(true);
    // Made without a parent because setWidget below hands it to the scroll area, which then owns
    // it.
    sources_container = new QWidget;
    sources_container->setObjectName(QStringLiteral("logging_sources_container"));
    sources_layout = new QVBoxLayout(sources_container);
    sources_layout->setContentsMargins(0, 0, 0, 0);
    sources_layout->setAlignment(Qt::AlignTop);
    sources_scroll_area->setWidget(sources_container);
    sources_scroll_area->viewport()->setObjectName(QStringLiteral("logging_sources_viewport"));
    sources_box_layout->addWidget(sources_scroll_area, 1);
    // Builds its style sheet selectors from the object names of the container and the viewport, so
    // both names must be set before this call.
    apply_scroll_area_style();
    math_separator = new QWidget(sources_container);
    math_separator->setFixedHeight(12);
    math_separator->hide();
    connect(select_all_button, &QPushButton::clicked, this, [this] { select_all(true); });
    connect(select_none_button, &QPushButton::clicked, this, [this] { select_all(false); });
}

void logging_panel::build_options_box(QWidget* right, QVBoxLayout* right_layout) {
    auto* options_box = add_titled_box(right, tr("Output Configuration"), *theme, config);
    right_layout->addWidget(options_box->parentWidget());
    auto* grid = new QGridLayout(options_box);
    build_interval_field(options_box, grid);

    separator_combo = new QComboBox(options_box);
    separator_combo->addItems({tr("Comma  ( , )"), tr("Semicolon  ( ; )"), tr("Tab  ( \\t )")});
    separator_combo->setCurrentIndex(config->logger_separator());
    separator_combo->setAccessibleName(tr("Field separator"));
    grid->addWidget(new QLabel(tr("Field separator:"), options_box), 1, 0);
    grid->addWidget(separator_combo, 1, 1);

    decimal_combo = new QComboBox(options_box);
    decimal_combo->addItems({tr("Period  ( . )"), tr("Comma  ( , )")});
    // The settings keep the decimal separator as 1 for period and 2 for comma, while the combo
    // counts from 0. A stored 2 shows index 1, and any other value shows Period.
    decimal_combo->setCurrentIndex(config->logger_decimal_point() == 2 ? 1 : 0);
    decimal_combo->setAccessibleName(tr("Decimal separator"));
    grid->addWidget(new QLabel(tr("Decimal separator:"), options_box), 2, 0);
    grid->addWidget(decimal_combo, 2, 1);

    separator_warning = new QLabel(options_box);
    separator_warning->setWordWrap(true);
    // The filter is a child of the label it watches, so it goes when the label goes.
    separator_warning->installEventFilter(new whole_height(separator_warning));
    separator_warning->hide();
    grid->addWidget(separator_warning, 3, 0, 1, 2);

    timestamp_combo = new QComboBox(options_box);
    timestamp_combo->addItems({tr("None"), tr("DateTime (ISO 8601)"), tr("DateTime (ISO 8601 + ms)"),
                               tr("Date + Time (dual columns)"), tr("Date + Time (dual columns, + ms)"),
                               tr("Epoch (ms)")});
    timestamp_combo->setCurrentIndex(config->logger_timestamp());
    timestamp_combo->setAccessibleName(tr("Timestamps"));
    grid->addWidget(new QLabel(tr("Timestamps:"), options_box), 4, 0);
    grid->addWidget(timestamp_combo, 4, 1);

    stamp_note = new QLabel(options_box);
    stamp_note->setWordWrap(true);
    stamp_note->installEventFilter(new whole_height(stamp_note));
    stamp_note->hide();
    grid->addWidget(stamp_note, 5, 0, 1, 2);

    missing_data_combo = new QComboBox(options_box);
    missing_data_combo->addItems(
        {tr("Empty"), tr("Zero  (0)"), tr("Minus one  (-1)"), tr("Previous value"), tr("\"error\"")});
    missing_data_combo->setCurrentIndex(config->logger_error_policy());
    missing_data_combo->setAccessibleName(tr("On missing data"));
    grid->addWidget(new QLabel(tr("On missing data:"), options_box), 6, 0);
    grid->addWidget(missing_data_combo, 6, 1);

    file_exists_combo = new QComboBox(options_box);
    file_exists_combo->addItems({tr("Overwrite file without confirmation"), tr("Append to file without confirmation"),
                                 tr("Overwrite file with confirmation"), tr("Append to file with confirmation")});
    file_exists_combo->setCurrentIndex(config->logger_file_exists());
    file_exists_combo->setAccessibleName(tr("If file exists"));
    grid->addWidget(new QLabel(tr("If file exists:"), options_box), 7, 0);
    grid->addWidget(file_exists_combo, 7, 1);
    grid->setColumnStretch(1, 1);

    // Connected only after all the combos show their stored values: otherwise filling them would
    // write to the settings and call update_separator_warning, which uses a Start button that is
    // not made yet.
    connect_option_choices();
    update_stamp_note();
}

void logging_panel::build_interval_field(QWidget* options_box, QGridLayout* grid) {
    interval_spin = new decimal_spin_box(options_box);
    interval_spin->setAccessibleName(tr("Interval"));
    interval_spin->setSuffix(QStringLiteral(" s"));
    // Decimals and range come before the value, because a spin box rounds and clamps a value when
    // it is set. With QDoubleSpinBox's own defaults of two decimals and a maximum of 99.99, a
    // stored 3600 would turn into 99.99.
    interval_spin->setDecimals(3);
    interval_spin->setRange(0.1, 3600.0);
    interval_spin->setSingleStep(1.0);
    interval_spin->setValue(config->logger_interval_s());
    clear_selection_on_change_double(interval_spin);
    install_focus_select_all(interval_spin);
    interval_warning = new QLabel(options_box);
    interval_warning->setPixmap(QIcon(warning_icon_path).pixmap(16, 16));
    interval_warning->setToolTip(tr("Log interval should be at least 2x the device repeat interval (%1 ms) to avoid "
                                    "stale/missing samples")
                                     .arg(device_repeat_interval.count()));
    auto* interval_row = new QHBoxLayout;
    interval_row->setContentsMargins(0, 0, 0, 0);
    grid->addWidget(new QLabel(tr("Interval:"), options_box), 0, 0);
    grid->addLayout(interval_row, 0, 1);
    interval_row->addWidget(interval_spin, 1);
    interval_row->addWidget(interval_warning);
}

// Stores the separator, the decimal separator and the missing-data choice, and refreshes the notes
// that depend on a field. The interval, the timestamps and the file-exists choice are stored
// through keep_choices_as_made, so a new option needs its connection in one of the two.
void logging_panel::connect_option_choices() {
    connect(interval_spin, &QDoubleSpinBox::valueChanged, this, [this] {
        update_interval_warning();
        update_stamp_note();
    });
    connect(timestamp_combo, &QComboBox::currentIndexChanged, this, [this] { update_stamp_note(); });
    connect(separator_combo, &QComboBox::currentIndexChanged, this, [this] { update_separator_warning(); });
    connect(decimal_combo, &QComboBox::currentIndexChanged, this, [this] { update_separator_warning(); });
    connect(separator_combo, &QComboBox::currentIndexChanged, config, &core::app_config::set_logger_separator);
    // The reverse of the mapping used when the combo is filled: index 1, the comma, is stored as
    // 2, and index 0, the period, as 1.
    connect(decimal_combo, &QComboBox::currentIndexChanged, this,
            [this](int index) { config->set_logger_decimal_point(index == 1 ? 2 : 1); });
    connect(missing_data_combo, &QComboBox::currentIndexChanged, config, &core::app_config::set_logger_error_policy);
}

void logging_panel::build_file_box(QWidget* right, QVBoxLayout* right_layout) {
    auto* file_box = add_titled_box(right, tr("Output File"), *theme, config);
    right_layout->addWidget(file_box->parentWidget());
    auto* file_grid = new QGridLayout(file_box);
    auto* browse_button =
        new QPushButton(QIcon(QStringLiteral(":/assets/svg/icon_browse_folders.svg")), tr("Browse..."), file_box);
    path_edit = new QLineEdit(config->logger_path(), file_box);
    path_edit->setAccessibleName(tr("File"));
    auto* path_row = new QHBoxLayout;
    path_row->setContentsMargins(0, 0, 0, 0);
    file_grid->addWidget(new QLabel(tr("File:"), file_box), 0, 0);
    file_grid->addLayout(path_row, 0, 1);
    path_row->addWidget(browse_button);
    path_row->addWidget(path_edit, 1);
    comment_edit = new QLineEdit(config->logger_comment(), file_box);
    comment_edit->setAccessibleName(tr("Comment"));
    file_grid->addWidget(new QLabel(tr("Comment:"), file_box), 1, 0);
    file_grid->addWidget(comment_edit, 1, 1);
    file_grid->setColumnStretch(1, 1);
    connect(browse_button, &QPushButton::clicked, this, &logging_panel::on_browse_clicked);
}

void logging_panel::build_control_box(QWidget* right, QVBoxLayout* right_layout) {
    auto* control_box = add_titled_box(right, tr("Control"), *theme, config);
    right_layout->addWidget(control_box->parentWidget());
    auto* control_column = new QVBoxLayout(control_box);
    auto* control_row = new QHBoxLayout;
    control_column->addLayout(control_row);
    start_button =
        new QPushButton(QIcon(QStringLiteral(":/assets/svg/icon_logging_start.svg")), tr("Start"), control_box);
    stop_button = new QPushButton(QIcon(QStringLiteral(":/assets/svg/icon_logging_stop.svg")), tr("Stop"), control_box);
    // Stop is enabled by set_running_ui once a run has begun. Start gets its state from
    // update_separator_warning.
    stop_button->setEnabled(false);
    auto* view_file_button =
        new QPushButton(QIcon(QStringLiteral(":/assets/svg/icon_logging_view_file.svg")), tr("View File"), control_box);
    for (QPushButton* b : {start_button, stop_button, view_file_button}) {
        b->setFixedWidth(95);
        control_row->addWidget(b);
    }
    control_row->addStretch();
    // A failure's reason never moves the columns: the status has a row of its
    // own under the buttons, the whole width of the box, and wraps in it; its
    // whole text is in Messages and in its tooltip.
    status_label = new ui::status_label(tr("Not running."), control_box);
    counter_label = new QLabel(control_box);
    auto* status_row = new QHBoxLayout;
    control_column->addLayout(status_row);
    status_row->addWidget(status_label);
    status_row->addWidget(counter_label, 0, Qt::AlignBottom);
    status_row->addStretch();
    connect(start_button, &QPushButton::clicked, this, &logging_panel::on_start_clicked);
    connect(stop_button, &QPushButton::clicked, this, &logging_panel::on_stop_clicked);
    connect(view_file_button, &QPushButton::clicked, this, &logging_panel::on_view_file_clicked);
}

void logging_panel::build_messages_box(QWidget* right, QVBoxLayout* right_layout) {
    auto* messages_box = add_titled_box(right, tr("Messages"), *theme, config);
    // The stretch gives this box the spare height of the right column; the boxes above are added
    // without one.
    right_layout->addWidget(messages_box->parentWidget(), 1);
    messages = new logging_messages(messages_box, this);
}

void logging_panel::start_log_worker() {
    // Has no parent, since Qt refuses to move an object with a parent to another thread. It is
    // deleted through the thread's finished signal instead.
    worker = new log_worker;
    // Called while the worker still belongs to this thread and its own has not started, so the
    // direct call cannot meet the worker at work.
    worker->set_apply_calibration_flags(config->apply_calibration_flags());
    watch_column_meanings();
    worker_thread = new QThread(this);
    worker->moveToThread(worker_thread);
    connect(worker_thread, &QThread::finished, worker, &QObject::deleteLater);
    worker_thread->start(QThread::InheritPriority);
}

// First cuts off whatever could still call into the panel, then ends the log, the worker's thread
// and the threads of ended runs, in that order. If the worker does not finish in time, the threads
// are left running instead of being destroyed.
logging_panel::~logging_panel() {
    {
        // A start still running on the loggers' thread reports to nobody.
        const std::lock_guard lock(start_replies->lock);
        start_replies->panel = nullptr;
    }
    runs->silence();
    counter_timer.stop();
    // One deadline is shared by all the waits below, so their times do not add up: what the
    // viewers use is no longer there for the log and the worker.
    const QDeadlineTimer deadline = core::shutdown::deadline();
    // Open file viewers close; a viewer's thread still reading is waited for
    // within the deadline.
    qDeleteAll(findChildren<log_file_view*>(Qt::FindDirectChildrenOnly));
    log_file_view::wait_for_closed_viewers(deadline);
    // Nothing here waits past the stop's deadline: a log target whose writes
    // block (a pipe nobody reads, a hung network mount) would otherwise keep
    // the program from ending.
    end_log_before(deadline, true);
    bool worker_ended = false;
    // worker_stuck means the run could not be ended in time, and then end_log_before has not asked
    // the thread to quit. Waiting for it would only use up the rest of the deadline.
    if (!worker_stuck) {
        core::shutdown::waiting_for waiting("log worker");
        worker_ended = worker_thread->wait(deadline);
    }
    if (!worker_ended) {
        // Reports a thread that was asked to quit and did not finish. For a worker already known
        // to be stuck, nothing is logged at this point.
        if (!worker_stuck) {
            SORVIK_LOG_ERROR("logging panel: log worker thread did not finish within {} ms: it is left in place",
                             core::shutdown::wait_bound().count());
            core::shutdown::note_stalled("log worker");
        }
        // A running thread is never destroyed; the worker may still hand
        // readings to a run's thread, so every one stays as well.
        worker_thread->setParent(nullptr);
        runs->let_go_ended();
        return;
    }
    // Reached only when the worker's thread has finished, so it can no longer hand readings to the
    // threads of the runs joined here.
    runs->join_ended();
}

// Ends the log while the panel still stands and leaves the worker's thread running. The destructor
// goes through end_log_before again, this time with the request to quit.
void logging_panel::end_log_at_exit() { end_log_before(core::shutdown::deadline(), false); }

// Used at exit and by the destructor. A run that cannot be ended before the deadline sets
// worker_stuck, which also holds back the quit here and the wait in the destructor. With no run
// going, it goes straight on to the runs that have ended but may not be finished. Returns what the
// wait for those gives.
bool logging_panel::end_log_before(const QDeadlineTimer& deadline, bool quit_worker) {
    if (runs->running()) {
        counter_timer.stop();
        if (!runs->end_before(deadline)) {
            worker_stuck = true;
        }
    }
    if (quit_worker && !worker_stuck) {
        // It has nothing more to do: it ends while the log's writer finishes.
        worker_thread->quit();
    }
    return runs->wait_for_ended(deadline);
}

// The panel learns of a run's course through these signals, and its display follows them, not the
// clicks on Start and Stop. They are connected before the widgets exist, which works because a run
// begins only from on_start_clicked.
void logging_panel::connect_runs() {
    connect(runs, &logging_run::message, this, &logging_panel::append_message);
    connect(runs, &logging_run::started, this, &logging_panel::on_run_started);
    connect(runs, &logging_run::start_failed, this, &logging_panel::on_run_start_failed);
    connect(runs, &logging_run::ending, this, &logging_panel::on_run_ending);
    connect(runs, &logging_run::ranges_open_at_end, this, &logging_panel::note_ranges_at_stop);
    connect(runs, &logging_run::stopped, this, &logging_panel::on_run_stopped);
    connect(runs, &logging_run::failed, this, &logging_panel::on_run_failed);
    connect(runs, &logging_run::last_lines_failed, this, &logging_panel::on_last_lines_failed);
    connect(runs, &logging_run::file_noticed, this, &logging_panel::note_file_notice);
    connect(runs, &logging_run::clock_stepped, this, &logging_panel::on_clock_stepped);
    connect(runs, &logging_run::zone_changed, this, &logging_panel::on_zone_changed);
    connect(runs, &logging_run::stalled, this, &logging_panel::on_run_stalled);
}

// Returns a copy made while the shared lock is still held, so the caller can go through it without
// the lock. The copy does not follow later changes.
QSet<QString> logging_panel::logged_id_set() const {
    std::shared_lock lock(logged_ids_lock);
    return logged_ids;
}

void logging_panel::update_interval_warning() {
    // With a device repeat interval of 500 ms the limit is 1000 ms: an interval of 0.5 s shows the
    // warning, while 1.0 s is not below the limit and hides it. It is a hint and does not block
    // Start.
    const bool too_short = 2.0 * static_cast<double>(device_repeat_interval.count()) > interval_spin->value() * 1000.0;
    interval_warning->setVisible(too_short);
}

// Sets the warning and the Start button together, so it must be called after a change of either
// combo and after a run begins or ends. The colour is written anew each time because the style
// sheet holds it as fixed text, which does not follow a palette change.
void logging_panel::update_separator_warning() {
    const bool comma = decimal_combo->currentIndex() == 1;
    const bool conflict = protocol::separators_conflict(separator_combo->currentIndex(), comma);
    separator_warning->setStyleSheet(
        QStringLiteral("color: %1;").arg(theme->error_text(palette()).name(QColor::HexRgb)));
    if (conflict) {
        separator_warning->setText(
            QStringLiteral("<img src='%1' width='12' height='12'> %2")
                .arg(warning_icon_path, tr("Field separator and decimal separator cannot both be comma.")));
    } else {
        separator_warning->clear();
    }
    separator_warning->setVisible(conflict);
    // Start needs both: no run going and separators that can be told apart. set_running_ui leaves
    // the button to this line, so a run's end does not enable it while the conflict stands.
    start_button->setEnabled(!running() && !conflict);
}

void logging_panel::on_browse_clicked() {
    QString start = path_edit->text().trimmed();
    if (start.isEmpty()) {
        start = QDir::homePath();
    }
    QString name = logging_prompts::save_file_name(this, tr("Save Log"), start, tr("CSV files (*.csv)"));
    // An empty name means the dialog was cancelled, and everything stays as it was.
    if (name.isEmpty()) {
        return;
    }
    // The dialog does not ask about overwriting: it would ask about the name
    // before ".csv" is added. Start checks the complete name by the file policy.
    if (!name.endsWith(QStringLiteral(".csv"), Qt::CaseInsensitive)) {
        name += QStringLiteral(".csv");
    }
    // Stored here explicitly because setText does not emit textEdited, the signal through which
    // keep_choices_as_made stores a typed path.
    config->set_logger_path(name);
    // During a run the chosen name waits in next_path, and set_running_ui puts it into the field
    // when the run has ended.
    if (running()) {
        // The field keeps showing the file this run writes, and View File opens it.
        next_path = name;
        append_message(tr("The next run will log to %1. This run goes on writing %2.").arg(name, runs->path()));
        return;
    }
    path_edit->setText(name);
}

// The checks run from those that change nothing to those that do: fields, ticked sources, the
// file's holder, the question to the user, then the right to write. The choices are stored and the
// run begun only when all have passed, so a refused start leaves the tab ready for another try.
void logging_panel::on_start_clicked() {
    if (running()) {
        return;
    }
    const QString path = path_edit->text().trimmed();
    if (!start_choices_valid(path)) {
        return;
    }
    run_columns columns = ticked_columns();
    if (columns.channels.empty()) {
        logging_prompts::critical(this, tr("Error"), tr("No sources selected."));
        return;
    }
    const int file_exists_index = file_exists_combo->currentIndex();
    const bool append = appends(file_exists_index);
    if (!may_write_file(path, append, file_exists_index)) {
        return;
    }
    // Taken before the last check, so the return just below has to give it back with let_sleep. A
    // new early return after this line must do the same.
    runs->keep_awake();
    if (!existing_file_writable(path)) {
        runs->let_sleep();
        return;
    }
    // A file the user was asked about and chose to append to or overwrite
    // is not warned of again once the run has started.
    const bool existed = QFileInfo::exists(path) && !asks(file_exists_index);
    store_start_choices(path, file_exists_index);
    begin_run(path, append, existed, std::move(columns));
}

bool logging_panel::start_choices_valid(const QString& path) {
    if (path.isEmpty()) {
        logging_prompts::critical(this, tr("Error"), tr("No output file selected."));
        return false;
    }
    // The run takes the interval the field shows, or none.
    if (!commit_typed_number(interval_spin)) {
        // The spin box writes the limits itself, so the message gives them in the same form as the
        // field does.
        logging_prompts::critical(
            this, tr("Error"),
            tr("The interval \"%1\" is not a number of seconds from %2 to %3.")
                .arg(interval_spin->text(), interval_spin->textFromValue(interval_spin->minimum()),
                     interval_spin->textFromValue(interval_spin->maximum())));
        return false;
    }
    return true;
}

// Collects what a run needs of the ticked rows, in the order of the list. Only the tick counts: a
// ticked row is taken whether or not it is shown or its device is connected.
logging_panel::run_columns logging_panel::ticked_columns() const {
    run_columns out;
    for (const logging_source_row& row : std::as_const(rows)) {
        if (!row.check_box->isChecked()) {
            continue;
        }
        out.channels.emplace_back(row.serial.toStdString(), row.id.toStdString(), row.product.toStdString(),
                                  row.id.toStdString(), row.label.toStdString(), header_unit_text(row.unit));
        // Keeps the unit text as the row has it, while the channel above carries the header's form
        // of it. The set of ids is what later handlers ask to tell whether a row belongs to the
        // run.
        out.frozen_units.insert(row.id, row.unit);
        out.columns.insert(row.id);
    }
    return out;
}

bool logging_panel::may_write_file(const QString& path, bool append, int file_exists_index) {
    // Another program's file is refused before anything is asked: no answer
    // would let this run write it. The run's own lock decides at its start;
    // a run of this tab that ended on the file is let finish first.
    const auto holder = common::file_lock::holder_of(std::filesystem::path(path.toStdU16String()));
    // A holder stops the start unless it is this program itself and an earlier run of this tab has
    // ended on the same path: that run may still be finishing the file.
    if (holder && !(holder->this_process && runs->ended_on(path))) {
        refuse_busy_file(path, *holder);
        return false;
    }
    if (asks(file_exists_index) && QFileInfo::exists(path)) {
        const QString question =
            append ? tr("File already exists. Append to it?") : tr("File already exists. Overwrite it?");
        // Anything but Yes counts as a refusal, closing the dialog included.
        if (logging_prompts::question(this, tr("File exists"), question) != QMessageBox::Yes) {
            return false;
        }
    }
    return true;
}

// A file that does not exist passes: whether it can be created shows only when the run opens it.
bool logging_panel::existing_file_writable(const QString& path) {
    const QFileInfo info(path);
    if (info.exists() && !info.isWritable()) {
        append_message(tr("ERROR: Cannot write to log file"));
        logging_prompts::critical(this, tr("Error"),
                                  tr("File is not writeable. Select another file or check permissions."));
        return false;
    }
    return true;
}

// Most of these were stored as they changed. The path still matters here: the field may show a
// name the program put there, and this one is trimmed, while typing stores it as typed.
void logging_panel::store_start_choices(const QString& path, int file_exists_index) {
    config->set_logger_path(path);
    config->set_logger_comment(comment_edit->text());
    config->set_logger_interval_s(interval_spin->value());
    config->set_logger_separator(separator_combo->currentIndex());
    config->set_logger_decimal_point(decimal_combo->currentIndex() == 1 ? 2 : 1);
    config->set_logger_timestamp(timestamp_combo->currentIndex());
    config->set_logger_error_policy(missing_data_combo->currentIndex());
    config->set_logger_file_exists(file_exists_index);
}

// Fills in the rest of the choices around the ticked columns, reading the fields and not the
// settings. The old gaps are dropped before the run begins, so that none of them is told in the
// new one.
void logging_panel::begin_run(const QString& path, bool append, bool existed, run_columns columns) {
    logging_run::choices c = std::move(columns);
    c.path = path;
    c.append = append;
    c.existed = existed;
    c.comment = comment_edit->text().toStdString();
    c.interval = log_interval_of(interval_spin->value());
    c.separator = separator_combo->currentIndex();
    // Here the decimal separator is the combo's own index, 0 or 1, and not the 1 or 2 that the
    // settings keep.
    c.decimal = decimal_combo->currentIndex();
    c.error_policy = missing_data_combo->currentIndex();
    c.stamp_format = timestamp_format_of(timestamp_combo->currentIndex());
    c.grace = grace_period;
    c.write_bom = write_bom;
    forget_source_gaps();
    runs->begin(std::move(c));
    // Clears the failure colour left by an earlier run before the new status text is set.
    status_failed = false;
    apply_status_colour();
    // Follows begin because the path field's tooltip takes its text from runs->path(), which has
    // to be the new run's file by then.
    set_running_ui(true);
    // Until the file has taken its header no line can be written.
    status_label->setText(tr("Opening the log file..."));
    counter_label->clear();
}

void logging_panel::on_run_started() {
    status_label->setText(tr("Lines written: "));
    counter_label->setText(QStringLiteral("0"));
    note_service_gap_at_start();
    // The log worker knows itself which math channels have a value.
    const auto t = std::chrono::system_clock::now();
    for (const logging_source_row& row : std::as_const(rows)) {
        // Gives each device column of the run its state at the start, all with the same time. A
        // device that is connected but stale counts as not connected.
        if (runs->columns().contains(row.id) && !is_math_row(row)) {
            post_connection(row.id, t, row.connected && !row.stale);
        }
    }
    // Started only now because before the file has its header there are no lines to count.
    counter_timer.start();
    emit logging_status_changed(true);
}

// Sends no logging_status_changed, since the change to true is announced only in on_run_started,
// which a failed start does not reach. The dialog comes last, so the fields are already free again
// behind it.
void logging_panel::on_run_start_failed(const QString& failure) {
    set_running_ui(false);
    status_label->setText(tr("Not running."));
    counter_label->clear();
    logging_prompts::critical(this, tr("Error"), failure);
}

// The count is polled at the counter interval, so the label can lag behind the file. A tick that
// comes with no run going changes nothing.
void logging_panel::on_counter_tick() {
    if (running()) {
        counter_label->setText(QString::number(runs->line_count()));
    }
}

// Only asks the run to stop. The buttons and the status change when the run reports its end.
void logging_panel::on_stop_clicked() { runs->stop(); }

// Has to come while running() still holds: say_source_gaps throws its news away when no run is
// going, and end_run_ui then forgets the gaps altogether.
void logging_panel::on_run_ending() {
    counter_timer.stop();
    // What the run has not said yet of its gaps is said before it ends.
    if (gaps) say_source_gaps();
}

// What a stopped and a failed run have in common. Callers set the status text afterwards.
void logging_panel::end_run_ui() {
    service_gap_told = false;
    forget_source_gaps();
    set_running_ui(false);
}

void logging_panel::on_run_stopped() {
    end_run_ui();
    status_label->setText(tr("Not running."));
    counter_label->clear();
    emit logging_status_changed(false);
}

// The reason and the count stay on show until the next start. The two labels read as one line,
// such as "Failed: disk full. Lines written: " followed by 1200. The count comes with the signal,
// as the label's last tick may be older.
void logging_panel::on_run_failed(const QString& reason, std::uint64_t lines) {
    end_run_ui();
    status_failed = true;
    apply_status_colour();
    status_label->setText(tr("Failed: %1. Lines written: ").arg(reason));
    counter_label->setText(QString::number(lines));
    emit logging_status_changed(false);
}

// Changes the status alone. Freeing the fields and announcing the end of logging belong to the
// handlers of the run's end.
void logging_panel::on_last_lines_failed(const QString& reason, std::uint64_t lines) {
    status_failed = true;
    apply_status_colour();
    status_label->setText(tr("Failed: %1. Lines written: ").arg(reason));
    counter_label->setText(QString::number(lines));
}

void logging_panel::apply_status_colour() {
    if (status_label == nullptr) {
        return;
    }
    // The empty style sheet gives the label its ordinary colour back. The flag, not the colour, is
    // what is kept, so a palette change can work the colour out again.
    status_label->setStyleSheet(
        status_failed ? QStringLiteral("color: %1;").arg(theme->error_text(palette()).name(QColor::HexRgb))
                      : QString());
}

void logging_panel::set_sleep_control(common::sleep_control control) { runs->set_sleep_control(std::move(control)); }

// Switches the whole tab between running and idle. The steps at the end of a run are ordered: the
// waiting path goes into the field, the rows are freed and relabelled, the Start button is set,
// and a postponed reset comes last.
void logging_panel::set_running_ui(bool is_running) {
    stop_button->setEnabled(is_running);
    // A run's channels are fixed at its start: Select All and Select None wait for its end too.
    for (QWidget* w : std::initializer_list<QWidget*>{path_edit, comment_edit, interval_spin, separator_combo,
                                                      decimal_combo, timestamp_combo, missing_data_combo,
                                                      file_exists_combo, select_all_button, select_none_button}) {
        w->setEnabled(!is_running);
    }
    path_edit->setToolTip(
        is_running ? tr("This run writes %1. Browse chooses the file of the next run.").arg(runs->path())
                   : QString());
    // The exchange empties next_path as it is used, so the name is put into the field once and
    // does not return after a later run.
    if (!is_running && !next_path.isEmpty()) {
        path_edit->setText(std::exchange(next_path, QString()));
    }
    for (const logging_source_row& row : std::as_const(rows)) {
        row.row_widget->setEnabled(!is_running);
    }
    if (!is_running && std::exchange(rows_outside_run, false)) {
        // Rows that came during the run are shown as the next run takes them.
        refresh_source_labels();
    }
    update_separator_warning();
    // Last, so that the defaults replace what was set above, the path included. running() must be
    // false by now, or on_config_reset would only put the reset off again.
    if (!is_running && reset_after_run) {
        on_config_reset();
    }
}

void logging_panel::append_message(const QString& text) { messages->append(text); }

void logging_panel::on_clear_messages() { messages->clear(); }

void logging_panel::on_save_messages() { messages->save(); }

QTextEdit* logging_panel::message_area() const { return messages->text_area(); }

void logging_panel::on_config_reset() {
    // A run keeps its options and channels; the tab takes the defaults once it ends.
    if (running()) {
        reset_after_run = true;
        return;
    }
    reset_after_run = false;
    // Setting a field to a different value fires its change signal, which refreshes the warnings
    // and stores the value it was just read from, so the settings do not change.
    interval_spin->setValue(config->logger_interval_s());
    separator_combo->setCurrentIndex(config->logger_separator());
    decimal_combo->setCurrentIndex(config->logger_decimal_point() == 2 ? 1 : 0);
    timestamp_combo->setCurrentIndex(config->logger_timestamp());
    missing_data_combo->setCurrentIndex(config->logger_error_policy());
    file_exists_combo->setCurrentIndex(config->logger_file_exists());
    path_edit->setText(config->logger_path());
    comment_edit->setText(config->logger_comment());
    restore_splitter_state();
    // The ticks are kept per source id in the settings, so each row asks for its own.
    for (const logging_source_row& row : std::as_const(rows)) {
        row.check_box->setChecked(config->source_checked(row.id));
    }
}

void logging_panel::restore_splitter_state() {
    const QByteArray state = config->logger_splitter_state();
    if (!state.isEmpty()) {
        splitter->restoreState(state);
    } else {
        // QSplitter shares out its real width in proportion to these numbers, so 1 and 1 ask for
        // equal halves, within the minimum widths of the two sides.
        splitter->setSizes({1, 1});
    }
}

void logging_panel::apply_scroll_area_style() {
    // The palette is picked by the dark mode setting, not taken from the widget's current palette.
    const QPalette pal = config->dark_mode() ? theme->dark_palette() : theme->light_palette();
    const QString colour = theme->scroll_area_bg(pal).name(QColor::HexRgb);
    sources_scroll_area->setStyleSheet(QStringLiteral("QScrollArea { border: none; background: %1; }").arg(colour));
    for (QWidget* w : {sources_scroll_area->viewport(), sources_container}) {
        // The "#name" selector keeps the background on the viewport and the container. Without a
        // selector the rule would pass down to the rows inside them.
        w->setStyleSheet(QStringLiteral("#%1 { background: %2; }").arg(w->objectName(), colour));
    }
}

void logging_panel::showEvent(QShowEvent* event) {
    // The sizes are restored at the first show, not in the constructor, where the splitter does
    // not have its real width yet. Later shows skip this, so the position the user has dragged to
    // is kept.
    if (!shown_once) {
        shown_once = true;
        restore_splitter_state();
    }
    QWidget::showEvent(event);
}

void logging_panel::changeEvent(QEvent* event) {
    // The style sheets hold their colours as fixed text, so each has to be written again when the
    // palette changes.
    if (event->type() == QEvent::PaletteChange) {
        apply_scroll_area_style();
        update_separator_warning();
        apply_status_colour();
    }
    QWidget::changeEvent(event);
}

}  // namespace sorvik::view::ui
