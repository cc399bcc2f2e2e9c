#pragma once
// Integers in a fixed byte order, read from and written to raw bytes. Wire and
// file formats name their byte order; these give the same value on any host.
// The width in bytes may be smaller than the type (24-bit fields read into
// 32 bits); the bytes beyond it are neither read nor written.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace sorvik::common::endian {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "mixed-endian hosts are not supported");

template <typename T>
concept unsigned_word = std::is_unsigned_v<T> && !std::is_same_v<T, bool>;

// Most significant byte first.
template <unsigned_word T, std::size_t width = sizeof(T)>
constexpr T load_be(const std::uint8_t* p) noexcept {
    static_assert(width >= 1 && width <= sizeof(T));
    T value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value = static_cast<T>((value << 8) | p[i]);
    }
    return value;
}

// Least significant byte first.
template <unsigned_word T, std::size_t width = sizeof(T)>
constexpr T load_le(const std::uint8_t* p) noexcept {
    static_assert(width >= 1 && width <= sizeof(T));
    T value = 0;
    for (std::size_t i = width; i-- > 0;) {
        value = static_cast<T>((value << 8) | p[i]);
    }
    return value;
}

template <unsigned_word T, std::size_t width = sizeof(T)>
constexpr void store_be(std::uint8_t* p, T value) noexcept {
    static_assert(width >= 1 && width <= sizeof(T));
    for (std::size_t i = width; i-- > 0;) {
        p[i] = static_cast<std::uint8_t>(value & 0xFF);
        value = static_cast<T>(value >> 8);
    }
}

template <unsigned_word T, std::size_t width = sizeof(T)>
constexpr void store_le(std::uint8_t* p, T value) noexcept {
    static_assert(width >= 1 && width <= sizeof(T));
    for (std::size_t i = 0; i < width; ++i) {
        p[i] = static_cast<std::uint8_t>(value & 0xFF);
        value = static_cast<T>(value >> 8);
    }
}

constexpr std::uint16_t load_u16_be(const std::uint8_t* p) noexcept { return load_be<std::uint16_t>(p); }
constexpr std::uint32_t load_u24_be(const std::uint8_t* p) noexcept { return load_be<std::uint32_t, 3>(p); }
constexpr std::uint32_t load_u32_be(const std::uint8_t* p) noexcept { return load_be<std::uint32_t>(p); }
constexpr std::uint64_t load_u64_be(const std::uint8_t* p) noexcept { return load_be<std::uint64_t>(p); }
constexpr std::uint16_t load_u16_le(const std::uint8_t* p) noexcept { return load_le<std::uint16_t>(p); }
constexpr std::uint32_t load_u24_le(const std::uint8_t* p) noexcept { return load_le<std::uint32_t, 3>(p); }
constexpr std::uint32_t load_u32_le(const std::uint8_t* p) noexcept { return load_le<std::uint32_t>(p); }
constexpr std::uint64_t load_u64_le(const std::uint8_t* p) noexcept { return load_le<std::uint64_t>(p); }

// A 24-bit two's complement field widened to 32 bits.
constexpr std::int32_t load_s24_be(const std::uint8_t* p) noexcept {
    const auto bits = load_u24_be(p);
    return (bits & 0x800000u) != 0 ? static_cast<std::int32_t>(bits) - 0x1000000 : static_cast<std::int32_t>(bits);
}

// Fields of packed records copied straight from or to the wire: the host
// value of a field whose memory image holds big-endian bytes, and back.
template <unsigned_word T>
constexpr T big_to_host(T value) noexcept {
    if constexpr (std::endian::native == std::endian::big || sizeof(T) == 1) {
        return value;
    } else {
        const auto bytes = std::bit_cast<std::array<std::uint8_t, sizeof(T)>>(value);
        return load_be<T>(bytes.data());
    }
}

// Swapping is its own inverse.
template <unsigned_word T>
constexpr T host_to_big(T value) noexcept {
    return big_to_host(value);
}

}  // namespace sorvik::common::endian
