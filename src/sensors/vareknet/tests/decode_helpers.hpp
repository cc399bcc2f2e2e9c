/*
 * Drives a decoder without a socket, so tests can choose how a stream is cut into pieces. The run
 * function offers the bytes piece by piece, notes every status other than need_more in order, and
 * moves a finished message into the list for its type. It stops at the first failure. The decoder
 * belongs to the caller, so a half-read frame carries over to the next call.
 */
#pragma once
// Runs a byte stream through the frame decoder and keeps what it completed.

#include <sorvik/vareknet/tcp/decoder.hpp>

#include "hub/test_hub.hpp"

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace sorvik::vareknet {

using tcp::decoder;
using testing::bytes;

// Feeds a stream to a decoder, chunk bytes at a time, and keeps what it completed.
struct decoded {
    std::vector<decoder::status> statuses;
    std::vector<tcp::hello_message> hellos;
    std::vector<tcp::list_read_ctx> lists;
    std::vector<tcp::data_read_ctx> data;
    std::vector<tcp::device_connect_ctx> connects;
    std::vector<responses::subscribe_payload> subscribes;
    std::vector<responses::unsubscribe_payload> unsubscribes;
    std::vector<responses::device_disconnect_payload> disconnects;
    // Bytes left after the feed call that failed; stays 0 if the stream was used up without a
    // failure.
    std::size_t unread = 0;
};

inline decoded run(decoder& d, const bytes& stream, std::size_t chunk = 1 << 20) {
    decoded out;
    const std::uint8_t* p = stream.data();
    std::size_t left = stream.size();
    while (left > 0) {
        decoder::status st;
        // The decoder may take fewer bytes than offered, as when a frame ends inside the chunk, so
        // the position moves by what it used and the rest is offered again. A chunk of 0 would
        // never advance.
        const auto used = d.feed(p, std::min(chunk, left), st);
        p += used;
        left -= used;
        if (st == decoder::status::need_more) {
            continue;
        }
        out.statuses.push_back(st);
        switch (st) {
        case decoder::status::hello: out.hellos.push_back(d.take_hello()); break;
        case decoder::status::list: out.lists.push_back(d.take_list()); break;
        case decoder::status::data: out.data.push_back(d.take_data()); break;
        case decoder::status::device_connect: out.connects.push_back(d.take_device_connect()); break;
        case decoder::status::subscribe: out.subscribes.push_back(d.subscribe()); break;
        case decoder::status::unsubscribe: out.unsubscribes.push_back(d.unsubscribe()); break;
        case decoder::status::device_disconnect: out.disconnects.push_back(d.device_disconnect()); break;
        default: break;
        }
        if (st == decoder::status::failed) {
            out.unread = left;
            break;
        }
    }
    return out;
}

inline bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

}  // namespace sorvik::vareknet
