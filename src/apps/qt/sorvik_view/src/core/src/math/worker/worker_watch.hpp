#pragma once
// What the math worker says of itself, beside its replies: every reply and
// word goes out whole through put (lines never interleave); a watcher thread
// says every pulse that the worker is alive while it starts and while it
// works, and ends the worker, with one last line saying why, when it holds
// more memory than its limit or when an evaluation cut at its time limit has
// not returned within the grace (for its memory, when what it asked for is
// more than the limit, and not before it has stopped taking memory). A worker that faults or aborts says which
// definition it was on before the signal ends it (or, when it held more than
// its limit by then, that it ended for its memory).

#include <chrono>
#include <cstdint>

#include <QByteArray>

namespace sorvik::view::core {
class math_evaluator;
}

namespace sorvik::view::core::worker_watch {

// Writes all of text to standard output at once, from any thread; ends the
// worker when nobody reads it any more.
void put(const QByteArray& text);

// Starts the watcher, busy (the worker is starting), with these limits, and
// the last word of a fault.
void start(std::uint64_t memory_limit, std::chrono::milliseconds grace);
// Stops the watcher and waits for it.
void stop();

// Busy while the worker works on a request; waiting for the next one, it is
// not.
void set_busy(bool busy);
// The definition being evaluated now (-1: none, or a check).
void set_index(int index);
// The engine whose evaluation the watcher looks at (the one that evaluates
// now, or none).
void watch_engine(math_evaluator* evaluator);

// Ends the worker for its memory, as the watcher does, when it holds more
// than its limit now: an evaluation that took its memory and returned between
// two of the watcher's looks is not answered as if it had not. For one that
// was cut at its time limit, what it asked for of the allocator counts too,
// touched or not (as when the watcher finds one overdue): a text that asked
// for more than the limit is refused for its memory, whichever limit came
// first by the time it took to fill what it asked for.
void end_if_over_memory(int index, bool cut);
// The same, then puts reply, with no line of the watcher in between.
void put_unless_over_memory(int index, const QByteArray& reply, bool cut);

}  // namespace sorvik::view::core::worker_watch
