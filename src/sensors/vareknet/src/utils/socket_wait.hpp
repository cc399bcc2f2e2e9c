#pragma once
// Waiting for a socket to accept more bytes, with a time limit: the one
// system call the TCP client needs that asio offers no bounded form of.

#include <asio/ip/tcp.hpp>

#include <chrono>
#include <system_error>

namespace sorvik::vareknet::utils {

// Empty when the socket can take more bytes within the timeout;
// asio::error::timed_out when it cannot; the system's error otherwise.
std::error_code wait_writable(asio::ip::tcp::socket::native_handle_type handle, std::chrono::milliseconds timeout);

// Writes every byte of the buffer on a socket in non-blocking mode, waiting
// at most timeout in all for room in the send buffer.
std::error_code write_all(asio::ip::tcp::socket& socket, const void* data, std::size_t size,
                          std::chrono::milliseconds timeout);

}  // namespace sorvik::vareknet::utils
