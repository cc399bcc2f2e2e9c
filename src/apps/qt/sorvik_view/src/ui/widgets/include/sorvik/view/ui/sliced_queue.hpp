#pragma once
// Runs work in slices across event-loop turns. A burst of hundreds of arriving
// devices would otherwise keep the GUI thread in one go for seconds, with
// clicks and painting waiting behind it: here each turn gives the work at most
// one budget, and the event loop runs between slices; each slice waits behind
// the events and repaints already queued and the news other threads queue
// meanwhile (background_call.hpp). Work that finds nothing waiting and the
// turn's budget unspent runs at once, as a plain call would.
//
// Each piece of work carries a tag (the source it came from, so that source's
// waiting work can be dropped) and a key (what it is about, so callers can
// tell whether work for that key still waits and keep later news behind it).

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>

#include <QHash>
#include <QObject>
#include <QString>

#include "sorvik/view/ui/background_call.hpp"

namespace sorvik::view::ui {

class sliced_queue : public QObject {
    Q_OBJECT

public:
    using clock = std::chrono::steady_clock;
    using task = std::function<void()>;

    explicit sliced_queue(std::chrono::milliseconds budget, QObject* parent = nullptr);

    // Runs the work now when nothing waits and this turn's budget is not spent;
    // otherwise queues it behind what waits. True when it ran now.
    bool run_or_queue(const QObject* tag, const QString& key, task work);
    // Queues the work behind what waits, even when nothing does.
    void queue(const QObject* tag, const QString& key, task work);
    // Runs the work now unless work for the same key waits; then it goes behind that.
    void run_unless_waiting(const QObject* tag, const QString& key, task work);
    // Drops the waiting work of one source.
    void drop(const QObject* tag);
    // Runs every waiting piece now, in order.
    void run_all();

    bool waiting(const QString& key) const { return keys_.contains(key); }
    int size() const { return static_cast<int>(tasks_.size()); }
    bool empty() const { return tasks_.empty(); }
    // Event-loop turns that ran waiting work so far.
    std::int64_t slices() const { return slices_; }

    std::chrono::milliseconds budget() const { return budget_; }
    void set_budget(std::chrono::milliseconds budget) { budget_ = budget; }
    void set_clock(std::function<clock::time_point()> now);

signals:
    // After every slice, and after work that ran at once.
    void ran();

private:
    struct entry {
        const QObject* tag;
        QString key;
        task work;
    };
    void push(const QObject* tag, const QString& key, task work);
    entry pop();
    void schedule();
    void run_slice();

    std::chrono::milliseconds budget_;
    std::function<clock::time_point()> now_;
    std::deque<entry> tasks_;
    QHash<QString, int> keys_;
    bool scheduled_ = false;
    bool running_ = false;
    // The turn that is running work at once: when it began, and whether it has used its budget.
    bool turn_open_ = false;
    bool turn_spent_ = false;
    clock::time_point turn_start_{};
    std::int64_t slices_ = 0;
    background_call* later_ = nullptr;
};

}  // namespace sorvik::view::ui
