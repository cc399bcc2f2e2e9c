// Decoder behaviour on the edges of the format and on malformed input.

#include <sorvik/vareknet/tcp/decoder.hpp>
#include <sorvik/vareknet/utils.hpp>

#include "decode_helpers.hpp"
#include "hub/test_hub.hpp"
#include "sorvik/test_support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace sorvik::vareknet {
namespace {

namespace encode = testing::encode;
using test_support::log_capture;
using st = decoder::status;

// Builds a sensor whose numbers reveal the channel they came from: chip ids run from 1, while the
// first calibration value and the reading value are the channel index from 0. With 2 channels the
// chip ids are 1 and 2 and the reading values 0 and 1. Calibration is filled in whatever the flags
// say, since the encoder decides by the flags whether to write it.
testing::sensor make_sensor(const std::string& serial, std::size_t channels, std::uint32_t flags = 0) {
    testing::sensor s;
    s.serial = serial;
    s.name = "name of " + serial;
    s.flags = flags;
    for (std::size_t c = 0; c < channels; ++c) {
        s.chip_ids.push_back(static_cast<std::uint16_t>(c + 1));
        s.calpoints.push_back({double(c), 1, 2, 3, 4, 5});
        s.readings.push_back({1, 1, static_cast<std::uint32_t>(c)});
    }
    return s;
}

// An empty list is two bytes, 0x01 and a count of 0, so the decoder has to deliver it without
// waiting for a device entry.
TEST(Decoder, ListWithoutDevices) {
    log_capture logs;
    decoder d("h:1");
    const auto out = run(d, encode::list_response({}));
    ASSERT_EQ(out.statuses, (std::vector<st>{st::list}));
    const auto& list = out.lists[0];
    EXPECT_EQ(list.payload.device_count, 0);
    EXPECT_TRUE(list.headers.empty() && list.names.empty() && list.channels.empty() && list.calpoints.empty());
    EXPECT_EQ(logs.count_containing(common::log::trace, "tcp client(h:1): list response with 0 device(s)"), 1U);
}

// List and connect frames carry the same device entry, so each row sends its sensor through both
// and expects the same channel and calibration counts.
TEST(Decoder, CalibrationBlocksFollowOnlyBit0x10) {
    struct row {
        std::uint32_t flags;
        std::size_t channels;
        std::size_t calpoints;
    };
    // 0xFFFFFFEF sets every bit except 0x10, so no other bit may bring in the blocks. The row with
    // 0x10 and 0 channels has the bit but no channel for a block to belong to.
    for (const auto& r : {row{0x10, 2, 2}, row{0x11, 2, 2}, row{0x01, 2, 0}, row{0, 2, 0}, row{0xFFFFFFEF, 3, 0},
                          row{0xFFFFFFFF, 1, 1}, row{0x10, 0, 0}}) {
        SCOPED_TRACE(r.flags);
        decoder d;
        const auto s = make_sensor("S1", r.channels, r.flags);
        // A trailing pong proves that no byte more or less was read.
        const auto out = run(d, cat({encode::list_response({s}), encode::device_connect(1, s), encode::pong()}));
        ASSERT_EQ(out.statuses, (std::vector<st>{st::list, st::device_connect, st::pong}));
        EXPECT_EQ(out.lists[0].channels.at(0).size(), r.channels);
        EXPECT_EQ(out.lists[0].calpoints.at(0).size(), r.calpoints);
        EXPECT_EQ(out.connects[0].channels.size(), r.channels);
        EXPECT_EQ(out.connects[0].calpoints.size(), r.calpoints);
        // Calling back() on an empty vector is undefined, so rows without calibration stop here.
        // The last block belongs to channel index channels - 1: with 2 channels its x0 is 1.
        if (r.calpoints > 0) {
            // The unary plus gives EXPECT_EQ the resulting value instead of a reference to the
            // member itself.
            EXPECT_EQ(+out.lists[0].calpoints[0].back().x0, double(r.channels - 1));
            EXPECT_EQ(+out.lists[0].calpoints[0].back().y2, 5.0);
        }
    }
}

TEST(Decoder, NamesAreRawBytes) {
    decoder d;
    auto s = make_sensor("S1", 1);
    // The explicit length of 4 keeps the NUL and what follows it; built from the literal alone,
    // the string would end after "a".
    s.name = std::string("a\0b\xff", 4);
    auto nameless = make_sensor("S2", 1);
    nameless.name.clear();
    // The nameless sensor comes last in the list, so its name length of 0 is followed directly by
    // its channel data, and the connect frame then has to start at the right byte.
    const auto out = run(d, cat({encode::list_response({s, nameless}), encode::device_connect(1, s)}));
    ASSERT_EQ(out.statuses, (std::vector<st>{st::list, st::device_connect}));
    EXPECT_EQ(out.lists[0].names, (std::vector<std::string>{std::string("a\0b\xff", 4), ""}));
    EXPECT_EQ(out.connects[0].name, std::string("a\0b\xff", 4));
}

// The two tables have different lifetimes: a disconnect removes the serial from the connected set
// but leaves its channel count in place.
TEST(Decoder, ConnectAndDisconnectKeepTheTables) {
    log_capture logs;
    decoder d("h:1");
    auto s = make_sensor("NEW", 3);
    auto out = run(d, encode::device_connect(1, s));
    EXPECT_EQ(d.channel_counts().at("NEW"), 3);
    EXPECT_TRUE(d.connected_serials().contains("NEW"));
    // A second connect overwrites the count.
    s.chip_ids.resize(1);
    // The encoder takes the channel count from chip_ids, so shrinking that vector alone turns 3
    // channels into 1; readings are not part of a connect frame.
    out = run(d, encode::device_connect(2, s));
    EXPECT_EQ(d.channel_counts().at("NEW"), 1);
    // A disconnect for an unknown serial changes nothing but is still delivered.
    out = run(d, encode::device_disconnect(3, "OTHER"));
    ASSERT_EQ(out.statuses, (std::vector<st>{st::device_disconnect}));
    EXPECT_TRUE(d.connected_serials().contains("NEW"));
    EXPECT_EQ(logs.count_containing("tcp client(h:1): device disconnect for serial(OTHER)"), 1U);
    out = run(d, encode::device_disconnect(4, "NEW"));
    EXPECT_FALSE(d.connected_serials().contains("NEW"));
    EXPECT_EQ(d.channel_counts().at("NEW"), 1);
}

// An error code of 0 is what changes the set; responses with any of the other codes tried here are
// delivered and logged but leave it as it was.
TEST(Decoder, SubscriptionSet) {
    log_capture logs;
    decoder d("h:1");
    auto out = run(d, cat({encode::subscribe_response(1, "A"), encode::subscribe_response(3, "A")}));
    EXPECT_EQ(out.subscribes.size(), 2U);
    EXPECT_TRUE(d.subscribed_serials().empty());
    EXPECT_EQ(logs.count_containing("tcp client(h:1): subscribe response for serial(A) error(1)"), 1U);
    EXPECT_EQ(logs.count_containing("tcp client(h:1): subscribe response for serial(A) error(3)"), 1U);
    out = run(d, cat({encode::subscribe_response(0, "A"), encode::subscribe_response(0, "A")}));
    // Two successes leave one element. The serial also has to come out without padding: on the
    // wire "A" is followed by six NUL bytes, and the set holds the one-character string.
    EXPECT_EQ(d.subscribed_serials(), (std::set<std::string>{"A"}));
    // Neither response may remove A: the first succeeds for a serial that was not subscribed, the
    // second names A but carries error 2.
    out = run(d, cat({encode::unsubscribe_response(0, "B"), encode::unsubscribe_response(2, "A")}));
    EXPECT_EQ(d.subscribed_serials(), (std::set<std::string>{"A"}));
    EXPECT_EQ(logs.count_containing("tcp client(h:1): unsubscribe response for serial(B) error(0)"), 1U);
    out = run(d, encode::unsubscribe_response(0, "A"));
    EXPECT_TRUE(d.subscribed_serials().empty());
}

// A data response has neither an entry count nor channel counts on the wire. The decoder works
// them out from earlier frames: the entries expected are the serials both subscribed and
// connected, and their lengths follow from the channel counts.
TEST(Decoder, DataEntriesFollowSubscribedAndConnected) {
    log_capture logs;
    decoder d("h:1");
    const auto a = make_sensor("A", 2);
    const auto b = make_sensor("B", 1);
    const auto c = make_sensor("C", 0);
    // A subscribed only, B connected only: neither is expected.
    auto out = run(d, cat({encode::subscribe_response(0, "A"), encode::device_connect(1, b),
                           encode::data_response(7, {}), encode::pong()}));
    // With no entry expected, the data response is complete after its code and 8 timestamp bytes,
    // so the next byte has to be taken as a pong and not as the start of a serial.
    ASSERT_EQ(out.statuses, (std::vector<st>{st::subscribe, st::device_connect, st::data, st::pong}));
    EXPECT_EQ(out.data[0].expected_devices, 0U);
    EXPECT_TRUE(out.data[0].devices.empty() && out.data[0].channels.empty());
    EXPECT_EQ(logs.count_containing("tcp client(h:1): data response with 0 device(s)"), 1U);

    // Now all three: C has no channels, entries arrive in any order.
    out = run(d, cat({encode::device_connect(2, a), encode::subscribe_response(0, "B"), encode::device_connect(3, c),
                      encode::subscribe_response(0, "C"),
                      encode::data_response(8, {encode::data_entry("C", {}), encode::data_entry("B", b.readings),
                                                encode::data_entry("A", a.readings)})}));
    // The result holds what this run delivered, so the data response of the first run is not
    // counted again.
    ASSERT_EQ(out.data.size(), 1U);
    const auto& data = out.data[0];
    EXPECT_EQ(data.expected_devices, 3U);
    // Serials keep the order of arrival, and channels uses the same index: C at 0 with no
    // readings, B at 1 with one, A at 2 with two.
    EXPECT_EQ(data.serials, (std::vector<std::string>{"C", "B", "A"}));
    EXPECT_TRUE(data.channels[0].empty());
    EXPECT_EQ(data.channels[1].size(), 1U);
    EXPECT_EQ(data.channels[2].size(), 2U);
    EXPECT_EQ(+data.channels[2][1].value, 1U);
    EXPECT_EQ(logs.count_containing("tcp client(h:1): data response with 3 device(s)"), 1U);
}

TEST(Decoder, UnknownHeaderCodes) {
    for (int code : {8, 0x41, 255}) {
        log_capture logs;
        decoder d("h:1");
        // The two bytes after the bad code would be valid pongs, so unread being 2 shows that the
        // decoder stopped at the code. The log gives the code in decimal: 0x41 appears as 65.
        const auto out = run(d, {static_cast<std::uint8_t>(code), 0x07, 0x07});
        ASSERT_EQ(out.statuses, (std::vector<st>{st::failed}));
        EXPECT_EQ(out.unread, 2U);
        EXPECT_EQ(logs.count_containing(common::log::warning,
                                        "tcp client(h:1): unknown header code: " + std::to_string(code)),
                  1U);
        // A failed decoder takes nothing more until it is reset.
        decoder::status status;
        const std::uint8_t pong = 0x07;
        EXPECT_EQ(d.feed(&pong, 1, status), 0U);
        EXPECT_EQ(status, st::failed);
        d.reset();
        EXPECT_EQ(run(d, {0x07}).statuses, (std::vector<st>{st::pong}));
    }
}

// Each row supplies one well-formed entry for a serial that fails at least one of the two
// conditions, and all of them have to end in the same warning.
TEST(Decoder, DataEntryOutsideTheTablesEndsTheStream) {
    struct row {
        const char* what;
        bytes entries;
    };
    const auto a = make_sensor("A", 2);
    const std::vector<row> rows{
        {"unknown serial", encode::data_entry("Z", a.readings)},
        {"subscribed but not connected", encode::data_entry("S", {})},
        {"connected but not subscribed", encode::data_entry("K", {})},
        {"all-NUL serial", encode::data_entry("", a.readings)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        log_capture logs;
        decoder d("h:1");
        // A alone is both subscribed and connected, so the decoder expects exactly one entry and
        // reads the row's entry in its place. S lacks the connect and K the subscription.
        auto setup = run(d, cat({encode::subscribe_response(0, "A"), encode::device_connect(1, a),
                                 encode::subscribe_response(0, "S"), encode::device_connect(1, make_sensor("K", 1))}));
        ASSERT_EQ(setup.statuses.size(), 4U);
        const auto out = run(d, cat({encode::data_response(1, {r.entries}), encode::pong()}));
        // The pong behind the bad entry is not delivered, because a failed decoder reads no
        // further.
        ASSERT_EQ(out.statuses, (std::vector<st>{st::failed}));
        EXPECT_EQ(logs.count_containing(common::log::warning, "that is not subscribed and connected"), 1U);
    }
}

TEST(Decoder, DataEntryRepeatedEndsTheStream) {
    log_capture logs;
    decoder d("h:1");
    const auto a = make_sensor("A", 1);
    const auto b = make_sensor("B", 1);
    run(d, cat({encode::subscribe_response(0, "A"), encode::device_connect(1, a), encode::subscribe_response(0, "B"),
                encode::device_connect(1, b)}));
    // Two entries are expected, for A and B, so the second A arrives where an entry is still due.
    // It is refused for the repeated serial, not for being one too many.
    const auto out =
        run(d, encode::data_response(1, {encode::data_entry("A", a.readings), encode::data_entry("A", a.readings)}));
    ASSERT_EQ(out.statuses, (std::vector<st>{st::failed}));
    EXPECT_EQ(logs.count_containing(common::log::warning, "tcp client(h:1): data response names serial(A) twice"), 1U);
}

TEST(Decoder, SerialTablesAreBounded) {
    log_capture logs;
    decoder d("h:1");
    bytes stream;
    // Room for "X", six digits and the terminating NUL, for example "X000000" for the first
    // sensor.
    char serial[8];
    // The <= sends one connect more than the limit. Sensors without channels keep the frames
    // short.
    for (std::size_t i = 0; i <= decoder::max_sensors; ++i) {
        std::snprintf(serial, sizeof serial, "X%06zu", i);
        const auto frame = encode::device_connect(i, make_sensor(serial, 0));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    const auto out = run(d, stream);
    // The connects up to the limit are delivered; the one beyond it fails and adds no entry to the
    // table.
    EXPECT_EQ(out.connects.size(), decoder::max_sensors);
    EXPECT_EQ(out.statuses.back(), st::failed);
    EXPECT_EQ(d.channel_counts().size(), decoder::max_sensors);
    EXPECT_EQ(logs.count_containing(common::log::warning, "sensors on one connection"), 1U);
}

TEST(Decoder, ResetEmptiesTheTables) {
    decoder d;
    const auto a = make_sensor("A", 1);
    // The stream stops inside a frame: the code and two of the 8 timestamp bytes have arrived, so
    // the reset has to drop a half-read frame as well as the tables.
    run(d, cat({encode::list_response({a}),
                encode::subscribe_response(0, "A"),
                encode::device_connect(1, a),
                {0x04, 0, 0}}));  // a data response cut short
    EXPECT_FALSE(d.channel_counts().empty());
    d.reset();
    EXPECT_TRUE(d.channel_counts().empty() && d.subscribed_serials().empty() && d.connected_serials().empty());
    // One wanted byte means the decoder is waiting for a header code again, not for the rest of
    // the timestamp.
    EXPECT_EQ(d.wanted(), 1U);
    // This also depends on the tables being empty: with A still subscribed and connected, the
    // decoder would wait for its entry and deliver nothing.
    EXPECT_EQ(run(d, encode::data_response(1, {})).statuses, (std::vector<st>{st::data}));
}

}  // namespace
}  // namespace sorvik::vareknet
