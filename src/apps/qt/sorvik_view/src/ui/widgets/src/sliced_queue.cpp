/*
 * Runs tasks on the event loop in slices, so that a long row of them doesn't hold up input: a
 * slice takes tasks from the front until its time budget is spent, then posts another slice for
 * the rest. run_or_queue may run work at once while nothing waits and the current turn has budget
 * left; otherwise the work joins the end of the queue. push, pop and drop keep the count of
 * waiting tasks per key in step with the queue.
 */
#include "sorvik/view/ui/sliced_queue.hpp"

#include <utility>

namespace sorvik::view::ui {

sliced_queue::sliced_queue(std::chrono::milliseconds budget, QObject* parent)
    : QObject(parent), budget_(budget), now_([] { return clock::now(); }), later_(new background_call(this)) {}

void sliced_queue::set_clock(std::function<clock::time_point()> now) {
    now_ = now ? std::move(now) : std::function<clock::time_point()>([] { return clock::now(); });
}

bool sliced_queue::run_or_queue(const QObject* tag, const QString& key, task work) {
    // Direct work must not overtake tasks that already wait, nor start inside a running slice.
    if (!tasks_.empty() || turn_spent_ || running_) {
        queue(tag, key, std::move(work));
        return false;
    }
    if (!turn_open_) {
        turn_open_ = true;
        turn_start_ = now_();
        // The next turn starts with a fresh budget.
        QMetaObject::invokeMethod(
            this,
            [this] {
                turn_open_ = false;
                turn_spent_ = false;
            },
            Qt::QueuedConnection);
    }
    work();
    // Time counts from the first direct run of the turn: with a budget of 8 ms, runs of 3, 3 and 4
    // ms go ahead and a fourth is queued.
    if (now_() - turn_start_ >= budget_) turn_spent_ = true;
    emit ran();
    return true;
}

void sliced_queue::queue(const QObject* tag, const QString& key, task work) {
    push(tag, key, std::move(work));
    schedule();
}

// Keeps the order within a key: work runs at once only if no earlier task with that key is still
// waiting.
void sliced_queue::run_unless_waiting(const QObject* tag, const QString& key, task work) {
    if (waiting(key)) {
        queue(tag, key, std::move(work));
    } else {
        work();
    }
}

void sliced_queue::push(const QObject* tag, const QString& key, task work) {
    tasks_.push_back(entry{tag, key, std::move(work)});
    ++keys_[key];
}

sliced_queue::entry sliced_queue::pop() {
    entry e = std::move(tasks_.front());
    tasks_.pop_front();
    auto it = keys_.find(e.key);
    // A key leaves with its last task, so the table holds waiting keys only.
    if (it != keys_.end() && --*it <= 0) keys_.erase(it);
    return e;
}

void sliced_queue::drop(const QObject* tag) {
    std::deque<entry> kept;
    for (entry& e : tasks_) {
        if (e.tag != tag) kept.push_back(std::move(e));
    }
    tasks_ = std::move(kept);
    keys_.clear();
    for (const entry& e : tasks_) ++keys_[e.key];
}

void sliced_queue::run_all() {
    // A task that calls this gets nothing run inside itself; the loop already under way takes the
    // rest.
    if (running_) return;
    running_ = true;
    while (!tasks_.empty()) pop().work();
    running_ = false;
    emit ran();
}

void sliced_queue::schedule() {
    if (scheduled_) return;
    scheduled_ = true;
    // Behind the events already queued, the input among them, and behind the
    // queued signals that come meanwhile.
    later_->post([this] { run_slice(); });
}

void sliced_queue::run_slice() {
    scheduled_ = false;
    // Work that spins an event loop of its own must not run the rest inside it;
    // the outer slice goes on once that work returns.
    if (running_ || tasks_.empty()) return;
    running_ = true;
    ++slices_;
    const clock::time_point start = now_();
    while (!tasks_.empty()) {
        pop().work();
        // Checked after the task, so a slice gets at least one done even with a budget of zero.
        if (now_() - start >= budget_) break;
    }
    running_ = false;
    if (!tasks_.empty()) schedule();
    emit ran();
}

}  // namespace sorvik::view::ui
