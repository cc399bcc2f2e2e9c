#pragma once
// A last word from a process that a fault or an abort ends: a function run on
// the thread that faulted, from a stack of its own (so a thread whose stack
// ran out can still run it), before the signal ends the process as it would
// have without it.

namespace sorvik::view::core::fatal_signal {

// Runs last_word(signal) when this process gets a fault (a bad address, a bad
// instruction, an arithmetic fault) or aborts; the signal then ends the
// process as before. last_word may use only what a signal handler may: plain
// system calls such as write and _exit, and no allocation or lock. Where the
// system has no such signals it does nothing.
void on_fatal_signal(void (*last_word)(int signal));

// Gives the calling thread the stack of its own that last_word runs on; each
// thread that may fault calls it once (the stack stays with the thread).
void prepare_thread();

}  // namespace sorvik::view::core::fatal_signal
