/*
 * Checks how the graph's point budget is derived and how a memory size is printed. A share of the
 * machine's memory, clamped at both ends, is divided by the bytes one point costs, which gives the
 * number of points allowed. The memory size can be overridden by an environment variable; the
 * whole process shares it, so the last test must put it back.
 */
#include "sorvik/view/ui/graph/point_budget.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace g = sorvik::view::ui::graph;

TEST(graph_memory_text, table) {
    struct row {
        double bytes;
        const char* want;
    };
    // The unit changes at exactly 1024 and stops at MB, so 5 GiB prints as 5120.0 MB. Bytes carry
    // no decimals, larger units one.
    for (const auto& r : std::vector<row>{{0, "~0 B"},
                                          {512, "~512 B"},
                                          {1023, "~1023 B"},
                                          {1024, "~1.0 KB"},
                                          {1536, "~1.5 KB"},
                                          {12'582'912, "~12.0 MB"},
                                          {5.0 * 1073741824.0, "~5120.0 MB"}}) {
        EXPECT_EQ(g::memory_text(r.bytes), QString::fromLatin1(r.want)) << r.bytes;
    }
}

TEST(graph_budget_default, derived_from_memory_at_the_real_cost) {
    // One sixteenth of the memory within 64 MiB .. 1 GiB, at the resident
    // cost of a point.
    const auto at_cost = [](std::uint64_t bytes) {
        return static_cast<std::size_t>(static_cast<double>(bytes) / g::resident_bytes_per_point);
    };
    EXPECT_EQ(g::default_point_budget(16ull << 30), at_cost(1ull << 30));
    EXPECT_EQ(g::default_point_budget(4ull << 30), at_cost(256ull << 20));
    // 256 MiB / 16 is 16 MiB, raised to the 64 MiB floor; 1 TiB / 16 is 64 GiB, cut to 1 GiB.
    EXPECT_EQ(g::default_point_budget(256ull << 20), at_cost(64ull << 20));
    EXPECT_EQ(g::default_point_budget(1ull << 40), at_cost(1ull << 30));
    // Zero is not raised to the floor: it gets 256 MiB, the share of a 4 GiB machine.
    EXPECT_EQ(g::default_point_budget(0), at_cost(256ull << 20));
    EXPECT_GT(g::physical_memory_bytes(), 0u);
    // Resident memory grows about 22.7 bytes a counted point in steady state
    // under the budget (bm_resident_bytes_per_point): a full budget must
    // still fit the share of memory it was derived from.
    constexpr double measured = 22.7;
    for (const std::uint64_t mem : {16ull << 30, 4ull << 30, 0ull}) {
        const double share =
            mem == 0 ? double(256ull << 20) : std::clamp(mem / 16.0, double(64 << 20), double(1 << 30));
        EXPECT_LE(static_cast<double>(g::default_point_budget(mem)) * measured, share) << mem;
    }
}

TEST(graph_budget_default, a_test_stands_for_another_machine_in_mib) {
    const QByteArray saved = qgetenv("SORVIK_VIEW_GRAPH_MEMORY_MB");
    // Kept apart from the value, because qgetenv returns an empty array both for an unset and for
    // an empty variable.
    const bool had = qEnvironmentVariableIsSet("SORVIK_VIEW_GRAPH_MEMORY_MB");
    qunsetenv("SORVIK_VIEW_GRAPH_MEMORY_MB");
    // Read while the variable is unset, so this is the figure that the refused texts below must
    // fall back to.
    const std::uint64_t machine = g::physical_memory_bytes();
    struct row {
        const char* text;
        std::uint64_t bytes;  // 0: the machine's
    };
    for (const row& r : {row{"1024", 1ull << 30}, row{"64", 64ull << 20}, row{"0", 0}, row{"-5", 0}, row{"1.5", 0},
                         row{"lots", 0}, row{"", 0}}) {
        qputenv("SORVIK_VIEW_GRAPH_MEMORY_MB", r.text);
        EXPECT_EQ(g::physical_memory_bytes(), r.bytes == 0 ? machine : r.bytes) << r.text;
    }
    // At 1 GiB the budget is the smallest, 64 MiB.
    qputenv("SORVIK_VIEW_GRAPH_MEMORY_MB", "1024");
    // 1 GiB / 16 is just 64 MiB, and 64 MiB / 16 is 4 MiB raised to that floor, so both budgets
    // agree.
    EXPECT_EQ(g::default_point_budget(g::physical_memory_bytes()), g::default_point_budget(64ull << 20));
    if (had) {
        qputenv("SORVIK_VIEW_GRAPH_MEMORY_MB", saved);
    } else {
        qunsetenv("SORVIK_VIEW_GRAPH_MEMORY_MB");
    }
}
