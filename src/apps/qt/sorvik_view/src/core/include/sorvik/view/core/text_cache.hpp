#pragma once
// Texts of the vault's documents as QStrings. Serials, channel keys and unit symbols
// come again with every reading: each distinct text is converted once, then shared.

#include <cstddef>
#include <string>
#include <unordered_map>

#include <QString>

namespace sorvik::view::core {

class text_cache {
public:
    // Texts from network peers could be anything: the cache keeps at most
    // max_entries texts of at most max_text_bytes each. A longer text is
    // converted each time and never kept.
    static constexpr std::size_t max_entries = 4096;
    static constexpr std::size_t max_text_bytes = 256;

    QString get(const std::string& text) {
        if (text.size() > max_text_bytes) {
            return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
        }
        const auto it = known.find(text);
        if (it != known.end()) {
            return it->second;
        }
        if (known.size() >= max_entries) {
            known.clear();
        }
        return known.emplace(text, QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))).first->second;
    }

    std::size_t size() const { return known.size(); }
    bool holds(const std::string& text) const { return known.contains(text); }

private:
    std::unordered_map<std::string, QString> known;
};

}  // namespace sorvik::view::core
