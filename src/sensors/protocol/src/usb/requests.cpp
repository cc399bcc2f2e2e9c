/*
 * Sends vendor control requests to a sensor device and turns their replies into typed completion
 * calls. A request function returns whether its first transfer was submitted, while the outcome
 * comes through the completion. Longer writes are chains in which the handler of one transfer
 * submits the next, carrying the context, handle, timeout and completion in its captures, since no
 * chain state lives outside them. The kz write sends a guard and then the value; a calibration
 * write sends two-byte chunks and then a commit. A failed step ends its chain with a false
 * completion.
 */
#include <sorvik/protocol/usb/requests.hpp>

#include <array>
#include <cstring>

#include <sorvik/common/log.hpp>
#include <sorvik/protocol/usb/context.hpp>
#include <sorvik/protocol/usb/utils.hpp>

namespace sorvik::protocol::usb::request {

namespace {

// Reads and writes alike use the vendor_in request type. No payload is passed along, so whatever a
// write has to tell the device must fit into w_value and w_index, 16 bits each.
bool submit(const context_ptr& ctx, const handle_ptr& handle, std::chrono::milliseconds timeout, std::uint8_t code,
            std::uint16_t w_value, std::uint16_t w_index, reply_handler handler, bool log_failures = true) {
    return submit_control_transfer(ctx, handle, timeout, vendor_in, code, w_value, w_index, std::move(handler),
                                   log_failures);
}

// Stands for a reply that arrived but held no usable points, as opposed to zero_points, which goes
// with a failed transfer.
sorvik::protocol::point_array unset_points() {
    sorvik::protocol::point_array points;
    for (auto& p : points) {
        p.reset();
    }
    return points;
}

sorvik::protocol::point_array zero_points() {
    sorvik::protocol::point_array points;
    for (auto& p : points) {
        p = sorvik::protocol::point(0.0, 0.0);
    }
    return points;
}

}  // namespace

// A reply is the request code, optional payload bytes and a last byte that is the XOR of all bytes
// before it. For code 0x10 and payload 0x05 the last byte must be 0x15. The size test comes first
// because front() and back() need a non-empty vector, and a lone code has no checksum byte.
bool check_reply(std::uint8_t request_code, const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < 2) {
        return false;
    }
    if (bytes.front() != request_code) {
        return false;
    }
    std::uint8_t x = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
        x ^= bytes[i];
    }
    return x == bytes.back();
}

// ---------------------------------------------------------------------------
// Single-transfer requests
// ---------------------------------------------------------------------------

bool number_channels(const context_ptr& ctx, const handle_ptr& handle, std::chrono::milliseconds timeout,
                     number_channels_completion completion) {
    return submit(
        ctx, handle, timeout, code::number_channels, 0, 0,
        [completion = std::move(completion)](bool transfer_ok, bool valid, const std::vector<std::uint8_t>& p) {
            // Guards p[0]: a valid reply may still carry no payload. That case is reported as a
            // failure with a count of 0, so a 0 alone does not tell whether the device answered.
            const bool has_value = valid && !p.empty();
            completion(transfer_ok && has_value, has_value ? p[0] : std::uint8_t{0});
        });
}

bool chip_id(const context_ptr& ctx, const handle_ptr& handle, std::chrono::milliseconds timeout, std::uint8_t channel,
             chip_id_completion completion) {
    return submit(ctx, handle, timeout, code::chip_id, channel, 0,
                  [completion = std::move(completion), channel](bool transfer_ok, bool valid,
                                                                const std::vector<std::uint8_t>& p) {
                      const bool has_value = valid && !p.empty();
                      // The id is one byte widened to 16 bits, so it never exceeds 255 here. The
                      // channel is the one captured from the request, not something read from the
                      // reply.
                      completion(transfer_ok && has_value, channel,
                                 has_value ? static_cast<std::uint16_t>(p[0]) : std::uint16_t{0});
                  });
}

namespace {
bool data_request(std::uint8_t code, const context_ptr& ctx, const handle_ptr& handle,
                  std::chrono::milliseconds timeout, std::uint8_t channel, data_completion completion) {
    return submit(ctx, handle, timeout, code, channel, 0,
                  [completion = std::move(completion), channel](bool transfer_ok, bool valid,
                                                                const std::vector<std::uint8_t>& p) {
                      // A static empty vector lets both arms of the conditional be const lvalues,
                      // so choosing one builds no temporary. An invalid reply thus yields no
                      // bytes, even if p holds some.
                      static const std::vector<std::uint8_t> empty;
                      completion(transfer_ok && valid, channel, valid ? p : empty);
                  });
}
}  // namespace

bool calibration(const context_ptr& ctx, const handle_ptr& handle, std::chrono::milliseconds timeout,
                 std::uint8_t channel, data_completion completion) {
    return data_request(code::calibration, ctx, handle, timeout, channel, std::move(completion));
}

bool raw(const context_ptr& ctx, const handle_ptr& handle, std::chrono::milliseconds timeout, std::uint8_t channel,
         data_completion completion) {
    return data_request(code::raw, ctx, handle, timeout, channel, std::move(completion));
}

// The two flags separate three outcomes: false, false with zero points for a failed transfer;
// true, true with the parsed points; true, false with unset points when the reply is invalid or
// points_from_bytes rejects it.
bool user_calibration(const context_ptr& ctx, const handle_ptr& handle, std::chrono::milliseconds timeout,
                      std::uint8_t channel, user_calibration_completion completion) {
    return submit(ctx, handle, timeout, code::user_calibration, channel, 0,
                  [completion = std::move(completion), channel](bool transfer_ok, bool valid,
                                                                const std::vector<std::uint8_t>& p) {
                      if (!transfer_ok) {
                          completion(false, false, channel, zero_points());
                          return;
                      }
                      // Kept local and handed on only if parsing succeeds, so a partly filled
                      // array never reaches the completion.
                      sorvik::protocol::point_array points;
                      if (valid && sorvik::protocol::points_from_bytes(p, points)) {
                          completion(true, true, channel, points);
                          return;
                      }
                      completion(true, false, channel, unset_points());
                  });
}

bool get_zam120_asc(const context_ptr& ctx, const handle_ptr& handle, std::chrono::milliseconds timeout,
                    asc_completion completion) {
    return submit(
        ctx, handle, timeout, code::zam120_get_asc, 0, 0,
        [completion = std::move(completion)](bool transfer_ok, bool valid, const std::vector<std::uint8_t>& p) {
            // Exactly one payload byte is required, and any nonzero value counts as enabled. With
            // any other reply the second argument is false merely as a filler, so callers must
            // look at the first argument before using it.
            if (valid && p.size() == 1) {
                completion(transfer_ok, p[0] != 0);
            } else {
                completion(false, false);
            }
        });
}

bool set_zam120_asc(const context_ptr& ctx, const handle_ptr& handle, std::chrono::milliseconds timeout, bool enabled,
                    asc_completion completion) {
    return submit(
        ctx, handle, timeout, code::zam120_set_asc, enabled ? 1 : 0, 0,
        [completion = std::move(completion), enabled](bool transfer_ok, bool valid, const std::vector<std::uint8_t>&) {
            // The state reported is the one requested, not one read back from the device; the
            // reply only confirms that the request was accepted as valid.
            completion(transfer_ok && valid, enabled);
        });
}

bool set_zam120_frc(const context_ptr& ctx, const handle_ptr& handle, std::chrono::milliseconds timeout, int ppm,
                    ppm_completion completion) {
    return submit(
        ctx, handle, timeout, code::zam120_frc, static_cast<std::uint16_t>(ppm & 0xFFFF), 0,
        [completion = std::move(completion), ppm](bool transfer_ok, bool valid, const std::vector<std::uint8_t>&) {
            // Hands back the caller's int, not the 16-bit value that was sent in w_value.
            completion(transfer_ok && valid, ppm);
        });
}

bool set_protocol_vcp(const context_ptr& ctx, const handle_ptr& handle, std::chrono::milliseconds timeout,
                      ok_completion completion) {
    return submit(ctx, handle, timeout, code::protocol_vcp, 2, 0,
                  [completion = std::move(completion)](bool transfer_ok, bool valid, const std::vector<std::uint8_t>&) {
                      completion(transfer_ok && valid);
                  });
}

bool reset(const context_ptr& ctx, const handle_ptr& handle, std::chrono::milliseconds timeout,
           ok_completion completion) {
    return submit(ctx, handle, timeout, code::reset, 0, 0,
                  [completion = std::move(completion)](bool transfer_ok, bool valid, const std::vector<std::uint8_t>&) {
                      completion(transfer_ok && valid);
                  });
}

// ---------------------------------------------------------------------------
// kz write
// ---------------------------------------------------------------------------

bool split_zam220_kz(int kz, std::uint16_t& mantissa, std::uint16_t& multiplier) {
    if (kz < 0 || kz > max_zam220_kz) {
        return false;
    }
    // Values up to 65535 fit as they are and stay exact with multiplier 1.
    if (kz < 65536) {
        mantissa = static_cast<std::uint16_t>(kz);
        multiplier = 1;
        return true;
    }
    // Integer division drops low digits, so larger values are rounded down: 70006 gives 7000 and
    // 10, which stands for 70000. The loop drops further digits until the mantissa fits, so
    // 1000000 would become 10000 and 100.
    int quotient = kz / 10;
    int factor = 10;
    while (quotient > 65535) {
        quotient /= 10;
        factor *= 10;
    }
    mantissa = static_cast<std::uint16_t>(quotient);
    multiplier = static_cast<std::uint16_t>(factor);
    return true;
}

namespace {

// Second half of set_zam220_kz, run from the handler of the guard transfer. The value is sent only
// if the guard was answered with a valid reply; otherwise the completion reports failure and the
// kz stays unsent.
void send_zam220_kz_value(const context_ptr& ctx, const handle_ptr& handle, std::chrono::milliseconds timeout, int kz,
                          const ppm_completion& completion, bool transfer_ok, bool reply_valid) {
    if (!transfer_ok || !reply_valid) {
        completion(false, kz);
        return;
    }
    std::uint16_t mantissa = 0;
    std::uint16_t multiplier = 1;
    // The result can be ignored because set_zam220_kz has already run the same split on this kz
    // and stopped if it was out of range.
    split_zam220_kz(kz, mantissa, multiplier);
    // The handler takes a copy of the completion because the branch below still needs it when the
    // submission fails. By then the caller of set_zam220_kz has its return value, so the
    // completion is the one way left to report.
    const bool submitted = submit(
        ctx, handle, timeout, code::zam220_kz, mantissa, multiplier,
        [completion, kz](bool ok, bool valid, const std::vector<std::uint8_t>&) { completion(ok && valid, kz); });
    if (!submitted) {
        completion(false, kz);
    }
}

}  // namespace

bool set_zam220_kz(const context_ptr& ctx, const handle_ptr& handle, std::chrono::milliseconds timeout, int kz,
                   std::uint16_t write_guard, ppm_completion completion) {
    std::uint16_t mantissa = 0;
    std::uint16_t multiplier = 1;
    // Checked before anything is sent, so an out-of-range kz never opens the guard. In this case
    // the completion is not called and the false return is the whole report.
    if (!split_zam220_kz(kz, mantissa, multiplier)) {
        SORVIK_LOG_WARNING("invalid kz({}) for set_zam220_kz: it must be between 0 and {}", kz, max_zam220_kz);
        return false;
    }
    return submit(ctx, handle, timeout, code::zam220_kz_guard, write_guard, 0,
                  [ctx, handle, timeout, kz, completion = std::move(completion)](bool transfer_ok, bool valid,
                                                                                 const std::vector<std::uint8_t>&) {
                      send_zam220_kz_value(ctx, handle, timeout, kz, completion, transfer_ok, valid);
                  });
}

// ---------------------------------------------------------------------------
// User-calibration writes: chunks of two bytes, then a commit
// ---------------------------------------------------------------------------

namespace {

// Chunks and commit share a request code and differ by w_index. Chunk offsets end at 14 for the
// largest buffer, so they cannot collide with this value.
constexpr std::uint16_t commit_index = 0xFFFF;
constexpr std::uint8_t coeff_commit_flag = 0x80;

using next_step = std::function<void(bool)>;

// What tells the three writes apart: request code, buffer size, log flag,
// severity and texts.
struct legacy_write {
    // Two doubles of eight bytes, x and then y, which makes eight chunks. Sizes must stay even
    // because send_chunk reads bytes in pairs.
    static constexpr std::size_t size = 16;
    static constexpr std::uint8_t code = code::legacy_user_calibration_write;
    static void invalid_index(std::uint8_t index) {
        SORVIK_LOG_DEBUG("invalid point index({}) for set_legacy_user_calibration", index);
    }
    static void chunk_failed(int offset, std::uint8_t, std::uint8_t) {
        SORVIK_LOG_DEBUG("unable to send user calibration points for i({})", offset);
    }
    static void save_failed(std::uint8_t channel, std::uint8_t index) {
        SORVIK_LOG_DEBUG("unable to save user calibration points for channel({}) and point_index({})", channel, index);
    }
    static std::uint16_t commit_value(std::uint8_t channel, std::uint8_t index) {
        return static_cast<std::uint16_t>(channel * 256 + index);
    }
};

// Same buffer layout and commit value as legacy_write, but with another request code and with
// failures logged as warnings.
struct points_write {
    static constexpr std::size_t size = 16;
    static constexpr std::uint8_t code = code::user_calibration_write;
    static void invalid_index(std::uint8_t index) {
        SORVIK_LOG_WARNING("invalid point index({}) for set_user_calibration_points", index);
    }
    static void chunk_failed(int offset, std::uint8_t, std::uint8_t) {
        SORVIK_LOG_WARNING("unable to send coeff user calibration points for i({})", offset);
    }
    static void save_failed(std::uint8_t channel, std::uint8_t index) {
        SORVIK_LOG_WARNING("unable to save user coeff calibration points for channel({}) and point_index({})", channel,
                           index);
    }
    static std::uint16_t commit_value(std::uint8_t channel, std::uint8_t index) {
        return static_cast<std::uint16_t>(channel * 256 + index);
    }
};

// Shares its request code with points_write, so the flag in the commit value is what marks the
// written bytes as a coefficient. One double makes four chunks.
struct coeffs_write {
    static constexpr std::size_t size = 8;
    static constexpr std::uint8_t code = code::user_calibration_write;
    static void invalid_index(std::uint8_t index) {
        SORVIK_LOG_WARNING("invalid coeff index({}) for set_user_calibration_coeffs", index);
    }
    static void chunk_failed(int, std::uint8_t channel, std::uint8_t index) {
        SORVIK_LOG_WARNING("unable to send user calibration coeff for channel({}) and coeff_id({})", channel, index);
    }
    static void save_failed(std::uint8_t channel, std::uint8_t index) {
        SORVIK_LOG_WARNING("unable to save user calibration coeff for channel({}) and coeff_id({})", channel, index);
    }
    // Channel in the high byte, flag and index in the low byte: channel 2 and index 1 give 512 +
    // 128 + 1 = 641, where points_write gives 513. The index is below 3 here, so it cannot reach
    // the flag bit.
    static std::uint16_t commit_value(std::uint8_t channel, std::uint8_t index) {
        return static_cast<std::uint16_t>(channel * 256 + coeff_commit_flag + index);
    }
};

// Shared by the handlers of a chain, and const so that no step can alter bytes that a later chunk
// still has to send.
template <typename Kind>
using value_buffer = std::shared_ptr<const std::array<std::uint8_t, Kind::size>>;

// Sends the chunk at offset; its handler sends the next one or reports to next.
template <typename Kind>
bool send_chunk(const context_ptr& ctx, const handle_ptr& handle, std::chrono::milliseconds timeout,
                std::uint8_t channel, std::uint8_t index, value_buffer<Kind> buffer, int offset, next_step next,
                bool log_failures) {
    if (offset < 0 || static_cast<std::size_t>(offset) >= Kind::size) {
        Kind::chunk_failed(offset, channel, index);
        return false;
    }
    const auto& bytes = *buffer;
    // The byte at the lower offset goes into the high half. For the double 1.0 the chunk at offset
    // 6 holds 0xF0 and 0x3F and is sent as 0xF03F.
    const auto w_value = static_cast<std::uint16_t>(bytes[offset] * 256 + bytes[offset + 1]);
    const auto w_index = static_cast<std::uint16_t>(offset);
    return submit(
        ctx, handle, timeout, Kind::code, w_value, w_index,
        [ctx, handle, timeout, channel, index, buffer, offset, next = std::move(next), log_failures](
            bool transfer_ok, bool valid, const std::vector<std::uint8_t>&) {
            // One bad chunk stops the chain: later chunks are not sent, and next(false) keeps the
            // commit from being sent too.
            if (!transfer_ok || !valid) {
                Kind::chunk_failed(offset, channel, index);
                next(false);
                return;
            }
            if (static_cast<std::size_t>(offset) + 2 >= Kind::size) {
                next(true);
                return;
            }
            // next is copied rather than moved, since it must still be callable here if the
            // following chunk cannot be submitted.
            if (!send_chunk<Kind>(ctx, handle, timeout, channel, index, buffer, offset + 2, next, log_failures)) {
                Kind::chunk_failed(offset, channel, index);
                next(false);
            }
        },
        log_failures);
}

// Checks the index, then starts the chunk chain with the commit as its final step. True means only
// that the first chunk was submitted; the completion tells whether the commit succeeded. A
// rejected index returns false without calling the completion.
template <typename Kind>
bool write_value(const context_ptr& ctx, const handle_ptr& handle, std::chrono::milliseconds timeout,
                 std::uint8_t channel, std::uint8_t index, const std::array<std::uint8_t, Kind::size>& bytes,
                 ok_completion completion, bool log_failures) {
    if (index >= 3) {
        Kind::invalid_index(index);
        return false;
    }
    // Anything up to 1000 ms is replaced by min_write_timeout, while 1001 ms and more is kept. It
    // applies to each transfer separately, and a 16-byte write takes nine of them with the commit.
    const auto effective = timeout < std::chrono::milliseconds(1001) ? min_write_timeout : timeout;
    // The callers pass a temporary or a local array that is gone once they return, while later
    // chunks still read from it, hence the shared copy.
    auto buffer = std::make_shared<const std::array<std::uint8_t, Kind::size>>(bytes);

    next_step commit = [ctx, handle, effective, channel, index, completion = std::move(completion),
                        log_failures](bool chunks_ok) {
        if (!chunks_ok) {
            Kind::save_failed(channel, index);
            completion(false);
            return;
        }
        const bool submitted = submit(
            ctx, handle, effective, Kind::code, Kind::commit_value(channel, index), commit_index,
            [completion, channel, index](bool transfer_ok, bool valid, const std::vector<std::uint8_t>&) {
                if (transfer_ok && valid) {
                    completion(true);
                    return;
                }
                Kind::save_failed(channel, index);
                completion(false);
            },
            log_failures);
        // Nobody is left to see a return value at this point, so a commit that could not be
        // submitted is reported through the completion.
        if (!submitted) {
            Kind::save_failed(channel, index);
            completion(false);
        }
    };
    return send_chunk<Kind>(ctx, handle, effective, channel, index, buffer, 0, std::move(commit), log_failures);
}

// IEEE-754 bit pattern, least significant byte first.
void put_double(std::uint8_t* at, double value) {
    // Copying the bits avoids reading a double through an unrelated pointer type, and the shifts
    // below fix the byte order whatever the host uses. The caller must provide eight writable
    // bytes.
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 8; ++i) {
        at[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
}

// x fills bytes 0 to 7 and y bytes 8 to 15, so chunks at offsets 0 to 6 carry x and those at 8 to
// 14 carry y.
std::array<std::uint8_t, 16> point_bytes(double x, double y) {
    std::array<std::uint8_t, 16> bytes{};
    put_double(bytes.data(), x);
    put_double(bytes.data() + 8, y);
    return bytes;
}

}  // namespace

// log_failures reaches only the transfer layer; the debug messages of legacy_write are issued
// whatever its value. The other two writes fix it to true.
bool set_legacy_user_calibration(const context_ptr& ctx, const handle_ptr& handle, std::chrono::milliseconds timeout,
                                 std::uint8_t channel, std::uint8_t point_index, double x, double y,
                                 ok_completion completion, bool log_failures) {
    return write_value<legacy_write>(ctx, handle, timeout, channel, point_index, point_bytes(x, y),
                                     std::move(completion), log_failures);
}

bool set_user_calibration_points(const context_ptr& ctx, const handle_ptr& handle, std::chrono::milliseconds timeout,
                                 std::uint8_t channel, std::uint8_t point_index, double x, double y,
                                 ok_completion completion) {
    return write_value<points_write>(ctx, handle, timeout, channel, point_index, point_bytes(x, y),
                                     std::move(completion), true);
}

// Accepts coefficient indexes 0 to 2, one per call, so storing a full set takes a separate chain
// with its own commit for each.
bool set_user_calibration_coeffs(const context_ptr& ctx, const handle_ptr& handle, std::chrono::milliseconds timeout,
                                 std::uint8_t channel, std::uint8_t coeff_index, double coefficient,
                                 ok_completion completion) {
    std::array<std::uint8_t, 8> bytes{};
    put_double(bytes.data(), coefficient);
    return write_value<coeffs_write>(ctx, handle, timeout, channel, coeff_index, bytes, std::move(completion), true);
}

}  // namespace sorvik::protocol::usb::request
