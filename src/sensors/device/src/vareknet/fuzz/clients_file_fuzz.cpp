// The Vareknet clients file is the user's: any bytes may be in it. Parses them
// as the manager does, reads the entries, and merges a new entry in as a save
// would. Nothing may crash or let an exception out, and what is read must be
// what a connection can use.

#include <sorvik/device/vareknet/utils.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {
void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace utils = sorvik::device::vareknet::utils;
    // Strict JSON, no comments, no exceptions: as the file reader parses.
    nlohmann::json document = nlohmann::json::parse(data, data + size, nullptr, false, false);
    if (document.is_discarded()) {
        return 0;
    }
    std::vector<utils::persisted_client> entries;
    if (utils::persisted_clients(document, entries)) {
        // The loader's own look at the member it just found.
        (void)document["vareknet"]["clients"].empty();
        for (const auto& entry : entries) {
            require(entry.port >= 1);
            require(document["vareknet"]["clients"].contains(entry.key));
            (void)utils::is_link_local(entry.host);
        }
    } else {
        require(entries.empty());
    }
    const bool mergeable = utils::is_mergeable_clients_document(document);
    const bool added = utils::add_persisted_client(document, "127.0.0.1:10395", "127.0.0.1", 10395);
    require(!added || mergeable);
    if (added) {
        // What a save wrote, the next start reads back.
        std::vector<utils::persisted_client> again;
        require(utils::persisted_clients(document, again));
        bool found = false;
        for (const auto& entry : again) {
            found = found || (entry.key == "127.0.0.1:10395" && entry.port == 10395 && entry.host == "127.0.0.1");
        }
        require(found);
        (void)document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return 0;
}
