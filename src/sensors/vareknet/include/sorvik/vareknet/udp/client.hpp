#pragma once
// UDP discovery client: broadcasts the discovery request to every local IPv4
// network and reports each server that answers.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

namespace sorvik::vareknet::udp {

class client : public std::enable_shared_from_this<client> {
public:
    using discovery_callback = std::function<void(const std::string& host, std::uint16_t port, const std::string& name,
                                                  const std::string& serial, std::uint8_t devices)>;
    // Where a scan sends its requests; the host's broadcast addresses by default.
    using address_source = std::function<std::vector<asio::ip::address_v4>()>;

    // Opens an IPv4 socket on the executor, bound to 0.0.0.0 port 0, with
    // broadcasting enabled; failures leave as std::system_error ("open",
    // "bind", "set_option").
    client(asio::any_io_executor executor, unsigned port);
    ~client();

    client(const client&) = delete;
    client& operator=(const client&) = delete;

    bool init(discovery_callback callback);
    void start();
    void stop();
    void scan();

    // Replaces where scans send to (tests send to loopback only).
    void set_address_source(address_source source);

    bool is_initialized() const { return initialized_; }
    bool is_started() const { return started_; }
    // Port the socket is bound to (chosen by the system).
    std::uint16_t local_port() const;

private:
    friend struct client_test_access;
    struct receive_state;

    void broadcast();
    void receive();
    void on_receive(const std::shared_ptr<receive_state>& state, const std::error_code& error, std::size_t bytes);
    void on_receive_error(const std::error_code& error);
    void handle_datagram(const receive_state& state, std::size_t bytes);
    void on_broadcast_sent(const std::error_code& error);

    std::uint32_t port_;
    bool initialized_{false};
    bool started_{false};
    // A receive is pending or being handled; false after a receive error until
    // the next scan issues a new one.
    bool receiving_{false};
    std::uint64_t generation_{0};
    asio::ip::udp::socket socket_;
    discovery_callback callback_;
    address_source addresses_;
};

}  // namespace sorvik::vareknet::udp
