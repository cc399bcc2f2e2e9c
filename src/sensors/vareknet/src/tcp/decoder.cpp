/*
 * Decodes a tcp byte stream into typed responses, one step at a time. feed() collects bytes into
 * buffer_ until wanted_ are there, then consume() hands them to the handler of the current step,
 * which names the next step through expect() or ends the message through complete(). Messages with
 * repeated parts loop through the next_* methods until their counters run out. subscribed_,
 * connected_ and channel_counts_ outlive single messages, because a data response can only be
 * split up with what earlier responses said. After fail(), feed() takes nothing more until
 * reset().
 */
#include <sorvik/vareknet/tcp/decoder.hpp>
#include <sorvik/vareknet/utils.hpp>

#include <sorvik/common/log.hpp>

#include <algorithm>
#include <cstring>

namespace sorvik::vareknet::tcp {

using namespace responses;
using utils::printable;
using utils::serial_from_field;

namespace {
// Copies sizeof(T) bytes out of the buffer, which may start at any offset, so no misaligned
// pointer is dereferenced. The caller must have that many bytes and T must be trivially copyable.
// Byte order is left as received.
template <typename T>
T read_record(const std::uint8_t* bytes) {
    T record;
    std::memcpy(static_cast<void*>(&record), bytes, sizeof(T));
    return record;
}
}  // namespace

decoder::decoder(std::string name) : name_(std::move(name)) {}

// Returns to waiting for a header code and forgets the session tables, so that serials of an
// earlier connection neither count towards max_sensors nor change the number of devices a data
// response is expected to hold.
void decoder::reset() {
    step_ = step::header;
    wanted_ = 1;
    filled_ = 0;
    header_code_ = 0;
    remaining_devices_ = 0;
    channels_left_ = 0;
    hello_ = {};
    list_ = {};
    data_ = {};
    connect_ = {};
    channel_counts_.clear();
    subscribed_.clear();
    connected_.clear();
}

// Takes at most what the current step still lacks and returns that number, so the caller calls
// again with the rest, also after a finished message. With wanted_ 8 and filled_ 5, a call with 10
// bytes takes 3, runs consume() and leaves 7 to the caller.
std::size_t decoder::feed(const std::uint8_t* data, std::size_t size, status& st) {
    st = status::need_more;
    if (step_ == step::failed) {
        st = status::failed;
        return 0;
    }
    const std::size_t take = std::min(size, wanted_ - filled_);
    std::memcpy(buffer_.data() + filled_, data, take);
    filled_ += take;
    if (filled_ == wanted_) {
        st = consume();
    }
    return take;
}

decoder::status decoder::expect(step next, std::size_t bytes) {
    step_ = next;
    wanted_ = bytes;
    return status::need_more;
}

decoder::status decoder::complete(status done) {
    step_ = step::header;
    wanted_ = 1;
    return done;
}

decoder::status decoder::fail() {
    step_ = step::failed;
    wanted_ = 1;
    return status::failed;
}

// Checks the limit without storing anything; the caller adds the serial to channel_counts_. A
// serial already there passes even when the table is full, since it takes no new entry.
bool decoder::track_serial(const std::string& serial) {
    if (channel_counts_.size() >= max_sensors && channel_counts_.find(serial) == channel_counts_.end()) {
        SORVIK_LOG_WARNING("tcp client({}): more than {} sensors on one connection: serial({}) refused", name_,
                           max_sensors, printable(serial));
        return false;
    }
    return true;
}

decoder::status decoder::consume() {
    // Cleared before the handler runs, so the next step collects from the start of buffer_. The
    // bytes of this step stay readable, and wanted_ keeps their number until the handler calls
    // expect() or complete().
    filled_ = 0;
    switch (step_) {
    case step::header: return on_header();
    case step::hello_fixed: return on_hello_fixed();
    case step::hello_name:
        hello_.name.assign(reinterpret_cast<const char*>(buffer_.data()), wanted_);
        return complete_hello();
    case step::list_count: return on_list_count();
    case step::list_header: return on_list_header();
    case step::list_name: return on_list_name();
    case step::list_channel: return on_list_channel();
    case step::list_calpoints: return on_list_calpoints();
    case step::subscribe: return on_subscribe();
    case step::unsubscribe: return on_unsubscribe();
    case step::data_timestamp: return on_data_timestamp();
    case step::data_device: return on_data_device();
    case step::data_channels: return on_data_channels();
    case step::connect_timestamp: return on_connect_timestamp();
    case step::connect_header: return on_connect_header();
    case step::connect_name:
        connect_.name.assign(reinterpret_cast<const char*>(buffer_.data()), wanted_);
        return next_connect_channel();
    case step::connect_channel: return on_connect_channel();
    case step::connect_calpoints: return on_connect_calpoints();
    case step::disconnect: return on_disconnect();
    case step::failed: return status::failed;
    }
    return fail();
}

// Chooses the first body step from the one-byte code. Fixed parts are read as the size of the
// payload minus 1, since the code is its first byte and is already consumed. An unknown code ends
// the stream: without its length the start of the next message cannot be found.
decoder::status decoder::on_header() {
    header_code_ = buffer_[0];
    switch (header_code_) {
    // Cleared here because a hello without a name never assigns hello_.name and would keep that of
    // the one before.
    case codes::hello: hello_ = {}; return expect(step::hello_fixed, sizeof(hello_payload) - 1);
    case codes::list: return expect(step::list_count, 1);
    case codes::subscribe: return expect(step::subscribe, sizeof(subscribe_payload) - 1);
    case codes::unsubscribe: return expect(step::unsubscribe, sizeof(unsubscribe_payload) - 1);
    case codes::data: return expect(step::data_timestamp, sizeof(std::uint64_t));
    case codes::device_connect: return expect(step::connect_timestamp, sizeof(std::uint64_t));
    case codes::device_disconnect: return expect(step::disconnect, sizeof(device_disconnect_payload) - 1);
    case codes::pong: return complete(status::pong);
    default:
        SORVIK_LOG_WARNING("tcp client({}): unknown header code: {}", name_, static_cast<unsigned>(header_code_));
        return fail();
    }
}

decoder::status decoder::on_hello_fixed() {
    std::memcpy(reinterpret_cast<std::uint8_t*>(&hello_.payload) + 1, buffer_.data(), sizeof(hello_payload) - 1);
    hello_.payload.code = codes::hello;
    // An empty name skips its step: a step wanting 0 bytes would finish only at another feed()
    // call, holding back a message that is already complete.
    if (hello_.payload.name_length == 0) {
        return complete_hello();
    }
    return expect(step::hello_name, hello_.payload.name_length);
}

decoder::status decoder::complete_hello() {
    SORVIK_LOG_TRACE("tcp client({}): hello response from serial({})", name_,
                     printable(serial_from_field(hello_.payload.serial)));
    return complete(status::hello);
}

decoder::status decoder::on_list_count() {
    list_ = {};
    list_.payload.device_count = buffer_[0];
    const unsigned count = list_.payload.device_count;
    SORVIK_LOG_TRACE("tcp client({}): list response with {} device(s)", name_, count);
    remaining_devices_ = count;
    list_.headers.reserve(count);
    list_.names.reserve(count);
    list_.channels.reserve(count);
    list_.calpoints.reserve(count);
    return next_list_device();
}

decoder::status decoder::next_list_device() {
    if (remaining_devices_ == 0) {
        return complete(status::list);
    }
    return expect(step::list_header, sizeof(header_block));
}

// Starts one device. headers, names, channels and calpoints are parallel: each device adds one
// entry to all four, empty if need be, so one index finds all its parts. With a name, the last
// three are added in on_list_name().
decoder::status decoder::on_list_header() {
    const auto block = header_block_from_network(read_record<header_block>(buffer_.data()));
    const auto serial = serial_from_field(block.serial);
    if (!track_serial(serial)) {
        return fail();
    }
    // Replaces the count of an earlier list or connect; on_data_device() sizes the readings by the
    // latest one.
    channel_counts_[serial] = block.channel_count;
    list_.headers.push_back(block);
    channels_left_ = block.channel_count;
    if (block.name_length != 0) {
        return expect(step::list_name, block.name_length);
    }
    list_.names.emplace_back();
    list_.channels.emplace_back();
    list_.calpoints.emplace_back();
    return next_list_channel();
}

decoder::status decoder::on_list_name() {
    list_.names.emplace_back(reinterpret_cast<const char*>(buffer_.data()), wanted_);
    list_.channels.emplace_back();
    list_.calpoints.emplace_back();
    return next_list_channel();
}

decoder::status decoder::next_list_channel() {
    if (channels_left_ == 0) {
        --remaining_devices_;
        return next_list_device();
    }
    return expect(step::list_channel, sizeof(channel_block));
}

// With calpoints_flag set, a channel is a channel_block followed by a calpoints_block, and
// channels_left_ drops only after the second. Two such channels take four steps, after which the
// counter reads 2, 1, 1 and 0.
decoder::status decoder::on_list_channel() {
    list_.channels.back().push_back(channel_block_from_network(read_record<channel_block>(buffer_.data())));
    if (has_flags(list_.headers.back().flags, calpoints_flag)) {
        return expect(step::list_calpoints, sizeof(calpoints_block));
    }
    --channels_left_;
    return next_list_channel();
}

decoder::status decoder::on_list_calpoints() {
    list_.calpoints.back().push_back(calpoints_from_network(read_record<calpoints_block>(buffer_.data())));
    --channels_left_;
    return next_list_channel();
}

decoder::status decoder::on_subscribe() {
    subscribe_ = {};
    std::memcpy(reinterpret_cast<std::uint8_t*>(&subscribe_) + 1, buffer_.data(), sizeof(subscribe_payload) - 1);
    subscribe_.code = codes::subscribe;
    const auto serial = serial_from_field(subscribe_.serial);
    // Only an accepted subscription enters subscribed_, and a repeated one takes no new place, so
    // it passes at the limit too. A refused one still completes as a message, for the caller to
    // see its error.
    if (subscribe_.error == 0 && !subscribed_.contains(serial)) {
        if (subscribed_.size() >= max_sensors) {
            SORVIK_LOG_WARNING("tcp client({}): more than {} sensors on one connection: serial({}) refused", name_,
                               max_sensors, printable(serial));
            return fail();
        }
        subscribed_.insert(serial);
    }
    const unsigned error = subscribe_.error;
    SORVIK_LOG_TRACE("tcp client({}): subscribe response for serial({}) error({})", name_, printable(serial), error);
    return complete(status::subscribe);
}

decoder::status decoder::on_unsubscribe() {
    unsubscribe_ = {};
    std::memcpy(reinterpret_cast<std::uint8_t*>(&unsubscribe_) + 1, buffer_.data(), sizeof(unsubscribe_payload) - 1);
    unsubscribe_.code = codes::unsubscribe;
    const auto serial = serial_from_field(unsubscribe_.serial);
    // A refused unsubscribe leaves the serial in place, so it goes on counting in data responses.
    if (unsubscribe_.error == 0) {
        subscribed_.erase(serial);
    }
    const unsigned error = unsubscribe_.error;
    SORVIK_LOG_TRACE("tcp client({}): unsubscribe response for serial({}) error({})", name_, printable(serial), error);
    return complete(status::unsubscribe);
}

// A data response carries no device count, so it is worked out as the number of serials both
// subscribed and connected. With A, B and C subscribed and B, C and D connected, 2 entries are
// expected; with none, the message ends after its timestamp.
decoder::status decoder::on_data_timestamp() {
    data_ = {};
    data_.payload.timestamp = read_record<std::uint64_t>(buffer_.data());
    data_.payload = timestamp_payload_from_network(data_.payload);
    std::uint64_t expected = 0;
    for (const auto& serial : subscribed_) {
        expected += connected_.contains(serial) ? 1 : 0;
    }
    data_.expected_devices = expected;
    data_.serials.reserve(expected);
    data_.devices.reserve(expected);
    data_.channels.reserve(expected);
    return next_data_device();
}

decoder::status decoder::next_data_device() {
    if (data_.devices.size() == data_.expected_devices) {
        const std::size_t count = data_.devices.size();
        SORVIK_LOG_TRACE("tcp client({}): data response with {} device(s)", name_, count);
        return complete(status::data);
    }
    return expect(step::data_device, sizeof(data_device_block_payload));
}

decoder::status decoder::on_data_device() {
    const auto block = read_record<data_device_block_payload>(buffer_.data());
    auto serial = serial_from_field(block.serial);
    // Entries are counted from the client's own tables; an entry outside them
    // means both sides disagree and every later byte would be misread.
    if (!subscribed_.contains(serial) || !connected_.contains(serial)) {
        SORVIK_LOG_WARNING("tcp client({}): data response names serial({}) that is not subscribed and connected", name_,
                           printable(serial));
        return fail();
    }
    // A repeated serial would use up one of the expected entries and end the message before the
    // last device was read.
    if (std::find(data_.serials.begin(), data_.serials.end(), serial) != data_.serials.end()) {
        SORVIK_LOG_WARNING("tcp client({}): data response names serial({}) twice", name_, printable(serial));
        return fail();
    }
    // Present for each connected serial, as on_connect_header() stores the count before it adds to
    // connected_. Read before serial is moved from below.
    const std::size_t channels = channel_counts_[serial];
    data_.serials.push_back(std::move(serial));
    data_.devices.push_back(block);
    data_.channels.emplace_back();
    if (channels == 0) {
        return next_data_device();
    }
    return expect(step::data_channels, channels * sizeof(data_channel_block_payload));
}

decoder::status decoder::on_data_channels() {
    const std::size_t count = wanted_ / sizeof(data_channel_block_payload);
    auto& readings = data_.channels.back();
    readings.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        readings[i] = data_channel_block_payload::from_network(
            read_record<data_channel_block_payload>(buffer_.data() + i * sizeof(data_channel_block_payload)));
    }
    return next_data_device();
}

decoder::status decoder::on_connect_timestamp() {
    connect_ = {};
    connect_.payload.timestamp = read_record<std::uint64_t>(buffer_.data());
    connect_.payload = timestamp_payload_from_network(connect_.payload);
    return expect(step::connect_header, sizeof(header_block));
}

// The tables are updated as soon as the header is read, while the message completes only after its
// last channel. Only a connect adds to connected_; a list response records channel counts alone.
decoder::status decoder::on_connect_header() {
    connect_.header = header_block_from_network(read_record<header_block>(buffer_.data()));
    const auto serial = serial_from_field(connect_.header.serial);
    if (!track_serial(serial)) {
        return fail();
    }
    channel_counts_[serial] = connect_.header.channel_count;
    connected_.insert(serial);
    channels_left_ = connect_.header.channel_count;
    connect_.channels.reserve(channels_left_);
    if (has_flags(connect_.header.flags, calpoints_flag)) {
        connect_.calpoints.reserve(channels_left_);
    }
    if (connect_.header.name_length != 0) {
        return expect(step::connect_name, connect_.header.name_length);
    }
    return next_connect_channel();
}

decoder::status decoder::next_connect_channel() {
    if (channels_left_ == 0) {
        SORVIK_LOG_TRACE("tcp client({}): device connect for serial({})", name_,
                         printable(serial_from_field(connect_.header.serial)));
        return complete(status::device_connect);
    }
    return expect(step::connect_channel, sizeof(channel_block));
}

decoder::status decoder::on_connect_channel() {
    connect_.channels.push_back(channel_block_from_network(read_record<channel_block>(buffer_.data())));
    if (has_flags(connect_.header.flags, calpoints_flag)) {
        return expect(step::connect_calpoints, sizeof(calpoints_block));
    }
    --channels_left_;
    return next_connect_channel();
}

decoder::status decoder::on_connect_calpoints() {
    connect_.calpoints.push_back(calpoints_from_network(read_record<calpoints_block>(buffer_.data())));
    --channels_left_;
    return next_connect_channel();
}

decoder::status decoder::on_disconnect() {
    disconnect_ = {};
    std::memcpy(reinterpret_cast<std::uint8_t*>(&disconnect_) + 1, buffer_.data(),
                sizeof(device_disconnect_payload) - 1);
    disconnect_.code = codes::device_disconnect;
    disconnect_ = device_disconnect_payload::from_network(disconnect_);
    const auto serial = serial_from_field(disconnect_.serial);
    // The subscription and the channel count stay, so a subscribed device counts in data responses
    // again once a new connect arrives for it.
    connected_.erase(serial);
    SORVIK_LOG_TRACE("tcp client({}): device disconnect for serial({})", name_, printable(serial));
    return complete(status::device_disconnect);
}

}  // namespace sorvik::vareknet::tcp
