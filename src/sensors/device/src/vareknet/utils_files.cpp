// Clients file: where it lives, what a valid entry is, how a save merges.
#include <sorvik/device/vareknet/utils.hpp>

#include <system_error>

#include <nlohmann/json.hpp>

#include <sorvik/common/config.hpp>
#include <sorvik/common/log.hpp>
#include <sorvik/common/string.hpp>

namespace sorvik::device::vareknet::utils {

// u8string yields UTF-8 whatever the platform's narrow encoding; text is named so that it outlives
// the view taken over it.
std::string path_text(const std::filesystem::path& path) {
    const auto text = path.u8string();
    // The file name comes from the configuration: quoted as log lines quote values.
    return common::string::clip(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

// Returns an empty path when there is no data folder or it cannot be created, so callers must test
// for that before opening. With create false the folder is not checked for existence.
std::filesystem::path clients_file_path(const std::string& file_name, bool system_wide, bool create) {
    const std::filesystem::path folder = common::config::folder(system_wide);
    // No data folder at all: no file, rather than one relative to the working folder.
    if (folder.empty()) {
        SORVIK_LOG_WARNING("no data folder for the vareknet clients file({})", common::string::clip(file_name));
        return {};
    }
    if (create) {
        std::error_code error;
        const bool present = std::filesystem::exists(folder, error);
        // A failed existence check is treated like a missing folder: creation is tried, and its
        // own error decides.
        if (!present || error) {
            std::error_code create_error;
            std::filesystem::create_directories(folder, create_error);
            if (create_error) {
                SORVIK_LOG_WARNING("failed to create path({}): {}", path_text(folder), create_error.message());
                return {};
            }
        }
    }
    const std::filesystem::path file = folder / file_name;
    SORVIK_LOG_INFO("using vareknet clients file({})", path_text(file));
    return file;
}

// False means the document has no usable clients object. True means it has one, even if every
// entry in it was skipped. Either way out is emptied first and holds nothing from an earlier call.
bool persisted_clients(const nlohmann::json& document, std::vector<persisted_client>& out) {
    out.clear();
    if (!document.is_object()) {
        return false;
    }
    const auto vareknet = document.find("vareknet");
    if (vareknet == document.end() || !vareknet->is_object()) {
        return false;
    }
    const auto clients = vareknet->find("clients");
    if (clients == vareknet->end() || !clients->is_object()) {
        return false;
    }
    std::size_t walked = 0;
    // Members come in key order, not file order, because nlohmann::json keeps its objects sorted.
    for (const auto& [name, entry] : clients->items()) {
        // Only the first members are looked at: the file may hold any number.
        if (++walked > max_persisted_clients) {
            break;
        }
        // The clipped key is for log lines only; the entry stored below keeps the full name.
        const std::string key = common::string::clip(name);
        const auto host = entry.is_object() ? entry.find("host") : entry.end();
        // An entry that is not an object is handled like one without a host. The type is tested
        // first, so host is not dereferenced in that case.
        if (!entry.is_object() || host == entry.end() || !host->is_string()) {
            SORVIK_LOG_WARNING("vareknet manager: persisted client key({}) has invalid or missing host, skipping", key);
            continue;
        }
        // No host name is longer (a name of 253 bytes; an address is shorter).
        if (host->get_ref<const std::string&>().size() > max_host_bytes || name.size() > max_host_bytes + 6) {
            SORVIK_LOG_WARNING(
                "vareknet manager: persisted client key({}) has a host or key longer than {} bytes, "
                "skipping",
                key, max_host_bytes);
            continue;
        }
        const auto port = entry.find("port");
        // is_number also lets floating-point values through; they match neither integer form in
        // the range test, so a port of 80.0 is skipped there.
        if (port == entry.end() || !port->is_number()) {
            SORVIK_LOG_WARNING("vareknet manager: persisted client key({}) has invalid or missing port, skipping", key);
            continue;
        }
        // A port the file cannot mean: never truncated to 16 bits.
        const bool in_range =
            (port->is_number_unsigned() && port->get<std::uint64_t>() >= 1 && port->get<std::uint64_t>() <= 65535) ||
            (port->is_number_integer() && !port->is_number_unsigned() && port->get<std::int64_t>() >= 1 &&
             port->get<std::int64_t>() <= 65535);
        // Signed and unsigned values are tested apart because a large unsigned one read as int64
        // could turn negative. Without the check 70000 would be stored as 4464, which is 70000 -
        // 65536.
        if (!in_range) {
            SORVIK_LOG_WARNING("vareknet manager: persisted client key({}) has port({}) outside 1 to 65535, skipping",
                               key, port->dump());
            continue;
        }
        // The narrowing loses nothing, as the value is known to lie between 1 and 65535.
        out.push_back({name, host->get<std::string>(), static_cast<std::uint16_t>(port->get<std::int64_t>())});
    }
    return true;
}

// Missing levels are acceptable because add_persisted_client can create them. A level of another
// type is refused, so that a save does not overwrite something it does not understand; that
// includes "vareknet" present but null.
bool is_mergeable_clients_document(const nlohmann::json& document) {
    if (document.is_null()) {
        return true;
    }
    if (!document.is_object()) {
        return false;
    }
    const auto vareknet = document.find("vareknet");
    if (vareknet == document.end()) {
        return true;
    }
    if (!vareknet->is_object()) {
        return false;
    }
    const auto clients = vareknet->find("clients");
    return clients == vareknet->end() || clients->is_object();
}

// Returns true only when the entry was added. False covers both a refused document and a key
// already present, and in both cases the document is unchanged: an existing entry wins over the
// new one.
bool add_persisted_client(nlohmann::json& document, const std::string& key, const std::string& host,
                          std::uint16_t port) {
    if (!is_mergeable_clients_document(document)) {
        return false;
    }
    // operator[] creates missing levels and turns a null document into an object, but throws on
    // other types, hence the check before it.
    auto& clients = document["vareknet"]["clients"];
    if (clients.is_null()) {
        clients = nlohmann::json::object();
    }
    if (clients.contains(key)) {
        return false;
    }
    // Stored as an unsigned number, one of the integer forms persisted_clients accepts when
    // reading back.
    clients[key] = {{"host", host}, {"port", static_cast<std::uint64_t>(port)}};
    return true;
}

}  // namespace sorvik::device::vareknet::utils
