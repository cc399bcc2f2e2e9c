#pragma once
// Byte-string helpers shared by the whole sensor stack. Texts are treated as
// bytes: nothing here decodes UTF-8, and case mapping touches ASCII only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sorvik::common::string {

bool starts_with(const std::string& text, const std::string& prefix);
bool ends_with(const std::string& text, const std::string& suffix);
bool contains(const std::string& text, const std::string& part);

std::string to_lower(std::string text);

// True for an ASCII letter at position; false outside the text.
bool is_alpha_at(const std::string& text, std::uint32_t position);
// True for a non-empty text of ASCII digits only.
bool is_digits(const std::string& text);

void strip_nuls(std::string& text);
std::string without_nuls(std::string text);

// Drops one trailing occurrence of suffix (when not empty).
std::string remove_suffix(const std::string& text, const std::string& suffix);

std::vector<std::string> split(const std::string& text, const std::string& delimiter, bool keep_empty = false);
std::string join_from(const std::vector<std::string>& texts, const std::string& separator, std::uint32_t first,
                      bool trailing = false);
std::string join(const std::vector<std::string>& texts, const std::string& separator, bool trailing = false);

// The path without its extension; with keep_folder false also without folders.
std::string stem(const std::string& path, bool keep_folder);

// UTF-16LE bytes to UTF-8; an empty text (and a log record) on bad input.
std::string utf16le_to_utf8(const std::uint8_t* data, std::size_t size);
std::string utf16le_to_utf8(std::string_view bytes);

// The executable's name without folders and extension.
std::string program_name(const char* argv0);

// How much of a document or an input one log line quotes.
inline constexpr std::size_t max_quoted_bytes = 4096;

// Text as a log line quotes it: at most its first limit bytes (cut on a UTF-8
// character boundary, then followed by "... (N more bytes)"), with every
// control character escaped ("\n", "\r", "\t", else "\xNN"), so that the quote
// stays on its line. Other bytes, UTF-8 included, are kept as they are.
std::string clip(std::string_view text, std::size_t limit = max_quoted_bytes);

// The length of text up to the end of its last whole UTF-8 character: a
// character that the end of text cuts (the text is a prefix cut by a bound on
// bytes) is left out. Only the bytes of text are looked at, never what may
// have followed them.
std::size_t whole_utf8_size(std::string_view text);

// A random version-4 UUID in lower-case hexadecimal (36 characters). Safe to
// call from several threads at once.
std::string make_uuid();

}  // namespace sorvik::common::string
