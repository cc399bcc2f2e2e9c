#include <sorvik/view/core/memory_upkeep.hpp>

#include <sorvik/view/core/process_memory.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace sorvik::view::core {

struct memory_upkeep::state {
    std::mutex mutex;
    std::condition_variable wake;  // a stop request
    std::condition_variable ended;
    bool stop = false;
    bool done = false;
    std::atomic<std::uint64_t> passes{0};
    std::atomic<std::int64_t> longest_ns{0};
};

memory_upkeep::memory_upkeep(std::chrono::milliseconds interval, std::function<void()> work,
                             std::function<std::uint64_t()> resident, std::uint64_t step)
    : state_(std::make_shared<state>()) {
    if (!work) {
        work = [] { process_memory::return_free_memory(); };
    }
    if (!resident) {
        resident = [] { return process_memory::resident_bytes(); };
    }
    if (interval < std::chrono::milliseconds(1)) {
        interval = std::chrono::milliseconds(1);
    }
    thread_ = std::thread([s = state_, interval, work = std::move(work), resident = std::move(resident), step] {
        run(s, interval, work, resident, step);
    });
}

memory_upkeep::~memory_upkeep() { (void)stop(std::chrono::milliseconds(0)); }

bool memory_upkeep::stop(std::chrono::milliseconds bound) {
    std::unique_lock lock(state_->mutex);
    state_->stop = true;
    state_->wake.notify_all();
    // A thread let go by an earlier stop still says through the state when
    // its pass is over: a later stop waits for that, never for nothing.
    const bool ended = state_->ended.wait_for(lock, bound, [this] { return state_->done; });
    lock.unlock();
    if (thread_.joinable()) {
        if (ended) {
            thread_.join();
        } else {
            // It holds its own share of the state and ends by itself.
            thread_.detach();
        }
    }
    return ended;
}

std::uint64_t memory_upkeep::passes() const { return state_->passes.load(); }

std::chrono::nanoseconds memory_upkeep::longest_pass() const {
    return std::chrono::nanoseconds(state_->longest_ns.load());
}

void memory_upkeep::run(const std::shared_ptr<state>& s, std::chrono::milliseconds interval,
                        const std::function<void()>& work, const std::function<std::uint64_t()>& resident,
                        std::uint64_t step) {
#if defined(__linux__)
    (void)::pthread_setname_np(::pthread_self(), "memory upkeep");
#endif
    // Normal priority on purpose: the allocator's walk holds each heap's lock,
    // so a thread the scheduler starved there would hold up the GUI thread's
    // own allocations for as long as it waits for a core.
    bool ran = false;
    std::uint64_t lowest = 0;  // resident size since the last pass, at its lowest
    std::unique_lock lock(s->mutex);
    while (!s->wake.wait_for(lock, interval, [&s] { return s->stop; })) {
        lock.unlock();
        const std::uint64_t now = resident();
        lowest = std::min(lowest, now);
        if (ran && now != 0 && now < lowest + step) {
            lock.lock();
            continue;
        }
        const auto start = std::chrono::steady_clock::now();
        work();
        const auto took =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
        s->passes.fetch_add(1);
        if (took > s->longest_ns.load()) {
            s->longest_ns.store(took);
        }
        ran = true;
        lowest = resident();
        lock.lock();
    }
    s->done = true;
    s->ended.notify_all();
}

}  // namespace sorvik::view::core
