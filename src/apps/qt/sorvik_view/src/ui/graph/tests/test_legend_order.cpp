/*
 * Sorts a shuffled mix of device and math entries through legend_less and checks the order of the
 * ids that come out.
 */
#include "sorvik/view/ui/graph/legend_order.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace g = sorvik::view::ui::graph;

TEST(graph_legend_order, devices_then_math_by_serial_then_id) {
    struct entry {
        QString id;
        QString serial;
        bool math() const { return serial == QLatin1String("__math__"); }
    };
    std::vector<entry> e = {
        {"E2:01", "E2"}, {"MATH:2", "__math__"}, {"E10:00", "E10"}, {"MATH:10", "__math__"}, {"E2:00", "E2"}};
    std::sort(e.begin(), e.end(), [](const entry& a, const entry& b) {
        return g::legend_less(a.math(), a.serial, a.id, b.math(), b.serial, b.id);
    });
    QStringList ids;
    for (const auto& x : e) {
        ids << x.id;
    }
    // Serials and ids compare as text, not as numbers: '1' sorts below '2', so "E10" precedes "E2"
    // and "MATH:10" precedes "MATH:2".
    EXPECT_EQ(ids, (QStringList{"E10:00", "E2:00", "E2:01", "MATH:10", "MATH:2"}));
}
