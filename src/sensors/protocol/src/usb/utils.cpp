/*
 * Sends control requests to USB devices and passes the checked replies to a handler, and also
 * lists devices and reads their identity strings. submit_control_transfer opens the device, builds
 * the request in a shared buffer and attaches a heap record to the libusb transfer; the completion
 * takes that record back, checks the reply and calls the handler. Opens are counted per
 * device_handle, and the transfer code only records its closes, so a handle used for transfers
 * closes once apply_deferred_closes has run. find_devices turns the libusb list into handles, and
 * device_details opens one for the length of a call to check its serial and report its details.
 */
#include <sorvik/protocol/usb/utils.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <mutex>

#include <libusb.h>

#include <sorvik/common/lock.hpp>
#include <sorvik/common/log.hpp>
#include <sorvik/common/string.hpp>
#include <sorvik/protocol/usb/context.hpp>
#include <sorvik/protocol/usb/requests.hpp>
#include <sorvik/protocol/utils.hpp>

namespace sorvik::protocol::usb {

namespace {

// Sent as wIndex of the string request, the field where USB expects the language ID.
constexpr std::uint16_t string_language = 0x0409;
constexpr unsigned int string_timeout_ms = 1000;
// A descriptor states its own length in one byte, so no string descriptor can be longer than 255
// bytes.
constexpr std::size_t string_buffer_size = 255;
// libusb_get_port_numbers fails with an overflow error instead of truncating when the path does
// not fit, so this has to cover the deepest hub chain USB permits.
constexpr int max_port_numbers = 7;
constexpr std::uint8_t reset_request = 0xFD;
constexpr std::uint8_t user_calibration_request = 0x20;

using transfer_buffer = std::array<std::uint8_t, transfer_buffer_size>;

// Travels with a libusb transfer as its user data, keeping everything the
// completion needs alive while the transfer is in flight.
struct transfer_user_data {
    std::shared_ptr<context> ctx;
    std::shared_ptr<device_handle> handle;
    // Makes the transfer own itself while in flight: the libusb transfer points to this record and
    // the record holds the transfer. The cycle ends when the completion, or a failed submission,
    // destroys the record.
    std::shared_ptr<transfer_handle> transfer;
    // libusb stores only a raw pointer to these bytes, so this reference is what keeps them valid
    // until the completion has read them.
    std::shared_ptr<transfer_buffer> buffer;
    reply_handler handler;
    bool log_failures;
};

// Takes back the record that submit_control_transfer released and destroys it on return, which
// also drops its references to the transfer and the buffer. Once the record is found, each return
// path calls the handler once, with whether the transfer went through, whether the reply is valid,
// and the payload.
void complete_transfer(libusb_transfer* transfer) {
    std::unique_ptr<transfer_user_data> data(static_cast<transfer_user_data*>(transfer->user_data));
    transfer->user_data = nullptr;
    if (!data) {
        SORVIK_LOG_WARNING("transfer user data is null: skipping...");
        return;
    }

    // Copied out of the record because the parking step below captures both by value.
    auto ctx = data->ctx;
    auto handle = data->handle;
    ctx->untrack_transfer(transfer);
    // Whatever path the completion takes, the handle is parked in the context
    // until the end of the pass (declared after data, so it runs first).
    sorvik::common::locker park([] {}, [ctx, handle] { ctx->defer_release(handle); });
    std::lock_guard<sorvik::common::locker> park_guard(park);

    // Byte 1 of the setup packet is still the bRequest written at submission, so the request code
    // needs no field of its own in the record.
    const std::uint8_t b_request = (*data->buffer)[1];
    const libusb_transfer_status status = transfer->status;
    // Balances the open() made by submit_control_transfer. It is only counted here, so
    // libusb_close does not run inside the transfer's own callback.
    handle->defer_close();

    libusb_device* device = handle->device();
    const auto status_name = [status] { return libusb_error_name(static_cast<int>(status)); };
    const auto call_handler = [&data](bool transfer_ok, bool reply_valid, const std::vector<std::uint8_t>& payload) {
        if (data->handler) {
            data->handler(transfer_ok, reply_valid, payload);
        }
    };

    if (status != LIBUSB_TRANSFER_COMPLETED) {
        // For this request any status other than completed is still reported as a success with a
        // valid, empty reply, so the handler sees no error when the device stops answering because
        // of the reset.
        if (b_request == reset_request) {
            if (device != nullptr) {
                SORVIK_LOG_TRACE(
                    "transfer for reset_firmware b_request({}) on bus({}) address({}) completed with status({}): "
                    "treating as success",
                    b_request, libusb_get_bus_number(device), libusb_get_device_address(device), status_name());
            } else {
                SORVIK_LOG_TRACE(
                    "transfer for reset_firmware b_request({}) completed with status({}): treating as success",
                    b_request, status_name());
            }
            call_handler(true, true, {});
            return;
        }
        // A stall is how a USB device refuses a control request. The handler gets true for the
        // transfer and false for the reply, which lets it tell an unsupported request from a
        // failed transfer; other statuses go on to the general failure path.
        if (b_request == user_calibration_request && status == LIBUSB_TRANSFER_STALL) {
            if (device != nullptr) {
                SORVIK_LOG_TRACE(
                    "transfer stalled for get_user_calibration_points on bus({}) address({}): not supported by device",
                    libusb_get_bus_number(device), libusb_get_device_address(device));
            } else {
                SORVIK_LOG_TRACE("transfer stalled for get_user_calibration_points: not supported by device");
            }
            call_handler(true, false, {});
            return;
        }
        // The flag silences only the log. Control continues below either way, so the handler still
        // learns of the failure through its first argument.
        if (data->log_failures) {
            if (status == LIBUSB_TRANSFER_TIMED_OUT) {
                if (device != nullptr) {
                    SORVIK_LOG_WARNING("Transfer timed out for b_request({}) on bus({}) address({})", b_request,
                                       libusb_get_bus_number(device), libusb_get_device_address(device));
                } else {
                    SORVIK_LOG_WARNING("Transfer timed out for b_request({})", b_request);
                }
            } else if (device != nullptr) {
                SORVIK_LOG_WARNING("Transfer failed with error_name({}) for b_request({}) on bus({}) address({})",
                                   status_name(), b_request, libusb_get_bus_number(device),
                                   libusb_get_device_address(device));
            } else {
                SORVIK_LOG_WARNING("Transfer failed with error_name({}) for b_request({})", status_name(), b_request);
            }
        }
    }

    // The length is reported by libusb for the device: keep it inside the data stage.
    int length = transfer->actual_length;
    if (length < 0 || length > static_cast<int>(reply_length)) {
        SORVIK_LOG_WARNING("reply length({}) for b_request({}) is outside 0 to {}: clamped", length, b_request,
                           reply_length);
        length = std::clamp(length, 0, static_cast<int>(reply_length));
    }
    // The first 8 bytes of a control buffer are the setup packet and the data stage follows it.
    // actual_length counts only the data stage, so a length of 10 means bytes 8 to 17 of the
    // buffer.
    const auto first = data->buffer->begin() + 8;
    const std::vector<std::uint8_t> bytes(first, first + length);
    const bool reply_valid = request::check_reply(b_request, bytes);
    std::vector<std::uint8_t> payload;
    if (reply_valid) {
        // Drops the first and last byte of the reply, so 10 bytes give a payload of 8. The trim
        // needs at least two bytes and therefore depends on check_reply rejecting anything
        // shorter.
        payload.assign(bytes.begin() + 1, bytes.end() - 1);
    }
    call_handler(status == LIBUSB_TRANSFER_COMPLETED, reply_valid, payload);
}

// libusb calls this from its event handling; nothing may unwind into C.
void LIBUSB_CALL transfer_callback(libusb_transfer* transfer) noexcept {
    try {
        complete_transfer(transfer);
    } catch (const std::exception& e) {
        SORVIK_LOG_WARNING("usb transfer completion threw: {}", e.what());
    } catch (...) {
        SORVIK_LOG_WARNING("usb transfer completion threw an unknown exception");
    }
}

// Setup packet fields are little-endian whatever the host's byte order: 0x0409 is stored as 0x09,
// then 0x04.
void put_le16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value & 0xFF);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace

// The result may hold a null pointer when initialisation fails, so callers have to test get()
// before passing it to libusb.
std::shared_ptr<libusb_context> create_context() {
    libusb_context* raw = nullptr;
    const int rc = libusb_init(&raw);
    // A shared_ptr built from a null pointer and a deleter still runs that deleter, hence the null
    // test.
    const auto deleter = [](libusb_context* c) {
        if (c != nullptr) {
            libusb_exit(c);
        }
    };
    if (rc < 0) {
        SORVIK_LOG_WARNING("failed to initialize libusb context with error_name({})", libusb_error_name(rc));
        return std::shared_ptr<libusb_context>(static_cast<libusb_context*>(nullptr), deleter);
    }
    return std::shared_ptr<libusb_context>(raw, deleter);
}

bool is_legacy_device(std::uint16_t vendor_id, std::uint16_t product_id) {
    return vendor_id == 0x1781 && product_id == 0x0A98;
}

// ---------------------------------------------------------------------------
// device_handle
// ---------------------------------------------------------------------------

device_handle::device_handle(libusb_device* device, bool keep_open) : keep_open_(keep_open), device_(device) {
    // The handle takes its own reference because freeing the device list drops the list's
    // references; without it the device could disappear while the handle still points to it.
    if (device_ != nullptr) {
        libusb_ref_device(device_);
    }
}

device_handle::~device_handle() {
    // Closes once however many opens are outstanding. A keep-open handle is closed only here,
    // since close() ignores it.
    if (handle_ != nullptr && (keep_open_ || open_count_ > 0)) {
        libusb_close(handle_);
    }
    if (device_ != nullptr) {
        libusb_unref_device(device_);
    }
}

// Counts nested users of one libusb handle: the first call opens the device and later ones add to
// the count, so each successful call needs one close(). A keep-open handle reports success without
// counting.
bool device_handle::open() {
    if (keep_open_) {
        return true;
    }
    if (device_ == nullptr) {
        return false;
    }
    if (open_count_ > 0) {
        ++open_count_;
        return true;
    }
    // Opened into a local so that a failure leaves handle_ and the count as they were.
    libusb_device_handle* opened = nullptr;
    const int rc = libusb_open(device_, &opened);
    if (rc < 0) {
        SORVIK_LOG_WARNING("failed to open device handle for bus({}) address({}) with error_name({})",
                           libusb_get_bus_number(device_), libusb_get_device_address(device_), libusb_error_name(rc));
        return false;
    }
    handle_ = opened;
    open_count_ = 1;
    return true;
}

// Only the close that matches the first open reaches libusb: after two opens, the first close
// leaves a count of 1 and the second releases the handle. Surplus calls do nothing.
void device_handle::close() {
    if (keep_open_ || handle_ == nullptr || open_count_ == 0) {
        return;
    }
    if (open_count_ == 1) {
        libusb_close(handle_);
        handle_ = nullptr;
        open_count_ = 0;
    } else {
        --open_count_;
    }
}

void device_handle::defer_close() { ++deferred_closes_; }

// Performs the closes recorded by defer_close, one close() for each, then clears the tally. For a
// keep-open handle the tally is discarded and the device stays open.
void device_handle::apply_deferred_closes() {
    if (deferred_closes_ > 0 && !keep_open_) {
        for (std::uint64_t i = 0; i < deferred_closes_; ++i) {
            close();
        }
    }
    deferred_closes_ = 0;
}

// ---------------------------------------------------------------------------
// transfers
// ---------------------------------------------------------------------------

transfer_handle::transfer_handle(std::shared_ptr<context> ctx, int iso_packets) : context_(std::move(ctx)) {
    // Counted before the allocation, so the context sees the transfer as active for its whole
    // life. The count is taken back once, either on the failed allocation below or in the deleter.
    context_->increment_active_transfers();
    libusb_transfer* raw = libusb_alloc_transfer(iso_packets);
    if (raw == nullptr) {
        // Nothing to free later: take the count back now.
        context_->decrement_active_transfers();
        return;
    }
    // The deleter holds its own reference to the context, so the context is still there to be
    // decremented even when the transfer is released last.
    transfer_ = std::shared_ptr<libusb_transfer>(raw, [owner = context_](libusb_transfer* t) {
        if (t != nullptr) {
            libusb_free_transfer(t);
            owner->decrement_active_transfers();
        }
    });
}

bool submit_control_transfer(const std::shared_ptr<context>& ctx, const std::shared_ptr<device_handle>& handle,
                             std::chrono::milliseconds timeout, std::uint8_t bm_request_type, std::uint8_t b_request,
                             std::uint16_t w_value, std::uint16_t w_index, reply_handler handler, bool log_failures) {
    // A false return means the handler was not and will not be called; true means the request was
    // accepted by libusb and its outcome arrives through the handler. Every failure after the open
    // gives the open reference back with defer_close.
    if (!handler) {
        SORVIK_LOG_INFO("callback is null: skipping...");
        return false;
    }
    // open() comes last in the condition, so a missing context or handle leaves no open reference
    // to give back.
    if (!ctx || !handle || !handle->open()) {
        libusb_device* device = handle ? handle->device() : nullptr;
        if (device != nullptr) {
            SORVIK_LOG_WARNING("failed to open device handle for b_request({}) on bus({}) address({}): skipping...",
                               b_request, libusb_get_bus_number(device), libusb_get_device_address(device));
        } else {
            SORVIK_LOG_WARNING("failed to open device handle for b_request({}): skipping...", b_request);
        }
        return false;
    }

    // Control transfers carry no isochronous packets, hence 0.
    auto transfer = std::make_shared<transfer_handle>(ctx, 0);
    if (transfer->transfer() == nullptr) {
        SORVIK_LOG_WARNING("failed to allocate transfer for b_request({}): skipping...", b_request);
        handle->defer_close();
        return false;
    }

    auto buffer = std::make_shared<transfer_buffer>();
    buffer->fill(0);
    std::uint8_t* setup = buffer->data();
    // Standard 8-byte setup layout: request type, request, then wValue, wIndex and wLength at
    // offsets 2, 4 and 6. wLength asks for at most reply_length bytes, the same limit the
    // completion enforces.
    setup[0] = bm_request_type;
    setup[1] = b_request;
    put_le16(setup + 2, w_value);
    put_le16(setup + 4, w_index);
    put_le16(setup + 6, reply_length);

    auto data = std::make_unique<transfer_user_data>(
        transfer_user_data{ctx, handle, transfer, buffer, std::move(handler), log_failures});

    libusb_transfer* raw = transfer->transfer();
    // A negative timeout becomes 0, which libusb takes as no timeout; cast directly, it would wrap
    // to a huge unsigned number.
    const auto timeout_ms = static_cast<unsigned int>(std::max<std::int64_t>(timeout.count(), 0));
    // The setup packet has to be complete by now, because this helper reads wLength from it to
    // work out the transfer length.
    libusb_fill_control_transfer(raw, handle->handle(), buffer->data(), transfer_callback, data.get(), timeout_ms);
    // Replaces the length the helper derived from the setup packet with the size of the whole
    // buffer.
    raw->length = static_cast<int>(transfer_buffer_size);

    const int rc = libusb_submit_transfer(raw);
    if (rc < 0) {
        SORVIK_LOG_WARNING("failed to submit control transfer with error_name({})", libusb_error_name(rc));
        // After a failed submission the callback does not run, so the record is still owned here.
        // The pointer is cleared first so that the transfer never refers to a destroyed record;
        // the local transfer reference keeps raw valid meanwhile.
        raw->user_data = nullptr;
        data.reset();
        handle->defer_close();
        return false;
    }
    data.release();  // owned by the transfer until its completion
    ctx->track_transfer(raw);
    return true;
}

// ---------------------------------------------------------------------------
// enumeration
// ---------------------------------------------------------------------------

std::pair<std::shared_ptr<libusb_device*>, std::int64_t> create_device_list(const std::shared_ptr<context>& ctx) {
    // Yields a null list with count 0 when there is no libusb context, and a null list with the
    // negative libusb error code when listing fails, so callers must accept both.
    libusb_device** list = nullptr;
    libusb_context* usb = ctx ? ctx->usb_context().get() : nullptr;
    if (usb == nullptr) {
        // libusb would fall back to an uninitialised default context and crash;
        // the failed initialisation has been reported already.
        SORVIK_LOG_DEBUG("libusb context is not initialized: no USB device list");
        return {std::shared_ptr<libusb_device*>(), 0};
    }
    const ssize_t count = libusb_get_device_list(usb, &list);
    if (count < 0) {
        SORVIK_LOG_WARNING("failed to get USB device list with error_name({})",
                           libusb_error_name(static_cast<int>(count)));
    }
    // The argument 1 also drops the list's reference on each device, so a device kept beyond the
    // list needs a reference of its own, which device_handle takes.
    std::shared_ptr<libusb_device*> owner(list, [](libusb_device** l) {
        if (l != nullptr) {
            libusb_free_device_list(l, 1);
        }
    });
    return {owner, static_cast<std::int64_t>(count)};
}

std::vector<std::shared_ptr<device_handle>> find_devices(const std::shared_ptr<context>& ctx,
                                                         const std::vector<std::uint16_t>& filter) {
    // An empty filter accepts each vendor. A filter can only narrow the result, because the vendor
    // must also be in vendor_ids.
    const std::unordered_set<std::uint16_t> accepted(filter.begin(), filter.end());
    auto [list, count] = create_device_list(ctx);
    std::vector<std::shared_ptr<device_handle>> handles;
    if (count < 1 || !list) {
        SORVIK_LOG_DEBUG("no USB device found");
        return handles;
    }
    handles.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        libusb_device* device = list.get()[i];
        libusb_device_descriptor descriptor{};
        const int rc = libusb_get_device_descriptor(device, &descriptor);
        if (rc < 0) {
            SORVIK_LOG_WARNING("failed to get device descriptor with error_name({}) for device index({})",
                               libusb_error_name(rc), i);
            // One unreadable device is skipped and the rest of the list is still examined.
            continue;
        }
        if (!accepted.empty() && accepted.count(descriptor.idVendor) == 0) {
            continue;
        }
        if (std::find(vendor_ids.begin(), vendor_ids.end(), descriptor.idVendor) == vendor_ids.end()) {
            SORVIK_LOG_INFO("VID({}) not supported: skipping...", descriptor.idVendor);
            continue;
        }
        if (descriptor.idProduct == ostrel_product_id) {
            SORVIK_LOG_DEBUG("Ostrel PID({}) is not supported on USB: skipping...", descriptor.idProduct);
            continue;
        }
        // Creating the handle here, while the list is alive, secures the device before the list is
        // freed on return.
        handles.push_back(std::make_shared<device_handle>(device));
    }
    return handles;
}

// Leaves output untouched on failure. handle must already be open, as device_details ensures
// through its guard.
bool get_string_descriptor(libusb_device_handle* handle, std::uint8_t index, std::string& output) {
    std::array<unsigned char, string_buffer_size> buffer{};
    // wValue carries the descriptor type in its high byte and the string index in its low byte:
    // index 2 gives 0x0302.
    const int rc = libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                           static_cast<std::uint16_t>((LIBUSB_DT_STRING << 8) | index), string_language,
                                           buffer.data(), static_cast<std::uint16_t>(buffer.size()), string_timeout_ms);
    if (rc < 0) {
        SORVIK_LOG_WARNING("Error getting string descriptor: {}", libusb_error_name(rc));
        return false;
    }
    // The count comes from outside: never read past the buffer.
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(rc), buffer.size());
    // The two header bytes, length and type, must be present before either is looked at and before
    // count - 2 is computed, since the unsigned subtraction would wrap.
    if (count < 2) {
        SORVIK_LOG_WARNING("Invalid string descriptor length({}) it must be greather than ({})", count, 2);
        return false;
    }
    if (buffer[1] != LIBUSB_DT_STRING) {
        SORVIK_LOG_WARNING("Invalid string descriptor type({}) expected LIBUSB_DT_STRING({})", buffer[1],
                           static_cast<int>(LIBUSB_DT_STRING));
        return false;
    }
    // Byte 0 is the length the device claims. If it claims 40 and 30 arrived, the 28 bytes after
    // the header are still converted, giving 14 UTF-16 units.
    if (count < buffer[0]) {
        SORVIK_LOG_WARNING("Only able to read {} bytes from a length if {}: resulting string will be truncated", count,
                           buffer[0]);
    }
    output = sorvik::common::string::utf16le_to_utf8(buffer.data() + 2, count - 2);
    return true;
}

// Returns true when the device was reported or its serial is already known, and false when it
// cannot be read or is rejected. The serial is read first, so known and rejected devices cost no
// further string requests.
bool device_details(const std::shared_ptr<device_handle>& handle, const std::unordered_set<std::string>& known_serials,
                    const device_details_callback& callback) {
    if (!handle) {
        return false;
    }
    libusb_device* device = handle->device();
    libusb_device_descriptor descriptor{};
    const int rc = libusb_get_device_descriptor(device, &descriptor);
    if (rc < 0) {
        SORVIK_LOG_WARNING("failed to get device descriptor with error_name({})", libusb_error_name(rc));
        return false;
    }
    const std::uint16_t vendor_id = descriptor.idVendor;
    const std::uint16_t product_id = descriptor.idProduct;

    // Ties open() and close() to the guard's scope, so each return below gives back the open
    // reference. The guard also spans the callback; code that wants the device open afterwards has
    // to call open() itself.
    sorvik::common::try_locker opener([&handle] { return handle->open(); }, [&handle] { handle->close(); });
    std::unique_lock<sorvik::common::try_locker> open_guard(opener, std::try_to_lock);
    if (!open_guard.owns_lock()) {
        return false;
    }

    std::string serial;
    if (!get_string_descriptor(handle->handle(), descriptor.iSerialNumber, serial)) {
        return false;
    }
    // A known device counts as success without the callback being called again.
    if (known_serials.count(serial) != 0) {
        return true;
    }
    // A placeholder is a valid form that marks an unprogrammed device; asking
    // for it first gives the same outcome whichever way validity treats it.
    if (sorvik::protocol::is_placeholder_serial(serial)) {
        SORVIK_LOG_TRACE("skipping device with non programmed serial number({}) for vendor_id({}) and product_id({})",
                         serial, vendor_id, product_id);
        return false;
    }
    if (!sorvik::protocol::is_valid_serial(serial)) {
        SORVIK_LOG_INFO("invalid device serial found with serial number({}) for vendor_id({}) and product_id({})",
                        serial, vendor_id, product_id);
        return false;
    }
    // This check and the next one only choose a trace message. A simulated serial matches neither
    // and goes on without one.
    if (sorvik::protocol::is_numeric_serial(serial)) {
        SORVIK_LOG_TRACE("dev device found with serial number({}) for vendor_id({}) and product_id({})", serial,
                         vendor_id, product_id);
    }
    if (sorvik::protocol::is_letter_serial(serial)) {
        SORVIK_LOG_TRACE("prod device found with serial number({}) for vendor_id({}) and product_id({})", serial,
                         vendor_id, product_id);
    }

    const std::uint8_t bus = libusb_get_bus_number(device);
    const std::uint8_t address = libusb_get_device_address(device);
    const std::uint8_t port = libusb_get_port_number(device);

    std::array<std::uint8_t, max_port_numbers> ports{};
    const int port_count = libusb_get_port_numbers(device, ports.data(), max_port_numbers);
    if (port_count < 0) {
        SORVIK_LOG_WARNING("failed to get port numbers with error_name({})", libusb_error_name(port_count));
        return false;
    }
    // Keeps only the entries that were filled in, so a count of 2 gives a path of two ports and a
    // count of 0 an empty one.
    const std::vector<std::uint8_t> port_numbers(ports.begin(), ports.begin() + std::min(port_count, max_port_numbers));

    std::string manufacturer;
    if (!get_string_descriptor(handle->handle(), descriptor.iManufacturer, manufacturer)) {
        return false;
    }
    std::string product;
    if (!get_string_descriptor(handle->handle(), descriptor.iProduct, product)) {
        return false;
    }

    const std::uint8_t firmware_major = static_cast<std::uint8_t>(descriptor.bcdDevice >> 8);
    const std::uint8_t low = static_cast<std::uint8_t>(descriptor.bcdDevice & 0xFF);
    // The low byte of bcdDevice holds two decimal digits, one per nibble: 0x0123 gives major 1 and
    // minor 2 * 10 + 3 = 23.
    const std::uint8_t firmware_minor = static_cast<std::uint8_t>((low >> 4) * 10 + (low & 0x0F));

    if (!callback) {
        SORVIK_LOG_WARNING("device details callback is nullptr for serial number({})", serial);
        return false;
    }
    callback(bus, address, port, port_numbers, vendor_id, product_id, manufacturer, product, firmware_major,
             firmware_minor, serial, handle);
    return true;
}

}  // namespace sorvik::protocol::usb
