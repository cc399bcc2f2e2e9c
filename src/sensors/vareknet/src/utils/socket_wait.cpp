/*
 * Bounds the time a TCP send may take. write_all pushes bytes until the send buffer is full, then
 * lets wait_writable block in the system's poll call for what remains of one common deadline, and
 * tries again.
 */
#include "socket_wait.hpp"

#include <asio/error.hpp>
#include <asio/write.hpp>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <poll.h>

#include <cerrno>
#endif

#include <algorithm>

namespace sorvik::vareknet::utils {

std::error_code wait_writable(asio::ip::tcp::socket::native_handle_type handle, std::chrono::milliseconds timeout) {
    // A negative timeout would make poll wait without end, so it becomes 0; the upper limit of
    // 2^30 ms, about 12 days, fits an int.
    const int millis = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 1 << 30));
#if defined(_WIN32)
    WSAPOLLFD entry{};
    entry.fd = handle;
    entry.events = POLLWRNORM;
    const int ready = ::WSAPoll(&entry, 1, millis);
    if (ready < 0) {
        return {::WSAGetLastError(), asio::error::get_system_category()};
    }
#else
    pollfd entry{};
    entry.fd = handle;
    entry.events = POLLOUT;
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, millis);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        return {errno, std::system_category()};
    }
#endif
    if (ready == 0) {
        return asio::error::timed_out;
    }
    // Errors and hang-ups surface on the next send with their own code.
    return {};
}

std::error_code write_all(asio::ip::tcp::socket& socket, const void* data, std::size_t size,
                          std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    std::error_code error;
    // On a blocking socket write_some could wait past the deadline. The socket stays non-blocking
    // afterwards.
    if (!socket.non_blocking()) {
        socket.non_blocking(true, error);
        if (error) {
            return error;
        }
    }
    while (done < size) {
        // A write may take only part: if 6 of 10 bytes go out, the next round starts at offset 6
        // with 4 left. A failed write adds 0.
        done += socket.write_some(asio::buffer(bytes + done, size - done), error);
        if (!error) {
            continue;
        }
        if (error != asio::error::would_block && error != asio::error::try_again) {
            return error;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The deadline is looked at only when the buffer is full, so a timeout of 0 still sends
        // what fits. After an error some bytes may already be out, and their number is not
        // reported.
        if (left.count() <= 0) {
            return asio::error::timed_out;
        }
        error = wait_writable(socket.native_handle(), left);
        if (error) {
            return error;
        }
    }
    return {};
}

}  // namespace sorvik::vareknet::utils
