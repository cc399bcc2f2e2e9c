#include "column_spans.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sorvik::view::ui::graph {

namespace {

// Places across a pixel column where the pen's reach is taken, at these
// shares of its width.
constexpr int samples = 4;
constexpr float sample_at[samples] = {0.125f, 0.375f, 0.625f, 0.875f};

constexpr float nowhere = std::numeric_limits<float>::infinity();

bool finite(const QPointF& p) { return std::isfinite(p.x()) && std::isfinite(p.y()); }

// Rounding of values within a few pixels of the clip (every caller bounds
// them first) without a library call: shifted to positive, truncating is
// rounding down.
constexpr double rounding_shift = 1048576.0;

int floor_of(double v) { return static_cast<int>(v + rounding_shift) - static_cast<int>(rounding_shift); }

int ceil_of(double v) { return -floor_of(-v); }

// The segments' pens, four to a group (the last one filled with pens that
// cover nothing): each one's middle, direction (left to right), and the
// reach of a pixel's centre from the middle along and across it within
// which the pen covers some of the pixel.
struct pens {
    std::vector<float> mx, my, ux, uy, along_reach, across_reach;
    std::vector<float> top_reach, bottom_reach;  // the highest and lowest centre of a pixel it covers some of
    int count = 0;

    // Room for `room` pens and the four that cover nothing, each written in
    // place.
    void clear(std::size_t room) {
        for (auto* v : {&mx, &my, &ux, &uy, &along_reach, &across_reach, &top_reach, &bottom_reach}) {
            v->resize(room + 4);
        }
        count = 0;
    }

    void add(float x, float y, float dx, float dy, float along, float across) {
        const auto p = static_cast<std::size_t>(count);
        mx[p] = x;
        my[p] = y;
        ux[p] = dx;
        uy[p] = dy;
        along_reach[p] = along;
        across_reach[p] = across;
        const float reach_y = std::abs(dy) * along + dx * across;
        top_reach[p] = y - reach_y;
        bottom_reach[p] = y + reach_y;
        ++count;
    }

    void pad() {
        for (auto p = static_cast<std::size_t>(count); p < static_cast<std::size_t>(count) + 4; ++p) {
            mx[p] = 0.0f;
            my[p] = 0.0f;
            ux[p] = 1.0f;
            uy[p] = 0.0f;
            along_reach[p] = -1.0f;
            across_reach[p] = -1.0f;
            top_reach[p] = nowhere;
            bottom_reach[p] = -nowhere;
        }
    }

    // What is left of pixel (i, j) under pens `first` to `last`, each
    // covering it as the segment's own coverage does (see line_coverage):
    // the product of its shares along and across, each falling linearly
    // from 1 half a pixel inside an edge to 0 half a pixel outside it.
    float left_of(int i, int j, int first, int last) const {
        const float cx = static_cast<float>(i) + 0.5f;
        const float cy = static_cast<float>(j) + 0.5f;
        int p = first;
#if defined(__SSE2__)
        const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
        const __m128 zero = _mm_setzero_ps();
        const __m128 one = _mm_set1_ps(1.0f);
        __m128 kept = one;
        const __m128 row = _mm_set1_ps(cy);
        for (; p <= last; p += 4) {
            // Pens that reach no pixel centre of the row are passed.
            if (_mm_movemask_ps(_mm_and_ps(_mm_cmple_ps(_mm_loadu_ps(top_reach.data() + p), row),
                                           _mm_cmpge_ps(_mm_loadu_ps(bottom_reach.data() + p), row))) == 0) {
                continue;
            }
            const __m128 px = _mm_sub_ps(_mm_set1_ps(cx), _mm_loadu_ps(mx.data() + p));
            const __m128 py = _mm_sub_ps(_mm_set1_ps(cy), _mm_loadu_ps(my.data() + p));
            const __m128 dx = _mm_loadu_ps(ux.data() + p);
            const __m128 dy = _mm_loadu_ps(uy.data() + p);
            const __m128 along = _mm_sub_ps(_mm_loadu_ps(along_reach.data() + p),
                                            _mm_and_ps(abs_mask, _mm_add_ps(_mm_mul_ps(px, dx), _mm_mul_ps(py, dy))));
            const __m128 across = _mm_sub_ps(_mm_loadu_ps(across_reach.data() + p),
                                             _mm_and_ps(abs_mask, _mm_sub_ps(_mm_mul_ps(py, dx), _mm_mul_ps(px, dy))));
            const __m128 share =
                _mm_mul_ps(_mm_min_ps(_mm_max_ps(along, zero), one), _mm_min_ps(_mm_max_ps(across, zero), one));
            kept = _mm_mul_ps(kept, _mm_sub_ps(one, share));
        }
        float lanes[4];
        _mm_storeu_ps(lanes, kept);
        return lanes[0] * lanes[1] * lanes[2] * lanes[3];
#else
        float left = 1.0f;
        for (; p <= last; ++p) {
            const auto u = static_cast<std::size_t>(p);
            const float px = cx - mx[u];
            const float py = cy - my[u];
            const float along = along_reach[u] - std::abs(px * ux[u] + py * uy[u]);
            const float across = across_reach[u] - std::abs(py * ux[u] - px * uy[u]);
            left *= 1.0f - std::clamp(along, 0.0f, 1.0f) * std::clamp(across, 0.0f, 1.0f);
        }
        return left;
#endif
    }
};

// At each sample of columns `first` to `first` + count - 1, the highest and
// lowest place the pen reaches (nowhere, top below bottom, where it does
// not), and the first and last pen that reach each column.
struct reach {
    int first = 0;
    int count = 0;
    std::vector<float> top;
    std::vector<float> bottom;
    std::vector<int> first_pen;
    std::vector<int> last_pen;
    // The highest and lowest place on the column's line of pixel centres
    // that a pen covers some of a pixel at.
    std::vector<float> reach_top;
    std::vector<float> reach_bottom;
    struct pens pens;

    void reset(int from, int to, std::size_t segments) {
        first = from;
        count = std::max(to - from + 1, 0);
        const auto n = static_cast<std::size_t>(count) * samples;
        top.assign(n, nowhere);
        bottom.assign(n, -nowhere);
        first_pen.assign(static_cast<std::size_t>(count), std::numeric_limits<int>::max());
        last_pen.assign(static_cast<std::size_t>(count), -1);
        reach_top.assign(static_cast<std::size_t>(count), nowhere);
        reach_bottom.assign(static_cast<std::size_t>(count), -nowhere);
        pens.clear(segments);
    }
};

// The bands of Y a pen covers at the samples of one column, `d` their
// offsets from its middle in X: within half the length and half the width
// along the segment (`along_*`) and within half the width across it
// (`across_*`), each a band of Y at a given X; the band at a sample is
// taken into the column's top and bottom.
struct pen_bands {
    float across_slope, across_half, along_slope, along_half, side_reach, end_reach, my;

    void take(const float* d, float* top, float* bottom) const {
#if defined(__SSE2__)
        const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
        const __m128 dd = _mm_loadu_ps(d);
        const __m128 ad = _mm_and_ps(abs_mask, dd);
        const __m128 a = _mm_mul_ps(dd, _mm_set1_ps(across_slope));
        const __m128 b = _mm_mul_ps(dd, _mm_set1_ps(along_slope));
        const __m128 lo = _mm_max_ps(_mm_sub_ps(a, _mm_set1_ps(across_half)), _mm_sub_ps(b, _mm_set1_ps(along_half)));
        const __m128 hi = _mm_min_ps(_mm_add_ps(a, _mm_set1_ps(across_half)), _mm_add_ps(b, _mm_set1_ps(along_half)));
        const __m128 inside = _mm_and_ps(_mm_cmplt_ps(lo, hi), _mm_and_ps(_mm_cmple_ps(ad, _mm_set1_ps(side_reach)),
                                                                          _mm_cmple_ps(ad, _mm_set1_ps(end_reach))));
        const __m128 m = _mm_set1_ps(my);
        const __m128 t = _mm_or_ps(_mm_and_ps(inside, _mm_add_ps(m, lo)), _mm_andnot_ps(inside, _mm_set1_ps(nowhere)));
        const __m128 e = _mm_or_ps(_mm_and_ps(inside, _mm_add_ps(m, hi)), _mm_andnot_ps(inside, _mm_set1_ps(-nowhere)));
        _mm_storeu_ps(top, _mm_min_ps(_mm_loadu_ps(top), t));
        _mm_storeu_ps(bottom, _mm_max_ps(_mm_loadu_ps(bottom), e));
#else
        for (int k = 0; k < samples; ++k) {
            const float lo = std::max(d[k] * across_slope - across_half, d[k] * along_slope - along_half);
            const float hi = std::min(d[k] * across_slope + across_half, d[k] * along_slope + along_half);
            if (lo < hi && std::abs(d[k]) <= side_reach && std::abs(d[k]) <= end_reach) {
                top[k] = std::min(top[k], my + lo);
                bottom[k] = std::max(bottom[k], my + hi);
            }
        }
#endif
    }
};

// One segment's pen, a rectangle from `a` to `b` grown by half the width on
// every side, taken into the columns it reaches.
void take_segment(QPointF a, QPointF b, double half, reach& r) {
    if (b.x() < a.x()) {
        std::swap(a, b);
    }
    const double dx = b.x() - a.x();
    const double dy = b.y() - a.y();
    const double length = std::sqrt(dx * dx + dy * dy);
    const double inverse = length > 0.0 ? 1.0 / length : 0.0;
    const double ux = length > 0.0 ? dx * inverse : 1.0;  // at least 0
    const double uy = dy * inverse;
    const double mx = (a.x() + b.x()) / 2.0;
    const double my = (a.y() + b.y()) / 2.0;
    const double along = length / 2.0 + half;
    const int pen = r.pens.count;
    r.pens.add(static_cast<float>(mx), static_cast<float>(my), static_cast<float>(ux), static_cast<float>(uy),
               static_cast<float>(along + 0.5), static_cast<float>(half + 0.5));
    // The columns whose pixels it covers some of.
    const double reach_x = ux * along + std::abs(uy) * half + 0.5;
    const double last = r.first + r.count - 1.0;
    const int c0 = std::max(r.first, floor_of(std::clamp(mx - reach_x, r.first - 1.0, last + 1.0)));
    const int c1 = std::min(r.first + r.count - 1, ceil_of(std::clamp(mx + reach_x, r.first - 1.0, last + 1.0)) - 1);
    constexpr double tiny = 1e-9;
    const bool has_across = ux > tiny;
    const bool has_along = std::abs(uy) > tiny;
    pen_bands bands{};
    const double over_ux = has_across ? 1.0 / ux : 0.0;
    const double over_uy = has_along ? 1.0 / uy : 0.0;
    bands.across_slope = static_cast<float>(uy * over_ux);
    bands.across_half = has_across ? static_cast<float>(half * over_ux) : nowhere;
    bands.along_slope = static_cast<float>(-ux * over_uy);
    bands.along_half = has_along ? static_cast<float>(along * std::abs(over_uy)) : nowhere;
    // Beyond its sides or ends, where a band is unbounded in Y.
    bands.side_reach = has_across ? nowhere : static_cast<float>(half);
    bands.end_reach = has_along ? nowhere : static_cast<float>(along);
    bands.my = static_cast<float>(my);
    // The same with the reach of a pixel's centre, half a pixel more.
    const double across_reach = has_across ? (half + 0.5) * over_ux : nowhere;
    const double along_reach = has_along ? (along + 0.5) * std::abs(over_uy) : nowhere;
    const double side_reach = has_across ? nowhere : half + 0.5;
    const double end_reach = has_along ? nowhere : along + 0.5;
    for (int c = c0; c <= c1; ++c) {
        const auto column = static_cast<std::size_t>(c - r.first);
        r.first_pen[column] = std::min(r.first_pen[column], pen);
        r.last_pen[column] = pen;
        const double centre = c + 0.5 - mx;
        if (std::abs(centre) <= side_reach && std::abs(centre) <= end_reach) {
            const double lo =
                std::max(centre * bands.across_slope - across_reach, centre * bands.along_slope - along_reach);
            const double hi =
                std::min(centre * bands.across_slope + across_reach, centre * bands.along_slope + along_reach);
            if (lo < hi) {
                r.reach_top[column] = std::min(r.reach_top[column], static_cast<float>(my + lo));
                r.reach_bottom[column] = std::max(r.reach_bottom[column], static_cast<float>(my + hi));
            }
        }
        const auto from = static_cast<float>(c - mx);
        const float d[samples] = {from + sample_at[0], from + sample_at[1], from + sample_at[2], from + sample_at[3]};
        bands.take(d, r.top.data() + column * samples, r.bottom.data() + column * samples);
    }
}

// Each column of `r` the pen reaches as a span of the rows it covers: the
// rows every sample covers whole are covered whole, and the others, at the
// span's ends, as the segments that reach the column cover them, their
// coverages joined as painted one over the other.
void take_spans(const reach& r, const QRect& clip, column_use& use, std::vector<std::uint8_t>& edges) {
    // Rounded only once bounded: a pen far off the picture rounds to no row.
    const float low = static_cast<float>(clip.top()) - 1.0f;
    const float high = static_cast<float>(clip.bottom()) + 2.0f;
    for (int c = 0; c < r.count; ++c) {
        const float* top = r.top.data() + static_cast<std::size_t>(c) * samples;
        const float* bottom = r.bottom.data() + static_cast<std::size_t>(c) * samples;
        float inner_top = -nowhere;
        float inner_bottom = nowhere;
        bool all = true;
        for (int k = 0; k < samples; ++k) {
            if (!(top[k] < bottom[k])) {
                all = false;
                continue;
            }
            inner_top = std::max(inner_top, top[k]);
            inner_bottom = std::min(inner_bottom, bottom[k]);
        }
        const int first_pen = r.first_pen[static_cast<std::size_t>(c)];
        const int last_pen = r.last_pen[static_cast<std::size_t>(c)];
        if (last_pen < 0) {
            continue;
        }
        // The rows whose pixels' centres a pen reaches (the edge of a spike
        // beside the column reaches into it all along).
        const float reach_top = r.reach_top[static_cast<std::size_t>(c)];
        const float reach_bottom = r.reach_bottom[static_cast<std::size_t>(c)];
        if (!(reach_top < reach_bottom)) {
            continue;
        }
        column_span span;
        span.x = r.first + c;
        span.top = ceil_of(std::clamp(reach_top - 0.5f, low, high));
        span.bottom = floor_of(std::clamp(reach_bottom - 0.5f, low, high));
        span.top = std::max(span.top, clip.top());
        span.bottom = std::min(span.bottom, clip.bottom());
        if (span.bottom < span.top) {
            continue;
        }
        const int full_from = all ? ceil_of(std::clamp(inner_top, low, high)) : span.bottom + 1;
        const int full_to = all ? floor_of(std::clamp(inner_bottom, low, high)) - 1 : span.bottom;
        span.full_top = std::clamp(full_from, span.top, span.bottom + 1);
        span.full_bottom = std::clamp(full_to, span.full_top - 1, span.bottom);
        const auto count = static_cast<std::size_t>((span.full_top - span.top) + (span.bottom - span.full_bottom));
        if (edges.size() < count) {
            edges.resize(count);
        }
        std::uint8_t* edge = edges.data();
        const auto row = [&](int j) {
            *edge++ =
                static_cast<std::uint8_t>((1.0f - r.pens.left_of(span.x, j, first_pen, last_pen)) * 255.0f + 0.5f);
        };
        for (int j = span.top; j < span.full_top; ++j) {
            row(j);
        }
        for (int j = span.full_bottom + 1; j <= span.bottom; ++j) {
            row(j);
        }
        use.column(span, edges.data());
    }
}

// The spans kept.
class span_keeper final : public column_use {
public:
    explicit span_keeper(column_spans& out) : out(out) {}

    void column(const column_span& span, const std::uint8_t* edges) override {
        column_span kept = span;
        kept.offset = out.coverage.size();
        out.coverage.insert(out.coverage.end(), edges,
                            edges + (span.full_top - span.top) + (span.bottom - span.full_bottom));
        out.spans.push_back(kept);
    }

private:
    column_spans& out;
};

}  // namespace

void cover_columns(const QVector<QPointF>& line, double width, const QRect& clip, column_use& use) {
    if (clip.isEmpty() || !(width > 0.0)) {
        return;
    }
    const double half = width / 2.0;
    // The pen reaches at most half its width times the square root of two,
    // and half a pixel, beyond a point to either side.
    const double beyond = 1.5 * half + 1.5;
    reach r;
    std::vector<std::uint8_t> edges;
    qsizetype start = 0;
    const qsizetype n = line.size();
    while (start < n) {
        if (!finite(line[start])) {
            ++start;
            continue;
        }
        qsizetype end = start + 1;
        double x_lo = line[start].x();
        double x_hi = x_lo;
        while (end < n && finite(line[end])) {
            x_lo = std::min(x_lo, line[end].x());
            x_hi = std::max(x_hi, line[end].x());
            ++end;
        }
        if (end - start >= 2) {
            const auto column = [&](double x) {
                return floor_of(std::clamp(x, clip.left() - 1.0, clip.right() + 1.0));
            };
            r.reset(std::max(clip.left(), column(x_lo - beyond)), std::min(clip.right(), column(x_hi + beyond)),
                    static_cast<std::size_t>(end - start));
            if (r.count > 0) {
                for (qsizetype i = start + 1; i < end; ++i) {
                    take_segment(line[i - 1], line[i], half, r);
                }
                r.pens.pad();
                take_spans(r, clip, use, edges);
            }
        }
        start = end;
    }
}

column_spans column_spans_of(const QVector<QPointF>& line, double width, const QRect& clip) {
    column_spans out;
    span_keeper keep(out);
    cover_columns(line, width, clip, keep);
    return out;
}

}  // namespace sorvik::view::ui::graph
