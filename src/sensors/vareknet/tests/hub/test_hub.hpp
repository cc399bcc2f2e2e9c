#pragma once
// A stand-in Vareknet hub for tests and manual runs. It listens on 127.0.0.1
// on a port the system picks, answers requests from scripted sensors, pushes
// device connect and disconnect events, and can misbehave on demand: stop
// answering pings or requests, stop reading, split or merge its writes, close
// in the middle of a frame or send arbitrary bytes. It records what it
// receives. Its frame encoder is its own, written from the frame tables, so
// that it shares no code with the client it tests.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sorvik::vareknet::testing {

struct session;
using bytes = std::vector<std::uint8_t>;

struct reading {
    std::uint8_t unit = 0;
    std::uint8_t type = 0;  // 0 float, 1 unsigned, 2 signed, 3 error
    std::uint32_t value = 0;

    static reading of_float(std::uint8_t unit, float value);
};

struct sensor {
    std::string serial;  // raw bytes; the first 7 travel, NUL-padded
    std::string name;    // raw bytes, at most 255 travel
    std::uint8_t firmware_major = 1;
    std::uint8_t firmware_minor = 0;
    std::uint8_t device_port = 1;
    std::uint32_t flags = 0;  // 0x10: calibration points follow each chip id
    std::vector<std::uint16_t> chip_ids;
    std::vector<std::array<double, 6>> calpoints;  // x0 y0 x1 y1 x2 y2 per channel
    std::vector<reading> readings;                 // one per channel
};

// Frame encoder of the hub side.
namespace encode {
bytes serial_field(const std::string& serial);
bytes hello_request(std::uint8_t first, std::uint8_t second);
bytes list_request();
bytes subscribe_request(const std::string& serial);
bytes data_request();
bytes ping_request();

bytes hello_response(std::uint8_t protocol, std::uint8_t major, std::uint8_t minor, std::uint8_t revision,
                     const std::string& serial, const std::string& name);
bytes device_entry(const sensor& s);  // header block, name, channel entries
bytes list_response(const std::vector<sensor>& sensors);
bytes subscribe_response(std::uint8_t error, const std::string& serial);
bytes unsubscribe_response(std::uint8_t error, const std::string& serial);
bytes data_entry(const std::string& serial, const std::vector<reading>& readings);
bytes data_response(std::uint64_t timestamp, const std::vector<bytes>& entries);
bytes device_connect(std::uint64_t timestamp, const sensor& s);
bytes device_disconnect(std::uint64_t timestamp, const std::string& serial);
bytes pong();
}  // namespace encode

// One request as the hub parsed it: code and payload bytes.
struct request {
    std::uint8_t code = 0;
    bytes payload;
};

enum class write_mode {
    whole,         // one write per frame
    byte_by_byte,  // one write per byte
    merged,        // frames are held until flush() and then written at once
};

struct hub_options {
    std::string serial = "HUB0001";
    std::string name = "test hub";
    std::uint8_t protocol = 1;
    std::uint8_t version_major = 2;
    std::uint8_t version_minor = 3;
    std::uint8_t version_revision = 4;
    // Receive buffer of accepted connections in bytes, 0 for the system's.
    int receive_buffer_size = 0;
    // Answer a granted subscription with a device connect for that sensor.
    bool announce_on_subscribe = true;
    // Add 1 to every reading's value after each data response.
    bool advance_readings = false;
};

class hub {
public:
    explicit hub(hub_options options = {});
    ~hub();
    hub(const hub&) = delete;
    hub& operator=(const hub&) = delete;

    std::string host() const { return "127.0.0.1"; }
    std::uint16_t port() const { return port_; }

    // Sensors. plug adds (or replaces) a sensor and, when announce is set,
    // pushes its device connect to every open session; unplug removes it and
    // pushes its device disconnect.
    void plug(const sensor& s, bool announce = true);
    void unplug(const std::string& serial, bool announce = true);
    void set_readings(const std::string& serial, const std::vector<reading>& readings);

    // Behaviour.
    void set_answer_pings(bool on);
    void set_answer_requests(bool on);
    void set_reading(bool on);
    // Data requests are held unanswered while on; switched off, each held one is answered.
    void set_hold_data(bool on);
    void set_write_mode(write_mode mode);
    void flush();
    void set_subscribe_error(std::uint8_t error);  // answer every subscription with this error
    void set_reverse_data_order(bool on);
    void set_timestamp(std::uint64_t timestamp);  // of the next frame; increases by one per frame

    // Raw output to every open session, obeying the write mode.
    void send(const bytes& frame);
    // Writes the bytes as they are, then closes every session.
    void send_and_close(const bytes& frame);
    void close_sessions();

    // Records.
    std::size_t sessions() const;
    std::size_t accepted() const;
    bytes received() const;
    std::vector<request> requests() const;
    std::size_t count(std::uint8_t code) const;
    void clear_records();
    // Waits until pred holds (checked after every event), at most timeout.
    bool wait(const std::function<bool(const hub&)>& pred,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
    bool wait_for_requests(std::uint8_t code, std::size_t n,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
    bool wait_for_sessions(std::size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

    struct impl;

private:
    void notify() const;

    std::unique_ptr<impl> impl_;
    std::uint16_t port_ = 0;
    mutable std::mutex records_mutex_;
    mutable std::condition_variable records_changed_;
    friend struct impl;
    friend struct session;
};

}  // namespace sorvik::vareknet::testing
