// Feeds arbitrary documents, pointers and patches to the JSON helpers and the
// UTF-16 converter: none of them may crash or let an exception out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sorvik/common/json.hpp"
#include "sorvik/common/string.hpp"

namespace sj = sorvik::common::json;

// The same bytes are used twice: whole as UTF-16, then as lines of text. The three lines {"a":1},
// a and {"a":2} give a document, the pointers "a" and "/a", and a patch. Results are ignored,
// since only a crash or an escaping exception counts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    sorvik::common::string::utf16le_to_utf8(data, size);

    // "document\npointer\npatch"
    const auto parts = sorvik::common::string::split(input, "\n", true);
    // With exceptions turned off, a syntax error yields a discarded value instead of a throw.
    // Empty text is such an error too, so an empty input stops at the check below.
    nlohmann::json document = nlohmann::json::parse(parts.empty() ? "" : parts[0], nullptr, false);
    if (document.is_discarded()) {
        return 0;
    }
    const std::string pointer = parts.size() > 1 ? parts[1] : "";
    // A JSON pointer is either empty or starts with a slash, so a line "a" gives one malformed and
    // one well-formed pointer. The single-value calls below get the raw form only.
    const std::vector<std::string> pointers{pointer, "/" + pointer};

    sj::number_or<std::uint32_t>(document, pointer, 0);
    sj::number_or<std::int32_t>(document, pointer, 0);
    sj::number_or<std::uint64_t>(document, pointer, 0);
    sj::number_or<std::int64_t>(document, pointer, 0);
    sj::number_or<double>(document, pointer, 0.0);
    sj::boolean_or(document, pointer, false);
    sj::string_or(document, pointer, "");
    sj::object_or(document, pointer, nlohmann::json::object());
    sj::array_or(document, pointer, nlohmann::json::array());
    sj::string_list_or(document, pointer, {});
    sj::contains_all(document, pointers);
    sj::is_string_list(document, pointers);
    sj::is_matching(document, pointers, pointers, pointers, pointers, pointers, pointers, true, false);

    if (parts.size() > 2) {
        const nlohmann::json patch = nlohmann::json::parse(parts[2], nullptr, false);
        if (!patch.is_discarded()) {
            sj::apply_patch(document, patch);
        }
    }
    // Copied after the patch step, so erasing starts from whatever document that step left.
    nlohmann::json copy = document;
    sj::erase_paths(copy, pointers);
    return 0;
}
