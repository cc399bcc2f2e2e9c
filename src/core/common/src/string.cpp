/*
 * Text helpers that work on bytes and ASCII ranges and do not depend on the locale: searching,
 * splitting and joining, cutting names out of paths, converting UTF-16LE to UTF-8, making random
 * identifiers and trimming text at UTF-8 character borders. Most are pure functions of their
 * arguments; make_uuid alone keeps state between calls, a generator behind a mutex. The path
 * helpers build on each other: program_name takes the last path part and hands it to stem, which
 * finds the extension and cuts it with remove_suffix.
 */
#include "sorvik/common/string.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "sorvik/common/endian.hpp"
#include "sorvik/common/log.hpp"

namespace sorvik::common::string {

bool starts_with(const std::string& text, const std::string& prefix) {
    return std::string_view(text).starts_with(prefix);
}

bool ends_with(const std::string& text, const std::string& suffix) { return std::string_view(text).ends_with(suffix); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Changes A to Z only; the bytes of a multi-byte UTF-8 character lie outside that range and pass
// through unchanged.
std::string to_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// A position past the end gives false, so callers may probe without checking the length first.
bool is_alpha_at(const std::string& text, std::uint32_t position) {
    if (position >= text.size()) {
        return false;
    }
    const char c = text[position];
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The empty text is not a number: all_of alone would accept it.
bool is_digits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void strip_nuls(std::string& text) { text.erase(std::remove(text.begin(), text.end(), '\0'), text.end()); }

std::string without_nuls(std::string text) {
    strip_nuls(text);
    return text;
}

// Cuts one occurrence at most: "a.gz.gz" without ".gz" is "a.gz". A text that does not end in
// suffix comes back whole.
std::string remove_suffix(const std::string& text, const std::string& suffix) {
    if (!suffix.empty() && ends_with(text, suffix)) {
        return text.substr(0, text.size() - suffix.size());
    }
    return text;
}

// With keep_empty, "a,,b" split at "," gives "a", "" and "b"; without it, "a" and "b". An empty
// text gives no pieces even with keep_empty.
std::vector<std::string> split(const std::string& text, const std::string& delimiter, bool keep_empty) {
    std::vector<std::string> pieces;
    if (text.empty()) {
        return pieces;
    }
    // An empty delimiter is found at every position without moving the search on, so the loop
    // below would never end.
    if (delimiter.empty()) {
        pieces.push_back(text);
        return pieces;
    }
    std::size_t position = 0;
    for (std::size_t found = text.find(delimiter); found != std::string::npos; found = text.find(delimiter, position)) {
        if (found > position || keep_empty) {
            pieces.emplace_back(text, position, found - position);
        }
        position = found + delimiter.size();
    }
    // The rest after the last delimiter. With keep_empty, "a," ends in an empty piece; position
    // then equals the size, which the string constructor still accepts.
    if (position < text.size() || keep_empty) {
        pieces.emplace_back(text, position);
    }
    return pieces;
}

std::string join_from(const std::vector<std::string>& texts, const std::string& separator, std::uint32_t first,
                      bool trailing) {
    std::string result;
    // Nothing to join gives an empty text, without the trailing separator even when one is asked
    // for.
    if (first >= texts.size()) {
        return result;
    }
    for (std::size_t i = first; i < texts.size(); ++i) {
        if (i > first) {
            result += separator;
        }
        result += texts[i];
    }
    if (trailing) {
        result += separator;
    }
    return result;
}

std::string join(const std::vector<std::string>& texts, const std::string& separator, bool trailing) {
    return join_from(texts, separator, 0, trailing);
}

namespace {
// File name and extension by the path rules, with both '/' and '\' as separators
// so that a name from another platform splits the same way.
std::string_view file_name_of(std::string_view path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view extension_of(std::string_view file_name) {
    if (file_name == "." || file_name == "..") {
        return {};
    }
    const auto dot = file_name.rfind('.');
    // A dot in first place starts a hidden file's name, not an extension: ".profile" has none,
    // while "a.tar.gz" has ".gz".
    if (dot == std::string_view::npos || dot == 0) {
        return {};
    }
    return file_name.substr(dot);
}
}  // namespace

// "dir/a.tar.gz" becomes "dir/a.tar" with keep_folder and "a.tar" without. The extension is looked
// for in the last path part only, so a dot in a folder name is never taken for one.
std::string stem(const std::string& path, bool keep_folder) {
    const std::string_view name = file_name_of(path);
    const std::string extension(extension_of(name));
    if (keep_folder) {
        return remove_suffix(path, extension);
    }
    return remove_suffix(std::string(name), extension);
}

// Converts all or nothing: an odd size or an unpaired surrogate is logged and gives an empty text,
// which a caller cannot tell from the result for empty input.
std::string utf16le_to_utf8(const std::uint8_t* data, std::size_t size) {
    try {
        if (size % 2 != 0) {
            SORVIK_LOG_ERROR("Invalid utf16le data. The size({}) must be even.", size);
            return {};
        }
        std::string out;
        // Three bytes for each two-byte unit, the most a unit can need: a surrogate pair takes
        // four bytes for its two units.
        out.reserve(size + size / 2);
        const std::size_t units = size / 2;
        auto unit_at = [data](std::size_t i) -> std::uint32_t { return endian::load_u16_le(data + 2 * i); };
        for (std::size_t i = 0; i < units; ++i) {
            std::uint32_t cp = unit_at(i);
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (i + 1 >= units) {
                    throw std::range_error("bad conversion");
                }
                const std::uint32_t low = unit_at(i + 1);
                if (low < 0xDC00 || low > 0xDFFF) {
                    throw std::range_error("bad conversion");
                }
                // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + (0x3D << 10)
                // + 0x200 = 0x1F600. The extra step of i skips the low half just used.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                throw std::range_error("bad conversion");
            }
            if (cp < 0x80) {
                out += static_cast<char>(cp);
            } else if (cp < 0x800) {
                out += static_cast<char>(0xC0 | (cp >> 6));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            } else if (cp < 0x10000) {
                out += static_cast<char>(0xE0 | (cp >> 12));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            } else {
                out += static_cast<char>(0xF0 | (cp >> 18));
                out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            }
        }
        return out;
    } catch (const std::range_error& e) {
        SORVIK_LOG_WARNING("Failed to convert UTF-16LE to UTF-8: {}", e.what());
    } catch (...) {
        SORVIK_LOG_WARNING("Unexpected exception during UTF-16LE to UTF-8 conversion");
    }
    return {};
}

std::string utf16le_to_utf8(std::string_view bytes) {
    return utf16le_to_utf8(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::string program_name(const char* argv0) {
    if (argv0 == nullptr) {
        return {};
    }
    const std::string path(argv0, std::strlen(argv0));
    return stem(std::string(file_name_of(path)), true);
}

// The generator is seeded once, on the first call; the language makes that initialisation
// thread-safe, so the lock has to cover the draws alone.
std::string make_uuid() {
    static std::mt19937_64 generator = [] {
        std::random_device device;
        return std::mt19937_64(static_cast<std::mt19937_64::result_type>(device()));
    }();
    // File writes draw temporary names from here on any thread; the
    // generator's state must not be advanced by two of them at once.
    static std::mutex mutex;
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        a = generator();
        b = generator();
    }
    // The random UUID layout: the third group is 4 followed by twelve random bits, and the fourth
    // begins with the bits 10, so its first byte lies between 80 and bf. b >> 16 leaves 48 bits,
    // exactly the twelve digits of the last group.
    return fmt::format("{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:012x}", a & 0xFFFFFFFFu, (a >> 32) & 0xFFFFu,
                       ((a >> 48) & 0x0FFFu) | 0x4000u, ((b >> 8) & 0x3Fu) | 0x80u, b & 0xFFu, b >> 16);
}

// The length of text without a character cut off at its end, for bytes that arrive in blocks. For
// 61 E2 82, lead steps back over 82 and then to E2 at index 1; E2 needs three bytes, 1 + 3 exceeds
// 3, and the result is 1.
std::size_t whole_utf8_size(std::string_view text) {
    const auto continues = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0U) == 0x80U; };
    std::size_t lead = text.size();
    while (lead > 0 && text.size() - lead < 4 && continues(lead - 1)) {
        --lead;
    }
    if (lead == 0 || text.size() - lead >= 4) {
        return text.size();  // no character begins in the last bytes: none is cut
    }
    --lead;  // the byte that begins the last character
    const auto b = static_cast<unsigned char>(text[lead]);
    // Bytes that cannot begin a multi-byte character, such as C0 or F5, count as complete, so
    // malformed text is kept and not held back for bytes that would never come.
    const std::size_t length = b >= 0xF0U && b <= 0xF4U   ? 4
                               : b >= 0xE0U && b <= 0xEFU ? 3
                               : b >= 0xC2U && b <= 0xDFU ? 2
                                                          : 1;
    return lead + length > text.size() ? lead : text.size();
}

// limit counts bytes of text before escaping, so the result can be longer. With limit 4, "abc"
// followed by E2 82 AC stops at 82, backs up to 3 and gives "abc... (3 more bytes)".
std::string clip(std::string_view text, std::size_t limit) {
    std::size_t end = text.size();
    if (end > limit) {
        end = limit;
        // Never cut inside a multi-byte character: back up over continuation bytes.
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0u) == 0x80u) {
            --end;
        }
    }
    // A control character would start a line of its own in the log, or hide
    // what follows it: each is written as an escape. Bytes from 0x80 on stay,
    // so UTF-8 text reads as it was.
    std::string out;
    out.reserve(end + 32);
    for (std::size_t i = 0; i < end; ++i) {
        // Where char is signed, bytes from 0x80 on would be negative; unsigned, they compare above
        // 0x20 and are kept.
        const auto byte = static_cast<unsigned char>(text[i]);
        switch (byte) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20u || byte == 0x7Fu) {
                fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(byte));
            } else {
                out += static_cast<char>(byte);
            }
        }
    }
    if (end < text.size()) {
        fmt::format_to(std::back_inserter(out), "... ({} more bytes)", text.size() - end);
    }
    return out;
}

}  // namespace sorvik::common::string
