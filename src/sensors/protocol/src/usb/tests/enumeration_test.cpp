// Device lists, device handles, string descriptors and device details.

#include <libusb.h>

#include "usb_test_support.hpp"

namespace sorvik::protocol::usb::testing {
namespace {

using namespace std::chrono_literals;
using sorvik::usb_sim::device_config;
using sorvik::usb_sim::make_sensor;

// Checks how sensors are found on the bus, opened and described. find_devices lists handles
// filtered by vendor and product, a handle counts its opens and closes, and device_details opens a
// handle, reads its descriptors, passes the result to a callback and closes it again. The tests
// shape the simulated device through its configuration, then compare return values, recorded
// details and log lines. Balanced opens are checked throughout, on failing paths as well, because
// a leaked open would keep the libusb handle in use.
TEST(is_legacy_device, only_the_older_line) {
    EXPECT_TRUE(is_legacy_device(0x1781, 0x0A98));
    EXPECT_FALSE(is_legacy_device(0x289B, 0x0A98));
    EXPECT_FALSE(is_legacy_device(0x1781, 0x0A99));
}

class enumeration_test : public usb_fixture {
protected:
    // Vendor and product are set after make_sensor, so a test controls exactly the two ids that
    // the filters look at.
    device_config sensor(const std::string& s, std::uint16_t vid, std::uint16_t pid) {
        auto c = make_sensor(s, {});
        c.vendor_id = vid;
        c.product_id = pid;
        return c;
    }

    // The field order is part of the contract with recorder, which fills this struct by position;
    // moving a field would silently mix up values of compatible types.
    struct details {
        int calls = 0;
        std::uint8_t bus = 0, address = 0, port = 0;
        std::vector<std::uint8_t> ports;
        std::uint16_t vid = 0, pid = 0;
        std::string manufacturer, product, serial;
        std::uint8_t major = 0, minor = 0;
        std::shared_ptr<device_handle> handle;
    };

    // The callback keeps a reference to d, so d must outlive it. The stored shared_ptr also keeps
    // the handle alive for as long as d holds it.
    device_details_callback recorder(details& d) {
        return [&d](std::uint8_t bus_number, std::uint8_t address, std::uint8_t port,
                    const std::vector<std::uint8_t>& ports, std::uint16_t vid, std::uint16_t pid,
                    const std::string& manufacturer, const std::string& product, std::uint8_t major, std::uint8_t minor,
                    const std::string& s, std::shared_ptr<device_handle> h) {
            ++d.calls;
            // The whole record is replaced on each call, so the counter is carried over
            // explicitly; otherwise it would fall back to zero.
            d = details{d.calls, bus_number, address, port, ports, vid, pid, manufacturer, product, s, major, minor, h};
        };
    }

    // A serial number is a string descriptor and can be read just from an open device, so each
    // candidate is opened, read and closed in turn. Devices that fail to open are passed over, and
    // null is returned when no serial matches.
    std::shared_ptr<device_handle> handle_of(const std::string& s) {
        for (auto& h : find_devices(ctx, {})) {
            if (h->open()) {
                std::string text;
                libusb_device_descriptor d{};
                libusb_get_device_descriptor(h->device(), &d);
                const bool match = get_string_descriptor(h->handle(), d.iSerialNumber, text) && text == s;
                // Closing before the return gives the caller a handle with no opens of its own,
                // which the device details test relies on when it checks the count afterwards.
                h->close();
                if (match) {
                    return h;
                }
            }
        }
        return nullptr;
    }
};

TEST_F(enumeration_test, filters_vendors_and_the_gateway) {
    bus().plug(sensor("E000002", 0x1781, 0x0A98));
    bus().plug(sensor("E000003", 0x289B, 0x0B00));  // the network gateway
    bus().plug(sensor("E000004", 0x046D, 0xC077));  // another vendor
    log_capture logs;

    // An empty filter lets every supported vendor through: the fixture's own sensor and E000002
    // remain. The gateway's product id 0x0B00 is 2816 in the log, and vendor 0x046D is 1133.
    EXPECT_EQ(find_devices(ctx, {}).size(), 2u);
    EXPECT_EQ(logs.count(debug, "Ostrel PID(2816) is not supported on USB: skipping..."), 1u);
    EXPECT_EQ(logs.count(info, "VID(1133) not supported: skipping..."), 1u);

    EXPECT_EQ(find_devices(ctx, {0x1781}).size(), 1u);
    // A filter vendor outside the supported list still yields nothing.
    EXPECT_TRUE(find_devices(ctx, {0x046D}).empty());
    // Three calls have been made, but the message appears twice: the call filtered to 0x1781
    // dropped this device before the supported list was consulted.
    EXPECT_EQ(logs.count(info, "VID(1133) not supported: skipping..."), 2u);
    EXPECT_EQ(find_devices(ctx, vendor_ids).size(), 2u);
}

TEST_F(enumeration_test, unreadable_descriptor_and_failed_list) {
    auto broken = sensor("E000005", 0x289B, 0x0001);
    broken.descriptor_error = true;
    bus().plug(broken);
    log_capture logs;
    // One unreadable device is skipped without ending the listing. Its index is 1 because the
    // fixture's sensor comes first, at index 0.
    EXPECT_EQ(find_devices(ctx, {}).size(), 1u);
    EXPECT_EQ(
        logs.count(warning, "failed to get device descriptor with error_name(LIBUSB_ERROR_IO) for device index(1)"),
        1u);

    bus().fail_device_list(LIBUSB_ERROR_NO_MEM);
    EXPECT_TRUE(find_devices(ctx, {}).empty());
    EXPECT_EQ(logs.count(warning, "failed to get USB device list with error_name(LIBUSB_ERROR_NO_MEM)"), 1u);
    // A failed list ends like an empty one, with this message as well as the warning.
    EXPECT_EQ(logs.count(debug, "no USB device found"), 1u);

    bus().reset();
    EXPECT_TRUE(find_devices(ctx, {}).empty());
    EXPECT_EQ(logs.count(debug, "no USB device found"), 2u);
}

TEST_F(enumeration_test, open_and_close_by_counting) {
    EXPECT_TRUE(handle->open());
    EXPECT_TRUE(handle->open());
    handle->close();
    EXPECT_EQ(handle->open_count(), 1u);
    EXPECT_NE(handle->handle(), nullptr);
    handle->close();
    EXPECT_EQ(handle->handle(), nullptr);
    // One close too many must leave the count at zero; if it wrapped around, the next open would
    // not reach libusb.
    handle->close();
    EXPECT_EQ(handle->open_count(), 0u);
    EXPECT_EQ(bus().open_handles(), 0);

    EXPECT_TRUE(handle->open());
    EXPECT_TRUE(handle->open());
    // Three deferred closes stand against two opens. Applying them stops at zero and discards the
    // extra one, so it cannot undo a later open.
    for (int i = 0; i < 3; ++i) {
        handle->defer_close();
    }
    handle->apply_deferred_closes();
    EXPECT_EQ(handle->open_count(), 0u);
    EXPECT_EQ(handle->deferred_closes(), 0u);
    EXPECT_EQ(bus().open_handles(), 0);

    // A handle destroyed while open closes its libusb handle.
    EXPECT_TRUE(handle->open());
    EXPECT_EQ(bus().open_handles(), 1);
    handle.reset();
    EXPECT_EQ(bus().open_handles(), 0);
}

TEST_F(enumeration_test, failed_open_changes_nothing) {
    bus().inject(serial, sorvik::usb_sim::fault{sorvik::usb_sim::fault_kind::open_error});
    log_capture logs;
    EXPECT_FALSE(handle->open());
    // A failed open must not be counted, as callers do not close after it and the count would stay
    // too high.
    EXPECT_EQ(handle->open_count(), 0u);
    EXPECT_EQ(
        logs.count(warning, "failed to open device handle for bus(1) address(2) with error_name(LIBUSB_ERROR_ACCESS)"),
        1u);
    bus().unplug(serial);
    EXPECT_FALSE(handle->open());
}

TEST_F(enumeration_test, device_details_of_a_new_sensor) {
    auto c = make_sensor("A123456", {});
    c.vendor_id = 0x1781;
    c.product_id = 0x0A98;
    // The high byte is taken as a plain number, 0x10 giving 16, while the low byte is read as two
    // decimal digits, 0x99 giving 99.
    c.bcd_device = 0x1099;
    c.manufacturer = "Sorvik GmbH";
    c.product = "VCP-WEN420";
    c.bus_number = 3;
    c.address = 17;
    // Seven ports is the deepest path that is accepted; a path of eight is the failing case
    // further down. The reported port is the last entry.
    c.port_numbers = {1, 2, 3, 4, 5, 6, 7};
    bus().plug(c);
    auto h = handle_of("A123456");
    ASSERT_NE(h, nullptr);

    details d;
    log_capture logs;
    EXPECT_TRUE(device_details(h, {}, recorder(d)));
    ASSERT_EQ(d.calls, 1);
    EXPECT_EQ(d.bus, 3);
    EXPECT_EQ(d.address, 17);
    EXPECT_EQ(d.port, 7);
    EXPECT_EQ(d.ports, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(d.vid, 0x1781);
    EXPECT_EQ(d.pid, 0x0A98);
    EXPECT_EQ(d.manufacturer, "Sorvik GmbH");
    EXPECT_EQ(d.product, "VCP-WEN420");
    EXPECT_EQ(d.serial, "A123456");
    EXPECT_EQ(d.major, 16);
    EXPECT_EQ(d.minor, 99);
    // The callback receives the same handle that was passed in, not a second one for the same
    // device.
    EXPECT_EQ(d.handle, h);
    EXPECT_EQ(
        logs.count(trace, "prod device found with serial number(A123456) for vendor_id(6017) and product_id(2712)"),
        1u);
    // The handle is left as it was found.
    EXPECT_EQ(h->open_count(), 0u);
    EXPECT_EQ(bus().open_handles(), 0);
}

TEST_F(enumeration_test, firmware_version_digits) {
    struct row {
        std::uint16_t bcd;
        std::uint8_t major;
        std::uint8_t minor;
    };
    // The low byte gives high digit times ten plus low digit, without checking that the digits are
    // decimal: 0x15 gives 15, and 0x1A gives 1 * 10 + 10 = 20.
    for (const row r : {row{0x0215, 2, 15}, row{0x1099, 16, 99}, row{0x001A, 0, 20}}) {
        // Runs the fixture's setup again for each row, so the version has to be written after it,
        // to the device now in use.
        SetUp();
        device->config.bcd_device = r.bcd;
        details d;
        EXPECT_TRUE(device_details(handle, {}, recorder(d)));
        EXPECT_EQ(d.major, r.major);
        EXPECT_EQ(d.minor, r.minor);
    }
}

TEST_F(enumeration_test, known_invalid_and_unprogrammed_serials) {
    details d;
    // A serial that is already known counts as success, but the callback is not called, so a
    // caller cannot take true to mean that details were delivered.
    EXPECT_TRUE(device_details(handle, {serial}, recorder(d)));
    EXPECT_EQ(d.calls, 0);

    log_capture logs;
    // An unprogrammed serial is told apart from a malformed one: both return false, but this one
    // is logged at trace level and the other at info.
    device->config.serial = "UNDEF";
    EXPECT_FALSE(device_details(handle, {}, recorder(d)));
    EXPECT_EQ(
        logs.count(trace,
                   "skipping device with non programmed serial number(UNDEF) for vendor_id(10395) and product_id(1)"),
        1u);

    device->config.serial = "bad serial!";
    EXPECT_FALSE(device_details(handle, {}, recorder(d)));
    EXPECT_EQ(logs.count(info,
                         "invalid device serial found with serial number(bad serial!) for vendor_id(10395) and "
                         "product_id(1)"),
              1u);
    EXPECT_EQ(d.calls, 0);
    EXPECT_EQ(bus().open_handles(), 0);
}

TEST_F(enumeration_test, string_descriptor_edges) {
    ASSERT_TRUE(handle->open());
    std::string text = "unchanged";
    struct row {
        std::vector<std::uint8_t> raw;
        bool ok;
        std::string text;
        std::string warning;
    };
    // The first byte is the length the descriptor claims, the second its type. A bare two-byte
    // header is a valid empty string. The second row claims 10 bytes but holds 6, so after the
    // header 4 bytes remain, which make two UTF-16 units, "AB". One byte is too short for a
    // header, and a device type in place of a string type is refused.
    const row rows[] = {
        {{2, LIBUSB_DT_STRING}, true, "", ""},
        {{10, LIBUSB_DT_STRING, 'A', 0, 'B', 0},
         true,
         "AB",
         "Only able to read 6 bytes from a length if 10: resulting string will be truncated"},
        {{2}, false, "", "Invalid string descriptor length(1) it must be greather than (2)"},
        {{4, LIBUSB_DT_DEVICE, 'A', 0}, false, "", "Invalid string descriptor type(1) expected LIBUSB_DT_STRING(3)"},
    };
    for (const auto& r : rows) {
        device->config.string_overrides[7] = r.raw;
        log_capture logs;
        // A fresh output for each row keeps text from an earlier row from hiding a result that was
        // not written.
        std::string out;
        EXPECT_EQ(get_string_descriptor(handle->handle(), 7, out), r.ok);
        EXPECT_EQ(out, r.text);
        if (!r.warning.empty()) {
            EXPECT_EQ(logs.count(warning, r.warning), 1u);
        }
    }
    log_capture logs;
    std::string out;
    // No string was set up for index 9, so the request itself fails, before there is a length or
    // type to check.
    EXPECT_FALSE(get_string_descriptor(handle->handle(), 9, out));
    EXPECT_EQ(logs.count(warning, "Error getting string descriptor: LIBUSB_ERROR_PIPE"), 1u);
    handle->close();
}

TEST_F(enumeration_test, details_fail_cleanly) {
    details d;
    // A single byte is shorter than the two-byte header, so reading the product fails. The
    // callback must not run with part of the details, and the open made for reading must still be
    // closed.
    device->config.string_overrides[2] = {1};  // product string unreadable
    EXPECT_FALSE(device_details(handle, {}, recorder(d)));
    EXPECT_EQ(d.calls, 0);
    EXPECT_EQ(bus().open_handles(), 0);

    // Removes the first fault, so that the next failure can come just from the port path.
    device->config.string_overrides.clear();
    device->config.port_numbers = std::vector<std::uint8_t>(8, 1);  // deeper than a port path can be
    log_capture logs;
    EXPECT_FALSE(device_details(handle, {}, recorder(d)));
    EXPECT_EQ(logs.count(warning, "failed to get port numbers with error_name(LIBUSB_ERROR_OVERFLOW)"), 1u);

    bus().inject(serial, sorvik::usb_sim::fault{sorvik::usb_sim::fault_kind::open_error});
    EXPECT_FALSE(device_details(handle, {}, recorder(d)));
    // The counter has not been reset since the start, so zero here covers all three failures.
    EXPECT_EQ(d.calls, 0);
}

}  // namespace
}  // namespace sorvik::protocol::usb::testing
