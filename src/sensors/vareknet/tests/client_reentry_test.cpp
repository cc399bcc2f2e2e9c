// The TCP client when its owner acts from inside a callback (as the device
// client does when it stops), and where its write failure is logged from.

#include <sorvik/vareknet/tcp/client.hpp>

#include "decode_helpers.hpp"
#include "hub/test_hub.hpp"
#include "sorvik/test_support/log_capture.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>
#include <sorvik/test_support/time_scale.hpp>

namespace sorvik::vareknet {
namespace {

namespace encode = testing::encode;
using namespace std::chrono_literals;
using test_support::log_capture;

class ReentryTest : public ::testing::Test {
protected:
    template <typename F>
    auto run(F f) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        asio::post(io, [&task] { task(); });
        return result.get();
    }

    void TearDown() override {
        run([this] { client->disconnect(); });
        client.reset();
        work.reset();
        runner.join();
    }

    // Waits until pred holds on the client's thread, at most 5 s.
    bool eventually(const std::function<bool()>& pred) {
        const auto deadline = std::chrono::steady_clock::now() + sorvik::test_support::scaled(5s);
        while (std::chrono::steady_clock::now() < deadline) {
            if (run(pred)) {
                return true;
            }
            std::this_thread::sleep_for(1ms);
        }
        return run(pred);
    }

    void connect() {
        const int before = connects;
        run([this] { client->connect(); });
        ASSERT_TRUE(eventually([&] { return connects == before + 1; }));
    }

    log_capture logs;
    testing::hub hub;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread runner{[this] { io.run(); }};
    std::shared_ptr<tcp::client> client = std::make_shared<tcp::client>(io.get_executor(), hub.host(), hub.port());
    // Touched only on the client's thread.
    int connects = 0;
    int disconnects = 0;
    int hellos = 0;
    int pongs = 0;
};

TEST_F(ReentryTest, DisconnectInsideACallbackEndsTheReadLoop) {
    client->set_connect_callback([this] { ++connects; });
    client->set_disconnect_callback([this] { ++disconnects; });
    client->set_pong_callback([this] { ++pongs; });
    client->set_hello_response_callback([this](const responses::hello_payload&, const std::string&) {
        ++hellos;
        if (hellos == 1) {
            client->disconnect();
        }
    });
    connect();
    ASSERT_TRUE(hub.wait_for_sessions(1));
    // Hello and pong in one write: the pong after the owner's disconnect is
    // neither delivered nor read.
    hub.send(cat({encode::hello_response(1, 2, 3, 4, "HUB", "h"), encode::pong()}));
    ASSERT_TRUE(eventually([this] { return disconnects == 1; }));
    ASSERT_TRUE(hub.wait_for_sessions(0));
    run([] { return 0; });
    EXPECT_EQ(hellos, 1);
    EXPECT_EQ(pongs, 0);
    EXPECT_FALSE(run([this] { return client->is_connected(); }));
    // No read was pending, so no cancellation is reported.
    EXPECT_EQ(logs.count_containing(common::log::warning, "): error: "), 0U);
    EXPECT_EQ(logs.count_containing(common::log::info, "): disconnected"), 1U);

    // The same client comes up again and reads from the new link.
    connect();
    run([this] { client->send_ping(); });
    ASSERT_TRUE(eventually([this] { return pongs == 1; }));
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(hub.accepted(), 2U);
}

TEST_F(ReentryTest, DisconnectCallbackThatDisconnectsAgain) {
    client->set_connect_callback([this] { ++connects; });
    client->set_disconnect_callback([this] {
        ++disconnects;
        client->disconnect();  // the device client's stop does this
    });
    connect();
    ASSERT_TRUE(hub.wait_for_sessions(1));
    hub.close_sessions();
    ASSERT_TRUE(eventually([this] { return disconnects == 1; }));
    run([] { return 0; });
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(logs.count_containing(common::log::info, "): disconnected"), 1U);
    EXPECT_EQ(logs.count_containing(common::log::warning, "): error: "), 1U);
    EXPECT_TRUE(run([this] { return client->channel_counts().empty() && client->connected_serials().empty(); }));
}

TEST_F(ReentryTest, WriteFailureIsLoggedFromTheClientHeader) {
    client->set_connect_callback([this] { ++connects; });
    connect();
    std::vector<test_support::log_line> lines;
    {
        log_capture raw;
        run([this] {
            client->send_ping();  // queued on the strand, runs after the disconnect
            client->disconnect();
        });
        run([] { return 0; });
        run([] { return 0; });
        lines = raw.lines();
    }
    std::size_t found = 0;
    for (const auto& line : lines) {
        // The whole record, location included.
        if (line.text.find("): write failed: ") != std::string::npos) {
            ++found;
            EXPECT_NE(line.text.find("sensors/vareknet/include/sorvik/vareknet/tcp/client.hpp#L"), std::string::npos)
                << line.text;
        }
    }
    EXPECT_EQ(found, 1U);
}

// The owner gives up on an attempt and starts another before the first one's
// name resolution completed: the late result belongs to the old attempt and
// must not report a failure that would tear down the new link.
TEST_F(ReentryTest, LateResolveOfAnEarlierAttemptLeavesTheNewerOneAlone) {
    client->set_connect_callback([this] { ++connects; });
    client->set_disconnect_callback([this] { ++disconnects; });
    client->set_pong_callback([this] { ++pongs; });
    run([this] {
        client->connect();
        client->disconnect();
        client->connect();
    });
    ASSERT_TRUE(eventually([this] { return connects == 1; }));
    ASSERT_TRUE(hub.wait_for_sessions(1));
    run([] { return 0; });
    EXPECT_EQ(disconnects, 0);
    EXPECT_TRUE(run([this] { return client->is_connected(); }));
    EXPECT_EQ(logs.count_containing("): resolve failed: "), 0U);
    run([this] { client->send_ping(); });
    EXPECT_TRUE(eventually([this] { return pongs == 1; }));
    EXPECT_EQ(hub.accepted(), 1U);
}

#if defined(__linux__)
std::size_t open_sockets() {
    std::size_t n = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code link_error;
        const auto target = std::filesystem::read_symlink(entry.path(), link_error);
        n += !link_error && target.string().rfind("socket:", 0) == 0 ? 1 : 0;
    }
    return n;
}

// The owner disconnects after the name was resolved, while the connection
// attempt itself is pending: a listener whose accept queue is full leaves the
// attempt hanging. The attempt ends as cancelled and never comes up.
TEST_F(ReentryTest, DisconnectWhileTheConnectionAttemptIsPending) {
    asio::io_context side;
    asio::ip::tcp::acceptor listener(side);
    const asio::ip::tcp::endpoint any_port(asio::ip::make_address_v4("127.0.0.1"), 0);
    listener.open(any_port.protocol());
    listener.bind(any_port);
    listener.listen(0);
    const auto port = listener.local_endpoint().port();
    asio::ip::tcp::socket filler(side);
    filler.connect(listener.local_endpoint());  // fills the accept queue

    client = std::make_shared<tcp::client>(io.get_executor(), "127.0.0.1", port);
    client->set_connect_callback([this] { ++connects; });
    client->set_disconnect_callback([this] { ++disconnects; });
    const auto before = open_sockets();
    run([this] { client->connect(); });
    // The client's socket opens once resolution is done and the attempt began.
    const auto deadline = std::chrono::steady_clock::now() + sorvik::test_support::scaled(5s);
    while (open_sockets() == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(open_sockets(), before);
    run([this] { client->disconnect(); });
    ASSERT_TRUE(eventually([this] { return disconnects == 1; }));

    // Draining the queue must not bring the cancelled attempt up.
    listener.accept();
    listener.close();
    run([] { return 0; });
    EXPECT_EQ(connects, 0);
    EXPECT_EQ(disconnects, 1);
    EXPECT_FALSE(run([this] { return client->is_connected(); }));
    EXPECT_EQ(logs.count_containing(common::log::warning, "): connect failed: "), 1U);
    EXPECT_EQ(logs.count_containing("): resolve failed: "), 0U);
    EXPECT_EQ(logs.count_containing("): disconnected"), 0U);
}

// As above, but the owner starts a new attempt at once: the old attempt's
// cancelled completion arrives while the new one is under way and must
// neither report a disconnect nor close the new attempt's socket.
TEST_F(ReentryTest, LateConnectCompletionOfAnEarlierAttemptLeavesTheNewerOneAlone) {
    asio::io_context side;
    asio::ip::tcp::acceptor listener(side);
    const asio::ip::tcp::endpoint any_port(asio::ip::make_address_v4("127.0.0.1"), 0);
    listener.open(any_port.protocol());
    listener.bind(any_port);
    listener.listen(0);
    const auto port = listener.local_endpoint().port();
    asio::ip::tcp::socket filler(side);
    filler.connect(listener.local_endpoint());  // fills the accept queue

    client = std::make_shared<tcp::client>(io.get_executor(), "127.0.0.1", port);
    client->set_connect_callback([this] { ++connects; });
    client->set_disconnect_callback([this] { ++disconnects; });
    const auto before = open_sockets();
    run([this] { client->connect(); });
    const auto deadline = std::chrono::steady_clock::now() + sorvik::test_support::scaled(5s);
    while (open_sockets() == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(open_sockets(), before);
    run([this] {
        client->disconnect();
        client->connect();
    });
    // Let the new attempt reach the listener, then let it through.
    std::vector<asio::ip::tcp::socket> accepted;
    const auto accept_deadline = std::chrono::steady_clock::now() + sorvik::test_support::scaled(20s);
    while (!run([this] { return client->is_connected(); }) && std::chrono::steady_clock::now() < accept_deadline) {
        listener.non_blocking(true);
        std::error_code error;
        asio::ip::tcp::socket peer(side);
        listener.accept(peer, error);
        if (!error) accepted.push_back(std::move(peer));
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(run([this] { return client->is_connected(); }));
    run([] { return 0; });
    EXPECT_EQ(connects, 1);
    EXPECT_EQ(disconnects, 0);
    EXPECT_EQ(logs.count_containing(common::log::warning, "): connect failed: "), 0U);
}
#endif

}  // namespace
}  // namespace sorvik::vareknet
