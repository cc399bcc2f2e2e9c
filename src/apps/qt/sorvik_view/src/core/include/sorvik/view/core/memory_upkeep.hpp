#pragma once
// Keeps the process's resident size to what its live data needs: a thread of
// its own ("memory upkeep") gives the allocator's free pages back to the system
// now and then, so that the walk of the heaps never runs on the GUI thread.
//
// The walk holds each heap's lock while it runs, the GUI thread's heap too,
// and on a fragmented heap it takes a good part of a second: a thread only
// moves the wait. So a pass runs only when the resident size has grown by a
// step since the lowest it has been since the last pass: while memory stays
// flat (the graph's budget full, a run of weeks) no pass runs at all.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace sorvik::view::core {

class memory_upkeep {
public:
    // Looks every interval, the first time one interval after the start, and
    // runs work (by default process_memory::return_free_memory) the first time
    // and then when resident() (by default process_memory::resident_bytes) has
    // grown by step; a resident() of 0 (not known) runs work every time.
    static constexpr std::uint64_t default_step = 16ull << 20;
    explicit memory_upkeep(std::chrono::milliseconds interval, std::function<void()> work = {},
                           std::function<std::uint64_t()> resident = {}, std::uint64_t step = default_step);
    // Stops the thread without waiting: one still in a pass ends by itself.
    ~memory_upkeep();
    memory_upkeep(const memory_upkeep&) = delete;
    memory_upkeep& operator=(const memory_upkeep&) = delete;

    // Asks the thread to end and waits until it has or the bound passes. A
    // pass under way is not cut short (the allocator's walk cannot be): false
    // when it outlasted the bound; the thread then ends by itself once the
    // pass is over, touching nothing of this object. A later call waits again,
    // with its own bound, and is true only once that pass has ended.
    bool stop(std::chrono::milliseconds bound);

    // Passes done so far (looks that found no growth are not passes) and the
    // longest one, for the benchmarks and tests.
    std::uint64_t passes() const;
    std::chrono::nanoseconds longest_pass() const;

private:
    struct state;
    static void run(const std::shared_ptr<state>& s, std::chrono::milliseconds interval,
                    const std::function<void()>& work, const std::function<std::uint64_t()>& resident,
                    std::uint64_t step);

    std::shared_ptr<state> state_;
    std::thread thread_;
};

}  // namespace sorvik::view::core
