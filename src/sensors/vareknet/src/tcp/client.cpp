/*
 * Runs one TCP link as a chain of asynchronous steps: connect() resolves the host, on_resolved()
 * connects the socket, and on_connected() marks the link up and starts the read loop. Each
 * finished read is handed to the decoder, whose status decides between another read, a callback
 * and closing. Requests go out through write(), which drops them unless the link is up. Handlers
 * carry the attempt and generation they were started with, so a late one can be told from a
 * current one. The object must be owned by a shared_ptr before connect() or a send is called,
 * since the handlers hold a reference to it.
 */
#include <sorvik/vareknet/tcp/client.hpp>

#include <sorvik/common/log.hpp>
#include "../utils/socket_wait.hpp"

#include <asio/connect.hpp>
#include <asio/read.hpp>

#include <fmt/format.h>

namespace sorvik::vareknet::tcp {

// The initialisers rely on the member order: executor_ is set before the socket and strand that
// use it, and name_ (host "hub" and port 9000 give "hub:9000") before the decoder that receives
// it.
client::client(asio::any_io_executor executor, const std::string& host, std::uint16_t port)
    : executor_(std::move(executor)),
      socket_(executor_),
      strand_(asio::make_strand(executor_)),
      host_(host),
      port_(port),
      name_(fmt::format("{}:{}", host, port)),
      decoder_(name_) {}

// disconnect() does not use shared_from_this(), which would throw here. A pending read holds a
// reference to the client, so letting go of the last outside pointer does not end a live link; the
// owner has to call disconnect().
client::~client() { disconnect(); }

void client::connect() {
    auto self = shared_from_this();
    if (state_ == connected) {
        // A second connection attempt would close the live socket under its reads.
        SORVIK_LOG_WARNING("tcp client({}): connect refused: already connected", name_);
        return;
    }
    // The handler keeps the resolver alive, because destroying it would cancel the lookup.
    auto resolver = std::make_shared<asio::ip::tcp::resolver>(executor_);
    const auto generation = generation_;
    const auto attempt = ++attempt_;
    resolver->async_resolve(host_, std::to_string(port_),
                            [self = std::move(self), resolver, attempt, generation](
                                const std::error_code& error, const asio::ip::tcp::resolver::results_type& endpoints) {
                                self->on_resolved(attempt, generation, error, endpoints);
                            });
}

void client::on_resolved(std::uint64_t attempt, std::uint64_t generation, const std::error_code& error,
                         const asio::ip::tcp::resolver::results_type& endpoints) {
    // Superseded attempts end silently. If connect() is called twice during a lookup, attempt 1
    // finds attempt_ at 2 and returns, and only attempt 2 reports an outcome.
    if (attempt != attempt_) {
        SORVIK_LOG_DEBUG("tcp client({}): resolve of a superseded connection attempt ignored", name_);
        return;
    }
    // A disconnect while resolving cancels the attempt: no link may come up
    // after its owner asked for none.
    const std::error_code result = (!error && generation != generation_) ? asio::error::operation_aborted : error;
    // The disconnect callback also reports an attempt that never came up. It is called directly
    // because disconnect() skips it while the state is not connected.
    if (result) {
        SORVIK_LOG_WARNING("tcp client({}): resolve failed: {}", name_, result.message());
        if (disconnect_callback_) {
            disconnect_callback_();
        }
        return;
    }
    // Passes on the generation taken in connect() instead of reading it again, so a disconnect at
    // any point of the attempt is noticed.
    auto self = shared_from_this();
    asio::async_connect(socket_, endpoints,
                        [self = std::move(self), attempt, generation](const std::error_code& connect_error,
                                                                      const asio::ip::tcp::endpoint& endpoint) {
                            self->on_connected(attempt, generation, connect_error, endpoint);
                        });
}

void client::on_connected(std::uint64_t attempt, std::uint64_t generation, const std::error_code& error,
                          const asio::ip::tcp::endpoint& endpoint) {
    if (attempt != attempt_) {
        // The socket belongs to the newer attempt now: leave it alone.
        SORVIK_LOG_DEBUG("tcp client({}): connect completion of a superseded attempt ignored", name_);
        return;
    }
    std::error_code result = error;
    // A success that was already queued when disconnect() ran arrives without an error; only the
    // changed generation shows that the link is no longer wanted.
    if (!result && generation != generation_) {
        std::error_code ignored;
        socket_.close(ignored);
        result = asio::error::operation_aborted;
    }
    if (result) {
        SORVIK_LOG_WARNING("tcp client({}): connect failed: {}", name_, result.message());
        if (disconnect_callback_) {
            disconnect_callback_();
        }
        return;
    }
    // Set before the connect callback runs, since write() drops frames in any other state and the
    // callback may want to send the first request.
    state_ = connected;
    peer_address_ = endpoint.address().to_string();
    std::error_code local_error;
    const auto local = socket_.local_endpoint(local_error);
    local_address_ = local_error ? std::string{} : local.address().to_string();
    std::error_code ignored;
    // Requests are small, some a single byte, and could otherwise be held back until earlier data
    // is acknowledged.
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    // With this mode a synchronous send returns would_block when the send buffer is full, so the
    // wait for room can be limited by the write timeout. Asynchronous reads work as before.
    socket_.non_blocking(true, ignored);
    decoder_.reset();
    SORVIK_LOG_INFO("tcp client({}): connected - asked({}) peer({}) local({})", name_, host_, peer_address_,
                    local_address_);
    if (connect_callback_) {
        connect_callback_();
    }
    read_header();
}

void client::disconnect() {
    std::error_code ignored;
    socket_.close(ignored);
    // Raised before the state check, so that a call during resolving or connecting cancels the
    // attempt too. That attempt's own handler then reports the end.
    ++generation_;
    if (state_ != connected) {
        return;
    }
    // Changed before the callback runs: a nested disconnect() then returns early instead of
    // reporting twice, and a connect() from the callback is not refused.
    state_ = disconnected;
    peer_address_.clear();
    local_address_.clear();
    SORVIK_LOG_INFO("tcp client({}): disconnected", name_);
    if (disconnect_callback_) {
        disconnect_callback_();
    }
    // Comes after the callback, which can therefore still read the channel counts and serials of
    // the link that ended.
    decoder_.reset();
}

void client::on_error(std::uint64_t generation, const std::error_code& error) {
    SORVIK_LOG_WARNING("tcp client({}): error: {}", name_, error.message());
    // Closing the socket makes its pending read finish with an error under the old generation.
    // That late error is only logged; acting on it could close a newer link.
    if (generation == generation_) {
        disconnect();
    }
}

void client::read_header() {
    // The connect callback or a response callback may have closed the link just before this call.
    if (state_ != connected) {
        return;
    }
    read_step();
}

// Reads exactly the bytes the decoder wants next, one for a frame's code. The target is the
// decoder's own buffer, so only one read may be pending at a time.
void client::read_step() {
    auto self = shared_from_this();
    const auto generation = generation_;
    asio::async_read(socket_, asio::buffer(decoder_.buffer(), decoder_.wanted()),
                     [self = std::move(self), generation](const std::error_code& error, std::size_t) {
                         self->on_read(generation, error);
                     });
}

void client::on_read(std::uint64_t generation, const std::error_code& error) {
    if (error) {
        on_error(generation, error);
        return;
    }
    // A read may have succeeded before the link was closed; its bytes must not reach a decoder
    // that has been reset since.
    if (generation != generation_ || state_ != connected) {
        return;
    }
    switch (decoder_.consume()) {
    case decoder::status::need_more: read_step(); return;
    case decoder::status::failed:
        // The decoder logged why; nothing after a malformed frame can be trusted.
        disconnect();
        return;
    case decoder::status::hello: {
        // The message is moved into a local, here and in the cases below, so a callback that calls
        // disconnect() and thereby resets the decoder does not lose the data it is using.
        const auto message = decoder_.take_hello();
        if (hello_response_callback_) {
            hello_response_callback_(message.payload, message.name);
        }
        break;
    }
    case decoder::status::list: {
        const auto ctx = decoder_.take_list();
        if (list_response_callback_) {
            list_response_callback_(ctx.payload, ctx.headers, ctx.names, ctx.channels, ctx.calpoints);
        }
        break;
    }
    case decoder::status::subscribe: {
        const auto payload = decoder_.subscribe();
        if (subscribe_response_callback_) {
            subscribe_response_callback_(payload);
        }
        break;
    }
    case decoder::status::unsubscribe: {
        const auto payload = decoder_.unsubscribe();
        if (unsubscribe_response_callback_) {
            unsubscribe_response_callback_(payload);
        }
        break;
    }
    case decoder::status::data: {
        const auto ctx = decoder_.take_data();
        if (data_response_callback_) {
            data_response_callback_(ctx.payload, ctx.devices, ctx.channels);
        }
        break;
    }
    case decoder::status::device_connect: {
        const auto ctx = decoder_.take_device_connect();
        if (device_connect_callback_) {
            device_connect_callback_(ctx.payload, ctx.header, ctx.name, ctx.channels, ctx.calpoints);
        }
        break;
    }
    case decoder::status::device_disconnect: {
        const auto payload = decoder_.device_disconnect();
        if (device_disconnect_callback_) {
            device_disconnect_callback_(payload);
        }
        break;
    }
    case decoder::status::pong:
        if (pong_callback_) {
            pong_callback_();
        }
        break;
    }
    // A callback may have called disconnect(). The next link starts its own read loop in
    // on_connected(), so this one has to stop.
    if (generation == generation_) {
        read_header();
    }
}

// Holds the executor's thread while it waits, so reads and callbacks are delayed as well. On an
// error write_buffers() closes the link and does not retry the frame.
std::error_code client::send_frame(const frame_buffer& frame) {
    return utils::write_all(socket_, frame.data(), frame.size(), write_timeout_);
}

void client::send_hello(std::uint8_t first, std::uint8_t second) {
    requests::hello_payload host_order;
    host_order.first = first;
    host_order.second = second;
    const auto payload = requests::hello_payload::to_network(host_order);
    auto self = shared_from_this();
    write(
        [self, payload] {
            if (self->hello_sent_) {
                self->hello_sent_(payload);
            }
        },
        codes::hello, payload);
}

// The frame is the code byte alone. The answer comes through the read loop to the list response
// callback, separately from the write's completion.
void client::send_list() {
    auto self = shared_from_this();
    write(
        [self] {
            if (self->list_sent_) {
                self->list_sent_();
            }
        },
        codes::list);
}

void client::send_subscribe(const std::string& serial) {
    requests::subscribe_payload payload;
    // The field holds 7 bytes: "AB12" is followed by three NUL bytes, and "ABCDEFGHI" is sent as
    // "ABCDEFG".
    payload.serial = utils::serial_to_field(serial);
    auto self = shared_from_this();
    write(
        [self, payload] {
            if (self->subscribe_sent_) {
                self->subscribe_sent_(payload);
            }
        },
        codes::subscribe, payload);
}

void client::send_data() {
    auto self = shared_from_this();
    write(
        [self] {
            if (self->data_sent_) {
                self->data_sent_();
            }
        },
        codes::data);
}

// Sends one code byte and starts no timer; the owner has to notice when the pong callback stays
// away.
void client::send_ping() {
    auto self = shared_from_this();
    write(
        [self] {
            if (self->ping_sent_) {
                self->ping_sent_();
            }
        },
        codes::ping);
}

// Defines one setter. An empty callback is refused and the earlier one stays, so a callback can be
// replaced but not cleared. The label must be a string literal, as it is joined to the log text at
// compile time.
#define SORVIK_VAREKNET_SETTER(setter, member, label)                                   \
    void client::setter(decltype(member) callback) {                                    \
        if (!callback) {                                                                \
            SORVIK_LOG_WARNING("tcp client({}): " label " callback is nullptr", name_); \
            return;                                                                     \
        }                                                                               \
        member = std::move(callback);                                                   \
    }

SORVIK_VAREKNET_SETTER(set_connect_callback, connect_callback_, "connect")
SORVIK_VAREKNET_SETTER(set_disconnect_callback, disconnect_callback_, "disconnect")
SORVIK_VAREKNET_SETTER(set_hello_response_callback, hello_response_callback_, "hello_response")
SORVIK_VAREKNET_SETTER(set_list_response_callback, list_response_callback_, "list_response")
SORVIK_VAREKNET_SETTER(set_data_response_callback, data_response_callback_, "data_response")
SORVIK_VAREKNET_SETTER(set_subscribe_response_callback, subscribe_response_callback_, "subscribe_response")
SORVIK_VAREKNET_SETTER(set_device_connect_callback, device_connect_callback_, "device_connect")
SORVIK_VAREKNET_SETTER(set_device_disconnect_callback, device_disconnect_callback_, "device_disconnect")
SORVIK_VAREKNET_SETTER(set_pong_callback, pong_callback_, "pong")

#undef SORVIK_VAREKNET_SETTER

}  // namespace sorvik::vareknet::tcp
