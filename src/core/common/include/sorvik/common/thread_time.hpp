#pragma once
// The processor time one thread has used. Unlike the time on the clock it does
// not grow while the thread waits for its turn, so a limit set on it holds on
// a busy machine as on a quiet one.

#include <chrono>
#include <cstdint>
#include <optional>

namespace sorvik::common {

class thread_cpu_clock {
public:
    // The calling thread's clock. Any thread may read it while that thread
    // lives; afterwards a read gives nothing or another thread's time.
    static thread_cpu_clock this_thread();

    // False where the platform has no such clock: every read gives nothing.
    bool valid() const { return valid_; }
    // The processor time the thread has used since it began; nothing when it
    // cannot be read.
    std::optional<std::chrono::nanoseconds> used() const;

private:
    bool valid_ = false;
    std::intptr_t handle_ = 0;
};

// What one piece of work has cost the thread doing it, from start() on: its
// processor time, or the time on the clock where that cannot be read.
class thread_stopwatch {
public:
    using clock = std::chrono::steady_clock;

    // Starts on the calling thread (the one doing the work).
    static thread_stopwatch start();

    // The processor time used since the start. Any thread may ask while the
    // started thread lives.
    std::chrono::nanoseconds used(clock::time_point now = clock::now()) const;
    // The time on the clock since the start, used or not.
    std::chrono::nanoseconds waited(clock::time_point now = clock::now()) const { return now - since_; }

private:
    thread_cpu_clock cpu_;
    std::optional<std::chrono::nanoseconds> cpu_since_;
    clock::time_point since_;
};

}  // namespace sorvik::common
