#pragma once
// The memory this process holds in RAM, for the math worker's own limit.

#include <cstdint>

namespace sorvik::view::core::process_memory {

// Bytes of this process resident in RAM now; 0 where the platform cannot tell.
std::uint64_t resident_bytes();

}  // namespace sorvik::view::core::process_memory
