#pragma once
// A child process that must not outlive the program that started it.

#include <cstdint>

namespace sorvik::view::core::process_parent {

// Asks the system to kill this process when its parent ends (on Linux; a
// stopped process is killed as well), and tells whether parent_pid is still
// its parent: false when the parent ended before the request was made (then
// nobody would kill it). With parent_pid 0, or where the system has no such
// request, it does nothing and returns true.
// On Linux the parent is the thread that started the process: a worker must be
// started from a thread that lasts as long as the program needs it (the math
// thread, the window's thread), not from a pool thread that may end when idle.
bool end_with_parent(std::int64_t parent_pid);

// The system's id of the calling thread (on Linux its task id, the parent a
// child started from it has); 0 where the system cannot tell.
std::int64_t this_thread_id();

// Kills each child that thread thread_id started and that still runs this
// program's own image: one held on its way to the program it was started for
// (stopped, or its program on a disk that does not answer), which keeps the
// thread that starts it waiting for as long as it is held. Returns how many
// it killed; 0 where the system cannot tell.
int end_children_on_their_way(std::int64_t thread_id);

}  // namespace sorvik::view::core::process_parent
