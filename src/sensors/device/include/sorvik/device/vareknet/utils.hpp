#pragma once
// Helpers of the Vareknet manager and device client: address ranking, the
// reconnection backoff, text clean-up for JSON and the clients file.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sorvik::device::vareknet::utils {

// Address ranking of the several addresses one hub can be reached at.

// True when the text parses as an IP address (IPv4 169.254.0.0/16, IPv6 fe80::/10).
bool is_link_local(const std::string& address);
// Both ends of a link are link-local addresses.
bool is_direct_link(const std::string& peer, const std::string& local);
// The local address the system would use to reach host, empty on any failure.
// Connecting a UDP socket sends nothing.
std::string local_address_for(const std::string& host, std::uint16_t port);
// host is link-local and so is the local address that would reach it.
bool would_be_direct(const std::string& host, std::uint16_t port);
// 0 link-local and direct, 1 other IP address, 2 link-local not direct, 3 not an IP address.
int address_tier(const std::string& address, bool direct);
// a ranks before b: lower tier first; then IPv4 before IPv6, numeric order,
// scope id; host names by byte-wise text order. Equal addresses give false.
bool is_preferred(const std::string& a, bool a_direct, const std::string& b, bool b_direct);

// Delay before restart number n + 1 of a stopped device client: the smaller of
// interval * factor^n and max, computed without overflow.
std::chrono::milliseconds backoff_delay(std::uint64_t n, std::chrono::milliseconds interval, std::uint32_t factor,
                                        std::chrono::milliseconds max);

// The text with every invalid UTF-8 sequence replaced by U+FFFD, so that a
// JSON document holding it can be dumped.
std::string valid_utf8(std::string_view text);

// Clients file.

inline constexpr std::string_view default_clients_file_name = "sorvik-vareknet-clients-config.json";

// A path as UTF-8 text for log lines, quoted as they quote values (at most
// string::max_quoted_bytes of it).
std::string path_text(const std::filesystem::path& path);

// The clients file in the data folder (per-user unless system_wide), the folder
// created when `create` is set; empty when that fails.
std::filesystem::path clients_file_path(const std::string& file_name, bool system_wide, bool create);

// One entry of the clients file.
struct persisted_client {
    std::string key;  // member name as written in the file
    std::string host;
    std::uint16_t port{0};
};

// Addresses dialled from one clients file at start: every start dials each,
// so a file that grew without end is not allowed to open sockets without end.
inline constexpr std::size_t max_persisted_clients = 256;
// The longest host text an entry may hold (a DNS name).
inline constexpr std::size_t max_host_bytes = 253;

// The entries of "/vareknet/clients" in key order; false (and nothing) when the
// document has no such object. Only the first max_persisted_clients members
// are looked at. Entries without a string host, with a host or key longer
// than a host name allows, or with a port that is not an integer from 1 to
// 65535 are skipped with a warning.
bool persisted_clients(const nlohmann::json& document, std::vector<persisted_client>& out);

// True when a save can merge into the document: it is null or an object whose
// "vareknet" and "vareknet/clients" members are objects or absent.
bool is_mergeable_clients_document(const nlohmann::json& document);

// Adds "/vareknet/clients/<key>" {host, port} unless a member of that name
// exists; keeps every other member; creates the objects on the way. The
// document must be mergeable. True when the document changed.
bool add_persisted_client(nlohmann::json& document, const std::string& key, const std::string& host,
                          std::uint16_t port);

}  // namespace sorvik::device::vareknet::utils
