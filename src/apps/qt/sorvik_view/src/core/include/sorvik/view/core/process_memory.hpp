#pragma once
// The memory this process holds in RAM, for the math worker's own limit, and
// the allocator's policy of the long-running program.

#include <cstdint>

namespace sorvik::view::core::process_memory {

// Bytes of this process resident in RAM now; 0 where the platform cannot tell.
std::uint64_t resident_bytes();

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
