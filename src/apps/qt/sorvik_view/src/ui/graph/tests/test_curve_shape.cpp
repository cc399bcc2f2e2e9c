#include "sorvik/view/ui/graph/curve_shape.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace g = sorvik::view::ui::graph;

namespace {

constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(graph_runs, split_at_markers_found_through_gap_list) {
    QPolygonF poly;
    poly << QPointF(0, 1) << QPointF(1, 2) << QPointF(2, nan_v) << QPointF(3, 3) << QPointF(4, nan_v)
         << QPointF(5, nan_v) << QPointF(6, 4);
    const std::vector<double> gaps = {-5, 2, 4, 5, 100};
    const auto r = g::split_runs(poly, gaps.data(), gaps.data() + gaps.size());
    EXPECT_FALSE(r.rescanned);
    ASSERT_EQ(r.runs.size(), 3u);
    EXPECT_EQ(r.runs[0].size(), 2);
    EXPECT_EQ(r.runs[1].size(), 1);
    EXPECT_EQ(r.runs[2].size(), 1);
    EXPECT_EQ(r.runs[2][0], QPointF(6, 4));
}

TEST(graph_runs, missed_marker_rescans) {
    QPolygonF poly;
    poly << QPointF(0, 1) << QPointF(2, nan_v) << QPointF(3, 3);
    const std::vector<double> gaps = {1};  // no marker at 1
    const auto r = g::split_runs(poly, gaps.data(), gaps.data() + gaps.size());
    EXPECT_TRUE(r.rescanned);
    ASSERT_EQ(r.runs.size(), 2u);
}

TEST(graph_runs, no_markers_one_run_empty_none) {
    QPolygonF poly;
    poly << QPointF(0, 1) << QPointF(1, 2);
    EXPECT_EQ(g::split_runs(poly, nullptr, nullptr).runs.size(), 1u);
    EXPECT_TRUE(g::split_runs(QPolygonF(), nullptr, nullptr).runs.empty());
    QPolygonF only_marker;
    only_marker << QPointF(0, nan_v);
    const double gap = 0;
    EXPECT_TRUE(g::split_runs(only_marker, &gap, &gap + 1).runs.empty());
}

TEST(graph_clip, a_line_is_cut_at_the_band_edges) {
    const double inf = std::numeric_limits<double>::infinity();
    struct row {
        const char* name;
        QVector<QPointF> in;
        QVector<QPointF> want;
    };
    // Band 0 .. 100 (pixels, Y down).
    const std::vector<row> rows = {
        {"inside", {{0, 10}, {10, 90}}, {{0, 10}, {10, 90}}},
        {"out_above_and_back", {{0, 50}, {10, -1e302}, {20, 50}}, {{0, 50}, {0, 0}, {10, 0}, {20, 0}, {20, 50}}},
        {"through_both_edges", {{0, -100}, {10, 200}}, {{0, 0}, {0 + 10.0 / 3.0, 0}, {0 + 20.0 / 3.0, 100}, {10, 100}}},
        {"huge_far_point", {{0, 50}, {10, 1e305}}, {{0, 50}, {0, 100}, {10, 100}}},
        {"infinite", {{0, 50}, {10, -inf}, {20, 50}}, {{0, 50}, {0, 0}, {10, 0}, {20, 0}, {20, 50}}},
        {"break_kept", {{0, 50}, {5, nan_v}, {10, 1e300}}, {{0, 50}, {5, nan_v}, {10, 100}}},
    };
    for (const auto& r : rows) {
        const auto out = g::clip_to_band(r.in, 0, 100);
        ASSERT_EQ(out.size(), r.want.size()) << r.name;
        for (qsizetype i = 0; i < out.size(); ++i) {
            EXPECT_NEAR(out[i].x(), r.want[i].x(), 1e-9) << r.name << " " << i;
            if (std::isnan(r.want[i].y())) {
                EXPECT_TRUE(std::isnan(out[i].y())) << r.name << " " << i;
            } else {
                EXPECT_NEAR(out[i].y(), r.want[i].y(), 1e-9) << r.name << " " << i;
            }
        }
    }
}

// Distance from p to the polyline `line` (runs cut at NaN points).
double distance_to_polyline(const QPointF& p, const QVector<QPointF>& line) {
    double best = std::numeric_limits<double>::infinity();
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QPointF a = line[i];
        if (std::isnan(a.y())) {
            continue;
        }
        best = std::min(best, std::hypot(p.x() - a.x(), p.y() - a.y()));
        if (i + 1 < line.size() && !std::isnan(line[i + 1].y())) {
            const QPointF b = line[i + 1];
            const QPointF d = b - a;
            const double len2 = d.x() * d.x() + d.y() * d.y();
            const double t = len2 > 0 ? std::clamp(QPointF::dotProduct(p - a, d) / len2, 0.0, 1.0) : 0.0;
            const QPointF c = a + t * d;
            best = std::min(best, std::hypot(p.x() - c.x(), p.y() - c.y()));
        }
    }
    return best;
}

TEST(graph_merge_near_collinear, keeps_turns_spikes_and_breaks) {
    struct row {
        const char* name;
        QVector<QPointF> in;
        QVector<QPointF> want;
    };
    const double tol = 1.0 / 64.0;
    const std::vector<row> rows = {
        {"straight_run", {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, {{0, 0}, {3, 3}}},
        {"within_tolerance", {{0, 0}, {1, 0.01}, {2, 0}}, {{0, 0}, {2, 0}}},
        {"just_beyond", {{0, 0}, {1, 0.02}, {2, 0}}, {{0, 0}, {1, 0.02}, {2, 0}}},
        {"spike_in_a_column", {{0, 10}, {0.2, 0}, {0.4, 10}, {1, 10}}, {{0, 10}, {0.2, 0}, {0.4, 10}, {1, 10}}},
        // Back along its own line: the far end is a turn, not a point between.
        {"back_on_itself", {{0, 0}, {0, 8}, {0, 3}}, {{0, 0}, {0, 8}, {0, 3}}},
        {"flat_with_repeats", {{0, 5}, {1, 5}, {1, 5}, {2, 5}, {3, 5}}, {{0, 5}, {3, 5}}},
        {"break_ends_runs",
         {{0, 0}, {1, 1}, {2, 2}, {3, nan_v}, {4, 0}, {5, 0}, {6, 0}},
         {{0, 0}, {2, 2}, {3, nan_v}, {4, 0}, {6, 0}}},
        {"two_points", {{0, 0}, {1, 1}}, {{0, 0}, {1, 1}}},
    };
    for (const auto& r : rows) {
        const auto out = g::merge_near_collinear(r.in, tol);
        ASSERT_EQ(out.size(), r.want.size()) << r.name;
        for (qsizetype i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].x(), r.want[i].x()) << r.name << " " << i;
            if (std::isnan(r.want[i].y())) {
                EXPECT_TRUE(std::isnan(out[i].y())) << r.name << " " << i;
            } else {
                EXPECT_EQ(out[i].y(), r.want[i].y()) << r.name << " " << i;
            }
        }
    }
}

// With a limit, the merge gives the same line while it keeps at most that
// many points, and nothing once it would keep more (a dense noisy curve the
// caller then fills instead).
TEST(graph_merge_near_collinear, gives_up_past_its_limit) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> noise(-3.0, 3.0);
    QVector<QPointF> smooth;
    QVector<QPointF> noisy;
    for (int i = 0; i < 4000; ++i) {
        const double x = i * 0.3;
        smooth.append(QPointF(x, 300.0 + 80.0 * std::sin(x / 200.0)));
        noisy.append(QPointF(x, 300.0 + noise(rng)));
        if (i == 2000) {
            smooth.append(QPointF(x, nan_v));
            noisy.append(QPointF(x, nan_v));
        }
    }
    const double tol = 1.0 / 64.0;
    for (const auto* line : {&smooth, &noisy}) {
        const auto full = g::merge_near_collinear(*line, tol);
        for (const qsizetype limit : {qsizetype{0}, full.size() - 1, full.size(), full.size() + 1, line->size() / 4}) {
            const auto out = g::merge_near_collinear(*line, tol, limit);
            if (full.size() > limit) {
                EXPECT_TRUE(out.isEmpty()) << limit;
            } else {
                ASSERT_EQ(out.size(), full.size()) << limit;
                for (qsizetype i = 0; i < out.size(); ++i) {
                    EXPECT_TRUE(out[i] == full[i] || (std::isnan(out[i].y()) && std::isnan(full[i].y()))) << i;
                }
            }
        }
    }
    // Too short to merge: the line itself, or nothing past the limit.
    const QVector<QPointF> two = {{0, 0}, {1, 1}};
    EXPECT_EQ(g::merge_near_collinear(two, tol, 2), two);
    EXPECT_TRUE(g::merge_near_collinear(two, tol, 1).isEmpty());
}

// Coverage of a wide line, summed over the strips into one picture.

TEST(graph_merge_near_collinear, every_point_stays_within_tolerance) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    for (const double tol : {1.0 / 64.0, 0.25}) {
        QVector<QPointF> in;
        for (int i = 0; i < 6000; ++i) {
            const double x = i * 0.4;
            double y = 300.0 + 80.0 * std::sin(x / 120.0);
            if (i % 997 == 0) {
                y -= 250.0;  // a spike one point wide
            } else if (i >= 3000 && i < 3400) {
                y += 6.0 * noise(rng);  // a noisy stretch
            }
            in.append(QPointF(x, y));
        }
        const auto out = g::merge_near_collinear(in, tol);
        double worst = 0.0;
        for (const QPointF& p : in) {
            worst = std::max(worst, distance_to_polyline(p, out));
        }
        EXPECT_LE(worst, tol * (1.0 + 1e-9)) << tol;
        EXPECT_EQ(out.first(), in.first());
        EXPECT_EQ(out.last(), in.last());
        for (int i = 0; i < in.size(); i += 997) {
            EXPECT_TRUE(out.contains(in[i])) << "spike at " << i;
        }
        EXPECT_LT(out.size(), in.size() / 4) << tol;
    }
}

// A column of three or more points (when asked for three) becomes a box
// with its joins, grown by half the pen; the other segments stay lines;
// breaks cut both; a point alone draws neither.
TEST(graph_dense_columns, boxes_for_dense_stretches_lines_for_long_segments) {
    struct row {
        const char* name;
        QVector<QPointF> in;
        QVector<QRectF> boxes;
        QVector<QPointF> lines;
    };
    const double w = 2.0;  // half a pen: 1
    const std::vector<row> rows = {
        {"empty", {}, {}, {}},
        {"lone_point", {{5.5, 5}}, {}, {}},
        // A spike inside one column, then the next column's extremes: each
        // box takes half of the join between them.
        {"two_columns",
         {{10.1, 50}, {10.4, 5}, {10.8, 60}, {11.2, 40}, {11.5, 45}, {11.8, 42}},
         {QRectF(QPointF(9.1, 4), QPointF(12.0, 61)), QRectF(QPointF(10.0, 39), QPointF(12.8, 51))},
         {}},
        {"sparse", {{0, 0}, {5, 5}, {10, 0}}, {}, {{0, 0}, {5, 5}, {10, 0}}},
        // A point or two a column: a box would draw a slope wider than the pen.
        {"one_point_a_column", {{0.5, 0}, {1.5, 3}, {2.5, 1}}, {}, {{0.5, 0}, {1.5, 3}, {2.5, 1}}},
        {"two_points_a_column", {{0.2, 0}, {0.7, 8}, {1.3, 2}, {1.8, 5}}, {}, {{0.2, 0}, {0.7, 8}, {1.3, 2}, {1.8, 5}}},
        // Long segment into a dense column, then a long one out of it.
        {"sparse_dense_sparse",
         {{0, 0}, {5.2, 10}, {5.4, 15}, {5.6, 20}, {9, 0}},
         {QRectF(QPointF(4.2, 9), QPointF(6.6, 21))},
         {{0, 0}, {5.2, 10}, {nan_v, nan_v}, {5.6, 20}, {9, 0}}},
        // From a column of one point the box takes the whole join.
        {"one_then_dense", {{0.5, 0}, {1.2, 6}, {1.4, 5}, {1.6, 4}}, {QRectF(QPointF(-0.5, -1), QPointF(2.6, 7))}, {}},
        {"dense_then_one_a_column",
         {{0.2, 0}, {0.4, 3}, {0.7, 8}, {1.5, 3}, {2.5, 1}},
         {QRectF(QPointF(-0.8, -1), QPointF(1.7, 9))},
         {{0.7, 8}, {1.5, 3}, {2.5, 1}}},
        {"break_cuts_a_column",
         {{3.1, 1}, {3.2, nan_v}, {3.3, 9}, {3.4, 7}, {3.5, 8}},
         {QRectF(QPointF(2.3, 6), QPointF(4.5, 10))},
         {}},
        {"break_cuts_lines",
         {{0, 0}, {4, 4}, {5, nan_v}, {6, 0}, {9, 3}},
         {},
         {{0, 0}, {4, 4}, {nan_v, nan_v}, {6, 0}, {9, 3}}},
    };
    auto same_line = [](const QVector<QPointF>& a, const QVector<QPointF>& b) {
        if (a.size() != b.size()) {
            return false;
        }
        for (qsizetype i = 0; i < a.size(); ++i) {
            const bool na = std::isnan(a[i].y());
            if (na != std::isnan(b[i].y()) || (!na && a[i] != b[i])) {
                return false;
            }
        }
        return true;
    };
    for (const auto& r : rows) {
        const auto out = g::split_dense_columns(r.in, w, 3);
        ASSERT_EQ(out.boxes.size(), r.boxes.size()) << r.name;
        for (qsizetype i = 0; i < out.boxes.size(); ++i) {
            EXPECT_NEAR(out.boxes[i].left(), r.boxes[i].left(), 1e-9) << r.name << " " << i;
            EXPECT_NEAR(out.boxes[i].right(), r.boxes[i].right(), 1e-9) << r.name << " " << i;
            EXPECT_NEAR(out.boxes[i].top(), r.boxes[i].top(), 1e-9) << r.name << " " << i;
            EXPECT_NEAR(out.boxes[i].bottom(), r.boxes[i].bottom(), 1e-9) << r.name << " " << i;
        }
        EXPECT_TRUE(same_line(out.lines, r.lines)) << r.name;
    }
}

// Where each point stands for many readings, a column of two is a box too.
TEST(graph_dense_columns, two_points_make_a_box_when_asked) {
    const QVector<QPointF> in = {{0.2, 0}, {0.7, 8}, {1.3, 2}, {1.8, 5}};
    const auto out = g::split_dense_columns(in, 2.0, 2);
    ASSERT_EQ(out.boxes.size(), 2);
    EXPECT_EQ(out.boxes[0], QRectF(QPointF(-0.8, -1), QPointF(2.0, 9)));
    EXPECT_EQ(out.boxes[1], QRectF(QPointF(0.0, 1), QPointF(2.8, 6)));
    EXPECT_TRUE(out.lines.isEmpty());
    EXPECT_EQ(g::split_dense_columns(in, 2.0, 3).boxes.size(), 0);
}

// A curve reduced per column (noise, spikes, a gap, a stretch of long
// segments): every segment of it is drawn, either inside boxes with the half
// pen around it on every side or as the same segment of the lines, and the
// boxes reach no farther than the columns they stand for.
TEST(graph_dense_columns, every_segment_is_drawn_and_boxes_stay_near_it) {
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0.0, 20.0);
    QVector<QPointF> in;
    for (int col = 0; col < 1200; ++col) {
        if (col == 500) {
            in.append(QPointF(col + 0.5, nan_v));
            continue;
        }
        if (col >= 800 && col < 1000) {
            if (col % 7 == 0) {
                in.append(QPointF(col + 0.3, 400.0 + noise(rng)));  // sparse: a point every seven columns
            }
            continue;
        }
        const int n = 2 + col % 3;  // two points a column are stroked, more filled
        for (int k = 0; k < n; ++k) {
            double y = 400.0 + noise(rng);
            if (col % 97 == 0 && k == 1) {
                y -= 300.0;  // a spike
            }
            in.append(QPointF(col + (k + 0.5) / n, y));
        }
    }
    for (const double w : {1.0, 1.5, 4.0}) {
        const auto out = g::split_dense_columns(in, w, 3);
        auto in_a_box = [&](const QPointF& a, const QPointF& b) {
            for (const QRectF& box : out.boxes) {
                const QRectF inner = box.adjusted(w / 2 - 1e-9, w / 2 - 1e-9, 1e-9 - w / 2, 1e-9 - w / 2);
                if (inner.contains(a) && inner.contains(b)) {
                    return true;
                }
            }
            return false;
        };
        auto in_lines = [&](const QPointF& a, const QPointF& b) {
            for (qsizetype i = 1; i < out.lines.size(); ++i) {
                if (out.lines[i - 1] == a && out.lines[i] == b) {
                    return true;
                }
            }
            return false;
        };
        // A join between two boxes is drawn half by each.
        auto in_boxes = [&](const QPointF& a, const QPointF& b) {
            const QPointF m = (a + b) / 2.0;
            return in_a_box(a, b) || (in_a_box(a, m) && in_a_box(m, b));
        };
        int segments = 0;
        int as_lines = 0;
        for (qsizetype i = 1; i < in.size(); ++i) {
            if (std::isnan(in[i - 1].y()) || std::isnan(in[i].y())) {
                continue;
            }
            ++segments;
            const bool line = in_lines(in[i - 1], in[i]);
            as_lines += line ? 1 : 0;
            EXPECT_TRUE(line || in_boxes(in[i - 1], in[i])) << w << " segment " << i;
        }
        // Columns of two points and the sparse stretch are stroked, and lines
        // hold no segment across the gap.
        EXPECT_GT(as_lines, segments / 10);
        EXPECT_LT(as_lines, segments / 2);
        for (qsizetype i = 1; i < out.lines.size(); ++i) {
            EXPECT_FALSE(out.lines[i - 1].x() < 500.5 && out.lines[i].x() > 500.5) << i;
        }
        for (const QRectF& box : out.boxes) {
            EXPECT_LE(box.width(), 2.0 + w) << w;
        }
    }
}

// Tall boxes: antialiased strips at the top and bottom and a core of whole
// pixels between them that never reaches beyond the box (pixel (i, j) has
// its centre at (i, j) in the plot's antialiased coordinates) and leaves no
// row between the strips unfilled. A box too narrow to hold a pixel centre
// (a pen under a pixel wide) gets the column nearest its middle. Low boxes
// stay whole.
TEST(graph_dense_columns, tall_boxes_are_strips_and_a_core_of_whole_pixels) {
    const double edge = 1.5;
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> at(0.0, 50.0);
    std::uniform_real_distribution<double> size(0.5, 40.0);
    std::uniform_real_distribution<double> width(0.25, 3.0);
    QVector<QRectF> boxes;
    for (int i = 0; i < 1000; ++i) {
        boxes.append(QRectF(at(rng), at(rng), width(rng), size(rng)));
    }
    // A column of readings between two gaps under a half-pixel pen: between two pixel centres.
    boxes.append(QRectF(QPointF(10.2, 5.0), QPointF(10.7, 30.0)));
    const auto fill = g::split_box_fill(boxes, edge);
    int tall = 0;
    for (const QRectF& b : boxes) {
        if (b.height() <= 2 * edge) {
            EXPECT_TRUE(fill.edges.contains(b));
            continue;
        }
        ++tall;
        const QRectF top(b.left(), b.top(), b.width(), edge);
        const QRectF bottom(b.left(), b.bottom() - edge, b.width(), edge);
        EXPECT_TRUE(fill.edges.contains(top));
        EXPECT_TRUE(fill.edges.contains(bottom));
    }
    ASSERT_GT(tall, 100);
    EXPECT_EQ(fill.edges.size(), boxes.size() + tall);
    ASSERT_EQ(fill.cores.size(), tall);
    qsizetype k = 0;
    int between_centres = 0;
    for (const QRectF& b : boxes) {
        if (b.height() <= 2 * edge) {
            continue;
        }
        const QRect core = fill.cores[k++];
        // Whole pixel rows inside the box.
        EXPECT_GE(core.top() - 0.5, b.top());
        EXPECT_LE(core.bottom() + 0.5, b.bottom());
        if (std::ceil(b.left()) <= std::floor(b.right())) {
            // The columns whose centre the box holds.
            EXPECT_GE(core.left(), b.left());
            EXPECT_LE(core.right(), b.right());
        } else {
            ++between_centres;
            EXPECT_EQ(core.width(), 1) << b.left() << " " << b.right();
            EXPECT_LE(std::abs(core.left() - b.center().x()), 0.5) << b.left() << " " << b.right();
        }
        // No gap to the strips.
        EXPECT_LE(core.top() - 0.5, b.top() + edge);
        EXPECT_GE(core.bottom() + 0.5, b.bottom() - edge);
    }
    EXPECT_GT(between_centres, 20);
}

// A run of one point between breaks or the line's ends is what a line cannot
// draw; every longer run is left to the line.
TEST(graph_lone_points, runs_of_one_point_between_breaks) {
    struct row {
        const char* name;
        QVector<QPointF> in;
        QVector<QPointF> want;
    };
    const std::vector<row> rows = {
        {"empty", {}, {}},
        {"only_point", {{5, 5}}, {{5, 5}}},
        {"two_points", {{0, 0}, {1, 1}}, {}},
        {"first_before_a_break", {{0, 0}, {1, nan_v}, {2, 2}, {3, 3}}, {{0, 0}}},
        {"last_after_a_break", {{0, 0}, {1, 1}, {nan_v, 2}, {3, 3}}, {{3, 3}}},
        {"between_two_breaks", {{0, 0}, {1, 1}, {2, nan_v}, {3, 3}, {4, nan_v}, {5, 5}, {6, 6}}, {{3, 3}}},
        {"breaks_at_both_ends", {{0, nan_v}, {1, 1}, {2, nan_v}}, {{1, 1}}},
        {"several_breaks_in_a_row", {{0, 0}, {1, nan_v}, {2, nan_v}, {3, 3}}, {{0, 0}, {3, 3}}},
        // Readings that fall on one pixel position draw no line either.
        {"one_position_twice", {{1, nan_v}, {4, 4}, {4, 4}, {5, nan_v}, {6, 6}, {7, 7}}, {{4, 4}}},
        {"two_positions", {{4, 4}, {4, 4}, {4.5, 4}}, {}},
    };
    for (const auto& r : rows) {
        const auto out = g::lone_points(r.in);
        EXPECT_EQ(out, r.want) << r.name;
    }
    // The dot grows with the line and is wider than it.
    EXPECT_GT(g::lone_point_diameter(0.0), 1.0);
    EXPECT_GT(g::lone_point_diameter(1.5), 1.5);
    EXPECT_LT(g::lone_point_diameter(1.5), g::lone_point_diameter(4.0));
}
