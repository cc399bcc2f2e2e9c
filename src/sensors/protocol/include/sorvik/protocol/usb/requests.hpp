#pragma once
// Vendor requests of the USB sensors. Every request is a device-to-host vendor
// control transfer whose arguments travel in wValue and wIndex; the sensor
// answers with a reply frame: the echoed request code, a payload and an XOR
// check byte.
//
// Each function returns true when its first transfer was submitted and then
// calls its completion exactly once, from inside an event pass of the context,
// however many transfers it takes. When it returns false nothing is in flight
// and the completion is never called.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <sorvik/protocol/definitions.hpp>

namespace sorvik::protocol::usb {
class context;
class device_handle;
}  // namespace sorvik::protocol::usb

namespace sorvik::protocol::usb::request {

// Request codes.
namespace code {
inline constexpr std::uint8_t chip_id = 0x01;
inline constexpr std::uint8_t number_channels = 0x02;
inline constexpr std::uint8_t raw = 0x10;
inline constexpr std::uint8_t calibration = 0x11;
inline constexpr std::uint8_t user_calibration = 0x20;
inline constexpr std::uint8_t legacy_user_calibration_write = 0x21;
inline constexpr std::uint8_t user_calibration_write = 0x23;
inline constexpr std::uint8_t zam120_frc = 0x30;
inline constexpr std::uint8_t zam120_set_asc = 0x31;
inline constexpr std::uint8_t zam120_get_asc = 0x32;
inline constexpr std::uint8_t zam220_kz = 0xFA;
inline constexpr std::uint8_t protocol_vcp = 0xFB;
inline constexpr std::uint8_t reset = 0xFD;
inline constexpr std::uint8_t zam220_kz_guard = 0xFE;
}  // namespace code

// bmRequestType of every request: device to host, vendor, device recipient.
inline constexpr std::uint8_t vendor_in = 0xC0;

// Largest kz value that a 16-bit mantissa and a multiplier up to 10000 carry.
inline constexpr int max_zam220_kz = 655'359'999;

using number_channels_completion = std::function<void(bool ok, std::uint8_t count)>;
using chip_id_completion = std::function<void(bool ok, std::uint8_t channel, std::uint16_t chip_id)>;
using data_completion = std::function<void(bool ok, std::uint8_t channel, const std::vector<std::uint8_t>& data)>;
using user_calibration_completion =
    std::function<void(bool ok, bool supported, std::uint8_t channel, const sorvik::protocol::point_array& points)>;
using asc_completion = std::function<void(bool ok, bool enabled)>;
using ppm_completion = std::function<void(bool ok, int ppm)>;
using ok_completion = std::function<void(bool ok)>;

using context_ptr = std::shared_ptr<sorvik::protocol::usb::context>;
using handle_ptr = std::shared_ptr<sorvik::protocol::usb::device_handle>;

// The reply check: at least 2 bytes, byte 0 echoes request_code, and the last
// byte is the XOR of all the others.
bool check_reply(std::uint8_t request_code, const std::vector<std::uint8_t>& bytes);

// Single-transfer reads (channel in wValue).
bool number_channels(const context_ptr& ctx, const handle_ptr& handle, std::chrono::milliseconds timeout,
                     number_channels_completion completion);
bool chip_id(const context_ptr& ctx, const handle_ptr& handle, std::chrono::milliseconds timeout, std::uint8_t channel,
             chip_id_completion completion);
bool calibration(const context_ptr& ctx, const handle_ptr& handle, std::chrono::milliseconds timeout,
                 std::uint8_t channel, data_completion completion);
// A channel without user calibration (stalled request, or a reply without
// exactly three points) completes with ok true and supported false.
bool user_calibration(const context_ptr& ctx, const handle_ptr& handle, std::chrono::milliseconds timeout,
                      std::uint8_t channel, user_calibration_completion completion);
bool raw(const context_ptr& ctx, const handle_ptr& handle, std::chrono::milliseconds timeout, std::uint8_t channel,
         data_completion completion);

// CO2 sensor settings.
bool get_zam120_asc(const context_ptr& ctx, const handle_ptr& handle, std::chrono::milliseconds timeout,
                    asc_completion completion);
bool set_zam120_asc(const context_ptr& ctx, const handle_ptr& handle, std::chrono::milliseconds timeout, bool enabled,
                    asc_completion completion);
// Sends the low 16 bits of ppm.
bool set_zam120_frc(const context_ptr& ctx, const handle_ptr& handle, std::chrono::milliseconds timeout, int ppm,
                    ppm_completion completion);

// kz as a 16-bit mantissa and a power-of-ten multiplier (digits below the
// multiplier are dropped). False for values the pair cannot carry (below 0 or
// above max_zam220_kz).
bool split_zam220_kz(int kz, std::uint16_t& mantissa, std::uint16_t& multiplier);

// Two transfers: the write guard (request 0xFE with write_guard in wValue), then
// the value (request 0xFA), sent from the guard's completion. The guard is the
// unlock code that the sensor expects; it comes from configuration. Refuses
// (false, nothing sent) a kz that split_zam220_kz cannot carry.
bool set_zam220_kz(const context_ptr& ctx, const handle_ptr& handle, std::chrono::milliseconds timeout, int kz,
                   std::uint16_t write_guard, ppm_completion completion);

// Service requests.
bool set_protocol_vcp(const context_ptr& ctx, const handle_ptr& handle, std::chrono::milliseconds timeout,
                      ok_completion completion);
// A reset that does not complete (the sensor may drop off the bus) counts as done.
bool reset(const context_ptr& ctx, const handle_ptr& handle, std::chrono::milliseconds timeout,
           ok_completion completion);

// User-calibration writes: the value travels two bytes at a time in wValue
// (one chunk transfer per byte pair, each sent after the previous was
// confirmed), then one commit transfer. Every transfer uses a timeout of at
// least 1000 ms. The index must be 0, 1 or 2.
inline constexpr std::chrono::milliseconds min_write_timeout{1000};

bool set_legacy_user_calibration(const context_ptr& ctx, const handle_ptr& handle, std::chrono::milliseconds timeout,
                                 std::uint8_t channel, std::uint8_t point_index, double x, double y,
                                 ok_completion completion, bool log_failures);
bool set_user_calibration_points(const context_ptr& ctx, const handle_ptr& handle, std::chrono::milliseconds timeout,
                                 std::uint8_t channel, std::uint8_t point_index, double x, double y,
                                 ok_completion completion);
bool set_user_calibration_coeffs(const context_ptr& ctx, const handle_ptr& handle, std::chrono::milliseconds timeout,
                                 std::uint8_t channel, std::uint8_t coeff_index, double coefficient,
                                 ok_completion completion);

}  // namespace sorvik::protocol::usb::request
