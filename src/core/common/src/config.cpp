/*
 * Finds the folder and names of the configuration files, and logs which saved values differ from
 * those in use. replaced_values compares the saved document with the current one and yields a
 * bounded list plus the full count of differences. report_replaced takes both, writes one warning
 * per listed entry and uses the count to say how many the limit cut off.
 */
#include "sorvik/common/config.hpp"

#include "platform.hpp"
#include "sorvik/common/string.hpp"

namespace sorvik::common::config {

std::filesystem::path folder(bool system_wide) {
    if (auto root = platform::data_root(system_wide)) {
        return *root / "Sorvik";
    }
    SORVIK_LOG_WARNING("{} environment variable not found: using temp directory",
                       platform::data_root_variable(system_wide));
    // A private folder, never the shared temporary folder itself: other users
    // could plant or read files there.
    std::string reason;
    if (auto temp = platform::private_temp_folder(reason)) {
        return *temp;
    }
    SORVIK_LOG_WARNING("no usable temp directory: {}", reason);
    // An empty path tells the caller that no folder was found; file_path then gives a bare file
    // name, relative to the working directory.
    return {};
}

std::filesystem::path backup_path(const std::filesystem::path& file) {
    // Appended to the whole name, so the extension stays: a-config.json becomes a-config.json.bak.
    std::filesystem::path backup = file;
    backup += ".bak";
    return backup;
}

namespace {

// JSON text of a value for a log line: compact and clipped.
std::string quoted(const nlohmann::json& value) {
    if (value.is_string()) {
        // A number too large to read is shown as the file wrote it.
        const std::string& text = value.get_ref<const std::string&>();
        if (text.rfind(json::overflow_marker, 0) == 0) {
            return string::clip(std::string_view(text).substr(json::overflow_marker.size()));
        }
    }
    // The replace handler substitutes invalid UTF-8; the default one would throw, and a bad byte
    // in a value would end the report.
    return string::clip(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Walks the saved side, so members present only in current go unreported. Objects are descended
// member by member; anything else is compared whole, so one changed array element reports the
// entire array.
void collect(const nlohmann::json& saved, const nlohmann::json& current, const std::string& pointer, std::size_t limit,
             std::vector<replaced_value>& out, std::size_t& total) {
    if (saved.is_object() && current.is_object()) {
        for (auto it = saved.begin(); it != saved.end(); ++it) {
            const std::string member = pointer + "/" + json::pointer_token(it.key());
            const auto found = current.find(it.key());
            if (found == current.end()) {
                // Counting goes on past the limit: with limit 2 and five differences, out holds 2
                // entries and total is 5, which the report turns into "3 more".
                if (++total <= limit) {
                    out.push_back({member, quoted(it.value()), std::string(), false});
                }
            } else {
                collect(it.value(), *found, member, limit, out, total);
            }
        }
        return;
    }
    if (saved != current) {
        if (++total <= limit) {
            out.push_back({pointer, quoted(saved), quoted(current), true});
        }
    }
}

}  // namespace

std::vector<replaced_value> replaced_values(const nlohmann::json& saved, const nlohmann::json& current,
                                            std::size_t limit, std::size_t& total) {
    std::vector<replaced_value> out;
    total = 0;
    collect(saved, current, std::string(), limit, out, total);
    return out;
}

void report_replaced(const std::vector<replaced_value>& replaced, std::size_t total,
                     const std::function<std::string(const std::string&)>& reason) {
    for (const replaced_value& r : replaced) {
        // A key name is the file's text too: quoted in part like its value.
        const std::string key = r.pointer.empty() ? std::string("(the whole document)") : string::clip(r.pointer);
        if (!r.known) {
            SORVIK_LOG_WARNING("config key {} = {} is unknown: dropped", key, r.file_value);
            continue;
        }
        // Without a reason function, or when it answers with an empty text, the general wording
        // below is used.
        std::string why = reason ? reason(r.pointer) : std::string();
        if (why.empty()) {
            why = "is not a value of the expected kind";
        }
        SORVIK_LOG_WARNING("config value {} = {} {}: using {}", key, r.file_value, why, r.used_value);
    }
    if (total > replaced.size()) {
        SORVIK_LOG_WARNING("config: {} more values replaced or dropped", total - replaced.size());
    }
}

std::filesystem::path file_path(const std::filesystem::path& folder, const std::string& name) {
    return folder / (name + "-config.json");
}

}  // namespace sorvik::common::config
