#pragma once
// Configuration files with defaults in the data folder.
//
// A loadable configuration T offers:
//   nlohmann::json to_json() const;        all current values (the defaults before loading)
//   (any) from_json(const nlohmann::json&); takes known, well-typed values; marks loaded
//   void skip();                           marks loaded with the current values

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "sorvik/common/file_lock.hpp"
#include "sorvik/common/fs.hpp"
#include "sorvik/common/json.hpp"
#include "sorvik/common/log.hpp"
#include "sorvik/common/string.hpp"

namespace sorvik::common::config {

// The data folder: the system-wide or per-user root joined with "Sorvik".
// Without a root, a private folder under the temporary folder (owner-only);
// an empty path when even that cannot be had. The folder is not created.
std::filesystem::path folder(bool system_wide);

// folder joined with name followed by "-config.json".
std::filesystem::path file_path(const std::filesystem::path& folder, const std::string& name);

// What loading kept of a value of the file: the pointer, the value as the
// file had it and as the program uses it (both as JSON text), and whether the
// program knows the key at all.
struct replaced_value {
    std::string pointer;
    std::string file_value;
    std::string used_value;
    bool known = true;
};

// The values of saved that current does not hold as written: members current
// lacks (unknown keys) and values it holds differently. Members of current
// that saved lacks (keys the file had not yet) are not listed. Lists at most
// limit entries; total counts them all.
std::vector<replaced_value> replaced_values(const nlohmann::json& saved, const nlohmann::json& current,
                                            std::size_t limit, std::size_t& total);

// Where the user's own bytes are kept before the program rewrites a file it
// had to change: the file name followed by ".bak", beside it.
std::filesystem::path backup_path(const std::filesystem::path& file);

// Logs one warning per replaced value (at most a fixed number, then a count
// of the rest); reason gives the record's own explanation for a pointer, or
// an empty text.
void report_replaced(const std::vector<replaced_value>& replaced, std::size_t total,
                     const std::function<std::string(const std::string&)>& reason);

// The document as one log line quotes it (compact, at most 4 KiB); made only when info
// records are written, since printing a large document costs far more than
// the rest of a load.
inline std::string quoted_document(const std::function<nlohmann::json()>& document) {
    return log::detail::enabled(log::info)
               ? string::clip(document().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
               : std::string();
}

// What a load found that a person should be told besides the log: a file
// that could not be read (this run then uses the defaults, and the file is
// left as it is), or a write the load needed that did not reach the folder.
struct load_report {
    std::filesystem::path file;
    json::read_failure unreadable;  // what is none when the file was read
    // A copy of the user's bytes that an earlier rewrite kept (backup_path), when one lies beside the file.
    std::filesystem::path earlier_copy;

    enum class write_step {
        none,
        create,  // the file with the defaults (or its folder) could not be made
        copy,    // the copy of the user's bytes could not be kept, so the file was not brought up to date
        update,  // the file could not be brought up to date
    };
    write_step unwritten = write_step::none;
    std::string unwritten_reason;  // the system's reason

    bool any() const { return unreadable.what != json::read_failure::kind::none || unwritten != write_step::none; }
};

// Settles config on its defaults and logs why. Always true.
template <typename T>
bool use_defaults(T& config, const std::string& reason) {
    SORVIK_LOG_WARNING("{}: using default values", reason);
    config.skip();
    SORVIK_LOG_INFO("loaded config json: {}", quoted_document([&config] { return config.to_json(); }));
    SORVIK_LOG_INFO("---------------------");
    return true;
}

// Loads config from its file in folder, creating the file with the defaults
// when missing (if asked) and rewriting it when the program uses other values
// than the file holds. When that rewrite changes or drops a value the user
// wrote (not only adds a missing key), each such value gets a warning and the
// user's bytes are first kept in backup_path(file); without a backup the file
// is left alone. A file that cannot be read or parsed, or is nested deeper
// than json::max_depth, is left alone. Every failure ends on the defaults.
// Always true.
//
// report, when given, says what a person should be told of it.
//
// T may offer std::string replaced_reason(const std::string& pointer) const,
// which explains why a value of the file was not taken as written.
template <typename T>
bool load(const std::filesystem::path& folder, const std::string& name, bool create_if_missing, T& config,
          load_report* report = nullptr) {
    load_report ignored;
    load_report& said = report != nullptr ? *report : ignored;
    said = load_report{};
    said.file = file_path(folder, name);
    SORVIK_LOG_INFO("---------------------");
    SORVIK_LOG_INFO("default config: {}", quoted_document([&config] { return config.to_json(); }));

    std::error_code ec;
    if (!std::filesystem::exists(folder, ec) || ec) {
        ec.clear();
        std::filesystem::create_directories(folder, ec);
        if (ec || folder.empty()) {
            said.unwritten = load_report::write_step::create;
            said.unwritten_reason = ec ? ec.message() : std::string("there is no data folder");
            return use_defaults(config, "failed to create folder(" + folder.string() + ")");
        }
    }

    const std::filesystem::path file = said.file;
    // Another copy of the program starting at the same moment reads, checks
    // and rewrites the same file: one at a time.
    const file_lock::folder_guard one_at_a_time(folder, file_lock::folder_wait);
    ec.clear();
    if (!std::filesystem::exists(file, ec) || ec) {
        if (!create_if_missing) {
            return use_defaults(config, "config file(" + file.string() + ") not found");
        }
        SORVIK_LOG_INFO("config file not found: creating config file({}) with default values", file.string());
        if (!json::write_file(file, config.to_json(), false, said.unwritten_reason)) {
            said.unwritten = load_report::write_step::create;
            return use_defaults(config, "unable to create default config file(" + file.string() + ")");
        }
    }

    // A file that cannot be read whole (one cut short by a full disk or a
    // crash among them) is never rewritten: the defaults serve this run.
    std::string text;
    nlohmann::json saved;
    std::string why;
    if (!fs::read_file(file, text, log_policy::always, why)) {
        said.unreadable = json::read_failure{json::read_failure::kind::unreadable, why};
    } else {
        (void)json::parse_text(text, saved, "file(" + file.string() + ")", log_policy::always, said.unreadable);
    }
    if (said.unreadable.what != json::read_failure::kind::none) {
        ec.clear();
        if (std::filesystem::exists(backup_path(file), ec) && !ec) {
            said.earlier_copy = backup_path(file);
        }
        return use_defaults(config, "unable to read config file(" + file.string() + ")");
    }

    config.from_json(saved);

    const nlohmann::json current = config.to_json();
    if (current != saved) {
        std::size_t total = 0;
        const std::vector<replaced_value> replaced = replaced_values(saved, current, 100, total);
        bool may_write = true;
        if (total > 0) {
            report_replaced(replaced, total, [&config](const std::string& pointer) -> std::string {
                if constexpr (requires { config.replaced_reason(pointer); }) {
                    return config.replaced_reason(pointer);
                } else {
                    return {};
                }
            });
            const std::filesystem::path backup = backup_path(file);
            may_write = fs::write_file(backup, text, false, false, said.unwritten_reason);
            if (!may_write) {
                said.unwritten = load_report::write_step::copy;
            }
            if (may_write) {
                SORVIK_LOG_WARNING("config file({}) changed: the file as it was is kept in {}", file.string(),
                                   backup.string());
            } else {
                SORVIK_LOG_ERROR("unable to keep a copy of config file({}) in {}: the file is left as it is",
                                 file.string(), backup.string());
            }
        }
        if (may_write) {
            SORVIK_LOG_INFO("active config has more values than the one saved: updating to the latest");
            if (!json::write_file(file, current, false, said.unwritten_reason)) {
                said.unwritten = load_report::write_step::update;
            }
        }
    }

    SORVIK_LOG_INFO("=====================");
    SORVIK_LOG_INFO("loaded config file: {}", file.string());
    SORVIK_LOG_INFO("loaded config json: {}", quoted_document([&current] { return current; }));
    SORVIK_LOG_INFO("---------------------");
    return true;
}

}  // namespace sorvik::common::config
