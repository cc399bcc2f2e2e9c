#include "sorvik/view/ui/graph/coverage.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace g = sorvik::view::ui::graph;

namespace {

constexpr double nan_v = std::numeric_limits<double>::quiet_NaN();

}  // namespace

std::vector<int> coverage_picture(const std::vector<g::coverage_strip>& strips, const QRect& clip) {
    std::vector<int> out(static_cast<std::size_t>(clip.width() * clip.height()), 0);
    for (const auto& s : strips) {
        EXPECT_TRUE(clip.contains(s.rect)) << s.rect.x() << "," << s.rect.y();
        for (int y = 0; y < s.rect.height(); ++y) {
            for (int x = 0; x < s.rect.width(); ++x) {
                const int v = s.alpha[static_cast<std::size_t>(y * s.rect.width() + x)];
                auto& o = out[static_cast<std::size_t>((s.rect.top() + y - clip.top()) * clip.width() + s.rect.left() +
                                                       x - clip.left())];
                EXPECT_EQ(o, 0) << "strips overlap";
                o = v;
            }
        }
    }
    return out;
}

// A line 1.5 px wide: each column across a flat stretch and each row across
// an upright one sums to the width; a spike one point wide reaches its tip
// and a dip its bottom; a break leaves the columns between its runs empty;
// a point alone between breaks draws nothing; nothing lies outside the clip.
TEST(graph_line_coverage, covers_the_pen_spikes_dips_and_breaks) {
    const QRect clip(0, 0, 200, 120);
    const double nan = nan_v;
    const QVector<QPointF> line = {
        {10.5, 60.5},  {40.5, 60.5},   // flat
        {41.0, 5.5},                   // a spike to row 5
        {42.0, 60.5},  {60.5, 60.5},   // flat again
        {61.0, 110.5}, {62.0, 60.5},   // a dip to row 110
        {80.5, 60.5},  {80.5, nan},    // a break: nothing from 81 to 99
        {90.5, 30.5},  {90.5, nan},    // a lone point: nothing
        {100.5, 60.5}, {100.5, 20.5},  // upright
        {130.5, 20.5}, {250.0, 20.5},  // flat, past the clip's right edge
    };
    for (const int strip : {1, 16, 32, 1000}) {
        const auto pic = coverage_picture(g::line_coverage(line, 1.5, clip, strip), clip);
        auto at = [&](int x, int y) { return pic[static_cast<std::size_t>(y * clip.width() + x)]; };
        auto column_sum = [&](int x, int y0, int y1) {
            int sum = 0;
            for (int y = y0; y <= y1; ++y) {
                sum += at(x, y);
            }
            return sum;
        };
        for (const int x : {20, 30, 50, 70, 160, 199}) {
            const int y = x >= 130 ? 20 : 60;
            EXPECT_EQ(at(x, y), 255) << strip << " x " << x;
            EXPECT_NEAR(column_sum(x, y - 3, y + 3), 1.5 * 255, 2) << strip << " x " << x;
        }
        int row_sum = 0;
        for (int x = 95; x <= 106; ++x) {
            row_sum += at(x, 40);
        }
        EXPECT_NEAR(row_sum, 1.5 * 255, 2) << strip;
        EXPECT_GE(at(41, 5), 128) << strip << " spike tip";
        EXPECT_EQ(column_sum(41, 0, 3), 0) << strip << " above the tip";
        EXPECT_GE(at(61, 110), 128) << strip << " dip bottom";
        EXPECT_EQ(column_sum(61, 113, 119), 0) << strip << " below the dip";
        for (int x = 83; x <= 97; ++x) {
            EXPECT_EQ(column_sum(x, 0, 119), 0) << strip << " break at " << x;
        }
    }
    EXPECT_TRUE(g::line_coverage(line, 1.5, QRect()).empty());

    // Boxes cover each pixel by the share of it they overlap, beside the line
    // and over it as painted one over the other; a box past the clip is cut.
    const QVector<QRectF> boxes = {QRectF(QPointF(150.25, 80.5), QPointF(152.75, 83.0)),
                                   QRectF(QPointF(195.5, 100.0), QPointF(260.0, 101.0)),
                                   QRectF(QPointF(30.0, 60.0), QPointF(30.5, 61.0))};
    for (const int strip : {1, 16, 1000}) {
        const auto pic = coverage_picture(g::line_coverage(line, 1.5, clip, strip, boxes), clip);
        auto at = [&](int x, int y) { return pic[static_cast<std::size_t>(y * clip.width() + x)]; };
        struct cell {
            int x;
            int y;
            int want;
        };
        for (const cell c :
             {cell{150, 80, 96}, cell{151, 80, 128}, cell{151, 81, 255}, cell{152, 82, 191}, cell{153, 81, 0},
              cell{151, 83, 0}, cell{195, 100, 128}, cell{199, 100, 255}, cell{30, 60, 255}, cell{20, 60, 255}}) {
            EXPECT_NEAR(at(c.x, c.y), c.want, 1) << strip << " at " << c.x << "," << c.y;
        }
        // Without them the same line.
        const auto plain = coverage_picture(g::line_coverage(line, 1.5, clip, strip), clip);
        EXPECT_EQ(plain[static_cast<std::size_t>(81 * clip.width() + 151)], 0);
    }
    EXPECT_TRUE(g::line_coverage({{5.5, 5.5}}, 1.5, clip).empty());
}

// Each segment is stroked as the painter strokes it alone, with square ends
// half the width beyond its points, and where two segments overlap their
// coverage joins as shapes painted one over the other: on a flat line of
// 1.5 px the edge rows, a quarter covered, are darker where two segments
// meet, and the line goes on three quarters of a pixel past its last point.
TEST(graph_line_coverage, segments_join_as_painted_one_over_the_other_with_square_ends) {
    const QRect clip(0, 0, 60, 40);
    const QVector<QPointF> line = {{10.5, 20.5}, {20.5, 20.5}, {30.5, 20.5}};
    const auto pic = coverage_picture(g::line_coverage(line, 1.5, clip, 16), clip);
    auto at = [&](int x, int y) { return pic[static_cast<std::size_t>(y * clip.width() + x)]; };
    const int edge = 64;  // a quarter, in the rows above and below
    const int joined = edge + edge - (edge * edge + 127) / 255;
    EXPECT_EQ(at(15, 20), 255);
    EXPECT_EQ(at(15, 19), edge);
    EXPECT_EQ(at(15, 21), edge);
    EXPECT_EQ(at(20, 19), joined);
    EXPECT_EQ(at(20, 21), joined);
    EXPECT_EQ(at(20, 20), 255);
    // Past the last point: a pixel whose centre lies one pixel beyond it is
    // a quarter covered along the line, the next none.
    EXPECT_EQ(at(31, 20), edge);
    EXPECT_EQ(at(32, 20), 0);
    EXPECT_EQ(at(9, 20), edge);
    EXPECT_EQ(at(8, 20), 0);
    EXPECT_EQ(at(15, 18), 0);
}

// A segment toward a point billions of pixels beyond the canvas (the next
// reading a day away in a view of a few milliseconds) is drawn where it
// crosses the canvas, flat or steep, in strips and straight into a picture.
TEST(graph_line_coverage, a_segment_to_a_point_far_beyond_the_canvas_is_drawn_where_it_crosses_it) {
    const QRect clip(0, 0, 60, 40);
    const QVector<QPointF> flat = {{10.5, 20.5}, {3e9, 20.5}};
    const QVector<QPointF> steep = {{-3e9, -6e9}, {30.5, 20.5}};
    const auto flat_pic = coverage_picture(g::line_coverage(flat, 1.5, clip, 16), clip);
    const auto steep_pic = coverage_picture(g::line_coverage(steep, 1.5, clip, 16), clip);
    for (const int x : {12, 30, 59}) {
        EXPECT_EQ(flat_pic[static_cast<std::size_t>(20 * clip.width() + x)], 255) << x;
    }
    int steep_covered = 0;
    for (const int v : steep_pic) {
        steep_covered += v > 0 ? 1 : 0;
    }
    EXPECT_GT(steep_covered, 20);
    QImage picture(clip.size(), QImage::Format_RGB32);
    picture.fill(Qt::white);
    g::paint_coverage(picture, flat, 1.5, clip, qRgb(0, 0, 0));
    EXPECT_EQ(picture.pixel(59, 20), qRgb(0, 0, 0));
    // Steep and thin, straight into a picture a row at a time: the pixels
    // its strips give, and none else; the last passes the canvas's rows
    // billions of pixels to its left.
    QImage straight(clip.size(), QImage::Format_RGB32);
    straight.fill(Qt::white);
    QImage joined = straight;
    for (const QVector<QPointF>& line : {steep, QVector<QPointF>{{30.5, 20.5}, {31.5, 4e9}},
                                         QVector<QPointF>{{-4294967266.0, 10.5}, {5705032734.0, 1e10 + 10.5}}}) {
        g::paint_coverage(straight, line, 1.0, clip, qRgb(0, 0, 0));
        g::blend_coverage(joined, g::line_coverage(line, 1.0, clip, 16), qRgb(0, 0, 0), clip);
    }
    int differing = 0;
    int inked = 0;
    for (int y = 0; y < clip.height(); ++y) {
        for (int x = 0; x < clip.width(); ++x) {
            differing += std::abs(qRed(straight.pixel(x, y)) - qRed(joined.pixel(x, y))) > 2 ? 1 : 0;
            inked += qRed(joined.pixel(x, y)) < 255 ? 1 : 0;
        }
    }
    EXPECT_GT(inked, 40);
    EXPECT_EQ(differing, 0);
}

// Coverage painted straight into an image is what the painter makes of the
// same coverage drawn as an image over it: on an opaque and on a translucent
// picture, in an opaque and a translucent colour, four pixels at once or one
// at a time, and painted segment by segment. Pixels of no coverage and those
// outside the bounds are left as they were.
TEST(graph_blend_coverage, paints_as_the_painter_would) {
    const QRect area(0, 0, 90, 60);
    const QVector<QPointF> line = {{2.5, 50.5}, {20.3, 3.2}, {40.7, 55.1}, {41.2, 10.0}, {88.0, 30.5}};
    const QVector<QRectF> boxes = {QRectF(QPointF(60.25, 40.5), QPointF(62.75, 52.0))};
    // A dense stretch, four points a column, across the bounds' right edge.
    QVector<QPointF> dense;
    for (int i = 0; i < 60; ++i) {
        dense.append(QPointF(50.1 + i * 0.3, 20.0 + (i % 4 == 1 ? 9.0 : i % 4 == 2 ? -7.0 : 0.0) + i * 0.2));
    }
    const std::vector<g::coverage_strip> strips = g::line_coverage(line, 2.5, area, 16, boxes, dense);
    ASSERT_FALSE(strips.empty());
    const QRect bounds(0, 0, 70, 60);
    for (const QImage::Format format : {QImage::Format_RGB32, QImage::Format_ARGB32_Premultiplied}) {
        for (const QColor colour : {QColor(0, 90, 200), QColor(200, 40, 40, 140)}) {
            QImage under(area.size(), format);
            for (int y = 0; y < under.height(); ++y) {
                for (int x = 0; x < under.width(); ++x) {
                    const int alpha = format == QImage::Format_RGB32 ? 255 : 60 + (x * 7 + y * 3) % 190;
                    under.setPixel(x, y, qPremultiply(qRgba((x * 13) % 256, (y * 29) % 256, 90, alpha)));
                }
            }
            QImage direct = under;
            const QRgb premultiplied = qPremultiply(colour.rgba());
            g::blend_coverage(direct, strips, premultiplied, bounds);
            // Four pixels at once or one at a time, the same picture.
            QImage plain = under;
            g::blend_coverage(plain, strips, premultiplied, bounds, g::blend_path::plain);
            EXPECT_EQ(plain, direct);
            // Painted segment by segment straight into the picture, as the
            // coverage joined first would be, give or take a step of rounding
            // in each of the two blends where segments meet.
            QImage straight = under;
            g::paint_coverage(straight, line, 2.5, bounds, premultiplied, boxes, dense);
            QImage joined = under;
            g::blend_coverage(joined, g::line_coverage(line, 2.5, bounds, 16, boxes, dense), premultiplied, bounds);
            for (int y = 0; y < area.height(); ++y) {
                for (int x = 0; x < area.width(); ++x) {
                    const QRgb a = straight.pixel(x, y);
                    const QRgb b = joined.pixel(x, y);
                    for (const int shift : {0, 8, 16, 24}) {
                        ASSERT_NEAR(static_cast<int>((a >> shift) & 0xffu), static_cast<int>((b >> shift) & 0xffu), 2)
                            << "painted straight at " << x << "," << y;
                    }
                }
            }

            QImage painted = under;
            {
                QPainter p(&painted);
                p.setClipRect(bounds);
                for (const g::coverage_strip& strip : strips) {
                    QImage cover(strip.rect.size(), QImage::Format_ARGB32_Premultiplied);
                    for (int y = 0; y < strip.rect.height(); ++y) {
                        for (int x = 0; x < strip.rect.width(); ++x) {
                            const unsigned a = strip.alpha[static_cast<std::size_t>(y * strip.rect.width() + x)];
                            const auto at = [a](int v) {
                                return static_cast<int>((static_cast<unsigned>(v) * a + 127) / 255);
                            };
                            cover.setPixel(x, y,
                                           qRgba(at(qRed(premultiplied)), at(qGreen(premultiplied)),
                                                 at(qBlue(premultiplied)), at(qAlpha(premultiplied))));
                        }
                    }
                    p.drawImage(strip.rect.topLeft(), cover);
                }
            }
            int covered = 0;
            for (int y = 0; y < area.height(); ++y) {
                for (int x = 0; x < area.width(); ++x) {
                    const QRgb d = direct.pixel(x, y);
                    const QRgb w = painted.pixel(x, y);
                    const QRgb u = under.pixel(x, y);
                    const char* what = format == QImage::Format_RGB32 ? "opaque picture" : "translucent picture";
                    for (const int shift : {0, 8, 16, 24}) {
                        ASSERT_NEAR(static_cast<int>((d >> shift) & 0xffu), static_cast<int>((w >> shift) & 0xffu), 1)
                            << what << " at " << x << "," << y;
                    }
                    if (!bounds.contains(x, y)) {
                        ASSERT_EQ(d, u) << what << " outside the bounds at " << x << "," << y;
                    }
                    covered += d != u ? 1 : 0;
                }
            }
            EXPECT_GT(covered, 200);
        }
    }
}

// A dense stretch of a line (four points a pixel column, as a curve reduced
// per column brings them), covered a column at a time with each pixel
// computed once, inks the pixels its segments' coverage inks (but for a
// faint edge of a pen reaching in from beside a column), covers whole each
// pixel they cover whole, and carries their ink, at pens of one to three
// pixels with the columns at any place. A break cuts it: stretches on either
// side of one, far apart, leave the rows between them empty; a point far
// off the picture is bounded to it.
TEST(graph_line_coverage, a_dense_stretch_covered_a_column_at_a_time_inks_what_its_segments_ink) {
    const QRect clip(0, 0, 160, 120);
    std::mt19937 random(23);
    std::normal_distribution<double> noise(0.0, 3.0);
    for (const double width : {1.0, 1.5, 2.25, 3.0}) {
        for (const double offset : {0.0, 0.37, 0.81}) {
            QVector<QPointF> line;
            for (int c = -2; c < 150; ++c) {
                double ys[4];
                for (double& y : ys) {
                    y = 60.0 + 20.0 * std::sin(c / 25.0) + (c % 40 < 20 ? 1.0 : 4.0) * noise(random);
                }
                std::sort(ys + 1, ys + 3);
                for (int k = 0; k < 4; ++k) {
                    line.append(QPointF(c + offset + 0.05 + 0.3 * k, ys[k]));
                }
            }
            const auto segments = coverage_picture(g::line_coverage(line, width, clip, 16), clip);
            const auto columns = coverage_picture(g::line_coverage({}, width, clip, 16, {}, line), clip);
            double ink_segments = 0.0;
            double ink_columns = 0.0;
            for (std::size_t i = 0; i < segments.size(); ++i) {
                const std::string where =
                    std::to_string(width) + " px, at " + std::to_string(i % 160) + "," + std::to_string(i / 160);
                ink_segments += segments[i];
                ink_columns += columns[i];
                if (segments[i] == 0 || columns[i] == 0) {
                    ASSERT_LE(std::max(segments[i], columns[i]), 24) << where;
                }
                if (segments[i] >= 250) {
                    ASSERT_GE(columns[i], 245) << where;
                }
            }
            EXPECT_NEAR(ink_columns / ink_segments, 1.0, 0.02) << width << " px";
        }
    }
    // Two stretches on either side of a break, at rows 20 and 100.
    QVector<QPointF> broken;
    for (int i = 0; i < 40; ++i) {
        broken.append(QPointF(40.1 + i * 0.25, (i < 20 ? 20.0 : 100.0) + (i % 2 ? 1.5 : -1.5)));
        if (i == 19) {
            broken.append(QPointF(nan_v, nan_v));
        }
    }
    // And one that runs to a point far below the picture and back.
    QVector<QPointF> far = {{120.2, 50.0}, {120.5, 1e9}, {120.8, 52.0}, {121.1, 49.0}};
    broken += QVector<QPointF>{QPointF(nan_v, nan_v)} + far;
    const auto pic = coverage_picture(g::line_coverage({}, 1.5, clip, 16, {}, broken), clip);
    auto at = [&](int x, int y) { return pic[static_cast<std::size_t>(y * clip.width() + x)]; };
    for (int y = 24; y <= 96; ++y) {
        for (int x = 38; x <= 52; ++x) {
            ASSERT_EQ(at(x, y), 0) << "between the stretches at " << x << "," << y;
        }
    }
    EXPECT_EQ(at(44, 20), 255);
    EXPECT_EQ(at(47, 100), 255);
    EXPECT_EQ(at(120, 119), 255);
}

// Noisy lines of thin pens, steep and flat, cut by the bounds and running
// up to the picture's right edge: painted straight into the picture, a row
// of a steep segment at a time, they are the line's coverage joined first
// and blended once, give or take a step of rounding where segments meet, and
// they carry the same ink.
TEST(graph_blend_coverage, a_thin_noisy_line_painted_straight_is_its_joined_coverage) {
    const QRect area(0, 0, 120, 90);
    std::mt19937 random(17);
    std::normal_distribution<double> noise(0.0, 9.0);
    for (const double width : {1.0, 1.5, 1.8, 2.5}) {
        for (const double step : {0.7, 2.1, 6.0}) {
            QVector<QPointF> line;
            for (double x = -3.3; x < area.width() + 3.0; x += step) {
                line.append(QPointF(x, 45.2 + noise(random)));
            }
            // A break, and a spike out of the bounds.
            line.insert(line.size() / 3, QPointF(std::nan(""), std::nan("")));
            line[line.size() / 2].setY(-40.0);
            for (const QRect bounds : {area, QRect(7, 5, 100, 70)}) {
                for (const QImage::Format format : {QImage::Format_RGB32, QImage::Format_ARGB32_Premultiplied}) {
                    QImage under(area.size(), format);
                    under.fill(qRgb(236, 238, 240));
                    const QRgb colour = qRgb(31, 119, 180);
                    QImage straight = under;
                    g::paint_coverage(straight, line, width, bounds, colour);
                    QImage joined = under;
                    g::blend_coverage(joined, g::line_coverage(line, width, bounds, 16), colour, bounds);
                    double ink_straight = 0.0;
                    double ink_joined = 0.0;
                    for (int y = 0; y < area.height(); ++y) {
                        for (int x = 0; x < area.width(); ++x) {
                            const QRgb a = straight.pixel(x, y);
                            const QRgb b = joined.pixel(x, y);
                            for (const int shift : {0, 8, 16, 24}) {
                                ASSERT_NEAR(static_cast<int>((a >> shift) & 0xffu),
                                            static_cast<int>((b >> shift) & 0xffu), 2)
                                    << "width " << width << ", step " << step << ", at " << x << "," << y;
                            }
                            if (!bounds.contains(x, y)) {
                                ASSERT_EQ(a, under.pixel(x, y)) << "outside the bounds at " << x << "," << y;
                            }
                            ink_straight += 236 - qRed(a);
                            ink_joined += 236 - qRed(b);
                        }
                    }
                    ASSERT_GT(ink_joined, 1000.0);
                    EXPECT_NEAR(ink_straight / ink_joined, 1.0, 0.005) << "width " << width << ", step " << step;
                }
            }
        }
    }
}

// A thin steep segment painted straight into the picture, a row at a time,
// is exactly its coverage blended once: between its ends and at them, at
// every slant from upright to the diagonal, on pixels of every byte value,
// in colours up to full and down to no channel, cut by the bounds or not.
TEST(graph_blend_coverage, a_thin_steep_segment_painted_straight_is_exactly_its_coverage_blended) {
    const QRect area(0, 0, 64, 80);
    struct segment {
        QPointF a;
        QPointF b;
    };
    const segment segments[] = {
        {{20.5, 3.5}, {20.5, 70.5}},    // upright, on pixel centres
        {{31.27, 2.9}, {31.27, 75.3}},  // upright, between them
        {{10.3, 70.6}, {14.9, 4.2}},    // nearly upright, going up
        {{12.1, 5.3}, {44.8, 62.7}},    // steep
        {{40.2, 10.7}, {5.6, 46.1}},    // at the diagonal, leftwards
        {{52.9, 8.1}, {66.4, 60.2}},    // running out of the bounds on the right
        {{5.1, -6.0}, {3.2, 40.9}},     // out of them on the left and at the top
        {{30.0, 40.0}, {30.7, 45.1}},   // short: its ends meet
    };
    const QRgb colours[] = {qRgb(31, 119, 180), qRgb(255, 0, 128), qRgb(0, 0, 0), qRgb(255, 255, 255)};
    for (const QImage::Format format : {QImage::Format_RGB32, QImage::Format_ARGB32_Premultiplied}) {
        QImage under(area.size(), format);
        for (int y = 0; y < under.height(); ++y) {
            for (int x = 0; x < under.width(); ++x) {
                const int alpha = format == QImage::Format_RGB32 ? 255 : 1 + (x * 5 + y * 3) % 255;
                under.setPixel(x, y, qPremultiply(qRgba((x * 37 + y * 11) % 256, (x * 7 + y * 53) % 256,
                                                        (x * 91 + y * 29) % 256, alpha)));
            }
        }
        for (const QRect bounds : {QRect(0, 0, 64, 80), QRect(4, 6, 54, 66)}) {
            for (const double width : {1.0, 1.5}) {
                for (const segment& sg : segments) {
                    for (const QRgb colour : colours) {
                        const QVector<QPointF> line = {sg.a, sg.b};
                        QImage straight = under;
                        g::paint_coverage(straight, line, width, bounds, colour);
                        QImage joined = under;
                        g::blend_coverage(joined, g::line_coverage(line, width, bounds, 16), colour, bounds);
                        ASSERT_NE(straight, under) << "segment from " << sg.a.x() << "," << sg.a.y();
                        for (int y = 0; y < area.height(); ++y) {
                            for (int x = 0; x < area.width(); ++x) {
                                ASSERT_EQ(straight.pixel(x, y), joined.pixel(x, y))
                                    << "width " << width << ", segment from " << sg.a.x() << "," << sg.a.y()
                                    << ", colour " << std::hex << colour << std::dec << ", at " << x << "," << y;
                            }
                        }
                    }
                }
            }
        }
    }
}

// Curves of per-column extremes (two to four points a pixel column, noise and
// spikes among smooth stretches): no point, kept or dropped, lies farther
// than the tolerance from the merged line, and smooth stretches need far
// fewer points.
