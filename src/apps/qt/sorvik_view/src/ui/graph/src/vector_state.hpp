#pragma once
// The upper halves of the processor's wide vector registers cleared before a
// run of 128-bit vector code. Left set by code that used them wide, they make
// each 128-bit instruction wait for the last writer of its register on some
// processors, and a loop of independent rows then runs one row at a time
// (five times slower on the machines measured).

namespace sorvik::view::ui::graph {

inline void clear_upper_vector_state() {
#if defined(__AVX__)
    // Built for such processors: the compiler's own 128-bit instructions
    // clear the upper halves they write, and wait for no one.
#elif (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
    if (__builtin_cpu_supports("avx")) {
        // Code built without wide registers keeps nothing in their upper
        // halves, and their lower halves are kept.
        asm volatile("vzeroupper");
    }
#endif
}

}  // namespace sorvik::view::ui::graph
