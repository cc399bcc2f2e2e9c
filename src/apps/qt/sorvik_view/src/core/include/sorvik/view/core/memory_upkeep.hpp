#pragma once
// Keeps the process's resident size to what its live data needs: a thread of
// its own ("memory upkeep") gives the allocator's free pages back to the system
// now and then, so that the walk of the heaps never runs on the GUI thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace sorvik::view::core {

class memory_upkeep {
public:
    // Runs work (by default process_memory::return_free_memory) every interval,
    // the first time one interval after the start.
    explicit memory_upkeep(std::chrono::milliseconds interval, std::function<void()> work = {});
    // Stops the thread, waiting at most one more interval; a thread that has
    // not ended by then is left to end by itself.
    ~memory_upkeep();
    memory_upkeep(const memory_upkeep&) = delete;
    memory_upkeep& operator=(const memory_upkeep&) = delete;

    // Asks the thread to end and waits until it has or the bound passes. A
    // pass under way is not cut short (the allocator's walk cannot be): false
    // when it outlasted the bound; the thread then ends by itself once the
    // pass is over, touching nothing of this object. Later calls return at once.
    bool stop(std::chrono::milliseconds bound);

    // Passes done so far and the longest one, for the benchmarks and tests.
    std::uint64_t passes() const;
    std::chrono::nanoseconds longest_pass() const;

private:
    struct state;
    static void run(const std::shared_ptr<state>& s, std::chrono::milliseconds interval,
                    const std::function<void()>& work);

    std::shared_ptr<state> state_;
    std::thread thread_;
};

}  // namespace sorvik::view::core
