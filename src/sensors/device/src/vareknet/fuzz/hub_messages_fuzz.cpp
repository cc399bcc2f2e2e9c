// A hub is a peer on the network: feeds the network device client decoded
// messages (hello, list, subscribe, device connect and disconnect, data) built
// from arbitrary bytes, in any order, and lets the vault apply what the client
// publishes. Nothing may crash, read out of bounds or let an exception out.
//
// The client's own executor never runs, so it never resolves or connects: no
// traffic leaves the process.

#include <sorvik/device/vareknet/client.hpp>
#include <sorvik/gateway/mqtt/null_manager.hpp>
#include <sorvik/gateway/vault/manager.hpp>
#include <sorvik/gateway/ws/null_manager.hpp>
#include <sorvik/vareknet/protocol.hpp>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace responses = sorvik::vareknet::responses;
using sorvik::device::vareknet::client;

// Hands out the input front to back. Running out is no error: from then on byte() yields 0, so a
// message begun near the end is still completed. It points into the caller's buffer without owning
// it, so that buffer must outlive the reader.
class reader {
public:
    reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return size_ == 0; }
    std::uint8_t byte() {
        // This test has to come first: size_ is unsigned, so taking one from 0 would wrap to a
        // huge count and let data_ run past the buffer.
        if (size_ == 0) {
            return 0;
        }
        --size_;
        return *data_++;
    }
    // Filled through byte(), so a request longer than what is left gets zeros at its end instead
    // of a read out of bounds.
    void bytes(void* out, std::size_t n) {
        auto* p = static_cast<std::uint8_t*>(out);
        for (std::size_t i = 0; i < n; ++i) {
            p[i] = byte();
        }
    }
    // Mostly one of a few serials, so messages meet the records they concern.
    sorvik::vareknet::serial_field serial() {
        sorvik::vareknet::serial_field field{};
        const std::uint8_t pick = byte();
        // 16 of the 256 picks fill the whole field with raw bytes, which need not hold a
        // terminating zero. The other picks give one of four serials: 0x07 leaves remainder 3 and
        // makes "S3", with the rest of the field zero. Exhausted input gives "S0".
        if (pick >= 0xF0) {
            bytes(field.data(), field.size());
        } else {
            field[0] = 'S';
            field[1] = static_cast<char>('0' + pick % 4);
        }
        return field;
    }
    std::string text() {
        // The length is 0 to 31, so it fits the one-byte name_length fields; a first byte of 69
        // gives 5 characters. The characters may be zeros or invalid UTF-8.
        std::string out(byte() % 32, '\0');
        bytes(out.data(), out.size());
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

// The caller passes the channel count so that it can agree with the lists it sends along.
// name_length stays zero here, and the caller sets it where it is wanted.
responses::header_block header(reader& in, std::uint8_t channel_count) {
    responses::header_block h{};
    h.serial = in.serial();
    h.firmware_major = in.byte();
    h.device_port = in.byte();
    h.flags = (in.byte() & 1) != 0 ? sorvik::vareknet::calpoints_flag : 0;
    h.channel_count = channel_count;
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace std::chrono_literals;
    // The vault has its own context, which runs once the messages are through. What they post to
    // it waits in the queue until then.
    asio::io_context vault_io;
    auto vault =
        std::make_shared<sorvik::gateway::vault::manager>(vault_io.get_executor(), "fuzz", nlohmann::json::object());
    vault->init(255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
                std::make_shared<sorvik::gateway::mqtt::null_manager>(),
                std::make_shared<sorvik::gateway::ws::null_manager>());
    // Never run. Without locking, its resolver answers a lookup with "not supported"
    // instead of starting a lookup thread: start() would otherwise start, and the end
    // of every input join, a thread that looks the hub's address up.
    asio::io_context client_io(ASIO_CONCURRENCY_HINT_UNSAFE);
    // Same argument order as manager::make_client: 10 drifts, 1 ms minimum timer interval, 50 ms
    // ping interval, 200 ms pong timeout, 30 ms data interval, then the sea level pressure.
    auto device_client =
        std::make_shared<client>(client_io.get_executor(), "127.0.0.1", 9, 10, 1ms, 50ms, 200ms, 30ms, 101325.0);
    if (!device_client->init(sorvik::device::vault::handle::manager(vault))) {
        return 0;
    }
    // Takes the place of the manager's arbitration: each hub is told to publish, so no client is
    // rejected or left standing by for its role.
    device_client->set_publish_role_callback([](const std::string&) { return client::publish_role::publish; });
    device_client->start();

    reader in(data, size);
    // Each step takes at least its selector byte, so short input ends the loop early, and 64 steps
    // bound the time spent on long input.
    for (int step = 0; step < 64 && !in.empty(); ++step) {
        // The remainder picks the message: 13 leaves 1, a list. Remainder 5 falls to the default
        // case, a subscribe response.
        switch (in.byte() % 6) {
        case 0: {
            responses::hello_payload hello{};
            hello.protocol = in.byte();
            hello.serial = in.serial();
            const std::string name = in.text();
            hello.name_length = static_cast<std::uint8_t>(name.size());
            device_client->on_hello_response(hello, name);
            break;
        }
        case 1: {
            const std::size_t n = in.byte() % 5;
            std::vector<responses::list_device_header_block_payload> headers;
            std::vector<std::string> names;
            // One empty inner list for each header, in step with the channel count of 0 given to
            // header() below.
            std::vector<std::vector<responses::list_channel_block_payload>> channels(n);
            std::vector<std::vector<responses::list_calpoints_payload>> calpoints(n);
            for (std::size_t i = 0; i < n; ++i) {
                headers.push_back(header(in, 0));
                names.push_back(in.text());
            }
            device_client->on_list_response({}, headers, names, channels, calpoints);
            break;
        }
        case 2: {
            const std::uint8_t count = in.byte() % 12;
            auto h = header(in, count);
            const std::string name = in.text();
            h.name_length = static_cast<std::uint8_t>(name.size());
            std::vector<responses::device_channel_block_payload> channels;
            for (std::uint8_t i = 0; i < count; ++i) {
                responses::channel_block c{};
                const std::uint8_t low = in.byte();
                // The low byte is read in a statement of its own, because the operands of one
                // expression have no fixed order and the same input must build the same message.
                // The id has nine bits: 0x2A followed by 0x01 gives 0x12A, or 298.
                c.chip_id = static_cast<std::uint16_t>(low | ((in.byte() & 1) << 8));
                channels.push_back(c);
            }
            std::vector<responses::device_calpoints_payload> calpoints;
            // Calibration points go along when the header's flag announces them, one block for
            // each channel.
            if (sorvik::vareknet::has_flags(h.flags, sorvik::vareknet::calpoints_flag)) {
                for (std::uint8_t i = 0; i < count; ++i) {
                    responses::calpoints_block points{};
                    in.bytes(&points, sizeof points);
                    calpoints.push_back(points);
                }
            }
            device_client->on_device_connect({}, h, name, channels, calpoints);
            break;
        }
        case 3: {
            const std::size_t devices = in.byte() % 4;
            std::vector<responses::data_device_block_payload> blocks;
            std::vector<std::vector<responses::data_channel_block_payload>> readings(devices);
            for (std::size_t i = 0; i < devices; ++i) {
                blocks.push_back({in.serial()});
                // Up to 13 readings, while a connect message announces at most 11 channels.
                // Readings can therefore outnumber the channels, or name a device that never
                // connected.
                const std::size_t n = in.byte() % 14;
                for (std::size_t j = 0; j < n; ++j) {
                    responses::data_channel_block_payload r{};
                    r.unit = in.byte();
                    r.type = in.byte() % 5;
                    in.bytes(&r.value, sizeof r.value);
                    readings[i].push_back(r);
                }
            }
            device_client->on_data_response({}, blocks, readings);
            break;
        }
        case 4: {
            responses::device_disconnect_payload gone{};
            gone.serial = in.serial();
            device_client->on_device_disconnect(gone);
            break;
        }
        default: {
            responses::subscribe_payload subscribed{};
            subscribed.error = in.byte();
            subscribed.serial = in.serial();
            device_client->on_subscribe_response(subscribed);
            break;
        }
        }
    }
    // The client is stopped and this reference to it released before the vault works through its
    // queue, so queued vault work also meets the case of a client that has already stopped.
    device_client->stop(false);
    device_client.reset();
    vault_io.run();
    // Names and serials are raw input, and dump() throws on invalid UTF-8 by default. The replace
    // handler writes a substitute character instead.
    vault->replay([](const nlohmann::json& document) {
        (void)document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    });
    return 0;
}
