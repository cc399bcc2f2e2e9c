#pragma once
// Device enumeration, shared device handles and asynchronous vendor control
// transfers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;
struct libusb_transfer;

namespace sorvik::protocol::usb {

class context;

// Supported USB vendor ids, in this order.
inline const std::vector<std::uint16_t> vendor_ids{0x289B, 0x1781};

// Product id of the network gateway, which is not supported on USB.
inline constexpr std::uint16_t ostrel_product_id = 0x0B00;

// Size of the data stage of every vendor request (and the largest reply frame).
inline constexpr std::uint16_t reply_length = 64;
// Setup packet plus data stage.
inline constexpr std::size_t transfer_buffer_size = 8 + reply_length;

// True for the older sensor line, which needs a longer transfer timeout.
bool is_legacy_device(std::uint16_t vendor_id, std::uint16_t product_id);

// Shared owner of one device's libusb handle. Every user calls open() once and
// balances it with exactly one close() (at once) or defer_close() (applied by
// the owning protocol client's post step). Not thread-safe: all operations run
// on the thread of the event passes.
class device_handle {
public:
    // Takes one libusb reference on device (dropped by the destructor).
    explicit device_handle(libusb_device* device, bool keep_open = false);
    ~device_handle();

    device_handle(const device_handle&) = delete;
    device_handle& operator=(const device_handle&) = delete;

    bool open();
    void close();
    void defer_close();
    void apply_deferred_closes();

    libusb_device* device() const noexcept { return device_; }
    libusb_device_handle* handle() const noexcept { return handle_; }
    bool keep_open() const noexcept { return keep_open_; }
    std::uint64_t open_count() const noexcept { return open_count_; }
    std::uint64_t deferred_closes() const noexcept { return deferred_closes_; }

private:
    bool keep_open_;
    libusb_device* device_;
    libusb_device_handle* handle_ = nullptr;
    std::uint64_t open_count_ = 0;
    std::uint64_t deferred_closes_ = 0;
};

// Called with (bus, address, port, port path, vendor id, product id,
// manufacturer, product, firmware major, firmware minor, serial, handle).
using device_details_callback =
    std::function<void(std::uint8_t bus, std::uint8_t address, std::uint8_t port,
                       const std::vector<std::uint8_t>& port_numbers, std::uint16_t vendor_id, std::uint16_t product_id,
                       const std::string& manufacturer, const std::string& product, std::uint8_t firmware_major,
                       std::uint8_t firmware_minor, const std::string& serial, std::shared_ptr<device_handle> handle)>;

// Called once per submitted transfer with whether the transfer completed,
// whether the reply frame passed its check, and the frame's payload (empty when
// the reply is not valid).
using reply_handler = std::function<void(bool transfer_ok, bool reply_valid, const std::vector<std::uint8_t>& payload)>;

// One libusb transfer, counted as active from construction until the transfer
// is freed (when the last reference to this handle goes).
class transfer_handle {
public:
    transfer_handle(std::shared_ptr<context> ctx, int iso_packets);

    transfer_handle(const transfer_handle&) = delete;
    transfer_handle& operator=(const transfer_handle&) = delete;

    libusb_transfer* transfer() const noexcept { return transfer_.get(); }

private:
    std::shared_ptr<context> context_;
    std::shared_ptr<libusb_transfer> transfer_;
};

// Starts one asynchronous control transfer (wLength 64) on endpoint 0. True: in
// flight, and handler is called exactly once from a completion inside
// process_events. False: nothing in flight, handler never called (the reason
// has been logged). log_failures decides whether timeouts and failed
// completions are logged.
bool submit_control_transfer(const std::shared_ptr<context>& ctx, const std::shared_ptr<device_handle>& handle,
                             std::chrono::milliseconds timeout, std::uint8_t bm_request_type, std::uint8_t b_request,
                             std::uint16_t w_value, std::uint16_t w_index, reply_handler handler, bool log_failures);

// The libusb device list of the context and its count (negative: libusb error).
std::pair<std::shared_ptr<libusb_device*>, std::int64_t> create_device_list(const std::shared_ptr<context>& ctx);

// New closed handles for every attached device of a supported vendor that the
// filter admits (an empty filter admits every supported vendor), in device-list
// order. The network gateway's product id is never returned.
std::vector<std::shared_ptr<device_handle>> find_devices(const std::shared_ptr<context>& ctx,
                                                         const std::vector<std::uint16_t>& filter);

// Synchronous read of a string descriptor (language 0x0409, 1000 ms).
bool get_string_descriptor(libusb_device_handle* handle, std::uint8_t index, std::string& output);

// Reads the serial of the device; for a programmed serial that is not in
// known_serials, reads its bus position, strings and firmware version and calls
// callback. True when the serial is known or the callback was called.
bool device_details(const std::shared_ptr<device_handle>& handle, const std::unordered_set<std::string>& known_serials,
                    const device_details_callback& callback);

}  // namespace sorvik::protocol::usb
