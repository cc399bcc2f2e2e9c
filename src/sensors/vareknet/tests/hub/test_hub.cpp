#include "test_hub.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <sorvik/test_support/time_scale.hpp>

namespace sorvik::vareknet::testing {

// ---------------------------------------------------------------- encoder

namespace {
void put8(bytes& out, std::uint8_t v) { out.push_back(v); }
// Multi-byte numbers go out most significant byte first: 0x1234 becomes 0x12, 0x34.
void put16(bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
void put32(bytes& out, std::uint32_t v) {
    // The shift runs 24, 16, 8, 0 and the cast keeps the low byte of each result. It has to be
    // signed, because it ends the loop by going below 0.
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}
void put64(bytes& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}
// Sends the bit pattern, high byte first: 1.0 becomes 0x3F, 0xF0 and six zero bytes.
void put_double(bytes& out, double v) { put64(out, std::bit_cast<std::uint64_t>(v)); }
void put_bytes(bytes& out, const bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
// Writes no length of its own; a caller that sends one has to cap it at the same max, or the
// length and the text disagree.
void put_text(bytes& out, const std::string& text, std::size_t max) {
    const auto n = std::min(text.size(), max);
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}
}  // namespace

// Keeps the float's bits unconverted in the 32-bit value, with type 0: 1.0f is stored as
// 0x3F800000.
reading reading::of_float(std::uint8_t unit, float value) { return {unit, 0, std::bit_cast<std::uint32_t>(value)}; }

namespace encode {

// A serial takes exactly 7 bytes: "A" is followed by six NULs, a seven-character serial has no
// terminator, and anything longer is cut.
bytes serial_field(const std::string& serial) {
    bytes out(7, 0);
    std::copy_n(serial.begin(), std::min<std::size_t>(serial.size(), 7), out.begin());
    return out;
}

// The four bytes after the code match what payload_size() has the hub read for 0x00.
bytes hello_request(std::uint8_t first, std::uint8_t second) { return {0x00, 0x28, 0x9B, first, second}; }
bytes list_request() { return {0x01}; }
bytes subscribe_request(const std::string& serial) {
    bytes out{0x02};
    put_bytes(out, serial_field(serial));
    return out;
}
bytes data_request() { return {0x04}; }
bytes ping_request() { return {0x07}; }

bytes hello_response(std::uint8_t protocol, std::uint8_t major, std::uint8_t minor, std::uint8_t revision,
                     const std::string& serial, const std::string& name) {
    bytes out{0x00, protocol, major, minor, revision};
    put_bytes(out, serial_field(serial));
    // The length and the text share the cap of 255, so a name of 300 characters is sent as length
    // 255 and its first 255 bytes.
    put8(out, static_cast<std::uint8_t>(std::min<std::size_t>(name.size(), 255)));
    put_text(out, name, 255);
    return out;
}

// The block shared by list responses and connect frames. The channel count is the size of chip_ids
// in one byte, so a sensor may have at most 255 of them.
bytes device_entry(const sensor& s) {
    bytes out = serial_field(s.serial);
    put8(out, s.firmware_major);
    put8(out, s.firmware_minor);
    put8(out, s.device_port);
    put32(out, s.flags);
    put8(out, static_cast<std::uint8_t>(s.chip_ids.size()));
    put8(out, static_cast<std::uint8_t>(std::min<std::size_t>(s.name.size(), 255)));
    put_text(out, s.name, 255);
    for (std::size_t i = 0; i < s.chip_ids.size(); ++i) {
        put16(out, s.chip_ids[i]);
        // With bit 0x10 set, each chip id is followed by six doubles, so a channel takes 50 bytes
        // instead of 2.
        if ((s.flags & 0x10U) != 0) {
            // Channels without calibration of their own send zeros, so the number of blocks
            // matches the channel count even when calpoints is shorter than chip_ids.
            const std::array<double, 6> none{};
            const auto& points = i < s.calpoints.size() ? s.calpoints[i] : none;
            for (double v : points) {
                put_double(out, v);
            }
        }
    }
    return out;
}

bytes list_response(const std::vector<sensor>& sensors) {
    // The count is one byte, so the list may hold at most 255 sensors.
    bytes out{0x01, static_cast<std::uint8_t>(sensors.size())};
    for (const auto& s : sensors) {
        put_bytes(out, device_entry(s));
    }
    return out;
}

bytes subscribe_response(std::uint8_t error, const std::string& serial) {
    bytes out{0x02, error};
    put_bytes(out, serial_field(serial));
    return out;
}

bytes unsubscribe_response(std::uint8_t error, const std::string& serial) {
    bytes out{0x03, error};
    put_bytes(out, serial_field(serial));
    return out;
}

// Carries no channel count; the receiver has to know it from an earlier device entry. A reading
// takes 6 bytes, so an entry with two is 7 + 12 = 19 bytes long.
bytes data_entry(const std::string& serial, const std::vector<reading>& readings) {
    bytes out = serial_field(serial);
    for (const auto& r : readings) {
        put8(out, r.unit);
        put8(out, r.type);
        put32(out, r.value);
    }
    return out;
}

// Nothing in the frame says how many entries follow. They are passed in ready-made, so a test can
// send entries that no real state would produce; with none, the frame is 9 bytes.
bytes data_response(std::uint64_t timestamp, const std::vector<bytes>& entries) {
    bytes out{0x04};
    put64(out, timestamp);
    for (const auto& e : entries) {
        put_bytes(out, e);
    }
    return out;
}

bytes device_connect(std::uint64_t timestamp, const sensor& s) {
    bytes out{0x05};
    put64(out, timestamp);
    put_bytes(out, device_entry(s));
    return out;
}

bytes device_disconnect(std::uint64_t timestamp, const std::string& serial) {
    bytes out{0x06};
    put64(out, timestamp);
    put_bytes(out, serial_field(serial));
    return out;
}

bytes pong() { return {0x07}; }

}  // namespace encode

// ---------------------------------------------------------------- hub

namespace {
// Normalises a serial to its 7-byte wire form, NULs included, so that "A" from a test equals the
// padded field of a request. Sensors and the session sets are compared by this key.
std::string key_of(const std::string& serial) {
    const auto field = encode::serial_field(serial);
    return {field.begin(), field.end()};
}

// Number of bytes that follow the code in a request. For codes without a case that is 0, so the
// byte after one of them is read as a new code.
std::size_t payload_size(std::uint8_t code) {
    switch (code) {
    case 0x00: return 4;
    case 0x02: return 7;
    default: return 0;
    }
}
}  // namespace

struct session;

// State on the io thread's side. Once the thread runs, everything above the records is reached
// through call() or from handlers on that thread.
struct hub::impl {
    hub& owner;
    hub_options options;
    asio::io_context io;
    // Keeps io.run() from returning when no operation is pending, so that a posted call still
    // finds a running loop.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::ip::tcp::acceptor acceptor{io};
    // Closed sessions stay in here until the next connection is accepted; open_sessions is the
    // number to use for live ones.
    std::vector<std::shared_ptr<session>> sessions;
    std::vector<sensor> sensors;  // in plug order
    bool answer_pings = true;
    bool answer_requests = true;
    bool reading = true;
    bool hold_data = false;
    write_mode mode = write_mode::whole;
    // A negative value lets the hub choose the error itself; 0 or more is sent as it is.
    int subscribe_error = -1;
    bool reverse_data = false;
    std::uint64_t timestamp = 1000;
    std::thread thread;

    // Records, guarded by owner.records_mutex_.
    bytes received;
    std::vector<request> requests;
    std::size_t accepted = 0;
    std::size_t open_sessions = 0;

    impl(hub& h, hub_options o) : owner(h), options(std::move(o)) {}

    // Runs f on the io thread and blocks until its result is there; an exception thrown by f is
    // rethrown here. Calling it from the io thread would hang, as that thread would wait for
    // itself.
    template <typename F>
    auto call(F&& f) {
        std::packaged_task<decltype(f())()> task(std::forward<F>(f));
        auto result = task.get_future();
        asio::post(io, [&task] { task(); });
        return result.get();
    }

    // The pointer leads into the sensors vector, so it holds only until a sensor is added or
    // removed.
    sensor* find(const std::string& key) {
        for (auto& s : sensors) {
            if (key_of(s.serial) == key) {
                return &s;
            }
        }
        return nullptr;
    }

    void accept();
    void send_all(const bytes& frame);
    void record(const std::uint8_t* data, std::size_t size) {
        {
            std::lock_guard lock(owner.records_mutex_);
            received.insert(received.end(), data, data + size);
        }
        // Comes after the lock's scope because notify() takes the same mutex.
        owner.notify();
    }
};

// One client connection. Handlers capture a shared_ptr to the session, so it outlives its removal
// from the list until they have finished.
struct session : std::enable_shared_from_this<session> {
    hub::impl& h;
    asio::ip::tcp::socket socket;
    std::uint8_t code = 0;
    bytes payload;
    bool open = true;
    bool read_pending = false;
    bool writing = false;
    bool close_when_drained = false;
    std::deque<bytes> out;
    // Bytes collected in merged mode until flush() moves them to the queue as a single write.
    bytes held;
    std::set<std::string> subscribed;
    // Keys of the sensors whose connect this session has been sent and that are still plugged in.
    // Together with subscribed it decides which sensors appear in a data response.
    std::set<std::string> announced;
    std::size_t held_data_requests = 0;

    session(hub::impl& owner_impl, asio::ip::tcp::socket s) : h(owner_impl), socket(std::move(s)) {}

    void start_read() {
        // Allows one read at a time, as code and payload are shared by all reads. With reading
        // switched off the chain ends here and set_reading() picks it up again.
        if (!open || read_pending || !h.reading) {
            return;
        }
        read_pending = true;
        auto self = shared_from_this();
        asio::async_read(socket, asio::buffer(&code, 1),
                         [self](const std::error_code& error, std::size_t) { self->on_code(error); });
    }

    void on_code(const std::error_code& error) {
        if (error) {
            read_pending = false;
            close();
            return;
        }
        // Recorded before the payload is read, so received() shows the code even if the rest does
        // not arrive.
        h.record(&code, 1);
        payload.assign(payload_size(code), 0);
        // A request without payload is already complete, so it goes on with an empty error code
        // instead of an empty read.
        if (payload.empty()) {
            on_payload({});
            return;
        }
        auto self = shared_from_this();
        asio::async_read(socket, asio::buffer(payload), [self](const std::error_code& e, std::size_t) {
            if (!e) {
                self->h.record(self->payload.data(), self->payload.size());
            }
            self->on_payload(e);
        });
    }

    void on_payload(const std::error_code& error) {
        // Cleared before start_read() below, which would otherwise take the finished read for a
        // pending one and stop the chain.
        read_pending = false;
        if (error) {
            close();
            return;
        }
        {
            std::lock_guard lock(h.owner.records_mutex_);
            // Recorded before the answer is queued, so a test that has seen the response also
            // finds the request.
            h.requests.push_back({code, payload});
        }
        answer();
        h.owner.notify();
        start_read();
    }

    // Switching off answer_requests silences pings too, while answer_pings affects nothing else.
    // Requests are recorded in either case.
    void answer() {
        if (code == 0x07) {
            if (h.answer_pings && h.answer_requests) {
                enqueue(encode::pong());
            }
            return;
        }
        if (!h.answer_requests) {
            return;
        }
        const auto& o = h.options;
        switch (code) {
        case 0x00:
            enqueue(encode::hello_response(o.protocol, o.version_major, o.version_minor, o.version_revision, o.serial,
                                           o.name));
            break;
        case 0x01: enqueue(encode::list_response(h.sensors)); break;
        case 0x02: {
            const std::string key(payload.begin(), payload.end());
            const sensor* s = h.find(key);
            // A forced error wins; otherwise a plugged serial gets 0 and an unknown one 1. Forcing
            // 3 therefore refuses a plugged sensor as well.
            const auto error = static_cast<std::uint8_t>(h.subscribe_error >= 0 ? h.subscribe_error : (s ? 0 : 1));
            enqueue(encode::subscribe_response(error, key));
            // The test of s matters when 0 is forced for an unknown serial: the answer reports
            // success, but there is no sensor to announce.
            if (error == 0 && s) {
                subscribed.insert(key);
                // The connect follows the subscribe response and is skipped if this session
                // already had it, so a repeated subscribe gets the response alone.
                if (o.announce_on_subscribe && !announced.contains(key)) {
                    announced.insert(key);
                    enqueue(encode::device_connect(h.timestamp++, *s));
                }
            }
            break;
        }
        case 0x04: {
            // Counts the request instead of answering; set_hold_data(false) later sends one
            // response for each.
            if (h.hold_data) {
                ++held_data_requests;
                break;
            }
            answer_data();
            break;
        }
        default: break;  // not answered: recorded only
        }
    }

    // Includes exactly the plugged sensors that this session has subscribed to and seen announced,
    // because the client works out the number of entries from those same two facts.
    void answer_data() {
        std::vector<bytes> entries;
        for (auto& s : h.sensors) {
            const auto key = key_of(s.serial);
            if (subscribed.contains(key) && announced.contains(key)) {
                entries.push_back(encode::data_entry(s.serial, s.readings));
            }
        }
        if (h.reverse_data) {
            std::reverse(entries.begin(), entries.end());
        }
        enqueue(encode::data_response(h.timestamp++, entries));
        // Advances after encoding, so the first response carries the values as plugged in. The
        // readings belong to the hub, so a request from one session moves them on for all.
        if (h.options.advance_readings) {
            for (auto& s : h.sensors) {
                for (auto& r : s.readings) {
                    r.value += 1;
                }
            }
        }
    }

    void enqueue(const bytes& frame) {
        if (!open) {
            return;
        }
        switch (h.mode) {
        case write_mode::whole: out.push_back(frame); break;
        // Each byte becomes a write of its own: a 9-byte frame adds nine items to the queue.
        case write_mode::byte_by_byte:
            for (auto b : frame) {
                out.push_back({b});
            }
            break;
        // Returns without writing; the bytes wait in held until flush().
        case write_mode::merged: held.insert(held.end(), frame.begin(), frame.end()); return;
        }
        write_next();
    }

    void flush() {
        if (!held.empty()) {
            out.push_back(std::move(held));
            held.clear();
        }
        write_next();
    }

    void write_next() {
        // A second async_write on the socket could mix its bytes with the first, so further frames
        // wait in the queue until the handler calls this again.
        if (writing || !open) {
            return;
        }
        if (out.empty()) {
            if (close_when_drained) {
                close();
            }
            return;
        }
        writing = true;
        auto self = shared_from_this();
        // The buffer points into the front element, which therefore stays queued until the write
        // has ended. Appending to a deque leaves references to its elements valid.
        asio::async_write(socket, asio::buffer(out.front()), [self](const std::error_code& error, std::size_t) {
            self->writing = false;
            // close() may have emptied the queue while the write was pending, and pop_front() on
            // an empty deque is undefined.
            if (!self->out.empty()) {
                self->out.pop_front();
            }
            if (error) {
                self->close();
                return;
            }
            self->write_next();
        });
    }

    void close() {
        // Closing makes a pending read or write end with an error, and its handler calls close()
        // again. This check keeps open_sessions from being lowered twice.
        if (!open) {
            return;
        }
        open = false;
        std::error_code ignored;
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        out.clear();
        {
            std::lock_guard lock(h.owner.records_mutex_);
            --h.open_sessions;
        }
        h.owner.notify();
    }
};

void hub::impl::accept() {
    acceptor.async_accept([this](const std::error_code& error, asio::ip::tcp::socket socket) {
        if (error) {
            // Returning without a new accept ends the chain, which is how closing the acceptor
            // stops it.
            return;  // closed
        }
        std::error_code ignored;
        // Without this, small writes could be held back and joined by the TCP stack, which would
        // work against byte_by_byte mode.
        socket.set_option(asio::ip::tcp::no_delay(true), ignored);
        auto s = std::make_shared<session>(*this, std::move(socket));
        // Drops sessions that have closed since the last connection, so the list does not grow
        // with each reconnect.
        sessions.erase(std::remove_if(sessions.begin(), sessions.end(), [](const auto& old) { return !old->open; }),
                       sessions.end());
        sessions.push_back(s);
        {
            std::lock_guard lock(owner.records_mutex_);
            ++accepted;
            ++open_sessions;
        }
        owner.notify();
        s->start_read();
        accept();
    });
}

// Goes through enqueue(), so the write mode applies and closed sessions are skipped.
void hub::impl::send_all(const bytes& frame) {
    for (auto& s : sessions) {
        s->enqueue(frame);
    }
}

hub::hub(hub_options options) : impl_(std::make_unique<impl>(*this, std::move(options))) {
    auto& a = impl_->acceptor;
    // Port 0 lets the system choose a free port, so several hubs can run at once; the real number
    // is known after bind().
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    a.open(endpoint.protocol());
    // Set before listen(), so that connections have the size from their start rather than after
    // the handshake.
    if (impl_->options.receive_buffer_size > 0) {
        a.set_option(asio::socket_base::receive_buffer_size(impl_->options.receive_buffer_size));
    }
    a.bind(endpoint);
    a.listen();
    port_ = a.local_endpoint().port();
    // The first accept is queued before the thread starts, while nothing else can touch the
    // acceptor.
    impl_->accept();
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

hub::~hub() {
    // Sockets are closed on the io thread because its handlers use them. After that the guard is
    // released and the loop stopped, so that run() returns and join() can finish before impl_ is
    // destroyed.
    impl_->call([this] {
        std::error_code ignored;
        impl_->acceptor.close(ignored);
        for (auto& s : impl_->sessions) {
            s->close();
        }
        impl_->sessions.clear();
        return 0;
    });
    impl_->work.reset();
    impl_->io.stop();
    impl_->thread.join();
}

// Locks records_mutex_ itself, so callers must have released it.
void hub::notify() const {
    std::lock_guard lock(records_mutex_);
    records_changed_.notify_all();
}

// A sensor with the same key is replaced where it stands, keeping its place in lists and data
// responses. An announcement goes to all current sessions, subscribed or not, and each copy takes
// its own timestamp.
void hub::plug(const sensor& s, bool announce) {
    impl_->call([&] {
        const auto key = key_of(s.serial);
        if (auto* existing = impl_->find(key)) {
            *existing = s;
        } else {
            impl_->sensors.push_back(s);
        }
        if (announce) {
            for (auto& session : impl_->sessions) {
                session->announced.insert(key);
                session->enqueue(encode::device_connect(impl_->timestamp++, s));
            }
        }
        return 0;
    });
}

// Subscriptions are left alone: if the sensor is plugged in again with an announcement, its data
// returns without a new subscribe request.
void hub::unplug(const std::string& serial, bool announce) {
    impl_->call([&] {
        const auto key = key_of(serial);
        auto& list = impl_->sensors;
        list.erase(std::remove_if(list.begin(), list.end(), [&](const sensor& s) { return key_of(s.serial) == key; }),
                   list.end());
        for (auto& session : impl_->sessions) {
            session->announced.erase(key);
            if (announce) {
                session->enqueue(encode::device_disconnect(impl_->timestamp++, serial));
            }
        }
        return 0;
    });
}

// An unknown serial is ignored. Pass one reading per chip id, since the data entry has no count by
// which a client could notice a difference.
void hub::set_readings(const std::string& serial, const std::vector<reading>& readings) {
    impl_->call([&] {
        if (auto* s = impl_->find(key_of(serial))) {
            s->readings = readings;
        }
        return 0;
    });
}

void hub::set_answer_pings(bool on) {
    impl_->call([&] { return impl_->answer_pings = on; });
}

void hub::set_answer_requests(bool on) {
    impl_->call([&] { return impl_->answer_requests = on; });
}

void hub::set_hold_data(bool on) {
    impl_->call([&] {
        impl_->hold_data = on;
        if (!on) {
            for (auto& s : impl_->sessions) {
                // Held requests are answered with the readings and timestamp of now, not those of
                // the time they came in.
                for (; s->held_data_requests > 0; --s->held_data_requests) {
                    s->answer_data();
                }
            }
        }
        return 0;
    });
}

// Switching off lets a read already under way finish, so one more request may still be taken and
// answered. Switching on restarts the chain in sessions that had stopped.
void hub::set_reading(bool on) {
    impl_->call([&] {
        impl_->reading = on;
        for (auto& s : impl_->sessions) {
            s->start_read();
        }
        return 0;
    });
}

// Does not send what merged mode has collected: those bytes wait for flush(), and frames queued in
// another mode before then go out ahead of them.
void hub::set_write_mode(write_mode mode) {
    impl_->call([&] {
        impl_->mode = mode;
        return 0;
    });
}

void hub::flush() {
    impl_->call([&] {
        for (auto& s : impl_->sessions) {
            s->flush();
        }
        return 0;
    });
}

// Applies to all later subscribe requests. The parameter is unsigned, so this method cannot bring
// back the -1 that lets the hub choose.
void hub::set_subscribe_error(std::uint8_t error) {
    impl_->call([&] { return impl_->subscribe_error = error; });
}

void hub::set_reverse_data_order(bool on) {
    impl_->call([&] { return impl_->reverse_data = on; });
}

void hub::set_timestamp(std::uint64_t timestamp) {
    impl_->call([&] { return impl_->timestamp = timestamp; });
}

void hub::send(const bytes& frame) {
    impl_->call([&] {
        impl_->send_all(frame);
        return 0;
    });
}

// Puts the frame straight into the queue, so it is one write whatever the mode, and bytes held by
// merged mode are not sent. The flag is set before write_next(), which closes the session once the
// queue has run empty.
void hub::send_and_close(const bytes& frame) {
    impl_->call([&] {
        for (auto& s : impl_->sessions) {
            s->out.push_back(frame);
            s->close_when_drained = true;
            s->write_next();
        }
        return 0;
    });
}

void hub::close_sessions() {
    impl_->call([&] {
        for (auto& s : impl_->sessions) {
            s->close();
        }
        return 0;
    });
}

// Reads a counter under the mutex instead of asking the io thread, so it can also be used inside a
// wait() predicate.
std::size_t hub::sessions() const {
    std::lock_guard lock(records_mutex_);
    return impl_->open_sessions;
}

std::size_t hub::accepted() const {
    std::lock_guard lock(records_mutex_);
    return impl_->accepted;
}

bytes hub::received() const {
    std::lock_guard lock(records_mutex_);
    return impl_->received;
}

std::vector<request> hub::requests() const {
    std::lock_guard lock(records_mutex_);
    return impl_->requests;
}

std::size_t hub::count(std::uint8_t code) const {
    std::lock_guard lock(records_mutex_);
    return static_cast<std::size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                                                  [code](const request& r) { return r.code == code; }));
}

// Clears the bytes and requests but not the connection counters, so accepted() keeps counting from
// the hub's start.
void hub::clear_records() {
    std::lock_guard lock(records_mutex_);
    impl_->received.clear();
    impl_->requests.clear();
}

bool hub::wait(const std::function<bool(const hub&)>& pred, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + sorvik::test_support::scaled(timeout);
    std::unique_lock lock(records_mutex_);
    while (true) {
        // The predicate runs unlocked because it usually calls count() or sessions(), which take
        // this mutex themselves.
        lock.unlock();
        const bool done = pred(*this);
        lock.lock();
        if (done) {
            return true;
        }
        // Short slices: the predicate may look at state that changes without a
        // notification (the client side of a test).
        const auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
        // The end of a slice alone does not end the wait; the deadline must have passed too. The
        // predicate is then tried once more, so a change in the last slice still counts.
        if (records_changed_.wait_until(lock, slice) == std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline) {
            lock.unlock();
            return pred(*this);
        }
    }
}

// Counts from the start or the last clear_records(), so requests that came before the call are
// included.
bool hub::wait_for_requests(std::uint8_t code, std::size_t n, std::chrono::milliseconds timeout) const {
    return wait([code, n](const hub& h) { return h.count(code) >= n; }, timeout);
}

// Wants the exact number, so that n = 0 waits for all clients to be gone.
bool hub::wait_for_sessions(std::size_t n, std::chrono::milliseconds timeout) const {
    return wait([n](const hub& h) { return h.sessions() == n; }, timeout);
}

}  // namespace sorvik::vareknet::testing
