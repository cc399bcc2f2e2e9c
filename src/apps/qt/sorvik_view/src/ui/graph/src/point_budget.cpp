/*
 * Sizes the graph's point store from the machine's memory and words byte counts for display.
 * physical_memory_bytes reports the total, or 0 when the system gives none, and
 * default_point_budget turns that total into a number of points, reading 0 as unknown rather than
 * as no memory.
 */
#include "sorvik/view/ui/graph/point_budget.hpp"

#include "panel_texts.hpp"

#include <QtGlobal>

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace sorvik::view::ui::graph {

QString memory_amount(double bytes) {
    if (bytes < 1024.0) {
        return tr_panel("%1 B").arg(static_cast<qint64>(bytes));
    }
    if (bytes < 1048576.0) {
        return tr_panel("%1 KB").arg(bytes / 1024.0, 0, 'f', 1);
    }
    return tr_panel("%1 MB").arg(bytes / 1048576.0, 0, 'f', 1);
}

QString memory_text(double bytes) { return tr_panel("~%1").arg(memory_amount(bytes)); }

std::uint64_t physical_memory_bytes() {
    // A test stands for a smaller (or larger) machine with a count of MiB.
    bool ok = false;
    const qulonglong test_mib = qEnvironmentVariable("SORVIK_VIEW_GRAPH_MEMORY_MB").toULongLong(&ok);
    // Unparsable text, zero and counts above 2^30 MiB fall through to the system query; the upper
    // bound also keeps the shift by 20 within 64 bits.
    if (ok && test_mib > 0 && test_mib <= (1ull << 30)) {
        return static_cast<std::uint64_t>(test_mib) << 20;
    }
#ifdef _WIN32
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    if (GlobalMemoryStatusEx(&status)) {
        return status.ullTotalPhys;
    }
    return 0;
#else
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
#endif
}

std::size_t default_point_budget(std::uint64_t physical_bytes) {
    constexpr std::uint64_t min_bytes = 64ull << 20;
    constexpr std::uint64_t max_bytes = 1ull << 30;
    constexpr std::uint64_t unknown_bytes = 256ull << 20;
    // A sixteenth of memory, held between 64 MiB and 1 GiB: 8 GiB gives 512 MiB, while 32 GiB
    // would give 2 GiB and is cut to 1 GiB. An unknown size takes 256 MiB.
    const std::uint64_t bytes =
        physical_bytes == 0 ? unknown_bytes : std::clamp(physical_bytes / 16, min_bytes, max_bytes);
    return static_cast<std::size_t>(static_cast<double>(bytes) / resident_bytes_per_point);
}

}  // namespace sorvik::view::ui::graph
