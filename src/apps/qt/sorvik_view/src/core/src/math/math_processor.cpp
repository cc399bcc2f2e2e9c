#include <sorvik/view/core/math_processor.hpp>

#include <QDateTime>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <sorvik/common/log.hpp>
#include <sorvik/view/core/eval_watchdog.hpp>
#include <sorvik/view/core/math_worker.hpp>
#include <sorvik/view/core/text_cut.hpp>

namespace sorvik::view::core {

namespace {

const QRegularExpression& reference_pattern() {
    static const QRegularExpression pattern(QStringLiteral("\\[([A-Za-z0-9]+):([0-9]+(?:_nc)?)\\]"));
    return pattern;
}

// A value as script text; the script's names for the infinities and NaN, as
// "inf" would read as an unknown variable.
QString script_number(double value) {
    if (std::isnan(value)) {
        return QStringLiteral("NaN");
    }
    if (std::isinf(value)) {
        return value > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
    }
    return QString::number(value, 'g', 15);
}

}  // namespace

math_processor::math_processor(int tick_interval_ms_, int eval_timeout_ms_, QObject* parent)
    : QObject(parent),
      tick_interval_ms(tick_interval_ms_),
      eval_timeout_ms(eval_timeout_ms_),
      idle_limit_ms(eval_guard::default_idle_limit_ms),
      start_bound_ms(math_worker::start_bound_ms) {
    set_clock(nullptr);
}

// The worker, a child, is killed with it.
math_processor::~math_processor() = default;

void math_processor::start() {
    tick_timer = new QTimer(this);
    tick_timer->setInterval(tick_interval_ms);
    connect(tick_timer, &QTimer::timeout, this, &math_processor::tick);

    delete worker;
    worker = new math_worker(this);
    worker->set_limits(eval_timeout_ms, idle_limit_ms);
    worker->on_batch = [this](std::vector<math_outcome> results) { on_batch(std::move(results)); };
    worker->set_start_bound(start_bound_ms);
    worker->on_failure = [this](math_worker::failure f) {
        on_worker_failure(static_cast<int>(f.why), f.index, f.faulted);
    };
    worker->on_ended = [this] { on_worker_lost(tr("Math worker ended unexpectedly: restarted")); };
    // Those given before the start, taken in now.
    set_defs(std::exchange(defs, {}));
}

void math_processor::update_tick_timer() {
    if (tick_timer == nullptr) {
        return;
    }
    if (defs.isEmpty()) {
        tick_timer->stop();
    } else if (!tick_timer->isActive()) {
        tick_timer->start();
    }
}

bool math_processor::tick_timer_running() const { return tick_timer != nullptr && tick_timer->isActive(); }

void math_processor::set_idle_limit(int ms) {
    idle_limit_ms = ms;
    if (worker != nullptr) {
        worker->set_limits(eval_timeout_ms, idle_limit_ms);
    }
}

bool math_processor::reply_pending() const { return worker != nullptr && worker->busy(); }

qint64 math_processor::worker_process_id() const { return worker != nullptr ? worker->process_id() : 0; }

void math_processor::set_clock(std::function<clock::time_point()> now) {
    clock_now = now ? std::move(now) : [] { return clock::now(); };
}

void math_processor::on_channels_updated(QString /*serial*/, QList<channel_snapshot> snap) {
    tick_if_awaited(take_into_cache(snap));
}

void math_processor::on_math_results_available(QList<channel_snapshot> snap) {
    on_channels_updated({}, std::move(snap));
}

bool math_processor::take_into_cache(const QList<channel_snapshot>& snap) {
    bool first_value = false;
    const std::lock_guard lock(cache_lock);
    for (const auto& s : snap) {
        // A channel not seen before has no valid value.
        channel_snapshot& slot = cache[s.channel_id];
        first_value = first_value || (s.valid && !slot.valid);
        slot = s;
    }
    return first_value;
}

// Called on the pollers' threads too: the tick runs on this object's.
void math_processor::tick_if_awaited(bool first_value) {
    if (first_value && inputs_awaited.exchange(false)) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (worker != nullptr && worker->busy()) {
                    tick_when_answered = true;
                } else {
                    tick_for_first_value();
                }
            },
            Qt::QueuedConnection);
    }
}

// Such a tick waits for no other first value: channels that keep appearing
// make the rows compute at most once more between two of the timer's ticks.
void math_processor::tick_for_first_value() {
    first_value_tick = true;
    tick();
    first_value_tick = false;
}

void math_processor::set_defs(QList<math_channel_def> new_defs) {
    SORVIK_LOG_DEBUG("math_processor::set_defs: received {} defs", new_defs.size());
    for (const auto& d : new_defs) {
        SORVIK_LOG_DEBUG("math_processor::set_defs: id={} expr=\"{}\"", log_quote(d.id), log_quote(d.expression));
    }
    // An edited row tries a worker that was given up again.
    if (given_up) {
        losses.clear();
        set_given_up(false);
    }
    // The same definitions again (the card says what it has each time rows
    // are made): the batch out stays theirs, and is not sent anew.
    if (tick_timer != nullptr && new_defs == defs) {
        return;
    }
    defs = std::move(new_defs);
    ++defs_generation;

    // Another expression is another quantity: a new series. A row not
    // computed for now keeps its own, whatever it was given meanwhile.
    QMap<QString, meaning> still_meant;
    for (const auto& d : defs) {
        meaning m = meanings.value(d.id);
        if (m.series == 0 || (m.expression != d.expression && !d.suspended)) {
            m = meaning{d.expression, {}, ++last_series, {}};
        }
        still_meant.insert(d.id, std::move(m));
    }
    meanings = std::move(still_meant);

    // A definition stays barred only while its expression is the same.
    QMap<QString, QPair<QString, QString>> still;
    for (const auto& d : defs) {
        const auto it = banned.constFind(d.id);
        if (it != banned.constEnd() && it->first == d.expression) {
            still.insert(d.id, *it);
        }
    }
    banned = std::move(still);
    // And a crash counts only for the expression it came from.
    QMap<QString, QString> still_crashed;
    for (const auto& d : defs) {
        const auto it = crashes.constFind(d.id);
        if (it != crashes.constEnd() && *it == d.expression) {
            still_crashed.insert(d.id, *it);
        }
    }
    crashes = std::move(still_crashed);
    // A hold ends with the expression it was for.
    QMap<QString, hold> still_held;
    for (const auto& d : defs) {
        const auto it = held.constFind(d.id);
        if (it != held.constEnd() && it->expression == d.expression) {
            still_held.insert(d.id, *it);
        }
    }
    held = std::move(still_held);

    // Each reference becomes an input of its own; the text around it stays.
    prepared_defs.clear();
    std::vector<math_evaluator::definition> sent;
    for (const auto& d : defs) {
        prepared p;
        if (!d.expression.trimmed().isEmpty() && !d.suspended) {
            QString source;
            qsizetype from = 0;
            auto matches = reference_pattern().globalMatch(d.expression);
            while (matches.hasNext()) {
                const auto match = matches.next();
                source += QStringView(d.expression).sliced(from, match.capturedStart(0) - from);
                // Parentheses, as the values were once written in: a
                // negative value never fuses with the operator before it.
                source +=
                    QLatin1Char('(') + math_evaluator::input_name(static_cast<int>(p.inputs.size())) + QLatin1Char(')');
                p.inputs.append(match.captured(1) + QLatin1Char(':') + match.captured(2));
                from = match.capturedEnd(0);
            }
            source += QStringView(d.expression).sliced(from);
            p.worker_index = static_cast<int>(sent.size());
            sent.push_back({source, static_cast<int>(p.inputs.size())});
        }
        prepared_defs.push_back(std::move(p));
    }
    // Sent once this thread has taken in what came with them: a burst of
    // changes (every stored row whose check passes at start) reaches the
    // worker as one, and is computed at once rather than at the next tick.
    worker_defs = std::move(sent);
    worker_defs_unsent = true;
    if (worker != nullptr && !defs.isEmpty()) {
        worker->prepare();
    }
    update_tick_timer();
    if (tick_timer != nullptr && !defs_tick_due) {
        defs_tick_due = true;
        QTimer::singleShot(0, this, [this] {
            defs_tick_due = false;
            if (worker_defs_unsent) {
                tick();
            }
        });
    }
}

void math_processor::on_device_removed(QString serial) {
    const QString prefix = serial + QLatin1Char(':');
    const std::lock_guard lock(cache_lock);
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (it.key().startsWith(prefix, Qt::CaseSensitive)) {
            it->valid = false;
        }
    }
}

QString math_processor::substitute_channel_values(const QString& expression, bool& missing_input,
                                                  QString* missing_id) const {
    struct replacement {
        qsizetype start;
        qsizetype length;
        QString text;
    };
    std::vector<replacement> replacements;

    auto matches = reference_pattern().globalMatch(expression);
    const std::lock_guard lock(cache_lock);
    while (matches.hasNext()) {
        const auto match = matches.next();
        const QString key = match.captured(1) + QLatin1Char(':') + match.captured(2);
        const auto it = cache.constFind(key);
        QString value;
        if (it != cache.constEnd() && it->valid) {
            value = script_number(it->value);
        } else {
            value = QStringLiteral("NaN");
            if (missing_id != nullptr && !missing_input) {
                *missing_id = key;
            }
            missing_input = true;
        }
        // Parentheses keep a negative value from fusing with the operator
        // before it ("x-(-2)", not "x--2").
        replacements.push_back(
            {match.capturedStart(0), match.capturedLength(0), QLatin1Char('(') + value + QLatin1Char(')')});
    }

    QString text = expression;
    for (auto r = replacements.rbegin(); r != replacements.rend(); ++r) {
        text.replace(r->start, r->length, r->text);
    }
    return text;
}

// The rows of one tick, and the requests of those the worker computes.
struct math_processor::tick_batch {
    std::vector<row> rows;
    std::vector<math_worker::request> requests;
};

void math_processor::tick() {
    send_new_defs();
    if (defs.isEmpty() || worker == nullptr) {
        return;
    }
    if (worker->busy()) {
        skip_tick();
        return;
    }
    // This batch takes every value there is: a tick asked for once a batch
    // is answered is done by it.
    tick_when_answered = false;

    tick_batch batch;
    batch.rows.reserve(static_cast<std::size_t>(defs.size()));
    const tick_time t{QDateTime::currentDateTimeUtc(), snapshot_clock_ns(), clock_now()};
    const due_holds due = holds_due(t.at);
    {
        const std::lock_guard lock(cache_lock);
        const bool lacked = fill_rows(t, due, batch);
        // Under the lock: a value taken in after this is seen by the wake.
        // A tick for a first value leaves the wake as it is (see tick_for_first_value).
        if (!first_value_tick) {
            inputs_awaited = lacked;
        }
    }
    send_batch(batch, t.at);
}

// The definitions as the worker gets them, before its first batch of them.
void math_processor::send_new_defs() {
    if (worker != nullptr && worker_defs_unsent) {
        worker->set_defs(std::move(worker_defs));
        worker_defs.clear();
        worker_defs_unsent = false;
    }
}

// The worker still has the last batch: this tick is skipped. The rows
// say that they wait once the worker has been silent for a while.
void math_processor::skip_tick() {
    SORVIK_LOG_DEBUG("math_processor::tick: a reply is still out, tick skipped");
    const clock::time_point at = clock_now();
    if (worker->words() != words_seen) {
        words_seen = worker->words();
        silent_since = at;
    } else if (at - silent_since >= std::chrono::milliseconds(waiting_notice_ms) &&
               pending_generation == defs_generation) {
        const auto silent = std::chrono::duration_cast<std::chrono::seconds>(at - silent_since).count();
        emit_waiting(tr("Waiting for the math worker: no answer for %1 s").arg(silent));
    }
}

// Of the held-back definitions whose pause is over, those waiting longest
// are tried, as many as a quarter of the tick could cut; the others wait
// for a later tick.
math_processor::due_holds math_processor::holds_due(clock::time_point at) const {
    due_holds due;
    for (auto it = held.cbegin(); it != held.cend(); ++it) {
        if (it->next_try <= at) {
            due.emplace_back(it->next_try, it.key());
        }
    }
    const auto budget = static_cast<std::size_t>(std::max(1, tick_interval_ms / (4 * std::max(1, eval_timeout_ms))));
    if (due.size() > budget) {
        std::nth_element(due.begin(), due.begin() + static_cast<std::ptrdiff_t>(budget), due.end());
        due.resize(budget);
    }
    return due;
}

// One row per definition, in their order, and a request for each the worker
// computes (under cache_lock); true when one of those lacks an input.
bool math_processor::fill_rows(const tick_time& t, const due_holds& due, tick_batch& batch) {
    bool lacked = false;
    for (qsizetype i = 0; i < defs.size(); ++i) {
        const auto& def = defs[i];
        const auto& p = prepared_defs[static_cast<std::size_t>(i)];
        row r = fresh_row(def, p, t);
        if (!answered_without_worker(def, p, t, due, r)) {
            add_request(p, r, batch);
            lacked = lacked || !r.missing_id.isEmpty();
            r.worker_index = p.worker_index;
        }
        batch.rows.push_back(std::move(r));
    }
    return lacked;
}

// A row of the definition without a value yet, stamped with its series.
math_processor::row math_processor::fresh_row(const math_channel_def& def, const prepared& p, const tick_time& t) {
    row r;
    r.snap.channel_id = def.id;
    r.snap.value = 0.0;
    r.snap.unit = def.unit;
    r.snap.timestamp = t.now;
    r.snap.taken_ns = t.now_ns;
    r.snap.valid = false;
    stamp_series(def, p, r);
    return r;
}

// True when the row is answered without the worker this tick: not computed
// now, set aside, held back and not due, or with restarts stopped.
bool math_processor::answered_without_worker(const math_channel_def& def, const prepared& p, const tick_time& t,
                                             const due_holds& due, row& r) const {
    if (p.worker_index < 0) {
        SORVIK_LOG_DEBUG("math_processor::tick: id={} {}, skipping", log_quote(def.id),
                         def.suspended ? "not computed now" : "expression empty");
        return true;
    }
    const auto barred = banned.constFind(def.id);
    if (barred != banned.constEnd()) {
        r.snap.error = barred->second;
        return true;
    }
    const auto tried = [&due](const QString& id) {
        return std::any_of(due.cbegin(), due.cend(), [&id](const auto& d) { return d.second == id; });
    };
    const auto waiting = held.constFind(def.id);
    if (waiting != held.constEnd() && !tried(def.id)) {
        if (waiting->cut) {
            r.snap.error = held_text(waiting->next_try, t.at);
        } else {
            // Its last result stands meanwhile: shown, but no new reading.
            const auto series = r.snap.series;
            const QString note = r.snap.series_note;
            r.snap = waiting->last;
            r.snap.timestamp = t.now;
            r.snap.taken_ns = t.now_ns;
            r.snap.repeat = true;
            r.snap.series = series;
            r.snap.series_note = note;
        }
        return true;
    }
    if (given_up) {
        r.snap.error = given_up_text();
        return true;
    }
    return false;
}

// The row's inputs from the cache (under cache_lock), NaN for each without a
// valid value, the first of which the row names.
void math_processor::add_request(const prepared& p, row& r, tick_batch& batch) const {
    math_worker::request request;
    request.index = p.worker_index;
    request.inputs.reserve(static_cast<std::size_t>(p.inputs.size()));
    for (const auto& id : p.inputs) {
        const auto it = cache.constFind(id);
        if (it != cache.constEnd() && it->valid) {
            request.inputs.push_back(it->value);
        } else {
            request.inputs.push_back(std::numeric_limits<double>::quiet_NaN());
            if (r.missing_id.isEmpty()) {
                r.missing_id = id;
            }
        }
    }
    batch.requests.push_back(std::move(request));
}

// The tick's rows become the batch out; sent to the worker when one of them
// is computed, else shown at once.
void math_processor::send_batch(tick_batch& batch, clock::time_point at) {
    pending = std::move(batch.rows);
    pending_defs = defs;
    pending_generation = defs_generation;
    if (batch.requests.empty()) {
        emit_rows(pending);
        return;
    }
    words_seen = worker->words();
    silent_since = at;
    // On failure to send, on_worker_failure has answered for the batch.
    (void)worker->evaluate(batch.requests);
}

void math_processor::restart_worker() {
    if (!given_up) {
        return;
    }
    losses.clear();
    set_given_up(false);
    tick();
}

void math_processor::stamp_series(const math_channel_def& def, const prepared& p, row& r) {
    auto it = meanings.find(def.id);
    if (it == meanings.end()) {
        it = meanings.insert(def.id, meaning{def.expression, {}, ++last_series, {}});
    }
    meaning& m = *it;
    m.units.resize(p.inputs.size());
    QString note;
    for (qsizetype i = 0; i < p.inputs.size(); ++i) {
        const auto c = cache.constFind(p.inputs[i]);
        // A reading without a value tells nothing of the unit.
        if (c == cache.constEnd() || !c->valid || c->unit.isEmpty()) {
            continue;
        }
        QString& known = m.units[i];
        if (!known.isEmpty() && known != c->unit && note.isEmpty()) {
            note = tr("the unit of %1 changed from %2 to %3").arg(p.inputs[i], known, c->unit);
        }
        known = c->unit;
    }
    if (!note.isEmpty()) {
        SORVIK_LOG_INFO("math_processor: id={} begins a new series: {}", log_quote(def.id), note.toStdString());
        m.series = ++last_series;
        m.note = note;
        // What it gave in the old unit is not shown meanwhile.
        held.remove(def.id);
    }
    r.snap.series = m.series;
    r.snap.series_note = m.note;
}

QString math_processor::on_worker_lost(const QString& reason) {
    const clock::time_point at = clock_now();
    if (count_loss(at)) {
        set_given_up(true);
    }
    worker_note = given_up ? given_up_text() : reason;
    worker_note_since = at;
    valued_since_note.clear();
    return worker_note;
}

bool math_processor::count_loss(clock::time_point at) {
    const auto window = std::chrono::milliseconds(restart_window_ms);
    losses.erase(std::remove_if(losses.begin(), losses.end(), [&](clock::time_point t) { return at - t >= window; }),
                 losses.end());
    losses.push_back(at);
    return static_cast<int>(losses.size()) > max_restarts;
}

void math_processor::set_given_up(bool stopped) {
    if (given_up == stopped) {
        return;
    }
    given_up = stopped;
    if (stopped) {
        SORVIK_LOG_WARNING(
            "math_processor: the math worker was lost {} times within {} s: it is not started again "
            "until a math channel is edited or a restart is asked for",
            max_restarts + 1, restart_window_ms / 1000);
    } else {
        SORVIK_LOG_INFO("math_processor: the math worker is tried again");
        worker_note.clear();
        valued_since_note.clear();
    }
    Q_EMIT worker_restarts_stopped(stopped);
}

QString math_processor::given_up_text() const {
    return tr("Math worker stopped %1 times within %2 s: not restarted (edit a row, or click Restart math, to try "
              "again)")
        .arg(max_restarts + 1)
        .arg(restart_window_ms / 1000);
}

void math_processor::emit_waiting(const QString& text) {
    std::vector<row> rows = pending;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const std::int64_t now_ns = snapshot_clock_ns();
    for (auto& r : rows) {
        if (r.worker_index < 0) {
            continue;
        }
        // The last value stands, marked, while the worker is waited for: no
        // new reading, and not current (stale): the log has no value for the
        // row meanwhile and the graph breaks its curve, as for a device that
        // stopped reporting.
        const auto last = last_values.constFind(r.snap.channel_id);
        if (last != last_values.constEnd() && last->series == r.snap.series) {
            r.snap = *last;
            r.snap.timestamp = now;
            r.snap.taken_ns = now_ns;
            r.snap.repeat = true;
            r.snap.stale = true;
            r.snap.series_note.clear();
        } else {
            r.snap.valid = false;
        }
        r.snap.error = text;
    }
    emit_rows(rows);
}

void math_processor::add_worker_note(std::vector<row>& rows, clock::time_point at) {
    if (worker_note.isEmpty()) {
        return;
    }
    const bool shown_long_enough = at - worker_note_since >= std::chrono::milliseconds(note_hold_ms);
    bool all_done = true;
    for (auto& r : rows) {
        auto& snap = r.snap;
        if (r.worker_index < 0 && !snap.valid && snap.error.isEmpty()) {
            continue;  // no expression
        }
        if (snap.valid) {
            valued_since_note.insert(snap.channel_id);
        }
        if (shown_long_enough && valued_since_note.contains(snap.channel_id)) {
            continue;
        }
        all_done = false;
        // A row's own reason for having no value stands before it.
        if (snap.valid || snap.error.isEmpty()) {
            snap.error = worker_note;
        }
    }
    if (all_done) {
        worker_note.clear();
        valued_since_note.clear();
    }
}

void math_processor::on_batch(std::vector<math_outcome> results) {
    if (pending_generation != defs_generation) {
        // Made of definitions that are gone: the next tick has the new ones.
        pending.clear();
        if (std::exchange(tick_when_answered, false)) {
            tick_for_first_value();
        }
        return;
    }
    std::size_t next = 0;
    const clock::time_point at = clock_now();
    for (std::size_t i = 0; i < pending.size(); ++i) {
        auto& r = pending[i];
        if (r.worker_index < 0) {
            continue;
        }
        if (next >= results.size()) {
            r.snap.error = tr("Math evaluation stopped unexpectedly");
            continue;
        }
        const math_outcome& out = results[next++];
        auto& snap = r.snap;
        describe(r, out);
        // Held back when it was cut, or paced when it costs much.
        const QString& expression = defs[static_cast<qsizetype>(i)].expression;
        const auto cost = std::chrono::microseconds(out.cost_us);
        if (out.what == math_outcome::kind::too_slow) {
            hold_back(snap.channel_id, expression, at);
            snap.error = held_text(held.value(snap.channel_id).next_try, at);
        } else if (cost * pace_factor > std::chrono::milliseconds(tick_interval_ms)) {
            const auto pause = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(cost * pace_factor),
                                        std::chrono::milliseconds(max_pause_ms));
            held.insert(snap.channel_id, hold{expression, false, pause, at + pause, snap});
        } else {
            held.remove(snap.channel_id);
        }
    }
    emit_rows(pending);
    // The first value of an input came while this batch was out.
    if (std::exchange(tick_when_answered, false)) {
        tick_for_first_value();
    }
}

// What one evaluation gave, as its row shows it.
void math_processor::describe(row& r, const math_outcome& out) const {
    auto& snap = r.snap;
    const bool missing_input = !r.missing_id.isEmpty();
    const bool interrupted = out.what == math_outcome::kind::too_slow;
    if (out.what == math_outcome::kind::number && !missing_input) {
        SORVIK_LOG_DEBUG("math_processor::tick: id={} = {}", log_quote(snap.channel_id), out.value);
        snap.valid = true;
        snap.value = out.value;
        return;
    }
    SORVIK_LOG_DEBUG("math_processor::tick: id={} FAILED (interrupted={} error={} isNumber={})",
                     log_quote(snap.channel_id), interrupted, out.what == math_outcome::kind::error,
                     out.what == math_outcome::kind::number || out.what == math_outcome::kind::nan);
    // The card shows why there is no value.
    if (interrupted) {
        snap.error = QStringLiteral("Equation too slow");
    } else if (missing_input) {
        // The pollers insert into the cache on their own threads.
        bool known = false;
        {
            const std::lock_guard lock(cache_lock);
            known = cache.contains(r.missing_id);
        }
        snap.error = known ? tr("No current value from %1").arg(r.missing_id)
                           : tr("Channel %1 is not available").arg(r.missing_id);
    } else if (out.what == math_outcome::kind::error) {
        snap.error = out.text;
    } else if (out.what == math_outcome::kind::not_number) {
        snap.error = tr("The result is not a number: %1").arg(out.text);
    } else {
        snap.error = tr("The result is not a number (NaN)");
    }
}

// What a failure says on the rows, and whether the definition that was
// running is to blame: the worker ended itself over it, it ran past the reply
// bound, or a fault ended the worker on it (the worker says so as it ends);
// not when the worker itself stopped, sent what cannot be read, could not
// start, or ended without saying why.
math_processor::failure_reason math_processor::reason_for(int why_, int index, bool faulted) const {
    using kind = math_worker::failure::kind;
    switch (static_cast<kind>(why_)) {
    case kind::memory: return {tr("Equation uses too much memory"), true};
    case kind::slow: return {QStringLiteral("Equation too slow"), true};
    case kind::no_answer:
        return index >= 0 ? failure_reason{QStringLiteral("Equation too slow"), true}
                          : failure_reason{tr("Math worker stopped answering: restarted"), false};
    case kind::stopped_answering: return {tr("Math worker stopped answering: restarted"), false};
    case kind::bad_reply: return {tr("Math worker sent a reply that cannot be read: restarted"), false};
    // The program's log names the worker's program and where it lies.
    case kind::cannot_start: return {tr("Math channels are not available: the math worker could not start"), false};
    case kind::slow_to_start:
        return {tr("Math channels are not available: the math worker did not start within %1 s")
                    .arg(worker != nullptr ? worker->start_bound_seconds() : 0),
                false};
    case kind::died: return {tr("Math evaluation stopped unexpectedly"), faulted};
    }
    return {tr("Math evaluation stopped unexpectedly"), false};
}

// The definition the worker was on: the one it named, or the only one sent.
const math_processor::row* math_processor::culprit_of(int index) const {
    const row* culprit = nullptr;
    int sent = 0;
    for (const auto& r : pending) {
        if (r.worker_index >= 0) {
            ++sent;
            if (r.worker_index == index || (index < 0 && culprit == nullptr)) {
                culprit = &r;
            }
        }
    }
    return index < 0 && sent != 1 ? nullptr : culprit;
}

void math_processor::on_worker_failure(int why_, int index, bool faulted) {
    const auto why = static_cast<math_worker::failure::kind>(why_);
    if (pending.empty()) {
        return;
    }
    const bool current = pending_generation == defs_generation;
    failure_reason reason = reason_for(why_, index, faulted);
    const row* culprit = reason.blames_a_definition ? culprit_of(index) : nullptr;
    if (culprit != nullptr) {
        const QString id = culprit->snap.channel_id;
        if (why != math_worker::failure::kind::died || crashed_before(id)) {
            set_aside(id,
                      why == math_worker::failure::kind::died ? tr("Equation crashes the script engine") : reason.text);
        } else {
            // Once may be the worker's own fault: the row is evaluated again
            // by a new worker. The crash counts towards that row's verdict
            // alone, not towards the worker's restarts: rows that each end a
            // worker would stop every row otherwise, and each such row is set
            // aside at its second crash, so their crashes are bounded.
            note_crash(id);
        }
        pending.clear();
        // The others need not wait for the next tick: a new worker answers now.
        if (current) {
            tick();
        }
        return;
    }
    // The worker itself was lost: it is started again for the next tick, a
    // bounded number of times.
    if (why != math_worker::failure::kind::cannot_start && why != math_worker::failure::kind::slow_to_start) {
        reason.text = on_worker_lost(reason.text);
    }
    if (!current) {
        pending.clear();
        return;
    }
    for (auto& r : pending) {
        if (r.worker_index >= 0) {
            r.snap.error = reason.text;
        }
    }
    emit_rows(pending);
}

// The expression the row had when its batch was sent.
QString math_processor::sent_expression(const QString& id) const {
    for (const auto& d : pending_defs) {
        if (d.id == id) {
            return d.expression;
        }
    }
    return {};
}

bool math_processor::crashed_before(const QString& id) const {
    const auto it = crashes.constFind(id);
    return it != crashes.constEnd() && *it == sent_expression(id);
}

void math_processor::note_crash(const QString& id) {
    SORVIK_LOG_WARNING(
        "math_processor: id={} ended the math worker: evaluated again, and set aside if it does so "
        "again",
        log_quote(id));
    crashes.insert(id, sent_expression(id));
}

// Barred while its expression stays what it was when it was sent (and not at
// all when it has changed since).
void math_processor::set_aside(const QString& id, const QString& reason) {
    const QString expression = sent_expression(id);
    const bool still_same = std::any_of(defs.cbegin(), defs.cend(), [&](const math_channel_def& d) {
        return d.id == id && d.expression == expression;
    });
    if (!still_same) {
        return;
    }
    SORVIK_LOG_WARNING("math_processor: id={} is not evaluated again until it changes: {}", log_quote(id),
                       reason.toStdString());
    banned.insert(id, {expression, reason});
}

void math_processor::hold_back(const QString& id, const QString& expression, clock::time_point now) {
    using std::chrono::milliseconds;
    const auto it = held.constFind(id);
    const milliseconds pause = it != held.constEnd() && it->cut && it->expression == expression
                                   ? std::min(it->pause * 2, milliseconds(max_pause_ms))
                                   : milliseconds(first_pause_ms);
    held.insert(id, hold{expression, true, pause, now + pause, {}});
    SORVIK_LOG_DEBUG("math_processor: id={} cut at its limit, tried again in {} ms", log_quote(id), pause.count());
}

QString math_processor::held_text(clock::time_point next_try, clock::time_point now) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_try - now).count();
    const auto seconds = std::max<long long>(1, (left + 999) / 1000);
    return tr("Equation too slow: tried again in %1 s").arg(seconds);
}

void math_processor::emit_rows(std::vector<row>& rows) {
    add_worker_note(rows, clock_now());
    QList<channel_snapshot> results;
    results.reserve(static_cast<qsizetype>(rows.size()));
    for (auto& r : rows) {
        if (!r.snap.series_note.isEmpty()) {
            // Said once, with the first result of its series.
            const auto it = meanings.find(r.snap.channel_id);
            if (it != meanings.end() && it->series == r.snap.series) {
                it->note.clear();
            }
        }
        if (r.snap.valid && !r.snap.repeat) {
            last_values.insert(r.snap.channel_id, r.snap);
        }
        results.append(std::move(r.snap));
    }
    rows.clear();
    SORVIK_LOG_DEBUG("math_processor::tick: emitting math_channels_updated with {} results", results.size());
    Q_EMIT math_channels_updated(results);
}

}  // namespace sorvik::view::core
