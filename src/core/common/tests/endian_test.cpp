/*
 * Checks fixed-width integer loads, stores and conversions against byte patterns and literals
 * written out by hand, in big- and little-endian order. The loads share one constant array, and
 * the narrower fields have spare bytes after them that expose a wrong width. Full-width values are
 * then stored and loaded back, and a small byte record is converted to host order and back. The
 * expectations are spelled so that they hold whatever the host's own byte order is.
 */
#include "sorvik/common/endian.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace en = sorvik::common::endian;

// Bytes beyond the field, so a load that reads too far or a store that writes
// too far shows.
constexpr std::array<std::uint8_t, 9> source{0x80, 0x01, 0xFE, 0x7F, 0x00, 0xA5, 0x5A, 0xFF, 0xEE};

TEST(Endian, LoadsEveryWidthInBothOrders) {
    struct row {
        const char* name;
        // Results are widened to 64 bits so that one table fits every width, and stray bits above
        // a 24- or 40-bit field fail the comparison.
        std::uint64_t (*load)(const std::uint8_t*);
        std::uint64_t expected;
    };
    // The leading bytes 80 01 FE give 0x8001FE when the first byte is the most significant, and
    // 0xFE0180 when it is the least.
    const row rows[] = {
        {"u16 be", [](const std::uint8_t* p) -> std::uint64_t { return en::load_u16_be(p); }, 0x8001},
        {"u16 le", [](const std::uint8_t* p) -> std::uint64_t { return en::load_u16_le(p); }, 0x0180},
        {"u24 be", [](const std::uint8_t* p) -> std::uint64_t { return en::load_u24_be(p); }, 0x8001FE},
        {"u24 le", [](const std::uint8_t* p) -> std::uint64_t { return en::load_u24_le(p); }, 0xFE0180},
        {"u32 be", [](const std::uint8_t* p) -> std::uint64_t { return en::load_u32_be(p); }, 0x8001FE7F},
        {"u32 le", [](const std::uint8_t* p) -> std::uint64_t { return en::load_u32_le(p); }, 0x7FFE0180},
        {"u64 be", [](const std::uint8_t* p) -> std::uint64_t { return en::load_u64_be(p); }, 0x8001FE7F00A55AFF},
        {"u64 le", [](const std::uint8_t* p) -> std::uint64_t { return en::load_u64_le(p); }, 0xFF5AA5007FFE0180},
        {"u8 be", [](const std::uint8_t* p) -> std::uint64_t { return en::load_be<std::uint8_t>(p); }, 0x80},
        {"u40 in u64 be", [](const std::uint8_t* p) -> std::uint64_t { return en::load_be<std::uint64_t, 5>(p); },
         0x8001FE7F00},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.load(source.data()), r.expected) << r.name;
    }
}

TEST(Endian, SignedTwentyFourBitFields) {
    struct row {
        std::array<std::uint8_t, 3> bytes;
        std::int32_t expected;
    };
    // The field is two's complement: 0x800000 is 8388608 unsigned, and less 2^24 (16777216) it is
    // -8388608. A load that does not extend bit 23 into the upper byte fails on the last three
    // rows.
    for (const row r : {row{{0x00, 0x00, 0x00}, 0}, row{{0x00, 0x00, 0x01}, 1}, row{{0x7F, 0xFF, 0xFF}, 8388607},
                        row{{0x80, 0x00, 0x00}, -8388608}, row{{0xFF, 0xFF, 0xFF}, -1}, row{{0xFF, 0xFF, 0xFE}, -2}}) {
        EXPECT_EQ(en::load_s24_be(r.bytes.data()), r.expected) << r.expected;
    }
}

TEST(Endian, StoresWriteOnlyTheirWidthAndRoundTrip) {
    struct row {
        const char* name;
        void (*store)(std::uint8_t*);
        std::vector<std::uint8_t> expected;  // the buffer after the store, guard bytes included
    };
    // The 24-bit rows store the low three bytes of 0xAB123456: AB is dropped and the fourth buffer
    // byte keeps its 0xCC.
    const row rows[] = {
        {"u16 be", [](std::uint8_t* p) { en::store_be<std::uint16_t>(p, 0x1234); }, {0x12, 0x34, 0xCC, 0xCC}},
        {"u16 le", [](std::uint8_t* p) { en::store_le<std::uint16_t>(p, 0x1234); }, {0x34, 0x12, 0xCC, 0xCC}},
        {"u24 be", [](std::uint8_t* p) { en::store_be<std::uint32_t, 3>(p, 0xAB123456); }, {0x12, 0x34, 0x56, 0xCC}},
        {"u24 le", [](std::uint8_t* p) { en::store_le<std::uint32_t, 3>(p, 0xAB123456); }, {0x56, 0x34, 0x12, 0xCC}},
        {"u32 be", [](std::uint8_t* p) { en::store_be<std::uint32_t>(p, 0x01020304); }, {0x01, 0x02, 0x03, 0x04}},
        {"u32 le", [](std::uint8_t* p) { en::store_le<std::uint32_t>(p, 0x01020304); }, {0x04, 0x03, 0x02, 0x01}},
    };
    for (const auto& r : rows) {
        std::vector<std::uint8_t> buffer(4, 0xCC);
        r.store(buffer.data());
        EXPECT_EQ(buffer, r.expected) << r.name;
    }

    for (const std::uint64_t v : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0x8000000000000000},
                                  std::uint64_t{0x0123456789ABCDEF}, ~std::uint64_t{0}}) {
        std::array<std::uint8_t, 8> bytes{};
        en::store_be(bytes.data(), v);
        EXPECT_EQ(en::load_u64_be(bytes.data()), v);
        // A round trip alone would pass if store and load shared one wrong order, so the first
        // byte is pinned too: for 0x0123456789ABCDEF it is 0x01 here and 0xEF after the
        // little-endian store.
        EXPECT_EQ(bytes[0], static_cast<std::uint8_t>(v >> 56));
        en::store_le(bytes.data(), v);
        EXPECT_EQ(en::load_u64_le(bytes.data()), v);
        EXPECT_EQ(bytes[0], static_cast<std::uint8_t>(v));
    }
}

// A packed record copied from the wire holds big-endian images; converting a
// field gives the value its bytes spell, and converting back gives the bytes.
TEST(Endian, RecordFieldsConvertBetweenWireAndHostOrder) {
    const std::uint8_t wire[] = {0x28, 0x9B, 0x12, 0x34, 0x56, 0x78, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    std::uint16_t u16;
    std::uint32_t u32;
    std::uint64_t u64;
    // The fields start at offsets 0, 2 and 6 of a byte array, which promises no alignment for
    // wider types, so they are copied out rather than read through a cast pointer.
    std::memcpy(&u16, wire, 2);
    std::memcpy(&u32, wire + 2, 4);
    std::memcpy(&u64, wire + 6, 8);
    EXPECT_EQ(en::big_to_host(u16), 0x289B);
    EXPECT_EQ(en::big_to_host(u32), 0x12345678u);
    EXPECT_EQ(en::big_to_host(u64), 0x0102030405060708u);
    EXPECT_EQ(en::big_to_host(std::uint8_t{0xA5}), 0xA5);

    // The image is compared as bytes, not as a number, since its numeric value depends on the
    // host's order.
    const std::uint32_t image = en::host_to_big(std::uint32_t{0x12345678});
    EXPECT_EQ(std::memcmp(&image, wire + 2, 4), 0);
    EXPECT_EQ(en::host_to_big(en::big_to_host(u64)), u64);

    static_assert(en::load_u32_be(source.data()) == 0x8001FE7F, "usable in constant expressions");
}

}  // namespace
