#pragma once
// Configuration files with defaults in the data folder.
//
// A loadable configuration T offers:
//   nlohmann::json to_json() const;        all current values (the defaults before loading)
//   (any) from_json(const nlohmann::json&); takes known, well-typed values; marks loaded
//   void skip();                           marks loaded with the current values

#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "sorvik/common/json.hpp"
#include "sorvik/common/log.hpp"

namespace sorvik::common::config {

// The data folder: the system-wide or per-user root joined with "Sorvik".
// Without a root, a private folder under the temporary folder (owner-only);
// an empty path when even that cannot be had. The folder is not created.
std::filesystem::path folder(bool system_wide);

// folder joined with name followed by "-config.json".
std::filesystem::path file_path(const std::filesystem::path& folder, const std::string& name);

// Settles config on its defaults and logs why. Always true.
template <typename T>
bool use_defaults(T& config, const std::string& reason) {
    SORVIK_LOG_WARNING("{}: using default values", reason);
    config.skip();
    SORVIK_LOG_INFO("loaded config json: {}", config.to_json().dump(4));
    SORVIK_LOG_INFO("---------------------");
    return true;
}

// Loads config from its file in folder, creating the file with the defaults
// when missing (if asked) and rewriting it when the program knows other values
// than the file holds. Every failure ends on the defaults. Always true.
template <typename T>
bool load(const std::filesystem::path& folder, const std::string& name, bool create_if_missing, T& config) {
    SORVIK_LOG_INFO("---------------------");
    SORVIK_LOG_INFO("default config: {}", config.to_json().dump(4));

    std::error_code ec;
    if (!std::filesystem::exists(folder, ec) || ec) {
        ec.clear();
        std::filesystem::create_directories(folder, ec);
        if (ec || folder.empty()) {
            return use_defaults(config, "failed to create folder(" + folder.string() + ")");
        }
    }

    const std::filesystem::path file = file_path(folder, name);
    ec.clear();
    if (!std::filesystem::exists(file, ec) || ec) {
        if (!create_if_missing) {
            return use_defaults(config, "config file(" + file.string() + ") not found");
        }
        SORVIK_LOG_INFO("config file not found: creating config file({}) with default values", file.string());
        if (!json::write_file(file, config.to_json(), false)) {
            return use_defaults(config, "unable to create default config file(" + file.string() + ")");
        }
    }

    nlohmann::json saved;
    if (!json::read_file(file, saved, log_policy::always)) {
        return use_defaults(config, "unable to read config file(" + file.string() + ")");
    }

    config.from_json(saved);

    const nlohmann::json current = config.to_json();
    if (current != saved) {
        SORVIK_LOG_INFO("active config has more values than the one saved: updating to the latest");
        json::write_file(file, current, false);
    }

    SORVIK_LOG_INFO("=====================");
    SORVIK_LOG_INFO("loaded config file: {}", file.string());
    SORVIK_LOG_INFO("loaded config json: {}", current.dump(4));
    SORVIK_LOG_INFO("---------------------");
    return true;
}

}  // namespace sorvik::common::config
