#include <sorvik/view/core/process_memory.hpp>

// A sanitizer build keeps freed memory aside for a while (to catch a use
// after free): that goes back too.
#if defined(__SANITIZE_ADDRESS__)
#define SORVIK_PROCESS_MEMORY_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SORVIK_PROCESS_MEMORY_ASAN 1
#endif
#endif
#if defined(SORVIK_PROCESS_MEMORY_ASAN)
#include <cstddef>
extern "C" void __sanitizer_purge_allocator();
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace sorvik::view::core::process_memory {

#if defined(__linux__)
std::uint64_t resident_bytes() {
    // statm: size resident shared ... in pages. Read with plain system calls:
    // this runs every few milliseconds on a watchdog thread.
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    char text[128];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) {
        return 0;
    }
    text[got] = '\0';
    char* end = nullptr;
    (void)std::strtoull(text, &end, 10);
    const unsigned long long pages = std::strtoull(end, nullptr, 10);
    static const long page = ::sysconf(_SC_PAGESIZE);
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}
#else
std::uint64_t resident_bytes() { return 0; }
#endif

#if defined(SORVIK_PROCESS_MEMORY_ASAN)
// The sanitizer's allocator serves every block; freed ones it keeps aside are not counted.
std::uint64_t allocated_bytes() { return __sanitizer_get_current_allocated_bytes(); }
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
// In use inside the heaps, and the blocks mapped on their own.
std::uint64_t allocated_bytes() {
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<std::uint64_t>(info.uordblks) + static_cast<std::uint64_t>(info.hblkhd);
}
#else
std::uint64_t allocated_bytes() { return 0; }
#endif

std::uint64_t held_bytes() { return std::max(resident_bytes(), allocated_bytes()); }

#if defined(__GLIBC__)
void hold_allocator_steady() {
    // A fixed threshold also ends the threshold's own growth.
    (void)::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

void return_free_memory() {
    (void)::malloc_trim(0);
#if defined(SORVIK_PROCESS_MEMORY_ASAN)
    __sanitizer_purge_allocator();
#endif
}
#else
void hold_allocator_steady() {}
void return_free_memory() {
#if defined(SORVIK_PROCESS_MEMORY_ASAN)
    __sanitizer_purge_allocator();
#endif
}
#endif

}  // namespace sorvik::view::core::process_memory
