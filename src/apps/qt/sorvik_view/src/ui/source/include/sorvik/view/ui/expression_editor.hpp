#pragma once
// Editor of a math channel expression, one line as typed (a stored text shows all
// of its lines): colours channel references, validates the text after a pause in typing (on a worker thread, through an
// expression_checker) and shows either the engine's message, that a check is
// still running, or an error text given by its owner.

#include <QElapsedTimer>
#include <QList>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QSyntaxHighlighter>
#include <QTextCharFormat>
#include <QTimer>
#include <QWidget>

#include "sorvik/view/core/records.hpp"
#include "sorvik/view/ui/expression_checker.hpp"

class QLabel;
class QMimeData;
class QRegularExpression;

namespace sorvik::view::core {
class theme;
}

namespace sorvik::view::ui {

// Evaluates script in a new engine (so earlier texts leave nothing behind) on
// the calling thread; a watchdog thread interrupts it once it has run for
// limit_ms. Blocks for as long as the engine does: the editor checks through
// an expression_checker instead.
expression_check evaluate_bounded(const QString& script, int limit_ms);

// The channel reference pattern: "[serial:NN]" or "[serial:NN_nc]".
const QRegularExpression& channel_reference_pattern();

// A note when the expression writes a number with a decimal comma ("1,5"), which
// JavaScript reads as two values; empty otherwise. The expression still runs.
QString decimal_comma_warning(const QString& expression);

// The script a check runs for an expression: each channel reference reads 1.0.
QString expression_check_script(const QString& expression);

class expression_editor : public QWidget {
    Q_OBJECT

public:
    // Same limit as the math processor's watchdog by default; the math card
    // takes the processor's own limit once it has one.
    static constexpr int default_eval_limit_ms = 10;
    // A check that takes longer than this is shown as running.
    static constexpr int checking_notice_ms = 100;
    // A check not answered for this long is shown as waiting, with what the
    // row computes meanwhile (the running note). It counts from when the text
    // was first sent to a worker, whatever was tried since: a check that
    // waits its turn behind another row's has not been sent.
    static constexpr int waiting_notice_ms = 3000;
    // A check that could not run is tried again after a pause: this one
    // first, doubling after each try up to the longest.
    static constexpr int first_recheck_ms = 5000;
    static constexpr int longest_recheck_ms = 60000;
    // Height of the input for one line; it grows by a line for each further line.
    static constexpr int single_line_height = 28;

    class single_line_edit : public QPlainTextEdit {
    public:
        using QPlainTextEdit::QPlainTextEdit;
        ~single_line_edit() override = default;

    protected:
        void keyPressEvent(QKeyEvent* event) override;
        void insertFromMimeData(const QMimeData* source) override;
    };

    class highlighter : public QSyntaxHighlighter {
    public:
        highlighter(QTextDocument* document, const QPalette& palette, const core::theme* theme);
        ~highlighter() override = default;
        void apply_palette(const QPalette& palette);
        bool set_known_ids(const QSet<QString>& ids);  // true when the set changed
        const QSet<QString>& ids() const { return known_ids; }
        int rehighlight_count() const { return rehighlights; }

    protected:
        void highlightBlock(const QString& text) override;

    private:
        const core::theme* theme;
        QSet<QString> known_ids;
        QTextCharFormat known_format;
        QTextCharFormat unknown_format;
        int rehighlights = 0;
    };

    expression_editor(int debounce_ms, const core::theme* theme, QWidget* parent = nullptr);
    ~expression_editor() override;

    void set_expression(const QString& text);
    // Shows a stored text whose check its owner has asked for: the editor
    // schedules no check of its own and waits, as for its own check, for the
    // answer the owner hands over (take_check).
    void set_stored_expression(const QString& text);
    // The answer to the owner's check of expression, taken as the answer to the
    // editor's own check while that is still its text and no check of another
    // text has been asked for since.
    void take_check(const QString& expression, const expression_check& check);
    void set_channels(const QList<core::channel_info>& channels);
    void set_error_text(const QString& text);
    void focus_input();
    // The time one validation may run before it is refused.
    void set_eval_limit(int ms) { eval_limit_ms = ms; }
    int eval_limit() const { return eval_limit_ms; }
    // Checks go through checker (shared by the rows of one card); without one
    // the editor makes its own.
    void set_checker(expression_checker* checker);

    bool validation_error_shown_now() const { return validation_error_shown; }
    // The check of the current text could not run: it has neither passed nor
    // been refused, and it is tried again after a pause (recheck_scheduled).
    bool unchecked() const { return not_checked; }
    bool recheck_scheduled() const { return recheck_timer.isActive(); }
    // The pauses before a check that could not run is tried again (tests
    // shorten them).
    void set_recheck_pauses(int first_ms, int longest_ms);
    // What the owner computes while the current text is not checked, said
    // while a check waits long and after one that could not run.
    void set_running_note(const QString& text);
    // A check of the current text has been asked for and not answered yet.
    bool checking() const { return check_pending; }
    // A check waits for the typing pause to end.
    bool check_scheduled() const { return debounce_timer.isActive(); }
    // A check that waits for the typing pause (a stored text set, for one)
    // is asked for now.
    void check_now();
    bool checking_notice_shown() const { return checking_shown; }
    single_line_edit* input_widget() const { return input; }
    QLabel* warning() const { return warning_label; }
    highlighter* syntax() const { return syntax_highlighter; }
    QString text() const;

Q_SIGNALS:
    void expression_committed(QString expr);
    void validation_failed();
    // The check could not run; message says why.
    void check_not_run(QString message);

protected:
    void changeEvent(QEvent* event) override;

private Q_SLOTS:
    void on_text_changed();
    void on_validate_timer();

private:
    void refresh_warning();
    void apply_label_style();
    void on_check_sent(const QString& expression);
    void on_check_done(const QString& expression, const expression_check& check);
    // Sends the current text to the checker (or commits it when empty).
    void validate_now();
    void update_notice_ticker();
    expression_checker* active_checker();

    single_line_edit* input = nullptr;
    QLabel* warning_label = nullptr;
    QTimer debounce_timer;
    // The text as last seen changing, and whether it was set (set_expression):
    // a change of its colours alone leaves it.
    QString seen_text;
    bool text_set = false;
    bool validation_error_shown = false;
    QString error_text;
    const core::theme* theme;
    highlighter* syntax_highlighter = nullptr;
    int eval_limit_ms = default_eval_limit_ms;
    QPointer<expression_checker> checker;
    quint64 check_serial = 0;  // answers to older texts are dropped
    // The check the owner asked for (set_stored_expression); 0: none.
    quint64 owner_check_serial = 0;
    bool check_pending = false;
    bool checking_shown = false;
    QString validation_message;
    QString comma_warning;
    QTimer checking_notice;
    // Since when the text in first_sent_text has been waited for: from the
    // first time it was sent to a worker.
    QElapsedTimer first_sent;
    QString first_sent_text;
    // The check asked for is in a worker (not waiting its turn).
    bool check_sent = false;
    bool not_checked = false;
    QString unchecked_text;
    QString running_note;
    QTimer recheck_timer;
    int first_recheck = first_recheck_ms;
    int longest_recheck = longest_recheck_ms;
    int next_recheck = first_recheck_ms;
    // Redraws the label each second while it counts time.
    QTimer notice_ticker;
};

}  // namespace sorvik::view::ui
