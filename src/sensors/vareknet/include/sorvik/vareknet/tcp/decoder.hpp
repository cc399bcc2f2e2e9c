#pragma once
// Incremental decoder of the frames a hub sends. It owns no socket: its user
// reads exactly wanted() bytes into buffer() and calls consume(), so each block
// of a response is taken with one exact-length read. The decoder keeps the
// per-connection tables that the format itself needs (channel counts, the
// subscribed and the connected serials).

#include <sorvik/vareknet/protocol.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sorvik::vareknet::tcp {

struct hello_message {
    responses::hello_payload payload;
    std::string name;
};

struct list_read_ctx {
    responses::list_payload payload;
    std::vector<responses::list_device_header_block_payload> headers;
    std::vector<std::string> names;
    std::vector<std::vector<responses::list_channel_block_payload>> channels;
    std::vector<std::vector<responses::list_calpoints_payload>> calpoints;
};

struct data_read_ctx {
    responses::data_payload payload;
    std::uint64_t expected_devices = 0;
    std::vector<std::string> serials;
    std::vector<responses::data_device_block_payload> devices;
    std::vector<std::vector<responses::data_channel_block_payload>> channels;
};

struct device_connect_ctx {
    responses::device_connect_payload payload;
    responses::device_header_block_payload header;
    std::string name;
    std::vector<responses::device_channel_block_payload> channels;
    std::vector<responses::device_calpoints_payload> calpoints;
};

class decoder {
public:
    enum class status : std::uint8_t {
        need_more,
        hello,
        list,
        subscribe,
        unsubscribe,
        data,
        device_connect,
        device_disconnect,
        pong,
        failed,
    };

    // Distinct serials one connection may introduce; a hub that names more is
    // treated as malformed rather than allowed to grow the tables without end.
    static constexpr std::size_t max_sensors = 1024;
    // Largest single step: 255 readings of 6 bytes.
    static constexpr std::size_t max_step = 255 * sizeof(responses::data_channel_block_payload);

    explicit decoder(std::string name = {});

    // Bytes the current step needs; always at least 1.
    std::size_t wanted() const noexcept { return wanted_; }
    // Where the current step's bytes go.
    std::uint8_t* buffer() noexcept { return buffer_.data(); }
    // Processes the step whose wanted() bytes are in buffer().
    status consume();

    // Stream form: takes up to size bytes, returns how many were used; st is
    // need_more unless a message completed or the stream was found malformed.
    std::size_t feed(const std::uint8_t* data, std::size_t size, status& st);

    // Forgets the partial message and empties the tables (a new connection).
    void reset();

    std::uint8_t header_code() const noexcept { return header_code_; }
    const std::map<std::string, std::uint8_t>& channel_counts() const noexcept { return channel_counts_; }
    const std::set<std::string>& subscribed_serials() const noexcept { return subscribed_; }
    const std::set<std::string>& connected_serials() const noexcept { return connected_; }

    // The message that consume() or feed() just reported; moved out.
    hello_message take_hello() { return std::move(hello_); }
    list_read_ctx take_list() { return std::move(list_); }
    data_read_ctx take_data() { return std::move(data_); }
    device_connect_ctx take_device_connect() { return std::move(connect_); }
    const responses::subscribe_payload& subscribe() const noexcept { return subscribe_; }
    const responses::unsubscribe_payload& unsubscribe() const noexcept { return unsubscribe_; }
    const responses::device_disconnect_payload& device_disconnect() const noexcept { return disconnect_; }

private:
    enum class step : std::uint8_t {
        header,
        hello_fixed,
        hello_name,
        list_count,
        list_header,
        list_name,
        list_channel,
        list_calpoints,
        subscribe,
        unsubscribe,
        data_timestamp,
        data_device,
        data_channels,
        connect_timestamp,
        connect_header,
        connect_name,
        connect_channel,
        connect_calpoints,
        disconnect,
        failed,
    };

    status expect(step next, std::size_t bytes);
    status complete(status done);
    status fail();
    bool track_serial(const std::string& serial);

    status on_header();
    status on_hello_fixed();
    status complete_hello();
    status on_list_count();
    status next_list_device();
    status on_list_header();
    status on_list_name();
    status next_list_channel();
    status on_list_channel();
    status on_list_calpoints();
    status on_subscribe();
    status on_unsubscribe();
    status on_data_timestamp();
    status next_data_device();
    status on_data_device();
    status on_data_channels();
    status on_connect_timestamp();
    status on_connect_header();
    status next_connect_channel();
    status on_connect_channel();
    status on_connect_calpoints();
    status on_disconnect();

    std::string name_;
    step step_ = step::header;
    std::size_t wanted_ = 1;
    std::size_t filled_ = 0;
    std::array<std::uint8_t, max_step> buffer_{};

    std::uint8_t header_code_ = 0;
    std::size_t remaining_devices_ = 0;
    std::size_t channels_left_ = 0;

    hello_message hello_;
    list_read_ctx list_;
    data_read_ctx data_;
    device_connect_ctx connect_;
    responses::subscribe_payload subscribe_;
    responses::unsubscribe_payload unsubscribe_;
    responses::device_disconnect_payload disconnect_;

    std::map<std::string, std::uint8_t> channel_counts_;
    std::set<std::string> subscribed_;
    std::set<std::string> connected_;
};

}  // namespace sorvik::vareknet::tcp
