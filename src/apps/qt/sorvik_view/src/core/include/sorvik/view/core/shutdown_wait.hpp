#pragma once
// What every wait of the program's stop shares: its deadline, the thread it
// waits for right now, and the threads that did not finish in time. The bound
// is a deadline for the whole stop, from the stop request on: each wait takes
// what is left of it, so waits one after another never add up past the bound.
// A wait that begins past it still gets a moment, so that a thread that ends
// promptly is not named for the one that held the stop. A thread that
// does not finish in time is named in the log, and its objects and every
// object it may call are left in place; the program then ends at once with
// exit code 1.

#include <chrono>
#include <string>
#include <vector>

#include <QDeadlineTimer>

namespace sorvik::view::core::shutdown {

// 10 s, or SORVIK_VIEW_THREAD_WAIT_MS from the environment (1 to INT_MAX ms).
std::chrono::milliseconds wait_bound();
// Tests: another bound (zero or less restores the default).
void set_wait_bound(std::chrono::milliseconds bound);

// What a wait that begins past the deadline gets.
inline constexpr std::chrono::milliseconds overrun_moment{500};

// Any thread: the stop begins; its deadline is one bound from now. Does
// nothing while a stop is under way (the first request sets the deadline).
void begin_stop();
// Any thread: a stop has begun and has not been ended by end_stop().
bool stopping();
// What a wait that begins now may take: what is left of the stop's deadline;
// past it, overrun_moment; or the whole bound while no stop is under way (a
// wait of the running program, such as stopping a test source).
std::chrono::milliseconds time_left();
// The same as a deadline: the stop's own, or one bound from now.
QDeadlineTimer deadline();
// The run that the stop belonged to is over (its harness is gone); the next
// stop gets a deadline of its own. Tests run several in one process.
void end_stop();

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
