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
        finish_first(result);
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
    // Where the worker's program lies is for the program's log, which says
    // it: the note says what a user can go on.
    case kind::cannot_start:
        result.message = tr("The expression could not be checked: the math worker could not start");
        break;
    case kind::slow_to_start:
        result.message =
            tr("The expression could not be checked: the math worker did not start within %1 s").arg(start_bound_s);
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
// The failure is the first check's, the one the worker worked on: those sent
// after it go back to the head of the queue, untried.
void expression_checker::on_failure(const core::math_worker::failure& f) {
    if (in_flight.empty()) {
        return;
    }
    pending first = std::move(in_flight.front());
    in_flight.pop_front();
    put_back_in_flight();
    if (first.dropped) {
        start_next();
        return;
    }
    ++first.failures;
    expression_check result = answer_for(f, worker->start_bound_seconds());
    const bool crashed = f.why == core::math_worker::failure::kind::died && f.signal != 0 && f.faulted;
    first.fresh_crashes = crashed ? first.fresh_crashes + (f.fresh ? 1 : 0) : 0;
    if (first.fresh_crashes >= 2) {
        SORVIK_LOG_WARNING("expression_checker: the text ended two fresh workers by a fault: it is refused");
        result = {};
        result.ok = false;
        result.message = tr("Equation crashes the script engine");
    } else if (result.not_run && first.failures < (crashed ? 3 : 2)) {
        SORVIK_LOG_INFO("expression_checker: {}: checked again with a new worker", result.message.toStdString());
        first.told_started = false;
        queue.prepend(std::move(first));
        // Really with a new one: not answered by the pause after a start that failed.
        worker->forget_failed_start();
        start_next();
        return;
    } else {
        SORVIK_LOG_DEBUG("expression_checker: check not answered: {}", result.message.toStdString());
    }
    answer(std::move(first), result);
}

expression_checker::~expression_checker() {
    queue.clear();
    in_flight.clear();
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
    // The owner's check sent before is about a text that is gone.
    drop_sent(owner);
    start_next();
}

void expression_checker::cancel(const QObject* owner) {
    queue.removeIf([&](const pending& p) { return p.owner == owner; });
    drop_sent(owner);
    start_next();
}

// The owner's check that the worker works on is stopped with its worker
// (the next check starts a new one), and the others sent after it go back
// to the queue; one still waiting in the worker is left to run, unanswered.
void expression_checker::drop_sent(const QObject* owner) {
    for (auto& p : in_flight) {
        if (p.owner == owner) {
            p.dropped = true;
        }
    }
    if (!in_flight.empty() && in_flight.front().dropped) {
        in_flight.pop_front();
        worker->stop();
        put_back_in_flight();
    }
}

// What was sent and is not answered goes back to the head of the queue, in
// its order, to be sent again to a new worker.
void expression_checker::put_back_in_flight() {
    while (!in_flight.empty()) {
        pending p = std::move(in_flight.back());
        in_flight.pop_back();
        if (!p.dropped) {
            p.told_started = false;
            queue.prepend(std::move(p));
        }
    }
}

void expression_checker::start_next() {
    if (sending) {
        send_again = true;
        return;
    }
    sending = true;
    do {
        send_again = false;
        send_what_fits();
    } while (send_again);
    sending = false;
}

void expression_checker::send_what_fits() {
    while (!queue.isEmpty() && static_cast<int>(in_flight.size()) < core::math_worker::max_checks_out) {
        in_flight.push_back(queue.takeFirst());
        const pending& p = in_flight.back();
        worker->set_limits(p.limit_ms, idle_limit_ms);
        tell_started();
        // When it cannot be sent, the failure has answered for it already.
        if (!worker->check(p.script)) {
            return;
        }
    }
}

// The first check sent is the one the worker works on: its owner is told.
void expression_checker::tell_started() {
    if (in_flight.empty() || in_flight.front().told_started) {
        return;
    }
    in_flight.front().told_started = true;
    if (in_flight.front().sent && !in_flight.front().dropped) {
        in_flight.front().sent();
    }
}

void expression_checker::finish_first(const expression_check& result) {
    if (in_flight.empty()) {
        return;
    }
    pending first = std::move(in_flight.front());
    in_flight.pop_front();
    tell_started();
    if (first.dropped) {
        start_next();
        return;
    }
    answer(std::move(first), result);
}

void expression_checker::answer(pending done, const expression_check& result) {
    if (done.done) {
        done.done(result);
    }
    start_next();
}

}  // namespace sorvik::view::ui
