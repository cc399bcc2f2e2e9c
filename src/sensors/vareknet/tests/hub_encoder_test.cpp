// The test hub's own encoder against hand-written frames: other subsystems'
// tests trust the hub, so every frame it sends is pinned byte for byte.

#include "hub/test_hub.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace sorvik::vareknet::testing {
namespace {

// One pinned frame: the label, what the encoder produced, and the bytes written out by hand. Both
// byte vectors are built before the comparing loop starts.
struct golden {
    const char* what;
    bytes actual;
    bytes expected;
};

// The calibration points are filled in whatever flags says, so a row with flags 0x01 shows that
// the flag, not the presence of points, decides whether they are sent. Each chip id has two
// different bytes, 0x0102 and 0xA0B0, so a swapped byte order cannot pass.
sensor two_channel_sensor(std::uint32_t flags) {
    sensor s;
    s.serial = "E01234";
    s.name = "ab";
    s.firmware_major = 3;
    s.firmware_minor = 7;
    s.device_port = 2;
    s.flags = flags;
    s.chip_ids = {0x0102, 0xA0B0};
    s.calpoints = {{1.0, 2.0, NAN, NAN, NAN, NAN}, {-2.0, 0.5, 0, 0, 0, 0}};
    return s;
}

// Serial padded with NUL to seven bytes, firmware 3.7, port 2, flags as four bytes with the
// highest first, then channel count 2, name length 2 and the name itself.
const bytes header_0x10{'E', '0', '1', '2', '3', '4', 0, 3, 7, 2, 0, 0, 0, 0x10, 2, 2, 'a', 'b'};
const bytes header_0x01{'E', '0', '1', '2', '3', '4', 0, 3, 7, 2, 0, 0, 0, 0x01, 2, 2, 'a', 'b'};
// Six big-endian doubles, 48 bytes per channel. NaN has many bit patterns, and the frames are
// pinned to 0x7FF8 followed by zeros.
const bytes cal_0{0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x40, 0x00, 0, 0, 0, 0, 0, 0,   // 1.0, 2.0
                  0x7F, 0xF8, 0, 0, 0, 0, 0, 0, 0x7F, 0xF8, 0, 0, 0, 0, 0, 0,   // NaN, NaN
                  0x7F, 0xF8, 0, 0, 0, 0, 0, 0, 0x7F, 0xF8, 0, 0, 0, 0, 0, 0};  // NaN, NaN
const bytes cal_1{0xC0, 0x00, 0, 0, 0, 0, 0, 0, 0x3F, 0xE0, 0, 0, 0, 0, 0, 0,   // -2.0, 0.5
                  0,    0,    0, 0, 0, 0, 0, 0, 0,    0,    0, 0, 0, 0, 0, 0,
                  0,    0,    0, 0, 0, 0, 0, 0, 0,    0,    0, 0, 0, 0, 0, 0};

// Lets the longer rows be put together from the shared header and calibration blocks.
bytes join(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

TEST(HubEncoder, EveryFrameByteForByte) {
    // The inputs sit at the edges of the format: a ten-character serial is cut to its first seven,
    // a name with a NUL inside is carried by its length of 3, and a data entry without readings is
    // just its serial. The float 20.5 is 1.28125 times 2^4, so its bits are 0x41A40000.
    const std::vector<golden> rows{
        {"hello request", encode::hello_request(1, 1), {0x00, 0x28, 0x9B, 0x01, 0x01}},
        {"list request", encode::list_request(), {0x01}},
        {"data request", encode::data_request(), {0x04}},
        {"ping request", encode::ping_request(), {0x07}},
        {"subscribe request, long serial",
         encode::subscribe_request("ABCDEFGHIJ"),
         {0x02, 'A', 'B', 'C', 'D', 'E', 'F', 'G'}},
        {"hello response",
         encode::hello_response(9, 1, 2, 3, "HUB01", std::string("N\0m", 3)),
         {0x00, 9, 1, 2, 3, 'H', 'U', 'B', '0', '1', 0, 0, 3, 'N', 0, 'm'}},
        {"hello response without name",
         encode::hello_response(0, 0, 0, 0, "", ""),
         {0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"list response, calibration points after each chip id", encode::list_response({two_channel_sensor(0x10)}),
         join({{0x01, 0x01}, header_0x10, {0x01, 0x02}, cal_0, {0xA0, 0xB0}, cal_1})},
        {"list response, flags without 0x10", encode::list_response({two_channel_sensor(0x01)}),
         join({{0x01, 0x01}, header_0x01, {0x01, 0x02, 0xA0, 0xB0}})},
        {"subscribe response", encode::subscribe_response(3, "E01234"), {0x02, 3, 'E', '0', '1', '2', '3', '4', 0}},
        {"unsubscribe response", encode::unsubscribe_response(0, "E01234"), {0x03, 0, 'E', '0', '1', '2', '3', '4', 0}},
        {"data response",
         encode::data_response(0x0102030405060708ULL,
                               {encode::data_entry("E1", {reading::of_float(0x01, 20.5F), {0x07, 3, 0x01020304}}),
                                encode::data_entry("E2", {})}),
         {0x04, 1,   2,    3,    4,    5,    6, 7,    8,                          // timestamp
          'E',  '1', 0,    0,    0,    0,    0, 0x01, 0, 0x41, 0xA4, 0x00, 0x00,  // 20.5 as float
          0x07, 3,   0x01, 0x02, 0x03, 0x04,                                      // error code
          'E',  '2', 0,    0,    0,    0,    0}},                                 // no channels
        {"device connect", encode::device_connect(0x1122334455667788ULL, two_channel_sensor(0x01)),
         join({{0x05, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, header_0x01, {0x01, 0x02, 0xA0, 0xB0}})},
        {"device disconnect",
         encode::device_disconnect(9, "E01234"),
         {0x06, 0, 0, 0, 0, 0, 0, 0, 9, 'E', '0', '1', '2', '3', '4', 0}},
        {"pong", encode::pong(), {0x07}},
    };
    // EXPECT rather than ASSERT, so one wrong frame does not hide the rows after it; the trace
    // adds the row's label to the failure.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.actual, row.expected);
    }
}

}  // namespace
}  // namespace sorvik::vareknet::testing
