#include "sorvik/common/config.hpp"

#include "platform.hpp"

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
    return {};
}

std::filesystem::path file_path(const std::filesystem::path& folder, const std::string& name) {
    return folder / (name + "-config.json");
}

}  // namespace sorvik::common::config
