#pragma once
// What a device client keeps between its value patches: the pair last handed
// to the vault, whose operations the next reading refreshes in place (the
// same paths in the same order, so only values change), and the path prefix of
// every channel key. Shared by the client's sources only.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <sorvik/device/usb/client.hpp>
#include <sorvik/protocol/definitions.hpp>

namespace sorvik::device::usb {

// The inputs of the user-calibration document last written for a channel.
struct client::calibration_record {
    bool written = false;
    sorvik::protocol::point_array points{};
    std::uint8_t from = 0;
    std::uint8_t to = 0;
};

struct client::update_state {
    nlohmann::json patch = nlohmann::json::array();
    nlohmann::json exhaustive_patch = nlohmann::json::array();
    std::vector<calibration_record> calibrations;
    // Per position (channels, then virtual channels): the key and
    // "/channels/<escaped key>/" made from it.
    std::vector<std::pair<std::string, std::string>> prefixes;
};

}  // namespace sorvik::device::usb
