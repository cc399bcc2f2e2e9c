/*
 * Finds servers by sending a discovery request to each broadcast address and reporting each usable
 * reply to a callback. The calls go init(), start(), scan(): start() issues the first receive, and
 * each handled datagram issues the next one. Requests and replies share one socket, so replies
 * come back to the port it is bound to. generation_ tells the receives of the current run from
 * those of a run that stop() ended. Pending operations hold the client through shared_from_this(),
 * so it must be owned by a shared_ptr.
 */
#include <sorvik/vareknet/udp/client.hpp>

#include <array>
#include <system_error>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/socket_base.hpp>

#include <sorvik/common/log.hpp>
#include <sorvik/vareknet/udp/broadcast.hpp>
#include <sorvik/vareknet/udp/discovery.hpp>
#include <sorvik/vareknet/utils.hpp>

namespace sorvik::vareknet::udp {

using sorvik::vareknet::utils::printable;

// Lives as long as its receive: asio writes into buffer and sender until completion, so the
// handler shares ownership.
struct client::receive_state {
    std::uint64_t generation{0};
    std::array<std::uint8_t, discovery_reply_capacity> buffer{};
    asio::ip::udp::endpoint sender;
};

namespace {
void throw_if(const std::error_code& error, const char* context) {
    if (error) {
        throw std::system_error(error, context);
    }
}
}  // namespace

// A failed step throws std::system_error. Port 0 in bind lets the system pick the local port;
// port_ is the one requests go to.
client::client(asio::any_io_executor executor, unsigned port)
    : port_(port), socket_(executor), addresses_([] { return utils::broadcast_addresses(); }) {
    std::error_code error;
    socket_.open(asio::ip::udp::v4(), error);
    throw_if(error, "open");
    socket_.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), error);
    throw_if(error, "bind");
    socket_.set_option(asio::socket_base::broadcast(true), error);
    throw_if(error, "set_option");
}

client::~client() = default;

// A refused null callback leaves the client uninitialized, so a later init() can still succeed.
bool client::init(discovery_callback callback) {
    if (initialized_) {
        SORVIK_LOG_WARNING("udp client: already initialized");
        return false;
    }
    if (!callback) {
        SORVIK_LOG_WARNING("callback cannot be nullptr");
        return false;
    }
    callback_ = std::move(callback);
    initialized_ = true;
    return true;
}

void client::start() {
    if (!initialized_) {
        SORVIK_LOG_WARNING("udp client: not initialized");
        return;
    }
    if (started_) {
        SORVIK_LOG_WARNING("udp client: already started");
        return;
    }
    started_ = true;
    receive();
}

void client::stop() {
    if (!started_) {
        return;
    }
    started_ = false;
    receiving_ = false;
    // Makes completions already queued stale: a receive issued under generation 0 finds 1 here and
    // returns without touching receiving_, which may belong to a newer receive by then.
    ++generation_;
    std::error_code error;
    socket_.cancel(error);
    throw_if(error, "cancel");
}

void client::scan() {
    if (!started_) {
        SORVIK_LOG_WARNING("udp client: not started");
        return;
    }
    // A receive that ended with an error is issued again here, so one error
    // does not end discovery for good.
    if (!receiving_) {
        receive();
    }
    broadcast();
}

void client::set_address_source(address_source source) {
    // An empty source is ignored and the one in place stays.
    if (source) {
        addresses_ = std::move(source);
    }
}

std::uint16_t client::local_port() const {
    std::error_code error;
    const auto endpoint = socket_.local_endpoint(error);
    // 0 stands for a port that could not be read.
    return error ? 0 : endpoint.port();
}

void client::broadcast() {
    const auto port = static_cast<std::uint16_t>(port_);
    for (const auto& address : addresses_()) {
        SORVIK_LOG_DEBUG("broadcast addr({}) port({})", address.to_string(), port);
        // async_send_to does not copy the bytes, so each send has its own buffer, kept alive by
        // its handler.
        auto request = std::make_shared<std::array<std::uint8_t, 5>>(discovery_request_bytes());
        socket_.async_send_to(asio::buffer(*request), asio::ip::udp::endpoint(address, port),
                              [self = shared_from_this(), request](const std::error_code& error, std::size_t) {
                                  self->on_broadcast_sent(error);
                              });
    }
}

// A failed send is only logged: the other addresses and the pending receive go on.
void client::on_broadcast_sent(const std::error_code& error) {
    if (error) {
        SORVIK_LOG_ERROR("udp client: broadcast send error({}) {}", error.value(), error.message());
    }
}

void client::receive() {
    receiving_ = true;
    auto state = std::make_shared<receive_state>();
    state->generation = generation_;
    socket_.async_receive_from(asio::buffer(state->buffer), state->sender,
                               [self = shared_from_this(), state](const std::error_code& error, std::size_t bytes) {
                                   self->on_receive(state, error, bytes);
                               });
}

void client::on_receive(const std::shared_ptr<receive_state>& state, const std::error_code& error, std::size_t bytes) {
    // A receive of an earlier start that completes late is not this run's.
    if (error == asio::error::operation_aborted || state->generation != generation_) {
        return;
    }
    // Some systems report a datagram longer than the buffer as an error; it is
    // taken cut to the buffer like everywhere else.
    if (error && error != asio::error::message_size) {
        on_receive_error(error);
        return;
    }
    if (error) {
        // The datagram filled the buffer, so all of it counts as received.
        bytes = state->buffer.size();
    }
    if (!started_) {
        receiving_ = false;
        return;
    }
    // The next receive goes out when this datagram has been handled, also
    // when the callback fails.
    struct next_receive {
        // The destructor runs after the try block, so a stop() called in the callback is seen and
        // no new receive goes out.
        client& owner;
        ~next_receive() {
            if (owner.started_) {
                owner.receive();
            } else {
                owner.receiving_ = false;
            }
        }
    } guard{*this};
    // Exceptions end here, so a failing callback does not escape into the thread that runs the
    // executor.
    try {
        handle_datagram(*state, bytes);
    } catch (const std::exception& e) {
        SORVIK_LOG_WARNING("udp client: discovery callback failed: {}", e.what());
    } catch (...) {
        SORVIK_LOG_WARNING("udp client: discovery callback failed");
    }
}

void client::on_receive_error(const std::error_code& error) {
    SORVIK_LOG_ERROR("udp client: receive error({}) {}", error.value(), error.message());
    // The client stays started: the next scan issues a new receive.
    receiving_ = false;
}

// The reported host is the sender's address, but the port is the configured port_. printable() is
// applied for the log alone; the callback gets name and serial as parsed.
void client::handle_datagram(const receive_state& state, std::size_t bytes) {
    const auto reply = parse_discovery_reply(state.buffer.data(), bytes);
    if (reply.status == reply_status::magic_mismatch) {
        SORVIK_LOG_DEBUG("udp client: magic number mismatch: ignoring...");
        return;
    }
    if (reply.status == reply_status::too_short) {
        SORVIK_LOG_DEBUG("udp client: reply of {} bytes is shorter than its {}-byte header: ignoring...", bytes,
                         discovery_header_size);
        return;
    }
    if (reply.length_mismatch()) {
        SORVIK_LOG_DEBUG(
            "udp client: received name length({}) is not matching expected length({}): using received name length",
            reply.received_name_length, reply.expected_name_length);
    }
    const std::string serial = utils::serial_from_field(reply.header.serial);
    const std::string host = state.sender.address().to_string();
    const auto port = static_cast<std::uint16_t>(port_);
    const std::uint8_t devices = reply.header.device_count;
    SORVIK_LOG_DEBUG("udp client: discovered server host({}) port({}) name({}) serial({}) devices({})", host, port,
                     printable(reply.name), printable(serial), devices);
    callback_(host, port, reply.name, serial, devices);
}

}  // namespace sorvik::vareknet::udp
