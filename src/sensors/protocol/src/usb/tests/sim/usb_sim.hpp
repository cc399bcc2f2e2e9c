#pragma once
// Test-only USB bus: a fake of the libusb-1.0 functions that the USB sensor
// protocol calls, with simulated sensor firmware behind it.
//
// How to use it
// -------------
// Link a test against `sorvik::protocol_usb_sim` (the USB protocol library
// compiled against this fake instead of libusb; it brings `sorvik::usb_sim`
// along), or link code of your own that calls libusb against `sorvik::usb_sim`.
// Code built on the USB protocol (the USB device manager) compiles its own
// sources a second time into a test-only library that links
// `sorvik::protocol_usb_sim` in place of `sorvik::protocol_usb`; one executable
// never links both, since they define the same symbols.
//
// The bus is one process-wide object:
//
//     auto& bus = sorvik::usb_sim::bus::instance();
//     bus.reset();                                  // every test starts here
//     auto& dev = bus.plug(sorvik::usb_sim::make_sensor("E012345", {{32, ...}, ...}));
//     ... find_devices / device_details / protocol client as in production ...
//     ctx->process_events();                        // completions run in here
//     EXPECT_EQ(bus.transfers().size(), ...);       // every setup packet sent
//
// What the fake does
// ------------------
// - libusb_init / libusb_exit make and free a context (bus.fail_init() makes the
//   next libusb_init fail).
// - libusb_get_device_list lists the plugged devices in plug order;
//   libusb_get_device_descriptor, bus number, address, port number and port
//   path come from each device's config. Devices are reference counted like
//   libusb does; an unplugged device stays readable while referenced.
// - libusb_open / libusb_close count open handles per device.
// - libusb_control_transfer answers GET_DESCRIPTOR for string descriptors
//   (index 0 languages, iManufacturer 1, iProduct 2, iSerialNumber 3), UTF-16LE.
// - libusb_alloc_transfer / libusb_submit_transfer / libusb_free_transfer:
//   a submitted control transfer is recorded (see transfers()) and completes
//   during a later libusb_handle_events_timeout call, never inside the submit:
//   each event-handling call delivers the transfers that were ready when it
//   started, in submission order, so a transfer submitted from a completion is
//   delivered by the next call.
// - libusb_get_device_list and libusb_handle_events_timeout refuse a null
//   context with LIBUSB_ERROR_INVALID_PARAM and count it (null_context_calls()).
// - libusb_handle_events_timeout refuses a time value with tv_usec outside
//   0..999999 or a negative tv_sec with LIBUSB_ERROR_INVALID_PARAM, as libusb
//   does. When nothing is ready it waits up to the time value for a transfer
//   to become ready (a zero time value polls), then delivers what is ready.
// - bus.set_latency(d): a transfer becomes ready d after its submission (real
//   time); 0 by default. Hung transfers become ready when bus.advance() passes
//   their timeout, unplugged and cancelled ones at once.
// - libusb_get_pollfds reports one descriptor (POLLIN) that is readable exactly
//   while some transfer is ready: a timer armed for the earliest ready time and
//   re-armed whenever the pending set changes or events are handled, so it can
//   be watched like libusb's own. libusb_pollfds_handle_timeouts is 1;
//   libusb_set_pollfd_notifiers records its callbacks (the descriptor never
//   changes, so they are not called). bus.wake() makes the descriptor readable
//   until the next event-handling call, with or without a transfer pending, as
//   libusb's internal wake-up event does. bus.disable_pollfds() makes
//   libusb_get_pollfds answer NULL, as on platforms without such descriptors.
// - libusb_cancel_transfer marks a pending transfer cancelled (it is delivered
//   with LIBUSB_TRANSFER_CANCELLED at the next event-handling call) and answers
//   LIBUSB_ERROR_NOT_FOUND for one that is not pending or already cancelled.
//
// Simulated firmware (vendor requests, bmRequestType 0xC0, wLength 64; any
// other request type or length stalls): every reply frame is
// [request code, payload..., XOR of the bytes before it]. wIndex must be 0
// except for 0x21, 0x23 and 0xFA; a request whose arguments are outside what
// the firmware takes stalls.
//   0x02 channel count      wValue 0; payload [count] (reported_channel_count or channels.size())
//   0x01 chip id            wValue channel; payload [chip id low byte]; unknown channel stalls
//   0x11 calibration        payload = channel.calibration
//   0x10 raw reading        payload = channel.raw
//   0x20 user calibration   payload = 48 bytes (three x,y doubles, little-endian);
//                           stalls when channel.user_points is empty
//   0x21 / 0x23 writes      chunk: wIndex = byte offset, wValue = two bytes (high byte first);
//                           commit: wIndex 0xFFFF, wValue = channel << 8 | point
//                           (0x80 | index for a coefficient); commits store the value
//   0x30 FRC                co2.frc_ppm = wValue
//   0x31 set ASC            wValue 0 or 1; co2.asc_enabled = wValue != 0
//   0x32 get ASC            wValue 0; payload [asc_enabled]
//   0xFE kz write guard     unlocks 0xFA when wValue == config.kz_write_guard, else stalls
//   0xFA kz value           co2.kz_ppm = wValue * wIndex when unlocked and wIndex is a
//                           power of ten from 1 to 10000 (relocks), else stalls
//   0xFB VCP protocol       wValue 2; counted
//   0xFD reset              wValue 0; counted; the device drops off the bus when reset_disconnects
//   anything else           stalls
//
// Fault script: bus.inject(serial, fault) queues faults per device; each
// submitted transfer takes the first queued fault whose request code matches
// (any code when the fault has none), after letting `skip` matching transfers
// pass untouched; a fault applies `times` times. Faults are the libusb outcomes
// a real sensor produces: stall, timeout, error, disconnect, hang (no answer
// until bus.advance() passes the transfer's own timeout), submit_error,
// open_error (applies to libusb_open), and damaged replies: corrupt_check,
// wrong_echo, short_reply (frame cut to `length` bytes), payload (a valid frame
// around `bytes`), frame (exactly `bytes`), overlong_length (actual_length
// reported beyond the data stage).
//
// Threads: the bus has its own lock, so device listing may run on another
// thread than the event passes; callbacks run without the lock held.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sorvik::usb_sim {

struct channel {
    std::uint16_t chip_id = 0;
    std::vector<std::uint8_t> calibration;
    std::vector<std::uint8_t> raw;
    // x0, y0, x1, y1, x2, y2; empty: the channel stalls user-calibration reads.
    std::optional<std::array<double, 6>> user_points;
    // Coefficients stored by coefficient commits.
    std::array<std::optional<double>, 3> coeffs{};
};

struct co2_state {
    bool asc_enabled = false;
    std::optional<int> frc_ppm;
    std::optional<int> kz_ppm;
    bool kz_unlocked = false;
};

struct device_config {
    std::uint16_t vendor_id = 0x289B;
    std::uint16_t product_id = 0x0001;
    std::uint16_t bcd_device = 0x0215;
    std::string manufacturer = "Sorvik";
    std::string product = "VCP-TEST";
    std::string serial = "E012345";
    std::uint8_t bus_number = 1;
    std::uint8_t address = 2;
    std::vector<std::uint8_t> port_numbers{1};
    std::vector<channel> channels;
    // Reported by request 0x02 instead of channels.size().
    std::optional<std::uint8_t> reported_channel_count;
    std::uint16_t kz_write_guard = 0x5A5A;
    // A reset makes the device leave the bus (its transfer ends with NO_DEVICE).
    bool reset_disconnects = false;
    // libusb_get_device_descriptor fails for this device.
    bool descriptor_error = false;
    // Raw string descriptors by index, delivered instead of the built ones.
    std::map<std::uint8_t, std::vector<std::uint8_t>> string_overrides;
};

enum class fault_kind {
    stall,
    timeout,
    error,
    disconnect,
    hang,
    submit_error,
    open_error,
    corrupt_check,
    wrong_echo,
    short_reply,
    payload,
    frame,
    overlong_length,
};

struct fault {
    fault() = default;
    explicit fault(fault_kind k, std::optional<std::uint8_t> req = std::nullopt, unsigned n = 1, unsigned skipped = 0)
        : kind(k), request(req), skip(skipped), times(n) {}

    // A frame cut to n bytes.
    static fault short_reply(std::size_t n, std::optional<std::uint8_t> req = std::nullopt) {
        fault f(fault_kind::short_reply, req);
        f.length = n;
        return f;
    }
    // A valid frame (echo and check byte right) around these payload bytes.
    static fault with_payload(std::vector<std::uint8_t> payload, std::optional<std::uint8_t> req = std::nullopt) {
        fault f(fault_kind::payload, req);
        f.bytes = std::move(payload);
        return f;
    }
    // Exactly these bytes in the data stage.
    static fault with_frame(std::vector<std::uint8_t> frame, std::optional<std::uint8_t> req = std::nullopt) {
        fault f(fault_kind::frame, req);
        f.bytes = std::move(frame);
        return f;
    }

    fault_kind kind = fault_kind::stall;
    std::optional<std::uint8_t> request;  // empty: any request
    unsigned skip = 0;                    // matching transfers to let pass first
    unsigned times = 1;
    std::size_t length = 0;           // short_reply: bytes delivered
    std::vector<std::uint8_t> bytes;  // payload / frame
};

// One submitted control transfer.
struct transfer_record {
    std::string serial;
    std::uint8_t bm_request_type = 0;
    std::uint8_t b_request = 0;
    std::uint16_t w_value = 0;
    std::uint16_t w_index = 0;
    std::uint16_t w_length = 0;
    unsigned int timeout_ms = 0;
    bool completed = false;
    int status = -1;                  // libusb_transfer_status once delivered
    std::vector<std::uint8_t> reply;  // bytes delivered in the data stage
};

// State of one simulated sensor; tests may read and change it between passes.
struct device_state {
    device_config config;
    co2_state co2;
    bool plugged = true;
    int open_handles = 0;
    unsigned resets = 0;
    unsigned vcp_switches = 0;
    // Write staging of the chunk-and-commit requests (0x21 and 0x23).
    std::array<std::uint8_t, 16> write_buffer{};
    std::vector<fault> faults;
};

class bus {
public:
    static bus& instance();
    ~bus();

    // Unplugs everything and clears faults, records and failure switches.
    // Objects still referenced by code under test stay valid.
    void reset();

    // Adds a device at the end of the device list; the reference stays valid
    // until reset().
    device_state& plug(device_config config);
    // The device leaves the bus: listing skips it, opening and submitting fail
    // with NO_DEVICE, and its pending transfers end with NO_DEVICE at the next
    // event-handling call.
    void unplug(const std::string& serial);
    device_state* find(const std::string& serial);

    void inject(const std::string& serial, fault f);

    // Failure switches: the next n calls fail with the given libusb error.
    void fail_init(int error);
    void fail_device_list(int error);
    void fail_handle_events(int error, unsigned times = 1);
    void fail_alloc(unsigned times = 1);

    // Moves the simulated clock that expires hung transfers.
    void advance(std::chrono::milliseconds by);
    // Real time from submission until a transfer can be delivered (0 at reset).
    void set_latency(std::chrono::nanoseconds latency);
    // The descriptor turns readable until an event-handling call drains it
    // (libusb's own wake-up event); wake_pending() tells whether none has yet.
    void wake();
    bool wake_pending() const;
    // libusb_get_pollfds answers NULL from now on, as on platforms without
    // pollable descriptors (until reset()).
    void disable_pollfds();
    // libusb_cancel_transfer calls made.
    std::uint64_t cancel_calls() const;

    std::vector<transfer_record> transfers() const;
    std::vector<transfer_record> transfers(const std::string& serial) const;
    void clear_transfers();

    // Counters for balance checks.
    std::size_t pending_transfers() const;
    std::int64_t live_transfers() const;  // allocated and not freed
    std::int64_t live_contexts() const;
    std::int64_t open_handles() const;  // over all devices
    std::uint64_t handle_events_calls() const;
    // Device-list and event-handling calls made with a null libusb context
    // (refused here; real libusb crashes on them).
    std::uint64_t null_context_calls() const;
    // Time value of the last libusb_handle_events_timeout call (seconds, microseconds).
    std::pair<long long, long long> last_events_timeout() const;

    struct impl;
    impl& internals();

private:
    bus();
    std::unique_ptr<impl> impl_;
};

// A sensor with the given serial and channels (chip id, calibration bytes, raw bytes).
device_config make_sensor(const std::string& serial, std::vector<channel> channels);

// 48 bytes of three x, y points as the firmware sends them.
std::vector<std::uint8_t> points_bytes(const std::array<double, 6>& values);

// A reply frame: code, payload, XOR check byte.
std::vector<std::uint8_t> make_frame(std::uint8_t code, const std::vector<std::uint8_t>& payload);

}  // namespace sorvik::usb_sim
