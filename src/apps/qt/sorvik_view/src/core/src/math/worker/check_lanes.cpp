#include "check_lanes.hpp"

#include <algorithm>
#include <optional>

#include <QThread>

#include <sorvik/view/core/fatal_signal.hpp>
#include <sorvik/view/core/math_evaluator.hpp>
#include <sorvik/view/core/math_wire.hpp>
#include <sorvik/view/core/process_memory.hpp>

#include "worker_watch.hpp"

namespace sorvik::view::core {

namespace {

// As large as the stack of the thread that evaluates for the processor, so
// that a text reaches as deep there as in its check.
constexpr uint lane_stack_bytes = 8u << 20;

// A check that used less of the processor than this cannot have taken much
// memory.
constexpr std::int64_t costly_check_us = 1000;

// Whether the engine of a check is as good as new once collected: the check
// was quick, so it made little, and it ran to its end, so the engine was
// not cut inside anything. Nothing it made is reachable after it.
bool leaves_little(const math_outcome& out) {
    return out.what != math_outcome::kind::too_slow && out.cost_us < costly_check_us;
}

}  // namespace

struct check_lanes::lane {
    std::unique_ptr<QThread> thread;
    std::optional<job> work;
    bool done = false;
};

int check_lanes::lane_count() { return std::clamp(QThread::idealThreadCount() / 2, 2, 6); }

check_lanes::check_lanes() {
    const int count = lane_count();
    lanes.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto l = std::make_unique<lane>();
        lane* const self = l.get();
        l->thread.reset(QThread::create([this, self] { run(*self); }));
        l->thread->setStackSize(lane_stack_bytes);
        lanes.push_back(std::move(l));
    }
    for (auto& l : lanes) {
        l->thread->start();
    }
}

check_lanes::~check_lanes() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    for (auto& l : lanes) {
        l->thread->wait();
    }
}

void check_lanes::check(const QByteArray& seq, const QString& script, int limit_ms, int idle_limit_ms) {
    std::unique_lock lock(mutex);
    // Not before what the checks before it took is given back: the memory
    // limit counts the whole process.
    changed.wait(lock, [this] { return !ready.empty() && freeing == 0; });
    lane* const l = ready.front();
    ready.pop_front();
    l->done = false;
    l->work = job{seq, script, limit_ms, idle_limit_ms};
    changed.notify_all();
    changed.wait(lock, [l] { return l->done; });
}

// One lane: builds an engine, waits for a check, runs it and answers it.
// After a quick check the engine, collected, waits for the next one; after
// any other it is freed with what the allocator holds free, and the lane
// builds the next.
void check_lanes::run(lane& l) {
    fatal_signal::prepare_thread();
    std::unique_ptr<math_evaluator> engine;
    for (;;) {
        if (!engine) engine = std::make_unique<math_evaluator>(1);
        job work;
        {
            std::unique_lock lock(mutex);
            ready.push_back(&l);
            changed.notify_all();
            changed.wait(lock, [&] { return stopping || l.work.has_value(); });
            if (!l.work) {
                return;
            }
            work = std::move(*l.work);
            l.work.reset();
        }
        engine->set_limit(work.limit_ms);
        engine->set_idle_limit(work.idle_limit_ms);
        worker_watch::watch_engine(engine.get());
        const math_outcome out = engine->check(work.script);
        const QString text = out.what == math_outcome::kind::error ? out.message : out.text;
        worker_watch::put_unless_over_memory(-1,
                                             "K " + work.seq + ' ' + static_cast<char>(out.what) + ' ' +
                                                 math_wire::escape(math_wire::bounded(text)) + '\n',
                                             out.what == math_outcome::kind::too_slow);
        worker_watch::watch_engine(nullptr);
        const bool little = leaves_little(out);
        {
            std::lock_guard lock(mutex);
            l.done = true;
            if (!little) {
                ++freeing;
            }
        }
        changed.notify_all();
        if (little) {
            engine->collect_garbage();
            continue;
        }
        engine.reset();
        // Blocks of any size go back to the system as they are freed (see
        // main); what a quick check could have left in the heaps is little,
        // and a walk of them costs more than most checks.
        if (out.cost_us >= costly_check_us) {
            process_memory::return_free_memory();
        }
        {
            std::lock_guard lock(mutex);
            --freeing;
        }
        changed.notify_all();
    }
}

}  // namespace sorvik::view::core
