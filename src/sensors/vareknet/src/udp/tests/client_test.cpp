/*
 * Runs the udp client against a responder on loopback and checks requests, reports and log lines.
 * The io_context runs on its own thread, run() posts work to it and waits, and the callback stores
 * each report under mutex_ for wait_found() to pick up. Reports and requests add up over a whole
 * test, so the numbers waited for are totals. Log lines are counted by their text, so rewording a
 * message in the client breaks tests here.
 */
#include <sorvik/vareknet/udp/client.hpp>

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "discovery_responder.hpp"
#include "sorvik/test_support/log_capture.hpp"
#include <sorvik/test_support/time_scale.hpp>

namespace sorvik::vareknet::udp {

// Feeds a receive completion as the socket would report it.
struct client_test_access {
    // Calls the error handler directly; a receive already pending on the socket stays there.
    static void fail_receive(client& c, const std::error_code& error) { c.on_receive_error(error); }
};

}  // namespace sorvik::vareknet::udp

namespace {

using namespace std::chrono_literals;
using sorvik::test_support::log_capture;
using sorvik::vareknet::testing::discovery_responder;
using sorvik::vareknet::testing::discovery_variant;
using sorvik::vareknet::udp::client;

// One call of the discovery callback, copied so it outlives the call.
struct found {
    std::string host;
    std::uint16_t port;
    std::string name;
    std::string serial;
    std::uint8_t devices;
};

class udp_client_test : public ::testing::Test {
protected:
    // guard_ keeps io_.run() from returning while nothing is queued. The address source is
    // replaced before any scan, so requests go to loopback and not to the networks of the machine.
    void SetUp() override {
        thread_ = std::thread([this] { io_.run(); });
        udp_ = std::make_shared<client>(io_.get_executor(), responder_.port());
        udp_->set_address_source(
            [] { return std::vector<asio::ip::address_v4>{asio::ip::make_address_v4("127.0.0.1")}; });
    }
    // The order matters: stop() cancels the pending receive, releasing guard_ lets run() return
    // once the cancelled handlers are done, and only then can join() end.
    void TearDown() override {
        run([this] { udp_->stop(); });
        udp_.reset();
        guard_.reset();
        thread_.join();
    }

    // Runs f on the io thread and returns when it is done, so capturing by reference is fine.
    // Called from the io thread itself it would wait forever.
    template <class F>
    void run(F f) {
        std::promise<void> done;
        asio::post(io_, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }

    bool init() {
        return udp_->init([this](const std::string& host, std::uint16_t port, const std::string& name,
                                 const std::string& serial, std::uint8_t devices) {
            std::lock_guard<std::mutex> lock(mutex_);
            found_.push_back({host, port, name, serial, devices});
            changed_.notify_all();
        });
    }

    // Waits for the n-th report of the test, counted from 1, and gives nullopt on timeout. Later
    // reports do not change the result.
    std::optional<found> wait_found(std::size_t n, std::chrono::milliseconds timeout = 3000ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, sorvik::test_support::scaled(timeout), [&] { return found_.size() >= n; })) {
            return std::nullopt;
        }
        return found_[n - 1];
    }
    std::size_t found_count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return found_.size();
    }

    // Scans once and waits until the responder saw the request and its answer
    // had time to come back through the receive loop.
    void scan_and_wait_answered() {
        // Read before the scan, so that a request that arrives at once is still counted.
        const auto before = responder_.requests();
        run([this] { udp_->scan(); });
        ASSERT_TRUE(responder_.wait_for_requests(before + 1));
    }

    log_capture log_;
    discovery_responder responder_{0, "OST0042", "bench hub", 3};
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
    std::thread thread_;
    std::shared_ptr<client> udp_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<found> found_;
};

TEST_F(udp_client_test, scan_finds_the_server_on_loopback) {
    ASSERT_TRUE(init());
    run([this] {
        udp_->start();
        udp_->scan();
    });
    const auto server = wait_found(1);
    ASSERT_TRUE(server.has_value()) << log_.dump();
    EXPECT_EQ(server->host, "127.0.0.1");
    EXPECT_EQ(server->port, responder_.port());
    EXPECT_EQ(server->name, "bench hub");
    EXPECT_EQ(server->serial, "OST0042");
    EXPECT_EQ(server->devices, 3);
    const auto requests = responder_.received();
    // Stops here on a wrong count, since requests[0] is read next.
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0], (std::vector<std::uint8_t>{0x00, 0x28, 0x9B, 0x01, 0x01}));
    EXPECT_EQ(log_.count_containing("broadcast addr(127.0.0.1) port(" + std::to_string(responder_.port()) + ")"), 1U);
}

TEST_F(udp_client_test, malformed_replies_are_survived_and_the_loop_goes_on) {
    ASSERT_TRUE(init());
    run([this] { udp_->start(); });
    struct step {
        discovery_variant variant;
        bool reported;
        std::string name;
        const char* log;
    };
    // Three of the five variants are reported, which takes reported from 0 to 3. A wrong length
    // still gives a report with the name that arrived: 4 bytes where 20 were announced, 127 where
    // 200 were.
    const std::vector<step> steps = {
        {discovery_variant::wrong_magic, false, "", "udp client: magic number mismatch: ignoring..."},
        {discovery_variant::too_short, false, "", "shorter than its 15-byte header"},
        {discovery_variant::length_mismatch, true, "benc",
         "udp client: received name length(4) is not matching expected length(20): using received name length"},
        {discovery_variant::too_long, true, std::string(127, 'L'),
         "udp client: received name length(127) is not matching expected length(200)"},
        {discovery_variant::valid, true, "bench hub", "udp client: discovered server host(127.0.0.1)"},
    };
    std::size_t reported = 0;
    for (const auto& s : steps) {
        responder_.set_variant(s.variant);
        scan_and_wait_answered();
        if (s.reported) {
            const auto server = wait_found(++reported);
            ASSERT_TRUE(server.has_value()) << log_.dump();
            EXPECT_EQ(server->name, s.name);
        } else {
            // Once the datagram is judged, nothing was reported; the valid step after it
            // proves the loop survived.
            EXPECT_TRUE(sorvik::test_support::wait_until([&] { return log_.count_containing(s.log) >= 1; }))
                << s.log << "\n"
                << log_.dump();
            EXPECT_EQ(found_count(), reported);
        }
        // The client logs before it calls the callback, so once a report is in, its line is there
        // too.
        EXPECT_GE(log_.count_containing(s.log), 1U) << s.log << "\n" << log_.dump();
    }
}

TEST_F(udp_client_test, refusals_before_start_and_twice) {
    // The null callback leaves the client uninitialized, so start() is refused, and scan() in turn
    // finds it not started.
    EXPECT_FALSE(udp_->init(nullptr));
    EXPECT_EQ(log_.count_containing("callback cannot be nullptr"), 1U);
    run([this] { udp_->start(); });
    EXPECT_EQ(log_.count_containing("udp client: not initialized"), 1U);
    run([this] { udp_->scan(); });
    EXPECT_EQ(log_.count_containing("udp client: not started"), 1U);
    ASSERT_TRUE(init());
    EXPECT_FALSE(init());
    EXPECT_EQ(log_.count_containing("udp client: already initialized"), 1U);
    run([this] {
        udp_->start();
        udp_->start();
    });
    EXPECT_EQ(log_.count_containing("udp client: already started"), 1U);
    // None of the refused calls sent a request, nor did start() alone.
    EXPECT_EQ(responder_.requests(), 0U);
}

TEST_F(udp_client_test, one_receive_error_does_not_end_discovery) {
    ASSERT_TRUE(init());
    run([this] {
        udp_->start();
        // Marks the receive as ended without stopping the client, which is what makes the next
        // scan() issue another.
        sorvik::vareknet::udp::client_test_access::fail_receive(*udp_, asio::error::connection_refused);
    });
    EXPECT_EQ(log_.count_containing("udp client: receive error("), 1U);
    EXPECT_TRUE(udp_->is_started());
    // The scan after the error receives again.
    run([this] { udp_->scan(); });
    ASSERT_TRUE(wait_found(1).has_value()) << log_.dump();
}

TEST_F(udp_client_test, stop_then_start_receives_again) {
    ASSERT_TRUE(init());
    // All four calls share one handler, so the cancelled receive completes only after the second
    // start(). It must neither log an error nor disturb the new receive.
    run([this] {
        udp_->start();
        udp_->stop();
        udp_->start();
        udp_->scan();
    });
    ASSERT_TRUE(wait_found(1).has_value()) << log_.dump();
    EXPECT_EQ(log_.count_containing("udp client: receive error("), 0U);
}

TEST_F(udp_client_test, every_listed_address_gets_a_request_duplicates_too) {
    ASSERT_TRUE(init());
    udp_->set_address_source([] {
        const auto loopback = asio::ip::make_address_v4("127.0.0.1");
        return std::vector<asio::ip::address_v4>{loopback, loopback};
    });
    run([this] {
        udp_->start();
        udp_->scan();
    });
    EXPECT_TRUE(responder_.wait_for_requests(2));
    // Two requests to one server give two reports; the client does not merge them.
    EXPECT_TRUE(wait_found(2).has_value());
    udp_->set_address_source([] { return std::vector<asio::ip::address_v4>{}; });
    run([this] { udp_->scan(); });
    // One address again: its request arrives after anything the empty scan sent, so
    // once it is in, the count shows that the empty scan sent nothing.
    udp_->set_address_source([] { return std::vector<asio::ip::address_v4>{asio::ip::make_address_v4("127.0.0.1")}; });
    run([this] { udp_->scan(); });
    EXPECT_TRUE(responder_.wait_for_requests(3));
    // 2 from the first scan, 0 from the empty one, 1 from the last.
    EXPECT_EQ(responder_.requests(), 3U);
}

}  // namespace
