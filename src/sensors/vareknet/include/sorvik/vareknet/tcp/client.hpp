#pragma once
// One TCP connection to one Vareknet hub address: writes the requests its owner
// asks for, reads every frame the hub sends in a single read loop and hands each
// decoded response to a callback. All completions and callbacks run on the
// executor given at construction, which must be single-threaded.

#include <sorvik/vareknet/protocol.hpp>
#include <sorvik/vareknet/tcp/decoder.hpp>
#include <sorvik/vareknet/utils.hpp>

#include <sorvik/common/log.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

namespace sorvik::vareknet::tcp {

class client : public std::enable_shared_from_this<client> {
public:
    enum state_type : std::uint8_t { disconnected = 0, connected = 1 };

    using connect_callback_type = std::function<void()>;
    using disconnect_callback_type = std::function<void()>;
    using hello_response_callback_type = std::function<void(const responses::hello_payload&, const std::string& name)>;
    using list_response_callback_type = std::function<void(
        const responses::list_payload&, const std::vector<responses::list_device_header_block_payload>&,
        const std::vector<std::string>& names, const std::vector<std::vector<responses::list_channel_block_payload>>&,
        const std::vector<std::vector<responses::list_calpoints_payload>>&)>;
    using data_response_callback_type =
        std::function<void(const responses::data_payload&, const std::vector<responses::data_device_block_payload>&,
                           const std::vector<std::vector<responses::data_channel_block_payload>>&)>;
    using subscribe_response_callback_type = std::function<void(const responses::subscribe_payload&)>;
    using unsubscribe_response_callback_type = std::function<void(const responses::unsubscribe_payload&)>;
    using device_connect_callback_type =
        std::function<void(const responses::device_connect_payload&, const responses::device_header_block_payload&,
                           const std::string& name, const std::vector<responses::device_channel_block_payload>&,
                           const std::vector<responses::device_calpoints_payload>&)>;
    using device_disconnect_callback_type = std::function<void(const responses::device_disconnect_payload&)>;
    using pong_callback_type = std::function<void()>;

    // How long one request write may wait for room in the send buffer before
    // the link is given up: a hub that stops reading must not hold the
    // executor's thread without limit.
    static constexpr std::chrono::milliseconds default_write_timeout{1000};

    client(asio::any_io_executor executor, const std::string& host, std::uint16_t port);
    ~client();
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    void connect();
    void disconnect();

    void send_hello(std::uint8_t first, std::uint8_t second);
    void send_list();
    void send_subscribe(const std::string& serial);
    void send_data();
    void send_ping();

    void set_connect_callback(connect_callback_type callback);
    void set_disconnect_callback(disconnect_callback_type callback);
    void set_hello_response_callback(hello_response_callback_type callback);
    void set_list_response_callback(list_response_callback_type callback);
    void set_data_response_callback(data_response_callback_type callback);
    void set_subscribe_response_callback(subscribe_response_callback_type callback);
    void set_device_connect_callback(device_connect_callback_type callback);
    void set_device_disconnect_callback(device_disconnect_callback_type callback);
    void set_pong_callback(pong_callback_type callback);

    const std::string& peer_address() const noexcept { return peer_address_; }
    const std::string& local_address() const noexcept { return local_address_; }
    const std::string& name() const noexcept { return name_; }
    const std::string& host() const noexcept { return host_; }
    std::uint16_t port() const noexcept { return port_; }
    std::uint8_t state() const noexcept { return state_; }
    bool is_connected() const noexcept { return state_ == connected; }

    const std::map<std::string, std::uint8_t>& channel_counts() const noexcept { return decoder_.channel_counts(); }
    const std::set<std::string>& subscribed_serials() const noexcept { return decoder_.subscribed_serials(); }
    const std::set<std::string>& connected_serials() const noexcept { return decoder_.connected_serials(); }

    void set_write_timeout(std::chrono::milliseconds timeout) noexcept { write_timeout_ = timeout; }

    // Sends one frame: the code byte and the payload records, whole and in call
    // order; completion runs after a successful write. Dropped while disconnected.
    template <typename... Payload>
    void write(std::function<void()> completion, std::uint8_t code, const Payload&... payload);

private:
    using frame_buffer = std::vector<std::uint8_t>;

    void on_resolved(std::uint64_t attempt, std::uint64_t generation, const std::error_code& error,
                     const asio::ip::tcp::resolver::results_type& endpoints);
    void on_connected(std::uint64_t attempt, std::uint64_t generation, const std::error_code& error,
                      const asio::ip::tcp::endpoint& endpoint);
    void read_header();
    void read_step();
    void on_read(std::uint64_t generation, const std::error_code& error);
    void on_error(std::uint64_t generation, const std::error_code& error);
    void write_buffers(const std::shared_ptr<frame_buffer>& frame, const std::function<void()>& completion);
    // One blocking send of the whole frame, bounded by the write timeout.
    std::error_code send_frame(const frame_buffer& frame);

    asio::any_io_executor executor_;
    asio::ip::tcp::socket socket_;
    asio::strand<asio::any_io_executor> strand_;
    std::string host_;
    std::uint16_t port_;
    std::string name_;
    std::uint8_t state_ = disconnected;
    std::string peer_address_;
    std::string local_address_;
    decoder decoder_;
    // Bumped by every disconnect: completions of an older link or attempt see
    // a different value and leave the current one alone.
    std::uint64_t generation_ = 0;
    // Bumped by every connect: a late completion of an earlier attempt is
    // dropped, so it can neither close nor report on a newer one.
    std::uint64_t attempt_ = 0;
    std::chrono::milliseconds write_timeout_ = default_write_timeout;

    connect_callback_type connect_callback_;
    disconnect_callback_type disconnect_callback_;
    std::function<void(const requests::hello_payload&)> hello_sent_;
    std::function<void()> list_sent_;
    std::function<void()> data_sent_;
    std::function<void()> ping_sent_;
    std::function<void(const requests::subscribe_payload&)> subscribe_sent_;
    hello_response_callback_type hello_response_callback_;
    list_response_callback_type list_response_callback_;
    data_response_callback_type data_response_callback_;
    subscribe_response_callback_type subscribe_response_callback_;
    unsubscribe_response_callback_type unsubscribe_response_callback_;
    device_connect_callback_type device_connect_callback_;
    device_disconnect_callback_type device_disconnect_callback_;
    pong_callback_type pong_callback_;
};

template <typename... Payload>
void client::write(std::function<void()> completion, std::uint8_t code, const Payload&... payload) {
    static_assert((std::is_trivially_copyable_v<Payload> && ...), "payload records are copied byte for byte");
    auto self = shared_from_this();
    if (state_ != connected) {
        return;
    }
    // Code byte and payload records in one buffer kept alive by the write job.
    auto frame = std::make_shared<frame_buffer>(1 + (sizeof(Payload) + ... + 0));
    (*frame)[0] = code;
    std::size_t offset = 1;
    ((std::memcpy(frame->data() + offset, &payload, sizeof(Payload)), offset += sizeof(Payload)), ...);
    // At once inside the strand, otherwise queued behind the earlier writes.
    if (strand_.running_in_this_thread()) {
        write_buffers(frame, completion);
        return;
    }
    asio::post(strand_, [self = std::move(self), frame = std::move(frame), completion = std::move(completion)] {
        self->write_buffers(frame, completion);
    });
}

// Runs on the strand; it does not look at the state, so a write queued before
// a disconnect fails on the closed socket.
inline void client::write_buffers(const std::shared_ptr<frame_buffer>& frame, const std::function<void()>& completion) {
    const auto error = send_frame(*frame);
    if (error) {
        SORVIK_LOG_WARNING("tcp client({}): write failed: {}", name_, error.message());
        disconnect();
        return;
    }
    if (state_ == connected && completion) {
        completion();
    }
}

}  // namespace sorvik::vareknet::tcp
