/*
 * Measures the CPU time a thread has used, reading the platform's clock for that thread through an
 * optional handle. A stopwatch takes a baseline from that clock when it starts and reports the
 * difference later, or falls back to waited() when either reading is missing.
 */
#include "sorvik/common/thread_time.hpp"

#include "platform.hpp"

namespace sorvik::common {

thread_cpu_clock thread_cpu_clock::this_thread() {
    thread_cpu_clock clock;
    if (const auto handle = platform::this_thread_cpu_clock()) {
        clock.valid_ = true;
        clock.handle_ = *handle;
    }
    return clock;
}

std::optional<std::chrono::nanoseconds> thread_cpu_clock::used() const {
    if (!valid_) {
        return std::nullopt;
    }
    return platform::thread_cpu_time(handle_);
}

thread_stopwatch thread_stopwatch::start() {
    thread_stopwatch watch;
    watch.cpu_ = thread_cpu_clock::this_thread();
    watch.cpu_since_ = watch.cpu_.used();
    watch.since_ = clock::now();
    return watch;
}

std::chrono::nanoseconds thread_stopwatch::used(clock::time_point now) const {
    if (cpu_since_) {
        // The clock can fail now even though it gave a baseline; the fallback covers both cases.
        if (const auto cpu = cpu_.used()) {
            return *cpu - *cpu_since_;
        }
    }
    return waited(now);
}

}  // namespace sorvik::common
