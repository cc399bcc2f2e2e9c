/*
 * Builds a log in memory and saves it in one go. Tests set the writer's public fields and append
 * rows in any order, because the header is serialised afresh whenever the bytes are requested and
 * put in front of the rows gathered so far. Multi-byte numbers pass through one big-endian helper,
 * so the output doesn't depend on the host's byte order.
 */
#pragma once

// Writes binary data logs for tests, benchmarks and fuzz seeds: the fixed header,
// comment, device and channel records, then rows of big-endian readings.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sorvik::test {

struct fixture_channel {
    std::uint16_t chip_id = 0;
    std::uint8_t selected = 1;
};

// Tests fill this by position, so the member order matters; the length override stays last so that
// it can be left out.
struct fixture_device {
    std::string serial;  // up to 7 bytes; padded with NUL bytes
    std::string product_name;
    std::uint8_t version_major = 1;
    std::uint8_t version_minor = 0;
    std::vector<fixture_channel> channels;
    int product_name_length = -1;  // overrides the stored length byte when >= 0
};

struct fixture_reading {
    std::uint8_t unit = 0xFE;
    std::uint8_t type = 3;
    // The defaults equal of_error(1).
    std::uint32_t raw = 1;

    static fixture_reading of_float(std::uint8_t unit, float value) {
        fixture_reading r{unit, 0, 0};
        // Copies the float's bits rather than converting its value, so NaN payloads and signed
        // zero survive: 1.0f is stored as 0x3F800000.
        std::memcpy(&r.raw, &value, 4);
        return r;
    }
    static fixture_reading of_unsigned(std::uint8_t unit, std::uint32_t value) { return {unit, 1, value}; }
    static fixture_reading of_signed(std::uint8_t unit, std::int32_t value) {
        // Keeps the two's complement bits: -1 becomes 0xFFFFFFFF.
        return {unit, 2, static_cast<std::uint32_t>(value)};
    }
    static fixture_reading of_error(std::int32_t code) { return {0xFE, 3, static_cast<std::uint32_t>(code)}; }
};

class datalog_writer {
public:
    std::uint8_t magic_first = 0x28;
    std::uint8_t magic_second = 0x9B;
    std::uint8_t version = 1;
    std::int64_t start_time = 0;  // microseconds since 1970 UTC
    std::uint32_t interval = 1'000'000;
    std::string comment;
    std::vector<fixture_device> devices;

    // The header bytes; `header_size()` of them.
    std::string header() const {
        std::string out;
        out += static_cast<char>(magic_first);
        out += static_cast<char>(magic_second);
        out += static_cast<char>(version);
        put(out, static_cast<std::uint64_t>(start_time), 8);
        put(out, interval, 4);
        // The length takes two bytes, so a comment must not exceed 65535 bytes.
        put(out, comment.size(), 2);
        out += comment;
        out += static_cast<char>(devices.size());
        for (const auto& d : devices) {
            std::string serial = d.serial.substr(0, 7);
            // The field is always seven bytes: "PQR5" gets three NULs.
            serial.resize(7, '\0');
            out += serial;
            // An override changes only this byte; the whole name still follows, so a test can make
            // the two disagree.
            out += static_cast<char>(d.product_name_length >= 0 ? d.product_name_length
                                                                : static_cast<int>(d.product_name.size()));
            out += d.product_name;
            out += static_cast<char>(d.version_major);
            out += static_cast<char>(d.version_minor);
            out += static_cast<char>(d.channels.size());
            for (const auto& c : d.channels) {
                put(out, c.chip_id, 2);
                out += static_cast<char>(c.selected);
            }
        }
        return out;
    }

    // A row is 8 + 6 * n bytes, 86 for 13 readings. It stores no count, so callers must pass
    // readings to match the selected channels.
    static std::string row(std::int64_t timestamp, const std::vector<fixture_reading>& readings) {
        std::string out;
        put(out, static_cast<std::uint64_t>(timestamp), 8);
        for (const auto& r : readings) {
            out += static_cast<char>(r.unit);
            out += static_cast<char>(r.type);
            put(out, r.raw, 4);
        }
        return out;
    }

    void add_row(std::int64_t timestamp, const std::vector<fixture_reading>& readings) {
        rows += row(timestamp, readings);
    }

    std::string bytes() const { return header() + rows; }

    void write(const std::filesystem::path& path) const { write_bytes(path, bytes()); }

    static void write_bytes(const std::filesystem::path& path, const std::string& data) {
        // Without binary mode, Windows would expand each 0x0A byte to two.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }

    std::string rows;

private:
    static void put(std::string& out, std::uint64_t value, int bytes) {
        // Highest byte first: 0x1234 in two bytes gives 0x12, 0x34. Higher bits are dropped.
        for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
};

}  // namespace sorvik::test
