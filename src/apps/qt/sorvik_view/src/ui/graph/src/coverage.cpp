#include "sorvik/view/ui/graph/coverage.hpp"

#include "column_spans.hpp"
#include "pixel_blend.hpp"
#include "vector_state.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sorvik::view::ui::graph {

namespace {

// Rounding of values near the clip (every caller bounds them to a pixel
// beyond it first), without a library call or a round trip through an
// integer: shifted to positive, truncating is rounding down. A value within
// 2^-32 of a whole number may round to it, which moves an edge of no
// coverage.
constexpr double rounding_shift = 1048576.0;

int floor_of(double v) { return static_cast<int>(v + rounding_shift) - static_cast<int>(rounding_shift); }

int ceil_of(double v) { return -floor_of(-v); }

std::uint8_t coverage_byte(double share) { return static_cast<std::uint8_t>(share * 255.0 + 0.5); }

// One segment of the line as a pen with square ends strokes it: the
// rectangle from `a` to `b` grown by half the width on every side. A pixel
// is covered by the product of two shares, along the segment and across it,
// each falling linearly from 1 half a pixel inside an edge to 0 half a pixel
// outside it, the share of the pixel an edge leaves at that distance from
// its centre.
struct pen_segment {
    double mx = 0.0;  // the middle
    double my = 0.0;
    double ux = 1.0;  // the direction from a to b, of length 1 ((1, 0) for a point)
    double uy = 0.0;
    double along_reach = 0.0;   // half the length, half the width and half a pixel
    double across_reach = 0.0;  // half the width and half a pixel
    QRect pixels;               // the pixels of the clip whose centre may be covered
};

pen_segment pen_segment_of(const QPointF& a, const QPointF& b, double width, const QRect& clip) {
    pen_segment s;
    const double dx = b.x() - a.x();
    const double dy = b.y() - a.y();
    const double length = std::sqrt(dx * dx + dy * dy);
    s.mx = (a.x() + b.x()) / 2.0;
    s.my = (a.y() + b.y()) / 2.0;
    if (length > 0.0) {
        s.ux = dx / length;
        s.uy = dy / length;
    }
    s.across_reach = width / 2.0 + 0.5;
    s.along_reach = length / 2.0 + s.across_reach;
    // The corners' reach from the middle along each axis.
    const double rx = std::abs(s.ux) * s.along_reach + std::abs(s.uy) * s.across_reach;
    const double ry = std::abs(s.uy) * s.along_reach + std::abs(s.ux) * s.across_reach;
    // Pixels whose centre lies inside, within the clip (bounded before
    // rounding: a point far beyond the canvas rounds to no pixel).
    const auto across_x = [&](double x) { return std::clamp(x, clip.left() - 1.0, clip.right() + 2.0); };
    const auto across_y = [&](double y) { return std::clamp(y, clip.top() - 1.0, clip.bottom() + 2.0); };
    const int l = std::max(clip.left(), ceil_of(across_x(s.mx - rx) - 0.5));
    const int r = std::min(clip.right(), floor_of(across_x(s.mx + rx) - 0.5));
    const int t = std::max(clip.top(), ceil_of(across_y(s.my - ry) - 0.5));
    const int d = std::min(clip.bottom(), floor_of(across_y(s.my + ry) - 0.5));
    s.pixels = QRect(QPoint(l, t), QPoint(r, d));
    return s;
}

// Each segment of a polyline between breaks with both ends finite and a
// pixel in the clip, handed to `use` in order.
template <typename Use>
void for_each_pen_segment(const QVector<QPointF>& line, double width, const QRect& clip, Use use) {
    for (qsizetype i = 1; i < line.size(); ++i) {
        const QPointF& a = line[i - 1];
        const QPointF& b = line[i];
        if (std::isfinite(a.x()) && std::isfinite(a.y()) && std::isfinite(b.x()) && std::isfinite(b.y())) {
            const pen_segment s = pen_segment_of(a, b, width, clip);
            if (!s.pixels.isEmpty()) {
                use(s);
            }
        }
    }
}

// The same segments, kept.
std::vector<pen_segment> pen_segments(const QVector<QPointF>& line, double width, const QRect& clip) {
    std::vector<pen_segment> segments;
    segments.reserve(static_cast<std::size_t>(line.size()));
    for_each_pen_segment(line, width, clip, [&](const pen_segment& s) { segments.push_back(s); });
    return segments;
}

// How far ahead of the row being covered the rows to come are asked for: a
// segment goes down the picture a row at a time, a stride no hardware
// prefetcher follows across pages.
constexpr int prefetch_rows = 4;

// The coverage of `n` (at most four) pixels side by side whose centres lie
// `from_centre`, `from_centre` + 1, ... from the centre of a segment's band
// along a row, `slant` the distance across the segment a pixel; the rest of
// the four 0.
inline void across_four(double from_centre, double slant, double reach, int n, std::uint8_t* out) {
#if defined(__SSE2__)
    const __m128 distance = _mm_andnot_ps(_mm_set1_ps(-0.0f), _mm_add_ps(_mm_set1_ps(static_cast<float>(from_centre)),
                                                                         _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f)));
    __m128 share = _mm_sub_ps(_mm_set1_ps(static_cast<float>(reach)),
                              _mm_mul_ps(distance, _mm_set1_ps(static_cast<float>(slant))));
    share = _mm_min_ps(_mm_max_ps(share, _mm_setzero_ps()), _mm_set1_ps(1.0f));
    __m128i bytes = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(share, _mm_set1_ps(255.0f)), _mm_set1_ps(0.5f)));
    bytes = _mm_packs_epi32(bytes, bytes);
    bytes = _mm_packus_epi16(bytes, bytes);
    auto four = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes));
    four &= n >= 4 ? 0xffffffffu : (1u << (8 * n)) - 1u;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &four, 4);
        return;
    }
#endif
    for (int t = 0; t < 4; ++t) {
        const auto share_across =
            static_cast<float>(reach) -
            std::abs(static_cast<float>(from_centre) + static_cast<float>(t)) * static_cast<float>(slant);
        out[t] = t < n ? static_cast<std::uint8_t>(std::clamp(share_across, 0.0f, 1.0f) * 255.0f + 0.5f) : 0;
    }
}

// A segment walked along its main axis (rows for a steep one, columns for a
// flat one), a line of pixels at each step: the centre of the segment's
// band crosses each line at a place that moves by a fixed step, and the
// band is a fixed width there. Near its ends the share along the segment
// counts too; in between (`inner`) only the share across it.
struct segment_walk {
    bool by_rows = true;
    int first = 0;  // lines of pixels, along the main axis
    int last = -1;
    int inner_first = 0;
    int inner_last = -1;
    int cross_first = 0;  // the pixels' bounds across the main axis
    int cross_last = -1;
    double centre_at_first = 0.0;  // where the band's centre crosses the first line
    double centre_step = 0.0;
    double half = 0.0;   // the band's half width along a line
    double slant = 0.0;  // distance across the segment per pixel along a line
};

segment_walk walk_of(const pen_segment& s) {
    segment_walk w;
    w.by_rows = std::abs(s.uy) >= std::abs(s.ux);
    const double main_u = w.by_rows ? s.uy : s.ux;  // the larger component, at least 0.7
    const double cross_u = w.by_rows ? s.ux : s.uy;
    const double main_mid = w.by_rows ? s.my : s.mx;
    const double cross_mid = w.by_rows ? s.mx : s.my;
    w.first = w.by_rows ? s.pixels.top() : s.pixels.left();
    w.last = w.by_rows ? s.pixels.bottom() : s.pixels.right();
    w.cross_first = w.by_rows ? s.pixels.left() : s.pixels.top();
    w.cross_last = w.by_rows ? s.pixels.right() : s.pixels.bottom();
    w.slant = std::abs(main_u);
    w.half = s.across_reach / w.slant;
    w.centre_step = cross_u / main_u;
    w.centre_at_first = cross_mid + (w.first + 0.5 - main_mid) * w.centre_step;
    // A line's place along the segment is its distance from the middle over
    // the main component, give or take half the band's width times the other.
    const double whole = w.slant * (s.along_reach - 1.0 - w.half * std::abs(cross_u));
    if (whole >= 0.0) {
        const auto within = [&](double v) { return std::clamp(v, w.first - 1.0, w.last + 1.0); };
        w.inner_first = std::max(w.first, ceil_of(within(main_mid - whole - 0.5)));
        w.inner_last = std::min(w.last, floor_of(within(main_mid + whole - 0.5)));
    }
    return w;
}

// The coverage of `n` (at most four) pixels side by side near a segment's
// ends, where the share along it counts too: `along_at_first` is the first
// pixel's distance from the middle along the segment, `along_step` how much
// it changes a pixel; across as in across_four. The rest of the four 0.
inline void end_four(double along_at_first, double along_step, double along_reach, double from_centre, double slant,
                     double reach, int n, std::uint8_t* out) {
#if defined(__SSE2__)
    const __m128 steps = _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f);
    const __m128 abs_mask = _mm_set1_ps(-0.0f);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 along_at =
        _mm_andnot_ps(abs_mask, _mm_add_ps(_mm_set1_ps(static_cast<float>(along_at_first)),
                                           _mm_mul_ps(steps, _mm_set1_ps(static_cast<float>(along_step)))));
    const __m128 along = _mm_max_ps(_mm_min_ps(_mm_sub_ps(_mm_set1_ps(static_cast<float>(along_reach)), along_at), one),
                                    _mm_setzero_ps());
    const __m128 across_at = _mm_andnot_ps(abs_mask, _mm_add_ps(_mm_set1_ps(static_cast<float>(from_centre)), steps));
    const __m128 across =
        _mm_max_ps(_mm_min_ps(_mm_sub_ps(_mm_set1_ps(static_cast<float>(reach)),
                                         _mm_mul_ps(across_at, _mm_set1_ps(static_cast<float>(slant)))),
                              one),
                   _mm_setzero_ps());
    __m128i bytes =
        _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(_mm_mul_ps(along, across), _mm_set1_ps(255.0f)), _mm_set1_ps(0.5f)));
    bytes = _mm_packs_epi32(bytes, bytes);
    bytes = _mm_packus_epi16(bytes, bytes);
    auto four = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes));
    four &= n >= 4 ? 0xffffffffu : (1u << (8 * n)) - 1u;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &four, 4);
        return;
    }
#endif
    for (int t = 0; t < 4; ++t) {
        const double share_along = std::min(along_reach - std::abs(along_at_first + t * along_step), 1.0);
        const double share_across = std::min(reach - std::abs(from_centre + t) * slant, 1.0);
        out[t] = t < n && share_along > 0.0 && share_across > 0.0 ? coverage_byte(share_along * share_across) : 0;
    }
}

// A line of pixels k0..k1 of a segment at line m of its main axis, four at
// a time: `from_centre` is the first pixel's distance from the band's centre
// along the line. Between the segment's ends only the share across it
// counts; near them (`at_end`) the share along it too. A row's pixels lie
// side by side and go to the sink four at a time; a column's one by one.
template <bool by_rows, typename Sink>
void cover_line(const pen_segment& s, const segment_walk& w, int m, int k0, int k1, double from_centre, bool at_end,
                Sink& sink) {
    // The first pixel's distance from the middle along the segment, and its
    // change a pixel along the line.
    const double i0 = by_rows ? k0 + 0.5 - s.mx : m + 0.5 - s.mx;
    const double j0 = by_rows ? m + 0.5 - s.my : k0 + 0.5 - s.my;
    double along = i0 * s.ux + j0 * s.uy;
    const double along_step = by_rows ? s.ux : s.uy;
    std::uint8_t four[4];
    for (int k = k0; k <= k1; k += 4, from_centre += 4.0, along += 4.0 * along_step) {
        const int n = std::min(k1 - k + 1, 4);
        if (at_end) {
            end_four(along, along_step, s.along_reach, from_centre, w.slant, s.across_reach, n, four);
        } else {
            across_four(from_centre, w.slant, s.across_reach, n, four);
        }
        if constexpr (by_rows) {
            sink.put_four(k, m, four, n);
        } else {
            for (int t = 0; t < n; ++t) {
                if (four[t] != 0) {
                    sink.put(m, k + t, four[t]);
                }
            }
        }
    }
}

#if defined(__SSE2__)
// The rows of a steep segment that each hold at most four of its pixels,
// one after the other: between its ends only the share across it counts,
// near them the share along it too. `pixels_of_row(m, centre, k0, k1)` gives
// a row's pixels.
template <typename Sink, typename PixelsOfRow>
void cover_rows_of_four(const pen_segment& s, const segment_walk& w, Sink& sink, PixelsOfRow pixels_of_row) {
    const __m128 steps = _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f);
    const __m128 abs_mask = _mm_set1_ps(-0.0f);
    const __m128 zero = _mm_setzero_ps();
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 slant = _mm_set1_ps(static_cast<float>(w.slant));
    const __m128 across_reach = _mm_set1_ps(static_cast<float>(s.across_reach));
    const __m128 along_reach = _mm_set1_ps(static_cast<float>(s.along_reach));
    const __m128 along_steps = _mm_mul_ps(steps, _mm_set1_ps(static_cast<float>(s.ux)));
    // Each row's centre is the one before plus the step, the rows taken in
    // order through the three runs below.
    double centre = w.centre_at_first;
    const auto rows = [&]<bool at_end>(int from, int to) {
        for (int m = from; m <= to; ++m, centre += w.centre_step) {
            int k0 = 0;
            int k1 = 0;
            if (!pixels_of_row(m, centre, k0, k1)) {
                continue;
            }
            const __m128 across_at =
                _mm_andnot_ps(abs_mask, _mm_add_ps(_mm_set1_ps(static_cast<float>(k0 + 0.5 - centre)), steps));
            __m128 share = _mm_sub_ps(across_reach, _mm_mul_ps(across_at, slant));
            if constexpr (at_end) {
                share = _mm_min_ps(_mm_max_ps(share, zero), one);
                const double along = (k0 + 0.5 - s.mx) * s.ux + (m + 0.5 - s.my) * s.uy;
                const __m128 along_at =
                    _mm_andnot_ps(abs_mask, _mm_add_ps(_mm_set1_ps(static_cast<float>(along)), along_steps));
                share = _mm_mul_ps(share, _mm_min_ps(_mm_max_ps(_mm_sub_ps(along_reach, along_at), zero), one));
            }
            // Unbounded across alone: a share beyond 1 or below 0 still
            // gives 255 or 0 through the saturating packs.
            __m128i bytes = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(share, _mm_set1_ps(255.0f)), _mm_set1_ps(0.5f)));
            bytes = _mm_packs_epi32(bytes, bytes);
            bytes = _mm_packus_epi16(bytes, bytes);
            sink.put_four_in_place(k0, m, static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes)), k1 - k0 + 1);
        }
    };
    const int inner_first = std::max(w.inner_first, w.first);
    const int inner_last = std::min(w.inner_last, w.last);
    if (inner_first > inner_last) {
        rows.template operator()<true>(w.first, w.last);
        return;
    }
    rows.template operator()<true>(w.first, inner_first - 1);
    rows.template operator()<false>(inner_first, inner_last);
    rows.template operator()<true>(inner_last + 1, w.last);
}
#endif

// Hands each pixel a segment covers, with its coverage, to `sink`
// (sink.put(i, j, coverage) and sink.put_four(i, j, coverages, n) for n
// pixels from (i, j) on in a row), a line of pixels along its main axis at a
// time: the lines near its ends, then those between them.
template <bool by_rows, typename Sink>
void cover_lines(const pen_segment& s, const segment_walk& w, Sink& sink) {
    // Bounded before rounding: a line far off the picture rounds to no pixel.
    const double low = w.cross_first - 1.0;
    const double high = w.cross_last + 1.0;
    const double reach = w.half + 0.5;
    const double far_reach = w.half - 0.5;
    // The pixels of line m, whose band's centre crosses it at `centre`;
    // false where none lies within the band and the clip.
    const auto pixels_of_line = [&](int m, double centre, int& k0, int& k1) {
        k0 = std::max(w.cross_first, ceil_of(std::min(std::max(centre - reach, low), high)));
        k1 = std::min(w.cross_last, floor_of(std::min(std::max(centre + far_reach, low), high)));
        if (k0 > k1) {
            return false;
        }
        if (by_rows && m + prefetch_rows <= w.last) {
            sink.ahead(k0, m + prefetch_rows);
        }
        return true;
    };
    const auto end_lines = [&](int from, int to) {
        double centre = w.centre_at_first + (from - w.first) * w.centre_step;
        for (int m = from; m <= to; ++m, centre += w.centre_step) {
            int k0 = 0;
            int k1 = 0;
            if (pixels_of_line(m, centre, k0, k1)) {
                cover_line<by_rows>(s, w, m, k0, k1, k0 + 0.5 - centre, true, sink);
            }
        }
    };
#if defined(__SSE2__)
    // A steep line of a pen up to about one and a half pixels wide covers at
    // most four pixels a row, the most of such a line's rows: they go
    // straight into the picture where the sink allows it.
    if constexpr (by_rows && Sink::four_in_place) {
        if (2.0 * w.half < 3.0) {
            // The bounding only keeps the rounding within its range: a value beyond
            // low or high gives the same pixels bounded or not. A segment whose
            // band stays well within that range on every line is not bounded.
            const double centre_at_last = w.centre_at_first + (w.last - w.first) * w.centre_step;
            const bool in_range =
                std::max(std::abs(w.centre_at_first), std::abs(centre_at_last)) + reach < rounding_shift / 4.0;
            const auto pixels_of_line_in_range = [&](int m, double centre, int& k0, int& k1) {
                k0 = std::max(w.cross_first, ceil_of(centre - reach));
                k1 = std::min(w.cross_last, floor_of(centre + far_reach));
                if (k0 > k1) {
                    return false;
                }
                if (by_rows && m + prefetch_rows <= w.last) {
                    sink.ahead(k0, m + prefetch_rows);
                }
                return true;
            };
            if (in_range) {
                cover_rows_of_four(s, w, sink, pixels_of_line_in_range);
            } else {
                cover_rows_of_four(s, w, sink, pixels_of_line);
            }
            return;
        }
    }
#endif
    const int inner_first = std::max(w.inner_first, w.first);
    const int inner_last = std::min(w.inner_last, w.last);
    if (inner_first > inner_last) {
        end_lines(w.first, w.last);
        return;
    }
    end_lines(w.first, inner_first - 1);
    double centre = w.centre_at_first + (inner_first - w.first) * w.centre_step;
    for (int m = inner_first; m <= inner_last; ++m, centre += w.centre_step) {
        int k0 = 0;
        int k1 = 0;
        if (pixels_of_line(m, centre, k0, k1)) {
            cover_line<by_rows>(s, w, m, k0, k1, k0 + 0.5 - centre, false, sink);
        }
    }
    end_lines(inner_last + 1, w.last);
}

template <typename Sink>
void cover_segment(const pen_segment& s, Sink& sink) {
    const segment_walk w = walk_of(s);
    if (w.by_rows) {
        cover_lines<true>(s, w, sink);
    } else {
        cover_lines<false>(s, w, sink);
    }
}

// The pixels a box overlaps, within the clip (empty when right < left).
struct pixel_span {
    int left = 0;
    int top = 0;
    int right = -1;
    int bottom = -1;
};

pixel_span pixels_of(const QRectF& b, const QRect& clip) {
    pixel_span px;
    const double l = std::max(b.left(), clip.left() - 1.0);
    const double r = std::min(b.right(), clip.right() + 2.0);
    const double t = std::max(b.top(), clip.top() - 1.0);
    const double d = std::min(b.bottom(), clip.bottom() + 2.0);
    if (!(l < r) || !(t < d)) {  // NaN too
        return px;
    }
    px.left = std::max(floor_of(l), clip.left());
    px.top = std::max(floor_of(t), clip.top());
    px.right = std::min(ceil_of(r) - 1, clip.right());
    px.bottom = std::min(ceil_of(d) - 1, clip.bottom());
    if (px.bottom < px.top) {
        px.right = px.left - 1;
    }
    return px;
}

// Hands each pixel a box overlaps to `sink`, covered by the share of it the
// box overlaps.
template <typename Sink>
void cover_box(const QRectF& b, const pixel_span& px, Sink& sink, std::vector<double>& column_share) {
    if (px.right < px.left) {
        return;
    }
    // The share of each column the box overlaps, the same in every row.
    column_share.resize(static_cast<std::size_t>(px.right - px.left + 1));
    for (int i = px.left; i <= px.right; ++i) {
        const double ox = std::min(b.right(), i + 1.0) - std::max(b.left(), static_cast<double>(i));
        column_share[static_cast<std::size_t>(i - px.left)] = (ox >= 1.0 ? 1.0 : ox) * 255.0;
    }
    for (int j = px.top; j <= px.bottom; ++j) {
        const double oy =
            std::clamp(std::min(b.bottom(), j + 1.0) - std::max(b.top(), static_cast<double>(j)), 0.0, 1.0);
        for (int i = px.left; i <= px.right; ++i) {
            const auto value =
                static_cast<std::uint8_t>(column_share[static_cast<std::size_t>(i - px.left)] * oy + 0.5);
            if (value != 0) {
                sink.put(i, j, value);
            }
        }
    }
}

// A dense column's rows handed to `sink`: those covered whole as such, the
// others at `edges` (those above, then those below), those of none passed.
template <typename Sink>
void cover_column(const column_span& span, const std::uint8_t* edges, Sink& sink) {
    const auto edge = [&](int j) {
        if (*edges != 0) {
            sink.put(span.x, j, *edges);
        }
        ++edges;
    };
    for (int j = span.top; j < span.full_top; ++j) {
        edge(j);
    }
    sink.put_whole_rows(span.x, span.full_top, span.full_bottom);
    for (int j = span.full_bottom + 1; j <= span.bottom; ++j) {
        edge(j);
    }
}

// Every segment of the line, then every box, then the dense stretches'
// columns, handed to `sink`.
template <typename Sink>
void cover_all(const std::vector<pen_segment>& segments, const QVector<QRectF>& boxes,
               const std::vector<pixel_span>& box_pixels, const column_spans& dense, Sink& sink) {
    for (const pen_segment& s : segments) {
        cover_segment(s, sink);
    }
    std::vector<double> column_share;
    for (qsizetype n = 0; n < boxes.size(); ++n) {
        cover_box(boxes[n], box_pixels[static_cast<std::size_t>(n)], sink, column_share);
    }
    for (const column_span& span : dense.spans) {
        cover_column(span, dense.coverage.data() + span.offset, sink);
    }
}

// Dense columns handed to a sink as they are computed.
template <typename Sink>
class column_sink final : public column_use {
public:
    explicit column_sink(Sink& sink) : sink(sink) {}

    void column(const column_span& span, const std::uint8_t* edges) override { cover_column(span, edges, sink); }

private:
    Sink& sink;
};

std::vector<pixel_span> box_pixels_of(const QVector<QRectF>& boxes, const QRect& clip) {
    std::vector<pixel_span> out;
    out.reserve(static_cast<std::size_t>(boxes.size()));
    for (const QRectF& b : boxes) {
        out.push_back(pixels_of(b, clip));
    }
    return out;
}

// Strips of at most `columns` columns of the clip (counted from its left
// edge), each as tall as what reaches into it, all coverage 0; `index`
// gives each strip's place in the result (-1 where nothing reaches).
struct strip_layout {
    std::vector<coverage_strip> strips;
    std::vector<int> index;
};

strip_layout lay_out_strips(const std::vector<pen_segment>& segments, const std::vector<pixel_span>& box_pixels,
                            const column_spans& dense, const QRect& clip, int columns) {
    const int count = (clip.width() - 1) / columns + 1;
    std::vector<int> top(static_cast<std::size_t>(count), std::numeric_limits<int>::max());
    std::vector<int> bottom(static_cast<std::size_t>(count), std::numeric_limits<int>::min());
    auto reach_into_strips = [&](int left, int t, int right, int b) {
        for (int k = (left - clip.left()) / columns; k <= (right - clip.left()) / columns; ++k) {
            top[static_cast<std::size_t>(k)] = std::min(top[static_cast<std::size_t>(k)], t);
            bottom[static_cast<std::size_t>(k)] = std::max(bottom[static_cast<std::size_t>(k)], b);
        }
    };
    for (const pen_segment& s : segments) {
        reach_into_strips(s.pixels.left(), s.pixels.top(), s.pixels.right(), s.pixels.bottom());
    }
    for (const pixel_span& px : box_pixels) {
        if (px.right >= px.left) {
            reach_into_strips(px.left, px.top, px.right, px.bottom);
        }
    }
    for (const column_span& span : dense.spans) {
        reach_into_strips(span.x, span.top, span.x, span.bottom);
    }
    strip_layout layout;
    layout.index.assign(static_cast<std::size_t>(count), -1);
    for (int k = 0; k < count; ++k) {
        const auto uk = static_cast<std::size_t>(k);
        if (top[uk] > bottom[uk]) {
            continue;
        }
        const int left = clip.left() + k * columns;
        coverage_strip strip;
        strip.rect = QRect(QPoint(left, top[uk]), QPoint(std::min(clip.right(), left + columns - 1), bottom[uk]));
        strip.alpha.assign(static_cast<std::size_t>(strip.rect.width()) * static_cast<std::size_t>(strip.rect.height()),
                           0);
        layout.index[uk] = static_cast<int>(layout.strips.size());
        layout.strips.push_back(std::move(strip));
    }
    return layout;
}

// Coverage gathered in strips, each pixel's shapes joined as painted one
// over the other.
class strip_sink {
public:
    strip_sink(strip_layout& layout, const QRect& clip, int columns) : layout(layout), clip(clip), columns(columns) {}

    static constexpr bool four_in_place = false;

    void ahead(int, int) const {}

    void put_four(int i, int j, const std::uint8_t* values, int n) {
        for (int t = 0; t < n; ++t) {
            if (values[t] != 0) {
                put(i + t, j, values[t]);
            }
        }
    }

    void put(int i, int j, std::uint8_t value) {
        coverage_strip& strip =
            layout
                .strips[static_cast<std::size_t>(layout.index[static_cast<std::size_t>((i - clip.left()) / columns)])];
        std::uint8_t& a =
            strip.alpha[static_cast<std::size_t>(j - strip.rect.top()) * static_cast<std::size_t>(strip.rect.width()) +
                        static_cast<std::size_t>(i - strip.rect.left())];
        a = coverage_union(a, value);
    }

    void put_whole(int i, int j) { put(i, j, 255); }

    void put_whole_rows(int i, int top, int bottom) {
        for (int j = top; j <= bottom; ++j) {
            put(i, j, 255);
        }
    }

private:
    strip_layout& layout;
    QRect clip;
    int columns;
};

// Coverage painted straight into a 32-bit image in an opaque colour: the
// shapes one over the other, as the same coverage joined and then painted.
class image_sink {
public:
    image_sink(QImage& target, QRgb opaque) : bits(target.bits()), stride(target.bytesPerLine()), colour(opaque) {}

    void ahead(int i, int j) const {
#if defined(__GNUC__) || defined(__clang__)
        __builtin_prefetch(bits + j * stride + i * 4, 1, 3);
#else
        (void)i;
        (void)j;
#endif
    }

    void put(int i, int j, std::uint8_t value) {
        auto* pixel = reinterpret_cast<std::uint32_t*>(bits + j * stride) + i;
        *pixel = colour.over_opaque(*pixel, value);
    }

    // Pixel (i, j) covered whole: the colour, opaque.
    void put_whole(int i, int j) { *(reinterpret_cast<std::uint32_t*>(bits + j * stride) + i) = colour.shade[255]; }

    // Pixels (i, top) to (i, bottom) covered whole.
    void put_whole_rows(int i, int top, int bottom) {
        const std::uint32_t whole = colour.shade[255];
        uchar* pixel = bits + top * stride + i * 4;
        for (int j = top; j <= bottom; ++j, pixel += stride) {
            *reinterpret_cast<std::uint32_t*>(pixel) = whole;
        }
    }

    static constexpr bool four_in_place = true;

    // The first `n` (1 to 4) pixels of a row from (i, j) on at the
    // coverages of the bytes of `four` (the first in the lowest), none
    // beyond the row: two at a time, as four loaded and stored at once
    // straddle cache lines and reach pixels no line covers. Chosen by the
    // count, not by each coverage, which would be guessed wrong often; a
    // pixel at no coverage is written back as it was.
    [[gnu::always_inline]] inline void put_four_in_place(int i, int j, std::uint32_t four, int n) {
        auto* line = reinterpret_cast<std::uint32_t*>(bits + j * stride) + i;
#if defined(__SSE2__)
        if (n > 1) {
            colour.over_row_opaque(line, four, n);
            return;
        }
#endif
        line[0] = colour.over_opaque(line[0], static_cast<std::uint8_t>(four));
        if (n > 1) {
            line[1] = colour.over_opaque(line[1], static_cast<std::uint8_t>(four >> 8));
        }
        if (n > 2) {
            line[2] = colour.over_opaque(line[2], static_cast<std::uint8_t>(four >> 16));
        }
        if (n > 3) {
            line[3] = colour.over_opaque(line[3], static_cast<std::uint8_t>(four >> 24));
        }
    }

    // `n` (at most four) pixels of a row from (i, j) on at `values`.
    void put_four(int i, int j, const std::uint8_t* values, int n) {
        auto* line = reinterpret_cast<std::uint32_t*>(bits + j * stride) + i;
        for (int t = 0; t < n; ++t) {
            if (values[t] != 0) {
                line[t] = colour.over_opaque(line[t], values[t]);
            }
        }
    }

private:
    uchar* bits;
    qsizetype stride;
    coverage_colour colour;
};

}  // namespace

std::vector<coverage_strip> line_coverage(const QVector<QPointF>& line, double width, const QRect& clip,
                                          int strip_columns, const QVector<QRectF>& boxes,
                                          const QVector<QPointF>& dense) {
    if (clip.isEmpty() || strip_columns < 1 || !(width > 0.0)) {
        return {};
    }
    clear_upper_vector_state();
    const std::vector<pen_segment> segments = pen_segments(line, width, clip);
    const std::vector<pixel_span> box_pixels = box_pixels_of(boxes, clip);
    const column_spans spans = column_spans_of(dense, width, clip);
    strip_layout layout = lay_out_strips(segments, box_pixels, spans, clip, strip_columns);
    strip_sink sink(layout, clip, strip_columns);
    cover_all(segments, boxes, box_pixels, spans, sink);
    return std::move(layout.strips);
}

void paint_coverage(QImage& target, const QVector<QPointF>& line, double width, const QRect& clip, QRgb premultiplied,
                    const QVector<QRectF>& boxes, const QVector<QPointF>& dense) {
    clear_upper_vector_state();
    const QImage::Format format = target.format();
    const QRect area = clip.intersected(target.rect());
    if ((format != QImage::Format_ARGB32_Premultiplied && format != QImage::Format_RGB32) || area.isEmpty() ||
        !(width > 0.0)) {
        return;
    }
    if (qAlpha(premultiplied) != 255) {
        // Overlaps of a translucent colour blended one after the other would
        // show darker: the coverage is joined first and blended once.
        blend_coverage(target, line_coverage(line, width, area, 16, boxes, dense), premultiplied, area);
        return;
    }
    // Each segment painted as soon as it is known, then the boxes, then each
    // dense column as soon as it is known: nothing a pixel the line does not
    // touch, and no list of segments or columns.
    image_sink sink(target, premultiplied);
    for_each_pen_segment(line, width, area, [&](const pen_segment& s) { cover_segment(s, sink); });
    cover_all({}, boxes, box_pixels_of(boxes, area), {}, sink);
    column_sink<image_sink> columns(sink);
    cover_columns(dense, width, area, columns);
}

}  // namespace sorvik::view::ui::graph
