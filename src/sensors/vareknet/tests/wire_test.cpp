// Wire records, serial fields, byte order, the hub's encoder and the decoder
// against hand-written golden frames.

#include <sorvik/vareknet/protocol.hpp>
#include <sorvik/vareknet/tcp/decoder.hpp>
#include <sorvik/vareknet/utils.hpp>

#include "hub/test_hub.hpp"
#include "decode_helpers.hpp"
#include "sorvik/test_support/log_capture.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

namespace sorvik::vareknet {
namespace {

using tcp::decoder;
using test_support::log_capture;
using testing::bytes;

// Takes the record's bytes in memory order, so a record already swapped to network order can be
// compared with wire bytes directly. T must be trivially copyable for the memcpy to be valid.
template <typename T>
bytes image(const T& record) {
    bytes out(sizeof(T));
    std::memcpy(out.data(), &record, sizeof(T));
    return out;
}

// Takes ints so that hex values and character literals can be mixed without narrowing errors. The
// list must not be longer than the field; bytes it leaves out stay zero.
serial_field field(std::initializer_list<int> values) {
    serial_field f{};
    std::size_t i = 0;
    for (int v : values) {
        f[i++] = static_cast<char>(v);
    }
    return f;
}

TEST(SerialField, TextToField) {
    log_capture logs;
    EXPECT_EQ(utils::serial_to_field("ABC"), field({0x41, 0x42, 0x43, 0, 0, 0, 0}));
    // Ten characters are cut to the seven that fit, with no terminator.
    EXPECT_EQ(utils::serial_to_field("ABCDEFGHIJ"), field({0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47}));
    // Checked before the empty case below, because neither padding nor cutting may log, while an
    // empty serial logs one error.
    EXPECT_EQ(logs.lines().size(), 0U);
    EXPECT_EQ(utils::serial_to_field(""), field({0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(logs.count_containing(common::log::error, "serial is empty: consider initializing it..."), 1U);
}

TEST(SerialField, FieldToText) {
    log_capture logs;
    // A NUL between characters is skipped and does not end the text: 'A', 0, 'B' reads as "AB".
    EXPECT_EQ(utils::serial_from_field(field({0x41, 0, 0x42, 0, 0, 0, 0})), "AB");
    // All seven bytes are in use, so the reader must stop at the field's size and not look for a
    // NUL.
    EXPECT_EQ(utils::serial_from_field(field({'E', '0', '1', '2', '3', '4', '5'})), "E012345");
    EXPECT_EQ(logs.lines().size(), 0U);
    EXPECT_EQ(utils::serial_from_field(field({0, 0, 0, 0, 0, 0, 0})), "");
    EXPECT_EQ(logs.count_containing(common::log::error, "serial is empty: consider initializing it..."), 1U);
}

TEST(SerialField, PrintableEscapesControlBytes) {
    EXPECT_EQ(utils::printable("E01234"), "E01234");
    // The explicit length of 5 keeps the NUL and the 'c' behind it, which a plain literal would
    // lose.
    EXPECT_EQ(utils::printable(std::string("a\nb\0c", 5)), "a\\x0Ab\\x00c");
    // The backslash is escaped too, otherwise a text that really contains \x0A would look the same
    // as an escaped newline.
    EXPECT_EQ(utils::printable("\\"), "\\x5C");
}

// A peer's name of any length is quoted by its start, and the cut is marked;
// one of the bound's length is quoted whole.
TEST(SerialField, PrintableQuotesALongTextCut) {
    const std::string bound(utils::max_printable_bytes, 'n');
    EXPECT_EQ(utils::printable(bound), bound);
    // One byte of the bound is given up for the mark, so the text keeps max_printable_bytes - 1
    // characters.
    EXPECT_EQ(utils::printable(std::string(100'000, 'n')),
              std::string(utils::max_printable_bytes - 1, 'n') + "\u2026");
    // The bound counts bytes of the input, not of the output: each newline becomes the four
    // characters \x0A, and the ellipsis takes three bytes in UTF-8.
    const std::string escaped = utils::printable(std::string(100'000, '\n'));
    EXPECT_EQ(escaped.size(), (utils::max_printable_bytes - 1) * 4 + 3) << "each byte escaped, then the mark";
}

TEST(Flags, HasFlags) {
    EXPECT_TRUE(has_flags(0x10, 0x10));
    EXPECT_TRUE(has_flags(0x11, 0x10));
    EXPECT_FALSE(has_flags(0x01, 0x10));
    // 0xFFFFFFEF has every bit set except 0x10, so a test for any common or nonzero bit would be
    // caught here.
    EXPECT_FALSE(has_flags(0xFFFFFFEF, 0x10));
    // An empty mask asks for nothing and is therefore met even by zero flags.
    EXPECT_TRUE(has_flags(0, 0));
}

TEST(ByteOrder, RequestRecords) {
    requests::hello_payload hello;
    hello.first = 1;
    hello.second = 1;
    EXPECT_EQ(image(requests::hello_payload::to_network(hello)), (bytes{0x28, 0x9B, 0x01, 0x01}));
    // The discovery request, left at its defaults, has the same bytes as a whole hello request,
    // with the code 0x00 in front.
    EXPECT_EQ(image(requests::discovery_payload::to_network({})), (bytes{0x00, 0x28, 0x9B, 0x01, 0x01}));
    // The same swap serves both directions.
    EXPECT_EQ(+requests::hello_payload::to_network(requests::hello_payload::to_network(hello)).magic, 0x289B);
}

TEST(ByteOrder, ResponseBlocks) {
    // Sixteen bytes: serial 0 to 6, firmware 7 and 8, port 9, flags 10 to 13, channel count 14 and
    // name length 15.
    const bytes header_wire{'E', '0', '1', 0, 0, 0, 0, 3, 7, 2, 0x12, 0x34, 0x56, 0x78, 9, 10};
    responses::header_block header;
    std::memcpy(&header, header_wire.data(), 16);
    const auto host = responses::header_block_from_network(header);
    // Flags begin at offset 10, which is not a multiple of four. The unary plus passes a copy of
    // the value to the macro, which would otherwise bind a reference to an unaligned field.
    EXPECT_EQ(+host.flags, 0x12345678U);
    // Both names must give the firmware's major number, which is byte 7 on the wire.
    EXPECT_EQ(host.firmware_version_major, 3);
    EXPECT_EQ(host.firmware_major, 3);
    EXPECT_EQ(host.firmware_minor, 7);
    EXPECT_EQ(host.device_port, 2);
    EXPECT_EQ(host.channel_count, 9);
    EXPECT_EQ(host.name_length, 10);

    responses::channel_block chip;
    const bytes chip_wire{0x01, 0x02};
    std::memcpy(&chip, chip_wire.data(), 2);
    EXPECT_EQ(responses::channel_block_from_network(chip).chip_id, 0x0102);

    const bytes reading_wire{0x05, 0x03, 0xFF, 0xFF, 0xFF, 0xFE};
    responses::data_channel_block_payload reading;
    std::memcpy(&reading, reading_wire.data(), 6);
    const auto r = responses::data_channel_block_payload::from_network(reading);
    EXPECT_EQ(r.unit, 5);
    EXPECT_EQ(r.type, 3);
    // The value travels as 32 raw bits; 0xFFFFFFFE read as a signed number is -2.
    EXPECT_EQ(static_cast<std::int32_t>(+r.value), -2);

    // Fifteen bytes: two of magic, protocol and three version numbers, device count 5, seven of
    // serial, and name length 3. The name itself is not part of the record.
    const bytes discovery_wire{0x28, 0x9B, 1, 2, 3, 4, 5, 'H', 'U', 'B', 0, 0, 0, 0, 3};
    responses::discovery_payload discovery;
    std::memcpy(&discovery, discovery_wire.data(), 15);
    const auto d = responses::discovery_payload::from_network(discovery);
    EXPECT_EQ(+d.magic, 0x289B);
    EXPECT_EQ(d.device_count, 5);
    EXPECT_EQ(d.name_length, 3);
    EXPECT_EQ(utils::serial_from_field(d.serial), "HUB");
}

TEST(HubEncoder, GoldenFrames) {
    namespace encode = testing::encode;
    EXPECT_EQ(encode::hello_request(1, 1), (bytes{0x00, 0x28, 0x9B, 0x01, 0x01}));
    EXPECT_EQ(encode::subscribe_request("E01234"), (bytes{0x02, 0x45, 0x30, 0x31, 0x32, 0x33, 0x34, 0x00}));
    // With no sensors the count byte is still sent, whereas the data response without entries
    // below ends right after its timestamp.
    EXPECT_EQ(encode::list_response({}), (bytes{0x01, 0x00}));
    EXPECT_EQ(encode::pong(), (bytes{0x07}));
    EXPECT_EQ(encode::device_disconnect(0x0102030405060708ULL, "AB"),
              (bytes{0x06, 1, 2, 3, 4, 5, 6, 7, 8, 'A', 'B', 0, 0, 0, 0, 0}));
    EXPECT_EQ(encode::data_response(1, {}), (bytes{0x04, 0, 0, 0, 0, 0, 0, 0, 1}));

    testing::sensor s;
    s.serial = "E1";
    s.name = "n";
    s.firmware_major = 3;
    s.firmware_minor = 4;
    s.device_port = 5;
    s.flags = 0x10;
    s.chip_ids = {0x0102};
    s.calpoints = {{1.0, 2.0, NAN, NAN, NAN, NAN}};
    const auto entry = encode::device_entry(s);
    // Header 16, name 1, chip id 2 and six doubles of 8 bytes make 67. ASSERT, because the slice
    // below needs at least 20 bytes.
    ASSERT_EQ(entry.size(), 16U + 1 + 2 + 48);
    // The twentieth byte, 0x3F, is the first of the double 1.0, so the slice also pins where the
    // calibration points start.
    EXPECT_EQ(bytes(entry.begin(), entry.begin() + 20),
              (bytes{'E', '1', 0, 0, 0, 0, 0, 3, 4, 5, 0, 0, 0, 0x10, 1, 1, 'n', 0x01, 0x02, 0x3F}));
}

// These must stay above the frames that use them: objects at namespace scope in one file are
// initialised from top to bottom, and a frame built earlier would copy empty vectors.
const bytes one_be{0x3F, 0xF0, 0, 0, 0, 0, 0, 0};  // 1.0
const bytes two_be{0x40, 0x00, 0, 0, 0, 0, 0, 0};  // 2.0
const bytes nan_be{0x7F, 0xF8, 0, 0, 0, 0, 0, 0};  // NaN

// Hand-written frames, in wire order.
const bytes golden_hello{0x00, 1, 2, 3, 4, 'H', 'U', 'B', '0', '0', '0', '1', 5, 'H', 'u', 'b', 0x00, '1'};
// Two sensors with different layouts in one frame: the first has 48 bytes of calibration after
// each chip id, the second has neither calibration nor a name. A wrong length for the first would
// shift everything read for the second.
const bytes golden_list = cat({{0x01, 0x02},
                               // sensor 1: flags 0x10, 2 channels, name "abc"
                               {'E', '0', '1', '2', '3', '4', 0, 3, 7, 2, 0, 0, 0, 0x10, 2, 3, 'a', 'b', 'c'},
                               {0x00, 0x0A},
                               one_be,
                               two_be,
                               nan_be,
                               nan_be,
                               nan_be,
                               nan_be,
                               {0x01, 0x02},
                               two_be,
                               one_be,
                               nan_be,
                               nan_be,
                               nan_be,
                               nan_be,
                               // sensor 2: flags 0x01, 1 channel, no name
                               {'F', '9', 0, 0, 0, 0, 0, 1, 0, 4, 0, 0, 0, 0x01, 1, 0},
                               {0xFF, 0xFF}});
const bytes golden_subscribe{0x02, 0x00, 'E', '0', '1', '2', '3', '4', 0};
const bytes golden_unsubscribe{0x03, 0x00, 'E', '0', '1', '2', '3', '4', 0};
// Flags are zero, so the chip ids follow each other directly. Firmware minor 8 and the name "xy"
// differ from the list's entry for the same serial, which shows that the values come from this
// frame.
const bytes golden_connect = cat({{0x05, 0, 0, 0, 0, 0, 0, 0x01, 0x02},
                                  {'E', '0', '1', '2', '3', '4', 0, 3, 8, 2, 0, 0, 0, 0, 2, 2, 'x', 'y'},
                                  {0x00, 0x0A, 0x00, 0x0B}});
// The frame carries no device count and no channel count, so the decoder has to know both from
// earlier messages. Here one device with two channels gives 7 + 2 * 6 bytes after the timestamp.
const bytes golden_data = cat({{0x04, 0, 0, 0, 0, 0, 0, 0x10, 0x00},
                               {'E', '0', '1', '2', '3', '4', 0},
                               {0x01, 0x00, 0x41, 0xA4, 0x00, 0x00},    // 20.5 as float
                               {0x07, 0x03, 0x00, 0x00, 0x01, 0x02}});  // error code 258
const bytes golden_disconnect{0x06, 0, 0, 0, 0, 0, 0, 0, 0x09, 'E', '0', '1', '2', '3', '4', 0};

// The parameter is the chunk size in which the stream is fed to the decoder.
class GoldenFrames : public ::testing::TestWithParam<std::size_t> {};

TEST_P(GoldenFrames, DecodeEveryResponse) {
    log_capture logs;
    decoder d("hub:10395");
    // The order matters: the list and the connect give the channel count before the data frame
    // needs it, and the disconnect and unsubscribe come after the data so that the tables can be
    // checked for removal at the end.
    const auto out = run(d,
                         cat({golden_hello,
                              golden_list,
                              golden_subscribe,
                              golden_connect,
                              golden_data,
                              {0x07},
                              golden_disconnect,
                              golden_unsubscribe}),
                         GetParam());
    using st = decoder::status;
    // ASSERT, because the checks below take the first message of each kind and need it to be
    // there.
    ASSERT_EQ(out.statuses, (std::vector<st>{st::hello, st::list, st::subscribe, st::device_connect, st::data, st::pong,
                                             st::device_disconnect, st::unsubscribe}));

    const auto& hello = out.hellos.at(0);
    EXPECT_EQ(hello.payload.code, 0);
    EXPECT_EQ(hello.payload.protocol, 1);
    EXPECT_EQ(hello.payload.version_major, 2);
    EXPECT_EQ(hello.payload.version_minor, 3);
    EXPECT_EQ(hello.payload.version_revision, 4);
    EXPECT_EQ(utils::serial_from_field(hello.payload.serial), "HUB0001");
    // The literal is split because "\01" would be read as one octal escape; apart, it is a NUL
    // followed by the character '1'. The length of 5 keeps what comes after the NUL.
    EXPECT_EQ(hello.name, std::string("Hub\0"
                                      "1",
                                      5));

    const auto& list = out.lists.at(0);
    EXPECT_EQ(list.payload.code, 1);
    EXPECT_EQ(list.payload.device_count, 2);
    // Guards the indexing below, as do the other size checks made with ASSERT.
    ASSERT_EQ(list.headers.size(), 2U);
    EXPECT_EQ(+list.headers[0].flags, 0x10U);
    EXPECT_EQ(list.headers[0].firmware_major, 3);
    EXPECT_EQ(list.headers[0].firmware_minor, 7);
    EXPECT_EQ(list.headers[0].device_port, 2);
    EXPECT_EQ(list.names, (std::vector<std::string>{"abc", ""}));
    ASSERT_EQ(list.channels[0].size(), 2U);
    EXPECT_EQ(+list.channels[0][0].chip_id, 0x000A);
    EXPECT_EQ(+list.channels[0][1].chip_id, 0x0102);
    ASSERT_EQ(list.calpoints[0].size(), 2U);
    EXPECT_EQ(+list.calpoints[0][0].x0, 1.0);
    EXPECT_EQ(+list.calpoints[0][0].y0, 2.0);
    // NaN is not equal to itself, so it cannot be checked with EXPECT_EQ.
    EXPECT_TRUE(std::isnan(list.calpoints[0][0].x1));
    EXPECT_EQ(+list.calpoints[0][1].x0, 2.0);
    EXPECT_EQ(+list.headers[1].flags, 0x01U);
    ASSERT_EQ(list.channels[1].size(), 1U);
    EXPECT_EQ(+list.channels[1][0].chip_id, 0xFFFF);
    // A sensor without calibration still has its own, empty, entry, so the index stays in step
    // with headers and channels.
    EXPECT_TRUE(list.calpoints[1].empty());

    EXPECT_EQ(out.subscribes.at(0).code, 2);
    EXPECT_EQ(out.subscribes.at(0).error, 0);

    const auto& connect = out.connects.at(0);
    EXPECT_EQ(connect.payload.code, 5);
    EXPECT_EQ(+connect.payload.timestamp, 0x0102U);
    EXPECT_EQ(connect.header.firmware_minor, 8);
    EXPECT_EQ(connect.name, "xy");
    ASSERT_EQ(connect.channels.size(), 2U);
    EXPECT_EQ(+connect.channels[1].chip_id, 0x000B);
    EXPECT_TRUE(connect.calpoints.empty());

    const auto& data = out.data.at(0);
    EXPECT_EQ(data.payload.code, 4);
    EXPECT_EQ(+data.payload.timestamp, 0x1000U);
    ASSERT_EQ(data.devices.size(), 1U);
    EXPECT_EQ(utils::serial_from_field(data.devices[0].serial), "E01234");
    ASSERT_EQ(data.channels[0].size(), 2U);
    EXPECT_EQ(data.channels[0][0].unit, 1);
    EXPECT_EQ(data.channels[0][0].type, 0);
    // The value field holds the raw bits 0x41A40000; type 0 means they are to be read as a float,
    // without numeric conversion.
    EXPECT_EQ(std::bit_cast<float>(+data.channels[0][0].value), 20.5F);
    EXPECT_EQ(data.channels[0][1].unit, 7);
    EXPECT_EQ(data.channels[0][1].type, 3);
    // Type 3 marks an error code, which stays an integer: 0x0102 is 258.
    EXPECT_EQ(+data.channels[0][1].value, 258U);

    EXPECT_EQ(out.disconnects.at(0).code, 6);
    EXPECT_EQ(+out.disconnects.at(0).timestamp, 9U);
    EXPECT_EQ(out.unsubscribes.at(0).code, 3);

    // Tables after the stream: the count stays, the link and the subscription went.
    EXPECT_EQ(d.channel_counts().at("E01234"), 2);
    // F9 appeared only in the list, so a listed sensor's count is kept even without a connect or a
    // subscription.
    EXPECT_EQ(d.channel_counts().at("F9"), 1);
    EXPECT_TRUE(d.connected_serials().empty());
    EXPECT_TRUE(d.subscribed_serials().empty());

    // Exactly one line per message at every chunk size: a frame that arrives in pieces must not be
    // logged again each time more bytes come in.
    EXPECT_EQ(logs.count_containing(common::log::trace, "tcp client(hub:10395): hello response from serial(HUB0001)"),
              1U);
    EXPECT_EQ(logs.count_containing(common::log::trace, "tcp client(hub:10395): list response with 2 device(s)"), 1U);
    EXPECT_EQ(logs.count_containing("tcp client(hub:10395): subscribe response for serial(E01234) error(0)"), 1U);
    EXPECT_EQ(logs.count_containing("tcp client(hub:10395): device connect for serial(E01234)"), 1U);
    EXPECT_EQ(logs.count_containing("tcp client(hub:10395): data response with 1 device(s)"), 1U);
    EXPECT_EQ(logs.count_containing("tcp client(hub:10395): device disconnect for serial(E01234)"), 1U);
    EXPECT_EQ(logs.count_containing("tcp client(hub:10395): unsubscribe response for serial(E01234) error(0)"), 1U);
}

// Whole stream at once, byte by byte, and in odd chunks: the same messages.
INSTANTIATE_TEST_SUITE_P(Chunks, GoldenFrames, ::testing::Values(1 << 20, 1, 3, 7));

}  // namespace
}  // namespace sorvik::vareknet
