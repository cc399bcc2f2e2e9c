/*
 * Turns JSON text and files into documents and back, and checks, reads and edits documents through
 * JSON Pointers such as "/a/b". read_file hands the text of a file to parse_text, which measures
 * the nesting, rewrites numbers no double can hold and only then runs the library's parser. The
 * kind checks share check_kind, and the getters run such a check before they fetch, so a missing
 * or differently typed value yields the caller's fallback. Library exceptions raised on the way
 * end as a false result, a fallback or an unchanged document, often with a log line. No state is
 * kept between calls.
 */
#include "sorvik/common/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "sorvik/common/log.hpp"
#include "sorvik/common/string.hpp"

namespace sorvik::common::json {

using nlohmann::json;

// ---------------------------------------------------------------- files

std::size_t nesting_depth(std::string_view text, std::size_t limit) {
    // The text need not be valid JSON: brackets outside strings are counted, and a closer is not
    // matched against its opener. {"a":[1]} gives 2, and so does an unfinished "[[". Once the
    // limit is passed the scan stops, so the result is then limit + 1 and not the full depth.
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            // The byte after a backslash is skipped whatever it is. So \" does not end the string,
            // and in "\\" the second backslash does not escape the closing quote.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
        case '"': in_string = true; break;
        case '[':
        case '{':
            if (++depth > deepest) {
                deepest = depth;
                if (deepest > limit) {
                    return deepest;
                }
            }
            break;
        case ']':
        case '}':
            // depth is unsigned, so a stray closer at depth 0 must be ignored or the count would
            // wrap to a huge value.
            if (depth > 0) {
                --depth;
            }
            break;
        default: break;
        }
    }
    return deepest;
}

namespace {

// The set says which bytes may belong to a number, not in which order, so 1-2 is taken as one
// token. Whether the token is well formed is left to from_chars and the parser.
bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// True for a number token too large for any double (the library refuses the
// whole document for one such number).
bool overflows(std::string_view token) {
    double value = 0.0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    (void)end;
    // Numbers that fit a double leave here, and so do malformed tokens such as a lone "-", which
    // the parser then judges.
    if (ec != std::errc::result_out_of_range) {
        return false;
    }
    // Out of range either way: tell overflow from underflow by the decimal
    // exponent of the first significant digit.
    const std::size_t e = token.find_first_of("eE");
    // Without an exponent e is npos, and substr then takes the whole token.
    const std::string_view mantissa = token.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = token.substr(e + 1);
        const bool negative = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
            digits.remove_prefix(1);
        }
        for (const char c : digits) {
            // The cap keeps an exponent of many digits from overflowing long long.
            exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
        }
        if (negative) {
            exponent = -exponent;
        }
    }
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first = mantissa.find_first_of("123456789");
    // With no digit from 1 to 9 the value is zero, whatever its exponent.
    if (first == std::string_view::npos) {
        return false;
    }
    // The power of ten of the first non-zero digit. For 123.4 point is 3 and first is 0, which
    // gives 2; for 0.001 point is 1 and first is 4, which gives -3. A leading minus shifts both
    // positions by one and so cancels out.
    const long long position =
        first < point ? static_cast<long long>(point - first) - 1 : -static_cast<long long>(first - point);
    // The range failure is already known, so the sign is enough to name its side: 1e400 gives 400
    // + 0 and is an overflow, 0.001e-400 gives -400 - 3 and is an underflow.
    return exponent + position > 0;
}

// text with every number too large for a double replaced by a string saying
// so, so that one such value costs its key, not the whole document. Empty
// when there is none.
std::string without_overflows(std::string_view text) {
    // Unchanged stretches are copied only when a replacement is made. In [1e999,2] the token spans
    // bytes 1 to 5, so out receives "[", then the quoted marker and token, copied becomes 6, and
    // the rest ",2]" is added at the end.
    std::string out;
    std::size_t copied = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
            continue;
        }
        // Outside strings a JSON number starts with a minus or a digit. Testing for just these
        // keeps the "e" of true or false from starting a token.
        if (c != '-' && (c < '0' || c > '9')) {
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && is_number_char(text[end])) {
            ++end;
        }
        const std::string_view token = text.substr(i, end - i);
        if (overflows(token)) {
            out.append(text.substr(copied, i - copied));
            out.append("\"");
            out.append(overflow_marker);
            out.append(token);
            out.append("\"");
            copied = end;
        }
        // Stops on the last byte of the token, because the loop's own ++i then moves to the byte
        // after it. The token holds at least the byte at i, so this never steps back.
        i = end - 1;
    }
    // A replaced token ends at offset 1 or later, so copied is still 0 only when nothing was
    // replaced. The caller then parses its own text.
    if (copied == 0) {
        return {};
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace

namespace {

// These are the four characters JSON counts as white space. An empty text passes too.
bool only_blanks(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Line and column (from 1) of the byte at offset in text.
std::string place_of(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    const std::size_t last_break = before.rfind('\n');
    const std::size_t column = last_break == std::string_view::npos ? offset + 1 : offset - last_break;
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

bool parse_text(std::string_view text, json& out, const std::string& origin, log_policy policy, read_failure& failure) {
    // Cleared first, so that after a success the caller does not find the reason of an earlier
    // call.
    failure = read_failure{};
    // Must run before the parser, so that a text nested too deeply never becomes a document. A
    // depth of exactly max_depth still passes.
    if (nesting_depth(text, max_depth) > max_depth) {
        if (policy != log_policy::never) {
            SORVIK_LOG_WARNING("json from {} is nested deeper than {} levels: refused", origin, max_depth);
        }
        failure.what = read_failure::kind::too_deep;
        return false;
    }
    const std::string tamed = without_overflows(text);
    const std::string_view parsed_text = tamed.empty() ? text : std::string_view(tamed);
    try {
        json parsed = json::parse(parsed_text, nullptr, true, false);
        // Reached only after the whole text has parsed, so out keeps its former content on every
        // failure.
        out.swap(parsed);
        return true;
    } catch (const json::parse_error& e) {
        if (policy != log_policy::never) {
            // The library's message repeats the last token read, which can be
            // the whole input.
            SORVIK_LOG_WARNING("failed to parse json from {} with error: ({})", origin, string::clip(e.what()));
        }
        // The parser stops past the last byte only when the text ends inside
        // a value; a fault anywhere else stops it on that fault.
        if (only_blanks(parsed_text)) {
            // Has to come before the test for a cut text: the parser runs past the end of a blank
            // text as well, which would then be reported as cut.
            failure.what = read_failure::kind::empty;
        } else if (e.byte > parsed_text.size()) {
            // For "[1," the size is 3 and the parser stops at byte 4, so the text was cut. For
            // "[1,]" it stops at byte 4 of 4, on the bracket, so the text is invalid.
            failure.what = read_failure::kind::cut;
        } else {
            failure.what = read_failure::kind::invalid;
            // The library counts bytes from 1 and place_of takes an offset from 0. The test for 0
            // keeps the unsigned subtraction from wrapping.
            failure.detail = place_of(parsed_text, e.byte > 0 ? e.byte - 1 : 0);
        }
    } catch (const json::exception& e) {
        if (policy != log_policy::never) {
            SORVIK_LOG_WARNING("failed to parse json from {} with error: ({})", origin, string::clip(e.what()));
        }
        failure.what = read_failure::kind::invalid;
    } catch (...) {
        if (policy != log_policy::never) {
            SORVIK_LOG_WARNING("an unexpected exception was thrown");
        }
        failure.what = read_failure::kind::invalid;
    }
    return false;
}

// For callers who need only success or failure; the reason is dropped.
bool parse_text(std::string_view text, json& out, const std::string& origin, log_policy policy) {
    read_failure ignored;
    return parse_text(text, out, origin, policy, ignored);
}

bool read_file(const std::filesystem::path& path, json& out, log_policy policy, read_failure& failure) {
    failure = read_failure{};
    std::string text;
    std::string why;
    if (!fs::read_file(path, text, policy, why)) {
        // Under unless_missing a failed read is logged only if the status query succeeds and finds
        // something at the path. A file that is simply absent stays silent, while one that exists
        // but cannot be read is reported.
        bool log_it = policy == log_policy::always;
        if (policy == log_policy::unless_missing) {
            std::error_code ec;
            const auto status = std::filesystem::status(path, ec);
            log_it = !ec && std::filesystem::exists(status);
        }
        if (log_it) {
            SORVIK_LOG_WARNING("unable to read json file");
        }
        failure.what = read_failure::kind::unreadable;
        // Carries the file layer's own words, where parse_text would put a place in the text.
        failure.detail = why;
        return false;
    }
    return parse_text(text, out, "file(" + string::clip(path.string()) + ")", policy, failure);
}

bool read_file(const std::filesystem::path& path, json& out, log_policy policy) {
    read_failure ignored;
    return read_file(path, out, policy, ignored);
}

bool read_file(const std::string& path, json& out, log_policy policy) {
    return read_file(std::filesystem::path(path), out, policy);
}

// A string literal converts equally well to std::string and to a path, so without this overload
// such a call would be ambiguous. Null becomes the empty path, since a path must not be built from
// a null pointer.
bool read_file(const char* path, json& out, log_policy policy) {
    return read_file(std::filesystem::path(path ? path : ""), out, policy);
}

bool write_file(const std::filesystem::path& path, const json& document, bool quiet, std::string& why) {
    why.clear();
    try {
        // The text is made in full before the file is touched, so a document that cannot be
        // written out leaves the file as it was. The strict handler throws a type_error on invalid
        // UTF-8 instead of replacing or dropping bytes; the output is indented by 4 and keeps
        // non-ASCII characters unescaped.
        const std::string text = document.dump(4, ' ', false, json::error_handler_t::strict);
        const bool written = fs::write_file(path, text, false, quiet, why);
        if (!written && !quiet) {
            SORVIK_LOG_WARNING("unable to write json file");
        }
        return written;
    } catch (const json::type_error& e) {
        why = "a text of the document is not valid UTF-8";
        if (!quiet) {
            SORVIK_LOG_WARNING("failed to write json to file({}) with error: ({})", string::clip(path.string()),
                               e.what());
        }
    } catch (...) {
        why = "an unexpected exception was thrown";
        if (!quiet) {
            SORVIK_LOG_WARNING("an unexpected exception was thrown");
        }
    }
    return false;
}

bool write_file(const std::filesystem::path& path, const json& document, bool quiet) {
    std::string ignored;
    return write_file(path, document, quiet, ignored);
}

bool write_file(const std::string& path, const json& document, bool quiet) {
    return write_file(std::filesystem::path(path), document, quiet);
}

// Takes literals and null in the same way as the read_file overload for const char*.
bool write_file(const char* path, const json& document, bool quiet) {
    return write_file(std::filesystem::path(path ? path : ""), document, quiet);
}

// ---------------------------------------------------------------- checks

namespace {

enum class kind { boolean, string, number, object, array, null };

// The number kind covers signed, unsigned and floating values alike, so a caller who needs a whole
// number must test for that separately.
bool has_kind(const json& v, kind k) {
    switch (k) {
    case kind::boolean: return v.is_boolean();
    case kind::string: return v.is_string();
    case kind::number: return v.is_number();
    case kind::object: return v.is_object();
    case kind::array: return v.is_array();
    case kind::null: return v.is_null();
    }
    return false;
}

// Holds when each pointer leads to a value of kind k; an empty list therefore passes.
// allow_missing excuses only absence: with {"a":null}, a string check passes for "/b" but fails
// for "/a", since a null is a present value of another kind.
bool check_kind(const json& document, const pointer_list& pointers, bool allow_missing, kind k) {
    try {
        for (const auto& p : pointers) {
            // Building the pointer throws a parse_error when p is not empty and lacks its leading
            // slash, or holds a bad "~" escape. Such a pointer fails the check even when missing
            // values are allowed. The empty pointer stands for the whole document.
            if (document.contains(json::json_pointer(p))) {
                if (!has_kind(document.at(json::json_pointer(p)), k)) {
                    return false;
                }
            } else if (!allow_missing) {
                return false;
            }
        }
        return true;
    } catch (const json::parse_error& e) {
        SORVIK_LOG_WARNING("failed to parse json_pointer with error: ({})", e.what());
    } catch (...) {
        SORVIK_LOG_WARNING("an unexpected exception was thrown");
    }
    return false;
}

// An empty array passes, since it holds no element of another kind.
bool all_strings(const json& array) {
    for (const auto& element : array) {
        if (!element.is_string()) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Tests presence alone, so a key whose value is null counts as contained. An empty list gives
// true, a malformed pointer false.
bool contains_all(const json& document, const pointer_list& pointers) {
    try {
        for (const auto& p : pointers) {
            if (!document.contains(json::json_pointer(p))) {
                return false;
            }
        }
        return true;
    } catch (const json::parse_error& e) {
        SORVIK_LOG_WARNING("failed to parse json_pointer with error: ({})", e.what());
    } catch (...) {
        SORVIK_LOG_WARNING("an unexpected exception was thrown");
    }
    return false;
}

bool is_boolean(const json& d, const pointer_list& p, bool allow_missing) {
    return check_kind(d, p, allow_missing, kind::boolean);
}
bool is_string(const json& d, const pointer_list& p, bool allow_missing) {
    return check_kind(d, p, allow_missing, kind::string);
}
bool is_number(const json& d, const pointer_list& p, bool allow_missing) {
    return check_kind(d, p, allow_missing, kind::number);
}
bool is_object(const json& d, const pointer_list& p, bool allow_missing) {
    return check_kind(d, p, allow_missing, kind::object);
}
bool is_array(const json& d, const pointer_list& p, bool allow_missing) {
    return check_kind(d, p, allow_missing, kind::array);
}
// With allow_missing this accepts both an absent key and an explicit null.
bool is_null(const json& d, const pointer_list& p, bool allow_missing) {
    return check_kind(d, p, allow_missing, kind::null);
}

// The array check comes first and refuses missing values, so the at() calls below find each
// pointer and all_strings walks real arrays. ["a",1] fails, [] passes.
bool is_string_list(const json& document, const pointer_list& pointers) {
    if (!is_array(document, pointers, false)) {
        return false;
    }
    try {
        for (const auto& p : pointers) {
            if (!all_strings(document.at(json::json_pointer(p)))) {
                return false;
            }
        }
        return true;
    } catch (const json::parse_error& e) {
        SORVIK_LOG_WARNING("failed to parse json_pointer with error: ({})", e.what());
    } catch (...) {
        SORVIK_LOG_WARNING("an unexpected exception was thrown");
    }
    return false;
}

bool is_matching(const json& document, const pointer_list& booleans, const pointer_list& strings,
                 const pointer_list& numbers, const pointer_list& objects, const pointer_list& arrays,
                 const pointer_list& nulls, bool allow_missing, bool quiet) {
    struct list {
        // A reference to the caller's list, valid for the length of this call, which is as long as
        // the table below lives.
        const pointer_list& pointers;
        kind k;
        const char* name;
    };
    const list lists[] = {{booleans, kind::boolean, "boolean"}, {strings, kind::string, "string"},
                          {numbers, kind::number, "number"},    {objects, kind::object, "object"},
                          {arrays, kind::array, "array"},       {nulls, kind::null, "null"}};
    bool result = true;
    for (const auto& l : lists) {
        for (const auto& p : l.pointers) {
            // One pointer is passed at a time so that the log can name the path that failed. The
            // loop goes on after a failure, so a single call reports all the paths that do not
            // match.
            if (!check_kind(document, {p}, allow_missing, l.k)) {
                result = false;
                if (!quiet) {
                    SORVIK_LOG_WARNING("is_matching: path '{}' failed {} check", p, l.name);
                }
            }
        }
    }
    return result;
}

// ---------------------------------------------------------------- getters

namespace {

// Converts without an out-of-range cast, which C++ leaves undefined: each branch tests the range
// first and returns a fixed value outside it. Fractions are cut toward zero.
template <typename T>
T from_float(double x) {
    constexpr double two_63 = 9223372036854775808.0;   // 2^63
    constexpr double two_64 = 18446744073709551616.0;  // 2^64
    if constexpr (std::is_floating_point_v<T>) {
        if constexpr (sizeof(T) < sizeof(double)) {
            // Values beyond the range of the narrower type become infinities. NaN fails both
            // comparisons and goes through the cast as NaN.
            if (x > static_cast<double>(std::numeric_limits<T>::max())) {
                return std::numeric_limits<T>::infinity();
            }
            if (x < -static_cast<double>(std::numeric_limits<T>::max())) {
                return -std::numeric_limits<T>::infinity();
            }
        }
        return static_cast<T>(x);
    } else if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) {
        if (x >= 0.0 && x < two_64) {
            return static_cast<T>(x);
        }
        // A negative value goes through the signed type and wraps: -1.5 is cut to -1 and becomes
        // 18446744073709551615.
        if (x >= -two_63 && x < 0.0) {
            return static_cast<T>(static_cast<std::int64_t>(x));
        }
        return static_cast<T>(9223372036854775808ull);
    } else if constexpr (std::is_unsigned_v<T>) {
        // Narrow unsigned types go through 64 bits and keep the low ones, so for 8 bits 300.7
        // becomes 300 and then 300 - 256 = 44. NaN and values beyond 64 bits give 0.
        if (x >= -two_63 && x < two_63) {
            return static_cast<T>(static_cast<std::int64_t>(x));
        }
        return 0;
    } else if constexpr (sizeof(T) == 8) {
        // The upper bound is exclusive because 2^63 itself does not fit. The largest 64-bit
        // integer, 2^63 - 1, has no exact double to compare with.
        if (x >= -two_63 && x < two_63) {
            return static_cast<T>(x);
        }
        return std::numeric_limits<T>::min();
    } else {
        // Cut toward zero fits exactly when x lies strictly between min - 1 and max + 1.
        const double low = static_cast<double>(std::numeric_limits<T>::min()) - 1.0;
        // For 8 bits the open range is -129 to 128, so 127.9 gives 127 and -128.9 gives -128,
        // while 128.0 falls outside and gives the minimum, -128.
        const double high = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
        if (x > low && x < high) {
            return static_cast<T>(x);
        }
        return std::numeric_limits<T>::min();
    }
}

// The stored form decides the result, not just the value. Read as an 8-bit signed integer, 300
// keeps its low bits and gives 44, while 300.0 goes through from_float and gives -128.
template <typename T>
T convert_number(const json& v) {
    switch (v.type()) {
    case json::value_t::number_integer:
        // Integer to integer keeps the low bits (well defined since C++20).
        return static_cast<T>(v.get<std::int64_t>());
    case json::value_t::number_unsigned: return static_cast<T>(v.get<std::uint64_t>());
    default: return from_float<T>(v.get<double>());
    }
}

}  // namespace

// A number that does not fit T is still converted and does not lead to the fallback. That is
// returned only when the pointer is malformed, finds nothing or finds something other than a
// number, or when the fetch throws.
template <typename T>
T number_or(const json& document, const std::string& pointer, T fallback) {
    if (!is_number(document, {pointer}, false)) {
        return fallback;
    }
    try {
        return convert_number<T>(document.at(json::json_pointer(pointer)));
    } catch (const json::parse_error& e) {
        SORVIK_LOG_WARNING("failed to parse json_pointer with error: ({})", e.what());
    } catch (...) {
        SORVIK_LOG_WARNING("an unexpected exception was thrown");
    }
    return fallback;
}

// The template's body lives in this source file, so other files can link only against the types
// instantiated here. A further type needs its own line.
template std::uint8_t number_or<std::uint8_t>(const json&, const std::string&, std::uint8_t);
template std::uint16_t number_or<std::uint16_t>(const json&, const std::string&, std::uint16_t);
template std::uint32_t number_or<std::uint32_t>(const json&, const std::string&, std::uint32_t);
// long and long long are separate types even where they have the same size, and which one is
// std::uint64_t depends on the platform, so both are listed. Where long has 4 bytes, from_float
// picks its narrower branch by sizeof.
template unsigned long number_or<unsigned long>(const json&, const std::string&, unsigned long);
template unsigned long long number_or<unsigned long long>(const json&, const std::string&, unsigned long long);
template std::int8_t number_or<std::int8_t>(const json&, const std::string&, std::int8_t);
template std::int16_t number_or<std::int16_t>(const json&, const std::string&, std::int16_t);
template std::int32_t number_or<std::int32_t>(const json&, const std::string&, std::int32_t);
template long number_or<long>(const json&, const std::string&, long);
template long long number_or<long long>(const json&, const std::string&, long long);
template float number_or<float>(const json&, const std::string&, float);
template double number_or<double>(const json&, const std::string&, double);

namespace {
// The shared path of the getters that need no conversion. check must accept the document, a
// pointer list and allow_missing; it is called with false, so take sees only a present value of
// the right kind. R is named by the callers, because the result of take has to be converted to it.
template <typename R, typename Check, typename Take>
R typed_get(const json& document, const std::string& pointer, const R& fallback, Check&& check, Take&& take) {
    if (!check(document, pointer_list{pointer}, false)) {
        return fallback;
    }
    try {
        return take(document.at(json::json_pointer(pointer)));
    } catch (const json::parse_error& e) {
        SORVIK_LOG_WARNING("failed to parse json_pointer with error: ({})", e.what());
    } catch (...) {
        SORVIK_LOG_WARNING("an unexpected exception was thrown");
    }
    return fallback;
}
}  // namespace

// Only a real boolean counts: 1 or "true" gives the fallback.
bool boolean_or(const json& document, const std::string& pointer, bool fallback) {
    return typed_get<bool>(document, pointer, fallback, is_boolean, [](const json& v) { return v.get<bool>(); });
}

std::string string_or(const json& document, const std::string& pointer, const std::string& fallback) {
    return typed_get<std::string>(document, pointer, fallback, is_string,
                                  [](const json& v) { return v.get<std::string>(); });
}

// The object is returned as a copy, so changing it does not change the document.
json object_or(const json& document, const std::string& pointer, const json& fallback) {
    return typed_get<json>(document, pointer, fallback, is_object, [](const json& v) { return v; });
}

json array_or(const json& document, const std::string& pointer, const json& fallback) {
    return typed_get<json>(document, pointer, fallback, is_array, [](const json& v) { return v; });
}

std::vector<std::string> string_list_or(const json& document, const std::string& pointer,
                                        const std::vector<std::string>& fallback) {
    // The result is all or nothing: ["a",1] gives the whole fallback, not a list with just "a". An
    // empty array is a valid list and gives an empty result, not the fallback.
    if (!is_string_list(document, {pointer})) {
        return fallback;
    }
    const json array = array_or(document, pointer, json::array());
    std::vector<std::string> out;
    out.reserve(array.size());
    for (const auto& element : array) {
        if (!element.is_string()) {
            return fallback;
        }
        out.push_back(element.get<std::string>());
    }
    return out;
}

// ---------------------------------------------------------------- changes

json apply_patch(const json& target, const json& patch, bool quiet) {
    if (!patch.is_array()) {
        if (!quiet) {
            SORVIK_LOG_WARNING("patch must be an array");
        }
        return target;
    }
    try {
        // patch() works on a copy and returns it, so an operation that fails halfway leaves no
        // partial change behind. The caller then gets target as it was, and cannot tell this from
        // a patch that changes nothing by the result alone.
        return target.patch(patch);
    } catch (const json::parse_error& e) {
        if (!quiet) {
            SORVIK_LOG_WARNING("failed to apply json patch with parse error: ({})", e.what());
        }
    } catch (const json::out_of_range& e) {
        // Raised, for example, when an operation names a path that does not exist in the target.
        if (!quiet) {
            SORVIK_LOG_WARNING("failed to apply json patch with out of range error: ({})", e.what());
        }
    } catch (...) {
        if (!quiet) {
            SORVIK_LOG_WARNING("an unexpected exception was thrown while applying json patch");
        }
    }
    return target;
}

void erase_paths(json& document, const std::vector<std::string>& paths, bool quiet) {
    // Paths are handled in order, each with its own try, so a failure skips that path and keeps
    // the erasures already made. A path below one erased earlier in the list no longer finds its
    // parent.
    for (const auto& path : paths) {
        try {
            const auto tokens = string::split(path, "/", false);
            if (tokens.empty()) {
                if (!quiet) {
                    SORVIK_LOG_WARNING("invalid json pointer for erase: ({})", path);
                }
                continue;
            }
            const std::string& key = tokens.back();
            // With a single token the key sits in the document itself. Otherwise all tokens but
            // the last lead to the parent: a, b and c give the parent "/a/b" and the key c.
            json* parent = &document;
            if (tokens.size() > 1) {
                const std::vector<std::string> parent_tokens(tokens.begin(), tokens.end() - 1);
                const json::json_pointer parent_pointer("/" + string::join(parent_tokens, "/"));
                // Look up through a const view, so nothing is created on the way.
                const json& view = document;
                if (view.contains(parent_pointer)) {
                    parent = &document.at(parent_pointer);
                } else {
                    // Tell a missing parent (not an object) from a malformed index
                    // (parse error) or a path through a string or number (other error).
                    try {
                        (void)view.at(parent_pointer);
                    } catch (const json::out_of_range& e) {
                        // The library uses 404 for a token it cannot resolve, as when the path
                        // runs on through a string or number. The error thrown here is neither a
                        // parse_error nor a type_error, so it ends in the last handler below.
                        // Other ids, such as that of an absent key, fall through to the null
                        // parent.
                        if (e.id == 404) {
                            throw std::runtime_error(e.what());
                        }
                    }
                    parent = nullptr;
                }
            }
            // Only keys of objects are erased; a path to an array element ends here and the array
            // stays whole.
            if (parent == nullptr || !parent->is_object()) {
                if (!quiet) {
                    SORVIK_LOG_WARNING("target is not an object, cannot erase key: ({})", path);
                }
                continue;
            }
            // Erasing a key the object does not have changes nothing and logs nothing.
            parent->erase(key);
        } catch (const json::parse_error& e) {
            if (!quiet) {
                SORVIK_LOG_WARNING("failed to parse json_pointer with error: ({})", e.what());
            }
        } catch (const json::type_error& e) {
            if (!quiet) {
                SORVIK_LOG_WARNING("failed to erase key with type error: ({})", e.what());
            }
        } catch (...) {
            if (!quiet) {
                SORVIK_LOG_WARNING("an unexpected exception was thrown while erasing path");
            }
        }
    }
}

// Lets a key with special characters be put into a longer pointer: "~" becomes "~0" and "/"
// becomes "~1", so "a/b" gives "a~1b" and is not read as two steps. An empty key gives an empty
// token.
std::string pointer_token(const std::string& key) {
    // The one-token pointer "/<escaped key>" without its leading slash.
    return (nlohmann::json::json_pointer() / key).to_string().substr(1);
}

}  // namespace sorvik::common::json
