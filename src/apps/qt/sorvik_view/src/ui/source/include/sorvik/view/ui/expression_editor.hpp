#pragma once
// One-line editor of a math channel expression: colours channel references,
// validates the text after a pause in typing and shows either the engine's
// message or an error text given by its owner.

#include <QList>
#include <QPlainTextEdit>
#include <QSet>
#include <QString>
#include <QSyntaxHighlighter>
#include <QTextCharFormat>
#include <QTimer>
#include <QWidget>

#include "sorvik/view/core/records.hpp"

class QLabel;
class QMimeData;
class QRegularExpression;

namespace sorvik::view::core {
class theme;
}

namespace sorvik::view::ui {

// Outcome of evaluating one expression under a time limit in a fresh engine.
struct expression_check {
    bool ok = true;
    bool timed_out = false;
    QString message;  // the engine's error message when not ok
};

// Evaluates script in a new engine (so earlier texts leave nothing behind);
// a watchdog thread interrupts it once it has run for limit_ms.
expression_check evaluate_bounded(const QString& script, int limit_ms);

// The channel reference pattern: "[serial:NN]" or "[serial:NN_nc]".
const QRegularExpression& channel_reference_pattern();

class expression_editor : public QWidget {
    Q_OBJECT

public:
    // Same limit as the math processor's watchdog by default.
    static constexpr int default_eval_limit_ms = 10;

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
    void set_channels(const QList<core::channel_info>& channels);
    void set_error_text(const QString& text);
    void focus_input();
    // The time one validation may run before it is interrupted.
    void set_eval_limit(int ms) { eval_limit_ms = ms; }

    bool validation_error_shown_now() const { return validation_error_shown; }
    single_line_edit* input_widget() const { return input; }
    QLabel* warning() const { return warning_label; }
    highlighter* syntax() const { return syntax_highlighter; }
    QString text() const;

Q_SIGNALS:
    void expression_committed(QString expr);
    void validation_failed();

protected:
    void changeEvent(QEvent* event) override;

private Q_SLOTS:
    void on_text_changed();
    void on_validate_timer();

private:
    void refresh_warning();
    void apply_label_style();

    single_line_edit* input = nullptr;
    QLabel* warning_label = nullptr;
    QTimer debounce_timer;
    bool validation_error_shown = false;
    QString error_text;
    const core::theme* theme;
    highlighter* syntax_highlighter = nullptr;
    int eval_limit_ms = default_eval_limit_ms;
};

}  // namespace sorvik::view::ui
