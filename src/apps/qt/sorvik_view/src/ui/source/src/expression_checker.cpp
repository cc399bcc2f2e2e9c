// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include <sorvik/common/log.hpp>
#include "sorvik/view/ui/expression_checker.hpp"

#include <algorithm>

#include <QCoreApplication>

#include "sorvik/view/core/math_worker.hpp"

namespace sorvik::view::ui {

namespace {

QString too_slow() { return QCoreApplication::translate("sorvik::view::ui::expression_editor", "Equation too slow"); }

}  // namespace

expression_checker::expression_checker(QObject* parent) : QObject(parent), worker(new core::math_worker(this)) {
    worker->on_check = [this](const core::math_outcome& out) {
        expression_check result;
        if (out.what == core::math_outcome::kind::too_slow) {
            result.ok = false;
            result.timed_out = true;
            result.message = too_slow();
        } else if (out.what == core::math_outcome::kind::error) {
            result.ok = false;
            result.message = out.message;
        }
        finish_current(result);
    };
    worker->on_failure = [this](const core::math_worker::failure& f) { on_failure(f); };
}

// What a failure says of the text: a verdict (memory, too slow), or that the
// check could not run (not_run).
expression_check expression_checker::answer_for(const core::math_worker::failure& f, int start_bound_s) {
    using kind = core::math_worker::failure::kind;
    expression_check result;
    result.ok = false;
    result.not_run = true;
    switch (f.why) {
    case kind::memory:
        result.not_run = false;
        result.message = tr("Equation uses too much memory");
        break;
    case kind::slow:
        result.not_run = false;
        result.timed_out = true;
        result.message = too_slow();
        break;
    // A worker that runs cuts a slow text itself, by its limits, and says
    // so: none that says nothing at all, in time or ever, has judged it.
    case kind::no_answer:
        result.message = tr("The expression could not be checked: the math worker did not answer");
        break;
    case kind::stopped_answering:
        result.message = tr("The expression could not be checked: the math worker stopped answering");
        break;
    case kind::bad_reply:
        result.message = tr("The expression could not be checked: the math worker sent a reply that cannot be read");
        break;
    case kind::cannot_start:
        result.message =
            tr("The expression could not be checked: %1 could not start").arg(core::math_worker::program());
        break;
    case kind::slow_to_start:
        result.message = tr("The expression could not be checked: %1 did not start within %2 s")
                             .arg(core::math_worker::program())
                             .arg(start_bound_s);
        break;
    case kind::died: result.message = tr("The expression could not be checked: the check stopped unexpectedly"); break;
    }
    return result;
}

// A check that could not run is tried once more with a new worker (the lost
// one is gone). One whose worker a fault ended while it checked the text (it
// says so as it ends) is tried until two fresh workers in a row have ended
// so: then the text is refused; a worker that had answered other checks
// before does not count towards that. A worker that ends by a signal without
// that word (killed from outside, or before it had the text) is no verdict.
void expression_checker::on_failure(const core::math_worker::failure& f) {
    if (!current) {
        return;
    }
    expression_check result = answer_for(f, worker->start_bound_seconds());
    const bool crashed = f.why == core::math_worker::failure::kind::died && f.signal != 0 && f.faulted;
    current->fresh_crashes = crashed ? current->fresh_crashes + (f.fresh ? 1 : 0) : 0;
    if (current->fresh_crashes >= 2) {
        SORVIK_LOG_WARNING("expression_checker: the text ended two fresh workers by a signal: it is refused");
        result = {};
        result.ok = false;
        result.message = tr("Equation crashes the script engine");
        finish_current(result);
        return;
    }
    const int tries_allowed = crashed ? 3 : 2;
    if (result.not_run && current->tries < tries_allowed) {
        SORVIK_LOG_INFO("expression_checker: {}: checked again with a new worker", result.message.toStdString());
        send_current();
        return;
    }
    SORVIK_LOG_DEBUG("expression_checker: check not answered: {}", result.message.toStdString());
    finish_current(result);
}

expression_checker::~expression_checker() {
    queue.clear();
    current.reset();
    worker->on_check = nullptr;
    worker->on_failure = nullptr;
}

qint64 expression_checker::worker_process_id() const { return worker->process_id(); }

void expression_checker::set_idle_limit(int ms) { idle_limit_ms = std::max(ms, 1); }

void expression_checker::set_start_bound(int ms) { worker->set_start_bound(ms); }

void expression_checker::request(const QObject* owner, const QString& script, int limit_ms, reply done,
                                 std::function<void()> sent) {
    pending next{owner, script, std::max(limit_ms, 1), std::move(done), std::move(sent)};
    const auto same = std::find_if(queue.begin(), queue.end(), [&](const pending& p) { return p.owner == owner; });
    if (same != queue.end()) {
        *same = std::move(next);
    } else {
        queue.append(std::move(next));
    }
    // The owner's running check is about a text that is gone: stop it.
    if (current && current->owner == owner) {
        stop_current();
    }
    start_next();
}

void expression_checker::cancel(const QObject* owner) {
    queue.removeIf([&](const pending& p) { return p.owner == owner; });
    if (current && current->owner == owner) {
        stop_current();
        start_next();
    }
}

// Its worker goes with it; the next check starts a new one.
void expression_checker::stop_current() {
    current.reset();
    worker->stop();
}

void expression_checker::start_next() {
    if (current || queue.isEmpty()) {
        return;
    }
    current = queue.takeFirst();
    send_current();
}

void expression_checker::send_current() {
    ++current->tries;
    worker->set_limits(current->limit_ms, idle_limit_ms);
    if (current->sent) {
        current->sent();
    }
    // When it cannot be sent, the failure has answered for it already.
    (void)worker->check(current->script);
}

void expression_checker::finish_current(const expression_check& result) {
    if (!current) {
        return;
    }
    const reply done = std::move(current->done);
    current.reset();
    if (done) {
        done(result);
    }
    start_next();
}

}  // namespace sorvik::view::ui
