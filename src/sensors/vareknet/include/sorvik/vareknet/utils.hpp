#pragma once
// Serial field helpers: the 7-byte NUL-padded form in which serials travel.

#include <sorvik/vareknet/protocol.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace sorvik::vareknet::utils {

// The first 7 bytes of the serial, padded with NUL bytes; an empty serial logs
// an error and gives seven NUL bytes.
serial_field serial_to_field(const std::string& serial);

// The field's bytes with every NUL byte removed; an empty result logs an error.
std::string serial_from_field(const serial_field& field);

// The most bytes of a peer's text that a log line quotes: a serial or a name
// needs far fewer, and a document may carry one of any length.
inline constexpr std::size_t max_printable_bytes = 80;

// Log-safe rendering of raw bytes from a peer: printable ASCII is kept, every
// other byte becomes \xNN, so a hostile name cannot forge log lines. A text
// longer than max_printable_bytes is cut, and ends with an ellipsis.
std::string printable(std::string_view raw);

}  // namespace sorvik::vareknet::utils
