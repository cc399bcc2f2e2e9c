/*
 * Builds reply datagrams, well formed or broken in one chosen way, and sends them from a
 * background thread. The constructor binds the socket and queues a receive before the thread
 * starts to run io_; the handler then records the datagram, wakes waiting tests, answers and
 * queues the next receive. The test's thread shares the count and the recorded datagrams with it
 * under mutex_, and the variant through an atomic.
 */
#pragma once
// A stand-in discovery server for tests: answers every discovery request that
// reaches its UDP socket (bound on loopback, or on any address inside a test's
// own network namespace) with a reply of the chosen kind, and counts requests.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <sorvik/test_support/time_scale.hpp>

namespace sorvik::vareknet::testing {

enum class discovery_variant {
    valid,
    wrong_magic,      // first two bytes are not 28 9B
    too_short,        // the magic and then fewer than 15 bytes in all
    too_long,         // 200 name bytes where the header says 200
    length_mismatch,  // the header announces 20 name bytes, 4 follow
    silent,           // no answer at all
};

// The layout is two magic bytes, four fixed bytes, the device count, seven serial bytes, the name
// length and the name. With the name "test hub" a valid reply has 15 + 8 = 23 bytes.
inline std::vector<std::uint8_t> discovery_reply_bytes(discovery_variant variant, const std::string& serial,
                                                       const std::string& name, std::uint8_t devices) {
    std::vector<std::uint8_t> out = {0x28, 0x9B, 0x01, 0x02, 0x03, 0x04, devices};
    for (std::size_t i = 0; i < 7; ++i) {
        out.push_back(i < serial.size() ? static_cast<std::uint8_t>(serial[i]) : 0);
    }
    std::string body = name;
    std::uint8_t announced = static_cast<std::uint8_t>(name.size());
    switch (variant) {
    case discovery_variant::wrong_magic:
        out[0] = 0x12;
        out[1] = 0x34;
        break;
    // The length byte is not appended yet, so 14 bytes shrink to 9: the first seven and two of the
    // serial.
    case discovery_variant::too_short: out.resize(9); return out;
    case discovery_variant::too_long:
        body.assign(200, 'L');
        announced = 200;
        break;
    case discovery_variant::length_mismatch:
        body = name.substr(0, 4);
        announced = 20;
        break;
    default: break;
    }
    out.push_back(announced);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

class discovery_responder {
public:
    explicit discovery_responder(std::uint16_t port = 0, std::string serial = "HUB0001", std::string name = "test hub",
                                 std::uint8_t devices = 1, const char* address = "127.0.0.1")
        : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address(address), port)),
          serial_(std::move(serial)),
          name_(std::move(name)),
          devices_(devices) {
        // run() returns at once when io_ has no work, so a receive must be pending before the
        // thread starts.
        receive();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~discovery_responder() {
        // stop() makes run() return despite the pending receive; the join keeps the handler from
        // using members that are gone.
        io_.stop();
        thread_.join();
    }
    discovery_responder(const discovery_responder&) = delete;
    discovery_responder& operator=(const discovery_responder&) = delete;

    std::uint16_t port() const { return socket_.local_endpoint().port(); }
    void set_variant(discovery_variant variant) { variant_ = variant; }

    std::size_t requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    std::vector<std::vector<std::uint8_t>> received() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    // The count runs from construction, so n is a total: true at once if it is already reached,
    // false when the scaled timeout ends first.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, sorvik::test_support::scaled(timeout), [&] { return requests_ >= n; });
    }

private:
    // One receive is pending at a time, because every round uses the same buffer_ and sender_.
    void receive() {
        socket_.async_receive_from(asio::buffer(buffer_), sender_, [this](const std::error_code& error, std::size_t n) {
            if (error) {
                return;
            }
            {
                // Recorded before the answer goes out, so a silent responder still counts, and a
                // client that holds a reply finds its request already counted.
                std::lock_guard<std::mutex> lock(mutex_);
                received_.emplace_back(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
                ++requests_;
            }
            changed_.notify_all();
            const discovery_variant variant = variant_;
            if (variant != discovery_variant::silent) {
                // A failed send is dropped so that the next receive is still queued.
                std::error_code ignored;
                socket_.send_to(asio::buffer(discovery_reply_bytes(variant, serial_, name_, devices_)), sender_, 0,
                                ignored);
            }
            receive();
        });
    }

    asio::io_context io_;
    asio::ip::udp::socket socket_;
    std::string serial_;
    std::string name_;
    std::uint8_t devices_;
    std::atomic<discovery_variant> variant_{discovery_variant::valid};
    std::array<std::uint8_t, 512> buffer_{};
    asio::ip::udp::endpoint sender_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::size_t requests_{0};
    std::vector<std::vector<std::uint8_t>> received_;
    std::thread thread_;
};

}  // namespace sorvik::vareknet::testing
