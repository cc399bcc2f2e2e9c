// The TCP client against the test hub on loopback.

#include <sorvik/vareknet/tcp/client.hpp>
#include <sorvik/vareknet/utils.hpp>

#include "decode_helpers.hpp"
#include "hub/test_hub.hpp"
#include "sorvik/test_support/log_capture.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <bit>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <sorvik/test_support/time_scale.hpp>

namespace sorvik::vareknet {
namespace {

namespace encode = testing::encode;
using namespace std::chrono_literals;
using test_support::log_capture;

// What the callbacks saw, in order.
struct events {
    // The client's callbacks run on the io thread while the tests wait on their own thread, so add
    // records under this mutex and ClientTest::wait evaluates its predicate under it.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> order;
    int connects = 0;
    int disconnects = 0;
    int pongs = 0;
    std::vector<tcp::hello_message> hellos;
    std::vector<tcp::list_read_ctx> lists;
    std::vector<tcp::data_read_ctx> data;
    std::vector<tcp::device_connect_ctx> connects_of_devices;
    std::vector<responses::subscribe_payload> subscribes;
    std::vector<responses::device_disconnect_payload> device_disconnects;

    // Stores the name and runs f under one lock, so a predicate that sees a counter or list grow
    // also finds the matching entry in order. f must not call add again, because the mutex is not
    // recursive.
    template <typename F>
    void add(const std::string& what, F&& f) {
        std::lock_guard lock(mutex);
        order.push_back(what);
        f();
        changed.notify_all();
    }
};

// Puts a client and a test hub on loopback, with the client's io_context running on a thread of
// its own. Test bodies hand client calls to that thread through run, the callbacks record into ev,
// and wait blocks the test until ev satisfies a predicate.
class ClientTest : public ::testing::Test {
protected:
    // Runs f on the client's thread and waits for it.
    template <typename F>
    auto run(F f) {
        // The task lives on this stack frame and the posted handler only refers to it, which works
        // because get blocks until the task has produced its result. An exception thrown by f
        // travels through the future to the caller. Calling run from the io thread would deadlock:
        // get would wait for a handler queued behind the one that is waiting.
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        asio::post(io, [&task] { task(); });
        return result.get();
    }

    // The client is created but not connected, so a test can plug sensors and set hub options
    // before the link exists.
    void SetUp() override { make_client(hub.host(), hub.port()); }

    // The order matters. The client is disconnected on its own thread while that thread still
    // runs, then released; only then is the work guard dropped so that io.run can return. Joining
    // before work.reset would block for ever.
    void TearDown() override {
        if (client) {
            run([this] { client->disconnect(); });
            client.reset();
        }
        work.reset();
        runner.join();
    }

    void make_client(const std::string& host, std::uint16_t port) {
        client = std::make_shared<tcp::client>(io.get_executor(), host, port);
        // The callbacks keep a plain pointer to ev, which is declared after client and so
        // destroyed before it. TearDown releases the client and joins the runner before either
        // member goes away.
        auto* e = &ev;
        client->set_connect_callback([e] { e->add("connect", [e] { ++e->connects; }); });
        client->set_disconnect_callback([e] { e->add("disconnect", [e] { ++e->disconnects; }); });
        client->set_pong_callback([e] { e->add("pong", [e] { ++e->pongs; }); });
        client->set_hello_response_callback([e](const responses::hello_payload& p, const std::string& name) {
            e->add("hello", [&] { e->hellos.push_back({p, name}); });
        });
        client->set_list_response_callback(
            [e](const auto& p, const auto& h, const auto& n, const auto& c, const auto& cal) {
                e->add("list", [&] { e->lists.push_back({p, h, n, c, cal}); });
            });
        client->set_data_response_callback([e](const auto& p, const auto& devices, const auto& channels) {
            e->add("data", [&] {
                tcp::data_read_ctx ctx;
                ctx.payload = p;
                ctx.devices = devices;
                ctx.channels = channels;
                e->data.push_back(ctx);
            });
        });
        client->set_subscribe_response_callback(
            [e](const auto& p) { e->add("subscribe", [&] { e->subscribes.push_back(p); }); });
        client->set_device_connect_callback(
            [e](const auto& p, const auto& h, const auto& n, const auto& c, const auto& cal) {
                e->add("device_connect", [&] { e->connects_of_devices.push_back({p, h, n, c, cal}); });
            });
        client->set_device_disconnect_callback(
            [e](const auto& p) { e->add("device_disconnect", [&] { e->device_disconnects.push_back(p); }); });
    }

    // The predicate is checked on entry as well as after an add, so an event that arrived before
    // the call still counts. The result is false if the scaled timeout passes first. The predicate
    // runs with ev.mutex held and must not record events itself.
    bool wait(const std::function<bool(events&)>& pred, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(ev.mutex);
        return ev.changed.wait_for(lock, sorvik::test_support::scaled(timeout), [&] { return pred(ev); });
    }

    // Suits the first connection of a test only, as it waits for a count of exactly 1; a reconnect
    // has to wait for 2 itself. The hub is awaited separately because a TCP connect can complete
    // on the client's side before the server has accepted the socket. A failed assertion leaves
    // this helper but not the calling test.
    void connect() {
        run([this] { client->connect(); });
        ASSERT_TRUE(wait([](events& e) { return e.connects == 1; }));
        ASSERT_TRUE(hub.wait_for_sessions(1));
    }

    // Subscribes to the serials and waits until the hub announced each of them.
    void subscribe(const std::vector<std::string>& serials) {
        // Taken before the requests go out, so earlier announcements do not satisfy the wait. With
        // 1 already recorded and two serials passed, the wait ends at 3.
        const auto before = ev.connects_of_devices.size();
        run([&] {
            for (const auto& s : serials) {
                client->send_subscribe(s);
            }
        });
        ASSERT_TRUE(wait([&](events& e) { return e.connects_of_devices.size() == before + serials.size(); }));
    }

    // Gives each channel distinct values that tests can trace: channel 1 gets chip id 0x101 and a
    // reading of 21.0. The calibration points are filled in whatever the flags are, but the tests
    // expect them from the client only for sensors built with flag 0x10.
    static testing::sensor sensor(const std::string& serial, std::size_t channels, std::uint32_t flags = 0) {
        testing::sensor s;
        s.serial = serial;
        s.name = "sensor " + serial;
        s.flags = flags;
        s.device_port = 3;
        for (std::size_t c = 0; c < channels; ++c) {
            s.chip_ids.push_back(static_cast<std::uint16_t>(0x100 + c));
            s.calpoints.push_back({1.5, 2.5, 3.5, 4.5, 5.5, 6.5});
            s.readings.push_back(testing::reading::of_float(0x01, 20.0F + static_cast<float>(c)));
        }
        return s;
    }

    log_capture logs;
    testing::hub hub;
    asio::io_context io;
    // Keeps io.run from returning while nothing is pending. It must be declared before runner,
    // since members are built in declaration order and the thread enters io.run as soon as it is
    // constructed.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread runner{[this] { io.run(); }};
    std::shared_ptr<tcp::client> client;
    events ev;
};

TEST_F(ClientTest, ConnectsAndReportsAddresses) {
    connect();
    EXPECT_TRUE(run([this] { return client->is_connected(); }));
    EXPECT_EQ(run([this] { return client->peer_address(); }), "127.0.0.1");
    EXPECT_EQ(run([this] { return client->local_address(); }), "127.0.0.1");
    EXPECT_EQ(logs.count_containing(common::log::info,
                                    "tcp client(127.0.0.1:" + std::to_string(hub.port()) +
                                        "): connected - asked(127.0.0.1) peer(127.0.0.1) local(127.0.0.1)"),
              1U);
}

// The eight requests are issued in one task and must reach the hub in call order with nothing
// between them: 5 bytes of hello, three single-byte requests and four subscribes of 8 bytes, 40 in
// all.
TEST_F(ClientTest, RequestFramesOnTheWire) {
    hub.set_answer_requests(false);
    connect();
    run([this] {
        client->send_hello(1, 1);
        client->send_list();
        client->send_data();
        client->send_ping();
        client->send_subscribe("E01234");
        client->send_subscribe("ABCDEFGHI");
        client->send_subscribe("ABCDE");
        client->send_subscribe("");
    });
    const bytes expected{0x00, 0x28, 0x9B, 0x01, 0x01,                   // hello
                         0x01, 0x04, 0x07,                               // list, data, ping
                         0x02, 'E',  '0',  '1',  '2',  '3', '4',  0x00,  // subscribe
                         0x02, 'A',  'B',  'C',  'D',  'E', 'F',  'G',   // cut to 7
                         0x02, 'A',  'B',  'C',  'D',  'E', 0x00, 0x00,  // padded
                         0x02, 0,    0,    0,    0,    0,   0,    0};    // empty
    // Waiting for at least the expected size lets the equality check below report surplus bytes,
    // where a wait for the exact size could time out instead.
    ASSERT_TRUE(hub.wait([&](const testing::hub& h) { return h.received().size() >= expected.size(); }));
    EXPECT_EQ(hub.received(), expected);
    // The empty serial is reported once, yet its frame is still sent, with seven zero bytes after
    // the code.
    EXPECT_EQ(logs.count_containing(common::log::error, "serial is empty: consider initializing it..."), 1U);
}

// Requests made without a connection vanish without a log line. The one line expected comes from
// the empty serial, which is reported even though its frame goes nowhere.
TEST_F(ClientTest, SendsWhileDisconnectedAreDropped) {
    run([this] {
        client->send_data();
        client->send_list();
        client->send_subscribe("");
        client->disconnect();  // never connected: nothing
    });
    EXPECT_EQ(logs.count_containing(common::log::error, "serial is empty"), 1U);
    EXPECT_EQ(logs.lines().size(), 1U);
    EXPECT_EQ(ev.disconnects, 0);
    EXPECT_EQ(hub.accepted(), 0U);
}

TEST_F(ClientTest, ConnectWhileConnectedIsRefused) {
    connect();
    run([this] { client->connect(); });
    EXPECT_EQ(logs.count_containing(common::log::warning, "connect refused: already connected"), 1U);
    // The pong shows that the refused call left the existing link working, and the accept count of
    // 1 below shows that no second connection was opened.
    run([this] { client->send_ping(); });
    ASSERT_TRUE(wait([](events& e) { return e.pongs == 1; }));
    EXPECT_EQ(ev.connects, 1);
    EXPECT_EQ(ev.disconnects, 0);
    EXPECT_EQ(hub.accepted(), 1U);
}

TEST_F(ClientTest, HelloResponse) {
    connect();
    run([this] { client->send_hello(1, 1); });
    ASSERT_TRUE(wait([](events& e) { return e.hellos.size() == 1; }));
    const auto& hello = ev.hellos[0];
    EXPECT_EQ(hello.payload.protocol, 1);
    EXPECT_EQ(hello.payload.version_major, 2);
    EXPECT_EQ(hello.payload.version_minor, 3);
    EXPECT_EQ(hello.payload.version_revision, 4);
    EXPECT_EQ(utils::serial_from_field(hello.payload.serial), "HUB0001");
    EXPECT_EQ(hello.name, "test hub");
}

TEST_F(ClientTest, ListSubscribeAndData) {
    hub.plug(sensor("E01234", 2, 0x10), false);
    hub.plug(sensor("E99", 3), false);
    connect();
    run([this] { client->send_list(); });
    ASSERT_TRUE(wait([](events& e) { return e.lists.size() == 1; }));
    const auto& list = ev.lists[0];
    ASSERT_EQ(list.headers.size(), 2U);
    EXPECT_EQ(list.names, (std::vector<std::string>{"sensor E01234", "sensor E99"}));
    EXPECT_EQ(list.headers[0].device_port, 3);
    ASSERT_EQ(list.channels[0].size(), 2U);
    // The unary plus yields a plain value, so EXPECT_EQ binds its reference to a temporary instead
    // of to the field inside the message struct.
    EXPECT_EQ(+list.channels[0][1].chip_id, 0x101);
    ASSERT_EQ(list.calpoints[0].size(), 2U);
    EXPECT_EQ(+list.calpoints[0][1].y2, 6.5);
    EXPECT_TRUE(list.calpoints[1].empty());
    // The list response alone fills the channel counts, before anything is subscribed. The client
    // needs them later to know how many readings belong to a sensor in a data response.
    EXPECT_EQ(run([this] { return client->channel_counts(); }),
              (std::map<std::string, std::uint8_t>{{"E01234", 2}, {"E99", 3}}));

    // Listed and subscribed but not yet announced: not expected in data.
    subscribe({"E01234", "E99"});
    ASSERT_EQ(ev.subscribes.size(), 2U);
    EXPECT_EQ(ev.subscribes[0].error, 0);
    EXPECT_EQ(run([this] { return client->subscribed_serials(); }), (std::set<std::string>{"E01234", "E99"}));
    EXPECT_EQ(run([this] { return client->connected_serials(); }), (std::set<std::string>{"E01234", "E99"}));

    // With the entries reversed, E99 and its 3 channels come before E01234 with 2. The client has
    // to look up the channel count by the serial in each entry; going by table order would split
    // the readings in the wrong places.
    hub.set_reverse_data_order(true);
    run([this] { client->send_data(); });
    ASSERT_TRUE(wait([](events& e) { return e.data.size() == 1; }));
    const auto& data = ev.data[0];
    ASSERT_EQ(data.devices.size(), 2U);
    EXPECT_EQ(utils::serial_from_field(data.devices[0].serial), "E99");  // arrival order
    EXPECT_EQ(utils::serial_from_field(data.devices[1].serial), "E01234");
    ASSERT_EQ(data.channels[0].size(), 3U);
    ASSERT_EQ(data.channels[1].size(), 2U);
    EXPECT_EQ(data.channels[1][1].unit, 0x01);
    // The reading travels as raw 32 bits, so the float is recovered by reinterpreting them.
    // Channel 1 of the helper's sensor holds 20 + 1 = 21.
    EXPECT_EQ(std::bit_cast<float>(+data.channels[1][1].value), 21.0F);
}

TEST_F(ClientTest, RefusedSubscription) {
    hub.plug(sensor("E1", 1), false);
    hub.set_subscribe_error(3);
    connect();
    run([this] { client->send_subscribe("E1"); });
    ASSERT_TRUE(wait([](events& e) { return e.subscribes.size() == 1; }));
    // A refusal still reaches the callback with its error code, but the serial must stay out of
    // the subscribed set.
    EXPECT_EQ(ev.subscribes[0].error, 3);
    EXPECT_TRUE(run([this] { return client->subscribed_serials().empty(); }));
}

TEST_F(ClientTest, UnsubscribeResponse) {
    hub.plug(sensor("A1", 1), false);
    hub.plug(sensor("B2", 2), false);
    connect();
    subscribe({"A1", "B2"});
    // Refused, then granted; neither reaches a callback.
    hub.send(cat({encode::unsubscribe_response(4, "A1"), encode::unsubscribe_response(0, "B2"), encode::pong()}));
    // Unsubscribe responses have no callback to wait on. The pong was sent behind them on the same
    // stream, so its arrival means both have been handled. Error 4 leaves A1 subscribed, while
    // error 0 removes B2.
    ASSERT_TRUE(wait([](events& e) { return e.pongs == 1; }));
    EXPECT_EQ(run([this] { return client->subscribed_serials(); }), (std::set<std::string>{"A1"}));
    EXPECT_EQ(ev.order.back(), "pong");
    EXPECT_EQ(logs.count_containing(common::log::trace, "unsubscribe response for serial(A1) error(4)"), 1U);
    run([this] { client->send_data(); });
    ASSERT_TRUE(wait([](events& e) { return e.data.size() == 1; }));
    // The hub still sends B2, which the client no longer expects: the surplus
    // entry is read as the next frame, whose first byte is no header code.
    ASSERT_TRUE(wait([](events& e) { return e.disconnects == 1; }));
    EXPECT_EQ(ev.data[0].devices.size(), 1U);
    // 66 is the character code of 'B', the first byte of the serial "B2" with which the surplus
    // entry starts.
    EXPECT_EQ(logs.count_containing(common::log::warning, "unknown header code: 66"), 1U);
}

TEST_F(ClientTest, DeviceConnectAndDisconnectEvents) {
    hub.plug(sensor("A1", 2), false);
    connect();
    subscribe({"A1"});
    hub.unplug("A1");
    ASSERT_TRUE(wait([](events& e) { return e.device_disconnects.size() == 1; }));
    EXPECT_EQ(utils::serial_from_field(ev.device_disconnects[0].serial), "A1");
    // Unplugging takes the sensor out of the connected set only; its channel count and its
    // subscription remain. A data response must therefore complete with no entries, as checked
    // below.
    EXPECT_TRUE(run([this] { return client->connected_serials().empty(); }));
    EXPECT_EQ(run([this] { return client->channel_counts().at("A1"); }), 2);
    EXPECT_EQ(run([this] { return client->subscribed_serials().size(); }), 1U);

    run([this] { client->send_data(); });
    ASSERT_TRUE(wait([](events& e) { return e.data.size() == 1; }));
    EXPECT_TRUE(ev.data[0].devices.empty());

    // Plugged again: announced, and expected in data again.
    auto again = sensor("A1", 4, 0x10);
    // This plug leaves out the false passed earlier, and the hub announces the sensor without a
    // new subscribe. The event must replace the stored channel count of 2 with 4, or the next data
    // entry would be read two readings short.
    hub.plug(again);
    ASSERT_TRUE(wait([](events& e) { return e.connects_of_devices.size() == 2; }));
    const auto& connect_event = ev.connects_of_devices[1];
    EXPECT_EQ(connect_event.name, "sensor A1");
    EXPECT_EQ(connect_event.channels.size(), 4U);
    EXPECT_EQ(connect_event.calpoints.size(), 4U);
    run([this] { client->send_data(); });
    ASSERT_TRUE(wait([](events& e) { return e.data.size() == 2; }));
    ASSERT_EQ(ev.data[1].channels.size(), 1U);
    EXPECT_EQ(ev.data[1].channels[0].size(), 4U);
}

TEST_F(ClientTest, PingPongAndSilentPings) {
    connect();
    run([this] { client->send_ping(); });
    ASSERT_TRUE(wait([](events& e) { return e.pongs == 1; }));
    // The second ping gets no answer, so there is nothing to wait for directly. The list requested
    // after it serves as the marker: once it has arrived, a pong count still at 1 shows that the
    // missing answer did not hold up later frames.
    hub.set_answer_pings(false);
    run([this] {
        client->send_ping();
        client->send_list();
    });
    ASSERT_TRUE(wait([](events& e) { return e.lists.size() == 1; }));
    EXPECT_EQ(ev.pongs, 1);
    EXPECT_EQ(hub.count(0x07), 2U);
}

TEST_F(ClientTest, EmptyCallbackKeepsTheInstalledOne) {
    connect();
    // An empty function is refused with a warning rather than installed, and the ping below proves
    // that the earlier callback is still in place.
    run([this] { client->set_pong_callback({}); });
    EXPECT_EQ(logs.count_containing(common::log::warning, "tcp client(127.0.0.1:" + std::to_string(hub.port()) +
                                                              "): pong callback is nullptr"),
              1U);
    run([this] { client->send_ping(); });
    EXPECT_TRUE(wait([](events& e) { return e.pongs == 1; }));
}

TEST_F(ClientTest, UnknownHeaderCodeDisconnects) {
    connect();
    // The byte after the unknown code must not be acted on. Once the frame boundary is lost the
    // rest of the stream has no meaning, so the client drops the link and the pong count stays 0.
    hub.send({0x08, 0x07});
    ASSERT_TRUE(wait([](events& e) { return e.disconnects == 1; }));
    EXPECT_EQ(ev.pongs, 0);
    EXPECT_EQ(logs.count_containing(common::log::warning, "unknown header code: 8"), 1U);
    EXPECT_EQ(logs.count_containing(common::log::info, "): disconnected"), 1U);
    EXPECT_TRUE(hub.wait_for_sessions(0));
    EXPECT_FALSE(run([this] { return client->is_connected(); }));
    // Dropping the link also clears the tables.
    EXPECT_TRUE(run([this] { return client->channel_counts().empty(); }));
}

TEST_F(ClientTest, DataEntryOutsideTheTablesDisconnects) {
    hub.plug(sensor("A1", 1), false);
    connect();
    subscribe({"A1"});
    // The client expects one entry, for A1. For ZZ it has no channel count, so it cannot tell
    // where the entry ends and has to give up the link without delivering the response.
    hub.send(encode::data_response(1, {encode::data_entry("ZZ", {})}));
    ASSERT_TRUE(wait([](events& e) { return e.disconnects == 1; }));
    EXPECT_TRUE(ev.data.empty());
    EXPECT_EQ(logs.count_containing(common::log::warning,
                                    "data response names serial(ZZ) that is not subscribed and connected"),
              1U);
}

TEST_F(ClientTest, HubClosesMidFrame) {
    connect();
    // Header and 6 of the 12 hello bytes, then the hub hangs up.
    const auto hello = encode::hello_response(1, 2, 3, 4, "HUB", "name");
    hub.send_and_close(bytes(hello.begin(), hello.begin() + 7));
    ASSERT_TRUE(wait([](events& e) { return e.disconnects == 1; }));
    EXPECT_TRUE(ev.hellos.empty());
    EXPECT_EQ(logs.count_containing(common::log::warning, "): error: "), 1U);
}

TEST_F(ClientTest, ListCutShortDeliversNothing) {
    connect();
    // Sensor A1 announces 3 channels and the stream ends after the first. The 9 in the cut length
    // below is the length of its name, "sensor A1". The list must be withheld as a whole, not
    // handed over with the part that did arrive.
    const auto list = encode::list_response({sensor("A1", 3, 0x10), sensor("B2", 1)});
    // The first header block, the name and one channel entry, then the hub hangs up.
    hub.send_and_close(bytes(list.begin(), list.begin() + 2 + 16 + 9 + 2 + 48));
    ASSERT_TRUE(wait([](events& e) { return e.disconnects == 1; }));
    EXPECT_TRUE(ev.lists.empty());
    EXPECT_EQ(logs.count_containing(common::log::warning, "): error: "), 1U);
    EXPECT_EQ(logs.count_containing(common::log::info, "): disconnected"), 1U);
}

TEST_F(ClientTest, HelloWithoutNameAndWithoutSerial) {
    connect();
    // The pong behind the hello checks that an empty name leaves the stream in step: had the
    // client taken a byte too many or too few, the next frame would not be recognised.
    hub.send(cat({encode::hello_response(9, 0, 0, 0, "", ""), encode::pong()}));
    ASSERT_TRUE(wait([](events& e) { return e.pongs == 1; }));
    ASSERT_EQ(ev.hellos.size(), 1U);
    EXPECT_EQ(ev.hellos[0].name, "");
    EXPECT_EQ(ev.hellos[0].payload.protocol, 9);
    EXPECT_EQ(logs.count_containing(common::log::error, "serial is empty: consider initializing it..."), 1U);
    EXPECT_EQ(logs.count_containing(common::log::trace, "hello response from serial()"), 1U);
}

TEST_F(ClientTest, ByteByByteWrites) {
    hub.plug(sensor("S1", 8, 0x10), false);
    // Frames reach the client in fragments, so every one of them has to be assembled across reads.
    // The exact event order below shows that none was lost, repeated or delivered early.
    hub.set_write_mode(testing::write_mode::byte_by_byte);
    connect();
    run([this] {
        client->send_hello(1, 1);
        client->send_list();
    });
    subscribe({"S1"});
    run([this] { client->send_data(); });
    ASSERT_TRUE(wait([](events& e) { return e.data.size() == 1; }));
    EXPECT_EQ(ev.order, (std::vector<std::string>{"connect", "hello", "list", "subscribe", "device_connect", "data"}));
    EXPECT_EQ(ev.hellos[0].name, "test hub");
    EXPECT_EQ(ev.lists[0].calpoints[0].size(), 8U);
    EXPECT_EQ(ev.data[0].channels[0].size(), 8U);
}

TEST_F(ClientTest, MergedWrites) {
    hub.plug(sensor("S1", 2), false);
    hub.set_write_mode(testing::write_mode::merged);
    connect();
    run([this] {
        client->send_ping();
        client->send_hello(1, 1);
        client->send_list();
        client->send_subscribe("S1");
        // Issued in the same task as the requests before it, so no answer has been handled yet and
        // the tables are still empty. The entry for S1 is accepted because the list, subscribe and
        // announcement frames come ahead of the data response in the stream and fill the tables
        // first.
        client->send_data();
    });
    // Code 0x04 is the data request, the last of the five. Flushing only after the hub has counted
    // it puts the answers to all of them into the merged output.
    ASSERT_TRUE(hub.wait_for_requests(0x04, 1));
    hub.flush();
    ASSERT_TRUE(wait([](events& e) { return e.data.size() == 1; }));
    EXPECT_EQ(ev.order,
              (std::vector<std::string>{"connect", "pong", "hello", "list", "subscribe", "device_connect", "data"}));
    EXPECT_EQ(ev.data[0].devices.size(), 1U);
}

TEST_F(ClientTest, OwnerDisconnectWhileReading) {
    connect();
    run([this] { client->disconnect(); });
    ASSERT_TRUE(wait([](events& e) { return e.disconnects == 1; }));
    // The cancelled header read reports once; no second disconnect follows.
    ASSERT_TRUE(hub.wait_for_sessions(0));
    // An empty task used as a barrier: the io_context has one thread, so handlers queued earlier
    // have run by the time it returns. Without it, the counts below could be checked before a late
    // second disconnect shows up.
    run([] { return 0; });
    EXPECT_EQ(logs.count_containing(common::log::warning, "): error: "), 1U);
    EXPECT_EQ(logs.count_containing(common::log::info, "): disconnected"), 1U);
    EXPECT_EQ(ev.disconnects, 1);
}

TEST_F(ClientTest, ReconnectStartsWithEmptyTables) {
    hub.plug(sensor("A1", 1), false);
    connect();
    subscribe({"A1"});
    run([this] { client->disconnect(); });
    ASSERT_TRUE(hub.wait_for_sessions(0));
    run([this] { client->connect(); });
    ASSERT_TRUE(wait([](events& e) { return e.connects == 2; }));
    EXPECT_TRUE(run([this] { return client->channel_counts().empty() && client->subscribed_serials().empty(); }));
    // The hub answers the new session without entries, and that response is complete only if the
    // client expects none. Had A1 survived in the tables, the client would go on waiting for its
    // entry and the wait below would time out.
    run([this] { client->send_data(); });
    ASSERT_TRUE(wait([](events& e) { return e.data.size() == 1; }));
    EXPECT_TRUE(ev.data[0].devices.empty());
}

// Both calls run in one task on the only io thread, so the connect cannot complete between them
// and the disconnect hits an attempt in flight. The owner hears of it through the disconnect
// callback, without a connect callback first and without the log line that ends an established
// link.
TEST_F(ClientTest, DisconnectWhileConnecting) {
    run([this] {
        client->connect();
        client->disconnect();
    });
    ASSERT_TRUE(wait([](events& e) { return e.disconnects == 1; }));
    run([] { return 0; });
    EXPECT_EQ(ev.connects, 0);
    EXPECT_FALSE(run([this] { return client->is_connected(); }));
    EXPECT_EQ(logs.count_containing(common::log::warning, "failed: "), 1U);
    EXPECT_EQ(logs.count_containing("): disconnected"), 0U);
}

TEST_F(ClientTest, ConnectionRefused) {
    // A port bound but never listened on refuses connections, and stays ours
    // for the whole test: a closed port could be taken by a parallel test.
    asio::io_context probe;
    asio::ip::tcp::socket holder(probe);
    holder.open(asio::ip::tcp::v4());
    // Port 0 lets the system choose a free port, which local_endpoint then reports. The probe
    // context is never run, because only synchronous calls are made on the holder.
    holder.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    const std::uint16_t closed_port = holder.local_endpoint().port();
    // Replaces the client made in SetUp, which was never connected. TearDown then disconnects this
    // one.
    make_client("127.0.0.1", closed_port);
    run([this] { client->connect(); });
    ASSERT_TRUE(wait([](events& e) { return e.disconnects == 1; }));
    EXPECT_EQ(ev.connects, 0);
    EXPECT_EQ(logs.count_containing(common::log::warning, "): connect failed: "), 1U);
    EXPECT_EQ(logs.count_containing("): disconnected"), 0U);
}

TEST_F(ClientTest, WriteQueuedBeforeDisconnectFails) {
    connect();
    run([this] {
        client->send_data();  // queued on the strand, runs after the disconnect below
        client->disconnect();
    });
    ASSERT_TRUE(wait([](events& e) { return e.disconnects == 1; }));
    // The first barrier lets the queued write run and fail, and the second covers handlers that
    // the failure itself may have queued. Only then does a disconnect count of 1 show that the
    // failed write did not report the loss again.
    run([] { return 0; });
    run([] { return 0; });
    EXPECT_EQ(logs.count_containing(common::log::warning, "): write failed: "), 1U);
    EXPECT_EQ(logs.count_containing(common::log::info, "): disconnected"), 1U);
    EXPECT_EQ(ev.disconnects, 1);
}

// A hub that stops reading fills the connection's buffers; the write then
// gives up after its timeout instead of holding the shared thread for ever.
TEST(ClientWrites, HubThatStopsReadingEndsTheLink) {
    log_capture logs;
    testing::hub_options options;
    // A small receive buffer on the hub's side means fewer bytes are needed before the client's
    // writes stall.
    options.receive_buffer_size = 4096;
    testing::hub hub(options);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    auto client = std::make_shared<tcp::client>(io.get_executor(), hub.host(), hub.port());
    client->set_write_timeout(100ms);
    std::promise<void> up;
    std::promise<void> down;
    // Disconnects the client and joins the runner on every way out: a failed
    // assertion returns early, and a thread still joinable there would abort
    // the run instead of letting it report.
    struct joiner {
        asio::io_context& io;
        asio::executor_work_guard<asio::io_context::executor_type>& work;
        std::shared_ptr<tcp::client>& client;
        std::thread& runner;
        // The guard is declared after the objects it refers to, so it is destroyed before them.
        // The runner is still alive here because the work guard is held, which lets the disconnect
        // run on the io thread. Waiting for closed keeps the locals captured by reference valid
        // until that handler is done with them.
        ~joiner() {
            if (!runner.joinable()) {
                return;
            }
            std::promise<void> closed;
            asio::post(io, [&] {
                client->disconnect();
                closed.set_value();
            });
            closed.get_future().wait();
            client.reset();
            work.reset();
            runner.join();
        }
    } join_on_exit{io, work, client, runner};
    client->set_connect_callback([&up] { up.set_value(); });
    client->set_disconnect_callback([&down] { down.set_value(); });
    asio::post(io, [client] { client->connect(); });
    ASSERT_EQ(up.get_future().wait_for(sorvik::test_support::scaled(5s)), std::future_status::ready);
    ASSERT_TRUE(hub.wait_for_sessions(1));
    hub.set_reading(false);

    // get_future may be called only once per promise, so the future is kept for both the polling
    // in the loop and the final wait.
    auto gone = down.get_future();
    const auto started = std::chrono::steady_clock::now();
    bool ended = false;
    // Bounded: 64 MB of requests at most, far beyond any loopback buffer.
    for (int batch = 0; batch < 8000 && !ended; ++batch) {
        std::promise<bool> connected;
        asio::post(io, [&] {
            // A subscribe frame is 8 bytes, so one batch is 8,000 bytes and 8,000 batches make
            // 64,000,000.
            for (int i = 0; i < 1000; ++i) {
                client->send_subscribe("FILLING");
            }
            connected.set_value(client->is_connected());
        });
        // Waiting for the batch to finish keeps the test from queueing work faster than the io
        // thread handles it, and keeps connected alive while the handler refers to it. A wait of
        // 0s only polls whether the disconnect callback has fired.
        ended = !connected.get_future().get() || gone.wait_for(0s) == std::future_status::ready;
    }
    ASSERT_EQ(gone.wait_for(sorvik::test_support::scaled(10s)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - started, sorvik::test_support::scaled(30s));
    // Writes already queued when the first one times out may fail and log as well, so only a lower
    // bound is checked. The end of the link must be logged exactly once.
    EXPECT_GE(logs.count_containing(common::log::warning, "): write failed: "), 1U);
    EXPECT_EQ(logs.count_containing(common::log::info, "): disconnected"), 1U);
}

}  // namespace
}  // namespace sorvik::vareknet
