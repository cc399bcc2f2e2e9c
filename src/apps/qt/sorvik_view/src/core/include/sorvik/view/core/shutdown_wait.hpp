#pragma once
// What every wait of the program's stop shares: its bound, the thread it waits
// for right now, and the threads that did not finish within the bound. A wait
// at shut-down never waits longer than the bound; a thread that does not finish
// in time is named in the log, and its objects and every object it may call are
// left in place; the program then ends at once with exit code 1.

#include <chrono>
#include <string>
#include <vector>

namespace sorvik::view::core::shutdown {

// 10 s, or SORVIK_VIEW_THREAD_WAIT_MS from the environment (1 to INT_MAX ms).
std::chrono::milliseconds wait_bound();
// Tests: another bound (zero or less restores the default).
void set_wait_bound(std::chrono::milliseconds bound);

// Names, while it lives, the thread that the stop waits for, so that a second
// stop signal can say what it cut short. Nests: the outer name comes back.
class waiting_for {
public:
    explicit waiting_for(std::string thread);
    ~waiting_for();
    waiting_for(const waiting_for&) = delete;
    waiting_for& operator=(const waiting_for&) = delete;

private:
    std::string outer_;
};

// Any thread: the thread the stop waits for now; empty when none.
std::string current_wait();

// A thread that did not finish within the bound (the caller has logged it).
void note_stalled(const std::string& thread);
// The threads noted since the last call, oldest first; the list is emptied.
std::vector<std::string> take_stalled();

}  // namespace sorvik::view::core::shutdown
