// Feeds arbitrary bytes, as a hub would send them, to the frame decoder and
// checks that every message it completes is consistent with its own counts.

#include <sorvik/vareknet/tcp/decoder.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using sorvik::vareknet::calpoints_flag;
using sorvik::vareknet::has_flags;
using sorvik::vareknet::tcp::decoder;

namespace {
// Aborts instead of using assert, so the checks also hold in builds with NDEBUG, and the fuzzer
// reports the abort as a crash.
void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One decoder serves the whole input, so subscriptions and connects from earlier frames shape
    // how later data frames are decoded.
    decoder d("fuzz");
    decoder::status st = decoder::status::need_more;
    while (size > 0) {
        const std::size_t used = d.feed(data, size, st);
        // Must come before the subtraction: size is unsigned and would wrap if more were consumed
        // than offered.
        require(used <= size);
        data += used;
        size -= used;
        if (st == decoder::status::failed) {
            require(used == 0 || d.wanted() >= 1);
            // Leaves the feeding loop, as a failed decoder gets no more bytes; the sensor limits
            // after the loop are still checked.
            break;
        }
        switch (st) {
        case decoder::status::hello: {
            const auto m = d.take_hello();
            require(m.name.size() == m.payload.name_length);
            break;
        }
        case decoder::status::list: {
            const auto ctx = d.take_list();
            const std::size_t n = ctx.payload.device_count;
            require(ctx.headers.size() == n && ctx.names.size() == n && ctx.channels.size() == n &&
                    ctx.calpoints.size() == n);
            for (std::size_t i = 0; i < n; ++i) {
                require(ctx.names[i].size() == ctx.headers[i].name_length);
                require(ctx.channels[i].size() == ctx.headers[i].channel_count);
                const bool cal = has_flags(ctx.headers[i].flags, calpoints_flag);
                // With the flag set there is one calibration entry per channel, so 8 channels need
                // 8 entries; without it the list must be empty.
                require(ctx.calpoints[i].size() == (cal ? ctx.channels[i].size() : 0));
            }
            break;
        }
        case decoder::status::data: {
            const auto ctx = d.take_data();
            require(ctx.devices.size() == ctx.expected_devices && ctx.channels.size() == ctx.devices.size());
            for (std::size_t i = 0; i < ctx.serials.size(); ++i) {
                // Data is acceptable only for sensors both subscribed and connected. Checking this
                // first also means a missing serial aborts here rather than throwing from the at()
                // lookup below.
                require(d.subscribed_serials().contains(ctx.serials[i]) &&
                        d.connected_serials().contains(ctx.serials[i]));
                require(ctx.channels[i].size() == d.channel_counts().at(ctx.serials[i]));
            }
            break;
        }
        case decoder::status::device_connect: {
            const auto ctx = d.take_device_connect();
            require(ctx.name.size() == ctx.header.name_length);
            require(ctx.channels.size() == ctx.header.channel_count);
            break;
        }
        default: break;
        }
        // After each step that did not fail, the decoder must ask for at least one byte and no
        // more than its step limit, so a caller that reads that amount always makes progress with
        // a bounded buffer.
        require(d.wanted() >= 1 && d.wanted() <= decoder::max_step);
    }
    // However many sensors the input announces, the decoder's tables must stay bounded.
    require(d.channel_counts().size() <= decoder::max_sensors);
    require(d.subscribed_serials().size() <= decoder::max_sensors);
    return 0;
}
