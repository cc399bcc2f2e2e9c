#pragma once
// The "Math Channels" card of the Sources tab: creates, edits and deletes the
// math channel definitions, hands them to the math processor and shows the
// processor's results.

#include <cstdint>
#include <limits>
#include <optional>

#include <QGroupBox>
#include <QList>
#include <QSet>
#include <QString>

#include "sorvik/view/core/records.hpp"
#include "sorvik/view/core/stored_math_rows.hpp"
#include "sorvik/view/ui/expression_checker.hpp"

class QCheckBox;
class QComboBox;
class QFontMetrics;
class QGridLayout;
class QLabel;
class QPushButton;
class QToolButton;

namespace sorvik::view::core {
class app_config;
class theme;
}  // namespace sorvik::view::core

namespace sorvik::view::ui {

class alias_line_edit;
class background_call;
class box_title_badge;
class expression_editor;

class math_card : public QGroupBox {
    Q_OBJECT

public:
    static constexpr int max_channels = core::max_math_channels;

    struct math_row {
        QString id;
        int grid_row = 0;
        QLabel* id_label = nullptr;
        expression_editor* editor = nullptr;
        QLabel* current_label = nullptr;
        QLabel* min_label = nullptr;
        QLabel* max_label = nullptr;
        QToolButton* reset_button = nullptr;
        QComboBox* unit_combo = nullptr;
        alias_line_edit* alias_edit = nullptr;
        QCheckBox* bigview_check = nullptr;
        QCheckBox* graph_check = nullptr;
        QPushButton* delete_button = nullptr;
        // NaN until the first value.
        double min_value = std::numeric_limits<double>::quiet_NaN();
        double max_value = std::numeric_limits<double>::quiet_NaN();
        // Minimum, maximum changed since they were last drawn.
        bool min_changed = false;
        bool max_changed = false;
        // A value has been drawn in its widgets: until then each value that
        // comes is drawn at once, not at the next refresh.
        bool value_drawn = false;
        // Values computed before this time (by the row's earlier expression) do not
        // enter the minimum and maximum. Null: every value does. The steady clock's
        // time decides for values that carry theirs (a step of the wall clock
        // moves only the stamps).
        QDateTime extremes_since;
        std::int64_t extremes_since_ns = 0;
        core::channel_snapshot last;
        // The last text of this row whose check passed: only such a text
        // reaches the processor.
        QString passed_expression;
        bool passed = false;
        // The series of the values shown (see channel_snapshot::series).
        std::uint64_t series = 0;
        // The stored choices, read with the stored rows, shown once the row's
        // widgets are made: the alias field's text and its placeholder, the
        // Big View and Graph ticks.
        QString alias_text;
        QString default_label;
        bool bigview = false;
        bool graph = false;
        // The card's own check of the stored text: the owner of the request
        // while it runs, and its answer until the editor is made.
        QObject* stored_check = nullptr;
        std::optional<expression_check> stored_verdict;
        bool stored_check_sent = false;
        // Its widgets are made (rows are made in order, after the card is
        // first drawn or when anything needs them).
        bool built() const { return editor != nullptr; }
    };

    math_card(core::app_config* config, int debounce_ms, const core::theme* theme, QWidget* parent = nullptr);
    ~math_card() override;

    // Attaches the processor and takes its evaluation limit (its
    // "eval_timeout_ms" property) for the expression checks, so that both
    // judge an expression by the one configured limit.
    void set_math_processor(QObject* processor);
    void set_available_channels(const QList<core::channel_info>& list);
    // How many device channels expressions may refer to.
    int available_channel_count() const { return static_cast<int>(channels.size()); }
    void refresh_values();
    int value_text_width(const QFontMetrics& m) const;
    int minmax_text_width(const QFontMetrics& m) const;
    void set_value_column_widths(int value_width, int minmax_width);
    // Narrower than the description column's usual least width, each row's
    // expression goes to a line of its own below the row, across the columns
    // from Expression to Alias, and stays readable; the row's Expression cell
    // then stays empty, so the columns still line up with the device cards.
    void set_flexible_column_width(int width);
    // Gives the Big View and Graph columns the width tick_columns_narrow() says.
    void fit_tick_columns();
    bool expressions_on_own_lines() const { return expressions_apart; }
    int id_text_width() const;
    void set_id_column_width(int width);
    void reload_config();
    // The time one expression validation may run (the math processor's watchdog limit).
    void set_eval_limit(int ms);
    int eval_limit() const { return eval_limit_ms; }
    // Runs the rows' expression checks one at a time, off the GUI thread.
    expression_checker* checker() const { return expression_check_runner; }

    const QList<core::math_channel_def>& defs() const { return _defs; }
    // Every row with its widgets: those not made yet are made first.
    const QList<math_row>& table_rows();
    // Every row as it stands: one not made yet has no widgets.
    const QList<math_row>& rows_as_made() const { return rows; }
    // Rows whose widgets are not made yet. The stored rows are read with the
    // card, their texts sent to be checked when it gets its processor; once it
    // has been drawn, their widgets are made, a few rows per event-loop turn,
    // so that the window shows without waiting for them.
    int rows_to_make() const { return static_cast<int>(rows.size()) - made_rows; }
    QPushButton* add() const { return add_button; }
    QPushButton* help() const { return help_button; }
    // Shown while the math worker is not started again (it was lost too often).
    QPushButton* restart() const { return restart_button; }

    QCheckBox* bigview_select_all() const { return bigview_all; }
    QCheckBox* graph_select_all() const { return graph_all; }
    // How many times a header box was set from its rows; a Select All sets it once.
    int header_updates() const { return header_update_count; }
    // The id the next Add would give out: one that neither this card nor the
    // settings file holds now.
    QString next_id() const;
    // The stored rows as the card found them at start, for the settings writer.
    const core::math_rows_seen& rows_seen_at_start() const { return seen_at_start; }

Q_SIGNALS:
    void bigview_channel_toggled(QString channel_id, bool checked);
    void graph_channel_toggled(QString channel_id, bool checked);
    void math_channel_defs_changed(QList<sorvik::view::core::math_channel_def> defs);

public Q_SLOTS:
    void on_math_channels_updated(QList<sorvik::view::core::channel_snapshot> snap);

private Q_SLOTS:
    void on_worker_restarts_stopped(bool stopped);
    void on_add_clicked();
    void on_alias_changed(QString channel_id, QString alias);

public:
    // The delete handler of the row with this id (the row's Delete button).
    void delete_channel(const QString& id);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void apply_card_style();
    // The column heads, with the select-all boxes.
    void build_header_row();
    // Help, Restart math and Add, below the rows.
    void build_footer();
    void load_defs();
    // A row of the def, with its stored choices, and no widgets yet.
    math_row stored_row(core::math_channel_def& def);
    void build_row(int index, bool focus);
    // The widgets of one field of a row, one function each, in the order they are made.
    void build_id_field(math_row& row, const core::math_channel_def& d);
    void build_expression_field(math_row& row, const core::math_channel_def& d);
    // Current, minimum and maximum.
    void build_value_fields(math_row& row);
    void build_reset_field(math_row& row, const core::math_channel_def& d);
    void build_unit_field(math_row& row, const core::math_channel_def& d);
    void build_alias_field(math_row& row, const core::math_channel_def& d);
    void build_bigview_field(math_row& row, const core::math_channel_def& d);
    void build_graph_field(math_row& row, const core::math_channel_def& d);
    void build_delete_field(math_row& row, const core::math_channel_def& d);
    // Puts the row's fields (all but its expression editor) in the grid.
    void place_row_fields(const math_row& row);
    // What the row's fields tell the card.
    void connect_row(const math_row& row);
    // Makes the next rows' widgets, for one share of an event-loop turn, and
    // asks for another turn while rows are left.
    void make_some_rows();
    // Asks for make_some_rows, behind the news and repaints that wait, once
    // the card has been drawn and while rows are left to make.
    void make_rows_soon();
    void make_all_rows();
    void make_stored_row();
    void show_rows_from(int first);
    // The row's fields come after the row above in the Tab order (after the
    // card's footer for the first), wherever in the window it was made.
    void order_tab_stops(int index);
    // Checks every stored text not checked yet, at once: the rows compute as
    // soon as their texts have passed, with or without their widgets.
    void check_stored_rows();
    void on_stored_check_done(const QString& id, const QString& expression, const expression_check& check);
    bool ticked(const math_row& row, bool bigview) const;
    // The row's widgets, in the order they are made.
    static QList<QWidget*> widgets_of(const math_row& row);
    // One push to the processor for the answers of one event-loop turn.
    void push_defs_soon();
    // No stored text's check is out.
    bool stored_checks_answered() const;
    void push_defs_to_processor();
    void follow_commits(bool changed);
    void update_delete_buttons();
    void move_footer();
    // Puts the row's expression editor in its cell, or on its own line below the row.
    void place_editor(math_row& row);
    // A row takes two lines of the grid: its cells, then the line its expression may take.
    static int grid_row_of(int index) { return 2 * index + 2; }
    void update_select_all(QCheckBox* box, bool bigview);
    void on_select_all_clicked(bool bigview, bool checked);
    void on_expression_committed(const QString& id, const QString& expression);
    void on_check_not_run(const QString& id);
    // Tells the row's editor what the row computes while its text is not checked.
    void update_running_note(const math_row& row) const;
    void on_unit_changed(const QString& id, int index);
    void on_alias_edited(const QString& id);
    void on_reset(const QString& id);
    void on_digits_changed();
    // Counts the row's latest value for its minimum and maximum.
    void take_extremes(math_row& row);
    int row_index(const QString& id) const;
    void show_value(QLabel* label, double value) const;
    void show_unit(const math_row& row) const;
    void refresh_row(math_row& row);

    expression_checker* expression_check_runner = nullptr;
    QGridLayout* grid = nullptr;
    box_title_badge* title_badge = nullptr;
    QPushButton* add_button = nullptr;
    QPushButton* help_button = nullptr;
    QPushButton* restart_button = nullptr;
    QCheckBox* bigview_all = nullptr;
    QCheckBox* graph_all = nullptr;
    // A Select All sets its header once, after every row.
    bool selecting_all = false;
    int header_update_count = 0;
    QWidget* footer = nullptr;
    QLabel* id_header = nullptr;
    QLabel* current_header = nullptr;
    QLabel* min_header = nullptr;
    QLabel* max_header = nullptr;
    QLabel* expression_header = nullptr;
    QList<math_row> rows;
    // Rows [0, made_rows) have their widgets.
    int made_rows = 0;
    bool rows_scheduled = false;
    // Posts the shares of rows (made at first need).
    background_call* row_maker = nullptr;
    bool push_scheduled = false;
    // The values have been drawn at least once (refresh_values).
    bool values_drawn = false;
    // The card has been painted at least once.
    bool drawn = false;
    QList<core::math_channel_def> _defs;
    core::math_rows_seen seen_at_start;
    // Ids of rows deleted here: the file may hold them until the next write.
    QSet<QString> deleted_ids;
    QList<core::channel_info> channels;
    core::app_config* config;
    QObject* processor = nullptr;
    qint64 debounce_ms;
    // A follow-up of passed checks is on its way (follow_commits).
    bool commits_to_follow = false;
    // One of the checks it follows changed a definition.
    bool defs_changed_to_tell = false;
    const core::theme* theme;
    int eval_limit_ms;
    int value_width;
    int minmax_width;
    int flexible_width = 200;
    bool expressions_apart = false;
    int bigview_width;
    int graph_width;
    int action_width;
};

}  // namespace sorvik::view::ui
