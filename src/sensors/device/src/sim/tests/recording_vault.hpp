/*
 * Keeps each add, update and remove call in one vector, in order of arrival, so a test can check
 * afterwards both the sequence and the JSON that was published. handle_of wraps a shared recorder
 * in a manager handle, while the test keeps its own pointer and reads the calls through it. There
 * is no lock, so calls and reads must not overlap between threads.
 */
#pragma once
// A stand-in for the vault that records what a device source publishes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <sorvik/gateway/vault/handle.hpp>

namespace sorvik::device::sim::testing {

using json = nlohmann::json;

// An aggregate filled by position: a new or moved field means changing all three push_back lists.
// Fields of the other kinds stay an empty string or a null json.
struct vault_call {
    std::string kind;  // "add", "update" or "remove"
    std::string serial;
    std::string interface;
    std::string model;
    json device, product, exhaustive_device, exhaustive_product;  // add
    json patch, exhaustive_patch;                                 // update
};

struct recording_vault {
    std::uint8_t default_unit(std::uint8_t) const { return 255; }
    void add(std::string serial, std::string interface, std::string model, json device, json product,
             json exhaustive_device, json exhaustive_product) {
        calls.push_back(
            {"add", serial, interface, model, device, product, exhaustive_device, exhaustive_product, {}, {}});
    }
    void update(std::string serial, std::string interface, json patch, json exhaustive_patch) {
        calls.push_back({"update", serial, interface, {}, {}, {}, {}, {}, patch, exhaustive_patch});
    }
    void remove(std::string serial, std::string interface) {
        calls.push_back({"remove", serial, interface, {}, {}, {}, {}, {}, {}, {}});
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto& c : calls) {
            out.push_back(c.kind);
        }
        return out;
    }

    std::vector<vault_call> calls;
};

inline vault::handle::manager handle_of(const std::shared_ptr<recording_vault>& target) {
    return vault::handle::manager{target};
}

}  // namespace sorvik::device::sim::testing
