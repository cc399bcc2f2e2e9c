// The log header comes before any Qt header (Qt's "emit" keyword macro).
#include <sorvik/common/log.hpp>
#include "sorvik/view/ui/expression_checker.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

#include <QCoreApplication>
#include <QJSEngine>
#include <QJSValue>

#include "sorvik/common/thread_time.hpp"

namespace sorvik::view::ui {

namespace {
using clock = std::chrono::steady_clock;

QString too_slow() { return QCoreApplication::translate("sorvik::view::ui::expression_editor", "Equation too slow"); }

using std::chrono::milliseconds;

milliseconds to_ms(std::chrono::nanoseconds d) { return std::chrono::duration_cast<milliseconds>(d); }
}  // namespace

// Shared by the checker (GUI thread) and the worker thread. Everything the
// worker touches is under the mutex; the rest is the checker's alone.
struct expression_checker::job {
    std::mutex mutex;
    expression_checker* receiver = nullptr;  // null once the checker is gone
    QJSEngine* engine = nullptr;             // while the worker's engine exists
    bool abandoned = false;                  // refused: its result is not wanted
    bool started = false;
    bool finished = false;
    // The worker's processor time since the start (the time on the clock where
    // the platform cannot tell), and the time on the clock.
    common::thread_stopwatch cost;
    expression_check result;

    // The checker's side.
    const QObject* owner = nullptr;
    reply done;
    int limit_ms = 0;

    // Queues fn onto the receiver's thread while there is one. Runs under the
    // mutex, so the receiver cannot be destroyed in between; a queued call to
    // a destroyed receiver is dropped with it.
    template <typename Fn>
    void post_locked(Fn fn) {
        if (receiver != nullptr) {
            QMetaObject::invokeMethod(receiver, std::move(fn), Qt::QueuedConnection);
        }
    }

    // The time the evaluation has used so far. Under the mutex, after the
    // start and before the end: the thread, and so its clock, exists then.
    milliseconds used_locked(clock::time_point now) const { return to_ms(cost.used(now)); }
};

expression_checker::expression_checker(QObject* parent) : QObject(parent) {
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    connect(&deadline, &QTimer::timeout, this, &expression_checker::on_deadline);
}

expression_checker::~expression_checker() {
    deadline.stop();
    QList<std::shared_ptr<job>> live = stuck;
    if (current) {
        live.append(current);
    }
    for (const auto& j : live) {
        std::lock_guard lock(j->mutex);
        j->receiver = nullptr;
        j->abandoned = true;
        if (j->engine != nullptr) {
            j->engine->setInterrupted(true);
        }
    }
}

int expression_checker::stuck_workers() const { return static_cast<int>(stuck.size()); }

void expression_checker::request(const QObject* owner, const QString& script, int limit_ms, reply done) {
    pending next{owner, script, std::max(limit_ms, 1), std::move(done)};
    const auto same = std::find_if(queue.begin(), queue.end(), [&](const pending& p) { return p.owner == owner; });
    if (same != queue.end()) {
        *same = std::move(next);
    } else {
        queue.append(std::move(next));
    }
    // The owner's running check is about a text that is gone: stop it.
    if (current && current->owner == owner) {
        abandon_current();
    }
    start_next();
}

void expression_checker::cancel(const QObject* owner) {
    queue.removeIf([&](const pending& p) { return p.owner == owner; });
    if (current && current->owner == owner) {
        abandon_current();
        start_next();
    }
}

void expression_checker::abandon_current() {
    deadline.stop();
    {
        std::lock_guard lock(current->mutex);
        current->abandoned = true;
        if (current->engine != nullptr) {
            current->engine->setInterrupted(true);
        }
        if (current->finished) {
            current.reset();
            return;
        }
    }
    stuck.append(current);
    current.reset();
}

void expression_checker::start_next() {
    if (current || queue.isEmpty() || stuck.size() >= max_stuck_workers) {
        return;
    }
    pending next = queue.takeFirst();
    auto j = std::make_shared<job>();
    j->receiver = this;
    j->owner = next.owner;
    j->done = std::move(next.done);
    j->limit_ms = next.limit_ms;
    current = j;
    try {
        std::thread([j, script = next.script, limit = next.limit_ms, hook = evaluation_hook] {
            run(j, script, limit, hook);
        }).detach();
    } catch (const std::system_error& e) {
        SORVIK_LOG_WARNING("expression_checker: could not start a check thread: {}", e.what());
        {
            std::lock_guard lock(j->mutex);
            j->receiver = nullptr;
        }
        expression_check failed;
        failed.ok = false;
        failed.message = tr("The expression could not be checked: %1").arg(QString::fromLocal8Bit(e.what()));
        finish_current(failed);
    }
}

void expression_checker::on_started(const std::shared_ptr<job>& j) {
    if (j != current) {
        return;
    }
    arm_deadline();
}

// Looks again when the running check could have used up its processor time at
// the soonest, or reached the idle limit.
void expression_checker::arm_deadline() {
    const auto now = clock::now();
    milliseconds used{};
    milliseconds waited{};
    {
        std::lock_guard lock(current->mutex);
        if (current->finished) {
            deadline.start(0);
            return;
        }
        used = current->used_locked(now);
        waited = to_ms(current->cost.waited(now));
    }
    const auto left = std::min(milliseconds(current->limit_ms) - used, milliseconds(idle_limit_ms) - waited);
    deadline.start(static_cast<int>(std::clamp<qint64>(left.count(), 0, idle_limit_ms)));
}

void expression_checker::on_deadline() {
    if (!current) {
        return;
    }
    ++looks;
    expression_check result;
    bool again = false;
    {
        std::lock_guard lock(current->mutex);
        const auto now = clock::now();
        if (current->finished) {
            result = current->result;
        } else if (current->used_locked(now) < milliseconds(current->limit_ms) &&
                   current->cost.waited(now) < milliseconds(idle_limit_ms)) {
            // Not yet run for its limit: a busy machine has kept the thread
            // waiting, which is no fault of the text.
            again = true;
        } else {
            // Still busy past its limit: refuse it now and leave its thread
            // to end by itself; whatever it returns later is dropped.
            current->abandoned = true;
            if (current->engine != nullptr) {
                current->engine->setInterrupted(true);
            }
            result.ok = false;
            result.timed_out = true;
            result.message = too_slow();
            stuck.append(current);
            SORVIK_LOG_DEBUG("expression_checker: check refused after {} ms, its thread is still busy ({} busy)",
                             current->limit_ms, stuck.size());
        }
    }
    if (again) {
        arm_deadline();
        return;
    }
    finish_current(result);
}

void expression_checker::on_finished(const std::shared_ptr<job>& j) {
    if (j == current) {
        deadline.stop();
        expression_check result;
        {
            std::lock_guard lock(j->mutex);
            result = j->result;
        }
        finish_current(result);
        return;
    }
    // A refused check whose thread has ended at last.
    if (stuck.removeOne(j)) {
        SORVIK_LOG_DEBUG("expression_checker: a refused check ended late, its result dropped ({} busy)", stuck.size());
    }
    start_next();
}

void expression_checker::finish_current(const expression_check& result) {
    const reply done = std::move(current->done);
    current.reset();
    if (done) {
        done(result);
    }
    start_next();
}

// The worker thread's whole life: a fresh engine, one evaluation, the verdict.
void expression_checker::run(const std::shared_ptr<job>& j, const QString& script, int limit_ms,
                             const std::function<void()>& hook) {
    QJSEngine engine;
    // This thread's own processor time, read here and by the checker while
    // the thread lives.
    const auto cost = common::thread_stopwatch::start();
    {
        std::lock_guard lock(j->mutex);
        j->engine = &engine;
        j->started = true;
        j->cost = cost;
        if (j->abandoned) {
            engine.setInterrupted(true);
        }
        auto* receiver = j->receiver;
        j->post_locked([receiver, j] { receiver->on_started(j); });
    }

    if (hook) {
        hook();
    }
    const QJSValue value = engine.evaluate(script, QString(), 1);
    const auto ran = to_ms(cost.used()).count();

    expression_check result;
    const bool interrupted = engine.isInterrupted();
    if (interrupted || ran > limit_ms) {
        result.ok = false;
        result.timed_out = true;
        result.message = too_slow();
    } else if (value.isError()) {
        result.ok = false;
        result.message = value.property(QStringLiteral("message")).toString();
    }

    std::lock_guard lock(j->mutex);
    j->engine = nullptr;
    j->finished = true;
    j->result = result;
    auto* receiver = j->receiver;
    j->post_locked([receiver, j] { receiver->on_finished(j); });
}

}  // namespace sorvik::view::ui
