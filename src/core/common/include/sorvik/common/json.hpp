#pragma once
// JSON files, typed reads at JSON pointers with fallbacks, kind checks,
// patches and erasure. Nothing here lets an error of the JSON library out.
//
// Only the forward declarations of the JSON library are pulled in; callers
// that build or inspect values include <nlohmann/json.hpp> themselves.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sorvik/common/fs.hpp"

namespace sorvik::common::json {

using value = nlohmann::json;
using pointer_list = std::vector<std::string>;

// Documents nested deeper than this are refused before they are parsed: the
// library copies and prints values recursively, and a hostile file a few
// hundred thousand levels deep would overflow the stack.
inline constexpr std::size_t max_depth = 256;

// The deepest nesting of arrays and objects in text (outside strings); the
// scan stops as soon as it passes limit, so the answer is then limit + 1.
std::size_t nesting_depth(std::string_view text, std::size_t limit = max_depth);

// A number too large for a double (1e400) does not refuse the document: it is
// read as a string made of this marker and the number as written, which no
// reader takes for a number.
inline constexpr std::string_view overflow_marker = "number too large: ";

// Why a text or a file could not be read as one JSON document, for a person.
struct read_failure {
    enum class kind {
        none,
        unreadable,  // the file could not be read whole; detail: why ("Permission denied")
        empty,       // nothing but blanks
        cut,         // ends inside a value, as a write cut short by a full disk or a crash leaves it
        invalid,     // not JSON; detail: where ("line 3, column 5")
        too_deep,    // nested deeper than max_depth
    };
    kind what = kind::none;
    std::string detail;
};

// Parses text (strict JSON, no comments) into out, refusing documents nested
// deeper than max_depth. origin names the source in warnings (a file, "frame"),
// which quote at most string::max_quoted_bytes of the input. out changes only
// on success.
bool parse_text(std::string_view text, nlohmann::json& out, const std::string& origin,
                log_policy policy = log_policy::always);
// The same, saying in failure why the text is no document.
bool parse_text(std::string_view text, nlohmann::json& out, const std::string& origin, log_policy policy,
                read_failure& failure);

// Reads and parses a file with parse_text. out changes only on success.
bool read_file(const std::filesystem::path& path, nlohmann::json& out, log_policy policy = log_policy::always);
bool read_file(const std::string& path, nlohmann::json& out, log_policy policy = log_policy::always);
bool read_file(const char* path, nlohmann::json& out, log_policy policy = log_policy::always);
// The same, saying in failure why the file gave no document.
bool read_file(const std::filesystem::path& path, nlohmann::json& out, log_policy policy, read_failure& failure);

// Writes the document indented by 4 spaces, keys sorted, UTF-8 as is; the old
// file stays intact until the new one is complete.
bool write_file(const std::filesystem::path& path, const nlohmann::json& document, bool quiet = false);
bool write_file(const std::string& path, const nlohmann::json& document, bool quiet = false);
bool write_file(const char* path, const nlohmann::json& document, bool quiet = false);
// The same, saying in why (the system's reason) what stopped it.
bool write_file(const std::filesystem::path& path, const nlohmann::json& document, bool quiet, std::string& why);

// The number at pointer converted to T, else fallback. Out-of-range values
// convert by fixed rules (never by an undefined cast): integers keep their
// low bits; floats are cut toward zero, and a float that does not fit gives
// 0 (32-bit unsigned), the type's minimum (signed) or 2^63 (64-bit unsigned).
template <typename T>
T number_or(const nlohmann::json& document, const std::string& pointer, T fallback);

bool boolean_or(const nlohmann::json& document, const std::string& pointer, bool fallback);
std::string string_or(const nlohmann::json& document, const std::string& pointer, const std::string& fallback);
nlohmann::json object_or(const nlohmann::json& document, const std::string& pointer, const nlohmann::json& fallback);
nlohmann::json array_or(const nlohmann::json& document, const std::string& pointer, const nlohmann::json& fallback);
std::vector<std::string> string_list_or(const nlohmann::json& document, const std::string& pointer,
                                        const std::vector<std::string>& fallback);

// True when every pointer exists.
bool contains_all(const nlohmann::json& document, const pointer_list& pointers);

// True when every pointer designates a value of the kind; a missing pointer
// passes only with allow_missing.
bool is_boolean(const nlohmann::json& document, const pointer_list& pointers, bool allow_missing = false);
bool is_string(const nlohmann::json& document, const pointer_list& pointers, bool allow_missing = false);
bool is_number(const nlohmann::json& document, const pointer_list& pointers, bool allow_missing = false);
bool is_object(const nlohmann::json& document, const pointer_list& pointers, bool allow_missing = false);
bool is_array(const nlohmann::json& document, const pointer_list& pointers, bool allow_missing = false);
bool is_null(const nlohmann::json& document, const pointer_list& pointers, bool allow_missing = false);
// True when every pointer designates an array of strings (an empty one too).
bool is_string_list(const nlohmann::json& document, const pointer_list& pointers);

// Checks every pointer of every list and reports each failure unless quiet.
bool is_matching(const nlohmann::json& document, const pointer_list& booleans, const pointer_list& strings,
                 const pointer_list& numbers, const pointer_list& objects, const pointer_list& arrays,
                 const pointer_list& nulls, bool allow_missing = false, bool quiet = false);

// A patched copy of target (RFC 6902), or an unchanged copy when any step fails.
nlohmann::json apply_patch(const nlohmann::json& target, const nlohmann::json& patch, bool quiet = false);

// key as one JSON pointer reference token ("~" and "/" escaped), so a member
// whose name holds either still gets addressed by a pointer built from it.
std::string pointer_token(const std::string& key);

// Erases the object member named by each path's last token.
void erase_paths(nlohmann::json& document, const std::vector<std::string>& paths, bool quiet = false);

extern template std::uint8_t number_or<std::uint8_t>(const nlohmann::json&, const std::string&, std::uint8_t);
extern template std::uint16_t number_or<std::uint16_t>(const nlohmann::json&, const std::string&, std::uint16_t);
extern template std::uint32_t number_or<std::uint32_t>(const nlohmann::json&, const std::string&, std::uint32_t);
extern template unsigned long number_or<unsigned long>(const nlohmann::json&, const std::string&, unsigned long);
extern template unsigned long long number_or<unsigned long long>(const nlohmann::json&, const std::string&,
                                                                 unsigned long long);
extern template std::int8_t number_or<std::int8_t>(const nlohmann::json&, const std::string&, std::int8_t);
extern template std::int16_t number_or<std::int16_t>(const nlohmann::json&, const std::string&, std::int16_t);
extern template std::int32_t number_or<std::int32_t>(const nlohmann::json&, const std::string&, std::int32_t);
extern template long number_or<long>(const nlohmann::json&, const std::string&, long);
extern template long long number_or<long long>(const nlohmann::json&, const std::string&, long long);
extern template float number_or<float>(const nlohmann::json&, const std::string&, float);
extern template double number_or<double>(const nlohmann::json&, const std::string&, double);

}  // namespace sorvik::common::json
