#include "sorvik/view/ui/graph/coverage.hpp"

#include "pixel_blend.hpp"

#include <bit>
#include <cstring>

namespace sorvik::view::ui::graph {

namespace {

constexpr int prefetch_rows = 6;

inline void prefetch_for_write(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p, 1, 3);
#else
    (void)p;
#endif
}

// One row of a strip: `n` coverages `in` over the pixels `out`.
void blend_row(const std::uint8_t* in, std::uint32_t* out, int n, const coverage_colour& colour, bool four_at_once) {
    // A bare pixel keeps its value (its shade is 0 and all of it is kept), so
    // runs of pixels are painted without a test each; runs of eight bare
    // ones, common in a strip, are passed.
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        std::uint64_t eight = 0;
        std::memcpy(&eight, in + x, sizeof eight);
        if (eight == 0) {
            continue;
        }
        const bool low = (eight & 0xffffffffu) != 0 || std::endian::native != std::endian::little;
        const bool high = (eight >> 32) != 0 || std::endian::native != std::endian::little;
        if (four_at_once) {
            if (low) {
                colour.over_four(in + x, out + x);
            }
            if (high) {
                colour.over_four(in + x + 4, out + x + 4);
            }
        } else {
            colour.over_four_plain(in + x, out + x);
            colour.over_four_plain(in + x + 4, out + x + 4);
        }
    }
    for (; x < n; ++x) {
        out[x] = colour.over(out[x], in[x]);
    }
}

}  // namespace

void blend_coverage(QImage& target, const std::vector<coverage_strip>& strips, QRgb premultiplied, const QRect& bounds,
                    blend_path path) {
    const QImage::Format format = target.format();
    if (format != QImage::Format_ARGB32_Premultiplied && format != QImage::Format_RGB32) {
        return;
    }
    const QRect area = bounds.intersected(target.rect());
    if (area.isEmpty() || strips.empty()) {
        return;
    }
    const coverage_colour colour(premultiplied);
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
            blend_row(in, out, r.width(), colour, path == blend_path::fastest);
        }
    }
}

}  // namespace sorvik::view::ui::graph
