#include "worker_watch.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#if defined(__unix__)
#include <unistd.h>
#endif

#include <sorvik/view/core/eval_watchdog.hpp>
#include <sorvik/view/core/fatal_signal.hpp>
#include <sorvik/view/core/math_evaluator.hpp>
#include <sorvik/view/core/math_wire.hpp>
#include <sorvik/view/core/process_memory.hpp>

namespace sorvik::view::core::worker_watch {

namespace {

std::mutex output;

// What the watcher shares with the threads that work.
struct watch_state {
    std::mutex mutex;
    std::condition_variable wake;
    bool busy = true;  // starting, or working on a line
    bool stop = false;
    int index = -1;               // the definition being evaluated; -1: none or a check
    eval_guard* guard = nullptr;  // the engine that evaluates now
    std::uint64_t memory_limit = std::uint64_t{256} << 20;
    std::chrono::milliseconds grace{250};
};

watch_state state;
std::thread watcher;

// Read by the last word of a fault, where no lock may be taken: whether it
// works on a request (a check or an evaluation), and the definition.
std::atomic<bool> on_request{false};
std::atomic<int> faulting_index{-1};
std::atomic<std::uint64_t> fault_memory_limit{std::uint64_t{256} << 20};

QByteArray ending_line(const char* why, int index, std::uint64_t held) {
    return QByteArray("X ") + why + ' ' + QByteArray::number(index) + ' ' +
           QByteArray::number(static_cast<qulonglong>(held)) + '\n';
}

// Under the state's lock: no reply can start in between.
[[noreturn]] void end_for(const char* why, int index, std::uint64_t held) {
    put(ending_line(why, index, held));
    std::_Exit(3);
}

// What counts against the limit: what the process holds in RAM and, for an
// evaluation that was cut (asked), also what its allocator has handed out,
// when that is more: a block asked for whole is over the limit as soon as it
// is asked for, not only once enough of its pages are touched, which the time
// limit may not wait for. (The allocator's count walks its heaps: it is taken
// where a verdict is due, not at every look.)
std::uint64_t charged(bool asked) {
    return asked ? process_memory::held_bytes() : process_memory::resident_bytes();
}

void end_if_over_memory_locked(int index, bool asked) {
    const std::uint64_t held = charged(asked);
    if (held > state.memory_limit) {
        end_for("memory", index, held);
    }
}

// Whether the process is taking memory now: its resident size grew by a
// step within the last while of the evaluating thread's own time (so that
// a machine too busy to run that thread does not make it look as if it had
// stopped). An evaluation overdue that does so is given until its memory
// tells, which is bounded: growing by a step each while, it reaches the
// limit within limit / step whiles.
class memory_growth {
public:
    using nanoseconds = std::chrono::nanoseconds;
    static constexpr std::uint64_t step = std::uint64_t{4} << 20;
    static constexpr nanoseconds recent = std::chrono::milliseconds(100);

    // spent: what the running evaluation has cost its thread (less than at
    // the last look: another evaluation).
    void look(std::uint64_t resident, nanoseconds spent) {
        if (spent < grew_spent) {
            grew = false;
            grew_spent = nanoseconds(0);
            base = resident;
        }
        if (resident >= base + step) {
            grew = true;
            grew_spent = spent;
            base = resident;
        } else if (resident < base) {
            base = resident;
        }
    }
    bool growing(nanoseconds spent) const { return grew && spent - grew_spent < recent; }

private:
    std::uint64_t base = 0;
    bool grew = false;
    nanoseconds grew_spent{0};
};

// Looks at the process every few milliseconds while it is busy, and says
// that it is alive every pulse: at once when it starts, then while it works.
void watch() {
    using clock = std::chrono::steady_clock;
    const auto pulse = std::chrono::milliseconds(math_wire::pulse_ms);
    clock::time_point last_pulse{};
    memory_growth growth;
    std::unique_lock lock(state.mutex);
    for (;;) {
        state.wake.wait(lock, [] { return state.busy || state.stop; });
        if (state.stop) {
            return;
        }
        const auto now = clock::now();
        if (now - last_pulse >= pulse) {
            put("A " + QByteArray::number(state.index) + '\n');
            last_pulse = now;
        }
        const std::uint64_t resident = process_memory::resident_bytes();
        if (resident > state.memory_limit) {
            end_for("memory", state.index, resident);
        }
        const auto spent = state.guard != nullptr ? state.guard->spent() : std::chrono::nanoseconds(0);
        growth.look(resident, spent);
        // Overdue: slow, unless what it asked for is over the memory limit,
        // or it is still taking memory (filling what it asked for, or the
        // allocator still at work on it): then its memory decides.
        if (state.guard != nullptr && state.guard->overdue(state.grace)) {
            end_if_over_memory_locked(state.index, true);
            if (!growth.growing(spent)) {
                end_for("slow", state.index, resident);
            }
        }
        state.wake.wait_for(lock, std::chrono::milliseconds(2), [] { return state.stop; });
    }
}

#if defined(__unix__)
// Digits of value at the end of buffer; returns where they start.
char* digits(char* end, std::uint64_t value) {
    do {
        *--end = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return end;
}

// The last word of a fault or an abort, in what a signal handler may do: the
// definition it was on, or its memory when it held more than its limit (then
// it ends as it would have for its memory, with no signal). A fault between
// requests says nothing: no text is to blame.
void last_word(int /*signal*/) {
    if (!on_request.load(std::memory_order_relaxed)) {
        return;
    }
    const int index = faulting_index.load(std::memory_order_relaxed);
    const std::uint64_t resident = process_memory::resident_bytes();
    const bool memory = resident > fault_memory_limit.load(std::memory_order_relaxed);
    char line[96];
    char* const end = line + sizeof line;
    char* p = end;
    *--p = '\n';
    p = digits(p, resident);
    *--p = ' ';
    p = digits(p, static_cast<std::uint64_t>(index < 0 ? -static_cast<std::int64_t>(index) : index));
    if (index < 0) {
        *--p = '-';
    }
    const char* const why = memory ? "X memory " : "X crash ";
    const char* w = why;
    while (*w != '\0') {
        ++w;
    }
    while (w != why) {
        *--p = *--w;
    }
    // One write: whole beside the watcher's lines, each of which is one write too.
    (void)!::write(STDOUT_FILENO, p, static_cast<std::size_t>(end - p));
    if (memory) {
        ::_exit(3);
    }
}
#else
void last_word(int) {}
#endif

}  // namespace

void put(const QByteArray& text) {
    std::lock_guard lock(output);
    if (std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stdout) !=
            static_cast<std::size_t>(text.size()) ||
        std::fflush(stdout) != 0) {
        std::_Exit(4);  // nobody reads us any more
    }
}

void start(std::uint64_t memory_limit, std::chrono::milliseconds grace) {
    {
        std::lock_guard lock(state.mutex);
        state.memory_limit = memory_limit;
        state.grace = grace;
    }
    fault_memory_limit.store(memory_limit, std::memory_order_relaxed);
    // Read once before any fault needs it (its first call sets up what it keeps).
    (void)process_memory::resident_bytes();
    fatal_signal::on_fatal_signal(last_word);
    watcher = std::thread(watch);
}

void stop() {
    {
        std::lock_guard lock(state.mutex);
        state.stop = true;
        state.guard = nullptr;
    }
    state.wake.notify_one();
    if (watcher.joinable()) {
        watcher.join();
    }
}

void set_busy(bool busy) {
    {
        std::lock_guard lock(state.mutex);
        state.busy = busy;
        state.index = -1;
    }
    faulting_index.store(-1, std::memory_order_relaxed);
    on_request.store(busy, std::memory_order_relaxed);
    if (busy) {
        state.wake.notify_one();
    }
}

void set_index(int index) {
    faulting_index.store(index, std::memory_order_relaxed);
    std::lock_guard lock(state.mutex);
    state.index = index;
}

void watch_engine(math_evaluator* evaluator) {
    std::lock_guard lock(state.mutex);
    state.guard = evaluator != nullptr ? &evaluator->guard() : nullptr;
}

void end_if_over_memory(int index, bool cut) {
    std::lock_guard lock(state.mutex);
    end_if_over_memory_locked(index, cut);
}

void put_unless_over_memory(int index, const QByteArray& reply, bool cut) {
    std::lock_guard lock(state.mutex);
    end_if_over_memory_locked(index, cut);
    put(reply);
}

}  // namespace sorvik::view::core::worker_watch
