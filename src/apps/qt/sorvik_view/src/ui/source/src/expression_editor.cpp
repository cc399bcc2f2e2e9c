// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include <sorvik/common/log.hpp>
#include "sorvik/view/ui/expression_editor.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <QCoreApplication>
#include <QEvent>
#include <QJSEngine>
#include <QJSValue>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "sorvik/view/core/theme.hpp"

namespace sorvik::view::ui {

namespace {

std::string utf8(const QString& text) { return text.toStdString(); }

// The message can hold engine errors or pieces of the expression, so it is escaped: in the rich
// text that results, only the icon tag is markup, and "a<b" shows as typed.
QString warning_html(const QString& message) {
    return QStringLiteral("<img src=':/assets/svg/icon_orange_warning.svg' width='12' height='12'> %1")
        .arg(message.toHtmlEscaped());
}

}  // namespace

// Matches a whole reference with its brackets, such as [E01234:00] or [E01234:00_nc]. It is
// compiled on the first call and handed out by reference, so later calls cost nothing.
const QRegularExpression& channel_reference_pattern() {
    static const QRegularExpression pattern(QStringLiteral("\\[[A-Za-z0-9]+:[0-9]+(?:_nc)?\\]"));
    return pattern;
}

// Looks at the first digit-comma-digit place outside references and quoted texts, and returns an
// empty string when there is none. Valid code such as max(1,5) matches too, so the result is only
// shown as a note and does not stop the expression from being committed.
QString decimal_comma_warning(const QString& expression) {
    // Channel references and quoted texts hold no numbers of the expression.
    static const QRegularExpression skipped(
        QStringLiteral(R"(\[[A-Za-z0-9]+:[0-9]+(?:_nc)?\]|"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|`(?:[^`\\]|\\.)*`)"));
    // A number, not the end of a name or of another number, then a comma and a
    // digit, and what follows the digits (a dot and more digits make "1,5.3").
    static const QRegularExpression comma_number(QStringLiteral(R"((?<![\w$.])(\d+(\.\d+)?),(\d+)(\.\d+)?)"));
    QString text = expression;
    // A space is left in place of each skipped part: with nothing there, the text on both sides
    // would close up, and 1[E1:0],5 would become 1,5 and be reported.
    text.replace(skipped, QStringLiteral(" "));
    const QRegularExpressionMatch match = comma_number.match(text);
    if (!match.hasMatch()) return {};
    const QString before = match.captured(1);
    const QString after = match.captured(3);
    const QString tail = match.hasCaptured(4) ? match.captured(4) : QString();
    // The offending piece as the user typed it. For "1.5,25" the parts are 1.5 and 25 with no
    // tail; for "1,5.3" they are 1, 5 and the tail .3, which belongs to the second value.
    const QString written = before + QLatin1Char(',') + after + tail;
    // Only where one dot in place of the comma makes a number ("1,5" as 1.5) is
    // that advised; "1.5,25" has a dot already, and is two values.
    if (!match.hasCaptured(2) && !match.hasCaptured(4)) {
        // For "1,5" this says it is read as 1, then 5, and proposes 1.5. The three texts go in by
        // one arg call, so a text already inserted is not searched for place markers again.
        return QCoreApplication::translate("sorvik::view::ui::expression_editor",
                                           "JavaScript uses a dot for decimals: %1 is read as %2, then %3 (write "
                                           "%2.%3 for a decimal number).")
            .arg(written, before, after);
    }
    return QCoreApplication::translate("sorvik::view::ui::expression_editor",
                                       "JavaScript uses a dot for decimals: in %1 the comma separates two values, "
                                       "%2 and %3.")
        .arg(written, before, after + tail);
}

namespace {
// A second compiled copy for validation, so highlighting and validation never
// share one matcher.
const QRegularExpression& validation_pattern() {
    // Has to stay equal to channel_reference_pattern: if the two differed, a text could be
    // coloured as a reference and yet reach the check unreplaced, or the other way round.
    static const QRegularExpression pattern(QStringLiteral("\\[[A-Za-z0-9]+:[0-9]+(?:_nc)?\\]"));
    return pattern;
}
}  // namespace

// Puts the number 1.0 in place of each reference, so that the text can be run as plain JavaScript
// without channel data: "[E01234:00] + 0.5" becomes "1.0 + 0.5". Whether a referenced channel
// exists plays no part here; only the highlighter shows that.
QString expression_check_script(const QString& expression) {
    QList<QPair<qsizetype, qsizetype>> matches;
    auto it = validation_pattern().globalMatch(expression);
    while (it.hasNext()) {
        const auto match = it.next();
        matches.append({match.capturedStart(0), match.capturedLength(0)});
    }
    QString script = expression;
    // Replaced from the last match to the first, because 1.0 differs in length from what it
    // replaces. In "[E1:0]+[E2:0]" the matches start at 0 and 7; replacing the first one first
    // would move the second to 4 and make its stored offset wrong.
    for (auto m = matches.crbegin(); m != matches.crend(); ++m) {
        script.replace(m->first, m->second, QStringLiteral("1.0"));
    }
    return script;
}

// Runs the script in an engine of its own on the calling thread, which is blocked until the script
// ends or is interrupted. A second thread does the timing, since this one is busy inside evaluate.
// A script that ends in time without an error leaves the result at its defaults.
expression_check evaluate_bounded(const QString& script, int limit_ms) {
    expression_check result;
    QJSEngine engine;

    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    bool interrupted = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        // The predicate is tested before the first wait, so a script that finishes before this
        // thread gets here is not waited for, and a spurious wake-up does not count as the limit.
        // A limit of zero or less is taken as 1 ms.
        if (!wake.wait_for(lock, std::chrono::milliseconds(std::max(limit_ms, 1)), [&] { return done; })) {
            interrupted = true;
            engine.setInterrupted(true);
        }
    });

    const QJSValue value = engine.evaluate(script, QString(), 1);
    {
        // Set under the lock: otherwise the change and its notify could fall between the
        // watchdog's test of the predicate and its wait, and the join below would last for the
        // rest of the limit.
        std::lock_guard lock(mutex);
        done = true;
    }
    wake.notify_one();
    // The watchdog uses the engine and the locals above by reference, so it must have ended before
    // they go. The join also makes its write to interrupted visible here without the lock.
    watchdog.join();

    // Tested before the value, since a script that was cut off may come back as an error too, and
    // its message would hide the real reason.
    if (interrupted) {
        result.ok = false;
        result.timed_out = true;
        result.message = QCoreApplication::translate("sorvik::view::ui::expression_editor", "Equation too slow");
    } else if (value.isError()) {
        result.ok = false;
        result.message = value.property(QStringLiteral("message")).toString();
    }
    return result;
}

// ---------------------------------------------------------------------------
// single_line_edit

void expression_editor::single_line_edit::keyPressEvent(QKeyEvent* event) {
    // Both Enter keys are swallowed, with or without a modifier. Accepting the event also keeps it
    // from passing to a parent, where it could press the default button of a dialog.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void expression_editor::single_line_edit::insertFromMimeData(const QMimeData* source) {
    if (source == nullptr) {
        return;
    }
    // Pasted text is reduced to plain text on one line. Line breaks are removed and not turned
    // into spaces, so "1 +" and "2" on two lines arrive as "1 +2".
    QString text = source->text();
    text.remove(QChar(0x0A));
    text.remove(QChar(0x0D));
    QMimeData plain;
    plain.setText(text);
    QPlainTextEdit::insertFromMimeData(&plain);
}

// ---------------------------------------------------------------------------
// highlighter

expression_editor::highlighter::highlighter(QTextDocument* document, const QPalette& palette, const core::theme* theme_)
    : QSyntaxHighlighter(document), theme(theme_) {
    apply_palette(palette);
}

// Builds both formats anew and colours the document again, because text already highlighted keeps
// the colours it was given. Without a theme, plain dark green and red stand in.
void expression_editor::highlighter::apply_palette(const QPalette& palette) {
    const QColor success = theme ? theme->success_text(palette) : QColor(Qt::darkGreen);
    const QColor error = theme ? theme->error_text(palette) : QColor(Qt::red);
    known_format = QTextCharFormat();
    known_format.setForeground(QBrush(success));
    unknown_format = QTextCharFormat();
    unknown_format.setForeground(QBrush(error));
    unknown_format.setUnderlineStyle(QTextCharFormat::SpellCheckUnderline);
    unknown_format.setUnderlineColor(error);
    ++rehighlights;
    rehighlight();
}

// Returns whether the set changed. An equal set is dropped early, which saves a pass over the
// document and the change signal that comes with it.
bool expression_editor::highlighter::set_known_ids(const QSet<QString>& ids) {
    if (ids == known_ids) {
        return false;
    }
    known_ids = ids;
    ++rehighlights;
    rehighlight();
    return true;
}

void expression_editor::highlighter::highlightBlock(const QString& text) {
    auto it = channel_reference_pattern().globalMatch(text);
    while (it.hasNext()) {
        const auto match = it.next();
        // Cuts off the brackets, as the known ids are stored without them: "[E01234:00]" has 11
        // characters, and the 9 from index 1 give E01234:00.
        const QString id = match.captured(0).mid(1, match.capturedLength(0) - 2);
        // Until channels have been set, the known set is empty and each reference is drawn as
        // unknown.
        const bool known = !known_ids.isEmpty() && known_ids.contains(id);
        setFormat(static_cast<int>(match.capturedStart(0)), static_cast<int>(match.capturedLength(0)),
                  known ? known_format : unknown_format);
    }
}

// ---------------------------------------------------------------------------
// expression_editor

expression_editor::expression_editor(int debounce_ms, const core::theme* theme_, QWidget* parent)
    : QWidget(parent), theme(theme_) {
    input = new single_line_edit(this);
    input->setFixedHeight(single_line_height);
    input->setLineWrapMode(QPlainTextEdit::NoWrap);
    input->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    input->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    input->setPlaceholderText(tr("e.g. [E01234:00] + 0.5"));
    // Tab and Shift+Tab move on, as in every other field.
    input->setTabChangesFocus(true);
    input->setAccessibleName(tr("Expression"));

    warning_label = new QLabel(this);
    apply_label_style();
    warning_label->setWordWrap(true);
    warning_label->hide();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(input);
    layout->addWidget(warning_label);

    // The document becomes the highlighter's parent and so owns it.
    syntax_highlighter = new highlighter(input->document(), palette(), theme);

    // Single shot, and started again at each change of the text: validation runs once, after the
    // typing has paused for debounce_ms.
    debounce_timer.setSingleShot(true);
    debounce_timer.setInterval(debounce_ms);
    checking_notice.setSingleShot(true);
    checking_notice.setInterval(checking_notice_ms);
    // The notice waits for its own delay, so a check that is answered quickly does not make the
    // label flash.
    connect(&checking_notice, &QTimer::timeout, this, [this] {
        if (check_pending) {
            checking_shown = true;
            update_notice_ticker();
            refresh_warning();
        }
    });

    recheck_timer.setSingleShot(true);
    connect(&recheck_timer, &QTimer::timeout, this, [this] {
        SORVIK_LOG_INFO("expression_editor[{}]: the text that could not be checked is checked again",
                        utf8(objectName()));
        // Goes to validate_now directly: on_validate_timer would set the pause back to the first
        // one, and the pauses between retries could not grow.
        validate_now();
    });
    notice_ticker.setInterval(1000);
    connect(&notice_ticker, &QTimer::timeout, this, [this] {
        // Comes first, so that the ticker stops itself on the tick after there is nothing left to
        // count.
        update_notice_ticker();
        refresh_warning();
    });
    running_note = tr("Not checked yet.");

    connect(input, &QPlainTextEdit::textChanged, this, &expression_editor::on_text_changed);
    // Typing and pasting give one line; a stored text may hold more, and all of it counts.
    connect(input, &QPlainTextEdit::blockCountChanged, this, [this](int lines) {
        // Three lines, for example, give the single-line height plus two line spacings.
        input->setFixedHeight(single_line_height + (std::max(lines, 1) - 1) * input->fontMetrics().lineSpacing());
    });
    connect(&debounce_timer, &QTimer::timeout, this, &expression_editor::on_validate_timer);
}

expression_editor::~expression_editor() {
    // The checker may be shared with others and live on, so the request of this editor is
    // withdrawn. One created by active_checker is a child object, still alive at this point.
    if (checker) {
        checker->cancel(this);
    }
}

void expression_editor::set_checker(expression_checker* checker_) {
    if (checker && checker != checker_) {
        checker->cancel(this);
    }
    checker = checker_;
}

// Creates a checker of the editor's own only when a check is first needed and none was set. As a
// child it is deleted with the editor.
expression_checker* expression_editor::active_checker() {
    if (!checker) {
        checker = new expression_checker(this);
    }
    return checker;
}

QString expression_editor::text() const { return input->toPlainText(); }

void expression_editor::set_expression(const QString& text) {
    // Checked whatever was there before: the text is set anew.
    text_set = true;
    // Emits textChanged, where on_text_changed takes up the flag set above. The check then follows
    // by way of the debounce timer, unlike in set_stored_expression.
    input->setPlainText(text);
}

// For a text whose check the owner runs: the editor asks no checker, shows the check as pending
// and waits for take_check to bring the outcome.
void expression_editor::set_stored_expression(const QString& text) {
    input->setPlainText(text);
    const QString expression = text.trimmed();
    if (expression.isEmpty()) {
        // Nothing to check: committed after the pause, as typed.
        return;
    }
    // Setting the text above may have started the debounce, which would send a second check of the
    // same text.
    debounce_timer.stop();
    comma_warning = decimal_comma_warning(expression);
    // The new serial makes answers to earlier requests stale. Its copy in owner_check_serial marks
    // this check as the one that take_check may answer.
    owner_check_serial = ++check_serial;
    check_pending = true;
    // The card sends it: until the answer comes the words say only that it
    // is being checked, as for a check waiting its turn.
    check_sent = false;
    first_sent.invalidate();
    if (!checking_shown) {
        checking_notice.start();
    }
    refresh_warning();
}

// Accepts an outcome only while the owner's check is the latest one and the text is unchanged. The
// text is compared as well because typing raises the serial only after the debounce; until then
// the serial alone would let an old outcome through. The expression must come trimmed.
void expression_editor::take_check(const QString& expression, const expression_check& check) {
    if (!check_pending || owner_check_serial == 0 || check_serial != owner_check_serial ||
        input->toPlainText().trimmed() != expression) {
        return;
    }
    // Zero means that no outcome is expected from the owner, so a second call is ignored. If the
    // check could not run, the retry goes through the editor's own checker.
    owner_check_serial = 0;
    on_check_done(expression, check);
}

// Each channel is known under two ids, such as E01234:00 and E01234:00_nc, matching the optional
// suffix in the reference pattern.
void expression_editor::set_channels(const QList<core::channel_info>& channels) {
    QSet<QString> ids;
    for (const auto& channel : channels) {
        ids.insert(channel.id);
        ids.insert(channel.id + QStringLiteral("_nc"));
    }
    syntax_highlighter->set_known_ids(ids);
}

void expression_editor::set_error_text(const QString& text) {
    if (text == error_text) {
        return;
    }
    error_text = text;
    refresh_warning();
}

void expression_editor::focus_input() { input->setFocus(Qt::OtherFocusReason); }

void expression_editor::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        // The formats and the label's style sheet hold fixed colours that do not follow the
        // palette, so both are made again.
        syntax_highlighter->apply_palette(palette());
        apply_label_style();
    }
}

void expression_editor::apply_label_style() {
    // The running-check notice is no error: it takes the placeholder colour.
    const QColor colour = checking_shown ? palette().color(QPalette::PlaceholderText)
                                         : (theme ? theme->error_text(palette()) : QColor(Qt::red));
    const QString style = QStringLiteral("color: %1; font-size: 11px;").arg(colour.name());
    // refresh_warning comes through here on each tick of the notice; setting an equal style sheet
    // again would restyle the label for nothing.
    if (warning_label->styleSheet() != style) {
        warning_label->setStyleSheet(style);
    }
}

// The document also says it changed when only its colours did (the known
// channels came, and the references were coloured again): the same text is
// not checked again for that.
void expression_editor::on_text_changed() {
    const QString now = input->toPlainText();
    // The exchange stands first so that the flag is read and cleared on each call. Behind the
    // comparison it could be skipped and stay set for a later change that was only one of colours.
    if (!std::exchange(text_set, false) && now == seen_text) {
        return;
    }
    seen_text = now;
    SORVIK_LOG_DEBUG("expression_editor[{}]: text changed, (re)starting debounce timer ({} ms)", utf8(objectName()),
                     debounce_timer.interval());
    debounce_timer.start();
}

void expression_editor::set_recheck_pauses(int first_ms, int longest_ms) {
    first_recheck = std::max(first_ms, 1);
    // Keeps the longest pause no shorter than the first, which the doubling in on_check_done
    // relies on. A retry already waiting keeps its pause.
    longest_recheck = std::max(longest_ms, first_recheck);
    next_recheck = first_recheck;
}

void expression_editor::set_running_note(const QString& text) {
    if (text == running_note) {
        return;
    }
    running_note = text;
    refresh_warning();
}

// Cuts the debounce short. With no change waiting it does nothing, so a text already validated is
// not checked a second time.
void expression_editor::check_now() {
    if (debounce_timer.isActive()) {
        debounce_timer.stop();
        on_validate_timer();
    }
}

// A new text: a check that could not run for the old one is not tried again.
void expression_editor::on_validate_timer() {
    recheck_timer.stop();
    next_recheck = first_recheck;
    validate_now();
}

void expression_editor::update_notice_ticker() {
    // Two notes hold seconds that must move: how long a sent check has gone unanswered, and how
    // long until the next retry.
    const bool counting = (check_pending && checking_shown && check_sent) || (not_checked && recheck_timer.isActive());
    // A running ticker is left alone, since starting it again would put off its next tick.
    if (counting && !notice_ticker.isActive()) {
        notice_ticker.start();
    } else if (!counting) {
        notice_ticker.stop();
    }
}

// Reached from the debounce, from check_now and from a retry. An empty text is committed at once;
// others go to the checker, and the outcome arrives in on_check_done.
void expression_editor::validate_now() {
    const QString expression = input->toPlainText().trimmed();
    SORVIK_LOG_DEBUG("expression_editor[{}]: debounce elapsed, validating \"{}\"", utf8(objectName()),
                     utf8(expression));
    comma_warning = decimal_comma_warning(expression);
    // Whatever was asked before is answered for a text that is gone.
    const quint64 serial = ++check_serial;
    if (expression.isEmpty()) {
        if (checker) {
            checker->cancel(this);
        }
        check_pending = false;
        checking_shown = false;
        checking_notice.stop();
        validation_error_shown = false;
        not_checked = false;
        unchecked_text.clear();
        recheck_timer.stop();
        update_notice_ticker();
        refresh_warning();
        SORVIK_LOG_DEBUG("expression_editor[{}]: empty expression, emitting expression_committed", utf8(objectName()));
        Q_EMIT expression_committed(QString());
        return;
    }

    const QString script = expression_check_script(expression);

    // The state is set before the request because the checker can call back from inside it, for
    // instance to say that the check was sent. Nothing may be reset after the call.
    check_pending = true;
    check_sent = false;
    // A retry of the same text keeps its clock, so the seconds shown count from the first time it
    // was sent. Another text starts afresh.
    if (expression != first_sent_text) {
        first_sent.invalidate();
    }
    if (!checking_shown) {
        checking_notice.start();
    }
    // The callbacks can run after the editor is gone, which the guarded pointer shows, or after a
    // newer validation, which the serial shows. In both cases the answer is dropped.
    QPointer<expression_editor> self(this);
    active_checker()->request(
        this, script, eval_limit_ms,
        [self, serial, expression](const expression_check& check) {
            if (self && self->check_serial == serial) {
                self->on_check_done(expression, check);
            }
        },
        [self, serial, expression] {
            if (self && self->check_serial == serial) {
                self->on_check_sent(expression);
            }
        });
}

void expression_editor::on_check_sent(const QString& expression) {
    check_sent = true;
    // The checker reports a send again when it repeats the check with a new worker; the clock
    // started by the first send goes on.
    if (!first_sent.isValid() || first_sent_text != expression) {
        first_sent.start();
        first_sent_text = expression;
    }
    update_notice_ticker();
    if (checking_shown) {
        refresh_warning();
    }
}

// There are three outcomes: the check could not run and is tried later, the text is refused, or it
// is committed. Each updates the fields and the label before it emits, so that a listener finds
// the editor in its new state.
void expression_editor::on_check_done(const QString& expression, const expression_check& check) {
    check_pending = false;
    check_sent = false;
    checking_shown = false;
    checking_notice.stop();
    // Stays set while a retry is under way, and refresh_warning then adds the running note to the
    // checking text.
    not_checked = check.not_run;
    if (check.not_run) {
        // Neither passed nor refused: whatever ran before runs on, and the
        // text is checked again after a pause.
        SORVIK_LOG_INFO("expression_editor[{}]: the check could not run ({}): tried again in {} ms", utf8(objectName()),
                        utf8(check.message), next_recheck);
        validation_error_shown = false;
        unchecked_text = check.message;
        // The current pause is used first and then doubled up to the longest: with 1000 and 5000
        // ms the pauses are 1000, 2000, 4000, 5000 and 5000 again. The ticker is updated
        // afterwards, as it looks at whether this timer is active.
        recheck_timer.start(next_recheck);
        next_recheck = std::min(next_recheck * 2, longest_recheck);
        update_notice_ticker();
        refresh_warning();
        Q_EMIT check_not_run(check.message);
        return;
    }
    unchecked_text.clear();
    recheck_timer.stop();
    next_recheck = first_recheck;
    update_notice_ticker();
    if (!check.ok) {
        SORVIK_LOG_DEBUG("expression_editor[{}]: validation FAILED ({}), expression_committed NOT emitted",
                         utf8(objectName()), utf8(check.message));
        validation_message = check.message;
        validation_error_shown = true;
        refresh_warning();
        Q_EMIT validation_failed();
        return;
    }
    validation_error_shown = false;
    refresh_warning();
    SORVIK_LOG_DEBUG("expression_editor[{}]: validation OK, emitting expression_committed(\"{}\")", utf8(objectName()),
                     utf8(expression));
    // The trimmed text is sent, the same one that was checked, and not the raw content of the
    // field.
    Q_EMIT expression_committed(expression);
}

// Shows one state by rank: a check under way hides everything else, then comes a refusal, then the
// remaining notes together. With none of them the label is hidden and takes no room.
void expression_editor::refresh_warning() {
    apply_label_style();
    if (checking_shown) {
        // A check waited for long, or tried again: what runs meanwhile. A
        // check still waiting its turn has had no chance to answer.
        const qint64 waited = first_sent.isValid() ? first_sent.elapsed() : 0;
        // Time spent queued does not count as waiting: check_sent is set only once the worker has
        // this check in hand.
        const bool long_wait = check_sent && waited >= waiting_notice_ms;
        if (long_wait || not_checked) {
            const QString checking = check_sent
                                         ? tr("Checking the expression\u2026 (no answer for %1 s)").arg(waited / 1000)
                                         : tr("Checking the expression\u2026");
            // As rich text, like the other notes: the expression in it is escaped.
            warning_label->setText(
                QStringLiteral("<span>%1</span>").arg((checking + QLatin1Char(' ') + running_note).toHtmlEscaped()));
        } else {
            warning_label->setText(tr("Checking the expression\u2026"));
        }
        warning_label->show();
        return;
    }
    if (validation_error_shown) {
        warning_label->setText(warning_html(validation_message));
        warning_label->show();
        return;
    }
    // What the row shows of its running expression comes after a check that
    // could not run.
    QString unchecked;
    if (not_checked) {
        unchecked = unchecked_text + QLatin1Char('.') + QLatin1Char(' ') + running_note;
        if (recheck_timer.isActive()) {
            // Rounded up, so that 1500 ms left reads as 2 s, and held at 1 or more so that the
            // note does not promise a check in 0 s.
            const int left = std::max(1, (recheck_timer.remainingTime() + 999) / 1000);
            unchecked += QLatin1Char(' ') + tr("Checked again in %1 s.").arg(left);
        }
    }
    QStringList notes;
    // Empty notes are left out; each of the others gets its own icon and line, with the failed
    // check first and the comma advice last.
    for (const QString& note : {unchecked, error_text, comma_warning}) {
        if (!note.isEmpty()) notes << warning_html(note);
    }
    if (notes.isEmpty()) {
        warning_label->hide();
        return;
    }
    warning_label->setText(notes.join(QStringLiteral("<br>")));
    warning_label->show();
}

}  // namespace sorvik::view::ui
