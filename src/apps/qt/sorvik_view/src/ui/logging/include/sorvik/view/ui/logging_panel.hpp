#pragma once
// The Logging tab: the user ticks channels, chooses the CSV options and starts
// and stops interval logging; live readings of the ticked channels go to a log
// worker on its own thread, which feeds the running run's logger. The tab keeps
// its widgets and what they show; the run (logging_run) tells it what happened.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMap>
#include <QPixmap>
#include <QPointF>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QWidget>

#include "sorvik/view/core/range_episodes.hpp"
#include "sorvik/view/core/records.hpp"
#include "sorvik/view/ui/logging_run.hpp"
#include "sorvik/view/ui/logging_source_row.hpp"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QGridLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QSplitter;
class QTextEdit;
class QThread;
class QVBoxLayout;

namespace sorvik::common::file_lock {
struct holder;
}

namespace sorvik::view::core {
class app_config;
class theme;
struct poller_handle;
struct registry_lag_notice;
}  // namespace sorvik::view::core

namespace sorvik::view::ui {

class log_worker;
class logging_messages;

using std::chrono::milliseconds;

class logging_panel : public QWidget {
    Q_OBJECT

public:
    logging_panel(core::app_config* config, milliseconds counter_interval, milliseconds follow_interval, bool write_bom,
                  milliseconds device_repeat_interval, const core::theme& theme, QWidget* parent = nullptr);
    ~logging_panel() override;

    void connect_poller(const core::poller_handle& handle);

    bool running() const { return runs->running(); }
    // A run whose file is still being opened (and its header written) on the
    // loggers' thread; it counts as running.
    bool starting() const { return runs->starting(); }
    bool source_gaps_unsaid() const;  // devices that went or came are still to be said
    struct run_gaps;                  // the run's stretches without readings (logging_gaps.hpp)
    struct gap_event;
    // How long a line waits for a channel that has not reported (tests); takes
    // effect at the next start.
    void set_grace_period(milliseconds grace) { grace_period = grace; }

    // At a shut-down that keeps the window (a thread feeding it did not stop):
    // ends a running log and waits, within the shut-down bound, until its lines
    // are written and the file is closed. A writer that does not finish in time
    // is named in the log and left in place.
    void end_log_at_exit();

    // What tests and screenshots look at.
    const QMap<QString, logging_source_row>& source_rows() const { return rows; }
    // Source labels written so far (each one shapes and sets its text).
    qint64 source_label_writes() const { return label_writes; }
    // Rows looked up by their place in the source list so far (placing rows and
    // the math separator reads a few of them, not every one).
    qint64 source_row_lookups() const { return row_lookups; }
    QSet<QString> logged_id_set() const;
    // The most readings that waited at once for the log worker to take them.
    std::size_t most_readings_waiting_for_the_log() const;
    log_worker* log_worker_object() const { return worker; }
    QLineEdit* path_field() const { return path_edit; }
    QLineEdit* comment_field() const { return comment_edit; }
    QComboBox* separator_choice() const { return separator_combo; }
    QComboBox* decimal_choice() const { return decimal_combo; }
    QComboBox* timestamp_choice() const { return timestamp_combo; }
    QComboBox* missing_data_choice() const { return missing_data_combo; }
    QComboBox* file_exists_choice() const { return file_exists_combo; }
    QDoubleSpinBox* interval_field() const { return interval_spin; }
    QLabel* interval_warning_label() const { return interval_warning; }
    QLabel* separator_warning_label() const { return separator_warning; }
    // Shown while the interval is under a second and the time stamps are in
    // whole seconds: such a run writes several lines with each stamp.
    QLabel* stamp_note_label() const { return stamp_note; }
    QPushButton* start() const { return start_button; }
    QPushButton* stop() const { return stop_button; }
    QLabel* status() const { return status_label; }
    QLabel* counter() const { return counter_label; }
    QTextEdit* message_area() const;
    QWidget* math_separator_widget() const { return math_separator; }
    QVBoxLayout* source_list_layout() const { return sources_layout; }
    // Ticks or unticks every row; nothing during a run, whose channels are fixed at its start.
    void select_all(bool ticked);
    // Replaces how the system is kept awake during a run (tests); not during a run.
    void set_sleep_control(common::sleep_control control);
    // Run number `run` saw the system clock step: said with both of its times, and
    // the line from which the new time stamps the lines.
    void on_clock_stepped(std::uint64_t run, const common::timing::wall_clock_step& step,
                          std::optional<std::chrono::system_clock::time_point> first_line);
    // The line of run number `run` stamped `line` lies at another offset of the
    // local zone from UTC than the line before it: said, when the run's stamps are
    // in local time.
    void on_zone_changed(std::uint64_t run, std::chrono::system_clock::time_point line,
                         const common::timing::zone_at& before, const common::timing::zone_at& after);
    // Nothing of run `run`'s program ran from `from` to `to` (it was stopped): said.
    void on_run_stalled(std::uint64_t run, std::chrono::system_clock::time_point from,
                        std::chrono::system_clock::time_point to);
    // Runs that were stopped and whose thread has not finished yet (a target
    // that blocks holds it); they hold no later run.
    int unfinished_runs() const { return runs->unfinished(); }
    // The log interval given to the logger for a spin box value in seconds.
    static milliseconds log_interval_of(double seconds);
    // The timestamp format code of a timestamp choice.
    static int timestamp_format_of(int index);

signals:
    void logging_status_changed(bool running);

public slots:
    void on_math_channel_defs_changed(QList<sorvik::view::core::math_channel_def> defs);
    void on_math_channels_updated(QList<sorvik::view::core::channel_snapshot> snap);
    void on_alias_changed(QString channel_id, QString alias);
    void on_device_added(sorvik::view::core::device_info info);
    void on_device_removed(QString serial);
    // An Ostrel went (its link lost): its devices that go in the same turn are said as one.
    void on_ostrel_removed(QString serial);
    void on_browse_clicked();
    void on_start_clicked();
    void on_stop_clicked();
    void on_view_file_clicked();
    void on_counter_tick();
    void on_clear_messages();
    void on_save_messages();
    void on_config_reset();
    void on_ostrel_hidden_changed(QString ostrel_serial, bool hidden);
    // The service (service mode) went away, or answers again.
    void on_service_lost();
    void on_service_back();
    // A channel's calibration was switched on or off: a logged column now holds other values.
    void on_apply_calibration_changed(QString channel_id, bool apply);
    // Altitudes are re-based to the new reference: a logged altitude column now holds other values.
    void on_ref_slp_changed(double kpa);
    // A device reported the calibration points of a channel (at its arrival, and
    // after each change): new points give a logged calibrated column another meaning.
    void on_calibration_points(QString serial, QString channel_key, QList<QPointF> points, QString unit);

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void append_message(const QString& text);
    QString file_to_view() const;
    // The parts of the tab, each built inside the parent it keeps.
    void build_sources_box();
    void build_options_box(QWidget* right, QVBoxLayout* right_layout);
    void build_interval_field(QWidget* options_box, QGridLayout* grid);
    void connect_option_choices();
    // Every field's value goes to the settings as it is changed, Start or not.
    void keep_choices_as_made();
    void build_file_box(QWidget* right, QVBoxLayout* right_layout);
    void build_control_box(QWidget* right, QVBoxLayout* right_layout);
    void build_messages_box(QWidget* right, QVBoxLayout* right_layout);
    void start_log_worker();
    // The run tells the tab what happened to it.
    void connect_runs();
    void on_run_started();
    void on_run_start_failed(const QString& failure);
    void on_run_ending();
    void on_run_stopped();
    void on_run_failed(const QString& reason, std::uint64_t lines);
    void on_last_lines_failed(const QString& reason, std::uint64_t lines);
    // A run has ended: the options unlock and the counter stops.
    void end_run_ui();
    // The steps of Start.
    using run_columns = logging_run::choices;  // its channels, units and columns
    bool start_choices_valid(const QString& path);
    run_columns ticked_columns() const;
    // Refuses a file another program writes, and asks before writing over an
    // existing one where the choice says so.
    bool may_write_file(const QString& path, bool append, int file_exists_index);
    bool existing_file_writable(const QString& path);
    void store_start_choices(const QString& path, int file_exists_index);
    void begin_run(const QString& path, bool append, bool existed, run_columns columns);
    void refuse_busy_file(const QString& path, const common::file_lock::holder& holder);
    // Said in Messages: what the run noticed about its file (the field and View File follow it).
    void note_file_notice(std::uint64_t run, const sorvik::logging::file_notice& notice);
    void follow_run_file(const QString& now_at);
    QString file_notice_text(const QString& path, const sorvik::logging::file_notice& notice) const;
    void update_stamp_note();
    void set_running_ui(bool running);
    void update_separator_warning();
    void update_interval_warning();
    void restore_splitter_state();
    void apply_scroll_area_style();
    // A row's tick, from a click or the stored preferences: what is forwarded
    // to the log worker and what it logs.
    void set_logged(const QString& id, bool logged);
    void refresh_source_labels();
    void write_source_label(const logging_source_row& row, int width);
    QString source_label_text(const logging_source_row& row, int width) const;
    // The source row whose widget stands at this index of the sources layout,
    // or nullptr (a separator, a stretch, or a widget of no row).
    const logging_source_row* source_row_at(int layout_index) const;
    int source_insert_index(const QString& serial, const QString& product, const QString& id) const;
    // The index of the first row whose key is greater than (or, with or_equal,
    // equal to) the given one; the list is kept in key order.
    int source_key_bound(const QString& serial, const QString& product, const QString& id, bool or_equal) const;
    void insert_source_row(const logging_source_row& row);
    void take_source_row(const logging_source_row& row);
    void update_math_separator();
    void apply_ostrel_visibility();
    void build_row(logging_source_row& row);
    void forward_channels(const core::channel_update_batch& batch);
    void refresh_units(const QList<core::channel_snapshot>& snap);
    static bool is_math_row(const logging_source_row& row);
    void set_row_current(logging_source_row& row, bool current, const QDateTime& reading_time);
    // Shows whether a math row has a value, as the math thread last said.
    void show_math_row_current(const QString& id);
    // Tells the Logging tab and the log that a logged math row was deleted, or
    // now computes its (new) expression.
    void note_math_column_change(const logging_source_row& row, bool deleted);
    // A logged math row's values change meaning (an input's unit changed) at `at`.
    void note_math_meaning_change(const QString& id, const QString& why, const QDateTime& at);
    // A logged device column holds values of another meaning from now on: `holds` says what.
    // At `at`, or now when it is null.
    void note_column_meaning_change(const logging_source_row& row, const QString& why, const QString& holds,
                                    const QDateTime& at = QDateTime());
    // The log worker found a logged column's readings in a unit that does not
    // convert to the one it was declared with (or in that unit again).
    void note_unit_change(const QString& id, const QString& unit, const QString& declared, const QDateTime& at);
    // Whether a row is ticked but is no column of the running run (it came after Start).
    bool outside_run(const logging_source_row& row) const;
    // Says that a device came during the run with channels the run does not log.
    void note_device_outside_run(const core::device_info& info);
    // Tells the run that starts of a service gap already under way.
    void note_service_gap_at_start();
    // Has the log worker tell the tab of a column's unit changes and of its readings
    // out of range in its unit: the latter said once when an episode begins and once
    // when it ends (or at Stop, for those still open).
    void watch_column_meanings();
    void note_range_episode(const QString& id, const QString& unit, bool began, const QDateTime& began_at,
                            const QDateTime& ended_at);
    void note_ranges_at_stop(const QList<core::range_episodes::episode>& open);
    // A device with columns in the running run went away, or came back (a USB
    // sensor unplugged, a hub's link lost, a device gone from a hub, a
    // simulated device switched off): said once per gap, with its times. The
    // news of one event-loop turn is said together, one message per hub.
    run_gaps& run_gap_state();
    void note_source_gone(const QString& serial);
    void note_source_back(const core::device_info& info);
    void queue_gap_event(gap_event e);
    void say_source_gaps();
    void say_sources_gone(const QString& gateway, const QList<gap_event>& news, bool hub_lost);
    void say_sources_back(const QString& gateway, const QList<gap_event>& news);
    QStringList run_columns_of(const QString& serial) const;
    // Said once per stretch of a run: the math worker silent or back, the device registry behind or caught up.
    void note_math_worker_gap(const QList<QPair<QString, QPair<QDateTime, std::int64_t>>>& rows, bool began);
    void note_registry_lag(const core::registry_lag_notice& notice);
    // Forgets the gaps of a run that ended.
    void forget_source_gaps();
    void post_connection(const QString& id, std::chrono::system_clock::time_point t, bool connected);
    // Ends a running log (and, with quit_worker, the worker's thread) and waits
    // until every run's writing has finished; false when the deadline passed
    // first (each writer still working is then named and left in place).
    bool end_log_before(const QDeadlineTimer& deadline, bool quit_worker);
    // The status in the error colour after a failed run, else in the usual one.
    void apply_status_colour();

    core::app_config* config;
    milliseconds counter_interval;
    milliseconds follow_interval;
    bool write_bom;
    milliseconds device_repeat_interval;
    const core::theme* theme;
    QSplitter* splitter = nullptr;
    bool shown_once = false;
    QGroupBox* sources_box = nullptr;
    QScrollArea* sources_scroll_area = nullptr;
    QWidget* sources_container = nullptr;
    QVBoxLayout* sources_layout = nullptr;
    QWidget* math_separator = nullptr;
    QLineEdit* path_edit = nullptr;
    QLineEdit* comment_edit = nullptr;
    QComboBox* separator_combo = nullptr;
    QComboBox* decimal_combo = nullptr;
    QLabel* separator_warning = nullptr;
    QLabel* stamp_note = nullptr;
    QComboBox* timestamp_combo = nullptr;
    QComboBox* missing_data_combo = nullptr;
    QComboBox* file_exists_combo = nullptr;
    QDoubleSpinBox* interval_spin = nullptr;
    QLabel* interval_warning = nullptr;
    QPushButton* start_button = nullptr;
    QPushButton* stop_button = nullptr;
    QPushButton* select_all_button = nullptr;
    QPushButton* select_none_button = nullptr;
    bool reset_after_run = false;  // Restore Defaults came during a run
    QLabel* status_label = nullptr;
    QLabel* counter_label = nullptr;
    logging_messages* messages = nullptr;
    QMap<QString, logging_source_row> rows;
    // The id length the source labels are padded to.
    int label_id_width = 0;
    // Where each cut id differs from ids like it (see distinct_places).
    QHash<QString, int> label_id_places;
    qint64 label_writes = 0;
    mutable qint64 row_lookups = 0;
    QPixmap warning_pixmap;
    // How many rows are math rows, and whether the separator is in the list:
    // the separator moves only when these or the first math row change.
    int math_row_count = 0;
    bool separator_placed = false;
    // The run from Start to its end, and the runs whose thread is still finishing.
    logging_run* runs = nullptr;
    // A file chosen with Browse while a run logs: the field shows it, and the
    // next Start uses it, once the run has ended.
    QString next_path;
    milliseconds grace_period{5000};
    bool status_failed = false;      // the status tells of a failed run
    QDateTime service_lost_at;       // when the service went away, until it is back (runs or not)
    QElapsedTimer service_lost_for;  // how long it has been away, whatever the wall clock did
    bool service_gap_told = false;   // the running run has said that the service is away
    std::unique_ptr<run_gaps> gaps;  // the running run's stretches without readings, and what is unsaid
    // Devices that came after the start, said once per run.
    QSet<QString> announced_outside_run;
    // Rows shown as not logged by the running run; written again once it ends.
    bool rows_outside_run = false;
    // The calibration points each device channel ("serial/key") last reported.
    QHash<QString, QPair<QList<QPointF>, QString>> known_calibrations;
    QTimer counter_timer;
    log_worker* worker = nullptr;
    QThread* worker_thread = nullptr;
    bool worker_stuck = false;  // it did not answer within the shut-down bound
    // A standard lock, so that thread checkers see it (the poller and math threads read).
    mutable std::shared_mutex logged_ids_lock;
    QSet<QString> logged_ids;
    // Readings on their way to the log worker (every one is kept, in order with
    // the worker's other news), and the most that waited at once.
    struct forwarded {
        std::atomic<std::size_t> waiting{0};
        std::atomic<std::size_t> most{0};
    };
    std::shared_ptr<forwarded> to_log = std::make_shared<forwarded>();
    // Whether each math channel has a value, by its latest evaluation, and why
    // not; written on the math thread, read on this one.
    struct math_row_state {
        bool current = true;
        QString error;
        bool waiting = false;  // its last value stands while the math worker does not answer
        QDateTime valued_at;   // its last new value (valued_ns: its steady time)
        std::int64_t valued_ns = 0;
    };
    mutable std::mutex math_state_lock;
    QHash<QString, math_row_state> math_states;
    // Where the log worker's thread reports a logged column's unit or range;
    // emptied when the panel goes.
    struct start_reply_target {
        std::mutex lock;
        logging_panel* panel = nullptr;
    };
    std::shared_ptr<start_reply_target> start_replies;
};

}  // namespace sorvik::view::ui
