#pragma once
// Interface texts of the vault and the MQTT message builders.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace sorvik::gateway::mqtt::utils {

// Interface text of USB and simulated devices.
inline constexpr const char* usb_interface = "usbvarek";

// "vareknet" for an empty hub serial, else "vareknet:" + serial.
std::string vareknet_interface(const std::string& hub_serial);
// "vareknet" exactly, or "vareknet:" followed by at least one character.
bool is_vareknet_interface(const std::string& text);
// "ostrel" for an empty host (port ignored), else "ostrel:host:port".
std::string ostrel_interface(const std::string& host, std::uint16_t port);
// "ostrel" exactly, or anything beginning with "ostrel:".
bool is_ostrel_interface(const std::string& text);
// Only the exact text "usbvarek".
bool is_usb_interface(const std::string& text);

// Builders: on success replace topic and payload; when the device is rejected leave both.
void device_connected_message(std::string& topic, std::string& payload, const nlohmann::json& device);
void device_disconnected_message(std::string& topic, std::string& payload, const nlohmann::json& device);
void values_message(std::string& topic, std::string& payload, const nlohmann::json& device);
void units_message(std::string& topic, std::string& payload, const nlohmann::json& device);

}  // namespace sorvik::gateway::mqtt::utils
