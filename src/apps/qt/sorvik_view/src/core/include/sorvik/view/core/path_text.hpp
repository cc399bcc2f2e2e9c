#pragma once
// A file system path as the window shows it: its own characters, whatever the
// system's code page (a user name with accents stays readable).

#include <filesystem>
#include <string>

#include <QString>

namespace sorvik::view::core {

inline QString path_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return QString::fromUtf8(reinterpret_cast<const char*>(text.data()), static_cast<qsizetype>(text.size()));
}

}  // namespace sorvik::view::core
