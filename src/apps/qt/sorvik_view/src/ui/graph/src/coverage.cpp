#include "sorvik/view/ui/graph/coverage.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sorvik::view::ui::graph {

std::vector<coverage_strip> line_coverage(const QVector<QPointF>& line, double width, const QRect& clip,
                                          int strip_columns, const QVector<QRectF>& boxes) {
    std::vector<coverage_strip> strips;
    const double reach = std::max(width, 0.0) / 2.0 + 0.5;  // coverage ends this far from the line
    if (clip.isEmpty() || strip_columns < 1 || !(reach > 0.5)) {
        return strips;
    }
    // The segments to draw: both ends finite, at least one pixel's worth apart or not.
    struct segment {
        QPointF a;
        QPointF b;
    };
    std::vector<segment> segments;
    segments.reserve(static_cast<std::size_t>(line.size()));
    for (qsizetype i = 1; i < line.size(); ++i) {
        const QPointF& a = line[i - 1];
        const QPointF& b = line[i];
        if (std::isfinite(a.x()) && std::isfinite(a.y()) && std::isfinite(b.x()) && std::isfinite(b.y())) {
            segments.push_back({a, b});
        }
    }
    if (segments.empty() && boxes.isEmpty()) {
        return strips;
    }
    // Each strip's rows: those of the segments' boxes that reach into it.
    // Strips count from the clip's left edge; columns passed lie inside it.
    const int first_column = clip.left();
    // The strip of each column of the clip, looked up: a division for each
    // row of each segment would cost more than the row's coverage.
    std::vector<int> strip_at(static_cast<std::size_t>(clip.width()));
    for (int c = 0; c < clip.width(); ++c) {
        strip_at[static_cast<std::size_t>(c)] = c / strip_columns;
    }
    auto strip_of = [&](int column) { return strip_at[static_cast<std::size_t>(column - first_column)]; };
    // Rounding of values inside the clip, without a library call.
    auto floor_of = [](double v) {
        const int i = static_cast<int>(v);
        return i - (v < i ? 1 : 0);
    };
    auto ceil_of = [](double v) {
        const int i = static_cast<int>(v);
        return i + (v > i ? 1 : 0);
    };
    // The pixels a box overlaps, within the clip (left, top, right, bottom;
    // empty when right < left).
    struct pixel_span {
        int left = 0;
        int top = 0;
        int right = -1;
        int bottom = -1;
    };
    auto pixels_of = [&](const QRectF& b) {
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
    };
    std::vector<pixel_span> box_pixels;
    box_pixels.reserve(static_cast<std::size_t>(boxes.size()));
    for (const QRectF& b : boxes) {
        box_pixels.push_back(pixels_of(b));
    }
    const int strip_count = strip_of(clip.right()) + 1;
    std::vector<int> top(static_cast<std::size_t>(strip_count), std::numeric_limits<int>::max());
    std::vector<int> bottom(static_cast<std::size_t>(strip_count), std::numeric_limits<int>::min());
    auto box_of = [&](const segment& s) {
        const double x0 = std::min(s.a.x(), s.b.x()) - reach;
        const double x1 = std::max(s.a.x(), s.b.x()) + reach;
        const double y0 = std::min(s.a.y(), s.b.y()) - reach;
        const double y1 = std::max(s.a.y(), s.b.y()) + reach;
        // Pixels whose centre lies inside, within the clip.
        const int l = std::max(clip.left(), ceil_of(std::max(x0, clip.left() - 1.0) - 0.5));
        const int r = std::min(clip.right(), floor_of(std::min(x1, clip.right() + 2.0) - 0.5));
        const int t = std::max(clip.top(), ceil_of(std::max(y0, clip.top() - 1.0) - 0.5));
        const int b = std::min(clip.bottom(), floor_of(std::min(y1, clip.bottom() + 2.0) - 0.5));
        return QRect(QPoint(l, t), QPoint(r, b));
    };
    auto reach_into_strips = [&](const QRect& box) {
        if (box.isEmpty()) {
            return;
        }
        for (int k = strip_of(box.left()); k <= strip_of(box.right()); ++k) {
            top[static_cast<std::size_t>(k)] = std::min(top[static_cast<std::size_t>(k)], box.top());
            bottom[static_cast<std::size_t>(k)] = std::max(bottom[static_cast<std::size_t>(k)], box.bottom());
        }
    };
    // Each segment's pixels, found once.
    std::vector<QRect> segment_boxes;
    segment_boxes.reserve(segments.size());
    for (const segment& s : segments) {
        segment_boxes.push_back(box_of(s));
        reach_into_strips(segment_boxes.back());
    }
    for (const pixel_span& px : box_pixels) {
        if (px.right >= px.left) {
            reach_into_strips(QRect(QPoint(px.left, px.top), QPoint(px.right, px.bottom)));
        }
    }
    std::vector<int> index(static_cast<std::size_t>(strip_count), -1);
    for (int k = 0; k < strip_count; ++k) {
        const auto uk = static_cast<std::size_t>(k);
        if (top[uk] > bottom[uk]) {
            continue;
        }
        const int left = first_column + k * strip_columns;
        const int right = std::min(clip.right(), left + strip_columns - 1);
        coverage_strip strip;
        strip.rect = QRect(QPoint(left, top[uk]), QPoint(right, bottom[uk]));
        strip.alpha.assign(static_cast<std::size_t>(strip.rect.width()) * static_cast<std::size_t>(strip.rect.height()),
                           0);
        index[uk] = static_cast<int>(strips.size());
        strips.push_back(std::move(strip));
    }
    for (std::size_t n = 0; n < segments.size(); ++n) {
        const segment& s = segments[n];
        const QRect& box = segment_boxes[n];
        if (box.isEmpty()) {
            continue;
        }
        const double dx = s.b.x() - s.a.x();
        const double dy = s.b.y() - s.a.y();
        const double len2 = dx * dx + dy * dy;
        const double inv_len = len2 > 0.0 ? 1.0 / std::sqrt(len2) : 0.0;
        const double inv_len2 = len2 > 0.0 ? 1.0 / len2 : 0.0;
        // Across a row the segment's line moves by dx / dy per row.
        const double half = dy != 0.0 ? reach * std::sqrt(len2) / std::abs(dy) : 0.0;
        const double x_per_row = dy != 0.0 ? dx / dy : 0.0;
        // Rows wholly beside the segment (`beside_top` to `beside_bottom`):
        // the place along it of every pixel centre in such a row's span
        // stays between its ends (it strays from that of the line's own
        // point by at most `stray`), so the distance there is that from the
        // line, |x - on_line| times `slant`, with no test a pixel.
        int beside_top = 0;
        int beside_bottom = -1;
        const double slant = std::abs(dy) * inv_len;
        if (dy != 0.0) {
            const double stray = (half + 0.5) * std::abs(dx) * inv_len2;
            if (stray < 0.5) {
                const double y0 = s.a.y() + stray * dy;
                const double y1 = s.a.y() + (1.0 - stray) * dy;
                // Rows whose centre lies strictly between y0 and y1.
                beside_top = std::max(box.top(), floor_of(std::min(y0, y1) - 0.5) + 1);
                beside_bottom = std::min(box.bottom(), ceil_of(std::max(y0, y1) - 0.5) - 1);
            }
        }
        for (int j = box.top(); j <= box.bottom(); ++j) {
            const double cy = j + 0.5;
            // The row's pixel centres that can lie within `reach`: inside the
            // box, and for a slanted segment within the band along its line.
            double lo = box.left() + 0.5;
            double hi = box.right() + 0.5;
            const double on_line = s.a.x() + (cy - s.a.y()) * x_per_row;
            if (dy != 0.0) {
                lo = std::max(lo, on_line - half);
                hi = std::min(hi, on_line + half);
            }
            if (!(lo <= hi)) {
                continue;
            }
            const int i0 = std::max(box.left(), ceil_of(lo - 0.5));
            const int i1 = std::min(box.right(), floor_of(hi - 0.5));
            if (j >= beside_top && j <= beside_bottom) {
                double from_line = i0 + 0.5 - on_line;
                for (int i = i0; i <= i1;) {
                    coverage_strip& in = strips[static_cast<std::size_t>(index[static_cast<std::size_t>(strip_of(i))])];
                    std::uint8_t* const out =
                        in.alpha.data() +
                        static_cast<std::size_t>(j - in.rect.top()) * static_cast<std::size_t>(in.rect.width()) -
                        in.rect.left();
                    for (const int last = std::min(i1, in.rect.right()); i <= last; ++i, from_line += 1.0) {
                        const double cover = std::clamp(reach - std::abs(from_line) * slant, 0.0, 1.0);
                        const auto value = static_cast<std::uint8_t>(cover * 255.0 + 0.5);
                        out[i] = std::max(out[i], value);
                    }
                }
                continue;
            }
            coverage_strip* strip = nullptr;
            std::uint8_t* row = nullptr;  // the row's pixels in `strip`, from its left edge
            int strip_left = 0;
            int strip_right = 0;
            const double ry = cy - s.a.y();
            // Both the place along the segment (0 at a, 1 at b) and the
            // distance from its line grow by a step from one pixel to the next.
            const double rx0 = i0 + 0.5 - s.a.x();
            double along = (rx0 * dx + ry * dy) * inv_len2;
            double across = (rx0 * dy - ry * dx) * inv_len;
            const double along_step = dx * inv_len2;
            const double across_step = dy * inv_len;
            for (int i = i0; i <= i1; ++i, along += along_step, across += across_step) {
                // Distance from the pixel's centre to the segment: to its line
                // beside it, else to the nearer end.
                double dist = 0.0;
                if (along > 0.0 && along < 1.0) {
                    dist = std::abs(across);
                } else {
                    const double rx = i + 0.5 - s.a.x();
                    const double ex = along <= 0.0 ? rx : rx - dx;
                    const double ey = along <= 0.0 ? ry : ry - dy;
                    dist = std::sqrt(ex * ex + ey * ey);
                }
                const double cover = reach - dist;
                if (cover <= 0.0) {
                    continue;
                }
                if (!strip || i > strip_right) {
                    strip = &strips[static_cast<std::size_t>(index[static_cast<std::size_t>(strip_of(i))])];
                    row = strip->alpha.data() + static_cast<std::size_t>(j - strip->rect.top()) *
                                                    static_cast<std::size_t>(strip->rect.width());
                    strip_left = strip->rect.left();
                    strip_right = strip->rect.right();
                }
                const auto value = static_cast<std::uint8_t>(cover >= 1.0 ? 255.0 : cover * 255.0 + 0.5);
                std::uint8_t& a = row[i - strip_left];
                a = std::max(a, value);
            }
        }
    }
    // A box covers each pixel by the share of the pixel it overlaps.
    std::vector<double> column_share;
    for (qsizetype n = 0; n < boxes.size(); ++n) {
        const QRectF& b = boxes[n];
        const pixel_span& px = box_pixels[static_cast<std::size_t>(n)];
        if (px.right < px.left) {
            continue;
        }
        const double bl = b.left();
        const double br = b.right();
        // The share of each column the box overlaps, the same in every row.
        column_share.resize(static_cast<std::size_t>(px.right - px.left + 1));
        for (int i = px.left; i <= px.right; ++i) {
            const double ox = std::min(br, i + 1.0) - std::max(bl, static_cast<double>(i));
            column_share[static_cast<std::size_t>(i - px.left)] = (ox >= 1.0 ? 1.0 : ox) * 255.0;
        }
        for (int j = px.top; j <= px.bottom; ++j) {
            const double oy =
                std::clamp(std::min(b.bottom(), j + 1.0) - std::max(b.top(), static_cast<double>(j)), 0.0, 1.0);
            for (int i = px.left; i <= px.right;) {
                coverage_strip& strip = strips[static_cast<std::size_t>(index[static_cast<std::size_t>(strip_of(i))])];
                std::uint8_t* row = strip.alpha.data() + static_cast<std::size_t>(j - strip.rect.top()) *
                                                             static_cast<std::size_t>(strip.rect.width());
                const int strip_left = strip.rect.left();
                const int last = std::min(px.right, strip.rect.right());
                for (; i <= last; ++i) {
                    const auto value =
                        static_cast<std::uint8_t>(column_share[static_cast<std::size_t>(i - px.left)] * oy + 0.5);
                    std::uint8_t& a = row[i - strip_left];
                    a = a > value ? a : value;
                }
            }
        }
    }
    return strips;
}

namespace {

// Each of the four bytes of `x` times `a` / 255, rounded.
inline std::uint32_t bytes_times(std::uint32_t x, std::uint32_t a) {
    std::uint32_t even = (x & 0x00ff00ffu) * a;
    even = ((even + ((even >> 8) & 0x00ff00ffu) + 0x00800080u) >> 8) & 0x00ff00ffu;
    std::uint32_t odd = ((x >> 8) & 0x00ff00ffu) * a;
    odd = (odd + ((odd >> 8) & 0x00ff00ffu) + 0x00800080u) & 0xff00ff00u;
    return odd | even;
}

#if defined(__SSE2__)
// Four pixels at once: each byte of out[k] times keep[in[k]] / 255, rounded
// as bytes_times does, plus shade[in[k]]. `keep_four` holds each keep four
// times over, as the multiplier of one pixel's four bytes.
inline void put_four(const std::uint8_t* in, std::uint32_t* out, const std::uint32_t* shade,
                     const std::uint64_t* keep_four) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i half = _mm_set1_epi16(0x80);
    const __m128i dst = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out));
    const auto times = [&](__m128i v, __m128i k) {
        __m128i t = _mm_mullo_epi16(v, k);
        t = _mm_add_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), half);
        return _mm_srli_epi16(t, 8);
    };
    const auto pair = [&](int first) {
        return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(keep_four + in[first])),
                                  _mm_loadl_epi64(reinterpret_cast<const __m128i*>(keep_four + in[first + 1])));
    };
    const __m128i low = times(_mm_unpacklo_epi8(dst, zero), pair(0));
    const __m128i high = times(_mm_unpackhi_epi8(dst, zero), pair(2));
    const __m128i src = _mm_set_epi32(static_cast<int>(shade[in[3]]), static_cast<int>(shade[in[2]]),
                                      static_cast<int>(shade[in[1]]), static_cast<int>(shade[in[0]]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_adds_epu8(_mm_packus_epi16(low, high), src));
}
#endif

constexpr int prefetch_rows = 6;

inline void prefetch_for_write(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p, 1, 3);
#else
    (void)p;
#endif
}

}  // namespace

void blend_coverage(QImage& target, const std::vector<coverage_strip>& strips, QRgb premultiplied,
                    const QRect& bounds) {
    const QImage::Format format = target.format();
    if (format != QImage::Format_ARGB32_Premultiplied && format != QImage::Format_RGB32) {
        return;
    }
    const QRect area = bounds.intersected(target.rect());
    if (area.isEmpty() || strips.empty()) {
        return;
    }
    // The colour at each coverage, and what is left of the pixel under it.
    std::uint32_t shade[256];
    std::uint32_t keep[256];
    std::uint64_t keep_four[256];
    for (std::uint32_t a = 0; a < 256; ++a) {
        const auto at = [a](std::uint32_t v) { return (v * a + 127u) / 255u; };
        shade[a] = (at(premultiplied >> 24) << 24) | (at((premultiplied >> 16) & 0xffu) << 16) |
                   (at((premultiplied >> 8) & 0xffu) << 8) | at(premultiplied & 0xffu);
        keep[a] = 255u - (shade[a] >> 24);
        keep_four[a] = std::uint64_t{keep[a]} * 0x0001000100010001u;
    }
    uchar* bits = target.bits();
    const qsizetype stride = target.bytesPerLine();
    for (const coverage_strip& strip : strips) {
        const QRect r = strip.rect.intersected(area);
        if (r.isEmpty()) {
            continue;
        }
        const auto w = static_cast<std::size_t>(strip.rect.width());
        for (int y = r.top(); y <= r.bottom(); ++y) {
            // A strip goes down the image a row at a time, a stride no
            // hardware prefetcher follows across pages: the row a few ahead
            // is asked for now.
            if (y + prefetch_rows <= r.bottom()) {
                prefetch_for_write(bits + (y + prefetch_rows) * stride + r.left() * 4);
            }
            const std::uint8_t* in = strip.alpha.data() + static_cast<std::size_t>(y - strip.rect.top()) * w +
                                     static_cast<std::size_t>(r.left() - strip.rect.left());
            auto* out = reinterpret_cast<std::uint32_t*>(bits + y * stride) + r.left();
            const int n = r.width();
            // A bare pixel keeps its value (its shade is 0 and all of it is
            // kept), so runs of pixels are painted without a test each; runs
            // of eight bare ones, common in a strip, are passed.
            const auto put = [&](int x) {
                const std::uint8_t a = in[x];
                out[x] = shade[a] + bytes_times(out[x], keep[a]);
            };
            int x = 0;
            for (; x + 8 <= n; x += 8) {
                std::uint64_t eight = 0;
                std::memcpy(&eight, in + x, sizeof eight);
                if (eight != 0) {
#if defined(__SSE2__)
                    if ((eight & 0xffffffffu) != 0 || std::endian::native != std::endian::little) {
                        put_four(in + x, out + x, shade, keep_four);
                    }
                    if ((eight >> 32) != 0 || std::endian::native != std::endian::little) {
                        put_four(in + x + 4, out + x + 4, shade, keep_four);
                    }
#else
                    for (int i = x; i < x + 8; ++i) {
                        put(i);
                    }
#endif
                }
            }
            for (; x < n; ++x) {
                put(x);
            }
        }
    }
}

}  // namespace sorvik::view::ui::graph
