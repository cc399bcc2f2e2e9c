/*
 * Converts serials between text and their fixed-size field, and makes raw bytes fit for a log
 * line.
 */
#include <sorvik/vareknet/utils.hpp>

#include <sorvik/common/log.hpp>

#include <algorithm>

namespace sorvik::vareknet::utils {

serial_field serial_to_field(const std::string& serial) {
    serial_field field{};
    if (serial.empty()) {
        SORVIK_LOG_ERROR("serial is empty: consider initializing it...");
        return field;
    }
    // A longer serial is cut to the field; a shorter one leaves zeros behind it.
    std::copy_n(serial.begin(), std::min(serial.size(), field.size()), field.begin());
    return field;
}

std::string serial_from_field(const serial_field& field) {
    std::string text;
    text.reserve(field.size());
    for (char c : field) {
        // Zeros are dropped wherever they stand, so 'A', 0, 'B' gives "AB".
        if (c != '\0') {
            text.push_back(c);
        }
    }
    if (text.empty()) {
        SORVIK_LOG_ERROR("serial is empty: consider initializing it...");
    }
    return text;
}

std::string printable(std::string_view raw) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const bool cut = raw.size() > max_printable_bytes;
    if (cut) {
        // One byte less than the limit is kept, which leaves room for the mark that shows the cut.
        raw = raw.substr(0, max_printable_bytes - 1);
    }
    std::string out;
    out.reserve(raw.size() + 3);
    for (char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped too, so a literal \x0A in the input differs from an escaped
        // line feed.
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out.push_back(c);
        } else {
            out += "\\x";
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0F]);
        }
    }
    if (cut) {
        out += "\u2026";  // every other byte above 0x7E is escaped: this one says where the cut is
    }
    return out;
}

}  // namespace sorvik::vareknet::utils
