#pragma once
// How many points the graph keeps: the machine's memory, the point budget
// derived from it, and the memory texts of the panel.

#include <QString>

#include <cstddef>
#include <cstdint>

namespace sorvik::view::ui::graph {

// Memory label text for a byte count: "~512 B", "~1.5 KB", "~12.0 MB".
QString memory_text(double bytes);
QString memory_amount(double bytes);

// Resident bytes one counted point really costs: 16 bytes of sample plus the
// queues' overhead (the dropped head a queue keeps until it compacts, the
// capacity it grew into, gap entries). Measured by bm_resident_bytes_per_point
// in steady state under the budget; the memory label still shows 16 bytes a
// point, its tooltip this figure.
inline constexpr double resident_bytes_per_point = 24.0;

// Global point budget across all stores, derived from the machine's memory:
// one sixteenth of the physical memory within 64 MiB .. 1 GiB, at what a
// point really costs (resident_bytes_per_point). SORVIK_VIEW_GRAPH_MEMORY_MB
// (a whole count of MiB, for tests) stands for the machine's memory.
std::uint64_t physical_memory_bytes();
std::size_t default_point_budget(std::uint64_t physical_bytes);

}  // namespace sorvik::view::ui::graph
