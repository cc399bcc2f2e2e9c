#pragma once
// The memory this process holds in RAM, for the math worker's own limit, and
// the allocator's policy of the long-running program.

#include <cstdint>

namespace sorvik::view::core::process_memory {

// Bytes of this process resident in RAM now; 0 where the platform cannot tell.
// Safe in a signal handler.
std::uint64_t resident_bytes();

// Bytes the allocator has handed out and not had back, whether their pages
// have been touched yet or not (what it keeps of freed memory is not
// counted); 0 where the allocator cannot tell. Takes the allocator's locks
// and may walk its heaps (glibc): not for a signal handler, nor for a look
// every few milliseconds.
std::uint64_t allocated_bytes();

// What the process holds, for a limit on it: its resident pages, or what the
// allocator has handed out when that is more (a block asked for whole, of
// which only a part has been touched so far, counts whole from the start).
std::uint64_t held_bytes();

// Sets the allocator's policy for a program that runs for weeks (glibc; a no-op
// elsewhere): blocks of 256 KiB and more always get their own mapping, which
// goes back to the system when freed, instead of the size growing with every
// large block freed until such blocks settle inside the heap and leave it
// fragmented. Called once, before the first thread starts.
void hold_allocator_steady();

// Gives the free pages inside the allocator's heaps back to the system (glibc;
// a no-op elsewhere), and what a sanitizer build keeps aside of freed memory.
// Costs a walk of the heaps' free lists: run it now and then (the program
// does once a minute, the math worker after a costly check), never per reading.
void return_free_memory();

}  // namespace sorvik::view::core::process_memory
