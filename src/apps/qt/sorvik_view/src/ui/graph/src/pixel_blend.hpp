#pragma once
// Source-over of one colour at 8-bit coverages on 32-bit pixels, rounded as
// the painter rounds, and the union of two coverages.

#include <QRgb>

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sorvik::view::ui::graph {

// Each of the four bytes of `x` times `a` / 255, rounded.
inline std::uint32_t bytes_times(std::uint32_t x, std::uint32_t a) {
    std::uint32_t even = (x & 0x00ff00ffu) * a;
    even = ((even + ((even >> 8) & 0x00ff00ffu) + 0x00800080u) >> 8) & 0x00ff00ffu;
    std::uint32_t odd = ((x >> 8) & 0x00ff00ffu) * a;
    odd = (odd + ((odd >> 8) & 0x00ff00ffu) + 0x00800080u) & 0xff00ff00u;
    return odd | even;
}

// The same, the four bytes spread sixteen bits apart in one 64-bit word and
// multiplied at once.
inline std::uint32_t bytes_times_wide(std::uint32_t x, std::uint32_t a) {
    std::uint64_t t = ((std::uint64_t{x & 0xff00ff00u} << 24) | (x & 0x00ff00ffu)) * a;
    t = ((t + ((t >> 8) & 0x00ff00ff00ff00ffu) + 0x0080008000800080u) >> 8) & 0x00ff00ff00ff00ffu;
    return static_cast<std::uint32_t>(t) | static_cast<std::uint32_t>(t >> 24);
}

// A colour, premultiplied, at each coverage, and what is left of the pixel
// under it: a pixel `p` at coverage `a` becomes shade[a] + bytes_times(p, keep[a]).
struct coverage_colour {
    std::uint32_t shade[256];
    std::uint32_t keep[256];
    // Each keep four times over, as the multiplier of one pixel's four bytes.
    std::uint64_t keep_four[256];

    explicit coverage_colour(QRgb premultiplied) {
        for (std::uint32_t a = 0; a < 256; ++a) {
            const auto at = [a](std::uint32_t v) { return (v * a + 127u) / 255u; };
            shade[a] = (at(premultiplied >> 24) << 24) | (at((premultiplied >> 16) & 0xffu) << 16) |
                       (at((premultiplied >> 8) & 0xffu) << 8) | at(premultiplied & 0xffu);
            keep[a] = 255u - (shade[a] >> 24);
            keep_four[a] = std::uint64_t{keep[a]} * 0x0001000100010001u;
        }
    }

    std::uint32_t over(std::uint32_t pixel, std::uint8_t a) const { return shade[a] + bytes_times(pixel, keep[a]); }

    // The same for a colour of full alpha, whose keep at coverage a is 255 - a.
    std::uint32_t over_opaque(std::uint32_t pixel, std::uint8_t a) const {
        return shade[a] + bytes_times_wide(pixel, 255u - a);
    }

    // Four pixels `out` at coverages `in`, one at a time.
    void over_four_plain(const std::uint8_t* in, std::uint32_t* out) const {
        for (int k = 0; k < 4; ++k) {
            out[k] = over(out[k], in[k]);
        }
    }

#if defined(__SSE2__)
    // The same four at once: each byte of out[k] times keep[in[k]] / 255,
    // rounded as bytes_times does, plus shade[in[k]].
    void over_four(const std::uint8_t* in, std::uint32_t* out) const {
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

    // The first `n` (2 to 4) pixels from `line` on at the coverages of the
    // bytes of `four` (the first in the lowest), in a colour of full alpha,
    // each as over_opaque paints it: two pixels a register, loaded and
    // stored two at a time, none beyond the n-th.
    void over_row_opaque(std::uint32_t* line, std::uint32_t four, int n) const {
        const __m128i zero = _mm_setzero_si128();
        const __m128i full = _mm_set1_epi16(255);
        const __m128i half = _mm_set1_epi16(0x80);
        // Two pixels' bytes times what their coverages keep, each rounded
        // as bytes_times does.
        const auto kept = [&](__m128i pixels, __m128i a) {
            const __m128i t = _mm_mullo_epi16(_mm_unpacklo_epi8(pixels, zero), _mm_sub_epi16(full, a));
            return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), half), 8);
        };
        const auto shades = [&](std::uint32_t first, std::uint32_t second) {
            return _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(shade[first & 0xffu])),
                                      _mm_cvtsi32_si128(static_cast<int>(shade[second & 0xffu])));
        };
        // Each coverage in the four lanes of its pixel.
        const __m128i a16 = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(four)), zero);
        const __m128i a_pairs = _mm_unpacklo_epi16(a16, a16);
        const __m128i kept01 =
            kept(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(line)), _mm_unpacklo_epi32(a_pairs, a_pairs));
        const __m128i shade01 = shades(four, four >> 8);
        if (n == 2) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(line), _mm_add_epi8(_mm_packus_epi16(kept01, zero), shade01));
            return;
        }
        const __m128i far = n == 3 ? _mm_cvtsi32_si128(static_cast<int>(line[2]))
                                   : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(line + 2));
        const __m128i kept23 = kept(far, _mm_unpackhi_epi32(a_pairs, a_pairs));
        // The shade added byte by byte: no byte of a blend passes 255.
        const __m128i out = _mm_add_epi8(_mm_packus_epi16(kept01, kept23),
                                         _mm_unpacklo_epi64(shade01, shades(four >> 16, four >> 24)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(line), out);
        if (n == 3) {
            line[2] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(out, 8)));
        } else {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(line + 2), _mm_srli_si128(out, 8));
        }
    }
#else
    void over_four(const std::uint8_t* in, std::uint32_t* out) const { over_four_plain(in, out); }
#endif
};

// The coverage of two shapes painted one over the other, each at its own:
// what is left of the pixel is the product of what each leaves.
inline std::uint8_t coverage_union(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t both = a * b + 128u;
    return static_cast<std::uint8_t>(a + b - ((both + (both >> 8)) >> 8));
}

}  // namespace sorvik::view::ui::graph
